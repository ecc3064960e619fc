"""zantrel_check engine against the engine stand-in and an engine that writes one record too many."""
import os
import subprocess
import unittest

from check_support import CHECK, CheckTestCase, check, run

ENGINE = os.environ.get("ZANTREL_TEST_ENGINE", "")
OVERRUN = os.environ.get("ZANTREL_TEST_OVERRUN_ENGINE", "")
PARTIAL = os.environ.get("ZANTREL_TEST_PARTIAL_ENGINE", "")


class EngineCheckTest(CheckTestCase):
    def test_the_engine_passes_every_check_from_several_threads(self):
        code, report, text = run(["engine", ENGINE, "--thread-safe", "--threads", "3"])
        self.assertAllOk(code, report)
        self.assertIn("count 20480", check(report, "Init")["found"])
        self.assertIn("3 threads", check(report, "threads")["found"])

    def test_without_a_thread_safety_claim_the_thread_check_is_skipped(self):
        code, report, _ = run(["engine", ENGINE])
        self.assertAllOk(code, report, allowed_skips=("threads",))
        self.assertIn("--thread-safe", check(report, "threads")["found"])

    def test_one_record_too_many_in_the_orders_is_caught(self):
        code, report, _ = run(["engine", OVERRUN, "--thread-safe"])
        # The thread check sees the same overrun on every thread's buffers.
        self.assertProblems(code, report, ["ExtractOrders", "threads"])
        found = check(report, "ExtractOrders")["found"]
        self.assertIn("byte 0 past the end of the orders buffer (245760 bytes)", found)

    def test_one_record_too_many_in_the_spectrum_is_caught_for_both_flags(self):
        code, report, _ = run(["engine", OVERRUN], env={"OVERRUN_ENGINE_BUFFER": "spectrum"})
        self.assertProblems(code, report, ["GenerateSpectrum", "GenerateSpectrum (flag 1)"])
        self.assertIn("past the end of the spectrum buffer", check(report, "GenerateSpectrum")["found"])

    def test_a_missing_library_and_missing_entry_points_are_problems_and_the_rest_is_skipped(self):
        code, report, _ = run(["engine", os.path.join(os.path.dirname(OVERRUN), "NoSuchEngine.dll")])
        self.assertProblems(code, report, ["library"])
        self.assertIn("does not load", check(report, "library")["found"])
        code, report, _ = run(["engine", PARTIAL])
        self.assertProblems(code, report, ["six entry points"])
        found = check(report, "six entry points")["found"]
        self.assertIn("2 of 6 found", found)
        for name in ("ZantrelCalibrate", "ZantrelExtractOrders", "ZantrelSaveCalibration", "ZantrelGenerateSpectrum"):
            self.assertIn(name, found)
        self.assertEqual(check(report, "Init")["status"], "skipped")

class UsageTest(unittest.TestCase):
    def test_usage_errors_exit_with_2_and_help_with_0(self):
        for args in ([], ["nonsense"], ["engine"], ["engine", ENGINE, "--threads", "1"], ["engine", ENGINE, "extra"]):
            with self.subTest(args=args):
                done = subprocess.run([CHECK] + args, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("usage", done.stderr)
        done = subprocess.run([CHECK, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertIn("zantrel_check engine LIBRARY", done.stdout)

    @unittest.skipUnless(os.environ.get("ZANTREL_TEST_32BIT") == "1", "the 64-bit build has every command")
    def test_the_32_bit_build_sends_install_and_camera_to_the_64_bit_one(self):
        done = subprocess.run([CHECK, "camera", "VKMCD64D.DLL"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn("commands of the 64-bit zantrel_check", done.stderr)


if __name__ == "__main__":
    unittest.main()
