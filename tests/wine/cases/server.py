"""IFZantrel.exe under Wine: every mode with its exit code and trace, and the registry after
registration and deregistration in both registry views."""
import shutil
import time

from wine_suite import case, check, check_equal, guid, message_boxes, windows_path

ADMIN = "I hope you ran this in Admin mode, otherwise it won't work..."


def server_copy(s, folder="server"):
    """The server, its type library and the engine in a folder of the case's own."""
    target = s.work / folder
    target.mkdir(parents=True, exist_ok=True)
    for name in ("IFZantrel.exe", "IFZantrel.tlb", "IFZantrel.dll"):
        shutil.copy2(s.win32 / name, target / name)
    return target


def class_key():
    return "HKCR\\CLSID\\" + guid("CLSID_COMCls_ZantrelServer")


def typelib_key():
    return "HKCR\\TypeLib\\" + guid("LIBID_IFZantrelLib")


def interface_key():
    return "HKCR\\Interface\\" + guid("IID_IZantrelServer")


def register(s, folder, args=("/RegServer",)):
    r = s.wine(folder / "IFZantrel.exe", list(args), timeout=60)
    check(r.rc == 0, f"IFZantrel.exe {' '.join(args)}: exit code 0", r)
    return r


def unregister_all(s):
    """Whatever an earlier run left registered goes (the registry lives in the kept prefix)."""
    for key in (class_key(), typelib_key(), interface_key()):
        for view in (32, 64):
            s.wine("reg", ["delete", key, "/f", f"/reg:{view}"], timeout=60)


def expect_registered(s, exe):
    path = windows_path(exe)
    rc, text = s.reg_query(class_key(), 32)
    check(rc == 0, "the class key in the 32-bit view", text)
    check("(Default)    REG_SZ    ZantrelServer Class Object" in text, "the class name", text)
    check(f'\\LocalServer32\n    (Default)    REG_SZ    "{path}"' in text, "LocalServer32: the quoted path", text)
    check(f"ServerExecutable    REG_SZ    {path}\n" in text, "ServerExecutable: the path", text)
    check(not s.key_exists(class_key(), 64), "a 32-bit server's class is not in the 64-bit view")
    for view in (32, 64):
        rc, text = s.reg_query(typelib_key(), view)
        check(rc == 0 and "IFZantrel.tlb" in text and "\\1.0\\0\\win32" in text,
              f"the type library registration in the {view}-bit view", text)
        rc, text = s.reg_query(interface_key(), view)
        check(rc == 0 and "IZantrelServer" in text and "{00020424-0000-0000-C000-000000000046}" in text,
              f"the interface with the type-library marshaler in the {view}-bit view", text)


@case("server.usage", timeout=60)
def usage(s):
    folder = server_copy(s)
    exe = windows_path(folder / "IFZantrel.exe")
    for args in (["/regserver"], ["/Help"], ["something", "/RegServer"]):
        r = s.wine(folder / "IFZantrel.exe", args, timeout=30)
        check(r.rc == 1, f"{args}: usage ends with exit code 1", r)
        lines = r.lines()
        usage_text = [f"Usage: {exe} /RegServer", f"       {exe}", f"       {exe} {{ /Help }}"]
        at = lines.index(usage_text[0]) if usage_text[0] in lines else -1
        check_equal(lines[at:at + 3] if at >= 0 else lines, usage_text, f"{args}: the usage text")
        check(lines[0] == f"argv[0] = [[{exe}]]" and lines[1] == f"argv[1] = [[{args[0]}]]", f"{args}: argv trace", r)
        check("DONE" not in lines, f"{args}: no DONE after the usage", r)


@case("server.registration", timeout=120)
def registration(s):
    unregister_all(s)
    folder = server_copy(s)
    exe = folder / "IFZantrel.exe"
    r = register(s, folder, ["/RegServer", "further", "words"])
    lines = r.lines()
    check_equal(lines[:4], [f"argv[0] = [[{windows_path(exe)}]]", "argv[1] = [[/RegServer]]",
                            "argv[2] = [[further]]", "argv[3] = [[words]]"], "argv trace")
    for line in (f"changing dir to [{windows_path(folder)}]", "coinit", ADMIN, "registering typelib from [IFZantrel.tlb]...",
                 f"registering local server as [{windows_path(exe)}]", f"CLSID = [{guid('CLSID_COMCls_ZantrelServer')}]",
                 "DONE", "couninit"):
        check(line in lines, f"registration trace line {line!r}", r)
    expect_registered(s, exe)
    register(s, folder)  # again: the same values, success again
    expect_registered(s, exe)

    r = s.wine(exe, ["/UnregServer"], timeout=60)
    check(r.rc == 0, "/UnregServer: exit code 0", r)
    lines = r.lines()
    for line in (ADMIN, "unregistering existing typelib {LIBID_IFZantrelLib}...", "unregistering local server", "DONE"):
        check(line in lines, f"deregistration trace line {line!r}", r)
    for view in (32, 64):
        check(not s.key_exists(class_key() + "\\LocalServer32", view), f"LocalServer32 gone ({view}-bit view)")
        check(not s.key_exists(typelib_key(), view), f"the type library registration gone ({view}-bit view)")
        check(not s.key_exists(interface_key(), view), f"the interface key gone ({view}-bit view)")
    rc, text = s.reg_query(class_key(), 32)
    check(rc == 0 and "ZantrelServer Class Object" in text, "the class key keeps its name after /UnregServer", text)

    # Deregistering again fails at the type library step: exit code 1 and the failure box.
    r = s.wine(exe, ["/UnregServer"], env={"WINEDEBUG": "+relay"}, timeout=60)
    check(r.rc == 1, "a second /UnregServer: exit code 1", r)
    check(any(l.startswith("error: ") for l in r.lines()), "the error line", r)
    check("DONE" in r.lines(), "DONE after the failure", r)
    check_equal(message_boxes(r.errtext), [("Server deregistration failed", "Zantrel compatibility server", 0x10)],
                "the failure box of /UnregServer")
    unregister_all(s)


def wait_for(process, text, seconds):
    """Reads a process's standard output until a line holds `text`; the lines read."""
    lines = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line.decode("latin-1").rstrip("\r\n"))
        if text in lines[-1]:
            return lines
    raise AssertionError(f"no line with {text!r} within {seconds} s:\n" + "\n".join(lines))


@case("server.serving", timeout=120)
def serving(s):
    """The serving modes, started by hand: a client's session on the running server ends it
    with exit code 0 and the whole trace."""
    from sdk import make_instrument, session_env
    unregister_all(s)
    folder = server_copy(s)
    register(s, folder)
    instrument = make_instrument(s)
    for args in ([], ["-Embedding"], ["/Embedding"]):
        server = s.start(["wine", folder / "IFZantrel.exe", *args])
        try:
            head = wait_for(server, "... wait for signal", 30)
            check("registered class object" in head, f"{args}: the class object registered", "\n".join(head))
            client = s.wine(s.win64 / "wine_sdk_session.exe", [windows_path(instrument["config"]), "init", "shutdown"],
                            env=session_env(s, instrument), timeout=60)
            check(client.lines() == ["ZantrelInit 20002 20480", "ZantrelShutdown 20002"],
                  f"{args}: a session on the running server", client)
            out, err = server.communicate(timeout=30)
        finally:
            if server.poll() is None:
                server.kill()
        lines = head + out.decode("latin-1").replace("\r\n", "\n").split("\n")[:-1]
        check(server.returncode == 0, f"{args}: the server ends with exit code 0 ({server.returncode})", "\n".join(lines))
        expected_end = ["!!! done waiting", "tear_down()", "corevoke", "revoked class object", "DONE",
                        "make sure everything is shut down", "tear_down()", "corevoke", "revoked class object", "couninit"]
        start = max(i for i, l in enumerate(lines) if l == "!!! done waiting") if "!!! done waiting" in lines else 0
        tail = [l for l in lines[start:] if l in expected_end]
        check(tail == expected_end, f"{args}: the end of the serving trace", "\n".join(lines))
        check(any(l.startswith("create instance -> ") for l in lines), f"{args}: the object created", "\n".join(lines))
        s.wineserver_start()
    unregister_all(s)
