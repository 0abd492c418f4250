#!/usr/bin/env python3
"""Writes the seed corpora of the PTP decoder fuzz targets: small valid datasets."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)


def string(text):
    if not text:
        return u8(0)
    units = text.encode("utf-16-le")
    return u8(len(units) // 2 + 1) + units + u16(0)


def array16(values): return u32(len(values)) + b"".join(u16(v) for v in values)
def array32(values): return u32(len(values)) + b"".join(u32(v) for v in values)


def write(target, name, data):
    path = os.path.join(ROOT, target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


device_info = (u16(100) + u32(6) + u16(100) + string("microsoft.com: 1.0") + u16(0) +
               array16([0x1001, 0x1002, 0x1007, 0x9805]) + array16([0x4002]) +
               array16([0x5001, 0xD402]) + array16([]) + array16([0x3009, 0xB901]) +
               string("Maker") + string("Player 3000") + string("1.2") + string("0123456789"))
storage_info = (u16(3) + u16(2) + u16(0) + u64(8 << 30) + u64(1 << 30) + u32(0xFFFFFFFF) +
                string("Internal storage") + string(""))
object_info = (u32(0x00010001) + u16(0x3009) + u16(0) + u32(4096) + u16(0) + u32(0) * 6 +
               u32(0) + u16(0) + u32(0) + u32(0) + string("Track 01.mp3") +
               string("20071231T235959.0") + string("20080101T000000") + string(""))

write("ptp_strings_fuzz", "ascii", u8(1) + string("hello"))
write("ptp_strings_fuzz", "wide", u8(1) + string("Grüße €"))
write("ptp_strings_fuzz", "array", u8(1) + array32([1, 2, 0xFFFFFFFF]))
write("ptp_strings_fuzz", "bigendian", u8(0) + bytes([0, 0, 0, 2, 0, 1, 0, 2]))

write("ptp_datasets_fuzz", "deviceinfo", device_info)
write("ptp_datasets_fuzz", "storageinfo", storage_info)
write("ptp_datasets_fuzz", "objectinfo", object_info)
write("ptp_datasets_fuzz", "time", b"20071231T235959.0")

write("ptp_propvalues_fuzz", "uint32", u16(0x0006) + u32(0xDEADBEEF))
write("ptp_propvalues_fuzz", "string", u16(0xFFFF) + string("Name"))
write("ptp_propvalues_fuzz", "array", u16(0x4004) + array16([1, 2, 3]))
write("ptp_propvalues_fuzz", "dpd_enum",
      u16(0x0004) + u16(0x5001) + u16(0x0002) + u8(0) + u8(100) + u8(50) + u8(2) + u16(3) +
      u8(0) + u8(50) + u8(100))
write("ptp_propvalues_fuzz", "dpd_string",
      u16(0xFFFF) + u16(0xD402) + u16(0xFFFF) + u8(1) + string("Player") + string("Mine") + u8(0))
write("ptp_propvalues_fuzz", "opd_range",
      u16(0x0004) + u16(0xDC8A) + u16(0x0004) + u8(1) + u16(0) + u32(0) + u8(1) + u16(0) +
      u16(100) + u16(1))


def element(handle, prop, dtype, value):
    return u32(handle) + u16(prop) + u16(dtype) + value


proplist = [element(1, 0xDC07, 0xFFFF, string("a.mp3")), element(1, 0xDC04, 0x0008, u64(4096)),
            element(2, 0xDC07, 0xFFFF, string("b")), element(2, 0xDC0B, 0x0006, u32(1)),
            element(3, 0xDC46, 0xFFFF, string("Artist")), element(3, 0xDC8B, 0x0004, u16(7))]
write("ptp_proplist_fuzz", "list", u32(len(proplist)) + b"".join(proplist))
write("ptp_proplist_fuzz", "short", u32(9) + b"".join(proplist[:2]))
write("ptp_proplist_fuzz", "empty", u32(0))


# Camera vendor datasets: a selector byte (decoder, bit 7 big-endian), counts where the
# operation takes them from its response.
def directory_entry(fmt, handle, parent, link1, link2, storage, name):
    e = bytearray(76)
    e[2:4] = u16(fmt)
    e[8:12] = u32(handle)
    e[12:16] = u32(parent)
    e[20:24] = u32(link1)
    e[24:28] = u32(link2)
    e[28:32] = u32(storage)
    e[32:32 + len(name)] = name.encode()
    e[48:52] = u32(4096)
    return bytes(e)


NONE = 0xFFFFFFFF
write("ptp_vendor_fuzz", "canon_folders",
      u8(0) + u16(2) + u32(0x10) + u16(0x3801) + u8(1) + u32(4096) + u32(7) +
      b"IMG_0001.JPG\0" + u32(0x11) + u16(0x3001) + u8(0) + u32(0) + u32(0) + b"DCIM\0" * 2 +
      b"\0\0\0")
write("ptp_vendor_fuzz", "canon_directory",
      u8(1) + u16(3) + directory_entry(0x3801, 0x30, 0x10, NONE, NONE, NONE, "IMG_0001.JPG") +
      directory_entry(0x3001, 0x10, 0, NONE, 0x30, NONE, "DCIM") +
      directory_entry(0x3001, 0x99, 0, NONE, 0x10, 0x00010001, "CF"))
write("ptp_vendor_fuzz", "canon_treesize",
      u8(2) + u32(2) + u32(0x10) + string("DCIM") + u32(0x11) + string(""))
write("ptp_vendor_fuzz", "canon_event",
      u8(3) + u32(24) + u16(4) + u16(0x4002) + u32(9) + u32(1) + u32(2) + u32(3))
write("ptp_vendor_fuzz", "eos_events",
      u8(4) + u32(14) + u32(0xc189) + u32(0xd101) + u16(0x1234) +
      u32(12 + 15) + u32(0xc189) + u32(0xd115) + string("EOS 5D") +
      u32(28) + u32(0xc18a) + u32(0xd101) + u32(3) + u32(2) + u32(0x10) + u32(0x1234) +
      u32(36) + u32(0xc186) + u32(0x9001) + u16(0x3801) + u16(0) + u32(0) + u32(555) + u32(0) +
      b"IMG.JPG\0" + u32(8) + u32(0))
write("ptp_vendor_fuzz", "nikon_events",
      u8(5) + u16(2) + u16(0x4002) + u32(0x10) + u16(0xc101) + u32(7))


def profile(pid, valid, name, essid):
    return (u8(pid) + u8(valid) + u32(len(name)) + name.encode() + u8(3) + u8(1) + u8(2) +
            string("20260101T101010") + string("20261222T120000") + u32(len(essid)) +
            essid.encode() + u8(0))


write("ptp_vendor_fuzz", "nikon_profiles",
      u8(6) + u8(1) + u8(2) + profile(1, 1, "Home", "nordlys") + profile(2, 0, "", "cafe"))
