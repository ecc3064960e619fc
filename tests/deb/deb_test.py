#!/usr/bin/env python3
"""The SDK's Debian packages as a machine meets them.

    deb_test.py lintian --packages DIR --lintian PATH
        lintian reports no error (E:) for any package of DIR.
    deb_test.py install --packages DIR --work DIR
        On a copy of this machine (an overlay over / in a mount and network namespace of its
        own, entered with chroot): the packages installed with apt-get; a user without a
        registration of their own (nobody) runs a session from Python; indiserver started by
        the example unit's command line, as that user, serves the driver, which connects
        through the server registered for the machine; the packages removed and purged.
        Afterwards nothing of them is left: not in the machine's registry, not on disk (every
        file the copy wrote, outside dpkg's and apt's own records, is compared with this
        machine's).

Exit code 77 (a skip) where the install cannot be tried: not root, or no overlay support.
"""
import argparse
import filecmp
import os
import pathlib
import shutil
import stat
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SKIP = 77

# What the copy of the machine may keep after the packages are gone: dpkg's and apt's records
# and logs, the caches that their triggers rebuild.
OWN_RECORDS = ("var/lib/dpkg/", "var/lib/apt/", "var/log/", "var/cache/", "etc/ld.so.cache")
# The machine-wide registry tree the packages register the server in.
MACHINE_TREE = pathlib.Path("/var/lib/zwin")


def packages(folder):
    debs = sorted(pathlib.Path(folder).resolve().glob("zantrel-sdk*.deb"))
    if not debs:
        sys.exit(f"no zantrel-sdk*.deb in {folder}: build them with "
                 "`cmake --build build/deb --target zantrel_debian_packages` (./run test does)")
    return debs


def lintian(args):
    if not args.lintian:
        sys.exit("lintian is not installed (./run installs it)")
    run = subprocess.run([args.lintian, *map(str, packages(args.packages))], capture_output=True, text=True)
    print(run.stdout, run.stderr, sep="")
    errors = [line for line in run.stdout.splitlines() if line.startswith("E:")]
    if errors or run.returncode not in (0, 1, 2):
        sys.exit(f"lintian: {len(errors)} errors")
    print(f"lintian: no errors in {len(packages(args.packages))} packages")


def holds_no_registration(path):
    """True for a machine registry tree (or a part of it) that holds folders and its lock
    alone: the packages' purge removes such an empty tree, whoever made it."""
    path = pathlib.Path(path)
    if not path.is_relative_to(MACHINE_TREE) or path.is_symlink():
        return False
    if path.is_dir():
        return all(p.is_dir() and not p.is_symlink() or p.name == ".lock" for p in path.rglob("*"))
    return path.name == ".lock"


def leftovers(upper):
    """What the copy of the machine changed for good: each path below upper that is not one of
    dpkg's or apt's records and differs from this machine's (new, changed, or deleted)."""
    found = []
    for folder, dirs, files in os.walk(upper):
        for name in dirs + files:
            path = pathlib.Path(folder) / name
            relative = path.relative_to(upper).as_posix()
            if relative.startswith(OWN_RECORDS) or relative + "/" in OWN_RECORDS:
                continue
            host = pathlib.Path("/") / relative
            st = path.lstat()
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                if not holds_no_registration(host):
                    found.append(f"deleted: /{relative}")
            elif not os.path.lexists(host):
                found.append(f"left behind: /{relative}")
            elif stat.S_ISREG(st.st_mode) and not (host.is_file() and filecmp.cmp(path, host, shallow=False)):
                found.append(f"changed: /{relative}")
    return found


def install(args):
    if os.geteuid() != 0:
        print("installing packages on a copy of the machine needs root")
        return SKIP
    debs = packages(args.packages)
    work = pathlib.Path(args.work)
    if work.exists():
        subprocess.run(["umount", "-R", str(work / "root")], stderr=subprocess.DEVNULL)
        shutil.rmtree(work)
    for name in ("upper", "overlay-work", "root"):
        (work / name).mkdir(parents=True)
    # The namespaces and an overlay mount, tried on folders of the work folder first.
    probe = work / "probe"
    for name in ("lower", "upper", "work", "merged"):
        (probe / name).mkdir(parents=True)
    run = subprocess.run(["unshare", "--mount", "--propagation", "private", "--net", "--pid", "--fork",
                          "mount", "-t", "overlay", "overlay", "-o",
                          f"lowerdir={probe}/lower,upperdir={probe}/upper,workdir={probe}/work", f"{probe}/merged"],
                         capture_output=True, text=True)
    shutil.rmtree(probe)
    if run.returncode != 0:
        print("no mount, network and pid namespaces with overlay mounts here:", run.stderr)
        return SKIP
    command = ["unshare", "--mount", "--propagation", "private", "--net", "--pid", "--fork",
               "/bin/bash", str(HERE / "in_namespace.sh"), str(work), str(HERE / "steps.sh"), *map(str, debs)]
    run = subprocess.run(command, timeout=240)
    if run.returncode != 0:
        sys.exit(f"the packages' steps failed (exit code {run.returncode}); the copy's changes are in {work / 'upper'}")
    found = leftovers(work / "upper")
    if found:
        sys.exit("after the packages were purged, the machine is not as it was:\n  " + "\n  ".join(found))
    print("the machine is as it was before the packages were installed")
    shutil.rmtree(work)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("step", choices=["lintian", "install"])
    parser.add_argument("--packages", required=True)
    parser.add_argument("--lintian", default="")
    parser.add_argument("--work")
    args = parser.parse_args()
    if args.step == "lintian":
        lintian(args)
        return 0
    return install(args)


if __name__ == "__main__":
    sys.exit(main())
