/*
 * tarvo: access to MTP devices (media players, phones, cameras) over USB.
 *
 * Conventions
 * - Call TARVO_Init() once, before any other function.
 * - Every record, list, array or text a function returns is newly allocated and belongs to the
 *   caller. Records are freed with the matching TARVO_destroy_*() function, everything else with
 *   free(). The exceptions stay owned by the library and must be neither changed nor freed: the
 *   device's error stack (TARVO_Get_Errorstack), file type descriptions and the device table.
 * - Lists of files, tracks, playlists and albums are chained through `next`; the caller destroys
 *   each element. Folder trees are freed as a whole by destroying their first node.
 * - Functions returning int return 0 on success and -1 on failure unless their comment says
 *   otherwise. Functions returning a pointer return NULL on failure and for an empty answer.
 * - Every failure of an operation on a device is recorded on that device's error stack before
 *   the call returns; read it with TARVO_Get_Errorstack and clear it with TARVO_Clear_Errorstack.
 * - Destructors accept NULL. Given a NULL where a pointer is needed, any other function returns
 *   its failure value (NULL, 0 for an object ID, -1, or TARVO_ERROR_GENERAL) and does nothing.
 * - Texts are UTF-8 and NUL-terminated.
 * - What you hand over: a record you fill in yourself and pass to the library or to a
 *   destructor has its texts and arrays from malloc() (strdup() for texts), or NULL. The
 *   destructors free() them; a rename frees the record's old name and stores a copy of the new
 *   one; TARVO_Get_Representative_Sample frees the data the sample held. Arguments that are
 *   plain texts (char const *) are only read and stay yours. The comment of each function that
 *   takes a record names the fields it reads; the others may hold anything.
 * - Error stack entries: an entry of TARVO_ERROR_PTP_LAYER reads "PTP Layer error XXXX: what
 *   failed", XXXX being the device's answer or one of the library's own codes, and is followed
 *   by the entry "(Look this up in ptp.h for an explanation.)". ptp.h is the library's internal
 *   header and is not installed: the codes are explained under "PTP result codes" below, and
 *   TARVO_Get_PTP_Error_Text names any code the library knows.
 * - Besides the error stack, the library prints a few diagnostic lines (a failed open, a device
 *   missing from the device table, deprecated calls, folders it cannot place, transport notes)
 *   and the dump functions print their reports: to standard output and standard error unless
 *   the application takes them with TARVO_Set_Diagnostic_Handler (see Diagnostics below).
 *
 * Threads: different devices may be used on different threads at once, and any thread may
 * detect, open and release devices meanwhile. One device, and each record the library handed
 * out, is used by one thread at a time; calls on one device from several threads are the
 * application's to order. TARVO_Init runs before any other thread calls the library. A progress
 * callback runs inside the call it reports on, on that call's thread: it may call the library
 * for any other device (detection and open included), but must start no transaction on its own
 * device. The library orders its own enumerations of libusb's bus list; an application that
 * enumerates it itself (usb_find_busses, usb_find_devices) must not do so while another thread
 * detects or opens a device.
 */
#ifndef TARVO_H
#define TARVO_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

/* The version of this header. TARVO_Get_Version() returns the version of the library that runs,
   which may be newer. The shared library's ABI number (its SONAME, libtarvo.so.8) is 8 and
   stays 8 while every change is additive. */
#define TARVO_VERSION_MAJOR 0
#define TARVO_VERSION_MINOR 3
#define TARVO_VERSION_MICRO 5
#define TARVO_VERSION_STRING "0.3.5"

#if defined(TARVO_BUILDING_LIBRARY)
#define TARVO_API __attribute__((visibility("default")))
#else
#define TARVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error numbers of error stack entries and of the device list operations. Values are fixed. */
typedef enum {
  TARVO_ERROR_NONE = 0,
  TARVO_ERROR_GENERAL = 1,
  TARVO_ERROR_PTP_LAYER = 2,
  TARVO_ERROR_USB_LAYER = 3,
  TARVO_ERROR_MEMORY_ALLOCATION = 4,
  TARVO_ERROR_NO_DEVICE_ATTACHED = 5,
  TARVO_ERROR_STORAGE_FULL = 6,
  TARVO_ERROR_CONNECTING = 7,
  TARVO_ERROR_CANCELLED = 8
} TARVO_error_number_t;

/* File types. Values are fixed. */
typedef enum {
  TARVO_FILETYPE_WAV = 0,
  TARVO_FILETYPE_MP3 = 1,
  TARVO_FILETYPE_WMA = 2,
  TARVO_FILETYPE_OGG = 3,
  TARVO_FILETYPE_AUDIBLE = 4,
  TARVO_FILETYPE_MP4 = 5,
  TARVO_FILETYPE_UNDEF_AUDIO = 6,
  TARVO_FILETYPE_WMV = 7,
  TARVO_FILETYPE_AVI = 8,
  TARVO_FILETYPE_MPEG = 9,
  TARVO_FILETYPE_ASF = 10,
  TARVO_FILETYPE_QT = 11,
  TARVO_FILETYPE_UNDEF_VIDEO = 12,
  TARVO_FILETYPE_JPEG = 13,
  TARVO_FILETYPE_JFIF = 14,
  TARVO_FILETYPE_TIFF = 15,
  TARVO_FILETYPE_BMP = 16,
  TARVO_FILETYPE_GIF = 17,
  TARVO_FILETYPE_PICT = 18,
  TARVO_FILETYPE_PNG = 19,
  TARVO_FILETYPE_VCALENDAR1 = 20,
  TARVO_FILETYPE_VCALENDAR2 = 21,
  TARVO_FILETYPE_VCARD2 = 22,
  TARVO_FILETYPE_VCARD3 = 23,
  TARVO_FILETYPE_WINDOWSIMAGEFORMAT = 24,
  TARVO_FILETYPE_WINEXEC = 25,
  TARVO_FILETYPE_TEXT = 26,
  TARVO_FILETYPE_HTML = 27,
  TARVO_FILETYPE_FIRMWARE = 28,
  TARVO_FILETYPE_AAC = 29,
  TARVO_FILETYPE_MEDIACARD = 30,
  TARVO_FILETYPE_FLAC = 31,
  TARVO_FILETYPE_MP2 = 32,
  TARVO_FILETYPE_M4A = 33,
  TARVO_FILETYPE_DOC = 34,
  TARVO_FILETYPE_XML = 35,
  TARVO_FILETYPE_XLS = 36,
  TARVO_FILETYPE_PPT = 37,
  TARVO_FILETYPE_MHT = 38,
  TARVO_FILETYPE_JP2 = 39,
  TARVO_FILETYPE_JPX = 40,
  TARVO_FILETYPE_UNKNOWN = 41
} TARVO_filetype_t;

/* File type groups: a track type is a music, video or combined type. */
#define TARVO_FILETYPE_IS_AUDIO(a)                                                         \
  ((a) == TARVO_FILETYPE_WAV || (a) == TARVO_FILETYPE_MP3 || (a) == TARVO_FILETYPE_MP2 ||  \
   (a) == TARVO_FILETYPE_WMA || (a) == TARVO_FILETYPE_OGG || (a) == TARVO_FILETYPE_FLAC || \
   (a) == TARVO_FILETYPE_AAC || (a) == TARVO_FILETYPE_M4A || (a) == TARVO_FILETYPE_UNDEF_AUDIO)
#define TARVO_FILETYPE_IS_VIDEO(a)                                                         \
  ((a) == TARVO_FILETYPE_WMV || (a) == TARVO_FILETYPE_AVI || (a) == TARVO_FILETYPE_MPEG || \
   (a) == TARVO_FILETYPE_UNDEF_VIDEO)
#define TARVO_FILETYPE_IS_AUDIOVIDEO(a) \
  ((a) == TARVO_FILETYPE_MP4 || (a) == TARVO_FILETYPE_ASF || (a) == TARVO_FILETYPE_QT)
#define TARVO_FILETYPE_IS_TRACK(a) \
  (TARVO_FILETYPE_IS_AUDIO(a) || TARVO_FILETYPE_IS_VIDEO(a) || TARVO_FILETYPE_IS_AUDIOVIDEO(a))

/* Device flags: each bit works around one fault or peculiarity of a device model. */
#define DEVICE_FLAG_NONE 0x00000000
#define DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL 0x00000001
#define DEVICE_FLAG_RESERVED_2 0x00000002
#define DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST 0x00000004
#define DEVICE_FLAG_SKIP_ZERO_PACKET_READ 0x00000008
#define DEVICE_FLAG_FORGETS_OGG_FORMAT 0x00000010
#define DEVICE_FLAG_ASCII_FILENAMES 0x00000020
#define DEVICE_FLAG_KEEP_INTERFACE_CLAIMED 0x00000040
#define DEVICE_FLAG_TOLERATE_BAD_HEADERS 0x00000080
#define DEVICE_FLAG_NO_SETOBJPROPLIST 0x00000100
#define DEVICE_FLAG_SEND_OGG_AS_UNDEFINED 0x00000200
#define DEVICE_FLAG_NO_SAMPLE_DIMENSIONS 0x00000400
#define DEVICE_FLAG_PROBE_OS_DESCRIPTOR 0x00000800
#define DEVICE_FLAG_SPL_PLAYLISTS_V1 0x00001000
#define DEVICE_FLAG_SPL_PLAYLISTS_V2 0x00002000
#define DEVICE_FLAG_NO_DATE_MODIFIED 0x00004000

typedef struct TARVO_device_entry_struct TARVO_device_entry_t;
typedef struct TARVO_raw_device_struct TARVO_raw_device_t;
typedef struct TARVO_error_struct TARVO_error_t;
typedef struct TARVO_mtpdevice_struct TARVO_mtpdevice_t;
typedef struct TARVO_file_struct TARVO_file_t;
typedef struct TARVO_track_struct TARVO_track_t;
typedef struct TARVO_playlist_struct TARVO_playlist_t;
typedef struct TARVO_album_struct TARVO_album_t;
typedef struct TARVO_folder_struct TARVO_folder_t;
typedef struct TARVO_filesampledata_struct TARVO_filesampledata_t;
typedef struct TARVO_devicestorage_struct TARVO_devicestorage_t;

/*
 * Progress callback of transfers and listings: amount done, total, the caller's data. It runs
 * on the calling thread, inside the call that was given it.
 *
 * Listings: the amounts are object counts (index of the object about to be examined, number of
 * objects) and the result is ignored.
 *
 * Transfers: the amounts are bytes on the wire, so the totals include the protocol's own
 * containers, and a non-zero result cancels the transfer (the call fails with an entry of
 * TARVO_ERROR_CANCELLED; see each function for what is left behind). Done never exceeds total,
 * and the last call of a complete transfer reports done equal to total. Calls come between the
 * transfer's USB transfers: at least once per MiB moved, and at the last byte.
 *  - Fetching an object of N bytes: total is N + 16 (the 16-byte request) in every call; done
 *    counts the request, then the data container (a 12-byte header and the N bytes), held at
 *    total. An object of 38 bytes reports 16/54, then 54/54.
 *  - Sending N bytes: the first call reports the 12-byte request against N + 24; from the data
 *    phase on, total is N + 12 (the data container) and done counts that container from 0. A
 *    send of 3 000 000 bytes reports 12/3000024, then 512/3000012 ... 3000012/3000012.
 * So take the total of each call rather than the first one: a percentage is done * 100 / total
 * of the current call, and it reaches 100 at the end. For the object's own byte count use the
 * size you know (filesize); the container overhead is at most 28 bytes.
 */
typedef int (*TARVO_progressfunc_t)(uint64_t const sent, uint64_t const total,
                                    void const *const data);

/* One row of the supported-device table, and the first part of every raw device. */
struct TARVO_device_entry_struct {
  char *vendor;
  uint16_t vendor_id;
  char *product;
  uint16_t product_id;
  uint32_t device_flags;
};

/* A detected device, not yet opened. */
struct TARVO_raw_device_struct {
  TARVO_device_entry_t device_entry;
  uint32_t bus_location;
  uint8_t devnum;
};

/* One entry of a device's error stack; the list reads oldest first. */
struct TARVO_error_struct {
  TARVO_error_number_t errornumber;
  char *error_text;
  TARVO_error_t *next;
};

/* An open device. params and usbinfo are opaque to applications. */
struct TARVO_mtpdevice_struct {
  uint8_t object_bitsize;
  void *params;
  void *usbinfo;
  TARVO_devicestorage_t *storage;
  TARVO_error_t *errorstack;
  uint8_t maximum_battery_level;
  uint32_t default_music_folder;
  uint32_t default_playlist_folder;
  uint32_t default_picture_folder;
  uint32_t default_video_folder;
  uint32_t default_organizer_folder;
  uint32_t default_zencast_folder;
  uint32_t default_album_folder;
  uint32_t default_text_folder;
  void *cd;
  TARVO_mtpdevice_t *next;
};

struct TARVO_file_struct {
  uint32_t item_id;
  uint32_t parent_id;
  uint32_t storage_id;
  char *filename;
  uint64_t filesize;
  TARVO_filetype_t filetype;
  TARVO_file_t *next;
};

struct TARVO_track_struct {
  uint32_t item_id;
  uint32_t parent_id;
  uint32_t storage_id;
  char *title;
  char *artist;
  char *composer;
  char *genre;
  char *album;
  char *date;
  char *filename;
  uint16_t tracknumber;
  uint32_t duration;
  uint32_t samplerate;
  uint16_t nochannels;
  uint32_t wavecodec;
  uint32_t bitrate;
  uint16_t bitratetype;
  uint16_t rating;
  uint32_t usecount;
  uint64_t filesize;
  TARVO_filetype_t filetype;
  TARVO_track_t *next;
};

struct TARVO_playlist_struct {
  uint32_t playlist_id;
  uint32_t parent_id;
  uint32_t storage_id;
  char *name;
  uint32_t *tracks;
  uint32_t no_tracks;
  TARVO_playlist_t *next;
};

struct TARVO_album_struct {
  uint32_t album_id;
  uint32_t parent_id;
  uint32_t storage_id;
  char *name;
  char *artist;
  char *composer;
  char *genre;
  uint32_t *tracks;
  uint32_t no_tracks;
  TARVO_album_t *next;
};

/* A node of a folder tree; the top level is a sibling chain. */
struct TARVO_folder_struct {
  uint32_t folder_id;
  uint32_t parent_id;
  uint32_t storage_id;
  char *name;
  TARVO_folder_t *sibling;
  TARVO_folder_t *child;
};

/* A representative sample (album art, for instance) of size bytes. */
struct TARVO_filesampledata_struct {
  uint32_t width;
  uint32_t height;
  uint32_t duration;
  TARVO_filetype_t filetype;
  uint64_t size;
  char *data;
};

/* One storage of a device; the list is doubly linked. */
struct TARVO_devicestorage_struct {
  uint32_t id;
  uint16_t StorageType;
  uint16_t FilesystemType;
  uint16_t AccessCapability;
  uint64_t MaxCapacity;
  uint64_t FreeSpaceInBytes;
  uint64_t FreeSpaceInObjects;
  char *StorageDescription;
  char *VolumeIdentifier;
  TARVO_devicestorage_t *next;
  TARVO_devicestorage_t *prev;
};

/* ---- Library start and file types ---- */

/* Fills the file type map. Call once before any other function; calling it again is harmless. */
TARVO_API void TARVO_Init(void);

/* Returns the description of a file type, or "Unknown filetype". Owned by the library. */
TARVO_API char const *TARVO_Get_Filetype_Description(TARVO_filetype_t intype);

/* ---- Record constructors and destructors ---- */

/* Each constructor returns a new zeroed record (file and track: filetype UNKNOWN), or NULL when
   out of memory. Each destructor frees the record's texts and arrays, then the record. */
TARVO_API TARVO_file_t *TARVO_new_file_t(void);
TARVO_API void TARVO_destroy_file_t(TARVO_file_t *file);
TARVO_API TARVO_track_t *TARVO_new_track_t(void);
TARVO_API void TARVO_destroy_track_t(TARVO_track_t *track);
TARVO_API TARVO_playlist_t *TARVO_new_playlist_t(void);
TARVO_API void TARVO_destroy_playlist_t(TARVO_playlist_t *playlist);
TARVO_API TARVO_album_t *TARVO_new_album_t(void);
TARVO_API void TARVO_destroy_album_t(TARVO_album_t *album);
/* Destroying a folder also destroys its subtree and the siblings that follow it. */
TARVO_API TARVO_folder_t *TARVO_new_folder_t(void);
TARVO_API void TARVO_destroy_folder_t(TARVO_folder_t *folder);
TARVO_API TARVO_filesampledata_t *TARVO_new_filesampledata_t(void);
TARVO_API void TARVO_destroy_filesampledata_t(TARVO_filesampledata_t *sample);

/* ---- Error stack ---- */

/* Returns the oldest entry of the device's error stack, or NULL. Owned by the device. */
TARVO_API TARVO_error_t *TARVO_Get_Errorstack(TARVO_mtpdevice_t *device);
/* Frees every entry of the device's error stack. */
TARVO_API void TARVO_Clear_Errorstack(TARVO_mtpdevice_t *device);
/* Prints the device's error stack to standard error, oldest first, without clearing it. */
TARVO_API void TARVO_Dump_Errorstack(TARVO_mtpdevice_t *device);

/* ---- Supported devices ---- */

/* Stores the address of the built-in device table and its row count. Returns 0, or -1 when
   either pointer is NULL. */
TARVO_API int TARVO_Get_Supported_Devices_List(TARVO_device_entry_t **const devices,
                                               int *const numdevs);

/* ---- Device detection ---- */

/* Finds the MTP devices on the USB buses: devices of the table by their ids, others by probing
   them. Stores a new array (free it with free()) and its length. Returns TARVO_ERROR_NONE,
   TARVO_ERROR_NO_DEVICE_ATTACHED, TARVO_ERROR_MEMORY_ALLOCATION, or TARVO_ERROR_GENERAL when a
   pointer is NULL; on any error the array is NULL and the count 0. */
TARVO_API TARVO_error_number_t TARVO_Detect_Raw_Devices(TARVO_raw_device_t **devices, int *numdevs);

/* ---- Device open, device lists and release ---- */

/* Returns the opened device (session open, storage list and object cache read), or NULL. The
   raw device record is copied and may be freed afterwards. A device that forgets the session
   while it is opened (it answers Session Not Open) is opened once more and read again; one that
   forgets it twice is not opened. */
TARVO_API TARVO_mtpdevice_t *TARVO_Open_Raw_Device(TARVO_raw_device_t *rawdevice);
/* Returns TARVO_ERROR_NONE with *device_list the head of the opened devices, else the detection
   error, TARVO_ERROR_NO_DEVICE_ATTACHED or TARVO_ERROR_CONNECTING (none opened) with NULL;
   TARVO_ERROR_GENERAL when device_list is NULL. */
TARVO_API TARVO_error_number_t TARVO_Get_Connected_Devices(TARVO_mtpdevice_t **device_list);
/* Returns the first detected device, opened, or NULL. */
TARVO_API TARVO_mtpdevice_t *TARVO_Get_First_Device(void);
/* Returns the number of devices along next from device_list (NULL counts 0). */
TARVO_API uint32_t TARVO_Number_Devices_In_List(TARVO_mtpdevice_t *device_list);
/* Closes the session and the USB connection and frees the device; NULL does nothing. */
TARVO_API void TARVO_Release_Device(TARVO_mtpdevice_t *device);
/* Releases every device of a list, last first; NULL does nothing. */
TARVO_API void TARVO_Release_Device_List(TARVO_mtpdevice_t *device);

/* ---- Device properties and diagnostics ---- */

/* Returns a copy of the device's manufacturer name from its DeviceInfo, or NULL when it gave
   none. Asks nothing of the device. */
TARVO_API char *TARVO_Get_Manufacturername(TARVO_mtpdevice_t *device);
/* Returns a copy of the device's model name, or NULL when it gave none. */
TARVO_API char *TARVO_Get_Modelname(TARVO_mtpdevice_t *device);
/* Returns a copy of the device's serial number, or NULL when it gave none. */
TARVO_API char *TARVO_Get_Serialnumber(TARVO_mtpdevice_t *device);
/* Returns a copy of the device's version text, or NULL when it gave none. */
TARVO_API char *TARVO_Get_Deviceversion(TARVO_mtpdevice_t *device);
/* Returns the device's friendly name, or NULL when it has none (a device without the property
   answers NULL without an error stack entry). */
TARVO_API char *TARVO_Get_Friendlyname(TARVO_mtpdevice_t *device);
/* Sets the device's friendly name. Returns 0 on success, -1 on failure (a device without the
   property fails without an error stack entry). */
TARVO_API int TARVO_Set_Friendlyname(TARVO_mtpdevice_t *device, char const *const friendlyname);
/* Returns the device's synchronisation partner, or NULL when it has none (as the friendly
   name). */
TARVO_API char *TARVO_Get_Syncpartner(TARVO_mtpdevice_t *device);
/* Sets the device's synchronisation partner. Returns 0 on success, -1 on failure (as the
   friendly name). */
TARVO_API int TARVO_Set_Syncpartner(TARVO_mtpdevice_t *device, char const *const syncpartner);
/* Stores the battery's maximum and current level (both 0 first). Returns 0 on success, -1 on
   failure (a device without the property fails without an error stack entry). */
TARVO_API int TARVO_Get_Batterylevel(TARVO_mtpdevice_t *device, uint8_t *const maximum_level,
                                     uint8_t *const current_level);
/* Stores the device's secure time as a new text (free it with free()). Returns 0 on success, -1
   on failure (a device without the property fails without an entry and leaves *sectime). */
TARVO_API int TARVO_Get_Secure_Time(TARVO_mtpdevice_t *device, char **const sectime);
/* Stores the device certificate as a new text (free it with free()). Returns 0 on success, -1
   on failure (as the secure time). */
TARVO_API int TARVO_Get_Device_Certificate(TARVO_mtpdevice_t *device, char **const devcert);
/* Stores a new array (free it with free()) of the file types the device can play, in the order
   of its formats, and their count. Returns 0 on success, -1 when out of memory (array NULL,
   count 0). */
TARVO_API int TARVO_Get_Supported_Filetypes(TARVO_mtpdevice_t *device, uint16_t **const filetypes,
                                            uint16_t *const length);
/* Resets the device; the session, caches and storage list are kept as they are. Returns 0 on
   success, -1 on failure. */
TARVO_API int TARVO_Reset_Device(TARVO_mtpdevice_t *device);
/* Writes a report of everything known about the device to standard output. Failed queries are
   recorded on the error stack and the report goes on. */
TARVO_API void TARVO_Dump_Device_Info(TARVO_mtpdevice_t *device);

/* ---- Storage ---- */

/* Re-reads the device's storage list into device->storage; sortby 1 or 2 orders it by free
   space, largest first, anything else keeps the device's order. Returns 0 when read with full
   storage information, 1 when only the ids were available (sizes all bits set, placeholder
   texts, unsorted), -1 on failure (the list is then empty). */
TARVO_API int TARVO_Get_Storage(TARVO_mtpdevice_t *device, int const sortby);
/* Formats one storage of the device. Returns 0 on success, -1 on failure. */
TARVO_API int TARVO_Format_Storage(TARVO_mtpdevice_t *device, TARVO_devicestorage_t *storage);

/* ---- File and track listings and metadata ---- */

/* Returns a list of the device's files (every object except folders) in cache order, or NULL
   when there is none. The callback, when given, is called with (index, number of objects, data)
   before each object is examined; its result is ignored. */
TARVO_API TARVO_file_t *TARVO_Get_Filelisting_With_Callback(TARVO_mtpdevice_t *device,
                                                            TARVO_progressfunc_t const callback,
                                                            void const *const data);
/* Deprecated: returns TARVO_Get_Filelisting_With_Callback without a callback, after printing a
   warning to standard output. */
TARVO_API TARVO_file_t *TARVO_Get_Filelisting(TARVO_mtpdevice_t *device);
/* Returns the file record of one object (folders included), or NULL when it is not on the
   device. */
TARVO_API TARVO_file_t *TARVO_Get_Filemetadata(TARVO_mtpdevice_t *device, uint32_t const fileid);
/* Returns a list of the device's tracks (audio and video objects) with their metadata in cache
   order, or NULL when there is none. The callback works as for the file listing. */
TARVO_API TARVO_track_t *TARVO_Get_Tracklisting_With_Callback(TARVO_mtpdevice_t *device,
                                                              TARVO_progressfunc_t const callback,
                                                              void const *const data);
/* Deprecated: returns TARVO_Get_Tracklisting_With_Callback without a callback, after printing a
   warning to standard output. */
TARVO_API TARVO_track_t *TARVO_Get_Tracklisting(TARVO_mtpdevice_t *device);
/* Returns the track record of one object, or NULL when it is not on the device or not a track. */
TARVO_API TARVO_track_t *TARVO_Get_Trackmetadata(TARVO_mtpdevice_t *device, uint32_t const trackid);

/* ---- Fetching, deleting and testing objects ---- */

/* Writes an object's data to an open descriptor from its current position; the descriptor is
   neither rewound, truncated nor closed. The callback, when given, gets (bytes done, bytes in
   all, data) per chunk, and a non-zero result cancels the fetch (TARVO_ERROR_CANCELLED). Returns
   0 on success, -1 on failure; after a failure the bytes written so far stay. Folders cannot be
   fetched. */
TARVO_API int TARVO_Get_File_To_File_Descriptor(TARVO_mtpdevice_t *device, uint32_t const id,
                                                int const fd, TARVO_progressfunc_t const callback,
                                                void const *const data);
/* Writes an object's data to the file at path. Returns 0 on success, -1 on failure. A regular
   file (or a new one, created for the owner to read and write) is replaced only when the whole
   object arrived; after a failure or cancellation an existing file is left as it was and no new
   one remains. Replacing makes a new file in the old one's place: it has mode 0600, not the old
   file's mode, and other hard links to the old file keep the old contents. Other targets (FIFOs,
   devices, /dev/stdout) are written directly. */
TARVO_API int TARVO_Get_File_To_File(TARVO_mtpdevice_t *device, uint32_t const id,
                                     char const *const path, TARVO_progressfunc_t const callback,
                                     void const *const data);
/* Returns TARVO_Get_File_To_File for a track. */
TARVO_API int TARVO_Get_Track_To_File(TARVO_mtpdevice_t *device, uint32_t const id,
                                      char const *const path, TARVO_progressfunc_t const callback,
                                      void const *const data);
/* Returns TARVO_Get_File_To_File_Descriptor for a track. */
TARVO_API int TARVO_Get_Track_To_File_Descriptor(TARVO_mtpdevice_t *device, uint32_t const id,
                                                 int const fd, TARVO_progressfunc_t const callback,
                                                 void const *const data);
/* Deletes any object (file, track, folder, playlist, album). Returns 0 on success, -1 on
   failure. */
TARVO_API int TARVO_Delete_Object(TARVO_mtpdevice_t *device, uint32_t object_id);
/* Returns -1 when id is an object of the device (of any kind, folders included), 0 when it is
   not. Asks nothing of the device (a device opened lazily is asked about an object it has not
   read yet). */
TARVO_API int TARVO_Track_Exists(TARVO_mtpdevice_t *device, uint32_t const id);

/* ---- Sending files and tracks ---- */

/* Sends filedata->filesize bytes from an open descriptor (from its current position; it
   stays open) as a new object. storage_id 0 picks a storage with room; parent_id 0 picks the
   standard folder of the type on the primary storage (else the root). The callback, when given,
   gets (bytes done, bytes in all, data) and a non-zero result cancels the send. Returns 0 on
   success, -1 on failure. On success item_id, parent_id and storage_id say where the object is;
   after a failure item_id is 0 and no incomplete object remains (the error stack names one that
   could not be removed). On devices that take only ASCII names and no property lists, filename
   is reduced to 7 bits in place.
   Fields read: filesize (required: more than 0 and exactly what fd delivers), filename (the
   new object's name; required by devices without property lists, where NULL is refused),
   filetype (the object format; TARVO_FILETYPE_UNKNOWN sends an undefined one), storage_id and
   parent_id (0 lets the library choose). Written: item_id, parent_id, storage_id. */
TARVO_API int TARVO_Send_File_From_File_Descriptor(TARVO_mtpdevice_t *device, int const fd,
                                                   TARVO_file_t *const filedata,
                                                   TARVO_progressfunc_t const callback,
                                                   void const *const data);
/* Returns TARVO_Send_File_From_File_Descriptor for the file at path. */
TARVO_API int TARVO_Send_File_From_File(TARVO_mtpdevice_t *device, char const *const path,
                                        TARVO_file_t *const filedata,
                                        TARVO_progressfunc_t const callback,
                                        void const *const data);
/* Sends a track as TARVO_Send_File_From_File_Descriptor does, then writes its metadata as
   TARVO_Update_Track_Metadata does. Returns 0 on success, -1 on failure; when only the metadata
   could not be written the track stays on the device with its item_id.
   Fields read: those of the file send (filesize, filename, filetype, storage_id, parent_id;
   filetype should be a track type, else an entry says so) and the metadata (title, artist,
   composer, genre, album, date, tracknumber, duration, samplerate, nochannels, wavecodec,
   bitrate, bitratetype, rating, usecount; a NULL text leaves that property as the device has
   it, a rating of 0 means none). Written: item_id, parent_id, storage_id. */
TARVO_API int TARVO_Send_Track_From_File_Descriptor(TARVO_mtpdevice_t *device, int const fd,
                                                    TARVO_track_t *const metadata,
                                                    TARVO_progressfunc_t const callback,
                                                    void const *const data);
/* Returns TARVO_Send_Track_From_File_Descriptor for the file at path. */
TARVO_API int TARVO_Send_Track_From_File(TARVO_mtpdevice_t *device, char const *const path,
                                         TARVO_track_t *const metadata,
                                         TARVO_progressfunc_t const callback,
                                         void const *const data);

/* ---- Metadata update and renaming ---- */

/* Writes the track's title, artist, composer, genre, album, date and numeric fields (fitted to
   what the device allows) to the object item_id, with a new modification time. Absent texts are
   left as they are. Returns 0 on success, -1 on failure (also when the device refused any of the
   single writes; the others are still made).
   Fields read: item_id, filetype (it decides which properties the device takes: give the
   object's own type), and the metadata fields named at TARVO_Send_Track_From_File_Descriptor. */
TARVO_API int TARVO_Update_Track_Metadata(TARVO_mtpdevice_t *device,
                                          TARVO_track_t const *const metadata);
/* Renames any object (its file name). Returns 0 on success, -1 on failure. */
TARVO_API int TARVO_Set_Object_Filename(TARVO_mtpdevice_t *device, uint32_t object_id,
                                        char const *newname);
/* Renames the object of the record. Returns 0 on success, -1 on failure; on success the
   record's name field holds a copy of newname (the old text is freed: it must come from
   malloc), on failure the record is unchanged. Fields read: item_id and filename (folders:
   folder_id and name; playlists and albums: their id and name). */
TARVO_API int TARVO_Set_File_Name(TARVO_mtpdevice_t *device, TARVO_file_t *file,
                                  char const *newname);
/* Returns TARVO_Set_File_Name for a track (its filename). */
TARVO_API int TARVO_Set_Track_Name(TARVO_mtpdevice_t *device, TARVO_track_t *track,
                                   char const *newname);
/* Returns TARVO_Set_File_Name for a folder (its name). */
TARVO_API int TARVO_Set_Folder_Name(TARVO_mtpdevice_t *device, TARVO_folder_t *folder,
                                    char const *newname);
/* Returns TARVO_Set_File_Name for an album: its file name changes, its name field follows. */
TARVO_API int TARVO_Set_Album_Name(TARVO_mtpdevice_t *device, TARVO_album_t *album,
                                   char const *newname);
/* Returns TARVO_Set_File_Name for a playlist: its file name changes, its name field follows. */
TARVO_API int TARVO_Set_Playlist_Name(TARVO_mtpdevice_t *device, TARVO_playlist_t *playlist,
                                      char const *newname);

/* ---- Folders ---- */

/* Returns the first top-level node of a new tree of the device's folders (every sibling chain
   in cache order), or NULL when there is no top-level folder. Folders not reachable from the
   top level are reported on standard output and left out. */
TARVO_API TARVO_folder_t *TARVO_Get_Folder_List(TARVO_mtpdevice_t *device);
/* Returns the node with folder_id id in folderlist, its following siblings and their subtrees,
   or NULL. The result points into the tree. */
TARVO_API TARVO_folder_t *TARVO_Find_Folder(TARVO_folder_t *folderlist, uint32_t id);
/* Returns the new folder's object ID, or 0 on failure. storage_id 0 picks a storage with room;
   parent_id 0 is the storage root. On devices that take only ASCII names, name is reduced to
   7 bits in place first. */
TARVO_API uint32_t TARVO_Create_Folder(TARVO_mtpdevice_t *device, char *name, uint32_t parent_id,
                                       uint32_t storage_id);

/* ---- Playlists and albums ---- */

/* Returns a list of the device's playlists in cache order, or NULL when there is none. A
   playlist whose references cannot be read comes with no tracks (and an entry). */
TARVO_API TARVO_playlist_t *TARVO_Get_Playlist_List(TARVO_mtpdevice_t *device);
/* Returns the playlist with ID plid, or NULL when it is not on the device or no playlist. */
TARVO_API TARVO_playlist_t *TARVO_Get_Playlist(TARVO_mtpdevice_t *device, uint32_t const plid);
/* Creates a playlist of metadata's name and tracks. parent_id 0 becomes the default playlist
   folder (written into the record first); storage_id 0 picks a storage with room. Returns 0 on
   success with playlist_id the new object, -1 on failure with playlist_id 0 and nothing left
   on the device. A record without a name is refused.
   Fields read: name (required), tracks and no_tracks (the object IDs in playing order; may be
   empty), parent_id, storage_id. Written: playlist_id, parent_id. */
TARVO_API int TARVO_Create_New_Playlist(TARVO_mtpdevice_t *device,
                                        TARVO_playlist_t *const metadata);
/* Rewrites the name and replaces the tracks of the playlist playlist_id. Returns 0 on success,
   -1 on failure. Fields read: playlist_id, name, tracks, no_tracks. */
TARVO_API int TARVO_Update_Playlist(TARVO_mtpdevice_t *device, TARVO_playlist_t *const metadata);
/* Returns a list of the device's albums in cache order, or NULL when there is none. */
TARVO_API TARVO_album_t *TARVO_Get_Album_List(TARVO_mtpdevice_t *device);
/* Returns the album with ID albid, or NULL when it is not on the device or no album. */
TARVO_API TARVO_album_t *TARVO_Get_Album(TARVO_mtpdevice_t *device, uint32_t const albid);
/* Creates an album as TARVO_Create_New_Playlist creates a playlist (default album folder),
   with its artist, composer and genre. Returns 0 on success, -1 on failure. Fields read: name
   (required), artist, composer, genre, tracks, no_tracks, parent_id, storage_id. Written:
   album_id, parent_id. */
TARVO_API int TARVO_Create_New_Album(TARVO_mtpdevice_t *device, TARVO_album_t *const metadata);
/* Rewrites the texts and replaces the tracks of the album album_id. Returns 0 on success, -1 on
   failure. Fields read: album_id, name, artist, composer, genre, tracks, no_tracks. */
TARVO_API int TARVO_Update_Album(TARVO_mtpdevice_t *device, TARVO_album_t *const metadata);

/* ---- Representative samples ---- */

/* Stores in *sample a new record describing the largest sample the device takes for objects
   of filetype (image: filetype, width, height; clip: filetype, duration), or NULL when the
   format takes no sample of either kind. Returns 0 when the device could be asked, -1 on
   failure. Fields the device does not describe stay 0 (filetype UNKNOWN). */
TARVO_API int TARVO_Get_Representative_Sample_Format(TARVO_mtpdevice_t *device,
                                                     TARVO_filetype_t const filetype,
                                                     TARVO_filesampledata_t **sample);
/* Writes sampledata (size bytes of data, below 4 GiB) as the sample of object id, with its
   dimensions (images) or duration and size (other types). Returns 0 on success, -1 on
   failure; once the data has arrived, failed dimension writes only leave entries. Fields read:
   data and size, filetype (image types take width and height, others duration). */
TARVO_API int TARVO_Send_Representative_Sample(TARVO_mtpdevice_t *device, uint32_t const id,
                                               TARVO_filesampledata_t *sampledata);
/* Reads the sample of object id into sampledata (a caller-created record; data it held before
   is freed). Returns 0 on success, -1 on failure. */
TARVO_API int TARVO_Get_Representative_Sample(TARVO_mtpdevice_t *device, uint32_t const id,
                                              TARVO_filesampledata_t *sampledata);

/* ==============================================================================================
 * Extensions
 *
 * Functions beyond the original interface of the library. They are additive and keep the ABI:
 * a program built against an older header runs unchanged. Each group has a heading of its own,
 * "---- <subject> (extension) ----", and follows the conventions at the top of this header;
 * new groups go at the end of this part, before the closing extern "C" brace.
 * ============================================================================================== */

/* ---- Folder contents as the device reports them (extension) ---- */

/* Asks the device, not the cache, whether a folder holds any object. Returns 1 when it holds
   none, 0 when it holds one or more, -1 on failure (folder_id 0 or 0xFFFFFFFF included). */
TARVO_API int TARVO_Folder_Is_Empty(TARVO_mtpdevice_t *device, uint32_t folder_id);

/* ---- Lazy open and folder-by-folder listing (extension) ----
   These follow the conventions at the top of this header. A device opened lazily reads only
   what it is asked for: every function works on it, a function about one object asks the
   device for that object alone, and the first call that needs the whole device (the file,
   track, folder, playlist and album listings, TARVO_Get_Folder_List) reads the whole device as
   TARVO_Open_Raw_Device does, after which the device behaves as one opened that way. */

/* Returns the opened device (session open, device information and storage list read), or NULL;
   no object is read. What an ordinary open reads besides is read when first needed: the
   default folder fields when a send, playlist or album lets the library choose the folder (or
   the first storage's root is listed), object_bitsize when a size of 4 GiB or more is met (or
   the device's sizes are read one property at a time), maximum_battery_level by
   TARVO_Get_Batterylevel; until then these fields are 0. The raw device record is copied and
   may be freed afterwards. */
TARVO_API TARVO_mtpdevice_t *TARVO_Open_Raw_Device_Lazy(TARVO_raw_device_t *rawdevice);
/* Stores in *files and *folders new lists of the direct children of the folder parent_id (0 for
   the root of the storage storage_id; storage_id 0 takes the folder's own storage) in the
   device's order, as the listings give them: files as TARVO_Get_Filelisting_With_Callback does
   (linked by next), folders as TARVO_Get_Folder_List does but linked by sibling only (child is
   NULL). An empty list is NULL. A folder read once is answered from memory afterwards. Returns
   0 on success, -1 on failure (parent_id not a folder of that storage, the device refused or
   would not list the folder's objects; both lists NULL). */
TARVO_API int TARVO_Get_Folder_Contents(TARVO_mtpdevice_t *device, uint32_t storage_id,
                                        uint32_t parent_id, TARVO_file_t **files,
                                        TARVO_folder_t **folders);

/* ---- Objects by name (extension) ----
   These follow the conventions at the top of this header. A path is walked one folder at a time
   by name without reading what the path does not lead to. */

/* Stores in *ids a new array (free it with free) of the IDs of the direct children of the folder
   parent_id (0 for the root of the storage storage_id; storage_id 0 takes the folder's own
   storage) whose name is name (UTF-8, compared byte for byte), in the device's order, and their
   number in *count; none: NULL and 0. Every child's name is looked at, so two objects of one
   name are both found. A folder not read whole (on a device opened lazily) costs one handle
   list and, where the device does not list a folder's objects at once, one name request per
   object; no object is described (but the folder itself when storage_id is 0 and it is not
   known yet), and a folder asked once is answered from memory afterwards.
   Returns 0 on success, -1 on failure (parent_id not a folder of that storage, the device
   could not list the folder or name one of its objects; *ids NULL and *count 0). */
TARVO_API int TARVO_Find_Children_By_Name(TARVO_mtpdevice_t *device, uint32_t storage_id,
                                          uint32_t parent_id, char const *name, uint32_t **ids,
                                          uint32_t *count);
/* Says whether the object object_id is a folder, from its description (read on a device opened
   lazily that has not described it yet; TARVO_Get_Filemetadata then asks nothing more). Returns
   1 for a folder, 0 for any other object, -1 when there is no such object (no entry) or the
   device could not describe it (an entry). */
TARVO_API int TARVO_Object_Is_Folder(TARVO_mtpdevice_t *device, uint32_t object_id);

/* ---- Replacing an object safely (extension) ----
   A replacement never leaves less on the device than the old object or the new one whole. The
   new data is sent under a temporary name that no object of the old object's folder bears
   (".tarvo-" and eight hexadecimal digits, with the old name's extension); only once it is
   whole on the device is the old object deleted and the new one given its name. This matters
   on devices whose objects are files by name (many phones): there a new object sent under the
   old name is the old file itself, and deleting the old object would delete the new data. */

/* Replaces the object old_id (a file, not a folder) with the size bytes read from fd (open for
   reading, positioned at the data; left open), described by filedata as for
   TARVO_Send_File_From_File_Descriptor: filesize and filetype are required; filename NULL keeps
   the old object's name. The new object goes into the old object's folder and storage, whatever
   filedata's parent_id and storage_id say; they are written back with item_id, the new object.
   Returns 0 on success, -1 on failure. After a failure before the new data was whole on the
   device, item_id is 0 and the device is unchanged; after a later failure (the old object could
   not be deleted, or the new one not renamed) item_id is the new object, and an entry names the
   object holding the new data and its temporary name: nothing is lost. */
TARVO_API int TARVO_Replace_File_From_File_Descriptor(TARVO_mtpdevice_t *device, uint32_t old_id,
                                                      int fd, TARVO_file_t *filedata,
                                                      TARVO_progressfunc_t callback,
                                                      void const *data);
/* The same for a track, whose metadata is written as TARVO_Send_Track_From_File_Descriptor
   writes it. When the old object is a track, every metadata field that metadata leaves empty
   (NULL texts, zero numbers) is filled from the old track first, in the caller's record, so a
   replaced track keeps its tags unless the new file brings its own; a failure to read the old
   track's metadata ends the call before anything is sent. A new track whose metadata cannot be
   written is deleted again, leaving the old object unchanged. Returns 0 on success, -1 on
   failure, with item_id as above. */
TARVO_API int TARVO_Replace_Track_From_File_Descriptor(TARVO_mtpdevice_t *device, uint32_t old_id,
                                                       int fd, TARVO_track_t *metadata,
                                                       TARVO_progressfunc_t callback,
                                                       void const *data);

/* ---- Version (extension) ---- */

/* Returns the version of the running library as "MAJOR.MINOR.MICRO" (TARVO_VERSION_STRING of
   the header it was built with). Owned by the library. May be called before TARVO_Init. */
TARVO_API char const *TARVO_Get_Version(void);

/* ---- Diagnostics (extension) ----
   Besides the error stack, the library prints lines as things happen, each of one kind:
   TARVO_DIAGNOSTIC_PANIC   "TARVO PANIC: " lines: a device that could not be opened or
                            connected, a NULL device handed to an error stack function;
   TARVO_DIAGNOSTIC_WARNING warnings ("TARVO WARNING: ", the "WARNING: " of deprecated calls),
                            USB steps that failed, the PTP layer's error messages;
   TARVO_DIAGNOSTIC_NOTE    notes: a device missing from the device table ("... is UNKNOWN.
                            Please report this VID/PID ..."), folders the library cannot place,
                            odd association types, the transport's notes;
   TARVO_DIAGNOSTIC_DUMP    what TARVO_Dump_Device_Info and TARVO_Dump_Errorstack write.
   Without a handler they go to standard output or standard error as each function's comment
   says. With a handler installed, every such line goes to the handler instead, and nothing of
   the library reaches standard output or standard error. */

typedef enum {
  TARVO_DIAGNOSTIC_PANIC = 0,
  TARVO_DIAGNOSTIC_WARNING = 1,
  TARVO_DIAGNOSTIC_NOTE = 2,
  TARVO_DIAGNOSTIC_DUMP = 3
} TARVO_diagnostic_kind_t;

/* Receives one line, without its newline (a message the library prints without a newline at
   its end is a line of its own), and the data given with the handler. The text is valid during
   the call only. Lines come one at a time, on the thread that prints them, so a handler needs
   no lock of its own. A handler may call TARVO_Set_Diagnostic_Handler; what library calls made
   from inside it print goes to standard output and standard error. */
typedef void (*TARVO_diagnostic_handler_t)(TARVO_diagnostic_kind_t kind, char const *line,
                                           void *data);

/* Installs handler (with data) for every diagnostic line of the process from now on; NULL
   restores printing to standard output and standard error. May be called before TARVO_Init
   and at any time. */
TARVO_API void TARVO_Set_Diagnostic_Handler(TARVO_diagnostic_handler_t handler, void *data);

/* ---- PTP result codes (extension) ----
   The XXXX of an entry "PTP Layer error XXXX: ..." is a PTP response code from the device
   (ISO 15740 and its MTP extension) or one of the library's own codes. The ones met most:
   2002 General Error               the device failed without saying why
   2005 Operation Not Supported     the device does not do this
   2008 Invalid Storage ID          no such storage (a card taken out)
   2009 Invalid Object Handle       no such object (deleted meanwhile, or a wrong ID)
   200B Invalid Object Format Code  the device does not take objects of this type
   200C Store Full                  no room left on the storage
   200D Object Write Protected      the object cannot be changed or deleted
   200E Store Read Only             the storage cannot be written
   200F Access Denied               the device refuses (a locked phone: unlock it)
   2019 Device Busy                 try again later
   201A Invalid Parent Object       the folder given is no folder of that storage
   201D Invalid Parameter           a value the device does not accept
   201F Transaction Cancelled       the transfer was cancelled
   A801..A80A                       MTP errors about object properties, references and
                                    sizes (A809 Object Too Large)
   02FB transfer cancelled          the progress callback asked to stop
   02FC bad parameter               the library refused an argument before asking the device
   02FD response missing            the device sent no answer
   02FE data expected               the device answered without the data it owed
   02FF I/O error                   the USB transfer failed (timeout, stall, the device gone)
   or data that did not decode */

/* Returns a short description of a PTP result code ("PTP: Store Full"), or NULL for a code the
   library has no text for. Owned by the library. */
TARVO_API char const *TARVO_Get_PTP_Error_Text(uint16_t code);

/* ---- Phone extensions: partial reads, edits, moves, dates (extension) ----
   What phones (and other devices with Android's operations) offer beyond a media player: reading
   part of an object, changing an object in place, moving and copying objects on the device, and
   the dates of objects. Each call uses the device's operation for it where the device lists that
   operation, and where it does not, fails at once with an entry and without asking the device
   anything, so that a caller can fall back (a whole fetch, a new send, a copy and a delete);
   TARVO_Device_Offers tells beforehand.
   Times are time_t (seconds since 1970, UTC). A device's date without a time zone is local time,
   one ending in Z is UTC, one ending in +hhmm or -hhmm is that far ahead of or behind UTC. The
   library writes dates as local time, "YYYYMMDDThhmmss". */

/* What a device may offer, for TARVO_Device_Offers. Values are fixed. */
typedef enum {
  TARVO_OFFERS_PARTIAL_READS = 0,       /* TARVO_Get_Partial_Object below 4 GiB */
  TARVO_OFFERS_LARGE_PARTIAL_READS = 1, /* ... at any offset */
  TARVO_OFFERS_EDITS = 2,               /* TARVO_Begin_Edit_Object and the edit calls */
  TARVO_OFFERS_MOVES = 3,               /* TARVO_Move_Object */
  TARVO_OFFERS_COPIES = 4,              /* TARVO_Copy_Object */
  TARVO_OFFERS_SET_MODIFIED = 5         /* TARVO_Set_Object_Modified (a device may still not keep
                                           the time for objects of some formats) */
} TARVO_offer_t;

/* Returns 1 when the device offers what, 0 when it does not, -1 on failure (a value of what that
   is none of the above). Asks the device nothing. */
TARVO_API int TARVO_Device_Offers(TARVO_mtpdevice_t *device, TARVO_offer_t what);

/* Stores in *data a new malloc'ed buffer (free it) with up to maxbytes bytes of object id from
   byte offset on, and their number in *size: fewer than maxbytes at the object's end, or when
   the device sent fewer (a short answer stays short, it is never padded). Returns 0 on success,
   -1 on failure, with *data NULL and *size 0: offset at or past the object's end, a folder, a
   device that offers no partial reads (or none at offsets of 4 GiB and more), a device that
   sent nothing or more than asked. maxbytes 0 gives *data NULL and *size 0 and asks the device
   nothing. One transaction for an object the library holds (a device opened lazily asks for an
   object it has not read first). */
TARVO_API int TARVO_Get_Partial_Object(TARVO_mtpdevice_t *device, uint32_t id, uint64_t offset,
                                       uint32_t maxbytes, unsigned char **data, unsigned int *size);
/* The same into buf, a buffer of the caller's of at least maxbytes bytes; nothing is ever
   written past buf + maxbytes. Returns 0 on success, -1 on failure (*size 0; what buf holds is
   then of no meaning). */
TARVO_API int TARVO_Get_Partial_Object_To_Buffer(TARVO_mtpdevice_t *device, uint32_t id,
                                                 uint64_t offset, uint32_t maxbytes,
                                                 unsigned char *buf, unsigned int *size);

/* Edits in place: TARVO_Begin_Edit_Object opens an edit of a file, TARVO_Send_Partial_Object and
   TARVO_Truncate_Object change it (the device changes the object as each call arrives), and
   TARVO_End_Edit_Object closes the edit; after that the listings give the object's size and
   dates as the device reports them. A file made with TARVO_Send_Empty_File can be written this
   way when its size is not known beforehand. A failed call leaves the object as the device
   holds it (the bytes asked for written, some of them, or none) and an entry says what that is;
   the edit stays open until TARVO_End_Edit_Object. Each returns 0 on success, -1 on failure. */

/* Opens an edit of object id (a file, not a folder). */
TARVO_API int TARVO_Begin_Edit_Object(TARVO_mtpdevice_t *device, uint32_t id);
/* Writes size bytes of data over object id from byte offset on; bytes past its end make it
   longer (what a gap before them holds is the device's choice; most give zeros). size 0 writes
   nothing and asks the device nothing. */
TARVO_API int TARVO_Send_Partial_Object(TARVO_mtpdevice_t *device, uint32_t id, uint64_t offset,
                                        unsigned char const *data, unsigned int size);
/* Makes object id length bytes long: bytes past length go. */
TARVO_API int TARVO_Truncate_Object(TARVO_mtpdevice_t *device, uint32_t id, uint64_t length);
/* Closes the edit of object id, then reads the object's size and dates as the device holds them
   (one transaction more; two for objects of 4 GiB and more). When the device refuses to close
   it the result is -1, and the listings still show the object as the device reports it. */
TARVO_API int TARVO_End_Edit_Object(TARVO_mtpdevice_t *device, uint32_t id);
/* Sends a file of 0 bytes as TARVO_Send_File_From_File_Descriptor sends other files (the same
   fields read and written, filesize 0; entries name that function), for data that an edit
   writes later. Returns 0 on success, -1 on failure (also for a filesize other than 0). */
TARVO_API int TARVO_Send_Empty_File(TARVO_mtpdevice_t *device, TARVO_file_t *filedata);

/* Moves object id (a folder with everything in it) into the folder parent_id of storage
   storage_id: parent_id 0 is the storage's root; storage_id 0 means parent_id's storage (the
   object's own when parent_id is 0). Returns 0 on success, -1 on failure. The device is asked
   where the object is afterwards (two transactions in all, however much a folder holds): one
   that says it moved the object and keeps it elsewhere fails the call, and the listings show the
   object where the device keeps it. */
TARVO_API int TARVO_Move_Object(TARVO_mtpdevice_t *device, uint32_t id, uint32_t storage_id,
                                uint32_t parent_id);
/* Copies object id (a folder with everything in it) to parent_id of storage_id, placed as
   TARVO_Move_Object places it, and stores the copy's object ID in *new_id. The copy is read at
   once, what lies below a folder's copy by the next listing. Returns 0 on success, -1 on
   failure (*new_id 0). */
TARVO_API int TARVO_Copy_Object(TARVO_mtpdevice_t *device, uint32_t id, uint32_t storage_id,
                                uint32_t parent_id, uint32_t *new_id);

/* Stores object id's modification and creation times in *modified and *created (either may be
   NULL, not both), 0 for a time the device does not give. Asks the device nothing when the
   library holds the object (a device opened lazily asks for an object it has not read). Returns
   0 on success, -1 on failure. */
TARVO_API int TARVO_Get_Object_Times(TARVO_mtpdevice_t *device, uint32_t id, time_t *modified,
                                     time_t *created);
/* Sets object id's modification time (its DateModified) and reads the object back. Returns 0 on
   success, -1 on failure; devices that take no modification time (DEVICE_FLAG_NO_DATE_MODIFIED,
   no way of writing properties, or none that can be set for the object's format) fail before
   anything is written. */
TARVO_API int TARVO_Set_Object_Modified(TARVO_mtpdevice_t *device, uint32_t id, time_t modified);
/* From now on, sends to this device (file and track sends, TARVO_Send_Empty_File, the
   replacements) and track metadata updates write modified as the object's modification time,
   where they write one, instead of the current time; 0 returns to the current time. Returns 0
   on success, -1 on failure. */
TARVO_API int TARVO_Set_Send_Modified(TARVO_mtpdevice_t *device, time_t modified);

/* ---- Device events (extension) ----
   A device tells the host what changed on it (an object added, removed or changed, a card put
   in or taken out) with events on its interrupt pipe. TARVO_Read_Event hands them out one at a
   time and keeps the object cache in step with each as it does, so that the listings after any
   series of events equal those of a fresh open without reading the device again:
     Object added (0x4002)          the one object is read (one transaction); a folder with
                                    what is in it (one more, and one for each object in it:
                                    a device may announce a folder without what came with it);
     Object removed (0x4003)        it goes from the cache, a folder with everything below it;
     Object info changed (0x4007),
     Object property changed (0xC801, param2 the property)
                                    the object is read again;
     Store added (0x4004), Store removed (0x4005), Storage info changed (0x400C)
                                    the storage list is read again (records of the old list are
                                    freed: storage pointers held before are no longer valid), and
                                    the objects of an added storage are read, those of a removed
                                    one leave the cache.
   An object the library read after the event arrived (as it reads every object it sends,
   renames or changes) is not read again for it. On a device opened lazily, an added object is
   read with its folder: no transaction at the event when that folder has not been read yet;
   otherwise when the folder is next asked for. The removal or change of an object the cache
   does not hold is handed out and changes nothing; an added object the device will not describe
   leaves an entry and nothing in the cache.

   The library starts taking a device's events at the first call of TARVO_Read_Event; events the
   device raised before are handed out as they come. From then on it also takes them while it
   changes objects itself (the device raises events for those too), into a queue of 1024 events
   per device, so that a device with little room of its own loses none while the application
   is busy. Events that do not fit are dropped: the object cache then reads the whole device
   again at the next listing (a device opened lazily, each folder again when it is next asked
   for), and the next TARVO_Read_Event hands out an event of code TARVO_EVENT_UNREPORTED_STATUS
   (0x400E, "Unreported status", as a device reports events it lost itself) whose param1 is
   the number of events lost. The same happens when the device sends a container that is no
   event (too short, too long, of another type): it is dropped with an entry. A device's own
   Unreported status event also makes the cache read the device again. */

/* Event codes (PTP and MTP; a device may send others). */
#define TARVO_EVENT_OBJECT_ADDED 0x4002
#define TARVO_EVENT_OBJECT_REMOVED 0x4003
#define TARVO_EVENT_STORE_ADDED 0x4004
#define TARVO_EVENT_STORE_REMOVED 0x4005
#define TARVO_EVENT_DEVICE_PROP_CHANGED 0x4006
#define TARVO_EVENT_OBJECT_INFO_CHANGED 0x4007
#define TARVO_EVENT_DEVICE_INFO_CHANGED 0x4008
#define TARVO_EVENT_STORE_FULL 0x400A
#define TARVO_EVENT_DEVICE_RESET 0x400B
#define TARVO_EVENT_STORAGE_INFO_CHANGED 0x400C
#define TARVO_EVENT_UNREPORTED_STATUS 0x400E
#define TARVO_EVENT_OBJECT_PROP_CHANGED 0xC801

/* One event: its code and the parameters the device sent with it (0 where it sent none). For
   the object events param1 is the object, for the storage events the storage, for Device
   property changed the property. */
typedef struct {
  uint16_t code;
  uint32_t param1, param2, param3;
} TARVO_event_t;

/* Waits up to timeout_ms milliseconds (0: only what has arrived) for the device's next event
   and stores it in *event, after keeping the object cache in step with it. Returns 0 with an
   event, 1 when none came in time (*event untouched), -1 on failure: a negative timeout, a
   device without an event pipe, a failed read of the pipe (the device went away). An event
   whose change the cache could not follow (the device would not describe an object it named)
   is still handed out, with an entry on the error stack. */
TARVO_API int TARVO_Read_Event(TARVO_mtpdevice_t *device, int timeout_ms, TARVO_event_t *event);
/* Returns the name of an event code ("Object added"), or NULL for a code the library has no
   name for. Owned by the library. */
TARVO_API char const *TARVO_Get_Event_Name(uint16_t code);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_H */
