"""Fetching and sending with progress, cancellation and Ctrl-C; track metadata; the phone
extensions where the library has them."""

from __future__ import annotations

import io
import os
import signal
from pathlib import Path

import pytest

import tarvo


def test_fetch_to_a_path_a_file_and_memory(device: tarvo.Device, tmp_path: Path) -> None:
    calls: list[tuple[int, int]] = []
    device.fetch(7, tmp_path / "copy.txt", progress=lambda d, t: calls.append((d, t)) and None)
    assert (tmp_path / "copy.txt").read_bytes() == b"hello\n"
    assert calls[-1] == (6 + 16, 6 + 16)  # the totals include the 16-byte request
    with open(tmp_path / "via-fd", "wb") as f:
        f.write(b">")
        device.fetch(2, f)
    assert (tmp_path / "via-fd").read_bytes() == b">one bytes"
    buf = io.BytesIO()
    device.fetch(3, buf)
    assert buf.getvalue() == b"two bytes!"
    assert len(device.read(4)) == 3000000


def test_a_callback_that_returns_true_cancels(device: tarvo.Device, tmp_path: Path) -> None:
    target = tmp_path / "big.mp3"
    with pytest.raises(tarvo.CancelledError) as cancelled:
        device.fetch(4, target, progress=lambda done, total: done > 100000)
    assert any(e.number == tarvo.ERROR_CANCELLED for e in cancelled.value.entries)
    assert not target.exists()
    assert device.read(7) == b"hello\n"  # the session is in step


def test_ctrl_c_cancels_a_fetch_cleanly(device: tarvo.Device, tmp_path: Path) -> None:
    target = tmp_path / "big.mp3"

    def interrupt(done: int, total: int) -> None:
        if done > 100000:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        device.fetch(4, target, progress=interrupt)
    assert not target.exists()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert device.errors() == []  # the cancel was recorded and cleared with the interrupt
    assert device.read(7) == b"hello\n"


def test_ctrl_c_cancels_a_send_and_leaves_no_object(device: tarvo.Device,
                                                    tmp_path: Path) -> None:
    local = tmp_path / "large.bin"
    local.write_bytes(os.urandom(3 << 20))

    def interrupt(done: int, total: int) -> None:
        if done > (1 << 20):
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        device.send(local, progress=interrupt)
    assert "large.bin" not in [f.name for f in device.files()]
    sent = device.send(local)
    assert device.read(sent.id) == local.read_bytes()


def test_send_and_update_a_track(device: tarvo.Device, tmp_path: Path) -> None:
    local = tmp_path / "03 Three.mp3"
    local.write_bytes(b"three" * 1000)
    totals: list[int] = []
    track = device.send_track(local, tarvo.Track(title="Three", artist="Ann", album="First",
                                                 tracknumber=3),
                              progress=lambda d, t: totals.append(t) and None)  # fmt: skip
    assert (track.title, track.artist, track.album, track.tracknumber) == ("Three", "Ann",
                                                                           "First", 3)
    assert track.parent_id == 1  # the music folder
    assert track.size == 5000
    assert totals[0] == 5000 + 24 and totals[-1] == 5000 + 12  # as tarvo.h says
    track.title = "Three (live)"
    track.genre = "Pop"
    device.update_track(track)
    again = device.track(track.id)
    assert (again.title, again.genre, again.artist) == ("Three (live)", "Pop", "Ann")
    assert device.read(track.id) == local.read_bytes()


def test_a_failed_send_raises_with_the_stack(device: tarvo.Device, tmp_path: Path) -> None:
    empty = tmp_path / "empty.txt"
    empty.write_bytes(b"")
    with pytest.raises(tarvo.TarvoError) as failure:
        device.send(empty)
    assert any("zero size" in e.text for e in failure.value.entries)


@pytest.mark.skipif(not tarvo.has_moves(), reason="the library has no TARVO_Move_Object")
def test_move(device: tarvo.Device) -> None:
    device.move(7, 8)
    assert device.file(7).parent_id == 8


@pytest.mark.skipif(not tarvo.has_partial_reads(),
                    reason="the library has no TARVO_Get_Partial_Object")
def test_partial_reads(device: tarvo.Device) -> None:
    with device.open(2) as f:
        f.seek(4)
        assert f.read(5) == b"bytes"
        f.seek(0)
        assert f.read() == b"one bytes"


@pytest.mark.skipif(not tarvo.has_events(), reason="the library has no TARVO_Read_Event")
def test_events_are_an_iterator(device: tarvo.Device) -> None:
    assert iter(device.events()) is not None
