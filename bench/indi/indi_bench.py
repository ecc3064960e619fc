#!/usr/bin/env python3
"""What INDI adds to an exposure: from setting CCD_EXPOSURE to the spectrum BLOB received by
a client, against the same work done in-process through the SDK by zantrel_indi_baseline
(camera frame, internal temperature, temperature shift, ZantrelGenerateSpectrum), measured
in the same run (before and after the INDI exposures, on a shared machine whose load drifts),
with the same pause between exposures.
Target: INDI adds at most 20 ms on loopback.  The verdict is on what each exposure took at the
client beyond the driver's own time in the SDK for that same exposure (the driver reports it
as ZANTREL_SPECTRUM_INFO.SDK_MS), which the swings of the SDK's time from one exposure to the
next do not blur; the comparison with the separate in-process run is printed beside it.
Plain harness, not a test:

    indi_bench.py --bin <linux64 bin folder> --server-dir <linux32 bin folder> [--exposures N]

Three clients on libindi's client library: as it comes, on TCP; on TCP with Nagle's
algorithm off on its connection, as a client that cares for latency sets it; and through
indiserver's local socket, where BLOBs come as shared memory instead of base64.  For each,
the request's own round trip is shown too: the time until the client sees CCD_EXPOSURE turn
Busy, which the driver answers as soon as the request reaches it.
"""

import argparse
import os
import statistics
import subprocess
import sys

TARGET_MS = 20.0
ROUNDS = 3  # the clients take turns, so that a change in the machine's load hits all alike
# One exposure at a time, as an observer takes them: the last frame's transfer is over before
# the next exposure starts.  The in-process baseline pauses as long between its rounds: an
# exposure after a pause finds colder caches and sleeping processes, INDI or not.
PAUSE_MS = 300
CLIENTS = (("default", "libindi client, TCP", [], False),
           ("nodelay", "client without Nagle", ["--nodelay"], False),
           ("local", "local socket client", [], True))


def baseline(bin_dir, setup, count, pause_ms=PAUSE_MS):
    """The SDK's own work, in a process of its own with the same private setup."""
    result = subprocess.run([os.path.join(bin_dir, "zantrel_indi_baseline"), setup.config, str(count), str(pause_ms)],
                            env=setup.env, capture_output=True, text=True, timeout=600)
    lines = [line for line in result.stdout.splitlines() if line.startswith("RESULT ")]
    if result.returncode != 0 or not lines:
        raise RuntimeError("the in-process baseline failed:\n" + result.stderr[-2000:])
    return [float(t) for t in lines[0].split()[1:]]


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

    per_round = max(1, (args.exposures + ROUNDS - 1) // ROUNDS)
    setup = h.Setup()
    sdk_ms = []
    total = {name: [] for name, *_ in CLIENTS}
    busy = {name: [] for name, *_ in CLIENTS}
    over_sdk = {name: [] for name, *_ in CLIENTS}
    try:
        sdk_ms += baseline(bin_dir, setup, (args.exposures + 1) // 2)
        setup.start()
        if not setup.connect():
            print("indi_bench: the driver did not connect")
            return 1
        setup.client(os.path.join(setup.dir, "warm-up"), "--expose", "0", "--spectra", "2")
        for _ in range(ROUNDS):
            for name, _, extra, local in CLIENTS:
                rc, stdout, stderr = setup.client(os.path.join(setup.dir, name), "--expose", "0", "--spectra",
                                                  str(per_round), "--pause", str(PAUSE_MS), *extra, timeout=120, local=local)
                if rc != 0:
                    print("indi_bench: the INDI exposures (%s) failed:\n%s" % (name, stderr[-2000:]))
                    return 1
                lines = h.spectra_lines(stdout)
                total[name] += [line[2] for line in lines]
                busy[name] += [line[3] for line in lines if line[3] is not None and line[3] >= 0]
                over_sdk[name] += [line[2] - line[4] for line in lines if line[4] is not None and line[4] >= 0]
        setup.stop()
        sdk_ms += baseline(bin_dir, setup, args.exposures // 2)
        back_to_back_ms = baseline(bin_dir, setup, args.exposures, pause_ms=0)
    except RuntimeError as e:
        print("indi_bench: %s" % e)
        return 1
    finally:
        setup.close()

    sdk_median = statistics.median(sdk_ms)
    print("exposure, %d of each (median / min / max ms):" % args.exposures)
    def row(label, times, note):
        print("  %-27s %8.2f %8.2f %8.2f   (%s)" % (label, statistics.median(times), min(times), max(times), note))

    row("SDK in-process", sdk_ms, "baseline, %d ms apart like the INDI exposures" % PAUSE_MS)
    row("SDK in-process, no pause", back_to_back_ms, "for comparison")
    for name, label, *_ in CLIENTS:
        request = "%.2f ms" % statistics.median(busy[name]) if busy[name] else "not seen"
        row("INDI, " + label, total[name], "%.2f x baseline; request round trip %s" % (
            statistics.median(total[name]) / sdk_median, request))
    for name, label, *_ in CLIENTS:
        if not over_sdk[name]:
            print("  added by INDI, %-21s the driver's SDK time did not come" % label)
            continue
        added = statistics.median(over_sdk[name])
        print("  added by INDI, %-21s %7.2f ms (target <= %.0f ms): %s   (median over the same exposure's SDK time;"
              " %.2f ms over the in-process run, %.2f ms over it without pause)" % (
                  label, added, TARGET_MS, "met" if added <= TARGET_MS else "missed",
                  statistics.median(total[name]) - sdk_median,
                  statistics.median(total[name]) - statistics.median(back_to_back_ms)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
