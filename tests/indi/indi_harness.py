"""A private INDI setup for one test: the compatibility server registered in a registry of
its own, the sample instrument folder, a home folder, the simulated EEPROM, and indiserver
with indi_zantrel on a free loopback port picked at run time."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

BIN = os.environ["ZANTREL_TEST_BIN"]
SERVER_DIR = os.environ["ZANTREL_TEST_SERVER_DIR"]
SCRATCH = os.environ["ZANTREL_TEST_SCRATCH"]
DEVICE = "Zantrel"
CLIENT = os.path.join(BIN, "zantrel_indi_blob_client")

# indi_eval's _STATE values
IDLE, OK, BUSY, ALERT = 0, 1, 2, 3


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_memory_kib(pid):
    """Resident and proportional set sizes of a process, in KiB (PSS counts shared pages
    by their share, so a library loaded once does not hide growth)."""
    rss = pss = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except FileNotFoundError:
        return None
    return rss, pss


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


class Setup:
    def __init__(self, register=True, instrument=True, temperature=None):
        os.makedirs(SCRATCH, exist_ok=True)
        self.dir = tempfile.mkdtemp(dir=SCRATCH, prefix="i")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home, mode=0o700)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "ZWIN_REGISTRY_ROOT": os.path.join(self.dir, "registry"),
            "ZWIN_COM_ENDPOINT_DIR": os.path.join(self.dir, "com"),
            "VKMCD_SIM_EEPROM": os.path.join(self.dir, "eeprom.bin"),
            "TMPDIR": self.dir,
        })
        if temperature is not None:
            self.env["VKMCD_SIM_TEMPERATURE"] = str(temperature)
        self.server_log = os.path.join(self.dir, "indiserver.log")
        self.local_socket = os.path.join(self.dir, "local.socket")
        if register:
            subprocess.run([os.path.join(SERVER_DIR, "IFZantrel"), "/RegServer"], env=self.env, check=True,
                           stdout=subprocess.DEVNULL)
        self.config = os.path.join(self.dir, "instrument", "zantrel.cfg")
        if instrument:
            subprocess.run([os.path.join(BIN, "zantrel_instrument_tool"), "folder", os.path.dirname(self.config)],
                           check=True)
        self.port = None
        self.process = None

    # ---- indiserver ----
    def start(self):
        for _ in range(5):
            self.port = free_port()
            log = open(self.server_log, "ab")
            self.process = subprocess.Popen(
                ["indiserver", "-v", "-r", "0", "-p", str(self.port), "-u", self.local_socket,
                 os.path.join(BIN, "indi_zantrel")],
                env=self.env, stdout=log, stderr=log, cwd=self.dir, start_new_session=True)
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.process.poll() is None:
                if self.getprop("%s.CONNECTION.CONNECT" % DEVICE, timeout=1, check=False):
                    return self
                time.sleep(0.1)
            self.stop()  # another program took the port first, or the server did not start
        raise RuntimeError("indiserver did not start; see %s" % self.server_log)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            # The server and its driver form a process group of their own.
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(10)
        self.process = None

    def close(self):
        self.stop()
        # A compatibility server still running for this registry is ended.
        for pid in self.compatibility_servers():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def driver_pid(self):
        if self.process is None:
            return None
        for pid in children(self.process.pid):
            if command_name(pid).startswith("indi_zantrel"):
                return pid
        return None

    def compatibility_servers(self):
        """The IFZantrel processes of this setup's endpoint folder."""
        found = []
        endpoint = self.env["ZWIN_COM_ENDPOINT_DIR"].encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or command_name(int(entry)) != "IFZantrel":
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if b"ZWIN_COM_ENDPOINT_DIR=" + endpoint + b"\0" in f.read():
                        found.append(int(entry))
            except OSError:
                pass
        return found

    # ---- the INDI tools ----
    def getprop(self, pattern, timeout=3, check=True):
        """{name: value} of the matching elements."""
        result = subprocess.run(["indi_getprop", "-p", str(self.port), "-t", str(timeout), pattern],
                                capture_output=True, text=True, env=self.env)
        if check and result.returncode != 0:
            raise AssertionError("indi_getprop %s failed: %s" % (pattern, result.stderr))
        values = {}
        for line in result.stdout.splitlines():
            name, _, value = line.partition("=")
            values[name] = value
        return values

    def get(self, name):
        return self.getprop(name)[name]

    def setprop(self, assignment):
        subprocess.run(["indi_setprop", "-p", str(self.port), assignment], check=True, env=self.env)

    def eval(self, expression, timeout=30):
        """Waits until expression holds; True when it did within timeout."""
        result = subprocess.run(["indi_eval", "-p", str(self.port), "-t", str(timeout), "-w", expression],
                                capture_output=True, text=True, env=self.env)
        return result.returncode == 0

    def state(self, prop):
        """The state of a property as indi_getprop reports it: "Idle", "Ok", "Busy", "Alert"."""
        name = "%s.%s._STATE" % (DEVICE, prop)
        return self.getprop(name).get(name)

    def evaluates(self, expression):
        """indi_eval's verdict on expression with the current values."""
        result = subprocess.run(["indi_eval", "-p", str(self.port), "-t", "3", expression],
                                capture_output=True, text=True, env=self.env)
        return result.returncode == 0

    def connect(self, expect_ok=True):
        self.setprop("%s.ZANTREL_CONFIGURATION.PATH=%s" % (DEVICE, self.config))
        self.setprop("%s.CONNECTION.CONNECT=On" % DEVICE)
        # CONNECT turns On only once ZantrelInit has succeeded; a state left from an earlier
        # connection must not pass for this one.
        if expect_ok:
            return self.eval('"%s.CONNECTION.CONNECT"==1 && "%s.CONNECTION._STATE"==%d' % (DEVICE, DEVICE, OK),
                             timeout=30)
        return self.eval('"%s.CONNECTION._STATE"==%d' % (DEVICE, ALERT), timeout=30)

    def disconnect(self):
        self.setprop("%s.CONNECTION.DISCONNECT=On" % DEVICE)
        return self.eval('"%s.CONNECTION.DISCONNECT"==1' % DEVICE, timeout=30)

    def client(self, out, *arguments, wait=True, timeout=60, local=False):
        """The BLOB client on the server's TCP port, or with local on its local socket."""
        os.makedirs(out, exist_ok=True)
        server = ["--socket", self.local_socket] if local else ["--port", str(self.port)]
        command = [CLIENT, *server, "--out", out, "--timeout", str(timeout), *arguments]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not wait:
            line = process.stdout.readline()
            if line.strip() != "listening":
                process.kill()
                raise AssertionError("the client did not start listening: %r %s" % (line, process.stderr.read()))
            return process
        stdout, stderr = process.communicate(timeout=timeout + 30)
        return process.returncode, stdout, stderr

    def log_text(self):
        with open(self.server_log, errors="replace") as f:
            return f.read()


def spectra_lines(stdout):
    """[(index, bytes, milliseconds or None, milliseconds to Busy or None, the driver's SDK
    milliseconds or None)] from the client's output (the times with --expose only; -1 to Busy
    or for the SDK time when the client did not see it)."""
    found = []
    for line in stdout.splitlines():
        m = re.match(r"spectrum (\d+) (\d+)(?: ([\d.]+) (-?[\d.]+) (-?[\d.]+))?$", line)
        if m:
            times = [float(m.group(k)) if m.group(k) else None for k in (3, 4, 5)]
            found.append((int(m.group(1)), int(m.group(2)), *times))
    return found


class RawClient:
    """An INDI client on a plain socket that records every message the server sends, in
    order: (tag, device, name, the element itself)."""

    def __init__(self, port, request=b"<getProperties version='1.7'/>"):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.messages = []
        self.lock = threading.Lock()
        self.sock.sendall(request)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        parser = ElementTree.XMLPullParser(events=("start", "end"))
        parser.feed(b"<stream>")
        depth = 0
        try:
            while True:
                data = self.sock.recv(1 << 20)
                if not data:
                    return
                parser.feed(data)
                for event, element in parser.read_events():
                    depth += 1 if event == "start" else -1
                    if event == "end" and depth == 1:
                        with self.lock:
                            self.messages.append((element.tag, element.get("device"), element.get("name"), element))
        except OSError:
            return

    def send(self, text):
        self.sock.sendall(text.encode())

    def seen(self):
        with self.lock:
            return list(self.messages)

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(predicate(m) for m in self.seen()):
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.sock.close()
