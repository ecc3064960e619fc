"""zantrel_check camera against the camera stand-in (every check passes), the incomplete SDK,
the stand-in's own failure injection and a camera SDK with one fault injected at a time (each
check seen to fail for its fault)."""
import os
import subprocess
import unittest

from check_support import CHECK, CheckTestCase, check, run

CAMERA = os.environ.get("ZANTREL_TEST_CAMERA", "")
FAULTY = os.environ.get("ZANTREL_TEST_FAULTY_CAMERA", "")
INCOMPLETE = os.environ.get("ZANTREL_TEST_INCOMPLETE_CAMERA", "")

# Each fault of the faulty camera SDK and the checks that must find it (and no others).
FAULTS = [
    ("initialised-at-load", ["GetPixelSize before Initialize"]),
    ("bus-before-init", ["I2C before Initialize", "bus switch"]),
    ("initialize-fails", ["Initialize"]),
    ("no-pixel-size", ["GetPixelSize after Initialize"]),
    ("no-detector", ["GetDetector"]),
    ("eeprom-absent", ["EEPROM at 0x12", "EEPROM write test"]),
    ("eeprom-forgets", ["EEPROM write test"]),
    ("sensor-hot", ["sensor at 0x49", "temperature conversion"]),
    ("sensor-byte-order", ["sensor at 0x49", "temperature conversion"]),
    ("bus-stays-on", ["bus switch"]),
    ("accepts-bad-arguments", ["bad arguments"]),
    ("crashes-on-null", ["bad arguments"]),
    ("slow-transfers", ["timings"]),
]


def clean_environment():
    """The stand-in reads these when it is loaded; the tests set them explicitly."""
    return {k: "" for k in ("VKMCD_SIM_EEPROM", "VKMCD_SIM_TEMPERATURE", "VKMCD_SIM_INITIALIZED", "VKMCD_SIM_FAIL",
                            "VKMCD_SIM_DETECTOR", "FAULTY_CAMERA_FAULT")}


def run_camera(library, *extra, **env):
    environment = clean_environment()
    environment.update(env)
    return run(["camera", library] + list(extra), env=environment)


class StandInTest(CheckTestCase):
    def test_the_stand_in_passes_every_check_with_the_write_test(self):
        code, report, _ = run_camera(CAMERA, "--write")
        self.assertAllOk(code, report)
        self.assertIn("21.5 degrees C", check(report, "sensor at 0x49")["found"])
        self.assertIn("0a c0", check(report, "temperature conversion")["found"])
        self.assertIn("restored ff ff ff ff", check(report, "EEPROM write test")["found"])
        self.assertIn("no calibration copy", check(report, "EEPROM at 0x12")["found"])
        self.assertEqual(len(report["checks"]), 15)

    def test_by_default_nothing_is_written_to_the_eeprom(self):
        code, report, _ = run_camera(CAMERA)
        self.assertAllOk(code, report, allowed_skips=("EEPROM write test",))
        self.assertIn("--write", check(report, "EEPROM write test")["found"])

    def test_the_write_test_leaves_the_eeprom_as_it_was(self):
        folder = os.path.join(os.environ.get("ZANTREL_TEST_SCRATCH", "/tmp"), "camera-eeprom-%d" % os.getpid())
        os.makedirs(folder, exist_ok=True)
        self.addCleanup(subprocess.run, ["rm", "-rf", folder], check=False)
        eeprom = os.path.join(folder, "eeprom.bin")
        before = bytes(range(256))
        with open(eeprom, "wb") as f:
            f.write(before)
        code, report, _ = run_camera(CAMERA, "--write", VKMCD_SIM_EEPROM=eeprom)
        self.assertAllOk(code, report)
        with open(eeprom, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_calibration_copy_in_the_eeprom_is_named(self):
        folder = os.path.join(os.environ.get("ZANTREL_TEST_SCRATCH", "/tmp"), "camera-copy-%d" % os.getpid())
        os.makedirs(folder, exist_ok=True)
        self.addCleanup(subprocess.run, ["rm", "-rf", folder], check=False)
        eeprom = os.path.join(folder, "eeprom.bin")
        with open(eeprom, "wb") as f:  # the two markers 35.0 and 56.0
            f.write(bytes([0, 0, 0x0C, 0x42, 0, 0, 0x60, 0x42]) + b"\xff" * 248)
        code, report, _ = run_camera(CAMERA, VKMCD_SIM_EEPROM=eeprom)
        self.assertEqual(code, 0)
        self.assertIn("markers 35 and 56: holds a calibration copy", check(report, "EEPROM at 0x12")["found"])

    def test_the_stand_ins_own_failure_injection_is_found(self):
        cases = [
            ({"VKMCD_SIM_INITIALIZED": "1"}, ["GetPixelSize before Initialize", "I2C before Initialize"]),
            ({"VKMCD_SIM_TEMPERATURE": "75"}, ["sensor at 0x49", "temperature conversion"]),
            ({"VKMCD_SIM_FAIL": "Initialize=20001"}, ["Initialize"]),
            ({"VKMCD_SIM_FAIL": "I2CBurstRead=20068"},
             ["EEPROM at 0x12", "EEPROM write test", "sensor at 0x49", "temperature conversion"]),
            ({"VKMCD_SIM_FAIL": "GetDetector=20075"}, ["GetDetector"]),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                code, report, _ = run_camera(CAMERA, "--write", **env)
                self.assertProblems(code, report, expected)

    def test_the_human_readable_report_has_one_line_a_check_and_a_summary(self):
        environment = dict(os.environ)
        environment.update(clean_environment())
        done = subprocess.run([CHECK, "camera", CAMERA], capture_output=True, text=True, env=environment, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertTrue(lines[0].startswith("zantrel_check camera "))
        self.assertEqual(lines[-1], "15 checks: 14 ok, 0 problems, 1 skipped")
        self.assertEqual(len(lines), 17)
        self.assertTrue(all(line.startswith("  ok ") or line.startswith("  skipped ") for line in lines[1:-1]))


class BrokenCameraTest(CheckTestCase):
    @unittest.skipUnless(INCOMPLETE, "the incomplete camera SDK was not built")
    def test_the_incomplete_sdk_names_its_missing_function_and_skips_the_rest(self):
        code, report, _ = run_camera(INCOMPLETE, "--write")
        self.assertProblems(code, report, ["ten functions"])
        self.assertIn("missing: vksys_EEPPR", check(report, "ten functions")["found"])
        self.assertEqual(report["summary"]["skipped"], 13)

    def test_a_library_that_does_not_load_is_a_problem(self):
        code, report, _ = run_camera(os.path.join(os.path.dirname(FAULTY), "NO_SUCH_CAMERA.DLL"))
        self.assertProblems(code, report, ["library"])
        self.assertIn("Error ", check(report, "library")["found"])

    def test_a_file_that_is_no_library_is_named_with_the_loaders_reason(self):
        not_a_library = os.path.abspath(__file__)
        code, report, _ = run_camera(not_a_library)
        self.assertProblems(code, report, ["library"])
        found = check(report, "library")["found"]
        self.assertIn("Error 193 - " + not_a_library + ": ", found)
        self.assertNotIn("%1", found)

    def test_the_faulty_sdk_without_a_fault_keeps_the_contract(self):
        code, report, _ = run_camera(FAULTY, "--write")
        self.assertAllOk(code, report)

    def test_each_injected_fault_fails_its_check(self):
        for fault, expected in FAULTS:
            with self.subTest(fault=fault):
                code, report, _ = run_camera(FAULTY, "--write", FAULTY_CAMERA_FAULT=fault)
                self.assertProblems(code, report, expected)

    def test_a_crash_on_a_bad_argument_is_reported_not_suffered(self):
        code, report, _ = run_camera(FAULTY, FAULTY_CAMERA_FAULT="crashes-on-null")
        found = check(report, "bad arguments")["found"]
        self.assertIn("I2CBurstRead into a null buffer crashed", found)
        self.assertEqual(check(report, "ShutDown")["status"], "ok")

    def test_a_library_whose_calls_need_its_own_thread_is_checked_in_this_process_after_all(self):
        # The bad-argument calls run in a copy of the process, which lacks the library's thread:
        # vksys_EEPPR(7) waits there until the copy is given up and the call runs here.
        code, report, _ = run_camera(FAULTY, FAULTY_CAMERA_FAULT="needs-its-thread")
        self.assertAllOk(code, report, allowed_skips=("EEPROM write test",))
        self.assertIn("vksys_EEPPR(7) 20991", check(report, "bad arguments")["found"])

    def test_every_check_is_seen_to_fail(self):
        names = {name for _, expected in FAULTS for name in expected} | {"ten functions", "library"}
        code, report, _ = run_camera(CAMERA, "--write")
        self.assertEqual(names, {c["name"] for c in report["checks"]} - {"ShutDown"})


if __name__ == "__main__":
    unittest.main()
