// Lazily opened devices and the folder-by-folder listing.
//
// A program that copies one file off a phone should not wait for every object of the phone to be
// read. A device opened lazily keeps the same object cache as any other, but fills it only with
// what it was asked about: the folders read whole (remembered as read, so a second question costs
// nothing) and single objects looked up by ID. The first call that needs the whole device makes
// way for a full build, after which the device is served exactly as an ordinarily opened one.

#include <stdlib.h>
#include <string.h>

#include "growable.h"
#include "ptp.h"
#include "tarvo-internal.h"

namespace {

uint64_t folder_key(uint32_t storage, uint32_t folder) {
  return static_cast<uint64_t>(storage) << 32 | folder;
}

bool folder_was_read(DeviceExtension const *ext, uint64_t key) {
  for (size_t i = 0; i < ext->read_folders_n; i++)
    if (ext->read_folders[i] == key) return true;
  return false;
}

// Out of memory only means the folder is read again next time.
void remember_folder(DeviceExtension *ext, uint64_t key) {
  if (ext->read_folders_n == ext->read_folders_cap) {
    size_t const cap = ext->read_folders_cap == 0 ? 16 : ext->read_folders_cap * 2;
    void *grown = tarvo::lib_realloc(ext->read_folders, cap * sizeof(uint64_t));
    if (grown == nullptr) return;
    ext->read_folders = static_cast<uint64_t *>(grown);
    ext->read_folders_cap = cap;
  }
  ext->read_folders[ext->read_folders_n++] = key;
}

// The cache build could not read the folder's children (nor could the listings since): the
// cache holds none of them, or not all.
bool folder_unread(DeviceExtension const *ext, uint32_t storage, uint32_t folder) {
  if (ext == nullptr) return false;
  uint32_t const listed_as = folder == 0 ? 0xFFFFFFFFu : folder;
  for (size_t i = 0; i < ext->unread_folders_n; i++) {
    uint32_t const in_storage = static_cast<uint32_t>(ext->unread_folders[i] >> 32);
    if (static_cast<uint32_t>(ext->unread_folders[i]) == listed_as &&
        (in_storage == storage || in_storage == 0xFFFFFFFFu))
      return true;
  }
  return false;
}

bool has_storage(TARVO_mtpdevice_t *device, uint32_t storage_id) {
  for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next)
    if (s->id == storage_id) return true;
  return false;
}

void free_files(TARVO_file_t *files) {
  while (files != nullptr) {
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
}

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
  PTPParams *params = params_of(device);
  TARVO_file_t **file_tail = files;
  TARVO_folder_t **folder_tail = folders;
  for (uint32_t i = 0; i < params->handles.n; i++) {
    PTPObjectInfo const *oi = &params->objectinfo[i];
    // Devices name the root as parent 0 or 0xFFFFFFFF.
    uint32_t const parent = oi->ParentObject == 0xFFFFFFFFu ? 0 : oi->ParentObject;
    if (parent != parent_id || oi->StorageID != storage_id) continue;
    if (oi->ObjectFormat == PTP_OFC_Association) {
      TARVO_folder_t *folder = TARVO_new_folder_t();
      if (folder == nullptr) return false;
      folder->folder_id = params->handles.Handler[i];
      folder->parent_id = oi->ParentObject;
      folder->storage_id = oi->StorageID;
      *folder_tail = folder;
      folder_tail = &folder->sibling;
      if (oi->Filename != nullptr) {
        folder->name = tarvo::lib_strdup(oi->Filename);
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

bool folder_read_whole(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder) {
  DeviceExtension const *ext = extension_of(device);
  if (ext == nullptr || !ext->lazy_partial) return true;
  return folder_was_read(ext, folder_key(storage, folder));
}

bool start_lazily(TARVO_mtpdevice_t *device) {
  DeviceExtension *ext = extension_of(device);
  if (ext == nullptr) return false;
  ext->lazy_partial = 1;
  for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next) {
    if (read_folder_into_cache(device, s->id, 0) == 0) remember_folder(ext, folder_key(s->id, 0));
  }
  find_default_folders(device);
  return true;
}

extern "C" {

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
  if (parent_id == 0xFFFFFFFFu) parent_id = 0;

  if (parent_id != 0) {
    PTPObjectInfo const *oi = find_object_info(device, parent_id);
    if (oi == nullptr || oi->ObjectFormat != PTP_OFC_Association) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "TARVO_Get_Folder_Contents(): not a folder of the device.");
      return -1;
    }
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

  DeviceExtension *ext = extension_of(device);
  if (ext != nullptr && ext->lazy_partial) {
    uint64_t const key = folder_key(storage_id, parent_id);
    if (!folder_was_read(ext, key)) {
      if (read_folder_into_cache(device, storage_id, parent_id) != 0) return -1;
      remember_folder(ext, key);
    }
  } else if (folder_unread(ext, storage_id, parent_id)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_Folder_Contents(): the device did not list the folder's "
                            "objects.");
    return -1;
  }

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

}  // extern "C"
