"""The zantrel module driving the real library, server and engine on the simulated
instrument: a sample instrument folder, a private registry, frames rendered by the
instrument tool."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import tracemalloc
import unittest
import warnings

import zantrel

SERVER = os.environ.get("ZANTREL_TEST_SERVER", "")
TOOL = os.environ.get("ZANTREL_TEST_INSTRUMENT_TOOL", "")
SCRATCH = os.environ.get("ZANTREL_TEST_SCRATCH", "")
PIXELS = 1024 * 1024
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "examples", "first_light.py")


def read_frame(path):
    with open(path, "rb") as file:
        return file.read()


@unittest.skipUnless(os.path.isfile(SERVER) and os.path.isfile(TOOL), "needs the server and the instrument tool")
class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(os.path.join(SCRATCH, "tmp"))
        os.environ["ZWIN_REGISTRY_ROOT"] = os.path.join(SCRATCH, "registry")
        # Running servers are found through sockets in this folder.
        os.environ["ZWIN_COM_ENDPOINT_DIR"] = os.path.join(SCRATCH, "com")
        os.environ["TMPDIR"] = os.path.join(SCRATCH, "tmp")
        folder = os.path.join(SCRATCH, "instrument")
        subprocess.run([TOOL, "folder", folder], check=True, stdout=subprocess.DEVNULL)
        cls.lamp = os.path.join(folder, "lamp.raw")
        cls.star = os.path.join(folder, "star.raw")
        subprocess.run([TOOL, "render", "lamp", cls.lamp], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([TOOL, "render", "star", cls.star], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([SERVER, "/RegServer"], check=True, stdout=subprocess.DEVNULL)
        cls.sdk = zantrel.Zantrel(use_numpy=False)
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # the sample folder has a temperature calibration
            cls.count = cls.sdk.init(1024, 1024, os.path.join(folder, "zantrel.cfg"))

    @classmethod
    def tearDownClass(cls):
        cls.sdk.shutdown()
        subprocess.run([SERVER, "/UnregServer"], check=True, stdout=subprocess.DEVNULL)

    def test_count_and_second_init(self):
        self.assertGreater(self.count, 0)
        self.assertEqual(self.sdk.init(1024, 1024, "ignored while initialised"), self.count)

    def test_spectrum_of_a_star(self):
        spectrum = self.sdk.generate_spectrum(read_frame(self.star))
        self.assertEqual(len(spectrum.records), self.count)
        self.assertTrue(all(isinstance(record, tuple) and len(record) == 3 for record in spectrum.records))
        points = spectrum.points
        self.assertGreater(len(points), 0)
        first, last = spectrum.values[0], spectrum.values[1]
        self.assertLess(first, last)
        # The simulated engine: wavelength in 0.00001 nm, increasing; within [first, last].
        wavelengths = [record[0] for record in points]
        self.assertEqual(wavelengths, sorted(wavelengths))
        self.assertAlmostEqual(wavelengths[0] * 1e-5, first, places=3)
        self.assertAlmostEqual(wavelengths[-1] * 1e-5, last, places=3)

    def test_calibrate_from_the_lamp(self):
        result = self.sdk.calibrate(read_frame(self.lamp), "lamp", 0)
        self.assertEqual(len(result.entries), zantrel.CALIBRATION_ENTRIES)
        self.assertTrue(all(len(entry) == zantrel.CALIBRATION_FIELDS for entry in result.entries))
        self.assertGreater(result.entries[0][0], 0)  # physical order number of the first order
        self.assertGreater(result.calibration_value, 0)  # lamp lines used

    def test_padding_a_full_size_image_copies_it(self):
        image = list(range(PIXELS))
        self.assertEqual(self.sdk.pad_out_image(image), image)

    def test_temperature_within_half_a_degree_changes_nothing(self):
        saved = self.sdk.saved_calibration_temperature()
        self.assertGreater(saved, 0)
        self.assertLess(saved, 60)
        image = list(range(PIXELS))
        adjusted = self.sdk.image_temperature_adjust(image, saved + 0.25)
        self.assertEqual((adjusted.horizontal_shift, adjusted.vertical_shift), (0, 0))
        self.assertEqual(adjusted.image, image)

    def test_settings_of_the_temperature_calibration(self):
        self.assertGreater(self.sdk.pixel_residual(), 0)
        self.assertGreaterEqual(self.sdk.smooth_count(), 0)
        self.assertTrue(self.sdk.recheck_files())
        self.assertEqual(self.sdk.spectrum_max_array_size(), 50000)

    @unittest.skipUnless(zantrel._numpy is not None, "numpy is not installed")
    def test_numpy_arrays_in_and_out(self):
        numpy = zantrel._numpy
        sdk = zantrel.Zantrel(use_numpy=True)
        frame = numpy.frombuffer(read_frame(self.star), dtype="<i4").reshape(1024, 1024)
        spectrum = sdk.generate_spectrum(frame)
        self.assertIsInstance(spectrum.records, numpy.ndarray)
        self.assertEqual(spectrum.records.shape, (self.count, 3))
        as_lists = self.sdk.generate_spectrum(read_frame(self.star))
        self.assertEqual([tuple(int(v) for v in row) for row in spectrum.records], as_lists.records)
        padded = sdk.pad_out_image(frame)
        self.assertEqual(padded.shape, (1024 * 1024,))
        self.assertTrue((padded == frame.reshape(-1)).all())

    def test_first_light_output_holds_only_its_report(self):
        # Run as users run it, "first_light.py ... > result.txt", with an endpoint folder of
        # its own, so that its activation starts a server: that server's trace goes into its
        # output file there, not into the example's output.
        endpoints = tempfile.mkdtemp(prefix="zantrel-py-")
        try:
            environment = dict(os.environ, ZWIN_COM_ENDPOINT_DIR=endpoints)
            config = os.path.join(SCRATCH, "instrument", "zantrel.cfg")
            run = subprocess.run([sys.executable, EXAMPLE, config, self.star], env=environment,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("points", run.stdout)
            for trace in ("argv[", "Enter Zantrel", "CZantrelServer", "couninit"):
                self.assertNotIn(trace, run.stdout + run.stderr)
            trace_file = os.path.join(endpoints, "IFZantrel.log")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                with open(trace_file) as file:
                    if "couninit" in file.read():
                        break
                time.sleep(0.01)
            with open(trace_file) as file:
                text = file.read()
            self.assertIn("argv[1] = [[-Embedding]]", text)
            self.assertIn("Enter ZantrelGenerateSpectrum", text)
            self.assertIn("couninit", text)
        finally:
            shutil.rmtree(endpoints, ignore_errors=True)

    def test_every_image_form_gives_the_same_spectrum(self):
        raw = read_frame(self.star)
        expected = self.sdk.generate_spectrum(raw)
        unaligned = memoryview(b"\0" + raw)[1:]  # copied: not aligned for 32-bit values
        forms = {
            "bytearray": bytearray(raw),
            "memoryview of bytes": memoryview(raw),
            "memoryview of a bytearray": memoryview(bytearray(raw)),
            "unaligned memoryview": unaligned,
            "array": __import__("array").array("i", raw),
            "list": list(__import__("array").array("i", raw)),
        }
        for name, image in forms.items():
            with self.subTest(form=name):
                self.assertEqual(self.sdk.generate_spectrum(image), expected)
        if zantrel._numpy is not None:
            numpy = zantrel._numpy
            sdk = zantrel.Zantrel(use_numpy=True)
            frame = numpy.frombuffer(raw, dtype=numpy.int32).reshape(1024, 1024)
            arrays = {
                "numpy": frame,
                "numpy, Fortran order": numpy.asfortranarray(frame),
                "numpy, int64": frame.astype(numpy.int64),
                "numpy, big endian": frame.astype(">i4"),
                "bytes into a numpy session": raw,
            }
            for name, image in arrays.items():
                with self.subTest(form=name):
                    spectrum = sdk.generate_spectrum(image)
                    self.assertEqual([tuple(int(v) for v in row) for row in spectrum.records], expected.records)
                    self.assertEqual(spectrum.values, expected.values)
            # Neither the image nor the records are copied on their way: far less than the
            # image's 4 MiB is allocated in a call.
            for image in (raw, bytearray(raw), memoryview(raw), frame):
                tracemalloc.start()
                sdk.generate_spectrum(image)
                peak = tracemalloc.get_traced_memory()[1]
                tracemalloc.stop()
                self.assertLess(peak, 1 << 20, type(image).__name__)
        with self.assertRaises(ValueError):
            self.sdk.generate_spectrum(raw[:-4])
        with self.assertRaises(ValueError):
            self.sdk.generate_spectrum(bytearray(raw) + b"\0\0\0\0")

    def test_wrong_image_size_is_refused(self):
        with self.assertRaises(ValueError):
            self.sdk.generate_spectrum([0] * (PIXELS - 1))


if __name__ == "__main__":
    unittest.main()
