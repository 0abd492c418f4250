"""The C library through ctypes: its records, the prototypes of its functions, and loading.

Texts in records are declared as void pointers, so that the module decides who owns them:
records the library returns are read and then destroyed with their TARVO_destroy_* function;
records the module fills in get their texts and arrays from the C library's malloc, as the
library's destructors free them.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Any, Optional

c_uint8_p = ctypes.POINTER(ctypes.c_uint8)
c_uint16_p = ctypes.POINTER(ctypes.c_uint16)
c_uint32_p = ctypes.POINTER(ctypes.c_uint32)
c_time_t = ctypes.c_long  # time_t of the C library on Linux

PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_void_p)
DIAGNOSTIC = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)


class DeviceEntry(ctypes.Structure):
    _fields_ = [
        ("vendor", ctypes.c_void_p),
        ("vendor_id", ctypes.c_uint16),
        ("product", ctypes.c_void_p),
        ("product_id", ctypes.c_uint16),
        ("device_flags", ctypes.c_uint32),
    ]


class RawDevice(ctypes.Structure):
    _fields_ = [
        ("device_entry", DeviceEntry),
        ("bus_location", ctypes.c_uint32),
        ("devnum", ctypes.c_uint8),
    ]


class Error(ctypes.Structure):
    pass


Error._fields_ = [
    ("errornumber", ctypes.c_int),
    ("error_text", ctypes.c_void_p),
    ("next", ctypes.POINTER(Error)),
]


class DeviceStorage(ctypes.Structure):
    pass


DeviceStorage._fields_ = [
    ("id", ctypes.c_uint32),
    ("StorageType", ctypes.c_uint16),
    ("FilesystemType", ctypes.c_uint16),
    ("AccessCapability", ctypes.c_uint16),
    ("MaxCapacity", ctypes.c_uint64),
    ("FreeSpaceInBytes", ctypes.c_uint64),
    ("FreeSpaceInObjects", ctypes.c_uint64),
    ("StorageDescription", ctypes.c_void_p),
    ("VolumeIdentifier", ctypes.c_void_p),
    ("next", ctypes.POINTER(DeviceStorage)),
    ("prev", ctypes.POINTER(DeviceStorage)),
]


class Event(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_uint16),
        ("param1", ctypes.c_uint32),
        ("param2", ctypes.c_uint32),
        ("param3", ctypes.c_uint32),
    ]


class MtpDevice(ctypes.Structure):
    pass


MtpDevice._fields_ = [
    ("object_bitsize", ctypes.c_uint8),
    ("params", ctypes.c_void_p),
    ("usbinfo", ctypes.c_void_p),
    ("storage", ctypes.POINTER(DeviceStorage)),
    ("errorstack", ctypes.POINTER(Error)),
    ("maximum_battery_level", ctypes.c_uint8),
    ("default_music_folder", ctypes.c_uint32),
    ("default_playlist_folder", ctypes.c_uint32),
    ("default_picture_folder", ctypes.c_uint32),
    ("default_video_folder", ctypes.c_uint32),
    ("default_organizer_folder", ctypes.c_uint32),
    ("default_zencast_folder", ctypes.c_uint32),
    ("default_album_folder", ctypes.c_uint32),
    ("default_text_folder", ctypes.c_uint32),
    ("cd", ctypes.c_void_p),
    ("next", ctypes.POINTER(MtpDevice)),
]


class File(ctypes.Structure):
    pass


File._fields_ = [
    ("item_id", ctypes.c_uint32),
    ("parent_id", ctypes.c_uint32),
    ("storage_id", ctypes.c_uint32),
    ("filename", ctypes.c_void_p),
    ("filesize", ctypes.c_uint64),
    ("filetype", ctypes.c_int),
    ("next", ctypes.POINTER(File)),
]


class Track(ctypes.Structure):
    pass


TRACK_TEXTS = ("title", "artist", "composer", "genre", "album", "date", "filename")
TRACK_NUMBERS = (
    "tracknumber",
    "duration",
    "samplerate",
    "nochannels",
    "wavecodec",
    "bitrate",
    "bitratetype",
    "rating",
    "usecount",
)

Track._fields_ = [
    ("item_id", ctypes.c_uint32),
    ("parent_id", ctypes.c_uint32),
    ("storage_id", ctypes.c_uint32),
    ("title", ctypes.c_void_p),
    ("artist", ctypes.c_void_p),
    ("composer", ctypes.c_void_p),
    ("genre", ctypes.c_void_p),
    ("album", ctypes.c_void_p),
    ("date", ctypes.c_void_p),
    ("filename", ctypes.c_void_p),
    ("tracknumber", ctypes.c_uint16),
    ("duration", ctypes.c_uint32),
    ("samplerate", ctypes.c_uint32),
    ("nochannels", ctypes.c_uint16),
    ("wavecodec", ctypes.c_uint32),
    ("bitrate", ctypes.c_uint32),
    ("bitratetype", ctypes.c_uint16),
    ("rating", ctypes.c_uint16),
    ("usecount", ctypes.c_uint32),
    ("filesize", ctypes.c_uint64),
    ("filetype", ctypes.c_int),
    ("next", ctypes.POINTER(Track)),
]


class Playlist(ctypes.Structure):
    pass


Playlist._fields_ = [
    ("playlist_id", ctypes.c_uint32),
    ("parent_id", ctypes.c_uint32),
    ("storage_id", ctypes.c_uint32),
    ("name", ctypes.c_void_p),
    ("tracks", c_uint32_p),
    ("no_tracks", ctypes.c_uint32),
    ("next", ctypes.POINTER(Playlist)),
]


class Album(ctypes.Structure):
    pass


Album._fields_ = [
    ("album_id", ctypes.c_uint32),
    ("parent_id", ctypes.c_uint32),
    ("storage_id", ctypes.c_uint32),
    ("name", ctypes.c_void_p),
    ("artist", ctypes.c_void_p),
    ("composer", ctypes.c_void_p),
    ("genre", ctypes.c_void_p),
    ("tracks", c_uint32_p),
    ("no_tracks", ctypes.c_uint32),
    ("next", ctypes.POINTER(Album)),
]


class Folder(ctypes.Structure):
    pass


Folder._fields_ = [
    ("folder_id", ctypes.c_uint32),
    ("parent_id", ctypes.c_uint32),
    ("storage_id", ctypes.c_uint32),
    ("name", ctypes.c_void_p),
    ("sibling", ctypes.POINTER(Folder)),
    ("child", ctypes.POINTER(Folder)),
]

P = ctypes.POINTER
DEV = P(MtpDevice)

# name: (result type, argument types). Functions the running library lacks are left out, so a
# newer module works with an older library where it does not need the newer functions.
PROTOTYPES: dict[str, tuple[Any, list[Any]]] = {
    "TARVO_Init": (None, []),
    "TARVO_Get_Version": (ctypes.c_char_p, []),
    "TARVO_Get_PTP_Error_Text": (ctypes.c_char_p, [ctypes.c_uint16]),
    "TARVO_Get_Filetype_Description": (ctypes.c_char_p, [ctypes.c_int]),
    "TARVO_Set_Diagnostic_Handler": (None, [DIAGNOSTIC, ctypes.c_void_p]),
    "TARVO_Detect_Raw_Devices": (ctypes.c_int, [P(P(RawDevice)), P(ctypes.c_int)]),
    "TARVO_Open_Raw_Device": (DEV, [P(RawDevice)]),
    "TARVO_Open_Raw_Device_Lazy": (DEV, [P(RawDevice)]),
    "TARVO_Release_Device": (None, [DEV]),
    "TARVO_Get_Errorstack": (P(Error), [DEV]),
    "TARVO_Clear_Errorstack": (None, [DEV]),
    "TARVO_Get_Manufacturername": (ctypes.c_void_p, [DEV]),
    "TARVO_Get_Modelname": (ctypes.c_void_p, [DEV]),
    "TARVO_Get_Serialnumber": (ctypes.c_void_p, [DEV]),
    "TARVO_Get_Deviceversion": (ctypes.c_void_p, [DEV]),
    "TARVO_Get_Friendlyname": (ctypes.c_void_p, [DEV]),
    "TARVO_Set_Friendlyname": (ctypes.c_int, [DEV, ctypes.c_char_p]),
    "TARVO_Get_Syncpartner": (ctypes.c_void_p, [DEV]),
    "TARVO_Set_Syncpartner": (ctypes.c_int, [DEV, ctypes.c_char_p]),
    "TARVO_Get_Batterylevel": (ctypes.c_int, [DEV, c_uint8_p, c_uint8_p]),
    "TARVO_Get_Storage": (ctypes.c_int, [DEV, ctypes.c_int]),
    "TARVO_Get_Filelisting_With_Callback": (P(File), [DEV, PROGRESS, ctypes.c_void_p]),
    "TARVO_Get_Filemetadata": (P(File), [DEV, ctypes.c_uint32]),
    "TARVO_Get_Tracklisting_With_Callback": (P(Track), [DEV, PROGRESS, ctypes.c_void_p]),
    "TARVO_Get_Trackmetadata": (P(Track), [DEV, ctypes.c_uint32]),
    "TARVO_Get_File_To_File": (
        ctypes.c_int,
        [DEV, ctypes.c_uint32, ctypes.c_char_p, PROGRESS, ctypes.c_void_p],
    ),
    "TARVO_Get_File_To_File_Descriptor": (
        ctypes.c_int,
        [DEV, ctypes.c_uint32, ctypes.c_int, PROGRESS, ctypes.c_void_p],
    ),
    "TARVO_Send_File_From_File": (
        ctypes.c_int,
        [DEV, ctypes.c_char_p, P(File), PROGRESS, ctypes.c_void_p],
    ),
    "TARVO_Send_Track_From_File": (
        ctypes.c_int,
        [DEV, ctypes.c_char_p, P(Track), PROGRESS, ctypes.c_void_p],
    ),
    "TARVO_Update_Track_Metadata": (ctypes.c_int, [DEV, P(Track)]),
    "TARVO_Delete_Object": (ctypes.c_int, [DEV, ctypes.c_uint32]),
    "TARVO_Track_Exists": (ctypes.c_int, [DEV, ctypes.c_uint32]),
    "TARVO_Set_Object_Filename": (ctypes.c_int, [DEV, ctypes.c_uint32, ctypes.c_char_p]),
    "TARVO_Get_Folder_List": (P(Folder), [DEV]),
    "TARVO_Create_Folder": (
        ctypes.c_uint32,
        [DEV, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32],
    ),
    "TARVO_Get_Folder_Contents": (
        ctypes.c_int,
        [DEV, ctypes.c_uint32, ctypes.c_uint32, P(P(File)), P(P(Folder))],
    ),
    "TARVO_Get_Playlist_List": (P(Playlist), [DEV]),
    "TARVO_Get_Playlist": (P(Playlist), [DEV, ctypes.c_uint32]),
    "TARVO_Create_New_Playlist": (ctypes.c_int, [DEV, P(Playlist)]),
    "TARVO_Update_Playlist": (ctypes.c_int, [DEV, P(Playlist)]),
    "TARVO_Get_Album_List": (P(Album), [DEV]),
    "TARVO_Get_Album": (P(Album), [DEV, ctypes.c_uint32]),
    "TARVO_Create_New_Album": (ctypes.c_int, [DEV, P(Album)]),
    "TARVO_Update_Album": (ctypes.c_int, [DEV, P(Album)]),
    "TARVO_new_file_t": (P(File), []),
    "TARVO_destroy_file_t": (None, [P(File)]),
    "TARVO_new_track_t": (P(Track), []),
    "TARVO_destroy_track_t": (None, [P(Track)]),
    "TARVO_new_playlist_t": (P(Playlist), []),
    "TARVO_destroy_playlist_t": (None, [P(Playlist)]),
    "TARVO_new_album_t": (P(Album), []),
    "TARVO_destroy_album_t": (None, [P(Album)]),
    "TARVO_destroy_folder_t": (None, [P(Folder)]),
    # Objects by name, where the running library has them.
    "TARVO_Find_Children_By_Name": (
        ctypes.c_int,
        [DEV, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p, P(c_uint32_p), c_uint32_p],
    ),
    # Phone extensions, where the running library has them.
    "TARVO_Device_Offers": (ctypes.c_int, [DEV, ctypes.c_int]),
    "TARVO_Move_Object": (ctypes.c_int, [DEV, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32]),
    "TARVO_Copy_Object": (
        ctypes.c_int,
        [DEV, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, c_uint32_p],
    ),
    "TARVO_Get_Partial_Object": (
        ctypes.c_int,
        [DEV, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_uint32, P(c_uint8_p), c_uint32_p],
    ),
    "TARVO_Read_Event": (ctypes.c_int, [DEV, ctypes.c_int, P(Event)]),
    "TARVO_Get_Event_Name": (ctypes.c_char_p, [ctypes.c_uint16]),
    "TARVO_Get_Partial_Object_To_Buffer": (
        ctypes.c_int,
        [DEV, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_uint32, ctypes.c_void_p, c_uint32_p],
    ),
    "TARVO_Begin_Edit_Object": (ctypes.c_int, [DEV, ctypes.c_uint32]),
    "TARVO_Send_Partial_Object": (
        ctypes.c_int,
        [DEV, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint],
    ),
    "TARVO_Truncate_Object": (ctypes.c_int, [DEV, ctypes.c_uint32, ctypes.c_uint64]),
    "TARVO_End_Edit_Object": (ctypes.c_int, [DEV, ctypes.c_uint32]),
    "TARVO_Send_Empty_File": (ctypes.c_int, [DEV, P(File)]),
    "TARVO_Get_Object_Times": (ctypes.c_int, [DEV, ctypes.c_uint32, P(c_time_t), P(c_time_t)]),
    "TARVO_Set_Object_Modified": (ctypes.c_int, [DEV, ctypes.c_uint32, c_time_t]),
    "TARVO_Set_Send_Modified": (ctypes.c_int, [DEV, c_time_t]),
}

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.malloc.argtypes = [ctypes.c_size_t]
_libc.free.restype = None
_libc.free.argtypes = [ctypes.c_void_p]


def library_path() -> str:
    """The library to load: $TARVO_LIBRARY, else libtarvo.so.8 as the dynamic linker finds it."""
    given = os.environ.get("TARVO_LIBRARY")
    if given:
        return given
    return ctypes.util.find_library("tarvo") or "libtarvo.so.8"


def lib() -> ctypes.CDLL:
    """The C library, loaded and started (TARVO_Init) at the first use."""
    global _lib
    with _lock:
        if _lib is None:
            loaded = ctypes.CDLL(library_path())
            for name, (restype, argtypes) in PROTOTYPES.items():
                fn = getattr(loaded, name, None)
                if fn is None:
                    continue
                fn.restype = restype
                fn.argtypes = argtypes
            loaded.TARVO_Init()
            _lib = loaded
        return _lib


def has(name: str) -> bool:
    """Whether the running library has the function."""
    return hasattr(lib(), name)


def text(pointer: Optional[int]) -> Optional[str]:
    """A UTF-8 text of the library, or None."""
    if not pointer:
        return None
    return ctypes.string_at(pointer).decode("utf-8", "replace")


def take_text(pointer: Optional[int]) -> Optional[str]:
    """A text the library handed over: read, then freed."""
    value = text(pointer)
    if pointer:
        _libc.free(pointer)
    return value


def malloc_text(value: Optional[str]) -> Optional[int]:
    """A copy of value in memory from malloc, for a record the library will free."""
    if value is None:
        return None
    data = value.encode("utf-8")
    pointer = _libc.malloc(len(data) + 1)
    if not pointer:
        raise MemoryError
    ctypes.memmove(pointer, data + b"\0", len(data) + 1)
    return int(pointer)


def malloc_ids(ids: list[int]) -> Any:
    """An array of uint32 from malloc, for a record the library will free."""
    if not ids:
        return None
    pointer = _libc.malloc(4 * len(ids))
    if not pointer:
        raise MemoryError
    array = ctypes.cast(pointer, c_uint32_p)
    for i, value in enumerate(ids):
        array[i] = value
    return array


def free(pointer: Any) -> None:
    _libc.free(ctypes.cast(pointer, ctypes.c_void_p))
