// Moving and copying objects on the device (MoveObject, CopyObject), where it offers them.
//
// The cache follows the device without a new listing. A moved object is read back once: it keeps
// its place in the cache with the folder and storage the device gives, and everything the cache
// holds below a folder goes to the folder's new storage with it. A device that answers a move
// with OK and leaves the object where it was is caught by that read: the move fails, and the
// cache says where the device holds the object. A copy is read as a new object; what lies below
// a folder's copy is read by the next listing.
#include <string.h>

#include "object-cache.h"
#include "phone-extensions.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "lost-answers.h"

namespace {

// True when folder lies below (or is) object as far as the cache knows the folders above it.
bool lies_within(TARVO_mtpdevice_t *device, uint32_t folder, uint32_t object) {
  uint32_t at = folder;
  // A device that reports a cycle of parents cannot make this loop: no chain is longer than the
  // cache.
  for (uint32_t steps = cached_object_count(device) + 1; at != 0 && steps > 0; steps--) {
    if (at == object) return true;
    long const pos = cached_object_index(device, at);
    if (pos < 0) return false;
    at = cached_info(device, static_cast<uint32_t>(pos))->ParentObject;
  }
  return false;
}

// Checks where an object is to go: parent 0 (or 0xFFFFFFFF) is a storage's root, any other a
// folder of the storage; *storage 0 becomes the folder's storage (the object's own for the root).
// A folder cannot go into itself. 0, or -1 with an entry.
int destination(TARVO_mtpdevice_t *device, char const *who, uint32_t id, uint32_t own_storage,
                uint32_t *storage, uint32_t *parent) {
  if (*parent == 0xFFFFFFFFu) *parent = 0;
  if (*parent != 0) {
    PTPObjectInfo *p = find_object_info(device, *parent);
    if (p == nullptr || object_unread(p) || p->ObjectFormat != PTP_OFC_Association) {
      extension_failure(device, TARVO_ERROR_GENERAL, who, "0x%08x is no folder.", *parent);
      return -1;
    }
    uint32_t const folder_storage = p->StorageID;
    if (*storage != 0 && *storage != folder_storage) {
      extension_failure(device, TARVO_ERROR_GENERAL, who, "folder 0x%08x is not on storage 0x%08x.",
                        *parent, *storage);
      return -1;
    }
    *storage = folder_storage;
    if (lies_within(device, *parent, id)) {
      extension_failure(device, TARVO_ERROR_GENERAL, who, "object 0x%08x cannot go into itself.",
                        id);
      return -1;
    }
  } else if (*storage == 0) {
    *storage = own_storage;
  }
  bool known = device->storage == nullptr;
  for (TARVO_devicestorage_t *s = device->storage; s != nullptr && !known; s = s->next)
    known = s->id == *storage;
  if (!known) {
    extension_failure(device, TARVO_ERROR_GENERAL, who, "no storage 0x%08x is known.", *storage);
    return -1;
  }
  return 0;
}

char const kMove[] = "TARVO_Move_Object";
char const kCopy[] = "TARVO_Copy_Object";

// After a move the device said it made, or whose answer was lost: reads the object back. 0 when
// the device holds it where it was to go, else -1; entries say what the device holds.
int settle_move(TARVO_mtpdevice_t *device, uint32_t id, uint32_t storage, uint32_t parent,
                uint16_t ret) {
  uint16_t const back = reread_object(device, id, false);
  if (back == PTP_RC_InvalidObjectHandle) {
    forget_deleted_object(device, id);
    extension_failure(device, TARVO_ERROR_GENERAL, kMove, "the device no longer has object 0x%08x.",
                      id);
    return -1;
  }
  if (back != PTP_RC_OK) {
    extension_ptp_failure(device, back, kMove, "could not read object 0x%08x back.", id);
    if (ret != PTP_RC_OK) return -1;
    // The device said it moved the object, and cannot be asked more: the cache takes its word.
    move_cached_object(device, id, storage, parent);
    return 0;
  }
  long const pos = cached_object_index(device, id);
  PTPObjectInfo const *oi = pos >= 0 ? cached_info(device, static_cast<uint32_t>(pos)) : nullptr;
  if (oi != nullptr && oi->StorageID == storage && oi->ParentObject == parent) {
    if (ret != PTP_RC_OK)
      extension_failure(device, TARVO_ERROR_GENERAL, kMove,
                        "the answer was lost, but the device holds object 0x%08x where it was to "
                        "go.",
                        id);
    return 0;
  }
  if (ret == PTP_RC_OK && oi != nullptr)
    extension_failure(device, TARVO_ERROR_GENERAL, kMove,
                      "the device answered OK but holds object 0x%08x in folder 0x%08x of storage "
                      "0x%08x.",
                      id, oi->ParentObject, oi->StorageID);
  return -1;
}

}  // namespace

int TARVO_Move_Object(TARVO_mtpdevice_t *device, uint32_t id, uint32_t storage_id,
                      uint32_t parent_id) {
  if (device == nullptr) return -1;
  if (!offers_operation(device, PTP_OC_MoveObject)) {
    extension_failure(device, TARVO_ERROR_GENERAL, kMove, "the device offers no moves.");
    return -1;
  }
  PTPObjectInfo *oi = known_object(device, kMove, id);
  if (oi == nullptr) return -1;
  uint32_t storage = storage_id, parent = parent_id;
  if (destination(device, kMove, id, oi->StorageID, &storage, &parent) != 0) return -1;
  uint16_t const ret = ptp_moveobject(params_of(device), id, storage, parent);
  if (ret != PTP_RC_OK) {
    extension_ptp_failure(device, ret, kMove, "could not move object 0x%08x.", id);
    if (!answer_lost(ret)) return -1;
  }
  return settle_move(device, id, storage, parent, ret);
}

int TARVO_Copy_Object(TARVO_mtpdevice_t *device, uint32_t id, uint32_t storage_id,
                      uint32_t parent_id, uint32_t *new_id) {
  if (device == nullptr) return -1;
  if (new_id == nullptr) {
    extension_failure(device, TARVO_ERROR_GENERAL, kCopy, "Bad arguments, new_id was NULL.");
    return -1;
  }
  *new_id = 0;
  if (!offers_operation(device, PTP_OC_CopyObject)) {
    extension_failure(device, TARVO_ERROR_GENERAL, kCopy, "the device offers no copies.");
    return -1;
  }
  PTPObjectInfo *oi = known_object(device, kCopy, id);
  if (oi == nullptr) return -1;
  bool const folder = oi->ObjectFormat == PTP_OFC_Association;
  uint32_t storage = storage_id, parent = parent_id;
  if (destination(device, kCopy, id, oi->StorageID, &storage, &parent) != 0) return -1;
  // A folder's copy is read by the next listing, which the cache must be able to note.
  if (folder && !expect_new_folder(device)) {
    extension_failure(device, TARVO_ERROR_MEMORY_ALLOCATION, kCopy, "out of memory.");
    return -1;
  }
  uint32_t handle = 0;
  uint16_t const ret = ptp_copyobject(params_of(device), id, storage, parent, &handle);
  if (ret == PTP_RC_OK && handle != 0 && handle != 0xFFFFFFFFu) {
    add_object_to_cache(device, handle);
    if (folder) read_new_folder(device, storage, handle);
    *new_id = handle;
    return 0;
  }
  if (ret != PTP_RC_OK) {
    extension_ptp_failure(device, ret, kCopy, "could not copy object 0x%08x.", id);
    if (!answer_lost(ret)) return -1;
  } else {
    extension_failure(device, TARVO_ERROR_GENERAL, kCopy,
                      "the device answered OK but named no new object.");
  }
  // The device may have made the copy without saying which object it is: the folder's objects
  // are read for it, so that the listings show what the device holds.
  read_new_children(device, storage, parent);
  return -1;
}
