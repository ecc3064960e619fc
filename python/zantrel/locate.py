"""Where the installed SDK is: its library, the camera SDK and the compatibility server.

The package lies in the SDK itself (<libdir>/zantrel/python/zantrel, used through
PYTHONPATH), or was installed with pip from that folder, or from a wheel in it: pip
records where it installed the package from (direct_url.json), and that folder is the SDK
the package belongs to.  Nothing here reads more than a few names of the file system.
"""

import json
import os
import sys
import urllib.parse
import urllib.request
from typing import List, NamedTuple, Optional

CAMERA_SDK_FILE = "VKMCD64D.DLL"


def library_names() -> List[str]:
    """The file names of the library on this system."""
    if sys.platform.startswith("win"):
        return ["VKZANTREL.DLL", "vkzantrel.dll"]
    if sys.platform == "darwin":
        return ["libvkzantrel.dylib"]
    return ["libvkzantrel.so", "vkzantrel.so"]


def server_names() -> List[str]:
    return ["IFZantrel.exe"] if sys.platform.startswith("win") else ["IFZantrel"]


class Sdk(NamedTuple):
    """An SDK layout: python_dir is <libdir>/zantrel/python; how it was found (source)."""

    python_dir: str
    libdir: str
    prefix: str
    source: str

    @property
    def library(self) -> Optional[str]:
        folders = [self.libdir, os.path.join(self.prefix, "bin")]
        return _first_file(folders, library_names())

    @property
    def camera_sdk_dir(self) -> Optional[str]:
        # The folder beside the SDK's programs first (where a real camera SDK is put), then
        # the simulated instrument's stand-in.
        for folder in (os.path.join(self.prefix, "bin"), os.path.join(self.libdir, "zantrel", "simulated")):
            if os.path.isfile(os.path.join(folder, CAMERA_SDK_FILE)):
                return folder
        return None

    @property
    def server(self) -> Optional[str]:
        return _first_file([os.path.join(self.libdir, "zantrel", "server")], server_names())

    @property
    def tool(self) -> Optional[str]:
        names = ["zantrel_instrument_tool.exe" if sys.platform.startswith("win") else "zantrel_instrument_tool"]
        return _first_file([os.path.join(self.prefix, "bin")], names)


def _first_file(folders: List[str], names: List[str]) -> Optional[str]:
    for folder in folders:
        for name in names:
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate):
                return candidate
    return None


def _layout(python_dir: str, source: str) -> Optional[Sdk]:
    """The SDK whose Python folder is python_dir, when it lies as <libdir>/zantrel/python."""
    python_dir = os.path.normpath(os.path.abspath(python_dir))
    zantrel_dir = os.path.dirname(python_dir)
    if os.path.basename(python_dir) != "python" or os.path.basename(zantrel_dir) != "zantrel":
        return None
    libdir = os.path.dirname(zantrel_dir)
    # <prefix>/lib, or a folder below it (lib/x86_64-linux-gnu).
    prefix = os.path.dirname(libdir)
    if not os.path.basename(libdir).startswith("lib") and os.path.basename(prefix).startswith("lib"):
        prefix = os.path.dirname(prefix)
    sdk = Sdk(python_dir, libdir, prefix, source)
    return sdk if sdk.library or sdk.server else None


def _installed_from() -> Optional[str]:
    """The folder pip installed this package from (the folder, or a wheel's folder)."""
    try:
        from importlib import metadata
    except ImportError:  # pragma: no cover - Python before 3.8
        return None
    try:
        distribution = metadata.distribution("zantrel")
        text = distribution.read_text("direct_url.json")
    except Exception:  # not installed with pip, or no record of where from
        return None
    if not text:
        return None
    try:
        url = json.loads(text).get("url", "")
    except ValueError:
        return None
    parsed = urllib.parse.urlparse(url)
    if parsed.scheme != "file":
        return None
    path = urllib.request.url2pathname(parsed.path)
    # The files of this distribution must be the ones importing us: a package of another
    # environment's record says nothing about this one.
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        located = os.path.normpath(os.path.abspath(str(distribution.locate_file("zantrel"))))
    except Exception:
        located = here
    if os.path.normcase(located) != os.path.normcase(os.path.normpath(here)):
        return None
    return path if os.path.isdir(path) else os.path.dirname(path)


def find_sdk() -> Optional[Sdk]:
    """The SDK this package belongs to: the one it lies in, else the one pip installed it
    from; None when neither is an SDK."""
    here = os.path.dirname(os.path.abspath(__file__))
    sdk = _layout(os.path.dirname(here), "the package lies in it")
    if sdk is not None:
        return sdk
    origin = _installed_from()
    if origin is not None:
        return _layout(origin, "the package was installed from it")
    return None


def loaded_path(name: str) -> Optional[str]:
    """The file of a loaded shared library of that file name, from the process's memory map
    (Linux); None elsewhere or when it is not loaded."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.split(None, 5)[-1].strip() if line.count(" ") >= 5 else ""
                if path.startswith("/") and os.path.basename(path) == name:
                    return path
    except OSError:
        return None
    return None


def sdk_of_library(path: str) -> Optional[Sdk]:
    """The SDK laid out around a library file: <libdir>/libvkzantrel.so with the SDK's
    folders in <libdir>/zantrel (a system prefix, where the library is found by the
    system's library search)."""
    libdir = os.path.dirname(os.path.realpath(path))
    return _layout(os.path.join(libdir, "zantrel", "python"), "the library found by the system lies in it")
