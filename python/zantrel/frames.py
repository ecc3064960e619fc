"""Camera frames: FITS files (read with astropy when it is installed, else by a plain reader
of the primary image), raw files of 32-bit pixels, and arrays.

A frame knows its temperature when its header has CCD-TEMP (the instrument's internal
temperature in degrees Celsius at the exposure, as the SDK's tools write it); the
spectrograph compensates the image for it.
"""

import array
import math
import os
import struct
import sys
import warnings
from typing import Any, Dict, Optional, Union

try:  # numpy is optional
    import numpy as _numpy
except ImportError:  # pragma: no cover - depends on the machine
    _numpy = None

PathLike = Union[str, "os.PathLike[str]"]

TEMPERATURE_KEYWORD = "CCD-TEMP"
_FITS_BLOCK = 2880


class TemperatureUnknownWarning(UserWarning):
    """A frame's temperature is not known: its spectrum is taken as if the frame had the
    calibration's temperature, without compensation."""


class Frame:
    """One camera frame: width x height 32-bit pixels, row after row.

    pixels: a 2-D int32 numpy array of shape (height, width) when numpy is installed, else an
    array.array('i') of the rows one after another.  temperature: degrees Celsius from the
    header's CCD-TEMP, or None when unknown.  header: the header's keywords (name: value).
    """

    def __init__(
        self,
        pixels: Any,
        width: int,
        height: int,
        temperature: Optional[float] = None,
        header: Optional[Dict[str, Any]] = None,
        path: Optional[str] = None,
    ) -> None:
        self.width = int(width)
        self.height = int(height)
        self.temperature = None if temperature is None else float(temperature)
        self.header = dict(header or {})
        self.path = path
        self.pixels = _as_pixels(pixels, self.width, self.height)

    @property
    def shape(self):
        """(height, width), as numpy has it."""
        return (self.height, self.width)

    @property
    def image_type(self) -> Optional[str]:
        """IMAGETYP of the header (lamp, flat, object, dark), when it has one."""
        value = self.header.get("IMAGETYP")
        return str(value) if value is not None else None

    def __repr__(self) -> str:
        where = " from %s" % self.path if self.path else ""
        temperature = "unknown temperature" if self.temperature is None else "%.2f C" % self.temperature
        return "<Frame %dx%d%s, %s>" % (self.width, self.height, where, temperature)

    @classmethod
    def from_array(cls, image: Any, temperature: Optional[float] = None) -> "Frame":
        """A frame of a 2-D array (height, width), or of a flat sequence of 1024 x 1024."""
        shape = getattr(image, "shape", None)
        if shape is not None and len(shape) == 2:
            return cls(image, shape[1], shape[0], temperature)
        return cls(image, 1024, 1024, temperature)


def _as_pixels(pixels: Any, width: int, height: int) -> Any:
    count = width * height
    if _numpy is not None:
        if isinstance(pixels, (bytes, bytearray, memoryview)):
            data = _numpy.frombuffer(pixels, dtype=_numpy.int32)
        else:
            data = _numpy.asarray(pixels)
        if data.size != count:
            raise ValueError("the frame has %d pixels, %d x %d expected" % (data.size, width, height))
        if data.dtype != _numpy.int32 or not data.dtype.isnative:
            data = _numpy.rint(data).astype(_numpy.int32) if data.dtype.kind == "f" else data.astype(_numpy.int32)
        return data.reshape(height, width)
    if isinstance(pixels, array.array) and pixels.typecode == "i":
        data = pixels
    elif isinstance(pixels, (bytes, bytearray, memoryview)):
        data = array.array("i")
        data.frombytes(bytes(pixels))
    else:
        data = array.array("i", (int(round(v)) for v in pixels))
    if len(data) != count:
        raise ValueError("the frame has %d pixels, %d x %d expected" % (len(data), width, height))
    return data


def read_frame(path: PathLike, width: int = 1024, height: int = 1024) -> Frame:
    """Reads a frame file: FITS (recognised by its first card; any BITPIX, BZERO and BSCALE
    applied, rounded to 32-bit integers) or raw, width x height 32-bit signed little-endian
    pixels and nothing else.  A raw frame has no header, so its temperature is unknown."""
    path = os.fspath(path)
    with open(path, "rb") as file:
        head = file.read(9)
    if head == b"SIMPLE  =":
        try:
            import astropy.io.fits  # noqa: F401
        except ImportError:
            return _read_fits_plain(path)
        return _read_fits_astropy(path)
    size = os.path.getsize(path)
    if size != width * height * 4:
        raise ValueError("%s is neither a FITS file nor exactly %d x %d 32-bit pixels" % (path, width, height))
    with open(path, "rb") as file:
        raw = file.read()
    if _numpy is not None:
        pixels = _numpy.frombuffer(raw, dtype="<i4").astype(_numpy.int32, copy=False)
    else:
        pixels = array.array("i")
        pixels.frombytes(raw)
        if sys.byteorder != "little":
            pixels.byteswap()
    return Frame(pixels, width, height, None, {}, path)


def _temperature_of(header: Dict[str, Any]) -> Optional[float]:
    value = header.get(TEMPERATURE_KEYWORD)
    if isinstance(value, bool) or value is None:
        return None
    try:
        temperature = float(value)
    except (TypeError, ValueError):
        return None
    # 999.0 is the SDK's "no temperature known".
    if not math.isfinite(temperature) or temperature == 999.0:
        return None
    return temperature


def _read_fits_astropy(path: str) -> Frame:
    import numpy
    from astropy.io import fits

    with fits.open(path, memmap=False) as hdus:
        primary = hdus[0]
        data = primary.data
        if data is None or data.ndim != 2:
            raise ValueError("%s: the primary image is not a 2-D frame" % path)
        header = {key: primary.header[key] for key in primary.header if key not in ("", "COMMENT", "HISTORY")}
        values = numpy.rint(data) if data.dtype.kind == "f" else data
        if values.dtype.kind == "f":
            values = numpy.nan_to_num(values, nan=0.0)
        pixels = numpy.ascontiguousarray(numpy.clip(values, -(2**31), 2**31 - 1), dtype=numpy.int32)
    return Frame(pixels, pixels.shape[1], pixels.shape[0], _temperature_of(header), header, path)


def _card_value(text: str) -> Any:
    """The value of a FITS card's value field: a text, a logical, an integer or a real."""
    text = text.strip()
    if text.startswith("'"):
        out, i = [], 1
        while i < len(text):
            if text[i] == "'":
                if i + 1 < len(text) and text[i + 1] == "'":
                    out.append("'")
                    i += 2
                    continue
                break
            out.append(text[i])
            i += 1
        return "".join(out).rstrip()
    value = text.split("/", 1)[0].strip()
    if value in ("T", "F"):
        return value == "T"
    try:
        return int(value)
    except ValueError:
        pass
    try:
        return float(value.replace("D", "E"))
    except ValueError:
        return value


def _read_fits_plain(path: str) -> Frame:
    """The primary image of a FITS file without astropy."""
    header: Dict[str, Any] = {}
    with open(path, "rb") as file:
        offset = 0
        ended = False
        while not ended:
            block = file.read(_FITS_BLOCK)
            if len(block) < _FITS_BLOCK:
                raise ValueError("%s: the FITS header has no END" % path)
            offset += _FITS_BLOCK
            for i in range(0, _FITS_BLOCK, 80):
                card = block[i : i + 80].decode("ascii", "replace")
                name = card[:8].strip()
                if name == "END":
                    ended = True
                    break
                if card[8:10] == "= " and name not in header:
                    header[name] = _card_value(card[10:])
        bitpix = header.get("BITPIX")
        if header.get("NAXIS") != 2 or bitpix not in (8, 16, 32, 64, -32, -64):
            raise ValueError("%s: the primary image is not a 2-D frame" % path)
        width, height = int(header["NAXIS1"]), int(header["NAXIS2"])
        if not (0 < width <= 65536 and 0 < height <= 65536):
            raise ValueError("%s: the primary image is not a 2-D frame" % path)
        count = width * height
        size = abs(bitpix) // 8
        raw = file.read(count * size)
    if len(raw) != count * size:
        raise ValueError("%s: the FITS file ends inside its image" % path)
    scale = float(header.get("BSCALE", 1.0))
    zero = float(header.get("BZERO", 0.0))
    code = {8: "B", 16: "h", 32: "i", 64: "q", -32: "f", -64: "d"}[bitpix]
    if _numpy is not None:
        values = _numpy.frombuffer(raw, dtype=">" + {"B": "u1"}.get(code, code))
        if scale != 1.0 or zero != 0.0 or bitpix < 0:
            values = _numpy.nan_to_num(_numpy.rint(values * scale + zero), nan=0.0)
        pixels = _numpy.clip(values, -(2**31), 2**31 - 1).astype(_numpy.int32)
    else:
        items = struct.unpack(">%d%s" % (count, code), raw)
        if scale != 1.0 or zero != 0.0 or bitpix < 0:
            items = tuple(int(round(v * scale + zero)) if math.isfinite(v) else 0 for v in items)
        pixels = array.array("i", (min(max(int(v), -(2**31)), 2**31 - 1) for v in items))
    return Frame(pixels, width, height, _temperature_of(header), header, path)


def warn_temperature_unknown(frame: Frame) -> None:
    where = frame.path or "the frame"
    warnings.warn(
        "%s has no %s: its temperature is unknown, so it is not compensated for the temperature drift"
        % (where, TEMPERATURE_KEYWORD),
        TemperatureUnknownWarning,
        stacklevel=3,
    )
