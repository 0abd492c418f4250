/*
 * The object cache of an open device: the handles and ObjectInfo of the device's objects in
 * listing order, and, where the device delivers property lists, their properties, so that
 * listings are answered from memory instead of one round trip per object.
 *
 * This module owns the cache: it alone writes the cache arrays of the session record (handles,
 * objectinfo, props of PTPParams; through its store, cache-store.h), keeps their indexes and
 * texts, and knows how the cache was built: from one whole-device property list or by walking the
 * folders, read whole or (a device opened lazily) folder by folder, with the parts the device
 * failed to describe and the forms of property list it refused. Everything else reads the cache
 * through the functions here.
 *
 * Conventions: functions that can fail on the device return 0 on success and -1 on failure with
 * an entry on the error stack (int results), or say in their comment what they return. Pointers
 * into the cache (ObjectInfo, property elements) are valid until the cache next changes: any
 * function here that reads from the device, and any change below, may move them.
 */
#ifndef TARVO_OBJECT_CACHE_H
#define TARVO_OBJECT_CACHE_H

#include <stdint.h>

#include "growable.h"
#include "ptp.h"
#include "tarvo.h"

/* The module's record of one device, kept in the device's extension. */
struct ObjectCache;
namespace tarvo {
class CacheStore;
}

/* A new, empty cache over the session record's arrays; null when out of memory. */
struct ObjectCache *new_object_cache(PTPParams *params);
/* Empties the arrays, frees their texts and the record; null is ignored. */
void free_object_cache(struct ObjectCache *cache);

/* ---- building ---- */

/* Drops the cache and builds it anew: from one whole-device property list where the device can
   deliver it, else by walking every storage's folder tree. Problems go to the error stack; the
   build goes on with what it has. Also sets the default folder fields for the root folders it
   recognises (never clears one). */
void flush_handles(TARVO_mtpdevice_t *device);
/* What every walk over the cached objects calls first: closes the holes deletes left (keeping
   the order of the rest), then builds the cache unless it holds objects or was built without
   trouble before; a build that left entries on the error stack is tried again. Parts the build
   could not read are asked for again (a few rounds per build), and what is still missing is
   reported. A device opened lazily that has not been read whole is read whole now. */
void ensure_object_cache(TARVO_mtpdevice_t *device);
/* Builds the cache where a question about one object needs it, as ensure_object_cache does; a
   device opened lazily is not read whole for that (the lookup asks for the object). */
void prepare_object_lookup(TARVO_mtpdevice_t *device);

/* ---- a device opened lazily ---- */

/* Marks the device as opened lazily: nothing of its objects is read until asked for. False when
   the device cannot be served lazily (the caller then builds the whole cache). */
bool start_lazily(TARVO_mtpdevice_t *device);
/* Sets the default folder fields on a device opened lazily: reads the first storage's root
   folder (where they are) unless it was read already. Other devices found them at the open. */
void read_default_folders(TARVO_mtpdevice_t *device);
/* True on a device opened lazily that has not been read whole yet: the cache holds only what it
   was asked about. */
bool opened_lazily(TARVO_mtpdevice_t const *device);
/* False on a device opened lazily whose folder (0 the root) has not been read whole into the
   cache: objects the cache does not hold may then be old ones. */
bool folder_read_whole(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder);
/* Makes the cache hold every child of the folder (0 the root): on a device opened lazily that
   has not read it whole yet, the folder is read now (one handle list, then one property list of
   the folder's children where the device gives that form, else one description per child).
   On a device read whole, a folder the cache build could not list is -1 with an entry too. 0,
   or -1 with an entry when the device could not list or describe it. */
int read_folder_once(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder);

/* ---- lookups ---- */

/* Appends to *found the children of the folder (0 the root of the storage) whose name is name,
   in the device's order; storage 0 when the folder's storage is not known. Every child's name
   is looked at, so that two objects of one name are both found, but on a device opened lazily
   only names are read where the folder is not read whole (a handle list, then the folder's list
   of children where the device gives that form, else one ObjectFileName per child), and no
   object is described for it. The caller checked that the folder can be one. 0, or -1 with an
   entry when the device could not list the folder or name a child. */
int find_children_named(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder,
                        char const *name, tarvo::Growable<uint32_t> *found);

/* True when the cache element has no ObjectInfo: the device did not describe the object. Such
   elements keep only their handle and the folder they were listed in, and are listed nowhere. */
inline bool object_unread(PTPObjectInfo const *oi) {
  return oi->ObjectFormat == 0;
}
/* Position of the first cache element whose handle is object_id, or -1, in constant time. On a
   device opened lazily an object not read yet is asked for (its ObjectInfo) and appended: -1 then
   with nothing on the error stack when the device has no such object, with an entry when it
   failed to answer. */
long find_object_index(TARVO_mtpdevice_t *device, uint32_t object_id);
/* The same, from what the cache holds only: the device is never asked. */
long cached_object_index(TARVO_mtpdevice_t *device, uint32_t object_id);
/* The ObjectInfo of find_object_index's element, or NULL. */
PTPObjectInfo *find_object_info(TARVO_mtpdevice_t *device, uint32_t object_id);

/* The cached objects by position, for walks after ensure_object_cache (or prepare_object_lookup):
   cached_object_count closes the holes deletes left first, so every position below it is an
   object. */
uint32_t cached_object_count(TARVO_mtpdevice_t *device);
uint32_t cached_handle(TARVO_mtpdevice_t *device, uint32_t pos);
PTPObjectInfo *cached_info(TARVO_mtpdevice_t *device, uint32_t pos);

/* Whether the cache holds properties (a property list was read for its objects). */
bool has_property_cache(TARVO_mtpdevice_t *device);
/* The object's first cached element with that property code (compared as a full 32-bit
   number), or null; null for a record without a cache. */
MTPProperties const *ptp_find_object_prop_in_cache(PTPParams *params, uint32_t const handle,
                                                   uint32_t const attribute_id);
/* The object's first run of cached properties, [*begin, *end); false when it has none. */
bool cached_properties(TARVO_mtpdevice_t *device, uint32_t handle, MTPProperties const **begin,
                       MTPProperties const **end);

/* The store under the cache (cache-store.h), for tests that give a cache a shape no device
   would; null without a cache. */
tarvo::CacheStore *object_cache_store(TARVO_mtpdevice_t *device);

/* ---- changes ---- */

/* Appends a newly created object (handle, ObjectInfo and, with a property cache, its
   properties); an object the cache holds already is read again instead (a device whose objects
   are files by name answers a new object of a name it holds with that object's handle). On
   failure one PTP error pair goes to the error stack. */
void add_object_to_cache(TARVO_mtpdevice_t *device, uint32_t object_id);
/* Re-reads an object after its metadata changed; the object moves to the end of the cache. */
void update_metadata_cache(TARVO_mtpdevice_t *device, uint32_t object_id);
/* An object this library sent whole: the device took size bytes for it, which is its size until
   the object changes (sent_size: true with the size, false for any other object). */
void remember_sent_size(TARVO_mtpdevice_t *device, uint32_t object_id, uint64_t size);
bool sent_size(TARVO_mtpdevice_t *device, uint32_t object_id, uint64_t *size);
/* Takes a deleted object out of the cache (its handle, ObjectInfo and properties) in constant
   time: lookups no longer find it at once. */
void remove_object_from_cache(TARVO_mtpdevice_t *device, uint32_t object_id);
/* Takes a deleted object out of the cache whatever it was: a folder with everything the cache
   holds below it (a device deletes a folder with its contents). */
void forget_deleted_object(TARVO_mtpdevice_t *device, uint32_t object_id);

/* The device answered the delete of a folder but kept the folder: what the cache holds below it
   is forgotten and read again (at once in a whole cache, when next asked on a device opened
   lazily); the folder stays. */
void reread_folder_contents(TARVO_mtpdevice_t *device, uint32_t folder);

/* ---- renames ---- */

/* The device took a new name for the object: the object is read again (as update_metadata_cache
   does) before the cache is next read by anything but a rename, so that a run of renames costs
   one request each while nothing is ever handed out that the device did not say. */
void note_renamed(TARVO_mtpdevice_t *device, uint32_t object_id);
/* The ObjectInfo of an object to rename, as find_object_info gives it, but leaving the objects
   renamed before unread: only its format is for use. NULL when there is no such object. */
PTPObjectInfo const *find_object_to_rename(TARVO_mtpdevice_t *device, uint32_t object_id);

#endif /* TARVO_OBJECT_CACHE_H */
