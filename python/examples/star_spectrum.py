#!/usr/bin/env python3
"""From a lamp frame and a star frame to a plotted, blaze-corrected spectrum.

    star_spectrum.py <configuration file> <lamp frame> <star frame> [--out FOLDER] [--show]

Calibrates the wavelength scale from the lamp, takes the star's merged spectrum (its FITS
header's CCD-TEMP compensated), divides each order by its blaze, and writes into FOLDER
(default: the current folder) spectrum.fits (the spectrum as the SDK gives it, which
specutils reads with Spectrum1D.read), spectrum_blaze.fits and spectrum.png (both spectra
plotted).  --show opens the plot in a window as well.  Needs numpy and matplotlib
(python3-numpy, python3-matplotlib) and astropy for the files (python3-astropy).

Each "# %%" block below is one cell of a notebook.
"""

# %% The frames and the folder for the results
import argparse
import os
import sys

import zantrel

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("configuration")
parser.add_argument("lamp")
parser.add_argument("star")
parser.add_argument("--out", default=".")
parser.add_argument("--show", action="store_true")
arguments = parser.parse_args()
os.makedirs(arguments.out, exist_ok=True)

# %% Calibrate from the lamp, then take the star's spectrum
try:
    with zantrel.Spectrograph(arguments.configuration) as spectrograph:
        calibration = spectrograph.calibrate(arguments.lamp)
        print("calibration: %d of %d orders fitted, %d lamp lines" % (
            calibration.fitted, len(calibration.orders), calibration.lines))
        spectrum = spectrograph.spectrum(arguments.star)
        print("temperature: %s" % spectrum.compensation)
        corrected = spectrograph.blaze_corrected(spectrum)
except zantrel.ZantrelError as error:
    sys.exit(str(error))
print("spectrum: %d points from %.3f to %.3f nm, orders %d to %d" % (
    len(spectrum), spectrum.first_wavelength, spectrum.last_wavelength, min(spectrum.orders), max(spectrum.orders)))

# %% Save both spectra as FITS
spectrum.to_fits(os.path.join(arguments.out, "spectrum.fits"))
corrected.to_fits(os.path.join(arguments.out, "spectrum_blaze.fits"))

# %% Plot: the extracted flux of each order, and the blaze-corrected spectrum
import matplotlib  # noqa: E402

if not arguments.show:
    matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

figure, (top, bottom) = plt.subplots(2, 1, figsize=(11, 7), sharex=True)
for m in spectrum.orders:
    points = spectrum.order == m
    top.plot(spectrum.wavelength_nm[points], spectrum.flux_values[points], linewidth=0.6)
top.set_ylabel("extracted flux (adu)")
top.set_title("Merged spectrum, one colour per order (%d to %d)" % (min(spectrum.orders), max(spectrum.orders)))
bottom.plot(corrected.wavelength_nm, corrected.flux_values, color="black", linewidth=0.5)
bottom.set_ylabel("flux (adu per 0.01 nm)")
bottom.set_xlabel("wavelength (nm)")
bottom.set_title("Blaze-corrected, adu per 0.01 nm")
figure.tight_layout()
figure.savefig(os.path.join(arguments.out, "spectrum.png"), dpi=100)
print("written: %s" % ", ".join(os.path.join(arguments.out, name)
                                for name in ("spectrum.fits", "spectrum_blaze.fits", "spectrum.png")))
if arguments.show:
    plt.show()
