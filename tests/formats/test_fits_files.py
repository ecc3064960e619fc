"""Every FITS file the programs write, read by astropy: the instrument tool's frames, the
camera stand-in's saved frames, the demo's frame.fits and spectrum.fits (and its PNG)."""

import csv
import ctypes
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from astropy.io import fits
from astropy.time import Time
from astropy.wcs import WCS
import astropy.units as u

BIN = os.environ["ZANTREL_TEST_BIN"]
SERVER_DIR = os.environ["ZANTREL_TEST_SERVER_DIR"]
SCRATCH = os.environ["ZANTREL_TEST_SCRATCH"]
TOOL = os.path.join(BIN, "zantrel_instrument_tool")


def scratch_folder():
    os.makedirs(SCRATCH, exist_ok=True)
    return tempfile.mkdtemp(dir=SCRATCH)


def render(kind, path, *options):
    subprocess.run([TOOL, "render", kind, path, *options], check=True)


class InstrumentToolFrames(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_folder()

    def test_fits_frame_holds_the_raw_pixels_and_the_observers_keywords(self):
        cases = [("lamp", "lamp", 20.0, 1.0), ("star", "object", 26.5, 3.0), ("flat", "flat", 18.0, 0.5),
                 ("dark", "dark", 20.0, 10.0)]
        for kind, image_type, temperature, exposure in cases:
            with self.subTest(kind=kind):
                fits_path = os.path.join(self.dir, kind + ".fits")
                raw_path = os.path.join(self.dir, kind + ".raw")
                options = ["--temperature", str(temperature), "--exposure", str(exposure), "--seed", "7"]
                render(kind, fits_path, *options)
                render(kind, raw_path, *options)
                raw = np.fromfile(raw_path, dtype="<i4").reshape(1024, 1024)
                with fits.open(fits_path) as hdus:
                    hdus.verify("exception")
                    header = hdus[0].header
                    self.assertEqual(header["BITPIX"], 32)
                    self.assertEqual(hdus[0].data.shape, (1024, 1024))
                    np.testing.assert_array_equal(hdus[0].data, raw)
                    self.assertEqual(header["IMAGETYP"], image_type)
                    self.assertAlmostEqual(header["EXPTIME"], exposure)
                    self.assertAlmostEqual(header["CCD-TEMP"], temperature)
                    self.assertIn("Zantrel", header["INSTRUME"])
                    Time(header["DATE-OBS"], format="isot", scale="utc")
                    # The truth: the drift of the sample folder's model, 1.25 and 0.5 per degree.
                    self.assertAlmostEqual(header["ZDRIFTX"], (20.0 - temperature) * 1.25)
                    self.assertAlmostEqual(header["ZDRIFTY"], (20.0 - temperature) * 0.5)
                    self.assertEqual(header["ZSEED"], 7)
                    self.assertEqual(header["ZSOURCE"], kind)

    def test_the_format_option_overrides_the_file_name(self):
        raw_named_fits = os.path.join(self.dir, "a.fits")
        fits_named_raw = os.path.join(self.dir, "b.raw")
        render("lamp", raw_named_fits, "--format", "raw")
        render("lamp", fits_named_raw, "--format", "fits")
        self.assertEqual(os.path.getsize(raw_named_fits), 1024 * 1024 * 4)
        with fits.open(fits_named_raw) as hdus:
            np.testing.assert_array_equal(hdus[0].data, np.fromfile(raw_named_fits, "<i4").reshape(1024, 1024))
        bad = subprocess.run([TOOL, "render", "lamp", os.path.join(self.dir, "c"), "--format", "png"],
                             capture_output=True)
        self.assertEqual(bad.returncode, 2)


CAMERA_SCRIPT = r"""
import ctypes, sys
import numpy as np
camera = ctypes.CDLL(sys.argv[1])
assert camera.vksim_SaveFramesAsFits(sys.argv[2].encode()) == 20002
assert camera.SetExposureTime(ctypes.c_float(2.0)) == 20002
assert camera.SetImageArea(2, 2, 1, 1024, 513, 1024) == 20002
assert camera.StartAcquisition() == 20002
frames = []
for _ in range(2):
    assert camera.WaitForFrame() == 20002
    pixels = (ctypes.c_int * (512 * 256))()
    assert camera.GetFrameData(pixels, 512 * 256) == 20002
    frames.append(np.ctypeslib.as_array(pixels).reshape(256, 512).copy())
assert camera.StopAcquisition() == 20002
np.save(sys.argv[3], np.stack(frames))
"""


class CameraSavedFrames(unittest.TestCase):
    def test_delivered_frames_are_saved_as_fits(self):
        folder = scratch_folder()
        delivered = os.path.join(folder, "delivered.npy")
        environment = dict(os.environ, VKMCD_SIM_INITIALIZED="1", VKMCD_SIM_SOURCE="flat",
                           VKMCD_SIM_TEMPERATURE="22.5")
        subprocess.run([sys.executable, "-c", CAMERA_SCRIPT, os.path.join(BIN, "VKMCD64D.DLL"), folder, delivered],
                       check=True, env=environment)
        frames = np.load(delivered)
        for number in range(2):
            with fits.open(os.path.join(folder, "frame-%04d.fits" % number)) as hdus:
                hdus.verify("exception")
                header = hdus[0].header
                np.testing.assert_array_equal(hdus[0].data, frames[number])
                self.assertEqual(header["IMAGETYP"], "flat")
                self.assertAlmostEqual(header["EXPTIME"], 2.0)
                self.assertAlmostEqual(header["CCD-TEMP"], 22.5)
                self.assertEqual((header["XBINNING"], header["YBINNING"]), (2, 2))
                self.assertEqual(header["YORGSUBF"], 512)
                self.assertEqual(header["FRAMENO"], number)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(33)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    assert head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


class DemoFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_folder()
        cls.lamp = os.path.join(cls.dir, "lamp.fits")
        render("lamp", cls.lamp)
        cls.results = {}
        for temperature in (20.0, 24.0):
            star = os.path.join(cls.dir, "star-%g.fits" % temperature)
            render("star", star, "--temperature", str(temperature), "--exposure", "2")
            out = os.path.join(cls.dir, "out-%g" % temperature)
            subprocess.run([os.path.join(BIN, "zantrel_demo"), "--server-dir", SERVER_DIR, "--out", out, "--no-backup",
                            "--lamp-frame", cls.lamp, "--frame", star, "--frame-temperature", str(temperature)],
                           check=True, stdout=subprocess.DEVNULL)
            cls.results[temperature] = (star, out)

    def test_spectrum_fits_table_matches_the_csv(self):
        star, out = self.results[20.0]
        with open(os.path.join(out, "spectrum.csv")) as f:
            rows = list(csv.DictReader(f))
        with fits.open(os.path.join(out, "spectrum.fits")) as hdus:
            hdus.verify("exception")
            table = hdus["SPECTRUM"]
            self.assertEqual(table.columns["WAVELENGTH"].unit, "nm")
            self.assertEqual(table.columns["FLUX"].unit, "count")
            u.Unit(table.columns["WAVELENGTH"].unit, format="fits")
            u.Unit(table.columns["FLUX"].unit, format="fits")
            data = table.data
            self.assertEqual(len(data), len(rows))
            np.testing.assert_allclose(data["WAVELENGTH"], [float(r["wavelength_nm"]) for r in rows], rtol=0,
                                       atol=5e-6)
            np.testing.assert_allclose(data["FLUX"], [float(r["intensity"]) for r in rows])
            np.testing.assert_array_equal(data["ORDER"], [int(r["order"]) for r in rows])
            self.assertTrue(np.all(np.diff(data["WAVELENGTH"]) > 0))
            self.assertEqual(set(data["ORDER"]), set(range(34, 54)))
            self.assertEqual(hdus[0].header["ORDMIN"], 34)
            self.assertEqual(hdus[0].header["ORDMAX"], 53)

    def test_spectrum_image_wavelength_solution_is_exact(self):
        _, out = self.results[24.0]
        with fits.open(os.path.join(out, "spectrum.fits")) as hdus:
            image = hdus[0]
            table = hdus["SPECTRUM"].data
            np.testing.assert_array_equal(image.data, table["FLUX"])
            self.assertEqual(image.header["BUNIT"], "count")
            wcs = WCS(image.header, hdus)
            pixels = np.arange(len(table))
            wavelengths = wcs.pixel_to_world_values(pixels)
            np.testing.assert_allclose(wavelengths, table["WAVELENGTH"], rtol=0, atol=1e-9)
            self.assertEqual(wcs.world_axis_units, ["nm"])
            self.assertAlmostEqual(image.header["CCD-TEMP"], 24.0)

    def test_frame_fits_is_the_frame_as_reduced(self):
        for temperature, (star, out) in self.results.items():
            with self.subTest(temperature=temperature), fits.open(star) as original, \
                    fits.open(os.path.join(out, "frame.fits")) as reduced:
                reduced.verify("exception")
                dx = int(round(original[0].header["ZDRIFTX"]))
                dy = int(round(original[0].header["ZDRIFTY"]))
                raw, shifted = original[0].data, reduced[0].data
                self.assertAlmostEqual(reduced[0].header["CCD-TEMP"], temperature)
                # The temperature shift undoes the drift: content moves back by (-dx, -dy).
                h, w = raw.shape
                ys, xs = slice(max(0, -dy), h - max(0, dy)), slice(max(0, -dx), w - max(0, dx))
                yt, xt = slice(max(0, -dy) + dy, h - max(0, dy) + dy), slice(max(0, -dx) + dx, w - max(0, dx) + dx)
                np.testing.assert_array_equal(shifted[ys, xs], raw[yt, xt])

    def test_quick_look_png(self):
        _, out = self.results[20.0]
        self.assertEqual(png_size(os.path.join(out, "frame.png")), (1024, 1024))


def read_spectrum_csv(path):
    with open(path) as f:
        return [(r["wavelength_nm"], int(r["order"]), float(r["intensity"])) for r in csv.DictReader(f)]


class DemoFrameTemperature(unittest.TestCase):
    """zantrel_demo --frame takes a FITS frame's temperature from its CCD-TEMP, and says so;
    a frame without one is not compensated, and the demo says that its temperature is
    unknown.  The truth: the same star rendered at the calibration's temperature (20 C),
    which needs no compensation."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_folder()
        lamp = os.path.join(cls.dir, "lamp.fits")
        render("lamp", lamp, "--temperature", "24")  # compensated back before calibrating
        frames = {}
        for name, temperature in (("star20.fits", 20), ("star24.fits", 24), ("star24.raw", 24)):
            frames[name] = os.path.join(cls.dir, name)
            render("star", frames[name], "--temperature", str(temperature), "--exposure", "2")
        frames["bare24.fits"] = os.path.join(cls.dir, "bare24.fits")
        with fits.open(frames["star24.fits"]) as hdus:
            del hdus[0].header["CCD-TEMP"]
            hdus.writeto(frames["bare24.fits"])
        cls.runs = {}
        for name, frame in frames.items():
            out = os.path.join(cls.dir, "out-" + name)
            done = subprocess.run([os.path.join(BIN, "zantrel_demo"), "--server-dir", SERVER_DIR, "--out", out,
                                   "--no-backup", "--lamp-frame", lamp, "--frame", frame], capture_output=True,
                                  text=True, timeout=240)
            cls.runs[name] = (done, out)

    def spectrum(self, name):
        done, out = self.runs[name]
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return read_spectrum_csv(os.path.join(out, "spectrum.csv"))

    def test_a_warm_fits_frame_is_compensated_by_its_ccd_temp(self):
        truth = self.spectrum("star20.fits")
        warm = self.spectrum("star24.fits")
        done, out = self.runs["star24.fits"]
        self.assertIn("frame taken at 24.0 C (the frame's CCD-TEMP)", done.stdout)
        self.assertIn("image shift        -5 columns, -2 rows", done.stdout)
        # The shift back loses the five columns that left the detector, nothing more: every
        # point lies at a wavelength of the truth, and nearly all of them are there.
        self.assertGreater(len(truth), 14000)
        self.assertGreaterEqual(len(warm), len(truth) - 5 * 20)
        known = {(w, order) for w, order, _ in truth}
        self.assertEqual([p for p in warm if (p[0], p[1]) not in known], [])
        self.assertEqual({order for _, order, _ in warm}, {order for _, order, _ in truth})
        with fits.open(os.path.join(out, "frame.fits")) as hdus:
            self.assertAlmostEqual(hdus[0].header["CCD-TEMP"], 24.0)

    def test_a_frame_without_a_temperature_is_said_to_be_unknown(self):
        for name, reason in (("star24.raw", "a raw frame carries no temperature"),
                             ("bare24.fits", "the frame has no CCD-TEMP")):
            with self.subTest(frame=name):
                done, out = self.runs[name]
                self.assertIn("ZantrelImageTemperatureAdjust      skipped: the frame's temperature is unknown (%s)"
                              % reason, done.stdout)
                self.assertIn("frame taken at an unknown temperature (%s)" % reason, done.stdout)
                with fits.open(os.path.join(out, "frame.fits")) as hdus:
                    self.assertNotIn("CCD-TEMP", hdus[0].header)


if __name__ == "__main__":
    unittest.main()
