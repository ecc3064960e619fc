"""A whole SDK session, ZantrelInit to ZantrelShutdown, through Wine's COM against the
registered IFZantrel.exe, line for line against the same session of the Linux build."""
import re
import shutil
import tempfile

from wine_suite import ExpectedFailure, case, check, check_equal, message_boxes, windows_path

EXPORT_LINE = re.compile(r"^(Zantrel|vksys_)\w+ -?\d+")
WINE_RECORD_LIMIT = "LPSAFEARRAY_UserMarshal write record info"


def make_instrument(s):
    """An instrument folder and frames from the Linux instrument tool (the same files for
    both builds)."""
    folder = s.work / "instrument"
    tool = s.linux64 / "zantrel_instrument_tool"
    r = s.run([tool, "folder", folder], timeout=60)
    check(r.rc == 0, "instrument folder", r)
    frames = {}
    for name, extra in (("lamp", []), ("star", ["--temperature", "24"])):
        frames[name] = s.work / f"{name}.raw"
        r = s.run([tool, "render", name, frames[name], *extra], timeout=120)
        check(r.rc == 0, f"{name} frame", r)
    return {"folder": folder, "config": folder / "zantrel.cfg", **frames}


def instrument_copy(s, instrument, name):
    """The same instrument in another folder: each build changes its own files."""
    folder = s.work / name
    shutil.copytree(instrument["folder"], folder)
    return {**instrument, "folder": folder, "config": folder / "zantrel.cfg"}


def session_env(s, instrument, eeprom=None, windows=True):
    env = {"VKMCD_SIM_TEMPERATURE": "21.5"}
    if eeprom is not None:
        env["VKMCD_SIM_EEPROM"] = windows_path(eeprom) if windows else str(eeprom)
    return env


class LinuxSide:
    """The Linux build with the 32-bit Linux server registered in a registry of its own."""

    def __init__(self, s):
        self.s = s
        self.endpoints = tempfile.mkdtemp(prefix="zwine-com-")
        self.env = {"ZWIN_REGISTRY_ROOT": str(s.work / "linux-registry"), "ZWIN_COM_ENDPOINT_DIR": self.endpoints}
        r = s.run([s.linux32 / "IFZantrel", "/RegServer"], env=self.env, timeout=60)
        check(r.rc == 0, "the Linux server registered", r)

    def session(self, instrument, steps, eeprom=None):
        env = dict(self.env)
        env.update(session_env(self.s, instrument, eeprom, windows=False))
        r = self.s.run([self.s.linux64 / "wine_sdk_session", instrument["config"], *steps], env=env, timeout=120)
        check(r.rc == 0, "the Linux session", r)
        # The Linux server shares the client's standard output: keep the client's lines.
        return [l for l in r.lines() if EXPORT_LINE.match(l)]


def linux_steps(steps, instrument):
    return [str(instrument[x]) if x in ("lamp", "star") else x for x in steps]


def windows_steps(steps, instrument):
    return [windows_path(instrument[x]) if x in ("lamp", "star") else x for x in steps]


def registered_server(s):
    from server import register, server_copy, unregister_all
    unregister_all(s)
    folder = server_copy(s)
    register(s, folder)
    return folder


def windows_session(s, instrument, steps, eeprom=None, debug=None):
    env = session_env(s, instrument, eeprom)
    if debug:
        env["WINEDEBUG"] = debug
    return s.wine(s.win64 / "wine_sdk_session.exe", [windows_path(instrument["config"]), *windows_steps(steps, instrument)],
                  env=env, timeout=120)


@case("sdk.session", timeout=180)
def session(s):
    instrument = make_instrument(s)
    linux_instrument = instrument_copy(s, instrument, "instrument-linux")
    registered_server(s)
    linux = LinuxSide(s)
    runs = [
        ["init", "queries", "adjust", "star", "24", "save", "20", "save", "20", "backup", "queries", "shutdown"],
        ["init", "restore", "queries", "adjust", "star", "30", "shutdown"],
        ["queries", "backup", "shutdown"],
    ]
    for i, steps in enumerate(runs):
        wine_eeprom, linux_eeprom = s.work / "eeprom-windows.bin", s.work / "eeprom-linux.bin"
        windows = windows_session(s, instrument, steps, wine_eeprom)
        check(windows.rc == 0, f"session {i + 1} under Wine", windows)
        expected = linux.session(linux_instrument, linux_steps(steps, linux_instrument), linux_eeprom)
        check_equal(windows.lines(), expected, f"session {i + 1}: the Windows build's exports against the Linux build's")
        if i == 0:
            check(expected[0].startswith("ZantrelInit 20002 "), "ZantrelInit reaches 20002", "\n".join(expected))
        check(s.wait_for_end("IFZantrel.exe", 20), f"session {i + 1}: the server ended with the session")
    check_equal(wine_eeprom.read_bytes(), linux_eeprom.read_bytes(), "the EEPROM copy the two builds wrote")
    for name in ("CalTemperature.txt",):
        check_equal((instrument["folder"] / "Instrument" / name).read_bytes(),
                    (linux_instrument["folder"] / "Instrument" / name).read_bytes(), f"{name} as the two builds left it")
    s.note("sessions identical to the Linux build: " + ", ".join(" ".join(r) for r in runs))


def record_export(s, step, frame):
    """Calibration and spectrum generation pass arrays of records.  Wine 8 cannot marshal a
    SAFEARRAY of VT_RECORD between processes: the call fails before it reaches the server.
    That failure is expected and recognised; any other outcome is compared with Linux."""
    instrument = make_instrument(s)
    linux_instrument = instrument_copy(s, instrument, "instrument-linux")
    registered_server(s)
    linux = LinuxSide(s)
    steps = ["init", step, frame, "shutdown"]
    expected = linux.session(linux_instrument, linux_steps(steps, linux_instrument))
    check(expected[1].split()[1] == "20002", f"{step} succeeds on Linux", "\n".join(expected))
    r = windows_session(s, instrument, steps, debug="fixme+ole,err+rpc")
    check(r.rc == 0, f"{step} session under Wine", r)
    lines = r.lines()
    check(len(lines) == 3 and lines[0] == expected[0] and lines[2] == "ZantrelShutdown 20002",
          "initialisation and shutdown around the call", r)
    if lines[1] == expected[1]:
        s.unexpected_pass(f"{step}: this Wine marshals record arrays; the result equals Linux's ({lines[1]}). "
                          "Make this case a plain test.")
        return
    check(lines[1].split()[1] != "20002", f"{step}: a failure that is not success", r)
    check(WINE_RECORD_LIMIT in r.errtext and "0x8007000e" in r.errtext,
          f"{step} failed without Wine's record-array limit: a real failure", r)
    raise ExpectedFailure(f"{step}: Wine cannot marshal record arrays ({WINE_RECORD_LIMIT}; fault 0x8007000e): {lines[1]}")


@case("sdk.calibrate_records", timeout=180)
def calibrate_records(s):
    record_export(s, "calibrate", "lamp")


@case("sdk.spectrum_records", timeout=180)
def spectrum_records(s):
    record_export(s, "spectrum", "star")


@case("sdk.client_dies", timeout=180)
def client_dies(s):
    """Wine runs no rundown of dead clients: a client killed while it holds the server leaves
    IFZantrel.exe running.  The suite's clean wineserver per case is what keeps the next case
    free of it; here a fresh wineserver serves a new session at once."""
    instrument = make_instrument(s)
    registered_server(s)
    client = s.start(["wine", s.win64 / "wine_sdk_session.exe", windows_path(instrument["config"]), "init", "hold"],
                     env=session_env(s, instrument))
    line = client.stdout.readline().decode("latin-1")
    check(line.startswith("ZantrelInit 20002"), "the client initialised", line)
    check(client.stdout.readline().decode("latin-1").startswith("holding"), "the client holds the server")
    check(s.kill_program("wine_sdk_session.exe") == 1, "the client killed in the middle of its session")
    client.wait(timeout=30)
    check(s.wait_for_end("wine_sdk_session.exe", 20), "the client is gone")
    left = not s.wait_for_end("IFZantrel.exe", 8)
    s.note("a killed client " + ("left the server running (Wine's known limit)" if left else "did not leave the server"))
    s.wineserver_start()
    r = windows_session(s, instrument, ["init", "shutdown"])
    check(r.lines() == ["ZantrelInit 20002 20480", "ZantrelShutdown 20002"], "a new session after a clean wineserver", r)


@case("sdk.server_killed", timeout=180)
def server_killed(s):
    """A killed server leaves its class registered in Wine's COM until the wineserver ends:
    activations then fail (RPC server unavailable).  The suite's fresh wineserver per case is
    the way round it; a fresh one here serves a new session at once."""
    from server import wait_for
    instrument = make_instrument(s)
    folder = registered_server(s)
    server = s.start(["wine", folder / "IFZantrel.exe", "-Embedding"])
    try:
        wait_for(server, "... wait for signal", 30)
        check(s.kill_program("IFZantrel.exe") == 1, "the server killed")
        server.wait(timeout=30)
    finally:
        if server.poll() is None:
            server.kill()
    check(s.wait_for_end("IFZantrel.exe", 20), "the killed server is gone")
    stale = windows_session(s, instrument, ["init", "shutdown"], debug="+relay")
    if stale.lines() and stale.lines()[0].startswith("ZantrelInit 20002 "):
        s.note("this Wine activates a new server after a killed one (the stale registration is gone)")
    else:
        check(stale.lines() == ["ZantrelInit 20001 0", "ZantrelShutdown 20003"],
              "ZantrelInit after the kill fails and leaves the library uninitialised", stale)
        s.note("after a killed server: " + "; ".join(t for t, c, _ in message_boxes(stale.errtext)))
    s.wineserver_start()
    r = windows_session(s, instrument, ["init", "shutdown"])
    check(r.lines() == ["ZantrelInit 20002 20480", "ZantrelShutdown 20002"], "a new session after a fresh wineserver", r)


@case("sdk.records_as_int_arrays", timeout=180)
def records_as_int_arrays(s):
    """Wine's COM as far as it carries: the same server and engine, called with VT_I4 arrays
    where the interface takes record arrays, calibrate and compute the full spectrum, equal
    to what the Linux build's exports give."""
    instrument = make_instrument(s)
    linux_instrument = instrument_copy(s, instrument, "instrument-linux")
    registered_server(s)
    linux = LinuxSide(s)
    expected = linux.session(linux_instrument, linux_steps(["init", "calibrate", "lamp", "spectrum", "star", "shutdown"],
                                                           linux_instrument))
    r = s.wine(s.win64 / "wine_server_direct.exe",
               [windows_path(instrument["config"]), windows_path(instrument["lamp"]), windows_path(instrument["star"])],
               env=session_env(s, instrument), timeout=120)
    check(r.rc == 0, "the direct calls under Wine", r)
    check_equal(r.lines(), expected, "calibration and spectrum through VT_I4 arrays against the Linux build's exports")
    check(expected[2].split()[1] == "20002" and int(expected[2].split()[2]) > 0, "a spectrum was computed", expected)
    s.note(f"full spectrum under Wine through VT_I4 arrays: {r.lines()[2]}")
