"""The zantrel module's own behaviour, and the library's refusals before ZantrelInit."""

import array
import ctypes
import os
import re
import unittest

import zantrel


class ResultNames(unittest.TestCase):
    def test_names_of_the_library_and_passed_through_codes(self):
        cases = {
            20002: "ZANTREL_SUCCESS",
            20001: "ZANTREL_ERROR",
            20003: "ZANTREL_NOT_INITIALIZED",
            21001: "ZANTREL_CAMERA_LIBRARY_NOT_FOUND",
            21002: "ZANTREL_NO_TEMPERATURE_CALIBRATION",
            21003: "ZANTREL_TEMPERATURE_UNCHANGED",
            20081: "ZANTREL_I2C_ERROR",
            22004: "ZANTREL_ENGINE_BAD_CONFIGURATION",
            12345: "unknown result",
        }
        for code, name in cases.items():
            with self.subTest(code=code):
                self.assertEqual(zantrel.result_name(code), name)

    def test_every_code_of_the_reference_has_its_name(self):
        reference = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "reference.md")
        with open(reference, encoding="utf-8") as file:
            rows = re.findall(r"^\| (\d+) \| `(ZANTREL_\w+)` \|", file.read(), re.M)
        self.assertGreaterEqual(len(rows), 7)
        for code, name in rows:
            with self.subTest(code=code):
                self.assertEqual(zantrel.result_name(int(code)), name)
        self.assertEqual(zantrel.result_name(23001), "ZANTREL_ENGINE_IN_USE")

    def test_errors_by_cause(self):
        cases = [
            ("ZantrelInit", 20001, zantrel.ServerError, "/RegServer"),
            ("ZantrelInit", 21001, zantrel.CameraSdkMissingError, "camera SDK"),
            ("ZantrelInit", 0, zantrel.InstrumentFilesError, "Instrument"),
            ("ZantrelInit", 22004, zantrel.InstrumentFilesError, "full path"),
            ("ZantrelInit", 23001, zantrel.EngineInUseError, "engine in use by another application"),
            ("ZantrelCalibrate", 22005, zantrel.CalibrationError, "lamp frame"),
            ("ZantrelCalibrate", 20001, zantrel.CalibrationError, "lamp frame"),
            ("ZantrelGenerateSpectrum", 20003, zantrel.NotInitializedError, "initialise first"),
            ("ZantrelGetInternalTemperature", 21002, zantrel.TemperatureError, "CalTemperature.txt"),
            ("ZantrelGetInternalTemperature", 20081, zantrel.SensorError, "I2C"),
            ("ZantrelGenerateSpectrum", 22002, zantrel.EngineError, "ZANTREL_ENGINE_BAD_ARGUMENT (22002)"),
            ("ZantrelGenerateSpectrum", 12345, zantrel.ZantrelError, "unknown result (12345)"),
        ]
        for function, code, cls, text in cases:
            with self.subTest(function=function, code=code):
                error = zantrel.error_for(function, code)
                self.assertIs(type(error), cls)
                self.assertEqual((error.function, error.code, error.name), (function, code, zantrel.result_name(code)))
                self.assertIn(text, str(error))

    def test_error_carries_function_code_and_name(self):
        error = zantrel.ZantrelError("ZantrelInit", 21001)
        self.assertEqual((error.function, error.code, error.name), ("ZantrelInit", 21001, "ZANTREL_CAMERA_LIBRARY_NOT_FOUND"))
        self.assertIn("ZANTREL_CAMERA_LIBRARY_NOT_FOUND (21001)", str(error))


class MatchesTheHeader(unittest.TestCase):
    """The ctypes table is written by hand: it must name every export of vkzantrel.h with
    as many arguments of the same kinds, and every export must have its method."""

    HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "sdk", "frontend", "include", "vkzantrel.h")
    KINDS = {"int": ctypes.c_int, "const char*": ctypes.c_char_p, "int*": zantrel._c_int_p,
             "const int*": zantrel._c_int_p, "float*": zantrel._c_float_p, "double*": zantrel._c_double_p}

    def header_exports(self):
        with open(self.HEADER, encoding="utf-8") as file:
            text = file.read()
        exports = {}
        for name, arguments in re.findall(r"^VKZANTREL_API\s+int\s+(\w+)\s*\(([^)]*)\)\s*;", text, re.M):
            kinds = []
            for argument in arguments.split(","):
                argument = " ".join(argument.replace("*", "* ").split())
                if argument and argument != "void":
                    kinds.append(argument.rsplit(" ", 1)[0].replace(" *", "*"))
            exports[name] = kinds
        return exports

    def test_every_export_with_its_argument_kinds(self):
        exports = self.header_exports()
        self.assertEqual(len(exports), 16)
        self.assertEqual(sorted(exports), sorted(zantrel._EXPORTS))
        for name, kinds in exports.items():
            with self.subTest(export=name):
                self.assertEqual([self.KINDS[kind] for kind in kinds], zantrel._EXPORTS[name])

    def test_every_export_has_a_method_that_names_it(self):
        documented = " ".join(getattr(zantrel.Zantrel, name).__doc__ or "" for name in dir(zantrel.Zantrel)
                              if not name.startswith("_"))
        for name in self.header_exports():
            with self.subTest(export=name):
                self.assertIn(name, documented)


class LibraryLookup(unittest.TestCase):
    def test_explicit_path_wins_over_the_environment(self):
        self.assertEqual(zantrel.find_library("/x/libvkzantrel.so"), "/x/libvkzantrel.so")
        self.assertEqual(zantrel.find_library(), os.environ["ZANTREL_LIBRARY"])

    def test_missing_library_says_how_to_give_it(self):
        with self.assertRaises(OSError) as caught:
            zantrel.Zantrel("/nonexistent/libvkzantrel.so")
        self.assertIn("ZANTREL_LIBRARY", str(caught.exception))


class BeforeInit(unittest.TestCase):
    """The real library, loaded but not initialised: every call is refused with its code."""

    @classmethod
    def setUpClass(cls):
        cls.sdk = zantrel.Zantrel(use_numpy=False)

    def assertRefused(self, code, call, *args):
        with self.assertRaises(zantrel.ZantrelError) as caught:
            call(*args)
        self.assertEqual(caught.exception.code, code)
        self.assertEqual(caught.exception.name, zantrel.result_name(code))

    def test_refusals(self):
        image = [0] * (1024 * 1024)
        cases = [
            (zantrel.ERROR, self.sdk.smooth_count),
            (zantrel.ERROR, self.sdk.pad_out_image, image),
            (zantrel.NO_TEMPERATURE_CALIBRATION, self.sdk.image_temperature_adjust, image, 25.0),
            (zantrel.NOT_INITIALIZED, self.sdk.saved_calibration_temperature),
            (zantrel.NOT_INITIALIZED, self.sdk.internal_temperature),
            (zantrel.NOT_INITIALIZED, self.sdk.backup_calibration),
            (zantrel.NOT_INITIALIZED, self.sdk.restore_calibration),
            (zantrel.NOT_INITIALIZED, self.sdk.recheck_files),
            (zantrel.NOT_INITIALIZED, self.sdk.pixel_residual),
            (zantrel.NOT_INITIALIZED, self.sdk.spectrum_max_array_size),
            (zantrel.NOT_INITIALIZED, self.sdk.save_calibration, 20.0),
            (zantrel.NOT_INITIALIZED, self.sdk.calibrate, image),
            (zantrel.NOT_INITIALIZED, self.sdk.generate_spectrum, image),
            (zantrel.NOT_INITIALIZED, self.sdk.shutdown),
        ]
        for case in cases:
            with self.subTest(call=case[1].__name__):
                self.assertRefused(*case)

    def test_log_severity(self):
        self.sdk.set_log_severity(zantrel.LOG_DEBUG)
        self.sdk.set_log_severity(zantrel.LOG_INFO)
        for bad in (-1, 7):
            with self.subTest(severity=bad):
                self.assertRefused(zantrel.ERROR, self.sdk.set_log_severity, bad)

    def test_images_of_the_wrong_size_are_refused_before_the_call(self):
        for image in ([0] * 10, array.array("i", [0] * (1024 * 1024 + 1)), b"\0" * 8):
            with self.subTest(kind=type(image).__name__):
                with self.assertRaises(ValueError):
                    self.sdk.pad_out_image(image)


if __name__ == "__main__":
    unittest.main()
