"""The Windows setup program (CPack's NSIS generator): its pages read from the program,
installed silently into the suite's prefix, checked against the Windows install layout and
its Start menu, used as the getting-started guide says, uninstalled and checked clean."""
import re
import shutil

from wine_suite import SOURCE_ROOT, case, check, check_equal, crlf, windows_path
from windows_formats import PAGE_CUSTOM, PAGE_DIRECTORY, PAGE_INSTFILES, PAGE_LICENSE, NsisHeader, shell_link

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zantrel SDK"
VENDOR_KEY = r"HKLM\Software\Velko Technology\Zantrel SDK"
INSTALLED = r"C:\Program Files\Zantrel SDK"
# The Start menu's shortcuts: target and arguments.
SHORTCUTS = {
    "Getting started on Windows.lnk": (INSTALLED + r"\share\doc\zantrel\html\windows.html", ""),
    "Documentation.lnk": (INSTALLED + r"\share\doc\zantrel\html\index.html", ""),
    "Licence.lnk": (INSTALLED + r"\share\doc\zantrel\LICENSE.txt", ""),
    "Check the installation.lnk": (r"C:\windows\system32\cmd.exe", f'/k ""{INSTALLED}\\bin\\zantrel_check.exe" install"'),
    "Uninstall.lnk": (INSTALLED + r"\Uninstall.exe", ""),
}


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


def setup_program(s):
    installers = sorted(s.installer_dir.glob("ZantrelSDK-*-win64.exe"))
    check(installers, f"a setup program in {s.installer_dir} (cmake --build build/win64 --target package)")
    return installers[-1]


def licence_text():
    """LICENSE as the setup program and the installed copy show it, with Windows line ends."""
    return (SOURCE_ROOT / "LICENSE").read_text().replace("\n", "\r\n")


def in_prefix(s, path):
    """The prefix's file of a C: path."""
    check(path[:3].upper() == "C:\\", f"{path} on drive C:")
    return s.prefix / "drive_c" / path[3:].replace("\\", "/")


@case("installer.pages", timeout=60)
def pages(s):
    """The pages a user sees, as the setup program's header packs them: a licence page with
    LICENSE before the install folder is picked, and the getting-started page (a licence
    page without agreement) with its text after the installation, before the finish page."""
    setup = setup_program(s)
    version = re.fullmatch(r"ZantrelSDK-(.+)-win64\.exe", setup.name).group(1)
    getting_started = (SOURCE_ROOT / "packaging/windows/getting_started.txt").read_text()
    getting_started = getting_started.replace("@ZANTREL_VERSION@", version).replace("\n", "\r\n")
    header = NsisHeader(setup.read_bytes())
    kinds = [page.kind for page in header.pages]
    licences = [(i, header.licence_text(page)) for i, page in enumerate(header.pages) if page.kind == PAGE_LICENSE]
    check_equal([text for _, text in licences], [licence_text(), getting_started], "the texts of the licence pages")
    check(licences[0][0] < kinds.index(PAGE_DIRECTORY), "the licence before the install folder", kinds)
    # The licence is agreed to (its own button); the getting-started page goes on as the
    # install folder's page does.
    directory = header.pages[kinds.index(PAGE_DIRECTORY)]
    check_equal([header.pages[i].next_button == directory.next_button for i, _ in licences], [False, True],
                "the licence's button agrees, the getting-started page's goes on")
    check(kinds.index(PAGE_INSTFILES) < licences[1][0] < len(kinds) - 1 and kinds[-1] == PAGE_CUSTOM,
          "the getting-started page after the installation and before the finish page", kinds)
    s.note(f"{len(kinds)} pages; the licence is page {licences[0][0] + 1}, getting started page {licences[1][0] + 1}")


def start_menu_shortcuts(s, start_menu):
    """The Start menu's shortcuts: their targets installed, the licence and the guide what
    they should be, and the installation check run as its shortcut runs it."""
    links = {p.name: shell_link(p.read_bytes()) for p in start_menu.iterdir()}
    check_equal(sorted(links), sorted(SHORTCUTS), "the Start menu's shortcuts")
    for name, (target, arguments) in SHORTCUTS.items():
        check_equal((links[name].target.lower(), links[name].arguments), (target.lower(), arguments),
                    f"{name}: target and arguments")
        check(in_prefix(s, target).is_file(), f"{name}: {target} is there")
    check_equal(in_prefix(s, SHORTCUTS["Licence.lnk"][0]).read_bytes().decode(), licence_text(), "the licence shown")
    guide = in_prefix(s, SHORTCUTS["Getting started on Windows.lnk"][0]).read_text()
    check("<h1" in guide and "Getting started on Windows</h1>" in guide and 'href="index.html"' in guide,
          "the guide is the HTML page of docs/windows.md", guide[:400])
    documentation_links(in_prefix(s, SHORTCUTS["Documentation.lnk"][0]).parent)

    # The check's console: cmd /k with standard input at its end runs the command and leaves.
    target, arguments = SHORTCUTS["Check the installation.lnk"]
    batch = s.work / "check.bat"
    batch.write_bytes(f'@"{target}" {arguments}\r\n'.encode())
    r = s.wine("cmd", ["/c", windows_path(batch)], timeout=60)
    server = INSTALLED + r"\lib\zantrel\server"
    check("zantrel_check install" in r.text and f"ok       server registration: registered (32-bit view) from the folder {server}"
          in r.text and " 0 problems" in r.text, "Check the installation: the installed server, no problem", r)


def documentation_links(folder):
    """Every link and picture of the installed HTML pages leads to an installed file, and a
    link with an anchor to an id of its page."""
    pages = sorted(folder.glob("*.html"))
    check(len(pages) > 1, f"HTML pages in {folder}")
    broken, count = [], 0
    for page in pages:
        for reference in re.findall(r'(?:href|src)="([^"]+)"', page.read_text()):
            if re.match(r"[a-z]+:", reference):
                continue
            count += 1
            path, _, anchor = reference.partition("#")
            linked = folder / path if path else page
            if not linked.is_file() or (anchor and f'id="{anchor}"' not in linked.read_text()):
                broken.append(f"{page.name}: {reference}")
    check_equal(broken, [], f"the {count} links between the installed documentation's pages")


def getting_started_walk(s, target):
    """The guide's example steps from the installed folder: the instrument tool lays out the
    sample instrument and renders a star frame (the same files as the Linux build's), and
    external_app, built with MinGW against the installed folder through its CMake package,
    runs a session through the installed server."""
    windows, linux = s.work / "instrument-windows", s.work / "instrument-linux"
    steps = lambda folder, path: (["folder", path(folder)], ["render", "star", path(folder / "star.raw")])
    for args in steps(windows, windows_path):
        r = s.wine(target / "bin/zantrel_instrument_tool.exe", args, timeout=60)
        check(r.rc == 0, f"the installed zantrel_instrument_tool {args[0]}", r)
    for args in steps(linux, str):
        r = s.run([s.linux64 / "zantrel_instrument_tool", *args], timeout=60)
        check(r.rc == 0, f"the Linux zantrel_instrument_tool {args[0]}", r)
    check_equal(files_below(windows), files_below(linux), "the sample instrument and star frame, against the Linux tool's")

    app = s.work / "app"
    for step in (["-S", target / "share/zantrel/examples/external_app", "-B", app,
                  f"-DCMAKE_TOOLCHAIN_FILE={SOURCE_ROOT / 'cmake/toolchain-mingw64.cmake'}", f"-DCMAKE_PREFIX_PATH={target}"],
                 ["--build", app]):
        r = s.run(["cmake", *step], timeout=120)
        check(r.rc == 0, "external_app built with MinGW against the installed folder", r)
    r = s.wine(app / "external_app.exe", [windows_path(windows / "zantrel.cfg"), windows_path(windows / "star.raw")],
               env={"WINEDEBUG": "fixme+ole"}, timeout=120)
    lines = r.lines()
    check(len(lines) >= 3 and lines[0].startswith("ZantrelInit: 20002 ZANTREL_SUCCESS, ")
          and lines[-1] == "ZantrelShutdown: 20002 ZANTREL_SUCCESS", "external_app's session", r)
    if lines[1] == "ZantrelGenerateSpectrum: 20002 ZANTREL_SUCCESS":
        check(r.rc == 0 and len(lines) == 4 and " points from " in lines[2], "external_app's spectrum", r)
        s.note("external_app: a spectrum through the installed server")
    else:
        # Wine 8 cannot marshal the spectrum's record arrays (see sdk.spectrum_records).
        from sdk import WINE_RECORD_LIMIT
        check(r.rc == 1 and WINE_RECORD_LIMIT in r.errtext, "external_app's spectrum fails only by Wine's record limit", r)
        s.note("external_app: initialised and shut down through the installed server; its spectrum meets Wine's record limit")
    check(s.wait_for_end("IFZantrel.exe", 20), "the installed server ended with external_app's session")


@case("installer.nsis", timeout=240)
def nsis(s):
    from server import unregister_all, class_key
    from sdk import make_instrument, session_env
    installer = setup_program(s)
    target = s.prefix / "drive_c/Program Files/Zantrel SDK"
    start_menu = s.prefix / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Zantrel SDK"
    shutil.rmtree(target, ignore_errors=True)
    for view in (32, 64):
        for key in (UNINSTALL_KEY, VENDOR_KEY):
            s.wine("reg", ["delete", key, "/f", f"/reg:{view}"], timeout=60)
    unregister_all(s)
    registry_clean(s, "before the installation")

    setup = s.work / installer.name
    shutil.copy2(installer, setup)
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
    start_menu_shortcuts(s, start_menu)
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
    getting_started_walk(s, target)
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
    check(not start_menu.exists(), "the Start menu's folder and its shortcuts removed")
    registry_clean(s, "after the uninstallation")
    shutil.rmtree(target)
    s.note(f"installed {len(layout)} files, ran an example and an application, uninstalled; left only the user's files")
