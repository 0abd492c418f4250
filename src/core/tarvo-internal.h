/*
 * Internal functions and records of the library core, shared between its source files.
 * Nothing here is exported.
 */
#ifndef TARVO_INTERNAL_H
#define TARVO_INTERNAL_H

#include <stdarg.h>
#include <stdint.h>

#include "growable.h"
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

/* ---- object properties (object-properties.cpp) ---- */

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
/* After the answer to a property write was lost: asks the device for the property (of an object,
   as bytes of an object, or of the device) and compares it with what was sent. 0 when the
   device holds the value sent, -1 when it holds another or could not say; an entry beginning
   with who either way. */
int settle_lost_object_value(TARVO_mtpdevice_t *device, char const *who, uint32_t object_id,
                             uint16_t code, uint16_t type, PTPPropertyValue const *sent);
int settle_lost_object_bytes(TARVO_mtpdevice_t *device, char const *who, uint32_t object_id,
                             uint16_t code, unsigned char const *data, uint32_t count);
int settle_lost_device_value(TARVO_mtpdevice_t *device, char const *who, uint16_t code,
                             uint16_t type, PTPPropertyValue const *sent);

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
   Records made by other means have none, and the code that uses it then does without. */
struct ObjectCache;   /* object-cache.cpp */
struct PropDescCache; /* metadata.cpp */
typedef struct DeviceExtension {
  struct ObjectCache *cache;      /* the object cache (object-cache.h) */
  TARVO_error_t *errorstack_tail; /* newest entry of the error stack, or NULL */
  /* the session's supported properties and property descriptions, or NULL before the first
     question */
  struct PropDescCache *propdescs;
  /* What fetches into paths learned about placing local files in this session. */
  tarvo::PlacementHints placement;
  /* The modification time sends and metadata updates give objects (TARVO_Set_Send_Modified);
     0: the current time. */
  time_t send_modified;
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
/* Gives a parameters record its extension with an empty object cache; false when out of
   memory (the record then has none). detach_extension frees it, the cache with it. */
bool attach_extension(PTPParams *params);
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
void pick_property_to_track_metadata(TARVO_mtpdevice_t *device, MTPProperties const *prop,
                                     TARVO_track_t *track);
/* A new file record of the cached object at pos, as the file listing makes it (OGG rule, sizes
   beyond the ObjectInfo), or NULL when out of memory. */
TARVO_file_t *listed_file_record(TARVO_mtpdevice_t *device, uint32_t pos);

/* ---- sending and metadata ---- */

/* Answers of the device that the session does not keep (a device without a record for them,
   or no memory to keep one more) are held for the caller instead: one holder in the frame of
   the call that asks, freed with it. */
struct PropDescHolder {
  uint16_t *codes;
  PTPObjectPropDesc desc;
  bool desc_held;
  PropDescHolder();
  ~PropDescHolder();
  PropDescHolder(PropDescHolder const &) = delete;
  PropDescHolder &operator=(PropDescHolder const &) = delete;
};

/* The properties the device supports for a format, and one property's description for a
   format, as the device answered the first successful question of the session; later questions
   are answered from memory until the release. The results point into the session's memory, or
   into holder when the session could not keep them, and stay valid until the next question
   through the same holder (the caller frees nothing). Refusals are passed on and not kept. */
uint16_t session_objectpropssupported(TARVO_mtpdevice_t *device, uint16_t ofc, uint32_t *propnum,
                                      uint16_t const **props, struct PropDescHolder *holder);
uint16_t session_objectpropdesc(TARVO_mtpdevice_t *device, uint16_t opc, uint16_t ofc,
                                PTPObjectPropDesc const **desc, struct PropDescHolder *holder);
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
/* What a track's metadata needs before any of it is written: the format's supported
   properties (into *codes, in the device's order) and the description of every one the update
   may write. 0, or -1 with the entry (TARVO_Update_Track_Metadata's) when the device did not
   give one. */
int prepare_track_update(TARVO_mtpdevice_t *device, uint16_t ofc, tarvo::Growable<uint16_t> *codes);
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
