#!/usr/bin/env python3
"""Builds the SDK's Debian packages from an installed tree.

    build_packages.py --stage DIR --out DIR --version V --libdir lib/x86_64-linux-gnu --idl IFZantrel.idl
                      --license LICENSE

DIR of --stage holds the SDK as `cmake --install` put it below DESTDIR for the prefix /usr.
Every file of it goes into exactly one package (PACKAGES below, first matching pattern); a
file that no pattern claims stops the build, so that nothing is shipped by chance or left out
unnoticed.  Each package gets its copyright file and changelog, stripped programs, the
dependencies dpkg-shlibdeps finds for them and those declared here, its maintainer scripts,
and is built with dpkg-deb (files owned by root).
"""
import argparse
import fnmatch
import gzip
import hashlib
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
MAINTAINER = "Velko Technology <sdk@velko-technology.example>"
HOMEPAGE = "https://velko-technology.example/zantrel"

# Package, architecture, section, declared dependencies, the files it holds (patterns relative
# to /usr, {libdir} the multiarch library folder; "**" any depth), its synopsis and text.
PACKAGES = [
    {
        "name": "zantrel-sdk",
        "architecture": "amd64",
        "section": "science",
        # The 32-bit server runs on the amd64 packages of the 32-bit C and C++ runtime.
        "depends": ["libc6-i386", "lib32stdc++6", "lib32gcc-s1"],
        "suggests": ["zantrel-sdk-simulated"],
        "files": ["{libdir}/libvkzantrel.so*", "{libdir}/zantrel/server/IFZantrel",
                  "{libdir}/zantrel/server/IFZantrel.tlb", "{libdir}/zantrel/server/zantrel_check",
                  "bin/zantrel_check"],
        "scripts": ["postinst", "prerm", "postrm"],
        "ldconfig": True,
        "synopsis": "Zantrel echelle spectrograph SDK: library and compatibility server",
        "text": """The run-time part of the Zantrel SDK: the library libvkzantrel, the
32-bit compatibility server IFZantrel that hosts the echelle engine, its type
library, and zantrel_check, which diagnoses an installation.
.
Installing the package registers the server for every user of the machine;
removing it unregisters the server.  The echelle engine and the camera library
come with the instrument (or, on a machine without one, from
zantrel-sdk-simulated).""",
    },
    {
        "name": "zantrel-sdk-simulated",
        "architecture": "amd64",
        "section": "science",
        "depends": ["zantrel-sdk (= {version})"],
        "files": ["{libdir}/zantrel/simulated/**", "{libdir}/zantrel/server/IFZantrel.dll",
                  "bin/VKMCD64D.DLL", "bin/zantrel_instrument_tool"],
        "synopsis": "Zantrel SDK: simulated instrument, for machines without a Zantrel",
        "text": """Stand-ins for the libraries that come with a real instrument: the camera
library VKMCD64D.DLL, the grating spectrograph library and the echelle engine,
with the optical model of a simulated spectrograph and its tool.
.
Install this package only on a machine without an instrument: it takes the
places of the instrument's own libraries.""",
    },
    {
        "name": "zantrel-sdk-dev",
        "architecture": "amd64",
        "section": "libdevel",
        "depends": ["zantrel-sdk (= {version})"],
        "files": ["include/**", "{libdir}/cmake/**", "{libdir}/pkgconfig/**",
                  "share/zantrel/examples/external_app/**"],
        "synopsis": "Zantrel SDK: development files",
        "text": """The header vkzantrel.h, the CMake package (find_package(vkzantrel)) and the
pkg-config file of the Zantrel SDK, with the sources of an example application.""",
    },
    {
        "name": "zantrel-sdk-examples",
        "architecture": "amd64",
        "section": "science",
        "depends": ["zantrel-sdk (= {version})"],
        "files": ["bin/gratingconsole", "bin/postprocess_demo", "bin/rtprocess_demo", "bin/zantrel_demo"],
        "synopsis": "Zantrel SDK: example programs",
        "text": """The SDK's example programs: gratingconsole (the grating spectrograph's
console), postprocess_demo and rtprocess_demo (the camera library's processing)
and zantrel_demo (a whole session against the simulated instrument).""",
    },
    {
        "name": "zantrel-sdk-indi",
        "architecture": "amd64",
        "section": "science",
        "depends": ["zantrel-sdk (= {version})"],
        "recommends": ["indi-bin"],
        "files": ["bin/indi_zantrel", "share/indi/**"],
        "extra": {"share/doc/zantrel-sdk-indi/examples/zantrel-indiserver.service": "zantrel-indiserver.service"},
        "synopsis": "Zantrel SDK: INDI driver of the spectrograph",
        "text": """indi_zantrel, the INDI driver of the Zantrel spectrograph, and its driver
list for INDI clients (group "Spectrographs").  An example systemd unit that
runs indiserver with the driver as a service user is in the documentation.""",
    },
    {
        "name": "zantrel-sdk-python",
        # The module lives in the SDK's folder, which is the multiarch library folder.
        "architecture": "amd64",
        "section": "python",
        "depends": ["python3", "zantrel-sdk (>= {version})"],
        "files": ["{libdir}/zantrel/python/**", "share/zantrel/examples/python/**"],
        # Debian's python3 finds the module in the SDK's folder through a path file.
        "pth": "lib/python3/dist-packages/zantrel-sdk.pth",
        "scripts": ["prerm"],
        "synopsis": "Zantrel SDK: Python module",
        "text": """The Python module zantrel, which wraps the SDK's functions, with an
example.""",
    },
    {
        "name": "zantrel-sdk-doc",
        "architecture": "all",
        "section": "doc",
        "depends": [],
        "files": ["share/doc/zantrel/**"],
        "synopsis": "Zantrel SDK: reference documentation",
        "text": """The reference documentation of the Zantrel SDK: its functions, result
codes, files, the INDI driver and troubleshooting.""",
    },
]


def matches(relative, pattern):
    if pattern.endswith("/**"):
        return relative.startswith(pattern[:-2])
    return fnmatch.fnmatchcase(relative, pattern)


def is_elf(path):
    if path.is_symlink() or not path.is_file():
        return False
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def strip(path):
    # What debhelper does: shared objects keep their dynamic symbols, programs keep nothing.
    kind = subprocess.run(["file", "-b", str(path)], capture_output=True, text=True, check=True).stdout
    options = ["--strip-unneeded"] if "shared object" in kind and "pie executable" not in kind else []
    subprocess.run(["strip", "--remove-section=.comment", "--remove-section=.note", *options, str(path)], check=True)


def normalise_modes(root):
    for folder, dirs, files in os.walk(root):
        os.chmod(folder, 0o755)
        for name in files:
            path = pathlib.Path(folder) / name
            if path.is_symlink():
                continue
            executable = path.stat().st_mode & stat.S_IXUSR
            os.chmod(path, 0o755 if executable else 0o644)


def control_text(package, version, installed_kib, shlib_depends):
    def field(name, values):
        return f"{name}: {', '.join(values)}\n" if values else ""

    depends = [d.format(version=version) for d in package["depends"]] + shlib_depends
    text = (f"Package: {package['name']}\nVersion: {version}\nArchitecture: {package['architecture']}\n"
            f"Maintainer: {MAINTAINER}\nInstalled-Size: {installed_kib}\n")
    text += field("Depends", depends)
    text += field("Recommends", [r.format(version=version) for r in package.get("recommends", [])])
    text += field("Suggests", [s.format(version=version) for s in package.get("suggests", [])])
    text += f"Section: {package['section']}\nPriority: optional\nHomepage: {HOMEPAGE}\n"
    body = "\n".join(" " + line if line else " ." for line in package["text"].splitlines())
    return text + f"Description: {package['synopsis']}\n{body}\n"


def shlib_dependencies(root, elves, all_roots, libdir):
    """The packages the ELF files need, as dpkg-shlibdeps finds them.  The SDK's own libraries
    (in these packages' trees) and the instrument's (the camera library, from the instrument's
    maker or from zantrel-sdk-simulated) are found but left to the declared dependencies."""
    if not elves:
        return []
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        (work / "debian").mkdir()
        (work / "debian" / "control").write_text("Source: zantrel-sdk\n\nPackage: zantrel-sdk\nArchitecture: any\n")
        search = [f"-l{r / 'usr' / libdir}" for r in all_roots]
        search += [f"-l{r / 'usr' / libdir / 'zantrel' / 'simulated'}" for r in all_roots]
        run = subprocess.run(["dpkg-shlibdeps", "-O", "--ignore-missing-info", *search, *map(str, elves)],
                             cwd=work, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"dpkg-shlibdeps failed for {root.name}:\n{run.stderr}")
        for line in run.stdout.splitlines():
            if line.startswith("shlibs:Depends="):
                return [d.strip() for d in line.split("=", 1)[1].split(",") if d.strip()]
    return []


def identifiers(idl):
    """The GUIDs the maintainer scripts name, from the interface's IDL: @LIBID@ of the type
    library, @IID@ of the interface, @CLASS@ of the server's class."""
    found = {}
    text = pathlib.Path(idl).read_text()
    for attributes, kind in re.findall(r"\[([^\[\]]*)\]\s*(library|interface|coclass)\b", text):
        guid = re.search(r"uuid\(([0-9A-Fa-f-]{36})\)", attributes)
        if guid is None or re.search(r"\blocal\b", attributes):  # the base interfaces of the system
            continue
        found.setdefault({"library": "LIBID", "interface": "IID", "coclass": "CLASS"}[kind], guid.group(1).upper())
    missing = {"LIBID", "IID", "CLASS"} - found.keys()
    if missing:
        sys.exit(f"{idl} names no {', '.join(sorted(missing))}")
    return found


def copyright_file(license_path):
    """The machine-readable copyright file of every package, from the project's licence: its
    first line names the licence, a "Copyright" line the holders, the rest is its text."""
    lines = pathlib.Path(license_path).read_text().splitlines()
    name = lines[0].replace(" License", "").strip()
    holders = next((l for l in lines if l.startswith("Copyright")), "")
    holders = re.sub(r"^Copyright\s*(\(c\))?\s*", "", holders)
    if not name or not holders:
        sys.exit(f"{license_path} names no licence or no holder")
    body = [l for l in lines[1:] if not l.startswith("Copyright")]
    while body and not body[0].strip():
        body.pop(0)
    text = "\n".join(" " + l if l.strip() else " ." for l in body).rstrip()
    return (f"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
            f"Upstream-Name: Zantrel SDK\nUpstream-Contact: {MAINTAINER}\n\n"
            f"Files: *\nCopyright: {holders}\nLicense: {name}\n\nLicense: {name}\n{text}\n")


def build(args):
    stage = pathlib.Path(args.stage)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("zantrel-sdk*.deb"):
        old.unlink()
    usr = stage / "usr"
    if not usr.is_dir():
        sys.exit(f"{usr} is missing: install the tree with DESTDIR={stage} and the prefix /usr")

    # Every staged file (or link) into its package.
    claimed = {p["name"]: [] for p in PACKAGES}
    unclaimed = []
    for path in sorted(usr.rglob("*")):
        if path.is_dir() and not path.is_symlink():
            continue
        relative = path.relative_to(usr).as_posix()
        for package in PACKAGES:
            if any(matches(relative, pattern.format(libdir=args.libdir)) for pattern in package["files"]):
                claimed[package["name"]].append(relative)
                break
        else:
            unclaimed.append(relative)
    if unclaimed:
        sys.exit("files of the installed SDK that no package holds (add them to PACKAGES in "
                 f"{pathlib.Path(__file__).name}):\n  " + "\n  ".join(unclaimed))

    substitutions = {"LIBDIR": args.libdir, **identifiers(args.idl)}
    copyright = copyright_file(args.license)
    with tempfile.TemporaryDirectory(dir=out) as work:
        work = pathlib.Path(work)
        roots = {p["name"]: work / p["name"] for p in PACKAGES}
        for package in PACKAGES:
            root = roots[package["name"]]
            for relative in claimed[package["name"]]:
                target = root / "usr" / relative
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(usr / relative, target, follow_symlinks=False)
            for relative, source in package.get("extra", {}).items():
                target = root / "usr" / relative
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(HERE / source, target)
            if "pth" in package:
                target = root / "usr" / package["pth"]
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(f"/usr/{args.libdir}/zantrel/python\n")
            doc = root / "usr" / "share" / "doc" / package["name"]
            doc.mkdir(parents=True, exist_ok=True)
            (doc / "copyright").write_text(copyright)
            with open(HERE / "changelog", "rb") as source, gzip.GzipFile(doc / "changelog.gz", "wb", 9, mtime=0) as gz:
                gz.write(source.read())

        for package in PACKAGES:
            name = package["name"]
            root = roots[name]
            elves = [p for p in root.rglob("*") if is_elf(p)]
            for elf in elves:
                strip(elf)
            normalise_modes(root)
            debian = root / "DEBIAN"
            debian.mkdir()
            for script in package.get("scripts", []):
                text = (HERE / f"{name}.{script}").read_text()
                for key, value in substitutions.items():
                    text = text.replace(f"@{key}@", value)
                (debian / script).write_text(text)
                os.chmod(debian / script, 0o755)
            if package.get("ldconfig"):
                (debian / "triggers").write_text("activate-noawait ldconfig\n")
                os.chmod(debian / "triggers", 0o644)
            native = [e for e in elves if "zantrel/server" not in e.as_posix()]  # the 32-bit server: declared
            shlibs = shlib_dependencies(root, native, list(roots.values()), args.libdir)
            shlibs = [d for d in shlibs if not d.startswith(name + " ") and d != name]
            size = sum(p.lstat().st_size for p in root.rglob("*") if not p.is_dir() or p.is_symlink())
            sums = []
            for path in sorted(root.rglob("*")):
                if path.is_file() and not path.is_symlink() and debian not in path.parents:
                    digest = hashlib.md5(path.read_bytes()).hexdigest()
                    sums.append(f"{digest}  {path.relative_to(root).as_posix()}\n")
            (debian / "md5sums").write_text("".join(sums))
            (debian / "control").write_text(control_text(package, args.version, (size + 1023) // 1024, shlibs))
            for f in debian.iterdir():
                if f.name not in package.get("scripts", []):
                    os.chmod(f, 0o644)
            os.chmod(debian, 0o755)
            deb = out / f"{name}_{args.version}_{package['architecture']}.deb"
            subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(root), str(deb)],
                           check=True, stdout=subprocess.DEVNULL)
            print(deb)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stage", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--libdir", required=True)
    parser.add_argument("--idl", required=True)
    parser.add_argument("--license", required=True)
    build(parser.parse_args())


if __name__ == "__main__":
    main()
