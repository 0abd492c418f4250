"""MTP media players and phones over USB, through the tarvo C library.

    import tarvo
    with tarvo.open_device() as device:          # the first device found, opened lazily
        for f in device.files():
            print(f.id, f.size, f.name)
        device.fetch(42, "song.mp3", progress=lambda done, total: print(done * 100 // total))

Everything the library records on a device's error stack comes back as a TarvoError whose
entries are those of the stack. A progress callback may return True to cancel; Ctrl-C during a
transfer cancels it cleanly (nothing partial is left) and then raises KeyboardInterrupt.
"""

from __future__ import annotations

import ctypes
import io
import os
import re
import signal
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, Optional, Union

from . import _native as n

__all__ = [
    "Album",
    "CancelledError",
    "Device",
    "Edit",
    "ErrorEntry",
    "Event",
    "File",
    "Folder",
    "NoDeviceError",
    "Playlist",
    "RawDevice",
    "Storage",
    "TarvoError",
    "Track",
    "detect",
    "diagnostics",
    "event_name",
    "open_device",
    "ptp_error_text",
    "version",
]

Progress = Callable[[int, int], Optional[bool]]
PathLike = Union[str, "os.PathLike[str]"]

# Error numbers of error stack entries.
ERROR_GENERAL = 1
ERROR_PTP_LAYER = 2
ERROR_NO_DEVICE_ATTACHED = 5
ERROR_STORAGE_FULL = 6
ERROR_CANCELLED = 8

# Kinds of diagnostic lines.
DIAGNOSTIC_KINDS = {0: "panic", 1: "warning", 2: "note", 3: "dump"}

FILETYPE_UNKNOWN = 41
_EXTENSION_TYPES = {
    ".wav": 0, ".mp3": 1, ".wma": 2, ".ogg": 3, ".mp4": 5, ".wmv": 7, ".avi": 8, ".mpg": 9,
    ".mpeg": 9, ".asf": 10, ".mov": 11, ".jpg": 13, ".jpeg": 13, ".tif": 15, ".tiff": 15,
    ".bmp": 16, ".gif": 17, ".png": 19, ".txt": 26, ".html": 27, ".aac": 29, ".flac": 31,
    ".mp2": 32, ".m4a": 33, ".doc": 34, ".xml": 35, ".xls": 36, ".ppt": 37,
}  # fmt: skip


def filetype_of(name: str) -> int:
    """The library's file type for a file name's extension (TARVO_FILETYPE_UNKNOWN, 41, else)."""
    return _EXTENSION_TYPES.get(os.path.splitext(name)[1].lower(), FILETYPE_UNKNOWN)


# ---- records ----


@dataclass(frozen=True)
class ErrorEntry:
    """One entry of a device's error stack. For PTP entries, ptp_code is the device's answer
    (or one of the library's own codes) and ptp_text names it."""

    number: int
    text: str
    ptp_code: Optional[int] = None
    ptp_text: Optional[str] = None


class TarvoError(Exception):
    """A failed call; entries are the device's error stack as the call left it."""

    def __init__(self, message: str, entries: Optional[list[ErrorEntry]] = None) -> None:
        self.entries: list[ErrorEntry] = list(entries or [])
        details = "; ".join(e.text for e in self.entries)
        super().__init__(f"{message}: {details}" if details else message)

    @property
    def ptp_codes(self) -> list[int]:
        return [e.ptp_code for e in self.entries if e.ptp_code is not None]


class CancelledError(TarvoError):
    """A transfer stopped by its progress callback."""


class NoDeviceError(TarvoError):
    """No MTP device was found (or none that could be opened)."""


@dataclass
class RawDevice:
    bus: int
    devnum: int
    vendor_id: int
    product_id: int
    vendor: Optional[str]
    product: Optional[str]
    flags: int
    _raw: Any = field(default=None, repr=False, compare=False)


@dataclass
class Storage:
    id: int
    description: Optional[str]
    volume: Optional[str]
    capacity: int
    free_bytes: int
    free_objects: int
    storage_type: int
    filesystem_type: int
    access: int


@dataclass
class File:
    id: int
    parent_id: int
    storage_id: int
    name: Optional[str]
    size: int
    filetype: int


@dataclass
class Track:
    id: int = 0
    parent_id: int = 0
    storage_id: int = 0
    filename: Optional[str] = None
    size: int = 0
    filetype: int = FILETYPE_UNKNOWN
    title: Optional[str] = None
    artist: Optional[str] = None
    composer: Optional[str] = None
    genre: Optional[str] = None
    album: Optional[str] = None
    date: Optional[str] = None
    tracknumber: int = 0
    duration: int = 0
    samplerate: int = 0
    nochannels: int = 0
    wavecodec: int = 0
    bitrate: int = 0
    bitratetype: int = 0
    rating: int = 0
    usecount: int = 0


# Codes of device events (PTP and MTP); a device may send others.
EVENT_OBJECT_ADDED = 0x4002
EVENT_OBJECT_REMOVED = 0x4003
EVENT_STORE_ADDED = 0x4004
EVENT_STORE_REMOVED = 0x4005
EVENT_DEVICE_PROP_CHANGED = 0x4006
EVENT_OBJECT_INFO_CHANGED = 0x4007
EVENT_STORAGE_INFO_CHANGED = 0x400C
EVENT_UNREPORTED_STATUS = 0x400E
EVENT_OBJECT_PROP_CHANGED = 0xC801


@dataclass(frozen=True)
class Event:
    """One event of a device: its code and parameters (param1 the object or storage it is
    about). An Unreported status event (EVENT_UNREPORTED_STATUS) says events were lost, param1
    how many when the library lost them: read again what you show of the device."""

    code: int
    param1: int = 0
    param2: int = 0
    param3: int = 0

    @property
    def name(self) -> Optional[str]:
        return event_name(self.code)


@dataclass
class Folder:
    id: int
    parent_id: int
    storage_id: int
    name: Optional[str]
    children: list["Folder"] = field(default_factory=list)

    def walk(self) -> Iterator["Folder"]:
        yield self
        for child in self.children:
            yield from child.walk()


@dataclass
class Playlist:
    id: int
    parent_id: int
    storage_id: int
    name: Optional[str]
    tracks: list[int]


@dataclass
class Album:
    id: int
    parent_id: int
    storage_id: int
    name: Optional[str]
    artist: Optional[str]
    composer: Optional[str]
    genre: Optional[str]
    tracks: list[int]


# ---- the library ----


def version() -> str:
    """The version of the running C library."""
    return n.lib().TARVO_Get_Version().decode()


def ptp_error_text(code: int) -> Optional[str]:
    """What a PTP result code of an error entry means ("PTP: Store Full"), or None."""
    raw = n.lib().TARVO_Get_PTP_Error_Text(code)
    return raw.decode() if raw is not None else None


def event_name(code: int) -> Optional[str]:
    """The name of a device event's code ("Object added"), or None."""
    if not n.has("TARVO_Get_Event_Name"):
        return None
    raw = n.lib().TARVO_Get_Event_Name(code)
    return raw.decode() if raw is not None else None


_diagnostic_keep: list[Any] = []


def diagnostics(handler: Optional[Callable[[str, str], None]]) -> None:
    """Routes the library's diagnostic lines (kind "panic", "warning", "note" or "dump", and the
    line) to handler instead of standard output and standard error; None restores them."""
    lib = n.lib()
    if handler is None:
        lib.TARVO_Set_Diagnostic_Handler(n.DIAGNOSTIC(), None)
        _diagnostic_keep.clear()
        return

    def receive(kind: int, line: bytes, data: Any) -> None:
        try:
            handler(DIAGNOSTIC_KINDS.get(kind, "note"), line.decode("utf-8", "replace"))
        except Exception:  # noqa: BLE001 - nothing may unwind into the C library
            pass

    callback = n.DIAGNOSTIC(receive)
    lib.TARVO_Set_Diagnostic_Handler(callback, None)
    _diagnostic_keep[:] = [callback]


def detect() -> list[RawDevice]:
    """The MTP devices on the USB buses, not opened yet."""
    lib = n.lib()
    array = ctypes.POINTER(n.RawDevice)()
    count = ctypes.c_int(0)
    rc = lib.TARVO_Detect_Raw_Devices(ctypes.byref(array), ctypes.byref(count))
    if rc == ERROR_NO_DEVICE_ATTACHED:
        return []
    if rc != 0:
        raise TarvoError(f"detecting devices failed (error {rc})")
    found = []
    try:
        for i in range(count.value):
            raw = n.RawDevice()
            ctypes.pointer(raw)[0] = array[i]
            e = raw.device_entry
            found.append(
                RawDevice(raw.bus_location, raw.devnum, e.vendor_id, e.product_id,
                          n.text(e.vendor), n.text(e.product), e.device_flags, raw)
            )  # fmt: skip
    finally:
        n.free(array)
    return found


def open_device(raw: Optional[RawDevice] = None, lazy: bool = True) -> "Device":
    """Opens raw (the first device found when None). Lazily by default: only the storages are
    read at once, the rest when asked for."""
    if raw is None:
        devices = detect()
        if not devices:
            raise NoDeviceError("no MTP device found")
        raw = devices[0]
    lib = n.lib()
    opener = lib.TARVO_Open_Raw_Device_Lazy if lazy else lib.TARVO_Open_Raw_Device
    handle = opener(ctypes.byref(raw._raw))
    if not handle:
        raise NoDeviceError(f"the device at {raw.bus:03d}:{raw.devnum:03d} could not be opened")
    return Device(handle)


# ---- transfers: progress, cancellation and Ctrl-C ----


class _Transfer:
    """The progress callback of one transfer: the caller's callback, which may cancel, and
    Ctrl-C, which arrives in Python code only and is turned into a cancel here."""

    def __init__(self, progress: Optional[Progress]) -> None:
        self.progress = progress
        self.interrupted = False
        self.cancelled = False
        self.failure: Optional[BaseException] = None
        self.callback = n.PROGRESS(self._called)
        self._previous: Any = None

    def _called(self, done: int, total: int, data: Any) -> int:
        try:
            if self.interrupted or self.cancelled or self.failure is not None:
                return 1
            if self.progress is not None and self.progress(done, total):
                self.cancelled = True
                return 1
            return 0
        except KeyboardInterrupt:
            self.interrupted = True
            return 1
        except BaseException as e:  # noqa: BLE001 - raised again once the C call returned
            self.failure = e
            return 1

    def _on_sigint(self, signum: int, frame: Any) -> None:
        self.interrupted = True

    def __enter__(self) -> "_Transfer":
        # In the main thread, Ctrl-C only marks the transfer while it runs, so that it cannot
        # strike between two statements of the callback.
        if threading.current_thread() is threading.main_thread():
            if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                self._previous = signal.signal(signal.SIGINT, self._on_sigint)
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)

    def raise_pending(self) -> None:
        if self.interrupted:
            raise KeyboardInterrupt
        if self.failure is not None:
            raise self.failure


# ---- the device ----

_PTP_ENTRY = re.compile(r"^PTP Layer error ([0-9a-f]{4}): ")


class Device:
    """An open device. Use it as a context manager, or call close(). One thread at a time.

    A call that fails raises TarvoError with the entries it left on the error stack, which is
    cleared then. Listings have no failure of their own: they return what the device gave, and
    irregularities met on the way (a folder that could not be read, a whole-device property
    list the device refused, after which the library read folder by folder) stay on the stack,
    for errors() to show."""

    def __init__(self, handle: Any) -> None:
        self._lib = n.lib()
        self._handle = handle

    # -- life --

    def close(self) -> None:
        if self._handle:
            self._lib.TARVO_Release_Device(self._handle)
            self._handle = None

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001
            pass

    @property
    def handle(self) -> Any:
        if not self._handle:
            raise ValueError("the device is closed")
        return self._handle

    # -- the error stack --

    def errors(self) -> list[ErrorEntry]:
        """The entries of the device's error stack, oldest first."""
        out = []
        entry = self._lib.TARVO_Get_Errorstack(self.handle)
        while entry:
            text = n.text(entry.contents.error_text) or ""
            code = None
            m = _PTP_ENTRY.match(text)
            if m:
                code = int(m.group(1), 16)
            out.append(ErrorEntry(entry.contents.errornumber, text, code,
                                  ptp_error_text(code) if code is not None else None))  # fmt: skip
            entry = entry.contents.next
        return out

    def clear_errors(self) -> None:
        self._lib.TARVO_Clear_Errorstack(self.handle)

    def _fail(self, message: str, cls: type = TarvoError) -> TarvoError:
        entries = self.errors()
        self.clear_errors()
        if cls is TarvoError and any(e.number == ERROR_CANCELLED for e in entries):
            cls = CancelledError
        return cls(message, entries)

    def _check(self, rc: int, message: str) -> None:
        if rc != 0:
            raise self._fail(message)


    # -- device facts --

    def _take(self, fn: Any) -> Optional[str]:
        return n.take_text(fn(self.handle))

    @property
    def manufacturer(self) -> Optional[str]:
        return self._take(self._lib.TARVO_Get_Manufacturername)

    @property
    def model(self) -> Optional[str]:
        return self._take(self._lib.TARVO_Get_Modelname)

    @property
    def serial(self) -> Optional[str]:
        return self._take(self._lib.TARVO_Get_Serialnumber)

    @property
    def device_version(self) -> Optional[str]:
        return self._take(self._lib.TARVO_Get_Deviceversion)

    @property
    def friendly_name(self) -> Optional[str]:
        return self._take(self._lib.TARVO_Get_Friendlyname)

    @friendly_name.setter
    def friendly_name(self, value: str) -> None:
        rc = self._lib.TARVO_Set_Friendlyname(self.handle, value.encode())
        self._check(rc, "setting the friendly name failed")

    def battery(self) -> tuple[int, int]:
        """(current level, maximum level)."""
        maximum, current = ctypes.c_uint8(), ctypes.c_uint8()
        rc = self._lib.TARVO_Get_Batterylevel(self.handle, ctypes.byref(maximum),
                                              ctypes.byref(current))  # fmt: skip
        self._check(rc, "reading the battery level failed")
        return current.value, maximum.value

    def storages(self) -> list[Storage]:
        out = []
        s = self.handle.contents.storage
        while s:
            v = s.contents
            out.append(Storage(v.id, n.text(v.StorageDescription), n.text(v.VolumeIdentifier),
                               v.MaxCapacity, v.FreeSpaceInBytes, v.FreeSpaceInObjects,
                               v.StorageType, v.FilesystemType, v.AccessCapability))  # fmt: skip
            s = v.next
        return out

    def refresh_storages(self) -> list[Storage]:
        if self._lib.TARVO_Get_Storage(self.handle, 0) < 0:
            raise self._fail("reading the storages failed")
        return self.storages()

    # -- listings --

    def _files(self, head: Any) -> list[File]:
        out = []
        while head:
            v = head.contents
            out.append(File(v.item_id, v.parent_id, v.storage_id, n.text(v.filename), v.filesize,
                            v.filetype))  # fmt: skip
            nxt = v.next
            self._lib.TARVO_destroy_file_t(head)
            head = nxt
        return out

    def _tracks(self, head: Any) -> list[Track]:
        out = []
        while head:
            out.append(_track_of(head.contents))
            nxt = head.contents.next
            self._lib.TARVO_destroy_track_t(head)
            head = nxt
        return out

    def files(self) -> list[File]:
        """Every object that is no folder, in the device's order."""
        head = self._lib.TARVO_Get_Filelisting_With_Callback(self.handle, n.PROGRESS(), None)
        files = self._files(head)
        return files

    def tracks(self) -> list[Track]:
        head = self._lib.TARVO_Get_Tracklisting_With_Callback(self.handle, n.PROGRESS(), None)
        tracks = self._tracks(head)
        return tracks

    def file(self, object_id: int) -> Optional[File]:
        """The object's file record, or None when it is not on the device."""
        files = self._files(self._lib.TARVO_Get_Filemetadata(self.handle, object_id))
        self.clear_errors()
        return files[0] if files else None

    def track(self, object_id: int) -> Optional[Track]:
        tracks = self._tracks(self._lib.TARVO_Get_Trackmetadata(self.handle, object_id))
        self.clear_errors()
        return tracks[0] if tracks else None

    def exists(self, object_id: int) -> bool:
        return self._lib.TARVO_Track_Exists(self.handle, object_id) != 0

    def folders(self) -> list[Folder]:
        """The folder tree: the top-level folders with their children."""
        head = self._lib.TARVO_Get_Folder_List(self.handle)
        tree = _folders_of(head)
        if head:
            self._lib.TARVO_destroy_folder_t(head)
        return tree

    def folder_contents(self, folder_id: int = 0, storage_id: int = 0) -> tuple[list[File],
                                                                               list[Folder]]:
        """The files and folders directly in a folder (0: the root of storage_id), read from
        the device folder by folder."""
        files = ctypes.POINTER(n.File)()
        folders = ctypes.POINTER(n.Folder)()
        rc = self._lib.TARVO_Get_Folder_Contents(self.handle, storage_id, folder_id,
                                                 ctypes.byref(files), ctypes.byref(folders))  # fmt: skip
        listed_files = self._files(files)
        listed_folders = _folders_of(folders)
        if folders:
            self._lib.TARVO_destroy_folder_t(folders)
        self._check(rc, f"listing folder {folder_id} failed")
        return listed_files, listed_folders

    # -- fetching --

    def fetch(self, object_id: int, target: Union[PathLike, Any],
              progress: Optional[Progress] = None) -> None:
        """Copies an object to a local path (replaced only once the whole object arrived; no
        partial file after a failure or cancel) or into a binary file object."""
        transfer = _Transfer(progress)
        if isinstance(target, (str, bytes, os.PathLike)):
            path = os.fsencode(target)
            with transfer:
                rc = self._lib.TARVO_Get_File_To_File(self.handle, object_id, path,
                                                      transfer.callback, None)  # fmt: skip
            self._finish(rc, transfer, f"fetching object {object_id} failed")
            return
        fileno = _fileno(target)
        if fileno is not None:
            target.flush()
            with transfer:
                rc = self._lib.TARVO_Get_File_To_File_Descriptor(self.handle, object_id, fileno,
                                                                 transfer.callback, None)  # fmt: skip
            self._finish(rc, transfer, f"fetching object {object_id} failed")
            if hasattr(target, "seek"):
                target.seek(0, io.SEEK_END)
            return
        with tempfile.TemporaryFile() as tmp:
            self.fetch(object_id, tmp, progress)
            tmp.seek(0)
            while True:
                chunk = tmp.read(1 << 20)
                if not chunk:
                    break
                target.write(chunk)

    def read(self, object_id: int, progress: Optional[Progress] = None) -> bytes:
        """An object's whole data."""
        buf = io.BytesIO()
        self.fetch(object_id, buf, progress)
        return buf.getvalue()

    def _finish(self, rc: int, transfer: _Transfer, message: str) -> None:
        if rc == 0:
            transfer.raise_pending()
            return
        error = self._fail(message)
        transfer.raise_pending()
        raise error

    # -- sending --

    def _file_record(self, name: str, size: int, parent_id: int, storage_id: int,
                     filetype: Optional[int]) -> Any:
        """A new file record for a send (the type from the name's extension by default); the
        caller destroys it."""
        record = self._lib.TARVO_new_file_t()
        if not record:
            raise MemoryError
        r = record.contents
        r.filename = n.malloc_text(name)
        r.filesize = size
        r.filetype = filetype if filetype is not None else filetype_of(name)
        r.parent_id = parent_id
        r.storage_id = storage_id
        return record

    def send(self, path: PathLike, name: Optional[str] = None, parent_id: int = 0,
             storage_id: int = 0, filetype: Optional[int] = None,
             progress: Optional[Progress] = None) -> File:
        """Sends a local file as a new object (name: the file's own by default; parent_id and
        storage_id 0 let the library choose). No incomplete object remains after a failure."""
        local = os.fspath(path)
        name = name if name is not None else os.path.basename(local)
        record = self._file_record(name, os.path.getsize(local), parent_id, storage_id, filetype)
        try:
            r = record.contents
            transfer = _Transfer(progress)
            with transfer:
                rc = self._lib.TARVO_Send_File_From_File(self.handle, os.fsencode(local), record,
                                                         transfer.callback, None)  # fmt: skip
            self._finish(rc, transfer, f"sending {local} failed")
            return File(r.item_id, r.parent_id, r.storage_id, n.text(r.filename), r.filesize,
                        r.filetype)  # fmt: skip
        finally:
            self._lib.TARVO_destroy_file_t(record)

    def send_track(self, path: PathLike, metadata: Track,
                   progress: Optional[Progress] = None) -> Track:
        """Sends a local file as a track with metadata (filename defaults to the file's name,
        filetype to its extension's). Returns the track as the device now lists it."""
        local = os.fspath(path)
        meta = Track(**metadata.__dict__)
        if meta.filename is None:
            meta.filename = os.path.basename(local)
        if meta.filetype == FILETYPE_UNKNOWN:
            meta.filetype = filetype_of(meta.filename)
        meta.size = os.path.getsize(local)
        record = _new_track_record(self._lib, meta)
        try:
            transfer = _Transfer(progress)
            with transfer:
                rc = self._lib.TARVO_Send_Track_From_File(self.handle, os.fsencode(local), record,
                                                          transfer.callback, None)  # fmt: skip
            self._finish(rc, transfer, f"sending {local} failed")
            sent = _track_of(record.contents)
        finally:
            self._lib.TARVO_destroy_track_t(record)
        return self.track(sent.id) or sent

    def update_track(self, metadata: Track) -> None:
        """Writes the texts (None leaves one as it is) and numbers of metadata to track
        metadata.id."""
        record = _new_track_record(self._lib, metadata)
        try:
            self._check(self._lib.TARVO_Update_Track_Metadata(self.handle, record),
                        f"updating track {metadata.id} failed")  # fmt: skip
        finally:
            self._lib.TARVO_destroy_track_t(record)

    # -- changing what is on the device --

    def delete(self, object_id: int) -> None:
        self._check(self._lib.TARVO_Delete_Object(self.handle, object_id),
                    f"deleting object {object_id} failed")  # fmt: skip

    def mkdir(self, name: str, parent_id: int = 0, storage_id: int = 0) -> int:
        """Makes a folder; returns its object ID."""
        buf = ctypes.create_string_buffer(name.encode())
        new_id = self._lib.TARVO_Create_Folder(self.handle, buf, parent_id, storage_id)
        if new_id == 0:
            raise self._fail(f"making folder {name} failed")
        return int(new_id)

    def rename(self, object_id: int, name: str) -> None:
        rc = self._lib.TARVO_Set_Object_Filename(self.handle, object_id, name.encode())
        self._check(rc, f"renaming object {object_id} failed")

    def move(self, object_id: int, parent_id: int, storage_id: int = 0) -> None:
        """Moves an object (a folder with its contents) into another folder, parent_id 0 the
        root of storage_id (0: the folder's storage, or the object's own), where the device
        offers moves (offers("moves"))."""
        if not n.has("TARVO_Move_Object"):
            raise NotImplementedError("this library cannot move objects")
        rc = self._lib.TARVO_Move_Object(self.handle, object_id, storage_id, parent_id)
        self._check(rc, f"moving object {object_id} failed")

    def copy(self, object_id: int, parent_id: int, storage_id: int = 0) -> int:
        """Copies an object (a folder with its contents) as move() places it; returns the
        copy's object ID."""
        self._need("TARVO_Copy_Object")
        new_id = ctypes.c_uint32(0)
        rc = self._lib.TARVO_Copy_Object(self.handle, object_id, storage_id, parent_id,
                                         ctypes.byref(new_id))  # fmt: skip
        self._check(rc, f"copying object {object_id} failed")
        return int(new_id.value)

    # -- dates --

    def times(self, object_id: int) -> tuple[Optional[int], Optional[int]]:
        """The object's modification and creation times (seconds since 1970), None for a time
        the device does not give."""
        self._need("TARVO_Get_Object_Times")
        modified, created = n.c_time_t(0), n.c_time_t(0)
        rc = self._lib.TARVO_Get_Object_Times(self.handle, object_id, ctypes.byref(modified),
                                              ctypes.byref(created))  # fmt: skip
        self._check(rc, f"reading the times of object {object_id} failed")
        return (modified.value or None, created.value or None)

    def set_modified(self, object_id: int, when: float) -> None:
        """Sets the object's modification time (seconds since 1970)."""
        self._need("TARVO_Set_Object_Modified")
        rc = self._lib.TARVO_Set_Object_Modified(self.handle, object_id, int(when))
        self._check(rc, f"setting the modification time of object {object_id} failed")

    def set_send_modified(self, when: Optional[float]) -> None:
        """Gives the objects of later sends (and track metadata updates) this modification
        time instead of the current one; None returns to the current time."""
        self._need("TARVO_Set_Send_Modified")
        rc = self._lib.TARVO_Set_Send_Modified(self.handle, int(when) if when else 0)
        self._check(rc, "setting the time of sends failed")

    # -- playlists and albums --

    def playlists(self) -> list[Playlist]:
        head = self._lib.TARVO_Get_Playlist_List(self.handle)
        out = _playlists_of(self._lib, head)
        return out

    def playlist(self, playlist_id: int) -> Optional[Playlist]:
        out = _playlists_of(self._lib, self._lib.TARVO_Get_Playlist(self.handle, playlist_id))
        self.clear_errors()
        return out[0] if out else None

    def create_playlist(self, name: str, tracks: list[int], parent_id: int = 0,
                        storage_id: int = 0) -> Playlist:
        record = self._lib.TARVO_new_playlist_t()
        if not record:
            raise MemoryError
        try:
            r = record.contents
            r.name = n.malloc_text(name)
            r.tracks = n.malloc_ids(list(tracks))
            r.no_tracks = len(tracks)
            r.parent_id = parent_id
            r.storage_id = storage_id
            self._check(self._lib.TARVO_Create_New_Playlist(self.handle, record),
                        f"making playlist {name} failed")  # fmt: skip
            return Playlist(r.playlist_id, r.parent_id, r.storage_id, name, list(tracks))
        finally:
            self._lib.TARVO_destroy_playlist_t(record)

    def update_playlist(self, playlist: Playlist) -> None:
        record = self._lib.TARVO_new_playlist_t()
        if not record:
            raise MemoryError
        try:
            r = record.contents
            r.playlist_id = playlist.id
            r.name = n.malloc_text(playlist.name)
            r.tracks = n.malloc_ids(list(playlist.tracks))
            r.no_tracks = len(playlist.tracks)
            self._check(self._lib.TARVO_Update_Playlist(self.handle, record),
                        f"updating playlist {playlist.id} failed")  # fmt: skip
        finally:
            self._lib.TARVO_destroy_playlist_t(record)

    def albums(self) -> list[Album]:
        head = self._lib.TARVO_Get_Album_List(self.handle)
        out = []
        while head:
            v = head.contents
            out.append(Album(v.album_id, v.parent_id, v.storage_id, n.text(v.name),
                             n.text(v.artist), n.text(v.composer), n.text(v.genre),
                             [v.tracks[i] for i in range(v.no_tracks)]))  # fmt: skip
            nxt = v.next
            self._lib.TARVO_destroy_album_t(head)
            head = nxt
        return out

    def create_album(self, name: str, tracks: list[int], artist: Optional[str] = None,
                     composer: Optional[str] = None, genre: Optional[str] = None,
                     parent_id: int = 0, storage_id: int = 0) -> Album:
        record = self._lib.TARVO_new_album_t()
        if not record:
            raise MemoryError
        try:
            r = record.contents
            r.name = n.malloc_text(name)
            r.artist = n.malloc_text(artist)
            r.composer = n.malloc_text(composer)
            r.genre = n.malloc_text(genre)
            r.tracks = n.malloc_ids(list(tracks))
            r.no_tracks = len(tracks)
            r.parent_id = parent_id
            r.storage_id = storage_id
            self._check(self._lib.TARVO_Create_New_Album(self.handle, record),
                        f"making album {name} failed")  # fmt: skip
            return Album(r.album_id, r.parent_id, r.storage_id, name, artist, composer, genre,
                         list(tracks))  # fmt: skip
        finally:
            self._lib.TARVO_destroy_album_t(record)

    # -- phone extensions, where the running library has them --

    def _need(self, name: str) -> None:
        if not n.has(name):
            raise NotImplementedError(f"this library has no {name}")

    def offers(self, what: str) -> bool:
        """Whether the device offers one of the phone extensions: "partial_reads" (below
        4 GiB), "large_partial_reads", "edits", "moves", "copies", "set_modified"."""
        if what not in _OFFERS:
            raise ValueError(f"no such extension: {what}")
        if not n.has("TARVO_Device_Offers"):
            return False
        return bool(self._lib.TARVO_Device_Offers(self.handle, _OFFERS[what]) == 1)

    def find(self, path: str, storage_id: int = 0) -> Optional[int]:
        """The ID of the object at path ("/Music/01 One.mp3", names separated by "/") on the
        storage storage_id (0: the first), walked by name one folder at a time; None when there
        is no such object. A name two objects of one folder carry fails (TarvoError)."""
        self._need("TARVO_Find_Children_By_Name")
        if storage_id == 0:
            storages = self.storages()
            if not storages:
                raise TarvoError("the device has no storage")
            storage_id = storages[0].id
        at = 0
        for name in (part for part in path.split("/") if part):
            ids = ctypes.POINTER(ctypes.c_uint32)()
            count = ctypes.c_uint32()
            rc = self._lib.TARVO_Find_Children_By_Name(self.handle, storage_id, at,
                                                       name.encode(), ctypes.byref(ids),
                                                       ctypes.byref(count))  # fmt: skip
            found = [ids[i] for i in range(count.value)]
            n.free(ids)
            self._check(rc, f"looking up {path!r} failed")
            if not found:
                return None
            if len(found) > 1:
                raise TarvoError(f"{path!r}: {len(found)} objects are named {name!r}")
            at = found[0]
        return at if at != 0 else None

    def open(self, target: Union[int, str]) -> "PartialReader":
        """A read-only binary file object over an object (its ID, or its path on the first
        storage as find takes it), read in parts as asked for."""
        if not n.has("TARVO_Get_Partial_Object"):
            raise NotImplementedError("this library cannot read parts of objects")
        if isinstance(target, str):
            found = self.find(target)
            if found is None:
                raise FileNotFoundError(target)
            object_id = found
        else:
            object_id = target
        info = self.file(object_id)
        if info is None:
            raise TarvoError(f"no object {object_id}")
        return PartialReader(self, object_id, info.size)

    def read_part(self, object_id: int, offset: int, size: int) -> bytes:
        """Up to size bytes of the object from offset (fewer at its end)."""
        self._need("TARVO_Get_Partial_Object")
        data = ctypes.POINTER(ctypes.c_uint8)()
        got = ctypes.c_uint32()
        rc = self._lib.TARVO_Get_Partial_Object(self.handle, object_id, offset, size,
                                                ctypes.byref(data), ctypes.byref(got))  # fmt: skip
        self._check(rc, f"reading object {object_id} at {offset} failed")
        out = ctypes.string_at(data, got.value) if got.value else b""
        n.free(data)
        return out

    def edit(self, object_id: int) -> "Edit":
        """Opens an edit of the object in place (where the device offers edits): use it as a
        context manager, which ends the edit."""
        self._need("TARVO_Begin_Edit_Object")
        self._check(self._lib.TARVO_Begin_Edit_Object(self.handle, object_id),
                    f"beginning an edit of object {object_id} failed")  # fmt: skip
        return Edit(self, object_id)

    def send_empty(self, name: str, parent_id: int = 0, storage_id: int = 0,
                   filetype: Optional[int] = None) -> File:
        """Makes a file of 0 bytes (for data an edit writes later); returns it."""
        self._need("TARVO_Send_Empty_File")
        record = self._file_record(name, 0, parent_id, storage_id, filetype)
        try:
            r = record.contents
            self._check(self._lib.TARVO_Send_Empty_File(self.handle, record),
                        f"making the empty file {name} failed")  # fmt: skip
            return File(r.item_id, r.parent_id, r.storage_id, n.text(r.filename), 0, r.filetype)
        finally:
            self._lib.TARVO_destroy_file_t(record)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The device's events as they come, each once the device's listings follow it. Without
        a timeout the iterator waits for the next event for ever; with one (seconds, 0: only what
        has arrived) it ends when none came within that time."""
        if not n.has("TARVO_Read_Event"):
            raise NotImplementedError("this library cannot read events")
        record = n.Event()
        wait_ms = 1000 if timeout is None else max(0, int(timeout * 1000))
        while True:
            rc = self._lib.TARVO_Read_Event(self.handle, wait_ms, ctypes.byref(record))
            if rc == 1:
                if timeout is None:
                    continue
                return
            self._check(rc, "reading the device's events failed")
            yield Event(record.code, record.param1, record.param2, record.param3)


# The values of TARVO_offer_t.
_OFFERS = {"partial_reads": 0, "large_partial_reads": 1, "edits": 2, "moves": 3, "copies": 4,
           "set_modified": 5}  # fmt: skip


class Edit:
    """An edit of an object in place: write() and truncate() change it as they are called;
    end() (or leaving the with block) ends the edit, after which the listings give the size
    the device reports."""

    def __init__(self, device: Device, object_id: int) -> None:
        self._device = device
        self.id = object_id
        self._open = True

    def write(self, offset: int, data: bytes) -> None:
        rc = self._device._lib.TARVO_Send_Partial_Object(self._device.handle, self.id, offset,
                                                         bytes(data), len(data))  # fmt: skip
        self._device._check(rc, f"writing object {self.id} at {offset} failed")

    def truncate(self, length: int) -> None:
        rc = self._device._lib.TARVO_Truncate_Object(self._device.handle, self.id, length)
        self._device._check(rc, f"truncating object {self.id} failed")

    def end(self) -> None:
        if not self._open:
            return
        self._open = False
        rc = self._device._lib.TARVO_End_Edit_Object(self._device.handle, self.id)
        self._device._check(rc, f"ending the edit of object {self.id} failed")

    def __enter__(self) -> "Edit":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.end()


def has_moves() -> bool:
    return n.has("TARVO_Move_Object")


def has_partial_reads() -> bool:
    return n.has("TARVO_Get_Partial_Object")


def has_events() -> bool:
    return n.has("TARVO_Read_Event")


class PartialReader(io.RawIOBase):
    """An object of the device as a read-only, seekable binary file."""

    def __init__(self, device: Device, object_id: int, size: int) -> None:
        super().__init__()
        self._device = device
        self._id = object_id
        self._size = size
        self._pos = 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._pos

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._pos, io.SEEK_END: self._size}[whence]
        if base + offset < 0:
            raise ValueError("negative position")
        self._pos = base + offset
        return self._pos

    def readinto(self, buffer: Any) -> int:
        with memoryview(buffer).cast("B") as view:
            want = min(len(view), max(0, self._size - self._pos), 0xFFFFFFFF)
            if want == 0:
                return 0
            got = ctypes.c_uint32()
            lib = self._device._lib
            # The bytes go straight into the caller's buffer, which the library never writes
            # past; the buffer is let go before the caller resizes it.
            target = (ctypes.c_char * want).from_buffer(view)
            try:
                rc = lib.TARVO_Get_Partial_Object_To_Buffer(
                    self._device.handle, self._id, self._pos, want, target, ctypes.byref(got))
            finally:
                del target
        self._device._check(rc, f"reading object {self._id} at {self._pos} failed")
        self._pos += got.value
        return int(got.value)


# ---- helpers ----


def _fileno(target: Any) -> Optional[int]:
    try:
        return int(target.fileno())
    except (AttributeError, OSError, io.UnsupportedOperation):
        return None


def _track_of(v: Any) -> Track:
    t = Track(id=v.item_id, parent_id=v.parent_id, storage_id=v.storage_id, size=v.filesize,
              filetype=v.filetype)  # fmt: skip
    for name in n.TRACK_TEXTS:
        setattr(t, name, n.text(getattr(v, name)))
    for name in n.TRACK_NUMBERS:
        setattr(t, name, getattr(v, name))
    return t


def _new_track_record(lib: Any, meta: Track) -> Any:
    record = lib.TARVO_new_track_t()
    if not record:
        raise MemoryError
    r = record.contents
    r.item_id = meta.id
    r.parent_id = meta.parent_id
    r.storage_id = meta.storage_id
    r.filesize = meta.size
    r.filetype = meta.filetype
    for name in n.TRACK_TEXTS:
        setattr(r, name, n.malloc_text(getattr(meta, name)))
    for name in n.TRACK_NUMBERS:
        setattr(r, name, getattr(meta, name))
    return record


def _folders_of(head: Any) -> list[Folder]:
    out = []
    while head:
        v = head.contents
        out.append(Folder(v.folder_id, v.parent_id, v.storage_id, n.text(v.name),
                          _folders_of(v.child)))  # fmt: skip
        head = v.sibling
    return out


def _playlists_of(lib: Any, head: Any) -> list[Playlist]:
    out = []
    while head:
        v = head.contents
        out.append(Playlist(v.playlist_id, v.parent_id, v.storage_id, n.text(v.name),
                            [v.tracks[i] for i in range(v.no_tracks)]))  # fmt: skip
        nxt = v.next
        lib.TARVO_destroy_playlist_t(head)
        head = nxt
    return out
