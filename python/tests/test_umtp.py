"""The module against an independent device-side stack: Debian's umtp-responder, behind the
virtual bus's bridge (the FunctionFS stand-in of the interop suite carries its endpoints)."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Iterator

import pytest

import tarvo
from tarvo import vusb

RESPONDER = "/usr/bin/umtprd"
STANDIN = os.environ.get("TARVO_FFS_STANDIN", "")

pytestmark = pytest.mark.skipif(
    not (os.access(RESPONDER, os.X_OK) and os.path.exists(STANDIN)),
    reason="umtp-responder or the FunctionFS stand-in is missing")


@pytest.fixture
def responder() -> Iterator[Path]:
    work = Path(tempfile.mkdtemp(prefix="tarvo-py-interop-"))
    store = work / "store"
    store.mkdir()
    (store / "hello.txt").write_bytes(b"hello from umtprd\n")
    conf = work / "umtprd.conf"
    lines = ["loop_on_disconnect 0", f'storage "{store}" "store" "rw"',
             'manufacturer "Viveris Technologies"', 'product "umtprd"', 'serial "01234567"',
             'firmware_version "Rev A"', 'interface "MTP"', "usb_vendor_id 0x1D6B",
             "usb_product_id 0x0100", "usb_class 0x6", "usb_subclass 0x1", "usb_protocol 0x1",
             "usb_dev_version 0x3008", "usb_functionfs_mode 0x1", "usb_max_packet_size 0x200",
             "no_inotify 0x1"]  # fmt: skip
    for i, key in enumerate(["usb_dev_path", "usb_epin_path", "usb_epout_path",
                             "usb_epint_path"]):  # fmt: skip
        lines.append(f'{key} "{work}/ep{i}"')
    conf.write_text("\n".join(lines) + "\n")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env.update(LD_PRELOAD=STANDIN, TARVO_FFS_DIR=str(work),
               TARVO_FFS_SOCKET=str(work / "bridge.sock"), TARVO_FFS_LIFETIME="60")  # fmt: skip
    with open(work / "log", "wb") as log:
        proc = subprocess.Popen([RESPONDER, "-conf", str(conf)], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, env=env)  # fmt: skip
    try:
        for _ in range(1000):
            if (work / "bridge.sock").exists():
                break
            time.sleep(0.01)
        assert (work / "bridge.sock").exists(), (work / "log").read_text()
        yield work
    finally:
        vusb.reset()
        try:
            proc.wait(timeout=0.5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def test_list_send_fetch_delete_on_umtp_responder(responder: Path, tmp_path: Path) -> None:
    vusb.scenario({"buses": [{"location": 1, "devices": [
        {"kind": "bridge", "socket": str(responder / "bridge.sock"), "wait_ms": 3000}]}]})
    tarvo.diagnostics(lambda kind, line: None)  # its ids are not in the device table
    try:
        device = tarvo.open_device()
    finally:
        tarvo.diagnostics(None)
    with device:
        device.clear_errors()
        [storage] = device.storages()
        assert storage.description == "store"
        files = {f.name: f for f in device.files()}
        device.clear_errors()
        assert device.read(files["hello.txt"].id) == b"hello from umtprd\n"
        local = tmp_path / "sent.bin"
        local.write_bytes(bytes(range(256)) * 300)
        sent = device.send(local, parent_id=0, storage_id=storage.id)
        assert (responder / "store" / "sent.bin").read_bytes() == local.read_bytes()
        assert device.read(sent.id) == local.read_bytes()
        if tarvo.has_partial_reads():
            # Parts, and an edit in place, which the responder offers as phones do.
            with device.open(sent.id) as f:
                f.seek(70000)
                assert f.read(100) == local.read_bytes()[70000:70100]
            with device.edit(sent.id) as edit:
                edit.write(10, b"edited")
                edit.truncate(1000)
            want = bytearray(local.read_bytes()[:1000])
            want[10:16] = b"edited"
            assert (responder / "store" / "sent.bin").read_bytes() == bytes(want)
            assert device.file(sent.id).size == 1000
        device.delete(sent.id)
        assert not (responder / "store" / "sent.bin").exists()
