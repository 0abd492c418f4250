/*
 * Internal functions and records of the library core, shared between its source files.
 * Nothing here is exported.
 */
#ifndef TARVO_INTERNAL_H
#define TARVO_INTERNAL_H

#include <stdarg.h>
#include <stdint.h>

#include "local-file.h"
#include "ptp.h"
#include "tarvo.h"

/* One entry of the process-wide file type map. */
typedef struct filemap_struct {
  char *description;
  TARVO_filetype_t id;
  uint16_t ptp_id;
  struct filemap_struct *next;
} filemap_t;

/* Head of the file type map: empty until TARVO_Init, never freed. */
extern filemap_t *filemap;

/* Adds a file type, or replaces the entry of the same type in place. 0 on success, 1 when out
   of memory (the map is then unchanged). */
int register_filetype(char const *const description, TARVO_filetype_t const id,
                      uint16_t const ptp_id);
/* The PTP object format of a file type, 0x3000 (Undefined) when it has none. */
uint16_t map_tarvo_type_to_ptp_type(TARVO_filetype_t intype);
/* The file type of a PTP object format, TARVO_FILETYPE_UNKNOWN when it has none. */
TARVO_filetype_t map_ptp_type_to_tarvo_type(uint16_t intype);

/* Appends one entry to the device's error stack. */
void add_error_to_errorstack(TARVO_mtpdevice_t *device, TARVO_error_number_t errornumber,
                             char const *const error_text);
/* Appends the two entries of a failed PTP operation: "PTP Layer error %04x: <text>" (the code as
   ptp_shown_code shows it, the line cut to 255 characters) and "(Look this up in ptp.h for an
   explanation.)". */
void add_ptp_error_to_errorstack(TARVO_mtpdevice_t *device, uint16_t ptp_error,
                                 char const *const error_text);

/* Message callbacks installed into the PTP layer at device open: debug output is discarded,
   error output goes to standard error exactly as formatted. */
void TARVO_ptp_debug(void *data, char const *format, va_list args);
void TARVO_ptp_error(void *data, char const *format, va_list args);

/* ---- object and metadata cache ---- */

/* Drops the device's object cache (handles, objectinfo, props) and builds it anew: from one
   whole-device property list where the device can deliver it, else by walking every storage's
   folder tree. Problems go to the error stack; the rebuild goes on with what it has. Also sets
   the default folder fields for the root folders it recognises (never clears one). */
void flush_handles(TARVO_mtpdevice_t *device);
/* What every walk over the cache arrays (params->handles, params->objectinfo) calls first: closes
   the holes deletes left (keeping the order of the rest), then builds the object cache unless it
   holds objects or was built without trouble before; a build that left entries on the error
   stack is tried again. A device opened lazily that has not been read whole is read whole (what
   was read so far makes way for a full build, as at an ordinary open). */
void ensure_object_cache(TARVO_mtpdevice_t *device);
/* True when the cache element has no ObjectInfo: the device did not describe the object. Such
   elements keep only their handle and the folder they were listed in, and are listed nowhere. */
inline bool object_unread(PTPObjectInfo const *oi) {
  return oi->ObjectFormat == 0;
}
/* Asks the device again (a few times per cache build at most) for the objects and folders the
   cache could not read; what still fails stays unread. */
void read_unread_parts(TARVO_mtpdevice_t *device);
/* One entry saying how many objects and folders the cache could not read, when there are any. */
void report_unread_parts(TARVO_mtpdevice_t *device);
/* Appends the objects below parent on the storage to handles (params->handles) with their
   ObjectInfo, descending into folders depth first. A folder is walked at most once per call, so
   a device that reports cycles cannot make it loop. */
void get_handles_recursively(TARVO_mtpdevice_t *device, PTPParams *params,
                             PTPObjectHandles *handles, uint32_t storageid, uint32_t parent);
/* Appends a newly created object (handle, ObjectInfo and, with a property cache, its
   properties). On failure one PTP error pair goes to the error stack. */
void add_object_to_cache(TARVO_mtpdevice_t *device, uint32_t object_id);
/* Re-reads an object after its metadata changed; the object moves to the end of the cache. */
void update_metadata_cache(TARVO_mtpdevice_t *device, uint32_t object_id);

/* Takes a deleted object out of the cache (its handle, ObjectInfo and properties) in constant
   time: its element becomes a hole that the next ensure_object_cache closes. Lookups no longer
   find it at once. */
void remove_object_from_cache(TARVO_mtpdevice_t *device, uint32_t object_id);
/* Index of the first cache element whose handle is object_id, or -1. Answers exactly as a scan
   of params->handles from the start would, in constant time on an opened device. On a device
   opened lazily an object not read yet is asked for (its ObjectInfo) and appended. */
long find_object_index(TARVO_mtpdevice_t *device, uint32_t object_id);
/* The same, from what the cache holds only: the device is never asked. */
long cached_object_index(TARVO_mtpdevice_t *device, uint32_t object_id);
/* On a device opened lazily that has not been read whole: reads one object's ObjectInfo and
   appends it, giving its index; -1, with nothing on the error stack, when the device has no such
   object (or on any other device), and with an entry when the device failed to answer. */
long lazy_object_index(TARVO_mtpdevice_t *device, uint32_t object_id);
/* Builds the cache where a question about one object needs it, as ensure_object_cache does; a
   device opened lazily is not read whole for that (the lookup asks for the object). */
void prepare_object_lookup(TARVO_mtpdevice_t *device);
/* Appends the direct children of one folder (0 the storage's root) that the cache does not hold
   yet: one handle list, then one property list of the folder's children where the device gives
   that form, else one description per child. A child the device does not describe is left out
   with an entry, and the result is -1 (the folder is then not read whole); 0 when every child
   is in the cache. */
int read_folder_into_cache(TARVO_mtpdevice_t *device, uint32_t storageid, uint32_t parent);
/* Sets the default folder fields from the root folders of the first storage that the cache
   holds (never clears one), and gives every cached object a name and keywords text. */
void find_default_folders(TARVO_mtpdevice_t *device);
/* Marks the device as opened lazily and reads each storage's root folder (which is where the
   default folders are). False when the device cannot be served lazily (the caller then builds
   the whole cache). */
bool start_lazily(TARVO_mtpdevice_t *device);
/* The ObjectInfo of that element, or NULL. Valid until the cache next changes. */
PTPObjectInfo *find_object_info(TARVO_mtpdevice_t *device, uint32_t object_id);
/* Forgets the handle index; the next lookup rebuilds it. Code that changes params->handles by
   other means than flush_handles, add_object_to_cache, update_metadata_cache and the PTP layer's
   object removal (ptp_deleteobject, ptp_remove_object_from_cache) must call it. */
void reset_object_index(TARVO_mtpdevice_t *device);

/* Property accessors: the value from the property cache when it holds the (object, property)
   pair, else from the device. On a refused read one PTP error pair goes to the error stack and
   the default (NULL for texts) comes back. Texts are new malloc'ed copies. */
char *get_string_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id);
uint64_t get_u64_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint64_t const value_default);
uint32_t get_u32_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint32_t const value_default);
uint16_t get_u16_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint16_t const value_default);
/* Property setters: 0 on success, non-zero on failure (with an error stack entry unless the
   device or text is NULL). They do not touch the cache; call update_metadata_cache after. */
int set_object_string(TARVO_mtpdevice_t *device, uint32_t const object_id,
                      uint16_t const attribute_id, char const *const string);
int set_object_u32(TARVO_mtpdevice_t *device, uint32_t const object_id, uint16_t const attribute_id,
                   uint32_t const value);
int set_object_u16(TARVO_mtpdevice_t *device, uint32_t const object_id, uint16_t const attribute_id,
                   uint16_t const value);

/* True when the exchange with the device failed after the command may have reached it (the
   transport failed, the data or response went missing, or the response was another
   transaction's, PTP_ERROR_BAD_PARAMETER, which the PTP layer's argument checks give only for
   arguments the core never passes): what the device did is then unknown, and only asking it
   tells. The library's own failures (memory, a dataset that did not decode, a cancel) are no lost
   answer. */
inline bool answer_lost(uint16_t ptp_result) {
  return ptp_result == PTP_ERROR_IO || ptp_result == PTP_ERROR_DATA_MISSING ||
         ptp_result == PTP_ERROR_RESPONSE_MISSING || ptp_result == PTP_ERROR_BAD_PARAMETER;
}
/* True for a result that carries no answer of the device: a lost answer, or a failure of the
   library's own before or after the exchange. */
inline bool no_answer(uint16_t ptp_result) {
  return ptp_result < 0x1000;
}

/* ---- commands whose answer was lost ---- */

/* After the answer to the announcement of a new object (SendObjectInfo, SendObjectPropList) was
   lost: looks among the folder's objects that the cache does not hold (each described once) for
   the one announced (its name, or format and size when it had none) and deletes it, since its data
   never went out. Every outcome leaves an entry beginning with who. */
void settle_lost_announcement(TARVO_mtpdevice_t *device, char const *who, uint32_t store,
                              uint32_t parent, char const *name, uint16_t format, uint64_t size);
/* After the answer to a new object's data phase was lost, its data having gone out whole: asks
   the device for the object's size. 1 when it holds all of size bytes, 0 when it does not (or
   cannot say), -1 when it has no such object; an entry beginning with who in every case. */
int settle_lost_data(TARVO_mtpdevice_t *device, char const *who, uint32_t handle, uint64_t size);
/* False on a device opened lazily whose folder (0 the root) has not been read whole into the
   cache: objects the cache does not hold may then be old ones. */
bool folder_read_whole(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder);
/* Makes the cache hold every child of the folder (0 the root): on a device opened lazily that
   has not read it whole yet, the folder is read now. 0, or -1 with an entry when the device
   could not list it. */
int read_folder_once(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder);

/* ---- device properties ---- */

/* Reads a device property that holds text as an array of 16-bit units (secure time, device
   certificate) into a new UTF-8 text. 0 on success; -1 when the property is not supported
   (*unicstring untouched, no entry) or the read fails (*unicstring NULL, entries). */
int get_device_unicode_property(TARVO_mtpdevice_t *device, char **unicstring, uint16_t property);

/* ---- storage ---- */

/* Frees the device's storage list and its texts; storage becomes NULL. */
void free_storage_list(TARVO_mtpdevice_t *device);
/* The storage that takes a new object of fitsize bytes: the first in list order that is
   writable, holds a logical storage and (where the device reports free space) has room. 0 when
   the device has no storage list; 0xFFFFFFFF, with a TARVO_ERROR_STORAGE_FULL entry, when none
   qualifies. Refreshes the records it examines. */
uint32_t get_writeable_storageid(TARVO_mtpdevice_t *device, uint64_t fitsize);

/* ---- device open and release ---- */

/* What the core keeps of an opened device beside its public record (whose layout is fixed).
   Reached from the device through its parameters record; made at open and freed at release.
   Records made by other means have none, and the code that uses it then does without: lookups
   scan, appends walk the error stack. */
struct ObjectIndex;   /* object-cache.cpp */
struct PropDescCache; /* metadata.cpp */
typedef struct DeviceExtension {
  struct ObjectIndex *object_index; /* handle -> position in the object cache, or NULL */
  TARVO_error_t *errorstack_tail;   /* newest entry of the error stack, or NULL */
  /* the session's supported properties and property descriptions, or NULL before the first
     question */
  struct PropDescCache *propdescs;
  /* The object cache was built without trouble: an empty handle array then means an empty
     device, not a cache still to build. */
  bool cache_built;
  /* A device opened lazily holds only what it has read so far until something needs the whole
     device; read_folders are the folders read whole, as storage << 32 | folder (0 the root). */
  int lazy_partial;
  uint64_t *read_folders;
  size_t read_folders_n;
  size_t read_folders_cap;
  /* Forms of property list the device refused during this session. */
  int children_lists_refused;
  int object_lists_refused;
  /* Folders whose children the cache build could not read (storage << 32 | folder, 0xFFFFFFFF
     the root), and how many times the listings tried those parts again. Objects whose info
     could not be read are the cache elements of format 0. */
  uint64_t *unread_folders;
  size_t unread_folders_n;
  unsigned unread_retries;
  /* The cache was built from one list of every object's properties: every object the device
     has is in it, also the children of a folder whose own description was missing. */
  bool whole_list;
  /* What fetches into paths learned about placing local files in this session. */
  tarvo::PlacementHints placement;
} DeviceExtension;

/* The PTP parameters record of a device. */
inline PTPParams *params_of(TARVO_mtpdevice_t const *device) {
  return (PTPParams *)device->params;
}

/* The extension of a parameters record or of a device; NULL when it has none. */
inline DeviceExtension *params_extension(PTPParams const *params) {
  return params != NULL ? (DeviceExtension *)params->core_extension : NULL;
}
inline DeviceExtension *extension_of(TARVO_mtpdevice_t const *device) {
  return device != NULL ? params_extension((PTPParams const *)device->params) : NULL;
}
/* Gives a parameters record its extension (a no-op when it has one), and frees it again. Out
   of memory leaves the record without one, which only costs speed. */
void attach_extension(PTPParams *params);
void detach_extension(PTPParams *params);
/* What the core needs of a device's transport record (device-open.cpp); a device without one
   (a record made by other means) has no flags, a timeout of 0 and ignores a new one. */
/* The device flags (DEVICE_FLAG_ bits) of its table row or probe. */
uint32_t device_flags_of(TARVO_mtpdevice_t const *device);
/* The USB transfer timeout in milliseconds, and a new one for the transfers from now on. */
int device_usb_timeout(TARVO_mtpdevice_t const *device);
void set_device_usb_timeout(TARVO_mtpdevice_t *device, int timeout);
/* The file name ending of abstract playlists: ".zpl" on Creative's devices (USB vendor 0x041e),
   else ".pla". */
char const *device_playlist_extension(TARVO_mtpdevice_t const *device);
/* Makes and frees the object index kept in an extension (object-cache.cpp). */
struct ObjectIndex *new_object_index(void);
void free_object_index(struct ObjectIndex *index);

/* ---- listings, fetching, folders ---- */

/* The folder trees TARVO_Get_Folder_List hands out, with an index of their ids made at the first
   search. register_folder_tree adds a tree (out of memory it stays unindexed);
   find_indexed_folder gives 1 with *node the node a search from root would find when root is a
   registered tree that had a node of that id, else 0 (the caller then searches);
   forget_folder_tree, called by TARVO_destroy_folder_t before it frees nodes, drops the tree of a
   root, and every tree for any other node (it may be part of any of them). */
void register_folder_tree(TARVO_folder_t *root);
int find_indexed_folder(TARVO_folder_t *root, uint32_t id, TARVO_folder_t **node);
void forget_folder_tree(TARVO_folder_t *folder);

/* Fills the metadata fields of a track whose item_id and filetype are set: from the property
   cache, else from the device (one property list, or one read per supported property on devices
   whose lists cannot be trusted). Failed queries leave entries on the error stack. */
void get_track_metadata(TARVO_mtpdevice_t *device, TARVO_track_t *track);
/* Copies one property into its track field; properties without a field, and values whose type
   does not suit the field, are ignored. */
void pick_property_to_track_metadata(TARVO_mtpdevice_t *device, MTPProperties *prop,
                                     TARVO_track_t *track);
/* A new file record of the cached object at pos, as the file listing makes it (OGG rule, sizes
   beyond the ObjectInfo), or NULL when out of memory. */
TARVO_file_t *listed_file_record(TARVO_mtpdevice_t *device, uint32_t pos);

/* ---- sending and metadata ---- */

/* The properties the device supports for a format, and one property's description for a
   format, as the device answered the first successful question of the session; later questions
   are answered from memory until the release. The results point into the session's memory and
   stay valid until the next question (the caller frees nothing). Refusals are passed on and not
   kept. */
uint16_t session_objectpropssupported(TARVO_mtpdevice_t *device, uint16_t ofc, uint32_t *propnum,
                                      uint16_t const **props);
uint16_t session_objectpropdesc(TARVO_mtpdevice_t *device, uint16_t opc, uint16_t ofc,
                                PTPObjectPropDesc const **desc);
/* Frees what an extension record keeps of them; NULL is ignored. */
void free_propdesc_cache(struct PropDescCache *cache);

/* Fit a value to a property description: a range clamps to its ends and steps down to the
   minimum plus a multiple of its step (a step of 0 only clamps); an enumeration gives the value
   when listed, else the last listed value below it, else the first listed (an empty one gives the
   value). */
uint16_t adjust_u16(uint16_t val, PTPObjectPropDesc const *opd);
uint32_t adjust_u32(uint32_t val, PTPObjectPropDesc const *opd);
/* The current local time as "YYYYMMDDThhmmss.0+hhmm", a new malloc'ed text (NULL when out of
   memory). */
char *get_iso8601_stamp(void);
/* 1 when the device writes properties with SetObjectPropList, 0 when one at a time (or not). */
int device_writes_proplists(TARVO_mtpdevice_t *device);
/* Writes *newname_ptr as the object's ObjectFileName (reduced to 7 bits on devices that take
   only ASCII names; the caller's text stays) and refreshes the object in the cache. 0, or -1
   with the reason on the error stack. */
int set_object_filename(TARVO_mtpdevice_t *device, uint32_t object_id, uint16_t ptp_type,
                        char const **newname_ptr);

/* ---- playlists, albums and .spl playlist files ---- */

/* Creates an abstract list object (playlist, album) of the format with the texts (name
   required; artist, composer, genre may be null) and the references. storageid 0 picks a
   storage with room. On success *newid is the new object (added to the cache); on failure it is
   0 and nothing stays on the device, unless an entry names the handle that could not be taken
   away again. 0 on success, -1 on failure. */
int create_new_abstract_list(TARVO_mtpdevice_t *device, char const *const name,
                             char const *const artist, char const *const composer,
                             char const *const genre, uint32_t const parenthandle,
                             uint32_t const storageid, uint16_t const objectformat,
                             char const *const suffix, uint32_t *const newid,
                             uint32_t const *const tracks, uint32_t const no_tracks);
/* Rewrites the texts and replaces the references of an abstract list object; the cached copy is
   refreshed. 0 on success, -1 on failure. */
int update_abstract_list(TARVO_mtpdevice_t *device, char const *const name,
                         char const *const artist, char const *const composer,
                         char const *const genre, uint32_t const objecthandle,
                         uint16_t const objectformat, uint32_t const *const tracks,
                         uint32_t const no_tracks);
/* 1 when the object is a .spl playlist file (format Undefined, a name longer than 4 characters
   ending exactly in ".spl"), else 0. */
int is_spl_playlist(PTPObjectInfo *oi);
/* Fills pl (a new record) from the .spl object id: name without the ending, ids, and the
   tracks whose paths resolve to files of the device, in file order. */
void spl_to_playlist_t(TARVO_mtpdevice_t *device, PTPObjectInfo *oi, uint32_t const id,
                       TARVO_playlist_t *const pl);
/* Writes pl as a new .spl file into its parent folder and storage; pl->playlist_id becomes the
   new object. 0 on success, -1 on failure. */
int playlist_t_to_spl(TARVO_mtpdevice_t *device, TARVO_playlist_t *const pl);
/* Brings the .spl object newlist->playlist_id to newlist's tracks and name: a changed track
   list writes a new file (new id), a changed name renames it. 0 on success, -1 on failure. */
int update_spl_playlist(TARVO_mtpdevice_t *device, TARVO_playlist_t *const newlist);

#endif /* TARVO_INTERNAL_H */
