"""The virtual USB device of tarvo, for testing programs without a device.

Load it before anything else of the module touches the C library: it then stands in for libusb
under it, in this process.

    from tarvo import vusb
    vusb.load()                                  # $TARVO_VUSB_LIBRARY, or the installed one
    vusb.scenario({"devices": [{"objects": [...]}]})
    with tarvo.open_device() as device: ...

Scenarios are those of tarvo-vusb-run (see the virtual device's README).
"""

from __future__ import annotations

import ctypes
import glob
import json
import os
import subprocess
from typing import Any, Optional, Union

from . import _native

_vusb: Optional[ctypes.CDLL] = None


def library_path() -> str:
    """$TARVO_VUSB_LIBRARY, else the installed libusb-0.1.so.4 of the virtual device."""
    given = os.environ.get("TARVO_VUSB_LIBRARY")
    if given:
        return given
    candidates = []
    try:
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "tarvo-vusb"],
                                capture_output=True, text=True, check=True).stdout.strip()
        candidates.append(os.path.join(libdir, "tarvo-vusb", "libusb-0.1.so.4"))
    except (OSError, subprocess.CalledProcessError):
        pass
    candidates += glob.glob("/usr/lib/*/tarvo-vusb/libusb-0.1.so.4")
    candidates += glob.glob("/usr/local/lib*/tarvo-vusb/libusb-0.1.so.4")
    for c in candidates:
        if os.path.exists(c):
            return c
    raise FileNotFoundError("the virtual device's libusb-0.1.so.4 was not found "
                            "(install tarvo-vusb-dev or set TARVO_VUSB_LIBRARY)")


def load(path: Optional[str] = None) -> None:
    """Loads the virtual device in place of libusb. Must come before the C library is loaded."""
    global _vusb
    if _vusb is not None:
        return
    if _native._lib is not None:
        raise RuntimeError("the tarvo library is loaded already, on the system's libusb")
    lib = ctypes.CDLL(path or library_path(), mode=ctypes.RTLD_GLOBAL)
    lib.tarvo_vusb_reset.restype = None
    lib.tarvo_vusb_load_scenario.argtypes = [ctypes.c_char_p]
    lib.tarvo_vusb_load_scenario.restype = ctypes.c_int
    lib.tarvo_vusb_error.restype = ctypes.c_char_p
    _vusb = lib


def reset() -> None:
    """Unplugs every virtual device and forgets the scenario named by $TARVO_VUSB."""
    if _vusb is None:
        load()
    assert _vusb is not None
    _vusb.tarvo_vusb_reset()


def scenario(description: Union[str, dict[str, Any]], fresh: bool = True) -> None:
    """Plugs the devices of a scenario (JSON text or the same as a dict), after unplugging the
    ones there when fresh."""
    if _vusb is None:
        load()
    assert _vusb is not None
    if fresh:
        _vusb.tarvo_vusb_reset()
    text = description if isinstance(description, str) else json.dumps(description)
    if _vusb.tarvo_vusb_load_scenario(text.encode()) != 0:
        raise ValueError("bad scenario: " + _vusb.tarvo_vusb_error().decode("utf-8", "replace"))
