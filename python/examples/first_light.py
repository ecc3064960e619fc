#!/usr/bin/env python3
"""Initialises the Zantrel SDK, turns one camera frame into a spectrum and shuts down.

    first_light.py <instrument configuration file> [frame file] [--lamp FILE] [--library PATH]

The frame file is a FITS image (read with astropy when it is installed, else by the
package's own reader) or raw: 1024 x 1024 pixels, row after row, each a 32-bit signed
little-endian integer (zantrel_instrument_tool render ... writes both).  A FITS frame's
CCD-TEMP is its temperature: the frame is compensated for it, and the output says so; a raw
frame's temperature is unknown.  --lamp calibrates from a lamp frame first.  Without a frame
a dark frame is used.  The `zantrel` package must be importable: install it with pip from
the installed SDK's lib/zantrel/python folder, or put that folder on PYTHONPATH.
"""

import argparse
import sys
import warnings

import zantrel


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("configuration", help="instrument configuration file")
    parser.add_argument("frame", nargs="?", help="1024 x 1024 frame file (FITS or 32-bit raw pixels)")
    parser.add_argument("--lamp", help="a lamp frame to calibrate from first")
    parser.add_argument("--library", help="path of the vkzantrel library")
    arguments = parser.parse_args()

    try:
        if arguments.frame:
            frame = zantrel.read_frame(arguments.frame)
        else:
            frame = zantrel.Frame([0] * (1024 * 1024), 1024, 1024)
    except (OSError, ValueError) as error:
        sys.exit(str(error))

    try:
        with zantrel.Spectrograph(arguments.configuration, library=arguments.library) as spectrograph:
            print("initialised: %d spectrum records" % spectrograph.element_count)
            if arguments.lamp:
                calibration = spectrograph.calibrate(arguments.lamp)
                print("calibrated: %d of %d orders, %d lamp lines" % (
                    calibration.fitted, len(calibration.orders), calibration.lines))
            with warnings.catch_warnings():
                # The spectrum's compensation line below says the same.
                warnings.simplefilter("ignore", zantrel.TemperatureUnknownWarning)
                spectrum = spectrograph.spectrum(frame)
            print("temperature: %s" % spectrum.compensation)
            print("%d points from %.3f nm to %.3f nm" % (len(spectrum), spectrum.first_wavelength,
                                                         spectrum.last_wavelength))
            if len(spectrum):
                flux = list(spectrum.flux_values)
                brightest = max(range(len(flux)), key=flux.__getitem__)
                print("brightest at %.5f nm (order %d): %d" % (
                    spectrum.wavelength_nm[brightest], spectrum.order[brightest], flux[brightest]))
    except zantrel.ZantrelError as error:
        # The error names the cause (23001: the engine is in use by another application) and
        # the likely fix.
        sys.exit("%s" % error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
