"""python -m zantrel --version | info: the package's version, and what it found of the SDK."""

import argparse
import ctypes
import os
import sys
from typing import List, Optional

from . import __version__, find_camera_sdk, find_library, locate


def _optional(name: str) -> str:
    try:
        module = __import__(name)
    except ImportError:
        return "not installed"
    return getattr(module, "__version__", "installed")


def info_lines() -> List[str]:
    """What `python -m zantrel info` prints."""
    sdk = locate.find_sdk()
    library = find_library()
    camera = find_camera_sdk()
    if sdk is None and os.path.basename(library) == library:
        try:
            ctypes.CDLL(library)
            loaded = locate.loaded_path(library)
        except OSError:
            loaded = None
        if loaded:
            sdk = locate.sdk_of_library(loaded)
            library = loaded
            camera = camera or (sdk.camera_sdk_dir if sdk is not None else None)
    lines = ["zantrel %s (Python %s)" % (__version__, sys.version.split()[0]),
             "package:     %s" % os.path.dirname(os.path.abspath(__file__))]
    if sdk is not None:
        lines.append("SDK:         %s (%s)" % (sdk.prefix, sdk.source))
    else:
        lines.append("SDK:         not found beside the package nor where pip installed it from")
    if os.environ.get("ZANTREL_LIBRARY"):
        how = "ZANTREL_LIBRARY"
    elif sdk is not None and sdk.library == library:
        how = "the SDK"
    else:
        how = "the system's library search"
    try:
        ctypes.CDLL(library)
        state = "loads"
    except OSError as error:
        state = "does not load: %s" % error
    lines.append("library:     %s (from %s; %s)" % (library, how, state))
    if camera is None:
        lines.append("camera SDK:  not found: the library looks for %s beside the interpreter (%s); name its "
                     "folder with camera_sdk= or ZANTREL_CAMERA_SDK_DIR" % (locate.CAMERA_SDK_FILE,
                                                                          os.path.dirname(sys.executable)))
    else:
        present = os.path.isfile(os.path.join(camera, locate.CAMERA_SDK_FILE))
        lines.append("camera SDK:  %s%s" % (camera, "" if present else " (no %s there)" % locate.CAMERA_SDK_FILE))
    server = sdk.server if sdk is not None else None
    lines.append("server:      %s" % (server or "not found"))
    if server:
        lines.append("             register it once with: %s /RegServer" % server)
    for name in ("numpy", "astropy", "specutils", "matplotlib"):
        lines.append("%-12s %s" % (name + ":", _optional(name)))
    return lines


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zantrel", description="The Zantrel SDK for Python.")
    parser.add_argument("--version", action="version", version="zantrel %s" % __version__)
    parser.add_argument("command", nargs="?", choices=["info"], help="info: what the package found of the SDK")
    arguments = parser.parse_args(argv)
    if arguments.command is None:
        parser.print_help()
        return 2
    print("\n".join(info_lines()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
