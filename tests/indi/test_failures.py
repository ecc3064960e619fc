"""indi_zantrel's failure paths under the real indiserver: every failed call leaves its
property in Alert with the result code's name, and the driver recovers where it can."""

import os
import signal
import time
import unittest

from astropy.io import fits

import indi_harness as h


class Failures(unittest.TestCase):
    def setUp(self):
        self.s = None

    def tearDown(self):
        if self.s is not None:
            self.s.close()

    def result(self):
        values = self.s.getprop("Zantrel.ZANTREL_RESULT.*")
        return values["Zantrel.ZANTREL_RESULT.CALL"], values["Zantrel.ZANTREL_RESULT.NAME"]

    def test_no_configuration_path(self):
        self.s = h.Setup().start()
        self.s.setprop("Zantrel.CONNECTION.CONNECT=On")
        self.assertTrue(self.s.eval('"Zantrel.CONNECTION._STATE"==3', timeout=20))
        self.assertEqual(self.s.state("ZANTREL_CONFIGURATION"), "Alert")

    def test_no_server_registered(self):
        self.s = h.Setup(register=False).start()
        self.assertTrue(self.s.connect(expect_ok=False))
        self.assertEqual(self.s.get("Zantrel.CONNECTION.CONNECT"), "Off")
        self.assertEqual(self.s.state("ZANTREL_CONFIGURATION"), "Alert")
        self.assertEqual(self.result(), ("ZantrelInit", "ZANTREL_ERROR"))
        self.assertEqual(self.s.state("ZANTREL_RESULT"), "Alert")
        self.assertEqual(self.s.getprop("Zantrel.CCD_EXPOSURE.*", check=False), {})
        # Registered now, the next connection works.
        import subprocess
        subprocess.run([os.path.join(h.SERVER_DIR, "IFZantrel"), "/RegServer"], env=self.s.env, check=True,
                       stdout=subprocess.DEVNULL)
        self.assertTrue(self.s.connect())
        self.assertEqual(self.result(), ("ZantrelInit", "ZANTREL_SUCCESS"))

    def test_calibration_files_missing(self):
        self.s = h.Setup().start()
        constants = os.path.join(os.path.dirname(self.s.config), "Instrument", "ZantrelConstants.txt")
        with open(constants, "rb") as f:
            kept = f.read()
        os.remove(constants)  # and the EEPROM holds no copy to restore it from
        self.assertTrue(self.s.connect(expect_ok=False))
        self.assertEqual(self.result(), ("ZantrelInit", "ZANTREL_CALIBRATION_FILES_MISSING"))
        self.assertEqual(self.s.get("Zantrel.ZANTREL_RESULT.CODE"), "0")
        with open(constants, "wb") as f:
            f.write(kept)
        self.assertTrue(self.s.connect())

    def test_no_temperature_calibration(self):
        self.s = h.Setup().start()
        # A calibration temperature of 75 C cannot be used.
        path = os.path.join(os.path.dirname(self.s.config), "Instrument", "CalTemperature.txt")
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        lines[1] = b"75.0\0"
        with open(path, "wb") as f:
            f.write(b"\n".join(lines))
        self.assertTrue(self.s.connect())
        self.assertEqual(self.result(), ("ZantrelInit", "ZANTREL_NO_TEMPERATURE_CALIBRATION"))
        self.assertEqual(self.s.state("ZANTREL_TEMPERATURE_COMPENSATION"), "Alert")
        self.assertEqual(self.s.get("Zantrel.ZANTREL_TEMPERATURE_COMPENSATION.COMPENSATION_OFF"), "On")
        self.s.setprop("Zantrel.ZANTREL_TEMPERATURE_COMPENSATION.COMPENSATION_ON=On")
        self.assertEqual(self.s.state("ZANTREL_TEMPERATURE_COMPENSATION"), "Alert")
        self.assertEqual(self.s.get("Zantrel.ZANTREL_TEMPERATURE_COMPENSATION.COMPENSATION_ON"), "Off")
        # Spectra still work, without the shift.
        out = os.path.join(self.s.dir, "out")
        rc, _, stderr = self.s.client(out, "--expose", "0.5")
        self.assertEqual(rc, 0, stderr)
        with fits.open(os.path.join(out, "spectrum-0.fits")) as spectrum:
            self.assertFalse(spectrum[0].header["ZCOMPENS"])
            self.assertNotIn("CCD-TEMP", spectrum[0].header)

    def test_server_killed_mid_exposure_then_reconnect(self):
        self.s = h.Setup().start()
        self.assertTrue(self.s.connect())
        servers = self.s.compatibility_servers()
        self.assertEqual(len(servers), 1)
        out = os.path.join(self.s.dir, "killed")
        client = self.s.client(out, "--expose", "1", wait=False, timeout=30)
        # The exposure starts with the frame from the camera; the server is killed meanwhile.
        time.sleep(0.02)
        os.kill(servers[0], signal.SIGKILL)
        stdout, stderr = client.communicate(timeout=60)
        # The exposure went to Alert; the client saw it.
        self.assertNotEqual(client.returncode, 0, stdout)
        self.assertIn("failed", stderr)
        call, name = self.result()
        self.assertEqual(name, "ZANTREL_ERROR")
        self.assertEqual(call, "ZantrelGenerateSpectrum")
        # The driver ended the session: CONNECTION is in Alert, the next connect starts anew.
        self.assertTrue(self.s.eval('"Zantrel.CONNECTION._STATE"==3', timeout=10))
        self.assertEqual(self.s.get("Zantrel.CONNECTION.CONNECT"), "Off")
        self.assertTrue(self.s.connect())
        self.assertEqual(self.result(), ("ZantrelInit", "ZANTREL_SUCCESS"))
        rc, stdout, stderr = self.s.client(os.path.join(self.s.dir, "again"), "--expose", "1")
        self.assertEqual(rc, 0, stderr)
        self.assertEqual(len(h.spectra_lines(stdout)), 1)
        self.assertNotIn(servers[0], self.s.compatibility_servers())

    def test_client_disconnecting_mid_exposure(self):
        self.s = h.Setup().start()
        self.assertTrue(self.s.connect())
        watcher = self.s.client(os.path.join(self.s.dir, "watcher"), "--spectra", "1", wait=False, timeout=30)
        rc, _, stderr = self.s.client(os.path.join(self.s.dir, "gone"), "--abandon", "--expose", "1")
        self.assertEqual(rc, 0, stderr)
        stdout, stderr = watcher.communicate(timeout=60)
        self.assertEqual(watcher.returncode, 0, stderr)
        self.assertEqual(len(h.spectra_lines(stdout)), 1)
        self.assertTrue(self.s.eval('"Zantrel.CCD_EXPOSURE._STATE"==1', timeout=10))
        # The driver goes on serving.
        rc, stdout, stderr = self.s.client(os.path.join(self.s.dir, "next"), "--expose", "1")
        self.assertEqual(rc, 0, stderr)
        self.assertIsNotNone(self.s.driver_pid())

    def test_second_exposure_while_busy_is_refused(self):
        self.s = h.Setup().start()
        self.assertTrue(self.s.connect())
        # A backup takes seconds: an exposure meanwhile is refused, the backup goes on.
        self.s.setprop("Zantrel.ZANTREL_CALIBRATION_STORE.BACKUP=On")
        self.s.setprop("Zantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=1")
        self.assertTrue(self.s.eval('"Zantrel.CCD_EXPOSURE._STATE"==3', timeout=10))
        self.assertTrue(self.s.eval('"Zantrel.ZANTREL_CALIBRATION_STORE._STATE"==1', timeout=60))


if __name__ == "__main__":
    unittest.main()
