"""The phone extensions through the module: partial reads as a file, edits, empty files, moves,
copies and dates, against the virtual device."""

from __future__ import annotations

import pytest

import tarvo
from tarvo import vusb

pytestmark = pytest.mark.skipif(not tarvo.has_partial_reads(),
                                reason="the library has no phone extensions")


def test_offers(device: tarvo.Device) -> None:
    for what in ("partial_reads", "large_partial_reads", "edits", "moves", "copies",
                 "set_modified"):
        assert device.offers(what), what
    with pytest.raises(ValueError):
        device.offers("teleport")


def test_partial_reads_as_a_file(device: tarvo.Device) -> None:
    with device.open(3) as f:
        assert f.read(3) == b"two"
        f.seek(-6, 2)
        assert f.read() == b"bytes!"
        assert f.read(10) == b""
        f.seek(4)
        buf = bytearray(100)
        assert f.readinto(buf) == 6
        assert bytes(buf[:6]) == b"bytes!"
    with device.open("/Music/02 Two.mp3") as f:
        assert f.read() == b"two bytes!"
    assert device.find("Music/02 Two.mp3") == 3
    assert device.find("/Music/none.mp3") is None
    with pytest.raises(FileNotFoundError):
        device.open("/Nothing/here")
    assert device.read_part(3, 4, 100) == b"bytes!"
    with pytest.raises(tarvo.TarvoError) as failure:
        device.read_part(3, 10, 1)
    assert any("past the end" in e.text for e in failure.value.entries)


def test_an_edit_and_an_empty_file(device: tarvo.Device) -> None:
    with device.edit(7) as edit:
        edit.write(6, b"world\n")
        edit.truncate(9)
    assert device.read(7) == b"hello\nwor"
    assert device.file(7).size == 9
    made = device.send_empty("grown.txt", parent_id=8)
    assert made.size == 0 and made.parent_id == 8
    with device.edit(made.id) as edit:
        edit.write(0, b"later")
    assert device.read(made.id) == b"later"
    assert device.file(made.id).size == 5


def test_copy_and_move(device: tarvo.Device) -> None:
    copy = device.copy(1, 8)
    names = sorted(f.name for f in device.folder_contents(copy)[0])
    assert names == ["01 One.mp3", "02 Two.mp3", "Big.mp3"]
    device.move(copy, 0)
    assert device.folders()[-1].id == copy
    with pytest.raises(tarvo.TarvoError):
        device.move(1, 2)  # a file is no folder


def test_times(device: tarvo.Device) -> None:
    assert device.times(7) == (None, None)
    device.set_modified(7, 1600000000)
    assert device.times(7)[0] == 1600000000
    device.set_send_modified(1500000000)
    try:
        made = device.send_empty("dated.txt")
    finally:
        device.set_send_modified(None)
    assert device.times(made.id)[0] == 1500000000


def test_a_device_without_the_extensions() -> None:
    vusb.scenario({"devices": [{
        "objects": [{"handle": 1, "name": "a.txt", "format": "text", "content": {"text": "hi"}}],
        "quirks": {"unsupported_operations": ["0x95c1", "0x95c4", "0x1019", "0x101a"]}}]})
    with tarvo.open_device() as device:
        assert not device.offers("edits") and not device.offers("moves")
        assert device.read_part(1, 0, 1) == b"h"  # GetPartialObject is still there
        with pytest.raises(tarvo.TarvoError) as failure:
            device.move(1, 0)
        assert failure.value.entries[0].text == "TARVO_Move_Object(): the device offers no moves."
