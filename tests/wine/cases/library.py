"""VKZANTREL.DLL under Wine, loaded by the probe: the exports' gates before initialisation,
the log's severities and record layout, and the rotation at load, against the Linux build."""
import re

from wine_suite import case, check, check_equal, crlf, windows_path

LOG = "vkzantrel.log"
BACKUPS = [f"vkzantrel.{n}.bck" for n in range(1, 7)]
RECORD = re.compile(r"^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) (NONE |FATAL|ERROR|WARN |INFO |DEBUG|VERB ) "
                    r"\[(\d+)\] \[([A-Za-z_:~]+)@(\d+)\] (.*)$")


def probe(s, commands, tmp, linux=False):
    """The probe in a fresh process whose temporary folder is `tmp`.  Wine takes TMP and
    TEMP from the prefix's registry, so the Windows run sets them in a batch file first.
    The Linux run has registries of its own, empty like the prefix's: neither the user's nor
    the machine's (which root would otherwise make) is touched."""
    if linux:
        registries = s.work / f"{tmp.name}-registries"
        return s.run([s.linux64 / "vkzantrel_probe", s.linux64 / "libvkzantrel.so", *commands],
                     env={"TMPDIR": str(tmp), "ZWIN_REGISTRY_ROOT": str(registries / "user"),
                          "ZWIN_MACHINE_REGISTRY_ROOT": str(registries / "machine")}, timeout=60)
    batch = tmp.parent / f"{tmp.name}.bat"
    folder = windows_path(tmp) + "\\"
    batch.write_bytes((f"@set TMP={folder}\r\n@set TEMP={folder}\r\n"
                       f"@\"{windows_path(s.win64 / 'vkzantrel_probe.exe')}\" "
                       f"\"{windows_path(s.win64 / 'VKZANTREL.DLL')}\" {' '.join(commands)}\r\n"
                       "@exit /b %ERRORLEVEL%\r\n").encode())
    return s.wine("cmd", ["/c", windows_path(batch)], timeout=60)


def folders(s, name):
    out = []
    for side in ("windows", "linux"):
        folder = s.work / f"{name}-{side}"
        folder.mkdir(parents=True)
        out.append(folder)
    return out


def records(path):
    """(severity, thread, function, line, message) of each record, with the layout checked."""
    data = path.read_bytes()
    check(data.startswith(b"\xef\xbb\xbf"), f"{path.name} starts with the UTF-8 byte-order mark", data[:40])
    text = data[3:].decode("utf-8")
    check(text.endswith("\n"), f"{path.name} ends with a line end", text[-80:])
    out = []
    for line in text.splitlines():
        m = RECORD.match(line)
        check(m is not None, f"record layout of {line!r}")
        out.append((m.group(8), m.group(9), m.group(10), m.group(11), m.group(12)))
    return out, text


@case("library.gates", timeout=60)
def gates(s):
    windows_tmp, linux_tmp = folders(s, "gates")
    windows, linux = s.parallel([lambda: probe(s, ["gates"], windows_tmp), lambda: probe(s, ["gates"], linux_tmp, True)])
    check(linux.rc == 0, "the Linux probe", linux)
    check(windows.rc == 0, "the Windows probe", windows)
    strip_tid = lambda data: data.split(b"\n", 1)[1]
    check_equal(strip_tid(windows.out.replace(b"\r\n", b"\n")), strip_tid(linux.out),
                "every export's answer before initialisation")
    check(crlf(linux.out.split(b"\n", 1)[1]) == windows.out.split(b"\r\n", 1)[1], "line ends of the Windows probe")
    s.note(f"{len(linux.lines()) - 1} exports answer as on Linux before initialisation")


@case("library.log", timeout=90)
def log(s):
    cases = [
        ("severity 5: every export traced", ["severity", "5", "shutdown", "gates"]),
        ("default severity: info records only", ["shutdown", "gates", "init", "shutdown"]),
        ("severity 0: no records", ["severity", "0", "shutdown", "gates"]),
        ("severity 7 and -1 refused", ["severity", "7", "severity", "-1", "shutdown"]),
        ("severity 6", ["severity", "6", "init"]),
    ]
    for name, commands in cases:
        windows_tmp, linux_tmp = folders(s, f"log{cases.index((name, commands))}")
        windows, linux = s.parallel([lambda: probe(s, commands, windows_tmp), lambda: probe(s, commands, linux_tmp, True)])
        check(windows.rc == 0 and linux.rc == 0, f"[{name}] probes", windows if windows.rc else linux)
        check_equal(windows.lines()[1:], linux.lines()[1:], f"[{name}] results")
        linux_log, windows_log = linux_tmp / LOG, windows_tmp / LOG
        check_equal(windows_log.exists(), linux_log.exists(), f"[{name}] whether a log was written")
        if not linux_log.exists():
            continue
        linux_records, _ = records(linux_log)
        windows_records, windows_text = records(windows_log)
        tid = windows.lines()[0].split()[1]
        check(all(tid == r[1] for r in windows_records), f"[{name}] the calling thread's id in every record", windows_text)
        # A failed start of the server is logged with the system's text for its code, and
        # Wine's message table lacks some of the texts Windows has: those records are
        # compared without their message.
        system_text = lambda r: r[2] == "ZantrelInit" and not r[4].startswith(("Enter", "Leave"))
        check_equal([(r[0], r[2], r[3], "<system text>" if system_text(r) else r[4]) for r in windows_records],
                    [(r[0], r[2], r[3], "<system text>" if system_text(r) else r[4]) for r in linux_records],
                    f"[{name}] severity, function, source line and message of each record")
        check("\r\n" not in windows_text and windows_text.count("\n") == len(windows_records),
              f"[{name}] one line per record", windows_text)
    s.note(f"{len(cases)} severity cases: the same records as on Linux")


ROTATION = [
    ("first load", {}, {}),
    ("only the log", {LOG: "L"}, {"vkzantrel.1.bck": "L"}),
    ("full set", {LOG: "L", **{f"vkzantrel.{n}.bck": f"B{n}" for n in range(1, 6)}},
     {"vkzantrel.1.bck": "L", "vkzantrel.2.bck": "B1", "vkzantrel.3.bck": "B2", "vkzantrel.4.bck": "B3",
      "vkzantrel.5.bck": "B4"}),
    ("only backup 3", {"vkzantrel.3.bck": "B3"}, {"vkzantrel.3.bck": "B3", "vkzantrel.4.bck": "B3"}),
    ("a gap keeps the older target", {"vkzantrel.1.bck": "B1", "vkzantrel.3.bck": "B3"},
     {"vkzantrel.1.bck": "B1", "vkzantrel.2.bck": "B1", "vkzantrel.3.bck": "B3", "vkzantrel.4.bck": "B3"}),
]


@case("library.rotation", timeout=90)
def rotation(s):
    for i, (name, before, after) in enumerate(ROTATION):
        windows_tmp, linux_tmp = folders(s, f"rotation{i}")
        for folder in (windows_tmp, linux_tmp):
            for file, content in before.items():
                (folder / file).write_text(content)
        windows, linux = s.parallel([lambda: probe(s, [], windows_tmp), lambda: probe(s, [], linux_tmp, True)])
        check(windows.rc == 0 and linux.rc == 0, f"[{name}] probes", windows if windows.rc else linux)
        listing = lambda folder: {f: (folder / f).read_text() for f in [LOG, *BACKUPS] if (folder / f).exists()}
        check_equal(listing(linux_tmp), after, f"[{name}] the Linux build's files after the load")
        check_equal(listing(windows_tmp), after, f"[{name}] the Windows build's files after the load")
    # Each run starts a new log; the previous one becomes backup 1.
    windows_tmp, _ = folders(s, "rotation-runs")
    check(probe(s, ["shutdown"], windows_tmp).rc == 0, "first run")
    first = (windows_tmp / LOG).read_bytes()
    check(probe(s, ["shutdown", "shutdown"], windows_tmp).rc == 0, "second run")
    check_equal((windows_tmp / "vkzantrel.1.bck").read_bytes(), first, "backup 1 holds the previous run's log")
    check_equal(len(records(windows_tmp / LOG)[0]), 4, "the new log holds the second run's records")
    s.note(f"{len(ROTATION)} rotation cases and a second run as on Linux")
