#!/usr/bin/env python3
"""The Wine suite: runs the Windows build under Wine and compares it with the Linux build.

    wine_suite.py --list
        one line per case: "<name> <time-out in seconds> <setup|test>" (CMake makes a CTest
        test of each)
    wine_suite.py --build-dir BUILD --suite-dir SUITE --case NAME
        runs one case; exit code 0 when it passed or failed the way it is expected to

Every case runs in a clean wineserver of the suite's own prefix (SUITE/prefix): the
wineserver is ended before and after the case, so a server process that a dead client left
running, or a stale class registration of a killed server, cannot reach the next case.
A case works in SUITE/work/<name>, emptied when it starts, and leaves its outcome
(passed, expected failure, unexpected pass) in SUITE/results/<name>.

Adding a case: in any file of cases/ (new files are found by themselves),

    from wine_suite import case, check

    @case("mytool.runs", timeout=60)
    def mytool_runs(s):                     # s: the Suite, see below
        r = s.wine(s.win64 / "mytool.exe", ["--help"])
        check(r.rc == 0, "exit code", r)

then reconfigure build/wine (`./run test` does).  A case that meets a known limit of Wine
raises ExpectedFailure(reason) after recognising the limit; when the limit is gone it
calls s.unexpected_pass(text) instead of failing.
"""
import argparse
import concurrent.futures
import dataclasses
import importlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback

SUITE_SOURCE = pathlib.Path(__file__).resolve().parent
SOURCE_ROOT = SUITE_SOURCE.parent.parent

CASES = {}


@dataclasses.dataclass
class Case:
    name: str
    function: object
    timeout: int
    kind: str


def case(name, timeout=60, setup=False):
    """Registers a case; `timeout` is the CTest time-out of the whole case."""
    def register(function):
        CASES[name] = Case(name, function, timeout, "setup" if setup else "test")
        return function
    return register


class Failure(AssertionError):
    pass


class ExpectedFailure(Exception):
    """Raised by a case that met a known limit of Wine (and recognised it)."""


def check(condition, what, result=None):
    if not condition:
        detail = f"\n{result.describe()}" if isinstance(result, Result) else (f"\n{result}" if result else "")
        raise Failure(f"{what}{detail}")


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}:\n  expected {expected!r}\n  actual   {actual!r}")


@dataclasses.dataclass
class Result:
    command: list
    rc: int
    out: bytes
    err: bytes
    timed_out: bool = False
    seconds: float = 0.0

    @property
    def text(self):
        return self.out.decode("latin-1")

    @property
    def errtext(self):
        return self.err.decode("latin-1")

    def lines(self):
        return self.text.replace("\r\n", "\n").split("\n")[:-1] if self.out else []

    def describe(self):
        tail = lambda b: b.decode("latin-1")[-3000:]
        return (f"  command: {' '.join(str(c) for c in self.command)}\n  exit code: {self.rc}"
                f"{' (timed out)' if self.timed_out else ''}\n  stdout:\n{tail(self.out)}\n  stderr:\n{tail(self.err)}")


def windows_path(path):
    """The Wine path of a Linux path (drive Z: is the root of the Linux file system)."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def crlf(data):
    """Standard output of a Windows program in text mode: every \\n written becomes \\r\\n."""
    return data.replace(b"\n", b"\r\n")


def guid(name):
    """A GUID of interface/src/IFZantrel_guids.cpp in registry form."""
    text = (SOURCE_ROOT / "interface/src/IFZantrel_guids.cpp").read_text()
    m = re.search(name + r"\s*=\s*\{\s*0x([0-9A-Fa-f]+),\s*0x([0-9A-Fa-f]+),\s*0x([0-9A-Fa-f]+),\s*\{([^}]*)\}", text)
    if not m:
        raise Failure(f"no GUID {name} in IFZantrel_guids.cpp")
    tail = [int(b, 16) for b in re.findall(r"0x([0-9A-Fa-f]+)", m.group(4))]
    return ("{%08X-%04X-%04X-%02X%02X-" % (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), tail[0], tail[1])
            + "".join("%02X" % b for b in tail[2:]) + "}")


MESSAGE_BOX = re.compile(r'Call user32\.MessageBoxA\([0-9a-fA-F]+,[0-9a-fA-F]+ "((?:[^"\\]|\\.)*)",'
                         r'[0-9a-fA-F]+ "((?:[^"\\]|\\.)*)",([0-9a-fA-F]+)\)')


def message_boxes(stderr_text):
    """(text, caption, flags) of each MessageBoxA call in a relay trace."""
    unescape = lambda s: s.replace("\\n", "\n").replace("\\r", "\r").replace("\\t", "\t").replace('\\"', '"').replace("\\\\", "\\")
    return [(unescape(t), unescape(c), int(f, 16)) for t, c, f in MESSAGE_BOX.findall(stderr_text)]


class Suite:
    def __init__(self, build_dir, suite_dir, name):
        self.build = pathlib.Path(build_dir).resolve()
        self.dir = pathlib.Path(suite_dir).resolve()
        self.name = name
        self.linux64 = self.build / "linux64/bin"
        self.linux32 = self.build / "linux32/bin"
        self.win64 = self.build / "win64/bin"
        self.win32 = self.build / "win32/bin"
        self.installer_dir = self.build / "win64/installer"
        self.prefix = self.dir / "prefix"
        self.work = self.dir / "work" / name
        self.results = self.dir / "results"
        self.notes = []
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            # No offer to install the runtime or the browser engine into the prefix, and no
            # desktop entries in the user's home for the Start menu shortcuts the setup
            # program makes.
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "WINEARCH": "win64",
        })
        for tool in ("wine", "wineserver", "wineboot"):
            if shutil.which(tool) is None:
                raise Failure(f"{tool} is not installed")

    # --- processes ---------------------------------------------------------------------

    def run(self, command, input=b"", env=None, timeout=60, cwd=None):
        """Runs a command in a process group of its own; on time-out the group is killed."""
        full_env = dict(self.env)
        full_env.update(env or {})
        command = [str(c) for c in command]
        start = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=full_env, cwd=str(cwd or self.work), start_new_session=True)
        try:
            out, err = process.communicate(input, timeout=timeout)
            seconds = time.monotonic() - start
            if seconds > 5:
                print(f"({seconds:.1f} s: {' '.join(command)})", flush=True)
            return Result(command, process.returncode, out, err, False, seconds)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            try:
                out, err = process.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                out, err = b"", b"(the output pipes stayed open after the kill)"
            return Result(command, process.returncode, out, err, True, time.monotonic() - start)

    def wine(self, program, args=(), **kw):
        return self.run(["wine", program, *args], **kw)

    def start(self, command, env=None, cwd=None):
        """Starts a command without waiting (standard output and error into pipes)."""
        full_env = dict(self.env)
        full_env.update(env or {})
        return subprocess.Popen([str(c) for c in command], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env, cwd=str(cwd or self.work), start_new_session=True)

    def parallel(self, calls):
        """Runs callables at once (Linux and Wine runs of the same script overlap)."""
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            return list(pool.map(lambda f: f(), calls))

    def wineserver_kill(self):
        self.run(["wineserver", "-k"], timeout=30)
        self.run(["wineserver", "-w"], timeout=30)

    def wineserver_start(self):
        """A fresh persistent wineserver: each program start then costs a fraction of a second."""
        self.wineserver_kill()
        # The server goes into the background: it must not hold the pipes of a run.
        rc = subprocess.call(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=30)
        check(rc == 0, "wineserver -p")
        # The first program of a wineserver starts the prefix's services, which stay as long
        # as it does; they must not inherit the output pipes of a run either.
        subprocess.call(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, cwd="/")

    def wine_processes(self, name=None):
        """(pid, command line) of the programs running in the suite's prefix, found through
        /proc by their WINEPREFIX; `name` picks those whose command line holds it."""
        found = []
        wanted = f"WINEPREFIX={self.prefix}".encode()
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if wanted not in (entry / "environ").read_bytes().split(b"\0"):
                    continue
                command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("latin-1").strip()
            except OSError:
                continue
            if name is None or name.lower() in command.lower():
                found.append((int(entry.name), command))
        return found

    def kill_program(self, name):
        """Kills, by their process ids, the programs of the prefix whose command line holds
        `name` (as a crash or the task manager would end them); how many there were."""
        found = [(pid, command) for pid, command in self.wine_processes(name) if not command.startswith("start.exe")]
        for pid, _ in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return len(found)

    def wait_for_end(self, name, timeout=20):
        """True once no program whose command line holds `name` runs in the prefix."""
        deadline = time.monotonic() + timeout
        while self.wine_processes(name):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)
        return True

    def reg_query(self, key, view, recursive=True):
        """`reg query` of one registry view (32 or 64): exit code and text without CR."""
        r = self.wine("reg", ["query", key, *(["/s"] if recursive else []), f"/reg:{view}"], timeout=60)
        return r.rc, r.text.replace("\r\n", "\n")

    def key_exists(self, key, view):
        rc, _ = self.reg_query(key, view, recursive=False)
        return rc == 0

    # --- outcome -------------------------------------------------------------------------

    def note(self, text):
        self.notes.append(text)
        print(text, flush=True)

    def unexpected_pass(self, text):
        self.note("UNEXPECTED PASS: " + text)
        self.outcome = "unexpected-pass"


def load_cases():
    """Imports every file of cases/ (by its own name, so cases may import each other's helpers)."""
    sys.modules.setdefault("wine_suite", sys.modules[__name__])
    sys.path.insert(0, str(SUITE_SOURCE / "cases"))
    for path in sorted((SUITE_SOURCE / "cases").glob("*.py")):
        importlib.import_module(path.stem)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--build-dir")
    parser.add_argument("--suite-dir")
    parser.add_argument("--case")
    a = parser.parse_args()
    load_cases()
    if a.list:
        for c in CASES.values():
            print(c.name, c.timeout, c.kind)
        return 0
    c = CASES[a.case]
    s = Suite(a.build_dir, a.suite_dir, c.name)
    shutil.rmtree(s.work, ignore_errors=True)
    s.work.mkdir(parents=True)
    s.results.mkdir(parents=True, exist_ok=True)
    (s.results / c.name).unlink(missing_ok=True)
    s.outcome = "passed"
    start = time.monotonic()
    code = 0
    try:
        if c.kind != "setup":
            s.wineserver_start()
        c.function(s)
    except ExpectedFailure as e:
        s.outcome = "expected-failure"
        s.note(f"EXPECTED FAILURE: {e}")
    except Failure as e:
        s.outcome = "failed"
        print(f"FAILED: {e}")
        code = 1
    except Exception:
        s.outcome = "failed"
        traceback.print_exc()
        code = 1
    finally:
        s.wineserver_kill()
    (s.results / c.name).write_text("\n".join([s.outcome, *s.notes]) + "\n")
    print(f"{c.name}: {s.outcome} in {time.monotonic() - start:.1f} s")
    return code


if __name__ == "__main__":
    sys.exit(main())
