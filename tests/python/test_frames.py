"""Frames read by the package: FITS of every BITPIX, with BZERO and BSCALE, by astropy and by
the package's own reader (used without astropy), against the values written; raw frames;
CCD-TEMP as the frame's temperature.  Run with Debian's python3 (numpy, astropy)."""

import os
import shutil
import tempfile
import unittest
from unittest import mock

import numpy as np
from astropy.io import fits

import zantrel
from zantrel import frames


class Frames(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, name, data, **header):
        path = os.path.join(self.dir, name)
        hdu = fits.PrimaryHDU(data)
        for key, value in header.items():
            hdu.header[key.replace("_", "-")] = value
        hdu.writeto(path)
        return path

    def read_both(self, path):
        with_astropy = zantrel.read_frame(path, 8, 6)
        with mock.patch.dict("sys.modules", {"astropy.io.fits": None}):
            plain = zantrel.read_frame(path, 8, 6)
        return with_astropy, plain

    def test_every_bitpix_gives_the_values_written(self):
        rng = np.random.default_rng(7)
        truth = rng.integers(0, 60000, size=(6, 8))
        cases = {
            "int32": truth.astype(np.int32),
            "int16 with BZERO (unsigned)": truth.astype(np.uint16),
            "uint8": (truth % 256).astype(np.uint8),
            "int64": truth.astype(np.int64),
            "float32": truth.astype(np.float32) + 0.25,
            "float64": truth.astype(np.float64) - 0.25,
        }
        for name, data in cases.items():
            with self.subTest(kind=name):
                path = self.write(name.replace(" ", "_") + ".fits", data, CCD_TEMP=24.5, IMAGETYP="object")
                expected = np.rint(data.astype(np.float64)).astype(np.int32)
                for frame in self.read_both(path):
                    self.assertEqual(frame.shape, (6, 8))
                    np.testing.assert_array_equal(frame.pixels, expected)
                    self.assertEqual(frame.temperature, 24.5)
                    self.assertEqual(frame.image_type, "object")

    def test_values_beyond_32_bits_are_clipped_not_wrapped(self):
        data = np.array([[2**40, -(2**40), 5, 0, 0, 0, 0, 0]] * 6, dtype=np.int64)
        for frame in self.read_both(self.write("big.fits", data)):
            self.assertEqual(list(frame.pixels[0][:3]), [2**31 - 1, -(2**31), 5])

    def test_temperature_unknown(self):
        cases = {"none": {}, "999": {"CCD_TEMP": 999.0}, "text": {"CCD_TEMP": "warm"}}
        for name, header in cases.items():
            with self.subTest(case=name):
                for frame in self.read_both(self.write(name + ".fits", np.zeros((6, 8), np.int32), **header)):
                    self.assertIsNone(frame.temperature)

    def test_raw_frames_and_wrong_sizes(self):
        raw = os.path.join(self.dir, "frame.raw")
        np.arange(48, dtype="<i4").tofile(raw)
        frame = zantrel.read_frame(raw, 8, 6)
        np.testing.assert_array_equal(frame.pixels.reshape(-1), np.arange(48))
        self.assertIsNone(frame.temperature)
        with self.assertRaises(ValueError):
            zantrel.read_frame(raw, 8, 7)
        with self.assertRaises(ValueError):
            zantrel.read_frame(self.write("cube.fits", np.zeros((2, 6, 8), np.int32)), 8, 6)
        truncated = os.path.join(self.dir, "truncated.fits")
        with open(self.write("whole.fits", np.zeros((6, 8), np.int32)), "rb") as file:
            head = file.read(2880 + 10)
        with open(truncated, "wb") as file:
            file.write(head)
        with mock.patch.dict("sys.modules", {"astropy.io.fits": None}), self.assertRaises(ValueError):
            frames.read_frame(truncated, 8, 6)


if __name__ == "__main__":
    unittest.main()
