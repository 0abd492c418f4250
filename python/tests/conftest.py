"""The module from the tree (or installed), against the virtual device: $TARVO_VUSB_LIBRARY and
$TARVO_LIBRARY name the libraries of the build under test."""

from __future__ import annotations

import os
import sys
from typing import Any, Callable, Iterator

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from tarvo import vusb  # noqa: E402

vusb.load()

import tarvo  # noqa: E402


def text_object(handle: int, name: str, text: str, **more: Any) -> dict[str, Any]:
    return {"handle": handle, "name": name, "format": more.pop("format", "text"),
            "content": {"text": text}, **more}  # fmt: skip


PLAYER = {"devices": [{
    "usb": {"manufacturer": "Tarvo", "product": "Py Player", "serial": "PY-1"},
    "device_info": {"manufacturer": "Tarvo", "model": "Py Player", "serial": "PY-1"},
    "friendly_name": "Desk", "battery": {"max": 100, "level": 42},
    "storages": [{"id": "0x00010001", "description": "Internal", "capacity": 1073741824}],
    "objects": [
        {"handle": 1, "name": "Music", "format": "folder", "children": [
            text_object(2, "01 One.mp3", "one bytes", format="mp3", title="One",
                        artist="Ann", album="First", track=1),
            text_object(3, "02 Two.mp3", "two bytes!", format="mp3", title="Two",
                        artist="Ann", album="First", track=2),
            {"handle": 4, "name": "Big.mp3", "format": "mp3", "size": 3000000}]},
        {"handle": 5, "name": "Playlists", "format": "folder"},
        {"handle": 6, "name": "Mix.pla", "format": "playlist", "parent": 5, "title": "Mix",
         "references": [3, 2]},
        text_object(7, "readme.txt", "hello\n"),
        {"handle": 8, "name": "Empty", "format": "folder"}]}]}  # fmt: skip


@pytest.fixture
def plug() -> Callable[[dict[str, Any]], None]:
    return lambda description: vusb.scenario(description)


@pytest.fixture
def device() -> Iterator[tarvo.Device]:
    vusb.scenario(PLAYER)
    with tarvo.open_device() as d:
        yield d
