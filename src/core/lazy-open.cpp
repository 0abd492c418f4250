// The folder-by-folder listing. A program that copies one file off a phone should not wait for
// every object of the phone to be read: on a device opened lazily the object cache holds only the
// folders read whole and the objects looked up by ID (object-cache.h), and a folder's contents
// are read the first time they are asked for.

#include <stdlib.h>
#include <string.h>

#include "growable.h"
#include "object-cache.h"
#include "ptp.h"
#include "errorstack.h"
#include "listing.h"

namespace {

// Only requests for the root are checked here, because the root has no object record that could
// name its storage. An ID of 0 gets no special treatment: it matches only an entry whose id is 0,
// so the root needs its storage named.
bool has_storage(TARVO_mtpdevice_t *device, uint32_t storage_id) {
  for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next)
    if (s->id == storage_id) return true;
  return false;
}

void free_files(TARVO_file_t *files) {
  while (files != nullptr) {
    // Read before the record is destroyed, because the link lives inside it.
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
}

// Follows only the sibling links: collect_children attaches no subtree to the folders it builds.
void free_folders(TARVO_folder_t *folders) {
  while (folders != nullptr) {
    TARVO_folder_t *next = folders->sibling;
    free(folders->name);
    free(folders);
    folders = next;
  }
}

// The cached children of a folder, in cache order. False when out of memory.
bool collect_children(TARVO_mtpdevice_t *device, uint32_t storage_id, uint32_t parent_id,
                      TARVO_file_t **files, TARVO_folder_t **folders) {
  // Each tail points at the link to fill next, first the caller's head and then the last record's
  // own link, so appending keeps cache order without a walk. With no match the heads are not
  // written, so they must be null on entry.
  TARVO_file_t **file_tail = files;
  TARVO_folder_t **folder_tail = folders;
  uint32_t const n = cached_object_count(device);
  for (uint32_t i = 0; i < n; i++) {
    PTPObjectInfo const *oi = cached_info(device, i);
    // Devices name the root as parent 0 or 0xFFFFFFFF.
    uint32_t const parent = oi->ParentObject == 0xFFFFFFFFu ? 0 : oi->ParentObject;
    // Only the cached side is folded here, so parent_id must arrive as 0 for the root. A cached
    // parent of 0xFFFFFFFF becomes 0 and matches a parent_id of 0; a parent_id of 0xFFFFFFFF would
    // match nothing.
    if (parent != parent_id || oi->StorageID != storage_id) continue;
    if (oi->ObjectFormat == PTP_OFC_Association) {
      TARVO_folder_t *folder = TARVO_new_folder_t();
      if (folder == nullptr) return false;
      folder->folder_id = cached_handle(device, i);
      // The device's own value is handed out, so a top-level folder may show 0 or 0xFFFFFFFF here.
      folder->parent_id = oi->ParentObject;
      folder->storage_id = oi->StorageID;
      *folder_tail = folder;
      folder_tail = &folder->sibling;
      if (oi->Filename != nullptr) {
        folder->name = tarvo::lib_strdup(oi->Filename);
        // The folder is already linked into the chain, so the caller's cleanup reaches it.
        if (folder->name == nullptr) return false;
      }
    } else {
      TARVO_file_t *file = listed_file_record(device, i);
      if (file == nullptr) return false;
      *file_tail = file;
      file_tail = &file->next;
    }
  }
  return true;
}

}  // namespace

extern "C" {

// Checks the folder, has its contents read into the cache, then builds both lists from the cache.
// Returns 0 with lists the caller owns, either of which may be empty, or -1 with no lists.
int TARVO_Get_Folder_Contents(TARVO_mtpdevice_t *device, uint32_t storage_id, uint32_t parent_id,
                              TARVO_file_t **files, TARVO_folder_t **folders) {
  if (files != nullptr) *files = nullptr;
  if (folders != nullptr) *folders = nullptr;
  if (device == nullptr || device->params == nullptr) return -1;
  if (files == nullptr || folders == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_Folder_Contents(): no place for the lists.");
    return -1;
  }
  prepare_object_lookup(device);
  // Without this, 0xFFFFFFFF would be looked up as a folder's handle instead of taking the root
  // branch.
  if (parent_id == 0xFFFFFFFFu) parent_id = 0;

  if (parent_id != 0) {
    PTPObjectInfo const *oi = find_object_info(device, parent_id);
    if (oi == nullptr || oi->ObjectFormat != PTP_OFC_Association) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "TARVO_Get_Folder_Contents(): not a folder of the device.");
      return -1;
    }
    // Storage 0 stands for the folder's own storage. The value filled in here passes the next
    // check and then selects what is read and collected.
    if (storage_id == 0) storage_id = oi->StorageID;
    if (oi->StorageID != storage_id) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "TARVO_Get_Folder_Contents(): the folder is on another storage.");
      return -1;
    }
  } else if (!has_storage(device, storage_id)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_Folder_Contents(): no such storage.");
    return -1;
  }

  // Has to come before collect_children, which sees nothing but the cache.
  if (read_folder_once(device, storage_id, parent_id) != 0) return -1;

  // A failure can leave both lists partly built, so both are freed and cleared.
  if (!collect_children(device, storage_id, parent_id, files, folders)) {
    free_files(*files);
    free_folders(*folders);
    *files = nullptr;
    *folders = nullptr;
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Get_Folder_Contents(): out of memory.");
    return -1;
  }
  return 0;
}

// Finding no match is a success: 0 is returned with a null array and a count of 0. Otherwise the
// caller owns the array.
int TARVO_Find_Children_By_Name(TARVO_mtpdevice_t *device, uint32_t storage_id, uint32_t parent_id,
                                char const *name, uint32_t **ids, uint32_t *count) {
  if (ids != nullptr) *ids = nullptr;
  if (count != nullptr) *count = 0;
  if (device == nullptr || device->params == nullptr) return -1;
  if (ids == nullptr || count == nullptr || name == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Find_Children_By_Name(): no name, or no place for the IDs.");
    return -1;
  }
  prepare_object_lookup(device);
  if (parent_id == 0xFFFFFFFFu) parent_id = 0;
  if (parent_id != 0) {
    // A folder the cache holds says what it is; one it does not hold (a device opened lazily)
    // is not described for this, where the caller names its storage: its handle list says
    // whether it is a folder.
    long const pos = storage_id != 0 ? cached_object_index(device, parent_id)
                                     : find_object_index(device, parent_id);
    PTPObjectInfo const *oi = pos >= 0 ? cached_info(device, static_cast<uint32_t>(pos)) : nullptr;
    // A missing record is an error only on a device opened in full. With a storage named and
    // folder 0x20 not cached on a lazily opened device, oi is null, both conditions are false and
    // the search goes ahead.
    if ((oi == nullptr && !opened_lazily(device)) ||
        (oi != nullptr && oi->ObjectFormat != PTP_OFC_Association)) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "TARVO_Find_Children_By_Name(): not a folder of the device.");
      return -1;
    }
    if (oi != nullptr && storage_id == 0) storage_id = oi->StorageID;
    // A folder without a record skips this check, as there is no storage to compare.
    if (oi != nullptr && oi->StorageID != storage_id) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "TARVO_Find_Children_By_Name(): the folder is on another storage.");
      return -1;
    }
  } else if (!has_storage(device, storage_id)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Find_Children_By_Name(): no such storage.");
    return -1;
  }
  tarvo::Growable<uint32_t> found;
  if (find_children_named(device, storage_id, parent_id, name, &found) != 0) return -1;
  // Returning here also avoids a zero-size allocation, whose null result would pass for lack of
  // memory.
  if (found.empty()) return 0;
  uint32_t *out = static_cast<uint32_t *>(tarvo::lib_malloc(found.size() * sizeof(uint32_t)));
  if (out == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Find_Children_By_Name(): out of memory.");
    return -1;
  }
  memcpy(out, found.data(), found.size() * sizeof(uint32_t));
  *ids = out;
  *count = static_cast<uint32_t>(found.size());
  return 0;
}

int TARVO_Object_Is_Folder(TARVO_mtpdevice_t *device, uint32_t object_id) {
  if (device == nullptr || device->params == nullptr) return -1;
  prepare_object_lookup(device);
  PTPObjectInfo const *oi = find_object_info(device, object_id);
  if (oi == nullptr) return -1;
  // Tested before the format, which says nothing about an object the device could not describe;
  // the answer is then -1 rather than 0.
  if (object_unread(oi)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Object_Is_Folder(): the device could not describe the object.");
    return -1;
  }
  return oi->ObjectFormat == PTP_OFC_Association ? 1 : 0;
}

}  // extern "C"
