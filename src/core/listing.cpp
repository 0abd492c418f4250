// File and track listings and single-object metadata, answered from the device's object cache.
//
// Sizes and track metadata come from the property cache for the objects it holds; otherwise
// from one GetObjectPropList per object, or, on devices whose property lists cannot be trusted,
// from GetObjectPropsSupported and one property read per property. A file listing asks the
// device for a size only where the ObjectInfo cannot carry it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "lazy-facts.h"
#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "records.h"
#include "errorstack.h"
#include "object-properties.h"
#include "device-link.h"
#include "listing.h"
#include "growable.h"
#include "diagnostics.h"

namespace {

bool has_ogg_flag(TARVO_mtpdevice_t *device) {
  return (device_flags_of(device) &
          (DEVICE_FLAG_FORGETS_OGG_FORMAT | DEVICE_FLAG_SEND_OGG_AS_UNDEFINED)) != 0;
}

// Per-object property lists are used unless the device lacks them or garbles them.
bool use_props_supported(TARVO_mtpdevice_t *device) {
  return !ptp_operation_issupported(params_of(device), PTP_OC_MTP_GetObjPropList) ||
         (device_flags_of(device) & DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST) != 0;
}

// ObjectSize as this device's size width gives it: the whole value on a 64-bit device, the low
// 32 bits on a 32-bit one.
bool object_size_value(TARVO_mtpdevice_t *device, MTPProperties const *prop, uint64_t *size) {
  uint64_t v = 0;
  if (ptp_integer_value(&prop->propval, prop->datatype, &v) == 0) return false;
  // Below 4 GiB both widths read the same; only a larger value asks which this device has.
  *size = v <= 0xffffffffu || object_size_bits(device) == 64 ? v : (v & 0xffffffffu);
  return true;
}

char *copy_text(MTPProperties const *prop) {
  if (prop->datatype != PTP_DTC_STR || prop->propval.str == nullptr) return nullptr;
  return tarvo::lib_strdup(prop->propval.str);
}

void replace_text(char **field, char *text) {
  free(*field);
  *field = text;
}

// The extension after the last dot is exactly "ogg", in any case.
bool is_ogg_name(char const *name) {
  if (name == nullptr) return false;
  char const *dot = strrchr(name, '.');
  return dot != nullptr && strcasecmp(dot + 1, "ogg") == 0;
}

bool is_track_object(TARVO_mtpdevice_t *device, PTPObjectInfo const *oi) {
  if (TARVO_FILETYPE_IS_TRACK(map_ptp_type_to_tarvo_type(oi->ObjectFormat))) return true;
  return oi->ObjectFormat == PTP_OFC_Undefined && has_ogg_flag(device);
}

void destroy_record(TARVO_file_t *file) {
  TARVO_destroy_file_t(file);
}
void destroy_record(TARVO_track_t *track) {
  TARVO_destroy_track_t(track);
}

// Files and tracks start from the same ObjectInfo fields. Null when out of memory: a record
// without its name would be handed out as if the device had given none.
template <typename Record>
Record *record_from_objectinfo(Record *record, uint32_t handle, PTPObjectInfo const *oi) {
  if (record == nullptr) return nullptr;
  record->item_id = handle;
  record->parent_id = oi->ParentObject;
  record->storage_id = oi->StorageID;
  if (oi->Filename != nullptr) {
    record->filename = tarvo::lib_strdup(oi->Filename);
    if (record->filename == nullptr) {
      destroy_record(record);
      return nullptr;
    }
  }
  record->filetype = map_ptp_type_to_tarvo_type(oi->ObjectFormat);
  record->filesize = oi->ObjectCompressedSize;
  return record;
}

void apply_ogg_rule(TARVO_mtpdevice_t *device, TARVO_filetype_t *filetype, char const *name) {
  if (*filetype == TARVO_FILETYPE_UNKNOWN && has_ogg_flag(device) && is_ogg_name(name))
    *filetype = TARVO_FILETYPE_OGG;
}

// Keeps the track if the OGG rule allows it; destroys it and gives null otherwise.
TARVO_track_t *keep_track_after_ogg_rule(TARVO_mtpdevice_t *device, TARVO_track_t *track) {
  apply_ogg_rule(device, &track->filetype, track->filename);
  if (track->filetype != TARVO_FILETYPE_UNKNOWN || !has_ogg_flag(device)) return track;
  TARVO_destroy_track_t(track);
  return nullptr;
}

// ObjectSize read on its own, in this device's size width. A refused read keeps the size the
// record has from the cache.
uint64_t read_object_size(TARVO_mtpdevice_t *device, uint32_t handle, uint64_t cached) {
  if (object_size_bits(device) == 64)
    return get_u64_from_object(device, handle, PTP_OPC_ObjectSize, cached);
  return get_u32_from_object(device, handle, PTP_OPC_ObjectSize, static_cast<uint32_t>(cached));
}

// Where a track keeps a metadata property: at most one of the three is set. ObjectSize is not
// among them, its width depends on the device.
struct TrackSlot {
  TrackSlot() = default;
  explicit TrackSlot(char **field) : text(field) {}
  explicit TrackSlot(uint16_t *field) : u16(field) {}
  explicit TrackSlot(uint32_t *field) : u32(field) {}
  char **text = nullptr;
  uint16_t *u16 = nullptr;
  uint32_t *u32 = nullptr;
};

TrackSlot slot_of(TARVO_track_t *track, uint16_t property) {
  switch (property) {
    case PTP_OPC_Name:
      return TrackSlot(&track->title);
    case PTP_OPC_Artist:
      return TrackSlot(&track->artist);
    case PTP_OPC_Genre:
      return TrackSlot(&track->genre);
    case PTP_OPC_Composer:
      return TrackSlot(&track->composer);
    case PTP_OPC_OriginalReleaseDate:
      return TrackSlot(&track->date);
    case PTP_OPC_AlbumName:
      return TrackSlot(&track->album);
    case PTP_OPC_Duration:
      return TrackSlot(&track->duration);
    case PTP_OPC_Rating:
      return TrackSlot(&track->rating);
    case PTP_OPC_Track:
      return TrackSlot(&track->tracknumber);
    case PTP_OPC_UseCount:
      return TrackSlot(&track->usecount);
    case PTP_OPC_BitRateType:
      return TrackSlot(&track->bitratetype);
    case PTP_OPC_SampleRate:
      return TrackSlot(&track->samplerate);
    case PTP_OPC_NumberOfChannels:
      return TrackSlot(&track->nochannels);
    case PTP_OPC_AudioWAVECodec:
      return TrackSlot(&track->wavecodec);
    case PTP_OPC_AudioBitRate:
      return TrackSlot(&track->bitrate);
    default:
      return TrackSlot();
  }
}

// A track property read on its own, one request per property.
void read_track_property(TARVO_mtpdevice_t *device, uint16_t code, TARVO_track_t *track) {
  uint32_t const handle = track->item_id;
  if (code == PTP_OPC_ObjectSize) {
    track->filesize = read_object_size(device, handle, track->filesize);
    return;
  }
  TrackSlot const slot = slot_of(track, code);
  if (slot.text != nullptr)
    replace_text(slot.text, get_string_from_object(device, handle, code));
  else if (slot.u16 != nullptr)
    *slot.u16 = get_u16_from_object(device, handle, code, 0);
  else if (slot.u32 != nullptr)
    *slot.u32 = get_u32_from_object(device, handle, code, 0);
}

// What a caller puts on the error stack when a lookup fails.
struct LookupMessages {
  char const *supported_failed;   // GetObjectPropsSupported failed
  char const *list_failed;        // GetObjectPropList failed
  char const *list_inconsistent;  // GetObjectPropList gave a count without a list
};

enum class LookupResult { kDone, kInconsistent };

// An object's properties, looked up the way this device allows: from the cached property list,
// from GetObjectPropsSupported for the format and one read per property, or from one
// GetObjectPropList of the object. take_value(prop) sees the object's property values (with
// only_leading, the scan of its list stops at the first entry of another object: the list is
// sorted by handle, so a list of this object starts with it); take_code(code) sees each supported
// property code. Either returns true to end the lookup. Failures go to the error stack;
// kInconsistent says that the object's list was unusable.
template <typename TakeValue, typename TakeCode>
LookupResult look_up_properties(TARVO_mtpdevice_t *device, uint32_t handle, uint16_t format,
                                bool only_leading, LookupMessages const &messages,
                                TakeValue take_value, TakeCode take_code) {
  PTPParams *params = params_of(device);

  // An object the property cache holds is answered from it; one it lacks (described by its
  // ObjectInfo alone, or added when its list was refused) is asked for below.
  MTPProperties const *begin = nullptr;
  MTPProperties const *end = nullptr;
  if (cached_properties(device, handle, &begin, &end)) {
    for (MTPProperties const *p = begin; p < end; ++p) {
      if (take_value(p)) break;
    }
    return LookupResult::kDone;
  }

  if (use_props_supported(device)) {
    uint32_t propcnt = 0;
    uint16_t *props = nullptr;
    uint16_t const ret = ptp_mtp_getobjectpropssupported(params, format, &propcnt, &props);
    if (ret != PTP_RC_OK) {
      add_ptp_error_to_errorstack(device, ret, messages.supported_failed);
      return LookupResult::kDone;
    }
    for (uint32_t i = 0; i < propcnt; ++i) {
      if (take_code(props[i])) break;
    }
    free(props);
    return LookupResult::kDone;
  }

  MTPProperties *props = nullptr;
  int nrofprops = 0;
  int complete = 1;
  uint16_t const ret =
      ptp_mtp_getobjectproplist_checked(params, handle, &props, &nrofprops, &complete);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, messages.list_failed);
    return LookupResult::kDone;
  }
  if (props == nullptr && nrofprops != 0) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, messages.list_inconsistent);
    return LookupResult::kInconsistent;
  }
  bool found = false;
  for (int i = 0; i < nrofprops; ++i) {
    if (props[i].ObjectHandle != handle) {
      if (only_leading) break;
      continue;
    }
    found = true;
    if (take_value(&props[i])) break;
  }
  ptp_destroy_object_prop_list(props, nrofprops);
  // Every object has properties: a list without any of this object's, or one that carries fewer
  // elements than it announces, is no answer for what is missing. The record keeps what the
  // cache knows for those fields, as after a refused list.
  if (!found || complete == 0)
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, messages.list_inconsistent);
  return LookupResult::kDone;
}

// A file's size beyond its ObjectInfo: the first ObjectSize that decodes.
LookupResult look_up_file_size(TARVO_mtpdevice_t *device, TARVO_file_t *file, uint16_t format,
                               bool only_leading, LookupMessages const &messages) {
  return look_up_properties(
      device, file->item_id, format, only_leading, messages,
      [&](MTPProperties const *prop) {
        return prop->property == PTP_OPC_ObjectSize &&
               object_size_value(device, prop, &file->filesize);
      },
      [&](uint16_t code) {
        if (code != PTP_OPC_ObjectSize) return false;
        file->filesize = read_object_size(device, file->item_id, file->filesize);
        return true;
      });
}

// Whether a listed file's size needs more than its ObjectInfo: the cached properties are
// read when there are any, and the device is asked only where the ObjectInfo cannot carry the
// size (0xFFFFFFFF stands for 4 GiB or more on devices with 64-bit sizes).
bool size_beyond_objectinfo(TARVO_mtpdevice_t *device, uint32_t handle, PTPObjectInfo const *oi) {
  MTPProperties const *begin = nullptr;
  MTPProperties const *end = nullptr;
  if (cached_properties(device, handle, &begin, &end)) return true;
  return oi->ObjectCompressedSize == 0xFFFFFFFFu && object_size_bits(device) == 64;
}

// One record per wanted object of the cache, in cache order, calling back once per object. finish
// completes a new record and gives it back, or destroys it and gives null to leave it out. The
// listing ends early when a record cannot be allocated.
template <typename Record, typename Wanted, typename Finish>
Record *list_objects(TARVO_mtpdevice_t *device, char const *out_of_memory,
                     TARVO_progressfunc_t const callback, void const *const data,
                     Record *(*new_record)(), Wanted wanted, Finish finish) {
  ensure_object_cache(device);

  Record *head = nullptr;
  Record *tail = nullptr;
  uint32_t const n = cached_object_count(device);
  for (uint32_t i = 0; i < n; ++i) {
    if (callback != nullptr) callback(i, n, data);
    // The metadata queries of finish may not change the cache, but read it through fresh pointers.
    PTPObjectInfo const *oi = cached_info(device, i);
    if (!wanted(oi)) continue;

    Record *record = record_from_objectinfo(new_record(), cached_handle(device, i), oi);
    if (record == nullptr) {
      // What was listed so far is handed out, but the listing says that it is incomplete.
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, out_of_memory);
      break;
    }
    record = finish(record, oi);
    if (record == nullptr) continue;

    if (tail == nullptr)
      head = record;
    else
      tail->next = record;
    tail = record;
  }
  return head;
}

LookupMessages const listing_messages = {
    "TARVO_Get_Filelisting_With_Callback(): call to ptp_mtp_getobjectpropssupported() failed.",
    "TARVO_Get_Filelisting_With_Callback(): call to ptp_mtp_getobjectproplist() failed.",
    "TARVO_Get_Filelisting_With_Callback: call to ptp_mtp_getobjectproplist() returned "
    "inconsistent results."};

// A listed file's fields beyond its ObjectInfo: the OGG rule, and a size the ObjectInfo cannot
// carry.
TARVO_file_t *finish_listed_file(TARVO_mtpdevice_t *device, TARVO_file_t *file,
                                 PTPObjectInfo const *oi) {
  apply_ogg_rule(device, &file->filetype, file->filename);
  if (size_beyond_objectinfo(device, file->item_id, oi))
    look_up_file_size(device, file, oi->ObjectFormat, true, listing_messages);
  return file;
}

}  // namespace

TARVO_file_t *listed_file_record(TARVO_mtpdevice_t *device, uint32_t pos) {
  TARVO_file_t *file = record_from_objectinfo(TARVO_new_file_t(), cached_handle(device, pos),
                                              cached_info(device, pos));
  if (file == nullptr) return nullptr;
  // The size lookup may read the device, not change the cache; the info is read afresh.
  return finish_listed_file(device, file, cached_info(device, pos));
}

void pick_property_to_track_metadata(TARVO_mtpdevice_t *device, MTPProperties const *prop,
                                     TARVO_track_t *track) {
  uint64_t v = 0;
  if (prop->property == PTP_OPC_ObjectSize) {
    if (object_size_value(device, prop, &v)) track->filesize = v;
    return;
  }
  TrackSlot const slot = slot_of(track, prop->property);
  if (slot.text != nullptr) {
    char *text = copy_text(prop);
    if (text == nullptr && prop->datatype == PTP_DTC_STR && prop->propval.str != nullptr)
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                              "get_track_metadata(): out of memory.");
    replace_text(slot.text, text);
    return;
  }
  if (ptp_integer_value(&prop->propval, prop->datatype, &v) == 0) return;
  if (slot.u16 != nullptr)
    *slot.u16 = static_cast<uint16_t>(v);
  else if (slot.u32 != nullptr)
    *slot.u32 = static_cast<uint32_t>(v);
}

void get_track_metadata(TARVO_mtpdevice_t *device, TARVO_track_t *track) {
  static LookupMessages const messages = {
      "get_track_metadata(): call to ptp_mtp_getobjectpropssupported() failed.",
      "get_track_metadata(): call to ptp_mtp_getobjectproplist() failed.",
      "get_track_metadata(): call to ptp_mtp_getobjectproplist() returned inconsistent results."};
  look_up_properties(
      device, track->item_id, map_tarvo_type_to_ptp_type(track->filetype), false, messages,
      [&](MTPProperties const *prop) {
        pick_property_to_track_metadata(device, prop, track);
        return false;
      },
      [&](uint16_t code) {
        read_track_property(device, code, track);
        return false;
      });
}

TARVO_file_t *TARVO_Get_Filelisting(TARVO_mtpdevice_t *device) {
  diag_printf(DIAG_WARNING, stdout, "WARNING: TARVO_Get_Filelisting() is deprecated.\n");
  diag_printf(DIAG_WARNING, stdout,
              "WARNING: please update your code to use TARVO_Get_Filelisting_With_Callback()\n");
  return TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
}

TARVO_file_t *TARVO_Get_Filelisting_With_Callback(TARVO_mtpdevice_t *device,
                                                  TARVO_progressfunc_t const callback,
                                                  void const *const data) {
  if (device == nullptr) return nullptr;
  return list_objects(
      device, "TARVO_Get_Filelisting_With_Callback(): out of memory.", callback, data,
      TARVO_new_file_t,
      [](PTPObjectInfo const *oi) {
        return oi->ObjectFormat != PTP_OFC_Association && !object_unread(oi);
      },
      [&](TARVO_file_t *file, PTPObjectInfo const *oi) {
        return finish_listed_file(device, file, oi);
      });
}

TARVO_file_t *TARVO_Get_Filemetadata(TARVO_mtpdevice_t *device, uint32_t const fileid) {
  if (device == nullptr) return nullptr;
  static LookupMessages const messages = {
      "TARVO_Get_Filemetadata(): call to ptp_mtp_getobjectpropssupported() failed.",
      "TARVO_Get_Filelisting_With_Callback(): call to ptp_mtp_getobjectproplist() failed.",
      "TARVO_Get_Filelisting_With_Callback(): call to ptp_mtp_getobjectproplist() returned "
      "inconsistent results."};
  prepare_object_lookup(device);
  PTPObjectInfo const *oi = find_object_info(device, fileid);
  if (oi == nullptr) return nullptr;
  if (object_unread(oi)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_Filemetadata(): the device could not describe the object.");
    return nullptr;
  }

  TARVO_file_t *file = record_from_objectinfo(TARVO_new_file_t(), fileid, oi);
  if (file == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Get_Filemetadata(): out of memory.");
    return nullptr;
  }
  // An object this library sent has the size the device took for it.
  MTPProperties const *begin = nullptr;
  MTPProperties const *end = nullptr;
  uint64_t sent = 0;
  if (!cached_properties(device, fileid, &begin, &end) && sent_size(device, fileid, &sent)) {
    file->filesize =
        sent <= 0xffffffffu || object_size_bits(device) == 64 ? sent : sent & 0xffffffffu;
    return file;
  }
  if (look_up_file_size(device, file, map_tarvo_type_to_ptp_type(file->filetype), false,
                        messages) == LookupResult::kInconsistent) {
    TARVO_destroy_file_t(file);
    return nullptr;
  }
  return file;
}

TARVO_track_t *TARVO_Get_Tracklisting(TARVO_mtpdevice_t *device) {
  diag_printf(DIAG_WARNING, stdout, "WARNING: TARVO_Get_Tracklisting() is deprecated.\n");
  diag_printf(DIAG_WARNING, stdout,
              "WARNING: please update your code to use TARVO_Get_Tracklisting_With_Callback()\n");
  return TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
}

TARVO_track_t *TARVO_Get_Tracklisting_With_Callback(TARVO_mtpdevice_t *device,
                                                    TARVO_progressfunc_t const callback,
                                                    void const *const data) {
  if (device == nullptr) return nullptr;
  return list_objects(
      device, "TARVO_Get_Tracklisting_With_Callback(): out of memory.", callback, data,
      TARVO_new_track_t, [&](PTPObjectInfo const *oi) { return is_track_object(device, oi); },
      [&](TARVO_track_t *track, PTPObjectInfo const *) {
        get_track_metadata(device, track);
        return keep_track_after_ogg_rule(device, track);
      });
}

TARVO_track_t *TARVO_Get_Trackmetadata(TARVO_mtpdevice_t *device, uint32_t const trackid) {
  if (device == nullptr) return nullptr;
  prepare_object_lookup(device);
  PTPObjectInfo const *oi = find_object_info(device, trackid);
  if (oi == nullptr || !is_track_object(device, oi)) return nullptr;

  TARVO_track_t *track = record_from_objectinfo(TARVO_new_track_t(), trackid, oi);
  if (track == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Get_Trackmetadata(): out of memory.");
    return nullptr;
  }
  // As in the listing: the metadata is read for the format the device gave the object, and the
  // OGG rule applies after that (on a device that forgets the OGG format, asking for the OGG
  // format's properties would be refused).
  get_track_metadata(device, track);
  return keep_track_after_ogg_rule(device, track);
}
