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

/* The object's size as the cache knows it: 2 when it comes from the ObjectSize property, 1 from
   the ObjectInfo (below 4 GiB), 0 when unknown (an ObjectInfo of all ones: 4 GiB or more without
   the property; *size is then 0xFFFFFFFF). oi is the object's cached ObjectInfo. */
int cached_object_size(TARVO_mtpdevice_t *device, uint32_t object_id, PTPObjectInfo const *oi,
                       uint64_t *size);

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

/* Puts the ObjectInfo the device now gives for an object in place of the cached one (taking oi's
   texts); the object keeps its place in the cache. The cached properties that say the same
   (storage, parent, name, the dates the ObjectInfo carries; not the size, whose 32 bits an
   ObjectInfo may wrap: see set_cached_size) follow it, and when the object went to another
   storage, so does everything the cache holds below it (a folder moves with its contents). False,
   with oi's texts freed, when the cache does not hold the object. */
bool replace_cached_info(TARVO_mtpdevice_t *device, uint32_t object_id, PTPObjectInfo *oi);
/* The same for a move the device said it made and could not be asked about: the object goes into
   parent (0 the root) of storage, everything below it onto that storage. */
void move_cached_object(TARVO_mtpdevice_t *device, uint32_t object_id, uint32_t storage,
                        uint32_t parent);
/* Gives a cached object the size the device reports for it (ObjectInfo and ObjectSize property);
   an object the cache does not hold is left alone. */
void set_cached_size(TARVO_mtpdevice_t *device, uint32_t object_id, uint64_t size);
/* Reads an object's ObjectInfo from the device again and puts it in place of the cached one
   (replace_cached_info). With sized (its data changed), its size too: the ObjectInfo's, or for
   4 GiB and more (or an object the cache knew that large) the device's ObjectSize property.
   PTP_RC_OK, or the result of the read that failed (the cache then holds what it held before that
   read). */
uint16_t reread_object(TARVO_mtpdevice_t *device, uint32_t object_id, bool sized);
/* Takes note of a folder the device made just now (a copy): the next walk over the cache reads
   what lies below it, as a cache build walks a folder; on a device opened lazily the folder is
   read when it is listed. expect_new_folder makes room for one such note beforehand (false when
   out of memory), and read_new_folder then takes it. */
bool expect_new_folder(TARVO_mtpdevice_t *device);
void read_new_folder(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder);
/* Forgets what the cache says of an object that changed on the device and could not be read
   back (its ObjectInfo and properties); its handle keeps its place and folder, and the next
   walk over the cache asks the device for it again (a device opened lazily forgets the object,
   and reads its folder again when it is listed). */
void forget_object_info(TARVO_mtpdevice_t *device, uint32_t object_id);
/* Appends the children of a folder (0 the root) that the cache does not hold yet, and what lies
   below those that are folders as read_new_folder reads it: after the device may have made an
   object there without saying which. Problems leave entries. */
void read_new_children(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder);

/* ---- following the device's events (events.h) ---- */

/* Read stamps. Every read of objects into the cache (a build, a folder, one object) takes a new
   stamp, larger than every one before; an event is stamped with the value current when it
   arrived. An object whose read stamp is larger than an event's was read after the event
   arrived, so it holds what the event announced. */
/* The stamp of the latest read. */
uint32_t current_read_stamp(TARVO_mtpdevice_t *device);
/* The stamp of the object's latest read: its own, or the build's. For an object the cache does
   not hold, the build's when the cache was built whole (the device had no such object then),
   else 0. */
uint32_t object_read_stamp(TARVO_mtpdevice_t *device, uint32_t object_id);
/* The cache no longer knows whether it is in step with the device: it is emptied, and the next
   walk reads the whole device again (a device opened lazily, each folder when it is next asked
   for). */
void mark_cache_out_of_step(TARVO_mtpdevice_t *device);
/* Reads an object an event announced (added or changed) into the cache, in place of the copy it
   held: its own property list where the cache is built from lists, else its ObjectInfo (one
   transaction, two when the list does not describe it whole). On a device opened lazily an
   object in a folder not read whole is not kept: it comes with its folder. A new folder comes
   with what is in it (a device may not announce what was put into it): one handle list, and each
   object the cache does not hold. 0 when
   done; 1 when the device has no such object (nothing of it stays in the cache); -1 when the
   device failed to answer (an entry; the cache is out of step). A cache not built yet is left
   to its build: 0. */
int read_announced_object(TARVO_mtpdevice_t *device, uint32_t object_id);
/* On a device opened lazily: an event named an object the cache does not hold. It is read (as
   read_announced_object does) when a folder read before is next asked for, since it may lie in
   one; without a transaction now. Other devices ignore it. */
void note_announced_object(TARVO_mtpdevice_t *device, uint32_t object_id);
/* An event said the object is gone: it leaves the cache, a folder with everything below it (as
   forget_deleted_object, without taking the device's events). */
void forget_removed_object(TARVO_mtpdevice_t *device, uint32_t object_id);
/* A storage went: its objects leave the cache. */
void forget_storage_objects(TARVO_mtpdevice_t *device, uint32_t storage_id);
/* A storage came: on a cache read whole, its objects are read (the folders walked), unless the
   cache holds some of them already; a device opened lazily reads its root when asked for. */
void read_new_storage(TARVO_mtpdevice_t *device, uint32_t storage_id);
/* The device answered the delete of a folder but kept the folder: what the cache holds below it
   is forgotten and read again (at once in a whole cache, when next asked on a device opened
   lazily); the folder stays. */
void reread_folder_contents(TARVO_mtpdevice_t *device, uint32_t folder);

/* ---- renames ---- */

/* The device took the name for the object. A name every device keeps as given (plain ASCII that
   any file system holds) goes into the cache as it is, without a request; otherwise the object
   is read again (as update_metadata_cache does) before the cache is next read by anything but a
   rename, so that a run of renames costs one request each while nothing is ever handed out that
   the device did not say. */
void note_renamed(TARVO_mtpdevice_t *device, uint32_t object_id, char const *name);
/* The ObjectInfo of an object to rename, as find_object_info gives it, but leaving the objects
   renamed before unread: only its format is for use. NULL when there is no such object. */
PTPObjectInfo const *find_object_to_rename(TARVO_mtpdevice_t *device, uint32_t object_id);

#endif /* TARVO_OBJECT_CACHE_H */
