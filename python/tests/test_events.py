"""Device events through the module: an iterator over TARVO_Read_Event, against the virtual
device."""

from __future__ import annotations

import os
from typing import Any

import pytest

import tarvo
from tarvo import vusb

pytestmark = pytest.mark.skipif(not tarvo.has_events(),
                                reason="the library has no TARVO_Read_Event")  # fmt: skip


def backed_player(folder: str) -> dict[str, Any]:
    return {"devices": [{"event_queue_limit": 0, "storages": [
        {"id": "0x00010001", "description": "Internal", "folder": folder, "objects": [
            {"handle": 1, "name": "Music", "format": "folder"}]}]}]}  # fmt: skip


def test_files_another_program_writes_are_events_and_listed(tmp_path: Any) -> None:
    folder = str(tmp_path / "player")
    vusb.scenario(backed_player(folder))
    with tarvo.open_device() as device:
        assert list(device.events(timeout=0)) == []
        with open(os.path.join(folder, "Music", "new.txt"), "w") as f:
            f.write("from outside\n")
        got = list(device.events(timeout=0))
        assert [e.code for e in got] == [tarvo.EVENT_OBJECT_ADDED]
        assert got[0].name == "Object added"
        new = device.file(got[0].param1)
        assert new is not None and new.name == "new.txt" and new.size == 13
        names = {f.name for f in device.folder_contents(1)[0]}
        assert names == {"new.txt"}
        os.unlink(os.path.join(folder, "Music", "new.txt"))
        assert list(device.events(timeout=0)) == [tarvo.Event(tarvo.EVENT_OBJECT_REMOVED,
                                                               got[0].param1)]  # fmt: skip
        assert device.folder_contents(1)[0] == []


def test_own_changes_come_back_as_events(device: tarvo.Device, tmp_path: Any) -> None:
    assert list(device.events(timeout=0)) == []
    local = tmp_path / "up.txt"
    local.write_text("uploaded")
    sent = device.send(str(local), parent_id=8)
    device.delete(7)
    assert list(device.events(timeout=0)) == [tarvo.Event(tarvo.EVENT_OBJECT_ADDED, sent.id),
                                              tarvo.Event(tarvo.EVENT_OBJECT_REMOVED, 7)]  # fmt: skip


def test_event_names() -> None:
    assert tarvo.event_name(tarvo.EVENT_STORE_ADDED) == "Store added"
    assert tarvo.event_name(tarvo.EVENT_OBJECT_PROP_CHANGED) == "Object property changed"
    assert tarvo.event_name(0x1234) is None
