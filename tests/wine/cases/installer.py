"""The Windows setup program (CPack's NSIS generator): installed silently into the suite's
prefix, checked against the Windows install layout, used, uninstalled and checked clean."""
import shutil

from wine_suite import case, check, check_equal, crlf, windows_path

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zantrel SDK"
VENDOR_KEY = r"HKLM\Software\Velko Technology\Zantrel SDK"


def files_below(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def installed_layout(s):
    """What `cmake --install` of the two Windows trees lays out."""
    prefix = s.work / "layout"
    for tree in ("win64", "win32"):
        r = s.run(["cmake", "--install", s.build / tree, "--prefix", prefix], timeout=120)
        check(r.rc == 0, f"cmake --install {tree}", r)
    return files_below(prefix)


def registry_clean(s, where):
    from server import class_key, interface_key, typelib_key
    for view in (32, 64):
        for key in (UNINSTALL_KEY, VENDOR_KEY, typelib_key(), interface_key(), class_key() + "\\LocalServer32"):
            check(not s.key_exists(key, view), f"{where}: no {key} in the {view}-bit view")


@case("installer.nsis", timeout=240)
def nsis(s):
    from server import unregister_all, class_key
    from sdk import make_instrument, session_env
    installers = sorted(s.installer_dir.glob("ZantrelSDK-*-win64.exe"))
    check(installers, f"a setup program in {s.installer_dir} (cmake --build build/win64 --target package)")
    target = s.prefix / "drive_c/Program Files/Zantrel SDK"
    start_menu = s.prefix / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Zantrel SDK"
    shutil.rmtree(target, ignore_errors=True)
    for view in (32, 64):
        for key in (UNINSTALL_KEY, VENDOR_KEY):
            s.wine("reg", ["delete", key, "/f", f"/reg:{view}"], timeout=60)
    unregister_all(s)
    registry_clean(s, "before the installation")

    setup = s.work / installers[-1].name
    shutil.copy2(installers[-1], setup)
    # Elevation: the setup program's manifest asks for an administrator (Wine's user is one).
    elevation = b'<requestedExecutionLevel level="requireAdministrator"'
    check(elevation in setup.read_bytes(), "the setup program asks for elevation")
    r = s.wine(setup, ["/S"], timeout=120)
    check(r.rc == 0, "the silent installation", r)
    check(s.wait_for_end(setup.name, 60), "the setup program ended")

    # The files: the Windows install layout, byte for byte, and the uninstaller.
    installed = files_below(target)
    layout = installed_layout(s)
    check_equal(sorted(set(installed) - {"Uninstall.exe"}), sorted(layout), "the installed files")
    for name, data in layout.items():
        check(installed[name] == data, f"{name} as the Windows install lays it out")

    # The registry: the Add/Remove Programs entry (the setup program is 32-bit: its view)
    # and the server registered by its own /RegServer.
    rc, text = s.reg_query(UNINSTALL_KEY, 32)
    check(rc == 0, "the Add/Remove Programs entry", text)
    for value in ("DisplayName    REG_SZ    Zantrel SDK 1.0.0", "Publisher    REG_SZ    Velko Technology",
                  'UninstallString    REG_SZ    "C:\\Program Files\\Zantrel SDK\\Uninstall.exe"'):
        check(value in text, f"the entry's {value.split()[0]}", text)
    check(start_menu.is_dir(), "the Start Menu folder with the uninstaller's shortcut")
    check(elevation in (target / "Uninstall.exe").read_bytes(), "the uninstaller asks for elevation")
    server = "C:\\Program Files\\Zantrel SDK\\lib\\zantrel\\server\\IFZantrel.exe"
    rc, text = s.reg_query(class_key(), 32)
    check(rc == 0 and f'(Default)    REG_SZ    "{server}"' in text and f"ServerExecutable    REG_SZ    {server}" in text,
          "the installed server registered", text)

    # Used from the installed folder: an example program, and an application of the user's
    # own beside the library (a file the uninstaller must leave alone).
    bin_dir = target / "bin"
    demo = s.wine(bin_dir / "rtprocess_demo.exe", timeout=60)
    linux = s.run([s.linux64 / "rtprocess_demo"], timeout=60)
    check(demo.rc == 0 and demo.out == crlf(linux.out), "rtprocess_demo from the installed folder", demo)
    shutil.copy2(s.win64 / "wine_sdk_session.exe", bin_dir / "my_application.exe")
    (target / "my notes.txt").write_text("the user's own file\n")
    instrument = make_instrument(s)
    r = s.wine(bin_dir / "my_application.exe", [windows_path(instrument["config"]), "init", "queries", "shutdown"],
               env=session_env(s, instrument), timeout=120)
    check(r.rc == 0 and r.lines()[0].startswith("ZantrelInit 20002 ") and r.lines()[-1] == "ZantrelShutdown 20002",
          "an application in the installed folder, through the installed server", r)
    check(s.wait_for_end("IFZantrel.exe", 20), "the installed server ended with the session")

    # Uninstall silently.  The uninstaller runs a copy of itself from the temporary folder
    # and returns at once: wait for that copy.
    r = s.wine(target / "Uninstall.exe", ["/S"], timeout=120)
    check(r.rc == 0, "the silent uninstallation", r)
    check(s.wait_for_end("Au_.exe", 60) and s.wait_for_end("Uninstall.exe", 10), "the uninstaller ended")
    left = sorted(str(p.relative_to(target)) for p in target.rglob("*")) if target.exists() else []
    check_equal(left, ["bin", "bin/my_application.exe", "my notes.txt"], "what is left of the installed folder")
    check(not start_menu.exists(), "the Start Menu folder removed")
    registry_clean(s, "after the uninstallation")
    shutil.rmtree(target)
    s.note(f"installed {len(layout)} files, ran an example and an application, uninstalled; left only the user's files")
