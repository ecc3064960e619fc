"""VKZANTREL.lib, the import library for Microsoft's linker, as the x86-64 tree installs it:
its format read from the file against VKZANTREL.DLL's export table, and a program built
against it the way an MSVC user builds, run under Wine."""
import re
import struct

from wine_suite import SOURCE_ROOT, case, check, check_equal, windows_path
from windows_formats import coff_archive

AMD64 = 0x8664


def dll_exports(s, dll):
    """name -> ordinal of a DLL's export table (objdump -p)."""
    r = s.run(["x86_64-w64-mingw32-objdump", "-p", dll], timeout=60)
    check(r.rc == 0, f"objdump -p {dll.name}", r)
    base = int(re.search(r"Ordinal Base\s+(\d+)", r.text).group(1))
    table = r.text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
    return {name: int(index) + base for index, name in re.findall(r"\[\s*(\d+)\]\s+(\S+)", table)}


def imported_names(s, program, dll_name):
    """The names a program imports from one DLL (objdump -p)."""
    r = s.run(["x86_64-w64-mingw32-objdump", "-p", program], timeout=60)
    check(r.rc == 0, f"objdump -p {program.name}", r)
    block = r.text.split(f"DLL Name: {dll_name}", 1)
    check(len(block) == 2, f"{program.name} imports from {dll_name}", r.text)
    return sorted(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\S+)$", block[1].split("\n\n", 1)[0], re.MULTILINE))


def import_entries(archive):
    """name -> hint of every member that imports a function: its .idata$6 holds the hint (the
    ordinal of the module definition) and the name, and it defines the function's thunk and
    its __imp_ pointer."""
    entries = {}
    for member in archive.members:
        data = member.sections.get(".idata$6")
        if not data:
            continue
        (hint,) = struct.unpack_from("<H", data, 0)
        name = data[2:data.index(b"\0", 2)].decode("ascii")
        check(sorted(member.defined) == sorted([name, "__imp_" + name]),
              f"member {member.name} defines {name} and __imp_{name}", member.defined)
        check(name not in entries, f"{name} imported once")
        entries[name] = hint
    return entries


@case("library.msvc_import_library", timeout=120)
def msvc_import_library(s):
    sdk = s.work / "sdk"
    r = s.run(["cmake", "--install", s.build / "win64", "--component", "Development", "--prefix", sdk], timeout=120)
    check(r.rc == 0, "cmake --install win64 (Development)", r)
    lib = sdk / "lib"
    check((lib / "libVKZANTREL.dll.a").is_file() and (lib / "VKZANTREL.lib").is_file(),
          "VKZANTREL.lib installed beside MinGW's libVKZANTREL.dll.a", sorted(p.name for p in lib.iterdir()))

    # The format: a COFF archive of x86-64 objects that import, from VKZANTREL.DLL, exactly the
    # DLL's exports, each with the DLL's ordinal as its hint.
    archive = coff_archive((lib / "VKZANTREL.lib").read_bytes())
    check(archive.members and all(m.machine == AMD64 for m in archive.members), "every member an x86-64 COFF object",
          [(m.name, hex(m.machine)) for m in archive.members])
    exports = dll_exports(s, s.win64 / "VKZANTREL.DLL")
    check_equal(len(exports), 16, "exports of VKZANTREL.DLL")
    check_equal(import_entries(archive), exports, "the import library's functions and hints (ordinals)")
    for name in exports:
        check(name in archive.linker_symbols and "__imp_" + name in archive.linker_symbols,
              f"{name} and __imp_{name} in the archive's symbol index")
    # The name the loader looks for, in the member that closes the import directory's name list.
    names = [m.sections[".idata$7"].rstrip(b"\0") for m in archive.members if ".idata$6" not in m.sections
             and m.sections.get(".idata$7")]
    check_equal(names, [b"VKZANTREL.DLL"], "the DLL's name in the archive")

    # Built as an MSVC user builds: clang for the MSVC target and lld-link, with nothing but
    # vkzantrel.h, VKZANTREL.lib and kernel32 for the console, no C runtime.
    obj, program = s.work / "msvc_link.obj", s.work / "app" / "msvc_link.exe"
    program.parent.mkdir()
    r = s.run(["clang", "--target=x86_64-pc-windows-msvc", "-ffreestanding", "-O1", "-Wall", "-Werror",
               "-I", sdk / "include", "-c", SOURCE_ROOT / "tests/wine/programs/msvc_link.c", "-o", obj], timeout=60)
    check(r.rc == 0, "clang for the MSVC target", r)
    kernel32 = s.run(["x86_64-w64-mingw32-gcc-posix", "-print-file-name=libkernel32.a"], timeout=30).text.strip()
    r = s.run(["lld-link", "/nologo", "/entry:Start", "/subsystem:console", "/nodefaultlib", obj, lib / "VKZANTREL.lib",
               kernel32, f"/out:{program}"], timeout=60)
    check(r.rc == 0, "lld-link against VKZANTREL.lib", r)
    check_equal(imported_names(s, program, "VKZANTREL.DLL"), sorted(exports), "what the program imports by name")

    # Run beside the DLL, with a temporary folder of its own for the library's log.
    (program.parent / "VKZANTREL.DLL").write_bytes((s.win64 / "VKZANTREL.DLL").read_bytes())
    tmp = s.work / "tmp"
    tmp.mkdir()
    batch = s.work / "run.bat"
    batch.write_bytes((f"@set TMP={windows_path(tmp)}\\\r\n@set TEMP={windows_path(tmp)}\\\r\n"
                       f"@\"{windows_path(program)}\"\r\n@exit /b %ERRORLEVEL%\r\n").encode())
    r = s.wine("cmd", ["/c", windows_path(batch)], timeout=60)
    check(r.rc == 0, "the program built against VKZANTREL.lib", r)
    lines = r.lines()
    check(lines and lines[0] == "imported 16", "all sixteen imports bound at load", r)
    linux = s.run([s.linux64 / "vkzantrel_probe", s.linux64 / "libvkzantrel.so", "gates"], env={"TMPDIR": str(tmp)},
                  timeout=60)
    check(linux.rc == 0, "the Linux probe", linux)
    # "<export> <result> [outputs...]" on Linux: the same exports, their result codes.
    linux_answers = {line.split()[0]: line.split()[1] for line in linux.lines()[1:]}
    answers = dict(line.split() for line in lines[1:])
    check_equal(answers, {name: linux_answers.get(name) for name in answers},
                "each export's answer before initialisation, against the Linux build")
    check_equal(len(answers), 11, "exports called")
    s.note(f"VKZANTREL.lib: {len(archive.members)} members, {len(exports)} imports with the DLL's ordinals; "
           f"an MSVC-style program ran {len(lines) - 1} exports through it")
