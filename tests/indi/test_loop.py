"""Exposures in a loop (ZANTREL_TEST_LOOP_SECONDS, about a minute in CI) with flat memory in
indiserver, the driver and the compatibility server."""

import os
import time
import unittest

import indi_harness as h

SECONDS = float(os.environ.get("ZANTREL_TEST_LOOP_SECONDS", "60"))
# Growth allowed from the end of the warm-up to the end of the loop, per process.  Each
# process stays within some tens of KiB over hundreds of exposures; the margin is for page
# accounting on a busy machine.  A frame kept per exposure fails this at the first one, the
# frame buffers fragmenting the driver's heap (some 25 KiB per exposure) within a minute.
ALLOWED_GROWTH_KIB = 3 * 1024


class Loop(unittest.TestCase):
    def test_memory_stays_flat(self):
        s = h.Setup().start()
        try:
            self.assertTrue(s.connect())
            processes = {"indiserver": s.process.pid, "driver": s.driver_pid(),
                         "compatibility server": s.compatibility_servers()[0]}

            def sample():
                return {name: h.process_memory_kib(pid) for name, pid in processes.items()}

            # Warm-up: the first exposures allocate what every later one reuses.
            rc, _, stderr = s.client(os.path.join(s.dir, "warm-up"), "--expose", "0.1", "--spectra", "5")
            self.assertEqual(rc, 0, stderr)
            before = sample()
            deadline = time.monotonic() + SECONDS
            exposures = 0
            while time.monotonic() < deadline:
                rc, stdout, stderr = s.client(os.path.join(s.dir, "loop"), "--expose", "0.1", "--spectra", "10",
                                              timeout=120)
                self.assertEqual(rc, 0, stderr)
                exposures += len(h.spectra_lines(stdout))
            after = sample()
            print("\n%d exposures in %.0f s" % (exposures, SECONDS))
            for name in processes:
                self.assertIsNotNone(after[name], "%s is gone" % name)
                growth = after[name][0] - before[name][0]
                print("  %-22s RSS %7d KiB -> %7d KiB (%+d KiB), PSS %+d KiB" % (
                    name, before[name][0], after[name][0], growth, after[name][1] - before[name][1]))
                self.assertLess(growth, ALLOWED_GROWTH_KIB, name)
            self.assertGreater(exposures, 10)
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
