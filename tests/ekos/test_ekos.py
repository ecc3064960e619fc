"""Ekos, the observatory-control part of KStars, runs capture sequences with the spectrograph
in each upload mode: KStars headless under Xvfb with a session bus of its own, driven through
its D-Bus interface (a remote profile for the indiserver, Ekos.start, a sequence file loaded
with Capture.loadSequenceQueue, Capture.start, the job's state polled).  The frames are saved
as frames by Ekos (client), by the driver (local) or by both; the spectra are the driver's
files beside them (local) or come on the spectrum device's channel, which Ekos does not take
for the camera's image (client).  Each mode leaves a screenshot in the output folder."""

import glob
import os
import re
import shlex
import shutil
import signal
import sqlite3
import stat
import subprocess
import tempfile
import time
import unittest

from astropy.io import fits

import indi_harness as h

OUTPUT = os.environ["ZANTREL_TEST_OUTPUT"]
DRIVER_LIST = os.path.join(h.BIN, os.pardir, "share", "indi", "indi_zantrel.xml")
EXPOSURE = 2.0
FRAMES = 2
# What KStars writes to its standard error when a client of the driver goes wrong.
ERRORS = ("Could not find property", "No IText", "No INumber", "No ISwitch", "No IBLOB", "1D FITS",
          "not supported", "Failed to connect")

KSTARSRC = """[General]
KStarsFirstRun=false

[GUI]
RunStartupWizard=false

[TipOfDay]
RunOnStart=false

[Ekos]
AutoStartEkosLive=false

[FITSViewer]
useFITSViewer=false

[indi]
indiDriversDir={drivers}
indiServer={server}
"""

SEQUENCE = """<?xml version="1.0" encoding="UTF-8"?>
<SequenceQueue version='2.4'>
<GuideDeviation enabled='false'>2</GuideDeviation>
<GuideStartDeviation enabled='false'>2</GuideStartDeviation>
<Autofocus enabled='false'>0</Autofocus>
<RefocusOnTemperatureDelta enabled='false'>1</RefocusOnTemperatureDelta>
<RefocusEveryN enabled='false'>60</RefocusEveryN>
<RefocusOnMeridianFlip enabled='false'/>
<Job>
<Exposure>{exposure}</Exposure>
<Format>Mono</Format>
<Encoding>FITS</Encoding>
<Binning><X>1</X><Y>1</Y></Binning>
<Frame><X>0</X><Y>0</Y><W>1024</W><H>1024</H></Frame>
<Temperature force='false'>0</Temperature>
<Type>Light</Type>
<Prefix>
<RawPrefix>Vega</RawPrefix>
<FilterEnabled>0</FilterEnabled>
<ExpEnabled>0</ExpEnabled>
<TimeStampEnabled>0</TimeStampEnabled>
</Prefix>
<Count>{count}</Count>
<Delay>0</Delay>
<FITSDirectory>{client}</FITSDirectory>
<UploadMode>{mode}</UploadMode>
<RemoteDirectory>{remote}</RemoteDirectory>
<Properties>
</Properties>
<Calibration>
<FlatSource><Type>Manual</Type></FlatSource>
<FlatDuration dark='false'><Type>Manual</Type></FlatDuration>
<PreMountPark>False</PreMountPark>
<PreDomePark>False</PreDomePark>
</Calibration>
</Job>
</SequenceQueue>
"""


def kill_group(process, timeout=10):
    if process is None or process.poll() is not None:
        return
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout)


class KStars:
    """KStars on a display and a session bus of its own, with a home folder of its own.  Its
    driver folder holds the driver lists of INDI's data folder and, with own_list, this
    build's; environment is added to KStars' own, for the drivers it starts."""

    def __init__(self, folder, own_list=True, environment=None):
        self.dir = folder
        self.home = os.path.join(folder, "home")
        self.runtime = os.path.join(folder, "runtime")
        os.makedirs(os.path.join(self.home, ".config"), mode=0o700)
        os.makedirs(self.runtime, mode=0o700)
        drivers = os.path.join(folder, "drivers")
        os.makedirs(drivers)
        for listed in glob.glob("/usr/share/indi/*.xml"):
            os.symlink(listed, os.path.join(drivers, os.path.basename(listed)))
        if own_list:
            shutil.copy(DRIVER_LIST, drivers)
        # The indiserver KStars starts for local drivers listens on a local socket beside its
        # port, by default "/tmp/indiserver" in the abstract namespace, one for the whole
        # machine: while any other indiserver holds it, KStars' server ends at once ("Local
        # server: bind: Address already in use") and no driver comes up.  KStars runs the
        # server it is given, so it is given one with a socket of this test's own.
        server = os.path.join(folder, "indiserver")
        with open(server, "w") as f:
            f.write('#!/bin/sh\nexec %s -u %s "$@"\n' % (shlex.quote(shutil.which("indiserver")),
                                                          shlex.quote(os.path.join(self.runtime, "indiserver"))))
        os.chmod(server, 0o755)
        with open(os.path.join(self.home, ".config", "kstarsrc"), "w") as f:
            f.write(KSTARSRC.format(drivers=drivers, server=server))
        self.log = os.path.join(folder, "kstars.log")
        self.xvfb = self.kstars = None
        self.bus_pid = None
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten",
                                      "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        os.close(write)
        with os.fdopen(read) as f:
            display = f.readline().strip()
        if not display:
            raise RuntimeError("Xvfb gave no display")
        bus = os.path.join(self.runtime, "bus")
        pid = subprocess.run(["dbus-daemon", "--session", "--address=unix:path=" + bus, "--fork", "--print-pid=1"],
                             capture_output=True, text=True, check=True).stdout.split()[0]
        self.bus_pid = int(pid)
        self.env = dict(os.environ)
        self.env.update(environment or {})
        self.env["PATH"] = h.BIN + os.pathsep + self.env.get("PATH", os.defpath)  # the driver's folder first
        self.env.update({"HOME": self.home, "DISPLAY": ":" + display, "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + bus,
                         "XDG_RUNTIME_DIR": self.runtime, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                         "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"), "QT_QPA_PLATFORM": "xcb"})

    def call(self, path, method, *arguments, check=True):
        """A D-Bus call to KStars; the reply's values as text, one a line."""
        interface = {"/KStars/Ekos": "org.kde.kstars.Ekos", "/KStars/Ekos/Capture": "org.kde.kstars.Ekos.Capture",
                     "/KStars/INDI": "org.kde.kstars.INDI"}.get(path, "org.qtproject.Qt.QAction")
        result = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=20000",
                                 "--dest=org.kde.kstars", path, "%s.%s" % (interface, method), *arguments],
                                capture_output=True, text=True, env=self.env, timeout=30)
        if check and result.returncode != 0:
            raise AssertionError("%s.%s: %s" % (path, method, result.stderr))
        return result.stdout.splitlines()[1:] if result.returncode == 0 else None

    def value(self, path, method, *arguments):
        lines = self.call(path, method, *arguments)
        return lines[-1].split(None, 1)[1].strip('"') if lines else None

    def start(self):
        log = open(self.log, "ab")
        self.kstars = subprocess.Popen(["kstars"], env=self.env, stdout=log, stderr=log, start_new_session=True,
                                       cwd=self.dir)
        log.close()
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            if self.kstars.poll() is not None:
                raise RuntimeError("KStars ended; see %s" % self.log)
            if self.call("/KStars/Ekos", "getProfiles", check=False) is not None:
                return
            time.sleep(0.5)
        raise RuntimeError("KStars did not come up on its bus; see %s" % self.log)

    def quit(self, timeout=30):
        if self.kstars is None:
            return
        self.call("/kstars/MainWindow_1/actions/quit", "trigger", check=False)
        try:
            self.kstars.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        kill_group(self.kstars)
        self.kstars = None

    def add_remote_profile(self, name, port, device_label):
        """Ekos profiles live in KStars' user database, made at its first start."""
        database = sqlite3.connect(os.path.join(self.home, ".local", "share", "kstars", "userdb.sqlite"))
        with database:
            cursor = database.execute("INSERT INTO profile (name, host, port, autoconnect, portselector) "
                                      "VALUES (?, '127.0.0.1', ?, 1, 0)", (name, port))
            database.execute("INSERT INTO driver (label, role, profile) VALUES (?, 'CCD', ?)",
                             (device_label, cursor.lastrowid))
        database.close()

    def screenshot(self, path):
        """Each top-level window of KStars into a PNG of its own, raised first: without a
        window manager the root window shows only what was never painted, and a window
        below another shows the other's part as black."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.kstars.pid), "--name", "."],
                               capture_output=True, text=True, env=self.env)
        windows = found.stdout.split()
        shots = []
        for index, window in enumerate(windows):
            shot = "%s.%d.png" % (path[:-4], index)
            subprocess.run(["xdotool", "windowraise", window], env=self.env)
            time.sleep(0.5)  # painted again
            with open(shot, "wb") as out:
                xwd = subprocess.Popen(["xwd", "-silent", "-id", window], stdout=subprocess.PIPE, env=self.env)
                pnm = subprocess.Popen(["xwdtopnm"], stdin=xwd.stdout, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
                png = subprocess.Popen(["pnmtopng"], stdin=pnm.stdout, stdout=out, stderr=subprocess.DEVNULL)
                xwd.stdout.close()
                pnm.stdout.close()
                png.wait(30)
                xwd.wait(30)
                pnm.wait(30)
            if os.path.getsize(shot) > 0:
                shots.append(shot)
            else:
                os.remove(shot)
        return shots

    def log_text(self, start=0):
        with open(self.log, errors="replace") as f:
            f.seek(start)
            return f.read()

    def log_size(self):
        return os.path.getsize(self.log)

    def close(self, quit_timeout=30):
        self.quit(quit_timeout)
        # KStars hands its indiserver the drivers to start through a FIFO in /tmp, which it
        # removes when it stops the server itself; one left by a KStars that was killed goes
        # here, when its INDI log named it and it is still this user's FIFO.
        for fifo in set(re.findall(r'"-f", "(/tmp/indififo[0-9a-f]+)"', self.log_text())):
            try:
                found = os.lstat(fifo)
                if stat.S_ISFIFO(found.st_mode) and found.st_uid == os.getuid():
                    os.remove(fifo)
            except FileNotFoundError:
                pass
        if self.bus_pid is not None:
            try:
                os.kill(self.bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        kill_group(self.xvfb)


class Ekos(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OUTPUT, exist_ok=True)
        cls.setup = h.Setup().start()
        cls.setup.setprop("%s.ZANTREL_CONFIGURATION.PATH=%s" % (h.DEVICE, cls.setup.config))
        cls.kstars = KStars(tempfile.mkdtemp(dir=cls.setup.dir, prefix="kstars"))
        try:
            # The first start makes KStars' user database; the profile goes in while it is down.
            cls.kstars.start()
            cls.kstars.quit()
            cls.kstars.add_remote_profile("Zantrel", cls.setup.port, "Zantrel")
            cls.kstars.start()
            assert cls.kstars.value("/KStars/Ekos", "setProfile", "string:Zantrel") == "true"
            cls.kstars.call("/KStars/Ekos", "start")
            cls.kstars.call("/kstars/MainWindow_1/actions/ekos", "trigger", check=False)  # its window, for the shots
            # Ekos connects the device with the profile.
            assert cls.setup.eval('"Zantrel.CONNECTION.CONNECT"==1 && "Zantrel.CONNECTION._STATE"==1', timeout=60), \
                cls.kstars.log_text()[-3000:]
            deadline = time.monotonic() + 30
            while cls.kstars.call("/KStars/Ekos/Capture", "getJobCount", check=False) is None:
                assert time.monotonic() < deadline, "no capture module"
                time.sleep(0.5)
        except BaseException:
            cls.kstars.close()
            cls.setup.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            shutil.copy(cls.kstars.log, os.path.join(OUTPUT, "kstars.log"))
            shutil.copy(cls.setup.server_log, os.path.join(OUTPUT, "indiserver.log"))
        finally:
            cls.kstars.close()
            cls.setup.close()

    def run_sequence(self, mode, name):
        client = os.path.join(self.setup.dir, "client-" + name)
        remote = os.path.join(self.setup.dir, "remote-" + name)  # the driver makes it
        sequence = os.path.join(self.setup.dir, name + ".esq")
        with open(sequence, "w") as f:
            f.write(SEQUENCE.format(exposure=EXPOSURE, count=FRAMES, client=client, remote=remote, mode=mode))
        log_start = self.kstars.log_size()
        # A client of the spectrum device beside Ekos; the driver sends spectra to clients
        # unless it uploads locally only.
        watcher = None
        if mode != 1:
            watcher = self.setup.client(os.path.join(self.setup.dir, "spectra-" + name), "--spectra", str(FRAMES),
                                        wait=False, timeout=120)
        states = h.RawClient(self.setup.port)
        capture = "/KStars/Ekos/Capture"
        try:
            self.kstars.call(capture, "clearSequenceQueue")
            self.assertEqual(self.kstars.value(capture, "loadSequenceQueue", "string:" + sequence), "true")
            self.assertEqual(self.kstars.value(capture, "getJobCount"), "1")
            started = time.monotonic()
            self.kstars.call(capture, "start")
            state = None
            deadline = started + 30 + FRAMES * (EXPOSURE + 10)
            while time.monotonic() < deadline:
                state = self.kstars.value(capture, "getJobState", "int32:0")
                if state in ("Complete", "Aborted", "Error"):
                    break
                time.sleep(0.25)
            took = time.monotonic() - started
            self.kstars.screenshot(os.path.join(OUTPUT, "ekos-%s.png" % name))
            log = self.kstars.log_text(log_start)
            self.assertEqual(state, "Complete", log[-3000:])
            self.assertEqual(self.kstars.value(capture, "getJobImageProgress", "int32:0"), str(FRAMES))
            self.assertGreaterEqual(took, FRAMES * EXPOSURE)
            for error in ERRORS:
                self.assertNotIn(error, log)
            # Each exposure was busy for its time in the camera.
            busy = [m[3].get("state") for m in states.seen() if m[0] == "setNumberVector" and m[2] == "CCD_EXPOSURE"]
            self.assertIn("Busy", busy)
            spectra = None
            if watcher is not None:
                stdout, stderr = watcher.communicate(timeout=60)
                self.assertEqual(watcher.returncode, 0, stderr)
                spectra = sorted(glob.glob(os.path.join(self.setup.dir, "spectra-" + name, "spectrum-*.fits")))
            return client, remote, spectra
        finally:
            states.close()
            if watcher is not None and watcher.poll() is None:
                watcher.kill()
                watcher.communicate()

    def assert_frames(self, folder):
        frames = sorted(glob.glob(os.path.join(folder, "Light", "Vega_Light_*.fits")))
        self.assertEqual(len(frames), FRAMES, os.listdir(folder) if os.path.isdir(folder) else folder)
        for path in frames:
            with fits.open(path) as hdus:
                hdus.verify("exception")
                self.assertEqual(hdus[0].data.shape, (1024, 1024))
                self.assertEqual(hdus[0].header["IMAGETYP"], "object")
                self.assertAlmostEqual(hdus[0].header["EXPTIME"], EXPOSURE)
                self.assertEqual(hdus[0].header["INSTRUME"], "Zantrel")
        return frames

    def assert_spectra(self, paths):
        self.assertEqual(len(paths), FRAMES)
        for path in paths:
            with fits.open(path) as hdus:
                hdus.verify("exception")
                self.assertEqual(hdus[0].header["NAXIS"], 1)
                self.assertAlmostEqual(hdus[0].header["EXPTIME"], EXPOSURE)
                self.assertGreater(len(hdus["SPECTRUM"].data), 1000)

    def test_client_upload(self):
        client, remote, spectra = self.run_sequence(0, "client")
        self.assert_frames(client)
        self.assertFalse(os.path.exists(remote))
        self.assert_spectra(spectra)

    def test_local_upload(self):
        client, remote, _ = self.run_sequence(1, "local")
        self.assert_frames(remote)
        self.assert_spectra(sorted(glob.glob(os.path.join(remote, "Light", "SPECTRUM_*.fits"))))
        self.assertEqual(glob.glob(os.path.join(client, "**", "*.fits"), recursive=True), [])

    def test_both_uploads(self):
        client, remote, spectra = self.run_sequence(2, "both")
        self.assert_frames(client)
        self.assert_frames(remote)
        self.assert_spectra(sorted(glob.glob(os.path.join(remote, "Light", "SPECTRUM_*.fits"))))
        self.assert_spectra(spectra)


if __name__ == "__main__":
    unittest.main()
