#!/usr/bin/env python3
"""What INDI adds to an exposure: from setting CCD_EXPOSURE to the spectrum BLOB received by
a client on loopback, against the same work done in-process through the SDK by
zantrel_indi_baseline (camera frame, internal temperature, temperature shift,
ZantrelGenerateSpectrum), measured in the same run.
Target: INDI adds at most 20 ms.  Plain harness, not a test:

    indi_bench.py --bin <linux64 bin folder> --server-dir <linux32 bin folder> [--exposures N]
"""

import argparse
import os
import statistics
import subprocess
import sys

TARGET_MS = 20.0



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--server-dir", required=True)
    parser.add_argument("--exposures", type=int, default=30)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin)
    if not os.path.exists(os.path.join(bin_dir, "indi_zantrel")):
        print("indi_bench: no indi_zantrel in %s (libindi missing)" % bin_dir)
        return 0
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    scratch = os.path.join(os.path.dirname(bin_dir), "bench", "indi-scratch")
    os.makedirs(scratch, exist_ok=True)
    os.environ.update({"ZANTREL_TEST_BIN": bin_dir, "ZANTREL_TEST_SERVER_DIR": os.path.abspath(args.server_dir),
                       "ZANTREL_TEST_SCRATCH": scratch})
    sys.path.insert(0, os.path.join(root, "tests", "indi"))
    import indi_harness as h

    setup = h.Setup()
    try:
        # The SDK's own work, in a process of its own with the same private setup.
        result = subprocess.run([os.path.join(bin_dir, "zantrel_indi_baseline"), setup.config, str(args.exposures)],
                                env=setup.env, capture_output=True, text=True, timeout=600)
        lines = [line for line in result.stdout.splitlines() if line.startswith("RESULT ")]
        if result.returncode != 0 or not lines:
            print("indi_bench: the in-process baseline failed:\n" + result.stderr[-2000:])
            return 1
        sdk_ms = [float(t) for t in lines[0].split()[1:]]

        setup.start()
        if not setup.connect():
            print("indi_bench: the driver did not connect")
            return 1
        setup.client(os.path.join(setup.dir, "warm-up"), "--expose", "0", "--spectra", "2")
        # One exposure at a time, as an observer takes them: the last frame's transfer is over
        # before the next exposure starts.  Once with libindi's client as it comes, once with
        # Nagle's algorithm off on its connection.
        indi = {}
        for name, extra in (("default", []), ("nodelay", ["--nodelay"])):
            rc, stdout, stderr = setup.client(os.path.join(setup.dir, name), "--expose", "0", "--spectra",
                                              str(args.exposures), "--pause", "300", *extra, timeout=120)
            if rc != 0:
                print("indi_bench: the INDI exposures failed:\n" + stderr[-2000:])
                return 1
            indi[name] = [line[2] for line in h.spectra_lines(stdout)]
    finally:
        setup.close()

    sdk_median = statistics.median(sdk_ms)
    print("exposure, %d of each (median / min / max ms):" % args.exposures)
    print("  SDK in-process          %8.2f %8.2f %8.2f   (baseline)" % (sdk_median, min(sdk_ms), max(sdk_ms)))
    for name, label in (("default", "INDI, libindi client"), ("nodelay", "INDI, client no Nagle")):
        times = indi[name]
        median = statistics.median(times)
        print("  %-22s  %8.2f %8.2f %8.2f   (%.2f x baseline)" % (label, median, min(times), max(times),
                                                              median / sdk_median))
    for name, label in (("default", "libindi client"), ("nodelay", "client without Nagle")):
        added = statistics.median(indi[name]) - sdk_median
        print("  added by INDI, %-21s %7.2f ms (target <= %.0f ms): %s" % (
            label, added, TARGET_MS, "met" if added <= TARGET_MS else "missed"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
