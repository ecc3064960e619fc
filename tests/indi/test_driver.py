"""indi_zantrel under the real indiserver: connection, polled temperature, calibration from
a lamp exposure, exposures whose frame and spectrum arrive as FITS BLOBs (read by astropy),
compensation, the calibration store switches, the log severity, local upload."""

import glob
import os
import subprocess
import time
import unittest

import numpy as np
from astropy.io import fits
from astropy.wcs import WCS

import indi_harness as h

TEMPERATURE = 22.25  # the simulated instrument's internal temperature


def rendered(kind, seed, exposure, temperature=TEMPERATURE):
    """The frame the camera stand-in delivers as its frame number seed, from the tool."""
    path = os.path.join(h.SCRATCH, "render-%s-%d-%g-%g.fits" % (kind, seed, exposure, temperature))
    subprocess.run([os.path.join(h.BIN, "zantrel_instrument_tool"), "render", kind, path, "--seed", str(seed),
                    "--exposure", str(exposure), "--temperature", str(temperature)], check=True)
    with fits.open(path) as hdus:
        return hdus[0].data.astype(np.int64), hdus[0].header


def assert_shifted(reduced, raw, dx, dy):
    """reduced[y, x] == raw[y + dy, x + dx] wherever both lie on the detector."""
    h, w = raw.shape
    ys, xs = slice(max(0, -dy), h - max(0, dy)), slice(max(0, -dx), w - max(0, dx))
    yt, xt = slice(ys.start + dy, ys.stop + dy), slice(xs.start + dx, xs.stop + dx)
    np.testing.assert_array_equal(reduced[ys, xs], raw[yt, xt])


class Driver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setup = h.Setup(temperature=TEMPERATURE).start()
        assert cls.setup.connect(), cls.setup.log_text()[-2000:]

    @classmethod
    def tearDownClass(cls):
        cls.setup.close()

    def setUp(self):
        self.s = self.setup

    def test_1_connection_runs_init_and_polls_the_temperature(self):
        self.assertEqual(self.s.getprop("Zantrel.ZANTREL_RESULT.*"), {
            "Zantrel.ZANTREL_RESULT.CALL": "ZantrelInit",
            "Zantrel.ZANTREL_RESULT.CODE": "20002",
            "Zantrel.ZANTREL_RESULT.NAME": "ZANTREL_SUCCESS"})
        self.assertEqual(self.s.get("Zantrel.DRIVER_INFO.DRIVER_INTERFACE"), "2")  # a CCD device
        self.assertTrue(self.s.eval('"Zantrel.ZANTREL_INTERNAL_TEMPERATURE._STATE"==1', timeout=10))
        # The sensor reads in steps of 0.1 degree.
        self.assertAlmostEqual(float(self.s.get("Zantrel.ZANTREL_INTERNAL_TEMPERATURE.TEMPERATURE")), TEMPERATURE,
                               delta=0.1)
        self.assertEqual(self.s.get("Zantrel.ZANTREL_TEMPERATURE_COMPENSATION.COMPENSATION_ON"), "On")
        self.assertEqual(self.s.get("Zantrel.CCD_INFO.CCD_MAX_X"), "1024")

    def test_2_calibration_from_a_lamp_exposure(self):
        self.s.setprop("Zantrel.ZANTREL_CALIBRATE.LAMP_EXPOSURE=1.5")
        self.assertTrue(self.s.eval('"Zantrel.ZANTREL_CALIBRATE._STATE"==1', timeout=30))
        self.assertEqual(self.s.state("ZANTREL_CALIBRATION"), "Ok")
        self.assertEqual(self.s.get("Zantrel.ZANTREL_CALIBRATION.ORDERS_FITTED"), "20")
        self.assertGreater(int(self.s.get("Zantrel.ZANTREL_CALIBRATION.LINES_USED")), 200)
        self.assertEqual(self.s.get("Zantrel.ZANTREL_RESULT.CALL"), "ZantrelCalibrate")

    def test_3_exposure_sends_spectrum_and_frame_as_fits(self):
        out = os.path.join(self.s.dir, "exposure")
        rc, stdout, stderr = self.s.client(out, "--expose", "2", "--spectra", "1")
        self.assertEqual(rc, 0, stderr)
        self.assertEqual(len(h.spectra_lines(stdout)), 1)
        # The driver's time in the SDK for this exposure, as it reports it with the spectrum:
        # part of what the client waited from its request to the spectrum.
        _, _, total_ms, _, sdk_ms = h.spectra_lines(stdout)[0]
        self.assertGreater(sdk_ms, 0)
        self.assertLess(sdk_ms, total_ms)
        self.assertAlmostEqual(float(self.s.get("Zantrel.ZANTREL_SPECTRUM_INFO.SDK_MS")), sdk_ms, delta=0.01)
        with fits.open(os.path.join(out, "spectrum-0.fits")) as spectrum:
            spectrum.verify("exception")
            header = spectrum[0].header
            table = spectrum["SPECTRUM"].data
            self.assertEqual(header["IMAGETYP"], "object")
            self.assertAlmostEqual(header["EXPTIME"], 2.0)
            self.assertAlmostEqual(header["CCD-TEMP"], TEMPERATURE, delta=0.1)
            self.assertTrue(header["ZCOMPENS"])
            self.assertEqual(spectrum["SPECTRUM"].columns["WAVELENGTH"].unit, "nm")
            self.assertEqual(len(table), int(self.s.get("Zantrel.ZANTREL_SPECTRUM_INFO.POINTS")))
            self.assertAlmostEqual(table["WAVELENGTH"][0], float(self.s.get("Zantrel.ZANTREL_SPECTRUM_INFO.FIRST_NM")),
                                   places=4)
            self.assertEqual(set(table["ORDER"]), set(range(34, 54)))
            wavelengths = WCS(header, spectrum).pixel_to_world_values(np.arange(len(table)))
            np.testing.assert_allclose(wavelengths, table["WAVELENGTH"], rtol=0, atol=1e-9)
            np.testing.assert_array_equal(spectrum[0].data, table["FLUX"])
            shifts = header["ZHSHIFT"], header["ZVSHIFT"]
        # Frame numbers since the camera's reset: 0 the lamp, 1 this exposure.
        raw, truth = rendered("star", 1, 2.0)
        with fits.open(os.path.join(out, "frame-0.fits")) as frame:
            frame.verify("exception")
            header = frame[0].header
            self.assertEqual(frame[0].data.shape, (1024, 1024))
            self.assertEqual(header["IMAGETYP"], "object")
            self.assertAlmostEqual(header["EXPTIME"], 2.0)
            self.assertAlmostEqual(header["CCD-TEMP"], TEMPERATURE, delta=0.1)
            self.assertEqual(header["INSTRUME"], "Zantrel")
            self.assertEqual((header["ZHSHIFT"], header["ZVSHIFT"]), shifts)
            # The frame as reduced: the camera's frame shifted back by the drift.
            self.assertEqual(shifts, (round(truth["ZDRIFTX"]), round(truth["ZDRIFTY"])))
            assert_shifted(frame[0].data.astype(np.int64), raw, *shifts)

    def test_4_without_compensation_the_frame_is_the_cameras(self):
        self.s.setprop("Zantrel.ZANTREL_TEMPERATURE_COMPENSATION.COMPENSATION_OFF=On")
        self.assertEqual(self.s.state("ZANTREL_TEMPERATURE_COMPENSATION"), "Ok")
        self.s.setprop("Zantrel.CCD_FRAME_TYPE.FRAME_FLAT=On")
        try:
            out = os.path.join(self.s.dir, "uncompensated")
            rc, _, stderr = self.s.client(out, "--expose", "0.5")
            self.assertEqual(rc, 0, stderr)
            with fits.open(os.path.join(out, "frame-0.fits")) as frame, \
                    fits.open(os.path.join(out, "spectrum-0.fits")) as spectrum:
                self.assertEqual(frame[0].header["IMAGETYP"], "flat")
                self.assertFalse(frame[0].header["ZCOMPENS"])
                self.assertEqual(spectrum[0].header["IMAGETYP"], "flat")
                self.assertEqual((spectrum[0].header["ZHSHIFT"], spectrum[0].header["ZVSHIFT"]), (0, 0))
                data = frame[0].data.astype(np.int64)
            # Some frame number of a flat at 0.5 s: it is one of the frames delivered so far.
            matches = [n for n in range(1, 6) if np.array_equal(rendered("flat", n, 0.5)[0], data)]
            self.assertEqual(len(matches), 1)
        finally:
            self.s.setprop("Zantrel.CCD_FRAME_TYPE.FRAME_LIGHT=On")
            self.s.setprop("Zantrel.ZANTREL_TEMPERATURE_COMPENSATION.COMPENSATION_ON=On")

    def test_5_save_backup_restore(self):
        folder = os.path.join(os.path.dirname(self.s.config), "Instrument")
        for element, call in (("SAVE", "ZantrelSaveCalibration"), ("BACKUP", "ZantrelBackupCalibration")):
            with self.subTest(element=element):
                self.s.setprop("Zantrel.ZANTREL_CALIBRATION_STORE.%s=On" % element)
                self.assertTrue(self.s.eval('"Zantrel.ZANTREL_CALIBRATION_STORE._STATE"==1', timeout=60),
                                self.s.getprop("Zantrel.ZANTREL_RESULT.*"))
                self.assertEqual(self.s.get("Zantrel.ZANTREL_RESULT.CALL"), call)
                self.assertEqual(self.s.get("Zantrel.ZANTREL_CALIBRATION_STORE.%s" % element), "Off")
        self.assertTrue(os.path.exists(os.path.join(folder, "EchelleCalibration.txt")))
        self.assertGreater(os.path.getsize(self.s.env["VKMCD_SIM_EEPROM"]), 0)
        # The EEPROM's copy is taken as valid from the next initialisation on.
        self.assertTrue(self.s.disconnect())
        self.assertTrue(self.s.connect())
        constants = os.path.join(folder, "ZantrelConstants.txt")
        with open(constants, "rb") as f:
            kept = f.read()
        os.remove(constants)
        self.s.setprop("Zantrel.ZANTREL_CALIBRATION_STORE.RESTORE=On")
        self.assertTrue(self.s.eval('"Zantrel.ZANTREL_CALIBRATION_STORE._STATE"==1', timeout=60))
        self.assertEqual(self.s.get("Zantrel.ZANTREL_RESULT.NAME"), "ZANTREL_SUCCESS")
        with open(constants, "rb") as f:
            self.assertEqual(f.read(), kept)

    def test_6_log_severity_reaches_the_sdk_log(self):
        log = os.path.join(self.s.dir, "vkzantrel.log")

        def debug_records_within(seconds):
            size = os.path.getsize(log) if os.path.exists(log) else 0
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                time.sleep(0.5)
                with open(log, errors="replace") as f:
                    f.seek(size)
                    if "DEBUG" in f.read() and "ZantrelGetInternalTemperature" in open(log).read():
                        return True
            return False

        self.assertFalse(debug_records_within(3))  # INFO: the polled temperature leaves no record
        self.s.setprop("Zantrel.ZANTREL_LOG_SEVERITY.DEBUG=On")
        self.assertEqual(self.s.state("ZANTREL_LOG_SEVERITY"), "Ok")
        try:
            self.assertTrue(debug_records_within(15))
        finally:
            self.s.setprop("Zantrel.ZANTREL_LOG_SEVERITY.INFO=On")

    def test_7_local_upload_into_a_private_folder_only(self):
        shared = os.path.join(self.s.dir, "shared")
        private = os.path.join(self.s.dir, "private")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        os.makedirs(private, mode=0o700)
        try:
            self.s.setprop("Zantrel.UPLOAD_SETTINGS.UPLOAD_DIR=%s" % shared)
            self.s.setprop("Zantrel.UPLOAD_MODE.UPLOAD_LOCAL=On")
            self.s.setprop("Zantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.2")
            self.assertTrue(self.s.eval('"Zantrel.CCD_EXPOSURE._STATE"==3', timeout=20))
            self.assertEqual(os.listdir(shared), [])
            self.s.setprop("Zantrel.UPLOAD_SETTINGS.UPLOAD_DIR=%s" % private)
            self.s.setprop("Zantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.2")
            self.assertTrue(self.s.eval('"Zantrel.CCD_EXPOSURE._STATE"==1', timeout=20))
            spectra = glob.glob(os.path.join(private, "SPECTRUM_*.fits"))
            frames = glob.glob(os.path.join(private, "IMAGE_*.fits"))
            self.assertEqual((len(spectra), len(frames)), (1, 1), os.listdir(private))
            for path in spectra + frames:
                with fits.open(path) as hdus:
                    hdus.verify("exception")
                    self.assertAlmostEqual(hdus[0].header["EXPTIME"], 0.2)
        finally:
            self.s.setprop("Zantrel.UPLOAD_MODE.UPLOAD_CLIENT=On")

    def test_8_the_frame_is_always_the_full_detector(self):
        # Spectra come from full, unbinned frames: no subframe or binning to set.
        self.assertEqual(self.s.get("Zantrel.CCD_FRAME._PERM"), "ro")
        result = subprocess.run(["indi_setprop", "-p", str(self.s.port), "Zantrel.CCD_FRAME.WIDTH=512"],
                                capture_output=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(self.s.get("Zantrel.CCD_FRAME.WIDTH"), "1024")
        self.assertEqual(self.s.getprop("Zantrel.CCD_BINNING.*", check=False), {})


    def test_9_the_readme_steps(self):
        # indi_getprop waits for the spectrum BLOB while indi_setprop starts the exposure.
        folder = os.path.join(self.s.dir, "readme")
        os.makedirs(folder)
        waiting = subprocess.Popen(["indi_getprop", "-p", str(self.s.port), "-m", "-t", "10",
                                    "Zantrel Spectrum.ZANTREL_SPECTRUM.SPECTRUM"], cwd=folder, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        self.s.setprop("Zantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=2")
        _, stderr = waiting.communicate(timeout=30)
        self.assertEqual(waiting.returncode, 0, stderr)
        with fits.open(os.path.join(folder, "Zantrel Spectrum.ZANTREL_SPECTRUM.SPECTRUM.fits")) as hdus:
            hdus.verify("exception")
            self.assertEqual(len(hdus["SPECTRUM"].data), int(self.s.get("Zantrel.ZANTREL_SPECTRUM_INFO.POINTS")))
        self.assertEqual(self.s.get("Zantrel.ZANTREL_RESULT.NAME"), "ZANTREL_SUCCESS")


if __name__ == "__main__":
    unittest.main()
