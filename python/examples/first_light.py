#!/usr/bin/env python3
"""Initialises the Zantrel SDK, turns one camera frame into a spectrum and shuts down.

    first_light.py <instrument configuration file> [frame file] [--library PATH]

The frame file is a FITS image (read with astropy, when it is installed) or raw: 1024 x 1024
pixels, row after row, each a 32-bit signed little-endian integer (zantrel_instrument_tool
render ... writes both); without one a dark frame is used.  The `zantrel` module must be importable: put the installed SDK's lib/zantrel/python
folder on PYTHONPATH.
"""

import argparse
import sys

import zantrel

WAVELENGTH_UNIT_NM = 0.00001  # wavelength field of the simulated engine's spectrum records


def read_fits_frame(path):
    """The pixels of a FITS frame as 32-bit integers, row after row."""
    try:
        from astropy.io import fits
        import numpy
    except ImportError:
        sys.exit("%s is a FITS file; reading it needs astropy (python3-astropy)" % path)
    with fits.open(path) as hdus:
        data = hdus[0].data
        if data is None or data.shape != (zantrel.IMAGE_HEIGHT, zantrel.IMAGE_WIDTH):
            sys.exit("%s does not hold a 1024 x 1024 frame" % path)
        return numpy.ascontiguousarray(numpy.rint(data), dtype="<i4").tobytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("configuration", help="instrument configuration file")
    parser.add_argument("frame", nargs="?", help="1024 x 1024 frame file (32-bit pixels)")
    parser.add_argument("--library", help="path of the vkzantrel library")
    arguments = parser.parse_args()

    if arguments.frame:
        with open(arguments.frame, "rb") as file:
            image = file.read()
        if image.startswith(b"SIMPLE  ="):
            image = read_fits_frame(arguments.frame)
        elif len(image) != zantrel.IMAGE_WIDTH * zantrel.IMAGE_HEIGHT * 4:
            sys.exit("%s is not a 1024 x 1024 frame of 32-bit pixels" % arguments.frame)
        if sys.byteorder != "little":
            import array

            pixels = array.array("i", image)
            pixels.byteswap()
            image = pixels
    else:
        image = [0] * (zantrel.IMAGE_WIDTH * zantrel.IMAGE_HEIGHT)

    with zantrel.Zantrel(arguments.library) as sdk:
        try:
            count = sdk.init(zantrel.IMAGE_WIDTH, zantrel.IMAGE_HEIGHT, arguments.configuration)
            print("initialised: %d spectrum records" % count)
            spectrum = sdk.generate_spectrum(image)
            points = spectrum.points
            first, last = spectrum.values[0], spectrum.values[1]
            print("%d points from %.3f nm to %.3f nm" % (len(points), first, last))
            if len(points):
                brightest = max(points, key=lambda record: record[1])
                print(
                    "brightest at %.5f nm (order %d): %d"
                    % (brightest[0] * WAVELENGTH_UNIT_NM, brightest[2], brightest[1])
                )
            sdk.shutdown()
        except zantrel.ZantrelError as error:
            sys.exit("%s" % error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
