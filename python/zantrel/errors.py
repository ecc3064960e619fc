"""The result codes of the library, their names, and the exceptions raised for them.

Every failure is a ZantrelError with the function that failed, the result code and its
name; the subclasses say the cause, and each error's `fix` says what usually mends it.
"""

from typing import Dict, Optional, Type

# Result codes of the library.
SUCCESS = 20002
ERROR = 20001
NOT_INITIALIZED = 20003
CAMERA_LIBRARY_NOT_FOUND = 21001
NO_TEMPERATURE_CALIBRATION = 21002
TEMPERATURE_UNCHANGED = 21003
I2C_ERROR = 20081

# Codes that pass through the library from its parts.
CALIBRATION_FILES_MISSING = 0
I2C_TRANSFER_FAILED = 1
I2C_BUS_NOT_READY = 3
ENGINE_NOT_INITIALISED = 22001
ENGINE_BAD_ARGUMENT = 22002
ENGINE_BAD_SIZE = 22003
ENGINE_BAD_CONFIGURATION = 22004
ENGINE_CALIBRATION_FAILED = 22005
ENGINE_SAVE_FAILED = 22006
ENGINE_FRAME_OFFSET = 22007
ENGINE_FRAME_MISMATCH = 22008
ENGINE_IN_USE = 23001

_RESULT_NAMES: Dict[int, str] = {
    SUCCESS: "ZANTREL_SUCCESS",
    ERROR: "ZANTREL_ERROR",
    NOT_INITIALIZED: "ZANTREL_NOT_INITIALIZED",
    CAMERA_LIBRARY_NOT_FOUND: "ZANTREL_CAMERA_LIBRARY_NOT_FOUND",
    NO_TEMPERATURE_CALIBRATION: "ZANTREL_NO_TEMPERATURE_CALIBRATION",
    TEMPERATURE_UNCHANGED: "ZANTREL_TEMPERATURE_UNCHANGED",
    I2C_ERROR: "ZANTREL_I2C_ERROR",
    # from the instrument's files, the temperature sensor, the simulated engine, the server
    CALIBRATION_FILES_MISSING: "ZANTREL_CALIBRATION_FILES_MISSING",
    I2C_TRANSFER_FAILED: "ZANTREL_I2C_TRANSFER_FAILED",
    I2C_BUS_NOT_READY: "ZANTREL_I2C_BUS_NOT_READY",
    ENGINE_NOT_INITIALISED: "ZANTREL_ENGINE_NOT_INITIALISED",
    ENGINE_BAD_ARGUMENT: "ZANTREL_ENGINE_BAD_ARGUMENT",
    ENGINE_BAD_SIZE: "ZANTREL_ENGINE_BAD_SIZE",
    ENGINE_BAD_CONFIGURATION: "ZANTREL_ENGINE_BAD_CONFIGURATION",
    ENGINE_CALIBRATION_FAILED: "ZANTREL_ENGINE_CALIBRATION_FAILED",
    ENGINE_SAVE_FAILED: "ZANTREL_ENGINE_SAVE_FAILED",
    ENGINE_FRAME_OFFSET: "ZANTREL_ENGINE_FRAME_OFFSET",
    ENGINE_FRAME_MISMATCH: "ZANTREL_ENGINE_FRAME_MISMATCH",
    ENGINE_IN_USE: "ZANTREL_ENGINE_IN_USE",
}

# What each code means, in a few words, for messages.
_MEANINGS: Dict[int, str] = {
    SUCCESS: "success",
    TEMPERATURE_UNCHANGED: "the temperature equals, or lies within half a degree of, the calibrated one: nothing to do",
    ERROR: "the operation could not be done",
    NOT_INITIALIZED: "the SDK is not initialised",
    CAMERA_LIBRARY_NOT_FOUND: "the camera SDK VKMCD64D.DLL was not found",
    NO_TEMPERATURE_CALIBRATION: "no usable temperature calibration",
    I2C_ERROR: "a transfer on the camera's I2C bus failed",
    CALIBRATION_FILES_MISSING: "calibration files missing and not restorable from the EEPROM, or no engine in the server",
    I2C_TRANSFER_FAILED: "a transfer on the temperature sensor's bus failed",
    I2C_BUS_NOT_READY: "the temperature sensor's bus did not become ready",
    ENGINE_NOT_INITIALISED: "the engine is not initialised",
    ENGINE_BAD_ARGUMENT: "the engine refused an argument",
    ENGINE_BAD_SIZE: "the engine takes 1024 x 1024 frames only",
    ENGINE_BAD_CONFIGURATION: "the engine refused the configuration file",
    ENGINE_CALIBRATION_FAILED: "the calibration failed: an order could not be fitted",
    ENGINE_SAVE_FAILED: "the engine could not write its calibration file",
    ENGINE_FRAME_OFFSET: "the frame lies off the calibration beyond the capture range",
    ENGINE_FRAME_MISMATCH: "the frame's light is not where the calibration's traces put it",
    ENGINE_IN_USE: "engine in use by another application",
}


def result_name(code: int) -> str:
    """The name of a result code ("ZANTREL_..."), or "unknown result"."""
    return _RESULT_NAMES.get(code, "unknown result")


def result_meaning(code: int) -> str:
    """What a result code means, in a few words."""
    return _MEANINGS.get(code, "")


class ZantrelError(Exception):
    """A call of the library failed.  function: the export; code: the result code; name:
    its name; fix: what usually mends it (may be empty)."""

    fix_text = ""

    def __init__(self, function: str, code: int, detail: str = "", fix: Optional[str] = None) -> None:
        self.function = function
        self.code = code
        self.name = result_name(code)
        self.fix = self.fix_text if fix is None else fix
        text = "%s failed: %s (%d)" % (function, self.name, code)
        meaning = detail or result_meaning(code)
        if meaning:
            text += ": " + meaning
        if self.fix:
            text += ". Fix: " + self.fix
        super().__init__(text)


class NotInitializedError(ZantrelError):
    """The call needs an initialised SDK (Spectrograph opened, init() succeeded)."""

    fix_text = "initialise first (use the Spectrograph in a with block, or call init())"


class InstrumentFilesError(ZantrelError):
    """The instrument's files are missing or unusable: the configuration file, the
    Instrument folder beside it, or the engine's files named in it."""

    fix_text = (
        "give the full path of the configuration file; the folder Instrument beside it must hold "
        "CalTemperature.txt and the constants file it names (zantrel_instrument_tool folder <dir> lays one out); "
        "zantrel_check install --config <file> names what is missing"
    )


class CameraSdkMissingError(ZantrelError):
    """The camera SDK, VKMCD64D.DLL, was not found: the library cannot reach the camera
    (its I2C bus carries the temperature sensor and the EEPROM)."""

    fix_text = (
        "name the camera SDK's folder: Spectrograph(config, camera_sdk=...) or the environment variable "
        "ZANTREL_CAMERA_SDK_DIR (the installed SDK's lib/zantrel/simulated for the simulated instrument); "
        "python -m zantrel info shows what the package found"
    )


class ServerError(ZantrelError):
    """The compatibility server is not registered or cannot be started."""

    fix_text = (
        "register the server once, as this user and with the registry this program runs with: "
        "<prefix>/lib/zantrel/server/IFZantrel /RegServer; zantrel_check install tells more"
    )


class EngineInUseError(ZantrelError):
    """Another application uses the engine with another configuration (23001)."""

    fix_text = (
        "use the same configuration file as the other application, or initialise once it has shut down "
        "(or ended)"
    )


class CalibrationError(ZantrelError):
    """The calibration from the lamp frame failed: the calibration in use is unchanged."""

    fix_text = (
        "check that the frame is a lamp frame of this instrument (not a star, flat or dark), well exposed and "
        "not saturated; the calibration in use stays as it was"
    )


class TemperatureError(ZantrelError):
    """Temperature compensation or the sensor is unavailable."""

    fix_text = (
        "temperature compensation needs a usable Instrument/CalTemperature.txt (writable, with values in range); "
        "it takes effect at the next initialisation"
    )


class SensorError(ZantrelError):
    """A transfer on the camera's I2C bus (temperature sensor, EEPROM) failed."""

    fix_text = "check the camera's connection; zantrel_check camera tests its I2C bus"


class EngineError(ZantrelError):
    """The engine refused a call."""


_BY_CODE: Dict[int, Type[ZantrelError]] = {
    NOT_INITIALIZED: NotInitializedError,
    CAMERA_LIBRARY_NOT_FOUND: CameraSdkMissingError,
    NO_TEMPERATURE_CALIBRATION: TemperatureError,
    I2C_ERROR: SensorError,
    I2C_TRANSFER_FAILED: SensorError,
    I2C_BUS_NOT_READY: SensorError,
    CALIBRATION_FILES_MISSING: InstrumentFilesError,
    ENGINE_BAD_CONFIGURATION: InstrumentFilesError,
    ENGINE_SAVE_FAILED: InstrumentFilesError,
    ENGINE_CALIBRATION_FAILED: CalibrationError,
    ENGINE_IN_USE: EngineInUseError,
    ENGINE_NOT_INITIALISED: NotInitializedError,
}


def error_for(function: str, code: int, detail: str = "", fix: Optional[str] = None) -> ZantrelError:
    """The exception of the cause that a failed call's result code names."""
    cls = _BY_CODE.get(code)
    if cls is None:
        if code == ERROR and function == "ZantrelInit":
            cls = ServerError
        elif function == "ZantrelCalibrate":
            cls = CalibrationError
        elif 22000 <= code < 23000:
            cls = EngineError
        else:
            cls = ZantrelError
    return cls(function, code, detail, fix)
