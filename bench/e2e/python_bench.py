"""The Python module's ZantrelGenerateSpectrum against the C call, in one process (run by
zantrel_e2e_bench).  Writes one line per case to --out: name, best and median in ms."""

import argparse
import ctypes
import os
import sys
import time


def measure(call, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append((time.perf_counter() - start) * 1000.0)
    times.sort()
    return times[0], times[len(times) // 2]


def main():
    parser = argparse.ArgumentParser()
    for name in ("--python-dir", "--library", "--config", "--image", "--out"):
        parser.add_argument(name, required=True)
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()
    sys.path.insert(0, args.python_dir)
    import numpy
    import zantrel

    with open(args.image, "rb") as f:
        raw = f.read()
    sdk = zantrel.Zantrel(args.library)
    count = sdk.init(1024, 1024, args.config)
    frame = numpy.frombuffer(raw, dtype=numpy.int32).copy()

    dll = sdk._dll
    image = (ctypes.c_int32 * (1024 * 1024)).from_buffer_copy(raw)
    spectrum = (ctypes.c_int32 * (count * 3))()
    value = ctypes.c_int32(0)
    values = (ctypes.c_double * 4)()

    def c_call():
        if dll.ZantrelGenerateSpectrum(image, spectrum, ctypes.byref(value), values) != zantrel.SUCCESS:
            raise RuntimeError("ZantrelGenerateSpectrum failed")

    # The high level on the same session: a frame of known shape and no temperature (so no
    # compensation call), to the merged spectrum's float arrays.
    import warnings

    warnings.simplefilter("ignore", zantrel.TemperatureUnknownWarning)
    spectrograph = zantrel.Spectrograph(args.config, library=args.library).open()
    framed = zantrel.Frame(frame.reshape(1024, 1024), 1024, 1024)

    cases = [("c", c_call), ("bytes", lambda: sdk.generate_spectrum(raw)), ("numpy", lambda: sdk.generate_spectrum(frame)),
             ("Spectrograph.spectrum", lambda: spectrograph.spectrum(framed))]
    for _, call in cases:  # warm-up
        for _ in range(5):
            call()
    lines = []
    # Interleaved rounds, so that a busy moment of the machine falls on every case alike.
    results = {name: [] for name, _ in cases}
    rounds = 10
    for _ in range(rounds):
        for name, call in cases:
            results[name].append(measure(call, args.runs // rounds))
    for name, _ in cases:
        best = min(r[0] for r in results[name])
        median = sorted(r[1] for r in results[name])[rounds // 2]
        lines.append("%s %.4f %.4f\n" % (name, best, median))
    sdk.shutdown()
    with open(args.out, "w") as out:
        out.writelines(lines)


if __name__ == "__main__":
    main()
