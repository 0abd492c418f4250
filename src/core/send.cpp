// Sending files and tracks to the device.
//
// A send has two phases on the device: the announcement (SendObjectPropList or SendObjectInfo)
// creates the object and yields its handle, and SendObject fills it. An object whose data phase
// failed or was cancelled is deleted again, so that no truncated object is left behind. When only
// the device's answer went missing, the device is asked what it made: an object announced without
// its data is deleted, and one that holds all of its data counts as sent.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "growable.h"
#include "object-cache.h"
#include "object-times.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "records.h"
#include "errorstack.h"
#include "lost-answers.h"
#include "storage.h"
#include "device-link.h"
#include "metadata.h"
#include "unicode.h"
#include "diagnostics.h"

namespace {

char const kWho[] = "TARVO_Send_File_From_File_Descriptor()";

bool is_picture_format(uint16_t ofc) {
  switch (ofc) {
    case PTP_OFC_EXIF_JPEG:
    case PTP_OFC_JP2:
    case PTP_OFC_JPX:
    case PTP_OFC_JFIF:
    case PTP_OFC_TIFF:
    case PTP_OFC_TIFF_IT:
    case PTP_OFC_BMP:
    case PTP_OFC_GIF:
    case PTP_OFC_PICT:
    case PTP_OFC_PNG:
    case PTP_OFC_MTP_WindowsImageFormat:
      return true;
    default:
      return false;
  }
}

bool is_organizer_format(uint16_t ofc) {
  switch (ofc) {
    case PTP_OFC_MTP_vCalendar1:
    case PTP_OFC_MTP_vCalendar2:
    case PTP_OFC_MTP_UndefinedCalendarItem:
    case PTP_OFC_MTP_UndefinedContact:
    case PTP_OFC_MTP_vCard2:
    case PTP_OFC_MTP_vCard3:
      return true;
    default:
      return false;
  }
}

// The standard folder that takes a new object of this type on the primary storage (0: none).
uint32_t default_folder(TARVO_mtpdevice_t *device, TARVO_filetype_t type, uint16_t ofc) {
  uint32_t TARVO_mtpdevice_t::*field = nullptr;
  if (TARVO_FILETYPE_IS_AUDIO(type))
    field = &TARVO_mtpdevice_t::default_music_folder;
  else if (TARVO_FILETYPE_IS_VIDEO(type))
    field = &TARVO_mtpdevice_t::default_video_folder;
  else if (is_picture_format(ofc))
    field = &TARVO_mtpdevice_t::default_picture_folder;
  else if (is_organizer_format(ofc))
    field = &TARVO_mtpdevice_t::default_organizer_folder;
  else if (ofc == PTP_OFC_Text)
    field = &TARVO_mtpdevice_t::default_text_folder;
  if (field == nullptr) return 0;
  // A device opened lazily finds its default folders when one is first wanted.
  read_default_folders(device);
  return device->*field;
}

void ptp_failure(TARVO_mtpdevice_t *device, uint16_t ret, char const *what) {
  char text[256];
  snprintf(text, sizeof text, "%s:%s", kWho, what);
  add_ptp_error_to_errorstack(device, ret, text);
}

void general_failure(TARVO_mtpdevice_t *device, TARVO_error_number_t number, char const *what) {
  char text[256];
  snprintf(text, sizeof text, "%s: %s", kWho, what);
  add_error_to_errorstack(device, number, text);
}

// Appends an entry of the new object (handle 0); false when out of memory.
bool add_announce_entry(MTPProperties **props, int *n, uint16_t code, uint16_t type,
                        PTPPropertyValue value) {
  MTPProperties *prop = ptp_get_new_object_prop_entry(props, n);
  if (prop == nullptr) return false;
  prop->ObjectHandle = 0;
  prop->property = code;
  prop->datatype = type;
  prop->propval = value;
  return true;
}

bool add_announce_text(MTPProperties **props, int *n, uint16_t code, char *text) {
  PTPPropertyValue value;
  memset(&value, 0, sizeof value);
  value.str = text;
  if (text == nullptr || !add_announce_entry(props, n, code, PTP_DTC_STR, value)) {
    free(text);
    return false;
  }
  return true;
}

// The property list that announces a new file: the settable ones among ProtectionStatus,
// ObjectFileName, DateModified, Name and NonConsumable that the format supports. 0, or -1 with
// the reason on the error stack.
int build_announce_list(TARVO_mtpdevice_t *device, TARVO_file_t const *filedata, uint16_t ofc,
                        MTPProperties **props, int *nprops) {
  uint32_t const flags = device_flags_of(device);
  uint32_t propcnt = 0;
  uint16_t const *supported = nullptr;
  PropDescHolder holder;
  uint16_t const ret = session_objectpropssupported(device, ofc, &propcnt, &supported, &holder);
  if (ret != PTP_RC_OK) {
    // Without them the object would be announced without a name.
    ptp_failure(device, ret, " could not get supported object properties.");
    return -1;
  }
  bool ok = true;
  for (uint32_t i = 0; ok && i < propcnt; ++i) {
    uint16_t const code = supported[i];
    // Only the properties the announcement can carry are described.
    if (code != PTP_OPC_ProtectionStatus && code != PTP_OPC_NonConsumable &&
        code != PTP_OPC_ObjectFileName && code != PTP_OPC_Name && code != PTP_OPC_DateModified)
      continue;
    PTPObjectPropDesc const *opd = nullptr;
    uint16_t const dret = session_objectpropdesc(device, code, ofc, &opd, &holder);
    if (dret != PTP_RC_OK) {
      // Without it the object might be announced without its name: nothing is sent.
      ptp_failure(device, dret, " could not get property description.");
      ptp_destroy_object_prop_list(*props, *nprops);
      *props = nullptr;
      *nprops = 0;
      return -1;
    }
    if (!opd->GetSet) continue;
    PTPPropertyValue value;
    memset(&value, 0, sizeof value);
    switch (code) {
      case PTP_OPC_ProtectionStatus:
        value.u16 = 0;
        ok = add_announce_entry(props, nprops, code, PTP_DTC_UINT16, value);
        break;
      case PTP_OPC_NonConsumable:
        value.u8 = 0;
        ok = add_announce_entry(props, nprops, code, PTP_DTC_UINT8, value);
        break;
      case PTP_OPC_ObjectFileName:
      case PTP_OPC_Name:
        if (filedata->filename == nullptr) break;
        {
          char *copy = tarvo::lib_strdup(filedata->filename);
          // Only the file name is reduced; the display name keeps every character.
          if (copy != nullptr && code == PTP_OPC_ObjectFileName &&
              (flags & DEVICE_FLAG_ASCII_FILENAMES))
            strip_7bit_from_utf8(copy);
          ok = add_announce_text(props, nprops, code, copy);
        }
        break;
      case PTP_OPC_DateModified:
        if (flags & DEVICE_FLAG_NO_DATE_MODIFIED) break;
        ok = add_announce_text(props, nprops, code, modification_stamp(device));
        break;
      default:
        break;
    }
  }
  if (!ok) {
    ptp_destroy_object_prop_list(*props, *nprops);
    *props = nullptr;
    *nprops = 0;
    general_failure(device, TARVO_ERROR_MEMORY_ALLOCATION, "out of memory.");
    return -1;
  }
  return 0;
}

// Announces the file with a property list; the device's answer overwrites *store, *parent and
// the record's item_id.
int announce_with_proplist(TARVO_mtpdevice_t *device, TARVO_file_t *filedata, uint16_t ofc,
                           uint32_t *store, uint32_t *parent) {
  if (*parent == 0) *parent = 0xffffffffu;
  filedata->item_id = 0;
  MTPProperties *props = nullptr;
  int nprops = 0;
  if (build_announce_list(device, filedata, ofc, &props, &nprops) != 0) return -1;
  uint32_t const sent_store = *store, sent_parent = *parent;
  uint32_t handle = 0;
  uint16_t const ret = ptp_mtp_sendobjectproplist(params_of(device), store, parent, &handle, ofc,
                                                  filedata->filesize, props, nprops);
  if (ret != PTP_RC_OK) {
    ptp_failure(device, ret, "Could not send object property list.");
    if (ret == PTP_RC_AccessDenied) add_ptp_error_to_errorstack(device, ret, "ACCESS DENIED.");
    if (answer_lost(ret)) {
      char const *sent_name = nullptr;
      for (int i = 0; i < nprops; i++)
        if (props[i].property == PTP_OPC_ObjectFileName) sent_name = props[i].propval.str;
      settle_lost_announcement(device, kWho, sent_store, sent_parent, sent_name, ofc,
                               filedata->filesize);
    }
    ptp_destroy_object_prop_list(props, nprops);
    return -1;
  }
  ptp_destroy_object_prop_list(props, nprops);
  filedata->item_id = handle;
  return 0;
}

// Announces the file with an ObjectInfo. Objects of 4 GiB and more announce the size all ones,
// which tells the device that the data phase decides the size.
int announce_with_objectinfo(TARVO_mtpdevice_t *device, TARVO_file_t *filedata, uint16_t ofc,
                             uint32_t *store, uint32_t *parent) {
  if (device_flags_of(device) & DEVICE_FLAG_ASCII_FILENAMES)
    strip_7bit_from_utf8(filedata->filename);
  PTPObjectInfo info;
  memset(&info, 0, sizeof info);
  info.StorageID = *store;
  info.ObjectFormat = ofc;
  info.ObjectCompressedSize =
      filedata->filesize >= 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(filedata->filesize);
  info.ParentObject = *parent;
  info.Filename = filedata->filename;
  // A modification time set for sends travels with the object's description.
  if (!(device_flags_of(device) & DEVICE_FLAG_NO_DATE_MODIFIED))
    info.ModificationDate = send_modified_time(device);
  uint32_t const sent_store = *store, sent_parent = *parent;
  uint32_t handle = 0;
  uint16_t const ret = ptp_sendobjectinfo(params_of(device), store, parent, &handle, &info);
  if (ret != PTP_RC_OK) {
    ptp_failure(device, ret, " Could not send object info.");
    if (ret == PTP_RC_AccessDenied) add_ptp_error_to_errorstack(device, ret, "ACCESS DENIED.");
    if (answer_lost(ret))
      settle_lost_announcement(device, kWho, sent_store, sent_parent, filedata->filename, ofc,
                               filedata->filesize);
    return -1;
  }
  filedata->item_id = handle;
  return 0;
}

// The data phase under the caller's progress callback; *whole tells whether every byte went
// out (its answer may still have gone missing). An empty object's data phase is its header.
uint16_t send_data(TARVO_mtpdevice_t *device, int fd, uint64_t size, TARVO_progressfunc_t callback,
                   void const *data, bool *whole) {
  PTPTransfer transfer;
  memset(&transfer, 0, sizeof transfer);
  transfer.callback = callback;
  transfer.callback_data = data;
  // The request container (12 bytes) is reported against the data and its header.
  transfer.total = size + 24;
  uint16_t const ret = size == 0 ? ptp_sendobject(params_of(device), nullptr, 0, &transfer)
                                 : ptp_sendobject_fromfd(params_of(device), fd, size, &transfer);
  *whole = transfer.data_sent != 0;
  return ret;
}

// Deletes an announced object whose data did not arrive whole.
void delete_incomplete(TARVO_mtpdevice_t *device, TARVO_file_t *filedata) {
  uint32_t const handle = filedata->item_id;
  filedata->item_id = 0;
  if (handle == 0) return;
  uint16_t const ret = ptp_deleteobject(params_of(device), handle, 0);
  if (ret == PTP_RC_OK) forget_deleted_object(device, handle);
  if (ret != PTP_RC_OK) {
    char what[128];
    snprintf(what, sizeof what,
             " could not delete the incomplete object 0x%08x; it remains on the device.", handle);
    ptp_failure(device, ret, what);
  }
}

bool name_travels(TARVO_mtpdevice_t *device, char const *name) {
  if (!(device_flags_of(device) & DEVICE_FLAG_ASCII_FILENAMES))
    return ptp_string_encodes_whole(params_of(device), name);
  char *copy = tarvo::lib_strdup(name);
  if (copy == nullptr) return false;
  strip_7bit_from_utf8(copy);
  bool const whole = ptp_string_encodes_whole(params_of(device), copy);
  free(copy);
  return whole;
}

// Sends a file whose record the caller checked: filesize bytes from fd, or an empty file
// (filesize 0, fd unused).
int send_file(TARVO_mtpdevice_t *device, int const fd, TARVO_file_t *const filedata,
              TARVO_progressfunc_t const callback, void const *const data) {
  PTPParams *params = params_of(device);
  uint16_t ofc = map_tarvo_type_to_ptp_type(filedata->filetype);
  bool const by_proplist = ptp_operation_issupported(params, PTP_OC_MTP_SendObjectPropList);
  bool const by_objectinfo =
      !by_proplist && ptp_operation_issupported(params, PTP_OC_SendObjectInfo);
  if (by_objectinfo && filedata->filename == nullptr) {
    general_failure(device, TARVO_ERROR_GENERAL,
                    "a file without a name cannot be sent to this device.");
    return -1;
  }
  // A name that cannot travel whole would reach the device empty.
  if (filedata->filename != nullptr && !name_travels(device, filedata->filename)) {
    general_failure(device, TARVO_ERROR_GENERAL, "the file name cannot be sent to the device.");
    return -1;
  }

  uint32_t store = filedata->storage_id;
  if (store == 0) store = get_writeable_storageid(device, filedata->filesize);
  uint32_t parent = filedata->parent_id;
  if (parent == 0 && (device->storage == nullptr || device->storage->id == store))
    parent = default_folder(device, filedata->filetype, ofc);
  // Decided after the folder, so that such a file still goes to the music folder.
  if (ofc == PTP_OFC_MTP_OGG && (device_flags_of(device) & DEVICE_FLAG_SEND_OGG_AS_UNDEFINED))
    ofc = PTP_OFC_Undefined;

  // Nothing but an announcement says which object the data fills.
  filedata->item_id = 0;
  if (by_proplist) {
    if (announce_with_proplist(device, filedata, ofc, &store, &parent) != 0) return -1;
  } else if (by_objectinfo) {
    if (announce_with_objectinfo(device, filedata, ofc, &store, &parent) != 0) return -1;
  }

  filedata->parent_id = parent;
  bool whole = false;
  uint16_t const ret = send_data(device, fd, filedata->filesize, callback, data, &whole);
  if (ret == PTP_ERROR_TRANSFER_CANCELLED) {
    general_failure(device, TARVO_ERROR_CANCELLED, "Cancelled transfer.");
    delete_incomplete(device, filedata);
    return -1;
  }
  if (ret != PTP_RC_OK) {
    ptp_failure(device, ret, " Could not send object.");
    // Every byte went out and only the answer is missing: the device may hold the whole object.
    int const held = answer_lost(ret) && whole && filedata->item_id != 0
                         ? settle_lost_data(device, kWho, filedata->item_id, filedata->filesize)
                         : 0;
    if (held < 0) filedata->item_id = 0;
    if (held == 0) delete_incomplete(device, filedata);
    if (held != 1) return -1;
  }

  if (filedata->item_id == 0) {
    // Nothing announced the object: there is no handle to read back.
    general_failure(device, TARVO_ERROR_GENERAL, "Could not retrieve updated metadata.");
    return -1;
  }
  add_object_to_cache(device, filedata->item_id);
  long const pos = cached_object_index(device, filedata->item_id);
  PTPObjectInfo const *held = pos >= 0 ? cached_info(device, static_cast<uint32_t>(pos)) : nullptr;
  if (held == nullptr || object_unread(held)) {
    // The device took every byte: the object is whole, only reading it back failed. The record
    // keeps the placement the announcement's answer gave, and the cache reads the object again
    // at the next listing.
    general_failure(device, TARVO_ERROR_GENERAL, "Could not retrieve updated metadata.");
    return 0;
  }
  // The object as the device describes it says where it went; its size is what the device took.
  filedata->parent_id = held->ParentObject;
  filedata->storage_id = held->StorageID;
  remember_sent_size(device, filedata->item_id, filedata->filesize);
  return 0;
}

}  // namespace

int TARVO_Send_File_From_File_Descriptor(TARVO_mtpdevice_t *device, int const fd,
                                         TARVO_file_t *const filedata,
                                         TARVO_progressfunc_t const callback,
                                         void const *const data) {
  if (device == nullptr) return -1;
  if (filedata == nullptr) {
    general_failure(device, TARVO_ERROR_GENERAL, "Bad arguments, filedata was NULL.");
    return -1;
  }
  if (filedata->filesize == 0) {
    general_failure(device, TARVO_ERROR_GENERAL, "File of zero size.");
    return -1;
  }
  return send_file(device, fd, filedata, callback, data);
}

int TARVO_Send_Empty_File(TARVO_mtpdevice_t *device, TARVO_file_t *filedata) {
  if (device == nullptr) return -1;
  if (filedata == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_Empty_File(): Bad arguments, filedata was NULL.");
    return -1;
  }
  if (filedata->filesize != 0) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_Empty_File(): the file's size is not 0.");
    return -1;
  }
  return send_file(device, -1, filedata, nullptr, nullptr);
}

int TARVO_Send_File_From_File(TARVO_mtpdevice_t *device, char const *const path,
                              TARVO_file_t *const filedata, TARVO_progressfunc_t const callback,
                              void const *const data) {
  if (device == nullptr) return -1;
  if (path == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_File_From_File(): Bad arguments, path was NULL.");
    return -1;
  }
  if (filedata == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_File_From_File(): Bad arguments, filedata was NULL.");
    return -1;
  }
  int const fd = open(path, O_RDONLY);
  if (fd < 0) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_File_From_File(): Could not open source file.");
    return -1;
  }
  int const ret = TARVO_Send_File_From_File_Descriptor(device, fd, filedata, callback, data);
  close(fd);
  return ret;
}

int TARVO_Send_Track_From_File_Descriptor(TARVO_mtpdevice_t *device, int const fd,
                                          TARVO_track_t *const metadata,
                                          TARVO_progressfunc_t const callback,
                                          void const *const data) {
  if (device == nullptr) return -1;
  if (metadata == nullptr) {
    add_error_to_errorstack(
        device, TARVO_ERROR_GENERAL,
        "TARVO_Send_Track_From_File_Descriptor(): Bad arguments, metadata was NULL.");
    return -1;
  }
  if (!TARVO_FILETYPE_IS_TRACK(metadata->filetype))
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_Track_From_File_Descriptor(): I don't think this is "
                            "actually a track, strange filetype...");
  // What the metadata needs is asked before the data goes: a track the device could not describe
  // the properties of would land without its metadata.
  tarvo::Growable<uint16_t> codes;
  if (metadata->filesize != 0 &&
      prepare_track_update(device, map_tarvo_type_to_ptp_type(metadata->filetype), &codes) != 0)
    return -1;
  TARVO_file_t filedata;
  memset(&filedata, 0, sizeof filedata);
  filedata.item_id = metadata->item_id;
  filedata.parent_id = metadata->parent_id;
  filedata.storage_id = metadata->storage_id;
  filedata.filename = metadata->filename;
  filedata.filesize = metadata->filesize;
  filedata.filetype = metadata->filetype;
  filedata.next = nullptr;

  int const ret = TARVO_Send_File_From_File_Descriptor(device, fd, &filedata, callback, data);
  // The name may have been reduced in place; the record keeps pointing at the same text.
  metadata->item_id = filedata.item_id;
  if (ret != 0) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_Track_From_File_Descriptor(): subcall to "
                            "TARVO_Send_File_From_File_Descriptor failed.");
    return -1;
  }
  metadata->parent_id = filedata.parent_id;
  metadata->storage_id = filedata.storage_id;
  return TARVO_Update_Track_Metadata(device, metadata) == 0 ? 0 : -1;
}

int TARVO_Send_Track_From_File(TARVO_mtpdevice_t *device, char const *const path,
                               TARVO_track_t *const metadata, TARVO_progressfunc_t const callback,
                               void const *const data) {
  if (device == nullptr) return -1;
  if (path == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_Track_From_File(): Bad arguments, path was NULL.");
    return -1;
  }
  if (metadata == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_Track_From_File(): Bad arguments, metadata was NULL.");
    return -1;
  }
  int const fd = open(path, O_RDONLY);
  if (fd < 0) {
    diag_printf(DIAG_WARNING, stdout,
                "TARVO_Send_Track_From_File(): Could not open source file \"%s\"\n", path);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Send_Track_From_File(): Could not open source file.");
    return -1;
  }
  int const ret = TARVO_Send_Track_From_File_Descriptor(device, fd, metadata, callback, data);
  close(fd);
  return ret;
}
