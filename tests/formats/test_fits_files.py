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


def read_png(path):
    """The pixels of an 8-bit RGB PNG as a (height, width, 3) array (zlib and the five row
    filters, which is all such a file needs)."""
    import zlib
    with open(path, "rb") as f:
        data = f.read()
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2), "not 8-bit RGB"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3
    rows = np.zeros((height, stride), dtype=np.int32)
    previous = np.zeros(stride, dtype=np.int32)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], np.frombuffer(line[1:], dtype=np.uint8).astype(np.int32)
        if kind == 0:
            out = row
        elif kind == 2:
            out = (row + previous) & 255
        else:
            out = np.zeros(stride, dtype=np.int32)
            for x in range(stride):
                left = out[x - 3] if x >= 3 else 0
                up = previous[x]
                corner = previous[x - 3] if x >= 3 else 0
                if kind == 1:
                    predictor = left
                elif kind == 3:
                    predictor = (left + up) // 2
                else:
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                out[x] = (row[x] + predictor) & 255
        rows[y] = out
        previous = out
    return rows.reshape(height, width, 3).astype(np.uint8)


def order_centre_rows(out, k):
    """Order index k's centre row at every column as the sample folder's model puts it (its
    configuration's FirstRow, RowSpacing, SpacingGrowth, Tilt and Curvature)."""
    keys = {}
    with open(os.path.join(out, "instrument", "zantrel.cfg")) as f:
        for line in f:
            if "=" in line and not line.startswith(("//", "#")) and "name=" not in line:
                name, value = line.split("=", 1)
                keys[name.strip()] = float(value)
    u = (np.arange(1024) - 512) / 512
    return (keys["FirstRow"] + k * keys["RowSpacing"] + k * (k - 1) / 2 * keys["SpacingGrowth"] +
            keys["Tilt"] * u + keys["Curvature"] * u * u)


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
            self.assertEqual(table.columns["FLUX"].unit, "adu")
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
            self.assertEqual(image.header["BUNIT"], "adu")
            wcs = WCS(image.header, hdus)
            pixels = np.arange(len(table))
            wavelengths = wcs.pixel_to_world_values(pixels)
            np.testing.assert_allclose(wavelengths, table["WAVELENGTH"], rtol=0, atol=1e-9)
            self.assertEqual(wcs.world_axis_units, ["nm"])
            self.assertAlmostEqual(image.header["CCD-TEMP"], 24.0)

    def test_specutils_reads_the_spectrum_without_arguments(self):
        from specutils import Spectrum1D

        for temperature, (_, out) in self.results.items():
            with self.subTest(temperature=temperature), fits.open(os.path.join(out, "spectrum.fits")) as hdus:
                table = hdus["SPECTRUM"].data
                spectrum = Spectrum1D.read(os.path.join(out, "spectrum.fits"))
                self.assertEqual(spectrum.spectral_axis.unit, u.nm)
                np.testing.assert_array_equal(spectrum.spectral_axis.value, table["WAVELENGTH"])
                self.assertEqual(spectrum.flux.unit, u.adu)
                np.testing.assert_array_equal(spectrum.flux.value, table["FLUX"])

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
        """The frame pixel for pixel between the margin of the order numbers (40 pixels) and
        the scale's panel (96): each extraction window's edges lie on the rows just outside
        the window, so the window's rows keep the frame's greys."""
        _, out = self.results[20.0]
        self.assertEqual(png_size(os.path.join(out, "frame.png")), (40 + 1024 + 96, 1024))
        image = read_png(os.path.join(out, "frame.png"))
        frame = image[:, 40:40 + 1024]
        grey = (frame[..., 0] == frame[..., 1]) & (frame[..., 1] == frame[..., 2])
        with fits.open(os.path.join(out, "frame.fits")) as hdus:
            data = hdus[0].data
        columns = np.arange(1024)
        for k in range(20):
            with self.subTest(order=34 + k):
                # The order's core in the frame itself: the brightest row near the model's in
                # each column, smoothed by a parabola as a trace is.
                model = np.rint(order_centre_rows(out, k)).astype(int)
                near = np.stack([data[model + d, columns] for d in range(-4, 5)])
                brightest = model - 4 + np.argmax(near, axis=0)
                core = np.rint(np.polyval(np.polyfit(columns, brightest, 2), columns)).astype(int)
                # The core and the window's rows on each side keep the frame's grey.
                for offset in range(-7, 8):
                    self.assertTrue(np.all(grey[core + offset, columns]), offset)
                # The window's edges: coloured just beside it on nearly every column.
                for side in (-1, 1):
                    edge = np.zeros(1024, dtype=bool)
                    for offset in (8, 9, 10):
                        edge |= ~grey[core + side * offset, columns]
                    self.assertGreater(np.mean(edge), 0.99, side)
                # The order number stands in the margin at the order's row.
                label = image[max(0, core[0] - 10):core[0] + 10, 0:38]
                self.assertTrue(np.any(label.max(axis=2) > 100))
        # The scale bar: from white at the top to black at the bottom of its 256 rows.
        bar = image[20:276, 40 + 1024 + 8 + 5]
        self.assertEqual(tuple(bar[0]), (255, 255, 255))
        self.assertEqual(tuple(bar[-1]), (0, 0, 0))
        self.assertTrue(np.all(np.diff(bar[:, 0].astype(int)) <= 0))

    def test_saturated_pixels_are_marked(self):
        star, out = self.results[24.0]
        with fits.open(star) as hdus:
            data = hdus[0].data.copy()
        data[500:503, 600:604] = 70000
        hot = os.path.join(self.dir, "hot.fits")
        fits.PrimaryHDU(data).writeto(hot, overwrite=True)
        out = os.path.join(self.dir, "out-hot")
        subprocess.run([os.path.join(BIN, "zantrel_demo"), "--server-dir", SERVER_DIR, "--out", out, "--no-backup",
                        "--lamp-frame", self.lamp, "--frame", hot, "--frame-temperature", "20"], check=True,
                       stdout=subprocess.DEVNULL)
        image = read_png(os.path.join(out, "frame.png"))
        magenta = np.all(image[:, 40:40 + 1024] == (255, 0, 255), axis=2)
        self.assertEqual(np.argwhere(magenta).tolist(), [[y, x] for y in range(500, 503) for x in range(600, 604)])

    def test_the_blaze_corrected_plot_says_its_unit_on_the_axis(self):
        _, out = self.results[20.0]
        with open(os.path.join(out, "spectrum_blaze.svg")) as f:
            svg = f.read()
        self.assertIn(">Blaze-corrected, counts per 0.01 nm</text>", svg)
        self.assertIn(">blaze-corrected intensity (counts per 0.01 nm)</text>", svg)
        with open(os.path.join(out, "spectrum.svg")) as f:
            self.assertIn(">intensity (counts)</text>", f.read())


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
