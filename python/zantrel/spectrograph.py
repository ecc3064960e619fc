"""The high level: a spectrograph session, its calibration and the spectra it gives.

    with zantrel.Spectrograph("zantrel.cfg") as spectrograph:
        calibration = spectrograph.calibrate("lamp.fits")
        spectrum = spectrograph.spectrum("star.fits")     # CCD-TEMP compensated
        print(spectrum.compensation)
        spectrum.to_fits("spectrum.fits")                 # specutils reads it back

Frames are file paths (FITS or raw), Frame objects, or arrays (2-D of the camera's shape,
or flat).  Spectra carry numpy arrays when numpy is installed (else lists), and astropy
quantities for wavelength and flux when astropy is installed.
"""

import math
import os
import tempfile
import warnings
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import errors, frames, locate

try:  # numpy is optional
    import numpy as _numpy
except ImportError:  # pragma: no cover - depends on the machine
    _numpy = None

# Units of the engine's records.
WAVELENGTH_UNIT_NM = 0.00001
MILLI = 0.001
# The flux the SDK gives: the counts under an order's profile, in the converter's units.
FLUX_UNIT = "adu"
# The blaze-corrected flux: counts per 0.01 nm, so that the orders join into one continuum.
BLAZE_CORRECTED_UNIT = "100 adu / nm"
# Blaze efficiencies below this are far out on an order's wing: left out when correcting.
BLAZE_FLOOR = 0.02

FrameLike = Union[str, "os.PathLike[str]", frames.Frame, Any]


def _astropy_units():
    try:
        from astropy import units
    except ImportError:
        return None
    return units


class OrderCalibration(NamedTuple):
    """One order's entry of a calibration: physical order number, status (0 fitted, 1 too
    few lamp lines, 2 its lines do not fit, 3 carried by the other orders), lamp lines
    used, RMS of the residuals in pixels, first and last wavelength (nm)."""

    order: int
    status: int
    lines: int
    rms_px: float
    first_nm: float
    last_nm: float


class Calibration:
    """The result of a calibration from a lamp frame: entries (the library's 20 records of
    14 ints), lines (lamp lines used in the fit), orders (OrderCalibration per order)."""

    def __init__(self, entries: Any, lines: int) -> None:
        self.entries = entries
        self.lines = int(lines)
        self.orders: List[OrderCalibration] = []
        for entry in entries:
            entry = [int(v) for v in entry]
            if entry[0] == 0:
                continue
            self.orders.append(
                OrderCalibration(
                    entry[0], entry[1], entry[2], entry[3] * MILLI, entry[4] * WAVELENGTH_UNIT_NM,
                    entry[5] * WAVELENGTH_UNIT_NM,
                )
            )

    @property
    def fitted(self) -> int:
        """The number of orders fitted (status 0) or carried by the solution (status 3)."""
        return sum(1 for o in self.orders if o.status in (0, 3))

    def __repr__(self) -> str:
        return "<Calibration: %d of %d orders, %d lamp lines>" % (self.fitted, len(self.orders), self.lines)


class MergedSpectrum:
    """A merged echelle spectrum, points in increasing wavelength.

    wavelength: nm (an astropy Quantity when astropy is installed, else floats);
    wavelength_nm: the same as plain floats; flux: flux_unit (a Quantity, or floats);
    flux_values: the plain floats; order: the physical echelle order of each point.
    first_wavelength, last_wavelength, step (nm per point), total_flux: the engine's
    summary values.  temperature: the frame's temperature (degrees Celsius, None when
    unknown); compensated, shift (columns, rows) and compensation (a sentence) say what the
    temperature compensation did.  records: the library's records, as it returned them.
    """

    def __init__(
        self,
        wavelength_nm: Sequence[float],
        flux: Sequence[float],
        order: Sequence[int],
        values: Sequence[float] = (),
        flux_unit: str = FLUX_UNIT,
        temperature: Optional[float] = None,
        compensated: bool = False,
        shift: Tuple[int, int] = (0, 0),
        compensation: str = "",
        records: Any = None,
        header: Optional[dict] = None,
    ) -> None:
        if _numpy is not None:
            self.wavelength_nm = _numpy.asarray(wavelength_nm, dtype=float)
            self.flux_values = _numpy.asarray(flux, dtype=float)
            self.order = _numpy.asarray(order, dtype=int)
        else:
            self.wavelength_nm = [float(v) for v in wavelength_nm]
            self.flux_values = [float(v) for v in flux]
            self.order = [int(v) for v in order]
        if not (len(self.wavelength_nm) == len(self.flux_values) == len(self.order)):
            raise ValueError("wavelength, flux and order must have one value per point")
        values = list(values) + [math.nan] * (4 - len(values))
        self.first_wavelength, self.last_wavelength, self.step, self.total_flux = (float(v) for v in values[:4])
        self.flux_unit = flux_unit
        self.temperature = temperature
        self.compensated = compensated
        self.shift = shift
        self.compensation = compensation
        self.records = records
        self.header = dict(header or {})

    def __len__(self) -> int:
        return len(self.wavelength_nm)

    def __repr__(self) -> str:
        if not len(self):
            return "<MergedSpectrum: no points>"
        return "<MergedSpectrum: %d points, %.3f to %.3f nm, orders %d to %d>" % (
            len(self), self.wavelength_nm[0], self.wavelength_nm[-1], min(self.order), max(self.order))

    @property
    def wavelength(self) -> Any:
        """The wavelengths in nm: an astropy Quantity when astropy is installed."""
        units = _astropy_units()
        if units is None or _numpy is None:
            return self.wavelength_nm
        return units.Quantity(self.wavelength_nm, units.nm)

    @property
    def flux(self) -> Any:
        """The flux in flux_unit: an astropy Quantity when astropy is installed."""
        units = _astropy_units()
        if units is None or _numpy is None:
            return self.flux_values
        return units.Quantity(self.flux_values, units.Unit(self.flux_unit))

    @property
    def orders(self) -> List[int]:
        """The physical orders the points come from, in increasing number."""
        return sorted(set(int(o) for o in self.order))

    # --- blaze correction ------------------------------------------------------------------

    def blaze_corrected(self, grating_constant: float) -> "MergedSpectrum":
        """The spectrum with each point's flux divided by its order's blaze efficiency and
        its dispersion, in counts per 0.01 nm: the orders join into one continuum.

        grating_constant: nm (order m has its blaze wavelength at grating_constant / m);
        Spectrograph.blaze_corrected() takes it from the configuration file.  The
        dispersion is the spacing of the order's own points.  Points far out on an order's
        blaze wing (efficiency below 2 %) are left out.  Needs numpy."""
        if _numpy is None:
            raise ImportError("blaze correction needs numpy (python3-numpy)")
        np = _numpy
        wavelength, flux, order = self.wavelength_nm, self.flux_values, self.order
        keep = np.zeros(len(self), dtype=bool)
        corrected = np.zeros(len(self))
        for m in np.unique(order):
            index = np.nonzero(order == m)[0]
            if len(index) < 3:
                continue
            dispersion = _dispersion_per_column(wavelength[index])
            centre = grating_constant / m
            blaze = np.sinc(m * (wavelength[index] - centre) / centre) ** 2
            good = blaze > BLAZE_FLOOR
            corrected[index] = flux[index] / (blaze * dispersion / 0.01)
            keep[index] = good
        return MergedSpectrum(
            wavelength[keep], corrected[keep], order[keep], self._values_of(wavelength[keep], corrected[keep]),
            BLAZE_CORRECTED_UNIT, self.temperature, self.compensated, self.shift, self.compensation, None,
            dict(self.header, ZBLAZE=(True, "divided by the blaze and dispersion")),
        )

    @staticmethod
    def _values_of(wavelength: Any, flux: Any) -> List[float]:
        if not len(wavelength):
            return [math.nan] * 4
        step = (wavelength[-1] - wavelength[0]) / (len(wavelength) - 1) if len(wavelength) > 1 else 0.0
        return [float(wavelength[0]), float(wavelength[-1]), float(step), float(sum(flux))]

    # --- out -------------------------------------------------------------------------------

    def to_specutils(self) -> Any:
        """The spectrum as specutils' Spectrum1D (needs specutils, python3-specutils); the
        header keywords go into its meta."""
        try:
            from specutils import Spectrum1D
        except ImportError as error:
            raise ImportError("to_specutils() needs specutils (python3-specutils): %s" % error) from error

        meta = {"header": dict(self.header), "order": self.order}
        return Spectrum1D(spectral_axis=self.wavelength, flux=self.flux, meta=meta)

    def to_fits(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the spectrum as the SDK writes spectrum.fits (needs astropy): the flux as
        a 1-D image with its wavelength solution, the table SPECTRUM (WAVELENGTH in nm,
        FLUX, ORDER) and, for unevenly spaced points, the wavelength table WCS-TAB.  The
        file replaces path only when complete."""
        hdus = self.to_hdulist()
        path = os.fspath(path)
        folder = os.path.dirname(os.path.abspath(path))
        handle, temporary = tempfile.mkstemp(prefix=".spectrum-", suffix=".fits", dir=folder)
        try:
            with os.fdopen(handle, "wb") as file:
                hdus.writeto(file)
            os.chmod(temporary, 0o644)
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise

    def to_hdulist(self) -> Any:
        """The FITS file of to_fits() as an astropy HDUList."""
        try:
            import numpy as np
            from astropy.io import fits
            from astropy import units
        except ImportError as error:
            raise ImportError("writing FITS needs numpy and astropy (python3-astropy): %s" % error) from error

        n = len(self)
        if n == 0:
            raise ValueError("no spectrum points to write")
        wavelength = np.asarray(self.wavelength_nm, dtype=float)
        flux = np.asarray(self.flux_values, dtype=float)
        order = np.asarray(self.order, dtype=np.int32)
        if not np.all(np.isfinite(wavelength)) or np.any(np.diff(wavelength) <= 0):
            raise ValueError("spectrum wavelengths must increase")
        unit = units.Unit(self.flux_unit).to_string("fits")
        step = (wavelength[-1] - wavelength[0]) / (n - 1) if n > 1 else 0.0
        linear = n >= 2 and bool(np.all(np.abs(wavelength[0] + step * np.arange(n) - wavelength) <= 1e-9))

        primary = fits.PrimaryHDU(flux)
        h = primary.header
        h["INSTRUME"] = (str(self.header.get("INSTRUME", "Zantrel")), "instrument")
        h["ORIGIN"] = ("Zantrel SDK", "software that wrote this file")
        h["DATE"] = (_utc_now(), "[UTC] file creation time")
        for key, comment in (("DATE-OBS", "[UTC] start of the exposure"), ("EXPTIME", "[s] exposure time"),
                             ("IMAGETYP", "frame type of the exposure")):
            if key in self.header:
                h[key] = (self.header[key], comment)
        h["BUNIT"] = (unit, "unit of the flux")
        h["WCSAXES"] = (1, "one world coordinate: wavelength")
        h["SPECSYS"] = ("TOPOCENT", "wavelengths as measured at the instrument")
        h["CUNIT1"] = ("nm", "wavelength unit")
        if linear:
            h["CTYPE1"] = ("WAVE", "wavelength, linear in the pixel")
            h["CRPIX1"] = (1.0, "reference pixel")
            h["CRVAL1"] = (float(wavelength[0]), "[nm] wavelength of the reference pixel")
            h["CDELT1"] = (float(step), "[nm] wavelength step per pixel")
        else:
            h["CTYPE1"] = ("WAVE-TAB", "wavelength, tabulated per pixel")
            h["CRPIX1"] = (1.0, "reference pixel")
            h["CRVAL1"] = (1.0, "index of the reference pixel in the table")
            h["CDELT1"] = (1.0, "index step per pixel")
            h["PS1_0"] = ("WCS-TAB", "extension holding the wavelength table")
            h["PS1_1"] = ("COORDS", "column of the wavelengths")
        h["NPOINTS"] = (n, "points of the merged spectrum")
        h["ORDMIN"] = (int(order.min()), "lowest echelle order")
        h["ORDMAX"] = (int(order.max()), "highest echelle order")
        if self.temperature is not None:
            h["CCD-TEMP"] = (float(self.temperature), "[C] internal temperature")
        h["ZCOMPENS"] = (bool(self.compensated), "frame shifted back for the temperature drift")
        h["ZHSHIFT"] = (int(self.shift[0]), "[pix] horizontal shift applied")
        h["ZVSHIFT"] = (int(self.shift[1]), "[pix] vertical shift applied")
        if "ZBLAZE" in self.header:
            h["ZBLAZE"] = self.header["ZBLAZE"]

        table = fits.BinTableHDU.from_columns(
            [
                fits.Column(name="WAVELENGTH", format="D", unit="nm", array=wavelength),
                fits.Column(name="FLUX", format="D", unit=unit, array=flux),
                fits.Column(name="ORDER", format="J", array=order),
            ],
            name="SPECTRUM",
        )
        table.header["INSTRUME"] = (h["INSTRUME"], "instrument")
        table.header["SPECSYS"] = ("TOPOCENT", "wavelengths as measured at the instrument")
        table.header.add_comment("One row per point of the merged spectrum, in increasing wavelength;")
        table.header.add_comment("ORDER is the physical echelle order the point was taken from.")
        hdus = [primary, table]
        if not linear:
            coords = fits.Column(name="COORDS", format="%dD" % n, unit="nm", dim="(1,%d)" % n,
                                 array=wavelength.reshape(1, n, 1))
            hdus.append(fits.BinTableHDU.from_columns([coords], name="WCS-TAB"))
        return fits.HDUList(hdus)


def _dispersion_per_column(wavelength: Any) -> Any:
    """nm per column along one order from its points, one per column but where a column had
    no flux: a spacing that spans such a gap is divided by the columns it spans."""
    np = _numpy
    spacing = np.diff(wavelength)
    window = min(9, len(spacing))
    padded = np.pad(spacing, (window // 2, window - 1 - window // 2), mode="edge")
    typical = np.median(np.lib.stride_tricks.sliding_window_view(padded, window), axis=1)
    spacing = spacing / np.maximum(1.0, np.rint(spacing / typical))
    # At each point: the mean of the spacings on either side.
    return np.concatenate(([spacing[0]], 0.5 * (spacing[:-1] + spacing[1:]), [spacing[-1]]))


def _utc_now() -> str:
    import datetime

    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03d" % (now.microsecond // 1000)


def _configuration_value(path: str, key: str) -> Optional[str]:
    """The value of a "Key=value" line of an instrument configuration file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            for line in file:
                line = line.strip()
                if line.startswith(("//", "#")) or "=" not in line:
                    continue
                name, value = line.split("=", 1)
                if name.strip() == key:
                    return value.strip()
    except OSError:
        return None
    return None


class Compensation(NamedTuple):
    """What Spectrograph.compensate() did: frame (the frame as shifted), temperature
    (degrees Celsius, None when unknown), compensated, shift (columns, rows), text."""

    frame: frames.Frame
    temperature: Optional[float]
    compensated: bool
    shift: Tuple[int, int]
    text: str


class Spectrograph:
    """A session with the spectrograph: initialises the SDK with the instrument
    configuration file, and shuts it down at the end of a with block (or close()).

    config: the instrument configuration file.  camera_sdk: the camera SDK's folder (by
    default the installed SDK's, see zantrel.find_camera_sdk).  library: the vkzantrel
    library (by default the installed SDK's).  width, height: the camera's image size.
    The library keeps one state per process: open one Spectrograph at a time.
    """

    def __init__(
        self,
        config: Union[str, "os.PathLike[str]"],
        camera_sdk: Optional[Union[str, "os.PathLike[str]"]] = None,
        library: Optional[Union[str, "os.PathLike[str]"]] = None,
        width: int = 1024,
        height: int = 1024,
    ) -> None:
        from . import Zantrel

        self.config = os.path.abspath(os.fspath(config))
        self.width = int(width)
        self.height = int(height)
        self.sdk = Zantrel(library=library, camera_sdk=camera_sdk)
        self.element_count = 0
        self.compensation_available = False
        self.calibration: Optional[Calibration] = None
        self._open = False

    # --- life cycle ------------------------------------------------------------------------

    def open(self) -> "Spectrograph":
        """Initialises the SDK (ZantrelInit).  Raises the ZantrelError of the cause."""
        if self._open:
            return self
        if not os.path.isfile(self.config):
            raise errors.InstrumentFilesError(
                "ZantrelInit", errors.ERROR, "the configuration file %s does not exist" % self.config)
        from . import TemperatureCalibrationWarning

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", TemperatureCalibrationWarning)
            try:
                self.element_count = self.sdk.init(self.width, self.height, self.config)
            except errors.ServerError as error:
                sdk = locate.find_sdk()
                server = sdk.server if sdk is not None else None
                if server is not None:
                    raise errors.ServerError(error.function, error.code, fix=error.fix.replace(
                        "<prefix>/lib/zantrel/server/IFZantrel", server)) from None
                raise
        self.compensation_available = not any(issubclass(w.category, TemperatureCalibrationWarning) for w in caught)
        for w in caught:
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
        self._open = True
        return self

    def close(self) -> None:
        """Shuts the SDK down (ZantrelShutdown)."""
        if self._open:
            self._open = False
            self.sdk.shutdown()

    def __enter__(self) -> "Spectrograph":
        return self.open()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _require_open(self, function: str) -> None:
        if not self._open:
            raise errors.NotInitializedError(function, errors.NOT_INITIALIZED)

    # --- frames ----------------------------------------------------------------------------

    def frame(self, frame: FrameLike) -> frames.Frame:
        """A Frame of a path (FITS or raw), a Frame, or an array of the camera's size."""
        if isinstance(frame, frames.Frame):
            return frame
        if isinstance(frame, (str, os.PathLike)):
            return frames.read_frame(frame, self.width, self.height)
        if getattr(frame, "shape", None) is not None and len(frame.shape) == 2:
            return frames.Frame(frame, frame.shape[1], frame.shape[0])
        return frames.Frame(frame, self.width, self.height)

    def _image(self, frame: frames.Frame) -> Any:
        if (frame.width, frame.height) != (self.width, self.height):
            raise ValueError("the frame is %d x %d, the camera's images %d x %d" % (
                frame.width, frame.height, self.width, self.height))
        return frame.pixels

    # --- calibration and spectra -----------------------------------------------------------

    def calibrate(self, lamp: FrameLike, label: str = "lamp", min_lines: int = 0) -> Calibration:
        """Calibrates the wavelength scale from a frame of the calibration lamp
        (ZantrelCalibrate).  label: kept with the calibration; min_lines: the fewest lamp
        lines an order must have (0: the engine's default).  Raises CalibrationError when
        the engine could not calibrate; the calibration in use then stays as it was."""
        self._require_open("ZantrelCalibrate")
        frame = self.frame(lamp)
        result = self.sdk.calibrate(self._image(frame), label, min_lines)
        self.calibration = Calibration(result.entries, result.calibration_value)
        return self.calibration

    def compensate(self, frame: FrameLike, temperature: Optional[float] = None) -> "Compensation":
        """The frame shifted back for its temperature drift from the calibration's
        temperature (ZantrelImageTemperatureAdjust): temperature (degrees Celsius) when
        given, else the frame's CCD-TEMP.  Returns Compensation(frame, temperature,
        compensated, shift, text): the shifted Frame, of the camera's shape, and what was
        done.  A frame whose temperature is unknown comes back as it is, with a
        TemperatureUnknownWarning; so does any frame when the instrument has no usable
        temperature calibration."""
        self._require_open("ZantrelImageTemperatureAdjust")
        frame = self.frame(frame)
        image = self._image(frame)
        if temperature is None:
            temperature = frame.temperature
            source = "the frame's CCD-TEMP"
        else:
            source = "the temperature given"
        if temperature is None:
            frames.warn_temperature_unknown(frame)
            return Compensation(frame, None, False, (0, 0), "temperature unknown (no CCD-TEMP): not compensated")
        if not self.compensation_available:
            text = "%.2f C (%s), not compensated: the instrument has no usable temperature calibration" % (
                temperature, source)
            warnings.warn("%s: %s" % (frame.path or "frame", text), frames.TemperatureUnknownWarning, stacklevel=3)
            return Compensation(frame, temperature, False, (0, 0), text)
        calibrated = self.sdk.saved_calibration_temperature()
        adjusted = self.sdk.image_temperature_adjust(image, temperature)
        shift = (adjusted.horizontal_shift, adjusted.vertical_shift)
        if abs(temperature - calibrated) < 0.5:
            text = "%.2f C (%s), within half a degree of the calibration's %.2f C: no shift needed" % (
                temperature, source, calibrated)
        else:
            text = "compensated for %.2f C (%s) against the calibration's %.2f C: shifted by %d columns, %d rows" % (
                temperature, source, calibrated, shift[0], shift[1])
        shifted = frames.Frame(adjusted.image, frame.width, frame.height, temperature, frame.header, frame.path)
        return Compensation(shifted, temperature, True, shift, text)

    def spectrum(self, frame: FrameLike, temperature: Optional[float] = None) -> MergedSpectrum:
        """The merged spectrum of a frame: compensate(frame, temperature), then
        ZantrelGenerateSpectrum.  The spectrum's compensation says what the temperature
        compensation did."""
        self._require_open("ZantrelGenerateSpectrum")
        done = self.compensate(frame, temperature)
        result = self.sdk.generate_spectrum(done.frame.pixels)
        header = {k: done.frame.header[k] for k in ("DATE-OBS", "EXPTIME", "IMAGETYP", "INSTRUME")
                  if k in done.frame.header}
        return _merged(result, done.temperature, done.compensated, done.shift, done.text, header)

    def blaze_corrected(self, spectrum: MergedSpectrum) -> MergedSpectrum:
        """spectrum.blaze_corrected() with the grating constant of the configuration file
        (GratingConstant)."""
        value = _configuration_value(self.config, "GratingConstant")
        if value is None:
            raise ValueError("%s names no GratingConstant: give it to MergedSpectrum.blaze_corrected()" % self.config)
        return spectrum.blaze_corrected(float(value))

    # --- temperature -----------------------------------------------------------------------

    @property
    def calibration_temperature(self) -> Optional[float]:
        """The temperature of the instrument's calibration, degrees Celsius (None: none)."""
        self._require_open("ZantrelGetSavedCalibrationTemperature")
        value = self.sdk.saved_calibration_temperature()
        return None if value == 999.0 else value

    def internal_temperature(self) -> Optional[float]:
        """The spectrograph's internal temperature now, degrees Celsius (None: no valid
        reading).  Raises CameraSdkMissingError when the library has no camera SDK."""
        self._require_open("ZantrelGetInternalTemperature")
        value = self.sdk.internal_temperature()
        return None if value == 999.0 else value

    def save_calibration(self, temperature: float) -> bool:
        """Saves the engine's calibration with its temperature (ZantrelSaveCalibration);
        False when the temperature equals the stored one."""
        self._require_open("ZantrelSaveCalibration")
        return self.sdk.save_calibration(temperature)


def _merged(result: Any, temperature: Optional[float], compensated: bool, shift: Tuple[int, int], text: str,
            header: dict) -> MergedSpectrum:
    records = result.points
    if _numpy is not None and isinstance(records, _numpy.ndarray):
        records = records[records[:, 0] != 0]
        wavelength = records[:, 0] * WAVELENGTH_UNIT_NM
        flux = records[:, 1].astype(float)
        order = records[:, 2]
    else:
        records = [r for r in records if r[0] != 0]
        wavelength = [r[0] * WAVELENGTH_UNIT_NM for r in records]
        flux = [float(r[1]) for r in records]
        order = [r[2] for r in records]
    return MergedSpectrum(wavelength, flux, order, result.values, FLUX_UNIT, temperature, compensated, shift, text,
                          result.records, header)
