"""Message boxes under Wine: without a display MessageBoxA returns at once, and the relay
trace (limited to MessageBoxA by the prefix's registry) shows each box's text, caption and
flags."""
import shutil

from wine_suite import case, check, check_equal, message_boxes, windows_path

RELAY = {"WINEDEBUG": "+relay"}
MB_ICONERROR, MB_TASKMODAL, MB_SETFOREGROUND = 0x10, 0x2000, 0x10000


@case("messages.init_without_server", timeout=90)
def init_without_server(s):
    """ZantrelInit that cannot start the server shows the system's reason, captioned
    "vkzantrel", as on Linux (where the box becomes a line on standard error)."""
    from server import unregister_all
    from sdk import make_instrument, windows_session
    unregister_all(s)
    instrument = make_instrument(s)
    r = windows_session(s, instrument, ["init", "shutdown"], debug="+relay")
    check(r.lines() == ["ZantrelInit 20001 0", "ZantrelShutdown 20003"], "ZantrelInit fails, the library stays uninitialised", r)
    boxes = message_boxes(r.errtext)
    check(len(boxes) == 1, "one box", boxes)
    text, caption, flags = boxes[0]
    check_equal((caption, flags), ("vkzantrel", 0), "caption and flags of the box")
    linux = s.run([s.linux64 / "wine_sdk_session", instrument["config"], "init"],
                  env={"ZWIN_REGISTRY_ROOT": str(s.work / "empty-registry")}, timeout=60)
    linux_text = next((l[len("vkzantrel: "):] for l in linux.errtext.splitlines() if l.startswith("vkzantrel: ")), None)
    # Wine's message table has no text for every code Windows knows; the library then names the code.
    check(text in (linux_text, "The Zantrel compatibility server cannot be started (error 0x80040154)"),
          f"the box's text {text!r} (Linux: {linux_text!r})")
    s.note(f"vkzantrel box: {text!r}")


@case("messages.server_without_engine", timeout=120)
def server_without_engine(s):
    """A server whose folder lacks the engine says so in two boxes captioned "Zantrel Server"
    and still serves objects."""
    from server import register, server_copy, unregister_all
    from sdk import make_instrument, windows_session
    unregister_all(s)
    folder = server_copy(s)
    (folder / "IFZantrel.dll").unlink()
    register(s, folder)
    instrument = make_instrument(s)
    r = windows_session(s, instrument, ["init", "shutdown"], debug="+relay")
    check(r.rc == 0 and r.lines()[0].startswith("ZantrelInit ") and r.lines()[-1].startswith("ZantrelShutdown "),
          "a session on a server without its engine", r)
    boxes = [b for b in message_boxes(r.errtext) if b[1] == "Zantrel Server"]
    check_equal([(t, c) for t, c, _ in boxes[:2]], [("IFZantrel.dll not found, error 126", "Zantrel Server"),
                                                   ("IFZantrel.dll still not found", "Zantrel Server")],
                "the server's boxes about the missing engine")
    unregister_all(s)


@case("messages.server_assertion", timeout=90)
def server_assertion(s):
    """An assertion failure in the GUI-subsystem server reaches the user in a box as well as on
    standard error.  A folder path beyond what SetCurrentDirectory takes makes the server's
    change into its own folder fail."""
    folder = s.work
    for part in ("a" * 120, "b" * 120):
        folder = folder / part
    folder.mkdir(parents=True)
    for name in ("IFZantrel.exe", "IFZantrel.tlb"):
        shutil.copy2(s.win32 / name, folder / name)
    check(len(windows_path(folder)) >= 260, "a folder path longer than MAX_PATH")
    r = s.wine(folder / "IFZantrel.exe", ["/RegServer"], env=RELAY, timeout=60)
    check(r.rc == 3, "the assertion ends the server abnormally (exit code 3)", r)
    lines = r.lines()
    check(lines[-1] == f"changing dir to [{windows_path(folder)}]", "the trace stops at the change of folder", r)
    report = [l for l in r.errtext.splitlines() if l.startswith("Assertion failed: ")]
    check(len(report) == 1 and report[0].startswith(
        "Assertion failed: SetCurrentDirectory( working_dir.c_str() ), file COMServer.cpp, line "),
        "the report on standard error", r)
    check_equal(message_boxes(r.errtext),
                [(report[0][len(""):], "Zantrel compatibility server", MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND)],
                "the assertion box")
    s.note(f"assertion box: {report[0]!r}")
