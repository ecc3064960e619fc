"""The Zantrel SDK for Python.

Two layers:

- The high level, for scripts and notebooks: Spectrograph(config) as a context manager,
  calibrate(lamp), spectrum(frame) giving a MergedSpectrum with float wavelengths in nm,
  flux and order arrays, FITS frames in (their CCD-TEMP compensated) and spectra out as
  FITS or specutils' Spectrum1D.  See zantrel.spectrograph.

      with zantrel.Spectrograph("zantrel.cfg") as spectrograph:
          spectrograph.calibrate("lamp.fits")
          spectrum = spectrograph.spectrum("star.fits")
          spectrum.to_fits("spectrum.fits")

- The low level, Zantrel: one method per export of the library (vkzantrel), through
  ctypes, with the library's own records.

      sdk = zantrel.Zantrel()                    # finds and loads the library
      count = sdk.init(1024, 1024, "/path/to/zantrel.cfg")
      spectrum = sdk.generate_spectrum(image)    # image: 1024 x 1024 ints, row after row
      sdk.shutdown()

A result other than ZANTREL_SUCCESS raises a ZantrelError of its cause (zantrel.errors),
which carries the code, its name and the likely fix; the few results that report a
success with a remark are told in the method's description instead.

Images are flat sequences of 32-bit integers, row after row, or 2-D arrays.  bytes,
bytearray, memoryview, array.array('i') and int32 numpy images reach the library without a
copy.  Record arrays (spectra, calibration entries) are returned as lists of tuples, or as
numpy arrays of shape (records, fields) over the library's output when numpy is installed
(use_numpy=False asks for lists anyway).  numpy, astropy and specutils are optional: the
package imports, and the low level works, without them.

The library is found, in this order: the path given to Zantrel(), the environment variable
ZANTREL_LIBRARY, the SDK this package belongs to (the one it lies in, or the one pip
installed it from), then the system's library search; `python -m zantrel info` says what
it found.  The library keeps one state per process: every Zantrel object of a process
drives the same library.
"""

import array
import ctypes
import os
import sys
import warnings
from typing import Any, Optional, Union

__all__ = [
    "__version__",
    # the high level
    "Spectrograph",
    "MergedSpectrum",
    "Calibration",
    "Frame",
    "read_frame",
    "TemperatureUnknownWarning",
    # the low level
    "Zantrel",
    "TemperatureCalibrationWarning",
    "CalibrationResult",
    "Spectrum",
    "AdjustedImage",
    "find_library",
    "find_camera_sdk",
    # results and errors
    "result_name",
    "result_meaning",
    "ZantrelError",
    "NotInitializedError",
    "InstrumentFilesError",
    "CameraSdkMissingError",
    "ServerError",
    "EngineInUseError",
    "CalibrationError",
    "TemperatureError",
    "SensorError",
    "EngineError",
    "SUCCESS",
    "ERROR",
    "NOT_INITIALIZED",
    "CAMERA_LIBRARY_NOT_FOUND",
    "NO_TEMPERATURE_CALIBRATION",
    "TEMPERATURE_UNCHANGED",
    "I2C_ERROR",
    "CALIBRATION_FILES_MISSING",
    "I2C_TRANSFER_FAILED",
    "I2C_BUS_NOT_READY",
    "ENGINE_IN_USE",
    "UNKNOWN_TEMPERATURE",
    "LOG_NONE",
    "LOG_FATAL",
    "LOG_ERROR",
    "LOG_WARNING",
    "LOG_INFO",
    "LOG_DEBUG",
    "LOG_VERBOSE",
]

from . import locate
from ._version import __version__
from .errors import (  # noqa: F401 (the names of the package)
    CALIBRATION_FILES_MISSING,
    CAMERA_LIBRARY_NOT_FOUND,
    ENGINE_IN_USE,
    ERROR,
    I2C_BUS_NOT_READY,
    I2C_ERROR,
    I2C_TRANSFER_FAILED,
    NO_TEMPERATURE_CALIBRATION,
    NOT_INITIALIZED,
    SUCCESS,
    TEMPERATURE_UNCHANGED,
    CalibrationError,
    CameraSdkMissingError,
    EngineError,
    EngineInUseError,
    InstrumentFilesError,
    NotInitializedError,
    SensorError,
    ServerError,
    TemperatureError,
    ZantrelError,
    error_for,
    result_meaning,
    result_name,
)

PathLike = Union[str, "os.PathLike[str]"]

# The temperature the library reports when it knows none.
UNKNOWN_TEMPERATURE = 999.0

# Log severities for set_log_severity.
LOG_NONE, LOG_FATAL, LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_VERBOSE = range(7)

IMAGE_WIDTH = 1024
IMAGE_HEIGHT = 1024
CALIBRATION_ENTRIES = 20
CALIBRATION_FIELDS = 14
SPECTRUM_FIELDS = 3
SPECTRUM_VALUES = 4


class TemperatureCalibrationWarning(UserWarning):
    """init() succeeded without a usable temperature calibration: calibration and spectra
    work, temperature compensation does not."""


class CalibrationResult(tuple):
    """entries: 20 records of 14 ints; calibration_value: the engine's value."""

    __slots__ = ()

    def __new__(cls, entries, calibration_value):
        return tuple.__new__(cls, (entries, calibration_value))

    entries = property(lambda self: self[0])
    calibration_value = property(lambda self: self[1])


class Spectrum(tuple):
    """records: element-count records of 3 ints; value: the engine's spectrum value (the
    number of points for the simulated engine); values: the four doubles of the engine."""

    __slots__ = ()

    def __new__(cls, records, value, values):
        return tuple.__new__(cls, (records, value, values))

    records = property(lambda self: self[0])
    value = property(lambda self: self[1])
    values = property(lambda self: self[2])

    @property
    def points(self) -> Any:
        """The records that carry points: the first `value` records when value lies
        between 0 and the record count, else all of them."""
        if 0 <= self.value <= len(self.records):
            return self.records[: self.value]
        return self.records


class AdjustedImage(tuple):
    """image: the shifted image; horizontal_shift, vertical_shift: in whole pixels."""

    __slots__ = ()

    def __new__(cls, image, horizontal_shift, vertical_shift):
        return tuple.__new__(cls, (image, horizontal_shift, vertical_shift))

    image = property(lambda self: self[0])
    horizontal_shift = property(lambda self: self[1])
    vertical_shift = property(lambda self: self[2])


def find_library(path: Optional[PathLike] = None) -> str:
    """The library file to load: path when given, else ZANTREL_LIBRARY, else the library
    of the SDK this package belongs to (see zantrel.locate), else its bare name for the
    system's library search."""
    if path:
        return os.fspath(path)
    from_environment = os.environ.get("ZANTREL_LIBRARY")
    if from_environment:
        return from_environment
    sdk = locate.find_sdk()
    if sdk is not None and sdk.library:
        return sdk.library
    return locate.library_names()[0]


def find_camera_sdk(path: Optional[PathLike] = None) -> Optional[str]:
    """The camera SDK's folder the library is to use: path when given, else
    ZANTREL_CAMERA_SDK_DIR, else the one of the SDK this package belongs to; None when
    none is known (the library then looks beside the interpreter)."""
    if path is not None:
        return os.path.abspath(os.fspath(path))
    from_environment = os.environ.get("ZANTREL_CAMERA_SDK_DIR")
    if from_environment:
        return from_environment
    sdk = locate.find_sdk()
    return sdk.camera_sdk_dir if sdk is not None else None


try:  # numpy is optional
    import numpy as _numpy
except ImportError:  # pragma: no cover - depends on the machine
    _numpy = None

_c_int_p = ctypes.POINTER(ctypes.c_int32)
_c_float_p = ctypes.POINTER(ctypes.c_float)
_c_double_p = ctypes.POINTER(ctypes.c_double)

# name: argument types; every export returns a 32-bit int.
_EXPORTS = {
    "ZantrelInit": [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, _c_int_p],
    "ZantrelCalibrate": [ctypes.c_char_p, _c_int_p, _c_int_p, _c_int_p, _c_int_p],
    "ZantrelShutdown": [],
    "ZantrelSaveCalibration": [_c_float_p],
    "ZantrelGenerateSpectrum": [_c_int_p, _c_int_p, _c_int_p, _c_double_p],
    "ZantrelSpectrumMaxArraySize": [_c_int_p],
    "ZantrelImageTemperatureAdjust": [_c_int_p, _c_float_p, _c_int_p, _c_int_p],
    "ZantrelGetSavedCalibrationTemperature": [_c_float_p],
    "ZantrelGetInternalTemperature": [_c_float_p],
    "ZantrelBackupCalibration": [],
    "ZantrelRestoreCalibration": [],
    "ZantrelGetPixelResidual": [_c_float_p],
    "vksys_GetSmoothCount": [_c_int_p],
    "vksys_PadOutImage": [_c_int_p, _c_int_p],
    "vksys_RecheckFiles": [_c_int_p],
    "ZantrelSetLogSeverity": [ctypes.c_int],
}


# Per loaded library: what its current ZantrelInit set up (the library has one state per
# process, so every Zantrel object on it must see the same).
_SESSIONS = {}


class Zantrel:
    """The loaded library.

    library: path of the library file (see find_library); use_numpy: True, False, or None
    to use numpy when it is installed.  camera_sdk: the folder of the camera SDK
    ("VKMCD64D.DLL"), which the library otherwise looks for beside the program's executable,
    for a Python program the interpreter; it sets the environment variable
    ZANTREL_CAMERA_SDK_DIR (a full path; the library reads it in init()), so it holds for the
    whole process.  Raises OSError when the library cannot be loaded.
    """

    def __init__(
        self, library: Optional[PathLike] = None, use_numpy: Optional[bool] = None, camera_sdk: Optional[PathLike] = None
    ) -> None:
        # The camera SDK's folder: given, from the environment, or the SDK's own.
        self.camera_sdk = find_camera_sdk(camera_sdk)
        if self.camera_sdk is not None:
            os.environ["ZANTREL_CAMERA_SDK_DIR"] = self.camera_sdk
        self.path = find_library(library)
        try:
            self._dll = ctypes.CDLL(self.path)
        except OSError as error:
            raise OSError(
                "cannot load the Zantrel SDK library %r (%s); give its path to Zantrel() "
                "or in ZANTREL_LIBRARY" % (self.path, error)
            ) from error
        if self.camera_sdk is None and os.path.basename(self.path) == self.path:
            # Found by the system's library search (an SDK installed into a system prefix):
            # the camera SDK of the SDK around that library.
            loaded = locate.loaded_path(self.path)
            sdk = locate.sdk_of_library(loaded) if loaded else None
            if sdk is not None and sdk.camera_sdk_dir is not None:
                self.camera_sdk = sdk.camera_sdk_dir
                os.environ["ZANTREL_CAMERA_SDK_DIR"] = self.camera_sdk
        for name, argtypes in _EXPORTS.items():
            function = getattr(self._dll, name)
            function.argtypes = argtypes
            function.restype = ctypes.c_int
        if use_numpy and _numpy is None:
            raise ImportError("use_numpy=True, but numpy is not installed")
        self._numpy = _numpy if use_numpy is None or use_numpy else None
        # The image size given to init() (the size of the images the exports take) and the
        # element count it returned, shared by every object on the same loaded library.
        self._session = _SESSIONS.setdefault(self._dll._handle, {"image_size": None, "count": 0})

    def __enter__(self) -> "Zantrel":
        return self

    def __exit__(self, *exc: Any) -> bool:
        if self._session["image_size"] is not None:
            self._dll.ZantrelShutdown()
            self._session["image_size"] = None
        return False

    # --- helpers -------------------------------------------------------------------------

    def _call(self, name, *args):
        return getattr(self._dll, name)(*args)

    def _camera_sdk_missing(self):
        """True when the library has no camera SDK for the I2C bus: none named, and none
        beside the interpreter, the program's executable."""
        if self.camera_sdk is not None:
            return not os.path.isfile(os.path.join(self.camera_sdk, locate.CAMERA_SDK_FILE))
        beside = os.path.dirname(os.path.realpath(sys.executable))
        return not os.path.isfile(os.path.join(beside, locate.CAMERA_SDK_FILE))

    def _error(self, name, code):
        # The camera's bus fails as "transfer failed" (or the library's ZANTREL_ERROR) when
        # the library found no camera SDK to take it from: name that cause instead.
        bus_calls = ("ZantrelGetInternalTemperature", "ZantrelBackupCalibration", "ZantrelRestoreCalibration")
        if name in bus_calls and code in (I2C_TRANSFER_FAILED, I2C_BUS_NOT_READY, I2C_ERROR, ERROR):
            if self._camera_sdk_missing():
                if self.camera_sdk is not None:
                    where = "is not in the camera SDK folder named, %s" % self.camera_sdk
                else:
                    where = "is not beside the interpreter (%s) and no camera SDK folder was named" % sys.executable
                detail = "the camera SDK %s %s, so the library has no I2C bus" % (locate.CAMERA_SDK_FILE, where)
                return CameraSdkMissingError(name, code, detail)
        return error_for(name, code)

    def _check(self, name, *args):
        code = self._call(name, *args)
        if code != SUCCESS:
            raise self._error(name, code)
        return code

    def _image_buffer(self, image, length):
        """A ctypes int32 array holding a copy of image, which must have length values: a
        numpy array, an array.array('i'), raw bytes of 32-bit integers or any sequence."""
        if self._numpy is not None and isinstance(image, self._numpy.ndarray):
            flat = self._numpy.ascontiguousarray(image, dtype=self._numpy.int32).reshape(-1)
            if flat.size != length:
                raise ValueError("the image has %d values, %d expected" % (flat.size, length))
            buffer = (ctypes.c_int32 * length)()
            ctypes.memmove(buffer, flat.ctypes.data, length * 4)
            return buffer
        if isinstance(image, array.array) and image.typecode == "i":
            values = image
        elif isinstance(image, (bytes, bytearray, memoryview)):
            values = array.array("i")
            values.frombytes(bytes(image))  # 32-bit integers in the machine's byte order
        else:
            values = array.array("i", image)
        if len(values) != length:
            raise ValueError("the image has %d values, %d expected" % (len(values), length))
        buffer = (ctypes.c_int32 * length)()
        ctypes.memmove(buffer, values.buffer_info()[0], length * 4)
        return buffer

    def _image_pointer(self, image, length):
        """(pointer, keep) for an image the library only reads: the image's own memory when
        it lies as 32-bit integers in the machine's order, aligned and contiguous (bytes,
        bytearray, memoryview, array.array('i') or an int32 numpy array: no copy), else a
        copy.  keep holds what the pointer points into until the call returns."""
        size = length * 4
        np = self._numpy
        if np is not None and isinstance(image, np.ndarray):
            flat = image
            if not (
                image.dtype == np.int32 and image.dtype.isnative and image.flags.c_contiguous and image.flags.aligned
            ):
                flat = np.ascontiguousarray(image, dtype=np.int32)
            if flat.size != length:
                raise ValueError("the image has %d values, %d expected" % (flat.size, length))
            return ctypes.cast(flat.ctypes.data, _c_int_p), flat
        if isinstance(image, bytes):
            if len(image) != size:
                raise ValueError("the image has %d values, %d expected" % (len(image) // 4, length))
            # c_char_p over a bytes object points at the object's own bytes.
            keep = ctypes.c_char_p(image)
            pointer = ctypes.cast(keep, _c_int_p)
            if ctypes.addressof(pointer.contents) % 4 == 0:
                return pointer, (image, keep)
        elif isinstance(image, (bytearray, memoryview)) or (isinstance(image, array.array) and image.typecode == "i"):
            view = memoryview(image)
            if view.nbytes != size:
                raise ValueError("the image has %d values, %d expected" % (view.nbytes // 4, length))
            if view.c_contiguous:
                if not view.readonly:
                    keep = (ctypes.c_char * size).from_buffer(view)
                    if ctypes.addressof(keep) % 4 == 0:
                        return ctypes.cast(keep, _c_int_p), (view, keep)
                elif np is not None:
                    flat = np.frombuffer(view, dtype=np.int32)
                    if flat.flags.aligned:
                        return ctypes.cast(flat.ctypes.data, _c_int_p), (view, flat)
        buffer = self._image_buffer(image, length)
        return ctypes.cast(buffer, _c_int_p), buffer

    def _camera_image_length(self):
        width, height = self._session["image_size"] or (IMAGE_WIDTH, IMAGE_HEIGHT)
        return width * height

    def _flat(self, buffer):
        if self._numpy is not None:
            # Over the buffer the library filled, which is the array's own (it keeps it alive).
            return self._numpy.frombuffer(buffer, dtype=self._numpy.int32)
        return list(buffer)

    def _records(self, buffer, fields):
        if self._numpy is not None:
            # Over the buffer the library filled (which the array keeps alive): no copy.
            return self._numpy.frombuffer(buffer, dtype=self._numpy.int32).reshape(-1, fields)
        values = list(buffer)
        return [tuple(values[i : i + fields]) for i in range(0, len(values), fields)]

    # --- initialisation and shutdown ------------------------------------------------------

    def init(self, width: int, height: int, configuration: PathLike) -> int:
        """ZantrelInit: initialises the SDK for camera images of width x height pixels from
        the instrument configuration file.  Returns the element count: the number of
        records of a spectrum.  A relative configuration path is taken from the current
        folder.  A second call while initialised changes nothing.

        A missing temperature calibration is not a failure: the SDK is then initialised
        without temperature compensation, and a TemperatureCalibrationWarning is issued."""
        count = ctypes.c_int32(0)
        # The library wants the full path: the server that reads the file runs elsewhere.
        path = os.fsencode(os.path.abspath(configuration))
        code = self._call("ZantrelInit", int(width), int(height), path, ctypes.byref(count))
        if code not in (SUCCESS, NO_TEMPERATURE_CALIBRATION):
            raise self._error("ZantrelInit", code)
        if self._session["image_size"] is not None and code == SUCCESS:
            # Already initialised: the library changed nothing and wrote no count.
            return self._session["count"]
        self._session["image_size"] = (int(width), int(height))
        self._session["count"] = count.value
        if code == NO_TEMPERATURE_CALIBRATION:
            warnings.warn(
                "ZantrelInit: %s (%d): temperature compensation is off" % (result_name(code), code),
                TemperatureCalibrationWarning,
                stacklevel=2,
            )
        return count.value

    def shutdown(self) -> None:
        """ZantrelShutdown: shuts the engine down and releases the server."""
        self._check("ZantrelShutdown")
        self._session["image_size"] = None

    # --- calibration and spectra ----------------------------------------------------------

    def calibrate(self, image: Any, text: Union[str, bytes] = "", value: int = 0) -> CalibrationResult:
        """ZantrelCalibrate: calibrates from an image of the calibration lamp.  text and
        value go to the engine (the simulated engine: the lamp's label, and the fewest lamp
        lines an order must have).  Returns CalibrationResult(entries, calibration_value)."""
        buffer, keep = self._image_pointer(image, self._camera_image_length())
        entries = (ctypes.c_int32 * (CALIBRATION_ENTRIES * CALIBRATION_FIELDS))()
        number = ctypes.c_int32(int(value))
        calibration_value = ctypes.c_int32(0)
        encoded = text.encode() if isinstance(text, str) else bytes(text)
        self._check("ZantrelCalibrate", encoded, ctypes.byref(number), buffer, entries, ctypes.byref(calibration_value))
        del keep
        return CalibrationResult(self._records(entries, CALIBRATION_FIELDS), calibration_value.value)

    def generate_spectrum(self, image: Any) -> Spectrum:
        """ZantrelGenerateSpectrum: the spectrum of an image.  Returns
        Spectrum(records, value, values) with as many records as init() reported."""
        # The library writes that many records: the buffer is sized by it, never smaller.
        count = self.spectrum_element_count()
        if count < 1:
            raise error_for("ZantrelGenerateSpectrum", NOT_INITIALIZED)
        buffer, keep = self._image_pointer(image, self._camera_image_length())
        spectrum = (ctypes.c_int32 * (count * SPECTRUM_FIELDS))()
        spectrum_value = ctypes.c_int32(0)
        values = (ctypes.c_double * SPECTRUM_VALUES)()
        self._check("ZantrelGenerateSpectrum", buffer, spectrum, ctypes.byref(spectrum_value), values)
        del keep
        return Spectrum(self._records(spectrum, SPECTRUM_FIELDS), spectrum_value.value, tuple(values))

    def spectrum_element_count(self) -> int:
        """The element count of the current initialisation (what init() returned)."""
        if self._session["image_size"] is None:
            raise error_for("ZantrelGenerateSpectrum", NOT_INITIALIZED)
        return self._session["count"]

    def spectrum_max_array_size(self) -> int:
        """ZantrelSpectrumMaxArraySize: the size the library reports for spectrum arrays."""
        size = ctypes.c_int32(0)
        self._check("ZantrelSpectrumMaxArraySize", ctypes.byref(size))
        return size.value

    def pad_out_image(self, image: Any) -> Any:
        """vksys_PadOutImage: the camera image padded to 1024 x 1024 pixels."""
        buffer, keep = self._image_pointer(image, self._camera_image_length())
        padded = (ctypes.c_int32 * (IMAGE_WIDTH * IMAGE_HEIGHT))()
        self._check("vksys_PadOutImage", buffer, padded)
        del keep
        if self._numpy is not None:
            return self._numpy.frombuffer(padded, dtype=self._numpy.int32)
        return list(padded)

    def save_calibration(self, temperature: float) -> bool:
        """ZantrelSaveCalibration: saves the engine's calibration and records temperature
        (degrees Celsius) as the calibration temperature.  Returns True when the
        temperature file was rewritten, False when the temperature equals the stored one
        (ZANTREL_TEMPERATURE_UNCHANGED: the engine's calibration is saved all the same)."""
        value = ctypes.c_float(temperature)
        code = self._call("ZantrelSaveCalibration", ctypes.byref(value))
        if code == TEMPERATURE_UNCHANGED:
            return False
        if code != SUCCESS:
            raise self._error("ZantrelSaveCalibration", code)
        return True

    # --- temperature ----------------------------------------------------------------------

    def image_temperature_adjust(self, image: Any, temperature: float) -> AdjustedImage:
        """ZantrelImageTemperatureAdjust: shifts a copy of the image by the drift that the
        difference between temperature and the calibration temperature predicts.  Returns
        AdjustedImage(image, horizontal_shift, vertical_shift); when the temperatures lie
        within half a degree (ZANTREL_TEMPERATURE_UNCHANGED) the image comes back as it was,
        with both shifts 0."""
        buffer = self._image_buffer(image, self._camera_image_length())
        value = ctypes.c_float(temperature)
        horizontal = ctypes.c_int32(0)
        vertical = ctypes.c_int32(0)
        code = self._call(
            "ZantrelImageTemperatureAdjust", buffer, ctypes.byref(value), ctypes.byref(horizontal), ctypes.byref(vertical)
        )
        if code not in (SUCCESS, TEMPERATURE_UNCHANGED):
            raise self._error("ZantrelImageTemperatureAdjust", code)
        return AdjustedImage(self._flat(buffer), horizontal.value, vertical.value)

    def saved_calibration_temperature(self) -> float:
        """ZantrelGetSavedCalibrationTemperature, degrees Celsius (999.0: none)."""
        value = ctypes.c_float(0)
        self._check("ZantrelGetSavedCalibrationTemperature", ctypes.byref(value))
        return value.value

    def internal_temperature(self) -> float:
        """ZantrelGetInternalTemperature: the spectrograph's internal temperature, degrees
        Celsius (999.0: the sensor gave no valid reading)."""
        value = ctypes.c_float(0)
        self._check("ZantrelGetInternalTemperature", ctypes.byref(value))
        return value.value

    # --- maintenance ----------------------------------------------------------------------

    def backup_calibration(self) -> None:
        """ZantrelBackupCalibration: copies both calibration files into the EEPROM."""
        self._check("ZantrelBackupCalibration")

    def restore_calibration(self) -> None:
        """ZantrelRestoreCalibration: rebuilds both calibration files from the EEPROM."""
        self._check("ZantrelRestoreCalibration")

    def recheck_files(self) -> bool:
        """vksys_RecheckFiles: True when both calibration files are present."""
        valid = ctypes.c_int32(0)
        self._check("vksys_RecheckFiles", ctypes.byref(valid))
        return valid.value == 1

    def pixel_residual(self) -> float:
        """ZantrelGetPixelResidual: the pixel residual of the temperature calibration."""
        value = ctypes.c_float(0)
        self._check("ZantrelGetPixelResidual", ctypes.byref(value))
        return value.value

    def smooth_count(self) -> int:
        """vksys_GetSmoothCount: the smoothing count of the temperature calibration."""
        value = ctypes.c_int32(0)
        self._check("vksys_GetSmoothCount", ctypes.byref(value))
        return value.value

    def set_log_severity(self, severity: int) -> None:
        """ZantrelSetLogSeverity: 0 none .. 4 info (the default) .. 6 verbose."""
        self._check("ZantrelSetLogSeverity", int(severity))


# The high level, over the class above.
from .frames import Frame, TemperatureUnknownWarning, read_frame  # noqa: E402
from .spectrograph import Calibration, MergedSpectrum, Spectrograph  # noqa: E402
