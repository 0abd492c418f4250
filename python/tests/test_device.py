"""The module's view of a device: facts, listings, errors, diagnostics."""

from __future__ import annotations

import pytest

import tarvo
from tarvo import vusb


def test_version_and_code_texts() -> None:
    assert tarvo.version() == "0.3.5"
    assert tarvo.ptp_error_text(0x200C) == "PTP: Store Full"
    assert tarvo.ptp_error_text(0x1234) is None


def test_detect_and_facts(device: tarvo.Device) -> None:
    raw = tarvo.detect()
    assert [(r.vendor_id, r.bus) for r in raw] == [(raw[0].vendor_id, 1)]
    assert device.manufacturer == "Tarvo"
    assert device.model == "Py Player"
    assert device.serial == "PY-1"
    assert device.friendly_name == "Desk"
    device.friendly_name = "Kitchen"
    assert device.friendly_name == "Kitchen"
    assert device.battery() == (42, 100)
    [storage] = device.storages()
    assert (storage.id, storage.description, storage.capacity) == (0x10001, "Internal", 1 << 30)


def test_no_device() -> None:
    vusb.scenario({"devices": []})
    assert tarvo.detect() == []
    with pytest.raises(tarvo.NoDeviceError):
        tarvo.open_device()


def test_listings(device: tarvo.Device) -> None:
    files = {f.id: f for f in device.files()}
    assert files[7].name == "readme.txt" and files[7].size == 6 and files[7].parent_id == 0
    assert files[4].size == 3000000
    assert 1 not in files  # folders are no files
    tracks = {t.id: t for t in device.tracks()}
    assert (tracks[2].title, tracks[2].artist, tracks[2].album, tracks[2].tracknumber) == (
        "One", "Ann", "First", 1)
    assert device.track(3).title == "Two"
    assert device.track(7) is None  # a text file is no track
    assert device.file(999) is None
    assert device.exists(8) and not device.exists(999)
    tree = device.folders()
    assert [f.name for f in tree] == ["Music", "Playlists", "Empty"]
    assert [f.id for f in tree[0].walk()] == [1]
    [playlist] = device.playlists()
    assert (playlist.name, playlist.tracks) == ("Mix", [3, 2])
    assert device.playlist(6).tracks == [3, 2]


def test_folder_contents(device: tarvo.Device) -> None:
    files, folders = device.folder_contents(1)
    assert sorted(f.name for f in files) == ["01 One.mp3", "02 Two.mp3", "Big.mp3"]
    assert folders == []
    files, folders = device.folder_contents(0, 0x10001)
    assert [f.name for f in folders] == ["Music", "Playlists", "Empty"]
    with pytest.raises(tarvo.TarvoError):
        device.folder_contents(7)  # a file is no folder


def test_changes(device: tarvo.Device) -> None:
    folder = device.mkdir("New", parent_id=1)
    assert folder in [f.id for f in device.folders()[0].children]
    device.rename(7, "read me.txt")
    assert device.file(7).name == "read me.txt"
    device.delete(7)
    assert not device.exists(7)
    with pytest.raises(tarvo.TarvoError) as failure:
        device.delete(999)
    assert failure.value.entries  # the error stack came along, and was cleared
    assert device.errors() == []


def test_playlists_and_albums(device: tarvo.Device) -> None:
    made = device.create_playlist("Both", [2, 3])
    assert made.parent_id == 5  # the default playlist folder
    assert device.playlist(made.id).tracks == [2, 3]
    made.tracks = [3]
    made.name = "Just two"
    device.update_playlist(made)
    again = device.playlist(made.id)
    assert (again.name, again.tracks) == ("Just two", [3])
    album = device.create_album("First", [2, 3], artist="Ann", genre="Pop")
    [listed] = [a for a in device.albums() if a.id == album.id]
    assert (listed.name, listed.artist, listed.tracks) == ("First", "Ann", [2, 3])


def test_ptp_errors_carry_their_code(plug) -> None:  # type: ignore[no-untyped-def]
    plug({"devices": [{"objects": [{"handle": 1, "name": "a.txt", "format": "text",
                                    "content": {"text": "a"}}],
                       "faults": [{"action": "refuse", "operation": "0x1009",
                                   "code": "0x2002"}]}]})  # fmt: skip
    with tarvo.open_device() as device:
        with pytest.raises(tarvo.TarvoError) as failure:
            device.read(1)
        assert 0x2002 in failure.value.ptp_codes
        ptp = [e for e in failure.value.entries if e.ptp_code == 0x2002][0]
        assert ptp.ptp_text == "PTP: General Error"
        assert ptp.number == tarvo.ERROR_PTP_LAYER
        texts = [e.text for e in failure.value.entries]
        assert "(Look this up in ptp.h for an explanation.)" in texts


def test_diagnostic_lines_reach_a_handler(plug, capfd) -> None:  # type: ignore[no-untyped-def]
    plug({"devices": [{"usb": {"vendor_id": "0x1234", "product_id": "0x5678",
                               "interface_name": "MTP"}}]})  # fmt: skip
    lines: list[tuple[str, str]] = []
    tarvo.diagnostics(lambda kind, line: lines.append((kind, line)))
    try:
        assert len(tarvo.detect()) == 1
    finally:
        tarvo.diagnostics(None)
    assert ("note", "Device 0 (VID=1234 and PID=5678) is UNKNOWN.") in lines
    assert capfd.readouterr().err == ""
    tarvo.detect()
    assert "is UNKNOWN." in capfd.readouterr().err
