// The storages of an open device: reading the list (optionally sorted by free space), choosing
// the storage that receives a new object, and formatting.

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "ptp.h"
#include "tarvo-internal.h"
#include "errorstack.h"
#include "storage.h"
#include "growable.h"

namespace {

// Takes the texts of the dataset over into the record.
void fill_from_storageinfo(TARVO_devicestorage_t *storage, PTPStorageInfo *si) {
  // Both reading paths come through here: the first fill by TARVO_Get_Storage and the refresh by
  // get_first_storage_freespace.
  storage->StorageType = si->StorageType;
  storage->FilesystemType = si->FilesystemType;
  storage->AccessCapability = si->AccessCapability;
  storage->MaxCapacity = si->MaxCapability;
  storage->FreeSpaceInBytes = si->FreeSpaceInBytes;
  storage->FreeSpaceInObjects = si->FreeSpaceInImages;
  // A refreshed record still owns the texts of its last reading, so they go before the new
  // pointers are stored. In a record fresh from calloc they are null, and free ignores null.
  free(storage->StorageDescription);
  free(storage->VolumeIdentifier);
  storage->StorageDescription = si->StorageDescription;
  storage->VolumeIdentifier = si->VolumeLabel;
  // The record is now the sole owner; clearing the dataset's pointers keeps one text from being
  // freed through both.
  si->StorageDescription = nullptr;
  si->VolumeLabel = nullptr;
}

// Frees one record with its two texts and leaves the neighbours' links alone, so a caller walking
// the list must have read next beforehand.
void free_storage(TARVO_devicestorage_t *storage) {
  free(storage->StorageDescription);
  free(storage->VolumeIdentifier);
  free(storage);
}

// Re-reads the storage's StorageInfo into its record. Returns the response code.
uint16_t get_first_storage_freespace(TARVO_mtpdevice_t *device, TARVO_devicestorage_t *storage) {
  PTPStorageInfo si;
  memset(&si, 0, sizeof(si));
  uint16_t const ret = ptp_getstorageinfo(params_of(device), storage->id, &si);
  // On failure the record keeps the values of its last successful reading.
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "get_first_storage_freespace(): could not get storage info.");
    return ret;
  }
  fill_from_storageinfo(storage, &si);
  return ret;
}

// 0 when the object fits, -1 when the free space is unknown or unreadable, 1 when it is too big.
int check_if_file_fits(TARVO_mtpdevice_t *device, TARVO_devicestorage_t *storage,
                       uint64_t const filesize) {
  // The order matters: the free space is compared only after the refresh succeeded. UINT64_MAX
  // stands for unknown and has to be caught here, since as a plain number it would let an object
  // of any size fit.
  if (get_first_storage_freespace(device, storage) != PTP_RC_OK ||
      storage->FreeSpaceInBytes == UINT64_MAX) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "check_if_file_fits(): error checking free storage.");
    return -1;
  }
  // An exact fit counts: with 512 bytes free, a size of 512 gives 0 and 513 gives 1.
  return filesize <= storage->FreeSpaceInBytes ? 0 : 1;
}

}  // namespace

void free_storage_list(TARVO_mtpdevice_t *device) {
  TARVO_devicestorage_t *storage = device->storage;
  while (storage != nullptr) {
    // The link is read first because the record holding it is freed on the next line.
    TARVO_devicestorage_t *next = storage->next;
    free_storage(storage);
    storage = next;
  }
  // Without this the device would point at freed records, and the null tests in
  // get_writeable_storageid and TARVO_Get_Storage would take them for a list.
  device->storage = nullptr;
}

// Walks the list in the order TARVO_Get_Storage left it, so after a sorted read the storage with
// the most free space is tried first.
uint32_t get_writeable_storageid(TARVO_mtpdevice_t *device, uint64_t fitsize) {
  // This answer leaves no error entry, unlike the 0xFFFFFFFF at the end.
  if (device->storage == nullptr) return 0;
  bool const has_info = ptp_operation_issupported(params_of(device), PTP_OC_GetStorageInfo);
  for (TARVO_devicestorage_t *storage = device->storage; storage != nullptr;
       storage = storage->next) {
    // Read-only media, and card slots without a logical storage (low half 0), never qualify.
    if (storage->StorageType == PTP_ST_FixedROM || storage->StorageType == PTP_ST_RemovableROM)
      continue;
    // For example, 0x00010001 has the low half 1 and goes on to the next test, while 0x00010000
    // has 0 and is skipped.
    if ((storage->id & 0x0000FFFFu) == 0) continue;
    if (storage->AccessCapability == PTP_AC_ReadOnly ||
        storage->AccessCapability == PTP_AC_ReadOnly_with_Object_Deletion)
      continue;
    // Without GetStorageInfo the space cannot be asked for, so the first candidate is taken and
    // fitsize plays no part.
    if (!has_info) return storage->id;
    // Too big (1) and unknown (-1) both move on to the next storage. A failed check has already
    // left its entries on the stack, even if a later storage is then accepted.
    if (check_if_file_fits(device, storage, fitsize) == 0) return storage->id;
  }
  // Also reached when every storage was skipped as read-only or without a logical storage, so the
  // entry does not prove a lack of space.
  add_error_to_errorstack(
      device, TARVO_ERROR_STORAGE_FULL,
      "TARVO_Send_File_From_File_Descriptor(): all device storage is full or corrupt.");
  return 0xFFFFFFFFu;
}

extern "C" {

// Rebuilds the list from the device. Returns 0 with full records, 1 when only the ids are known
// and the rest are placeholders, and -1 on failure. Records are gathered in an array and linked
// only once all are read, so a failure midway leaves the device with no list, not a partial one.
int TARVO_Get_Storage(TARVO_mtpdevice_t *device, int const sortby) {
  if (device == nullptr) return -1;
  PTPParams *params = params_of(device);
  // The old records go before the device is asked, so pointers into the former list are invalid
  // after this call even if it fails.
  if (device->storage != nullptr) free_storage_list(device);

  PTPStorageIDs ids = {0, nullptr};
  uint16_t const ids_ret = ptp_getstorageids(params, &ids);
  if (ids_ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ids_ret, "TARVO_Get_Storage(): Could not get storage IDs.");
    return -1;
  }
  // Turning away an empty answer here also guarantees that list[0] exists when the list is linked
  // below.
  if (ids.n == 0 || ids.Storage == nullptr) {
    free(ids.Storage);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_Storage(): the device reports no storage.");
    return -1;
  }

  bool const has_info = ptp_operation_issupported(params, PTP_OC_GetStorageInfo);
  // An array of pointers lets the sort reorder the storages without touching their links.
  TARVO_devicestorage_t **list = static_cast<TARVO_devicestorage_t **>(
      tarvo::lib_calloc(ids.n, sizeof(TARVO_devicestorage_t *)));
  if (list == nullptr) {
    free(ids.Storage);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Get_Storage(): out of memory.");
    return -1;
  }
  size_t count = 0;
  int result = has_info ? 0 : 1;
  for (uint32_t i = 0; i < ids.n; i++) {
    TARVO_devicestorage_t *storage =
        static_cast<TARVO_devicestorage_t *>(tarvo::lib_calloc(1, sizeof(TARVO_devicestorage_t)));
    if (storage == nullptr) {
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                              "TARVO_Get_Storage(): out of memory.");
      result = -1;
      // Leaves the loop with result -1, so that the shared cleanup below frees what was gathered
      // so far.
      break;
    }
    storage->id = ids.Storage[i];
    if (has_info) {
      PTPStorageInfo si;
      memset(&si, 0, sizeof(si));
      uint16_t const ret = ptp_getstorageinfo(params, storage->id, &si);
      if (ret != PTP_RC_OK) {
        add_ptp_error_to_errorstack(device, ret,
                                    "TARVO_Get_Storage(): Could not get storage info.");
        // This record is not in the array yet, so the cleanup below would miss it. Its texts are
        // still null, so freeing the record alone is enough.
        free(storage);
        result = -1;
        break;
      }
      fill_from_storageinfo(storage, &si);
    } else {
      storage->MaxCapacity = UINT64_MAX;
      storage->FreeSpaceInBytes = UINT64_MAX;
      storage->FreeSpaceInObjects = UINT64_MAX;
      // The placeholder texts are heap copies because free_storage passes them to free like the
      // device's own.
      storage->StorageDescription = tarvo::lib_strdup("Unknown storage");
      storage->VolumeIdentifier = tarvo::lib_strdup("Unknown volume");
    }
    list[count++] = storage;
  }
  free(ids.Storage);
  if (result == -1) {
    for (size_t i = 0; i < count; i++) free_storage(list[i]);
    free(list);
    return -1;
  }

  // Largest free space first; storages with equal space keep the device's order.
  if (has_info && (sortby == 1 || sortby == 2)) {
    // Values 1 and 2 sort alike; any other keeps the device's order. Free spaces of 5, 9 and 5
    // become 9, the first 5, the second 5. The comparison has to stay strict, as the sort requires
    // equal elements to compare false both ways.
    std::stable_sort(list, list + count,
                     [](TARVO_devicestorage_t const *a, TARVO_devicestorage_t const *b) {
                       return a->FreeSpaceInBytes > b->FreeSpaceInBytes;
                     });
  }
  // Links are set after sorting so that they follow the final order; both ends get null.
  for (size_t i = 0; i < count; i++) {
    list[i]->prev = i > 0 ? list[i - 1] : nullptr;
    list[i]->next = i + 1 < count ? list[i + 1] : nullptr;
  }
  device->storage = list[0];
  // Only the pointer array goes; the records now belong to the device's list.
  free(list);
  return result;
}

// Formats the storage named by the record's id. The record itself is not refreshed, so its free
// space stays as last read until something reads it again.
int TARVO_Format_Storage(TARVO_mtpdevice_t *device, TARVO_devicestorage_t *storage) {
  if (device == nullptr) return -1;
  PTPParams *params = params_of(device);
  if (storage == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Format_Storage(): Bad arguments, storage was NULL.");
    return -1;
  }
  if (!ptp_operation_issupported(params, PTP_OC_FormatStore)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Format_Storage(): device does not support formatting storage.");
    return -1;
  }
  uint16_t const ret = ptp_formatstore(params, storage->id);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, "TARVO_Format_Storage(): failed to format storage.");
    return -1;
  }
  return 0;
}

}  // extern "C"
