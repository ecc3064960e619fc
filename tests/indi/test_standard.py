"""What every INDI client relies on: the driver list in the INDI data folder, values sent only
for defined properties, the standard CCD properties (capture format, the sensor's temperature,
the frame's bits per pixel), exposures that take their time and abort, the spectrum on a
device of its own, and a second indiserver that relays the driver's devices."""

import os
import re
import subprocess
import time
import unittest
import xml.etree.ElementTree as ElementTree

from astropy.io import fits

import indi_harness as h

TEMPERATURE = 23.5
DRIVER_LIST = os.path.join(h.BIN, os.pardir, "share", "indi", "indi_zantrel.xml")


def assert_defined_before_set(test, messages):
    defined = set()
    for tag, device, name, _ in messages:
        if tag.startswith("def"):
            defined.add((device, name))
        elif tag.startswith("set"):
            test.assertIn((device, name), defined, "%s %s.%s before its definition" % (tag, device, name))
        elif tag == "delProperty":
            defined = {d for d in defined if d[0] != device or (name is not None and d[1] != name)}


def blob_sets(messages, device, name):
    return [m for m in messages if m[0] == "setBLOBVector" and m[1] == device and m[2] == name
            and m[3].get("state") == "Ok" and any(int(b.get("size", "0")) > 0 for b in m[3])]


class Standard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setup = h.Setup(temperature=TEMPERATURE).start()

    @classmethod
    def tearDownClass(cls):
        cls.setup.close()

    def setUp(self):
        self.s = self.setup

    def test_1_values_only_for_defined_properties(self):
        client = h.RawClient(self.s.port)
        try:
            self.assertTrue(client.wait_for(lambda m: m[2] == "CONNECTION", 10))
            self.assertTrue(self.s.connect(), self.s.log_text()[-2000:])
            self.assertTrue(client.wait_for(lambda m: m[0] == "defNumberVector" and m[2] == "CCD_TEMPERATURE", 10))
            time.sleep(2)  # the first temperature polls
            assert_defined_before_set(self, client.seen())
            # The definitions carry the detector's facts themselves.
            info = [m[3] for m in client.seen() if m[0] == "defNumberVector" and m[2] == "CCD_INFO"][-1]
            facts = {e.get("name"): float(e.text) for e in info}
            self.assertEqual((facts["CCD_MAX_X"], facts["CCD_MAX_Y"], facts["CCD_BITSPERPIXEL"]), (1024, 1024, 16))
        finally:
            client.close()

    def test_2_capture_format_temperature_and_driver_facts(self):
        self.assertTrue(self.s.connect())
        self.assertEqual(self.s.getprop("Zantrel.CCD_CAPTURE_FORMAT.*"), {"Zantrel.CCD_CAPTURE_FORMAT.INDI_MONO": "On"})
        # The internal sensor, read-only: there is no cooler to set.
        self.assertTrue(self.s.eval('"Zantrel.CCD_TEMPERATURE._STATE"==1', timeout=10))
        self.assertEqual(self.s.get("Zantrel.CCD_TEMPERATURE._PERM"), "ro")
        self.assertAlmostEqual(float(self.s.get("Zantrel.CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE")), TEMPERATURE,
                               delta=0.1)
        self.assertEqual(self.s.get("Zantrel.CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE"),
                         self.s.get("Zantrel.ZANTREL_INTERNAL_TEMPERATURE.TEMPERATURE"))
        self.assertEqual(self.s.getprop("Zantrel.CCD_COOLER.*", check=False), {})
        # The spectrum's device names the same driver and follows the camera's connection.
        spectrum = self.s.getprop("Zantrel Spectrum.*.*")
        camera = self.s.getprop("Zantrel.DRIVER_INFO.*")
        for element in ("DRIVER_NAME", "DRIVER_EXEC", "DRIVER_VERSION"):
            self.assertEqual(spectrum["Zantrel Spectrum.DRIVER_INFO." + element], camera["Zantrel.DRIVER_INFO." + element])
        self.assertEqual(spectrum["Zantrel Spectrum.CONNECTION.CONNECT"], "On")

    def test_3_the_frame_has_the_bits_per_pixel_that_ccd_info_gives(self):
        self.assertTrue(self.s.connect())
        out = os.path.join(self.s.dir, "bits")
        rc, _, stderr = self.s.client(out, "--expose", "0.2")
        self.assertEqual(rc, 0, stderr)
        bits = int(float(self.s.get("Zantrel.CCD_INFO.CCD_BITSPERPIXEL")))
        with fits.open(os.path.join(out, "frame-0.fits")) as frame:
            self.assertEqual(frame[0].header["BITPIX"], bits)
            self.assertLess(int(frame[0].data.max()), 1 << bits)
            self.assertGreaterEqual(int(frame[0].data.min()), 0)
        with fits.open(os.path.join(out, "spectrum-0.fits")) as spectrum:
            self.assertEqual(spectrum[0].header["NAXIS"], 1)

    def test_4_exposures_take_their_time_and_abort(self):
        self.assertTrue(self.s.connect())
        client = h.RawClient(self.s.port, b"<getProperties version='1.7'/><enableBLOB device='Zantrel'>Also</enableBLOB>"
                                        b"<enableBLOB device='Zantrel Spectrum'>Also</enableBLOB>")
        try:
            self.assertTrue(client.wait_for(lambda m: m[2] == "CCD_EXPOSURE", 10))
            started = time.monotonic()
            self.s.setprop("Zantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=6")
            self.assertTrue(self.s.eval('"Zantrel.CCD_EXPOSURE._STATE"==2', timeout=5))
            time.sleep(1.5)
            self.assertEqual(self.s.state("CCD_EXPOSURE"), "Busy")
            # The time left counts down while the camera exposes.
            left = float(self.s.get("Zantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE"))
            self.assertLess(left, 5.5)
            self.assertGreater(left, 2)
            self.s.setprop("Zantrel.CCD_ABORT_EXPOSURE.ABORT=On")
            self.assertTrue(self.s.eval('"Zantrel.CCD_EXPOSURE._STATE"!=2', timeout=2))
            self.assertNotEqual(self.s.state("CCD_EXPOSURE"), "Alert")
            self.assertEqual(self.s.state("CCD_ABORT_EXPOSURE"), "Ok")
            # Nothing of the aborted exposure comes, not even once its time would be over.
            time.sleep(max(0.0, started + 7 - time.monotonic()))
            messages = client.seen()
            self.assertEqual(blob_sets(messages, "Zantrel", "CCD1"), [])
            self.assertEqual(blob_sets(messages, "Zantrel Spectrum", "ZANTREL_SPECTRUM"), [])
            # The next exposure runs as usual, for its own time.
            started = time.monotonic()
            self.s.setprop("Zantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=1")
            self.assertTrue(self.s.eval('"Zantrel.CCD_EXPOSURE._STATE"==1', timeout=20))
            self.assertGreaterEqual(time.monotonic() - started, 1.0)
            self.assertTrue(client.wait_for(lambda m: blob_sets([m], "Zantrel", "CCD1"), 10))
            messages = client.seen()
            self.assertEqual(len(blob_sets(messages, "Zantrel", "CCD1")), 1)
            self.assertEqual(len(blob_sets(messages, "Zantrel Spectrum", "ZANTREL_SPECTRUM")), 1)
            # The camera device sends no BLOB but its frame.
            self.assertEqual({m[2] for m in messages if m[0] == "setBLOBVector" and m[1] == "Zantrel"}, {"CCD1"})
        finally:
            client.close()

    def test_5_missing_upload_folder_is_made(self):
        self.assertTrue(self.s.connect())
        folder = os.path.join(self.s.dir, "uploads", "Vega", "Light")
        try:
            self.s.setprop("Zantrel.UPLOAD_SETTINGS.UPLOAD_DIR=%s" % folder)
            self.s.setprop("Zantrel.UPLOAD_MODE.UPLOAD_LOCAL=On")
            self.s.setprop("Zantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.2")
            self.assertTrue(self.s.eval('"Zantrel.CCD_EXPOSURE._STATE"==1', timeout=20), self.s.log_text()[-1500:])
            names = sorted(os.listdir(folder))
            self.assertEqual(len(names), 2, names)
            self.assertTrue(re.match(r"IMAGE_\d+\.fits$", names[0]) and names[1].startswith("SPECTRUM_"), names)
            self.assertEqual(os.stat(folder).st_mode & 0o022, 0)
        finally:
            self.s.setprop("Zantrel.UPLOAD_MODE.UPLOAD_CLIENT=On")


class FirstClient(unittest.TestCase):
    def test_a_client_there_before_the_driver_starts_gets_definitions_first(self):
        # As a client that starts indiserver and then its drivers through the server's FIFO
        # sees it: the driver's very first messages.
        setup = h.Setup(register=False, instrument=False)
        fifo = os.path.join(setup.dir, "fifo")
        os.mkfifo(fifo)
        setup.port = h.free_port()
        env = dict(setup.env, PATH=h.BIN + os.pathsep + setup.env.get("PATH", "/usr/bin:/bin"))
        setup.process = subprocess.Popen(["indiserver", "-p", str(setup.port), "-u", setup.local_socket, "-f", fifo],
                                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)
        client = None
        try:
            deadline = time.monotonic() + 10
            while client is None:
                try:
                    client = h.RawClient(setup.port)
                except ConnectionRefusedError:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.1)
            with open(fifo, "w") as f:
                f.write("start indi_zantrel\n")
            self.assertTrue(client.wait_for(lambda m: m[2] == "ZANTREL_RESULT", 10))
            assert_defined_before_set(self, client.seen())
        finally:
            if client is not None:
                client.close()
            setup.close()


class DriverList(unittest.TestCase):
    def test_the_driver_list_names_this_driver(self):
        root = ElementTree.parse(DRIVER_LIST).getroot()
        self.assertEqual(root.tag, "driversList")
        groups = root.findall("devGroup")
        self.assertEqual([g.get("group") for g in groups], ["Spectrographs"])
        devices = groups[0].findall("device")
        self.assertEqual(len(devices), 1)
        driver = devices[0].find("driver")
        self.assertEqual(driver.text, "indi_zantrel")
        setup = h.Setup(register=False, instrument=False).start()
        try:
            facts = setup.getprop("Zantrel.DRIVER_INFO.*")
        finally:
            setup.close()
        self.assertEqual(driver.get("name"), "Zantrel")
        self.assertEqual(devices[0].find("version").text, facts["Zantrel.DRIVER_INFO.DRIVER_VERSION"])
        self.assertEqual(facts["Zantrel.DRIVER_INFO.DRIVER_EXEC"], driver.text)
        self.assertTrue(devices[0].get("label"))


class Chained(unittest.TestCase):
    """A second indiserver relays both devices of the first one's driver, as a host that
    serves the instrument's room to the observatory's network does."""

    def test_a_relaying_indiserver_serves_the_spectrograph(self):
        near = h.Setup().start()
        relay = None
        try:
            for _ in range(5):
                port = h.free_port()
                log = open(os.path.join(near.dir, "relay.log"), "ab")
                relay = subprocess.Popen(
                    ["indiserver", "-v", "-r", "0", "-p", str(port), "-u", os.path.join(near.dir, "relay.socket"),
                     "Zantrel@127.0.0.1:%d" % near.port, "Zantrel Spectrum@127.0.0.1:%d" % near.port],
                    env=near.env, stdout=log, stderr=log, start_new_session=True)
                log.close()
                time.sleep(1)
                if relay.poll() is None:
                    break
            far = h.Setup(register=False, instrument=False)
            far.port = port
            far.config = near.config
            self.assertTrue(far.eval('"Zantrel.CONNECTION.CONNECT"==0', timeout=10))
            self.assertTrue(far.connect())
            out = os.path.join(near.dir, "relayed")
            rc, _, stderr = far.client(out, "--expose", "0.5")
            self.assertEqual(rc, 0, stderr)
            with fits.open(os.path.join(out, "frame-0.fits")) as frame, \
                    fits.open(os.path.join(out, "spectrum-0.fits")) as spectrum:
                self.assertEqual(frame[0].data.shape, (1024, 1024))
                self.assertEqual(len(spectrum["SPECTRUM"].data),
                                 int(near.get("Zantrel.ZANTREL_SPECTRUM_INFO.POINTS")))
            far.close()
        finally:
            if relay is not None and relay.poll() is None:
                relay.terminate()
                relay.wait(10)
            near.close()


if __name__ == "__main__":
    unittest.main()
