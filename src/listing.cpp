// File and track listings and single-object metadata, answered from the device's object cache.
//
// Sizes and track metadata come from the property cache when the device delivered its whole
// property list; otherwise from one GetObjectPropList per object, or, on devices whose property
// lists cannot be trusted, from GetObjectPropsSupported and one property read per property.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "libusb-glue.h"
#include "ptp.h"
#include "tarvo-internal.h"

namespace {

PTPParams *params_of(TARVO_mtpdevice_t *device) {
  return static_cast<PTPParams *>(device->params);
}

// Either flag is enough. On such a device the object format alone does not settle whether
// something is an Ogg file, so the callers go on to look at the file name.
bool has_ogg_flag(TARVO_mtpdevice_t *device) {
  return (device_flags_of(device) &
          (DEVICE_FLAG_FORGETS_OGG_FORMAT | DEVICE_FLAG_SEND_OGG_AS_UNDEFINED)) != 0;
}

// Per-object property lists are used unless the device lacks them or garbles them.
bool use_props_supported(TARVO_mtpdevice_t *device) {
  // Two separate reasons lead to the slower way: the operation is not offered at all, or it is
  // offered but the device is flagged as answering it wrongly. Callers ask this only after finding
  // params->props null, since a filled property cache makes either query needless.
  return !ptp_operation_issupported(params_of(device), PTP_OC_MTP_GetObjPropList) ||
         (device_flags_of(device) & DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST) != 0;
}

// The value of an integer property as the device typed it. Values of other types (texts,
// arrays) give false: their union member is not an integer.
bool integer_value(MTPProperties const *prop, uint64_t *value) {
  // Each width is read through the unsigned union member of the same size, so signed values are
  // not sign-extended: an INT8 of -1 comes out as 255, not as a huge 64-bit number. When the
  // result is false, *value is left untouched.
  switch (prop->datatype) {
    case PTP_DTC_INT8:
    case PTP_DTC_UINT8:
      *value = prop->propval.u8;
      return true;
    case PTP_DTC_INT16:
    case PTP_DTC_UINT16:
      *value = prop->propval.u16;
      return true;
    case PTP_DTC_INT32:
    case PTP_DTC_UINT32:
      *value = prop->propval.u32;
      return true;
    case PTP_DTC_INT64:
    case PTP_DTC_UINT64:
      *value = prop->propval.u64;
      return true;
    default:
      return false;
  }
}

// ObjectSize as this device's size width gives it: the whole value on a 64-bit device, the low
// 32 bits on a 32-bit one.
bool object_size_value(TARVO_mtpdevice_t *device, MTPProperties const *prop, uint64_t *size) {
  // A size of 0x100000005 stays whole on a 64-bit device and becomes 5 on any other. If the
  // property is not an integer, *size keeps what the caller put there, which lets callers pass the
  // record's size field directly and retain its earlier value.
  uint64_t v = 0;
  if (!integer_value(prop, &v)) return false;
  *size = device->object_bitsize == 64 ? v : (v & 0xffffffffu);
  return true;
}

char *copy_text(MTPProperties const *prop) {
  // The datatype must be checked before the string pointer is read, because propval is a union and
  // an integer value would otherwise be taken for an address. The result is a separate heap copy
  // owned by the caller, so it outlives the property list it came from.
  if (prop->datatype != PTP_DTC_STR || prop->propval.str == nullptr) return nullptr;
  return strdup(prop->propval.str);
}

// Takes ownership of text, which may be null and then clears the field. The old value is freed
// first, so the field must hold null or heap memory; a property that turns up twice therefore
// leaves the later value and leaks nothing.
void replace_text(char **field, char *text) {
  free(*field);
  *field = text;
}

// The consecutive cached properties of the object's first run: [*begin, *end).
bool cached_run(PTPParams *params, uint32_t handle, MTPProperties **begin, MTPProperties **end) {
  // With cached handles 5, 5, 7, 7, 9, asking for 7 gives the range from index 2 up to but
  // excluding index 4. The limit check ends the run for the last object in the cache, where no
  // differing handle follows. On false, *begin and *end are not written. The pointers lead into
  // the cache itself, so they must not be freed.
  MTPProperties *first = ptp_find_object_in_cache(params, handle);
  if (first == nullptr) return false;
  MTPProperties *const limit = params->props + params->nrofprops;
  MTPProperties *last = first;
  while (last < limit && last->ObjectHandle == handle) ++last;
  *begin = first;
  *end = last;
  return true;
}

// The extension after the last dot is exactly "ogg", in any case.
bool is_ogg_name(char const *name) {
  // Only the last dot counts: "a.b.OGG" matches, while "song.ogg.bak", "song.oggx" and a name
  // without a dot do not.
  if (name == nullptr) return false;
  char const *dot = strrchr(name, '.');
  return dot != nullptr && strcasecmp(dot + 1, "ogg") == 0;
}

// On a device with an Ogg flag this lets every object of undefined format through, whatever its
// name. It is only a first sieve: keep_track_after_ogg_rule() later looks at the name and drops
// those that are not Ogg files.
bool is_track_object(TARVO_mtpdevice_t *device, PTPObjectInfo const *oi) {
  if (TARVO_FILETYPE_IS_TRACK(map_ptp_type_to_tarvo_type(oi->ObjectFormat))) return true;
  return oi->ObjectFormat == PTP_OFC_Undefined && has_ogg_flag(device);
}

// The size from the object info is a starting value. The size lookups overwrite it only when they
// find an ObjectSize property, so it remains the answer when a query fails or lists no such
// property. The caller owns the record.
TARVO_file_t *new_file_record(uint32_t handle, PTPObjectInfo const *oi) {
  TARVO_file_t *file = TARVO_new_file_t();
  if (file == nullptr) return nullptr;
  file->item_id = handle;
  file->parent_id = oi->ParentObject;
  file->storage_id = oi->StorageID;
  if (oi->Filename != nullptr) file->filename = strdup(oi->Filename);
  file->filetype = map_ptp_type_to_tarvo_type(oi->ObjectFormat);
  file->filesize = oi->ObjectCompressedSize;
  return file;
}

// The supported-properties way of finding a file's size; the result of the query.
uint16_t size_from_supported_props(TARVO_mtpdevice_t *device, uint32_t handle, uint16_t format,
                                   uint64_t *size) {
  // The device is asked which properties the format supports, and the size is read only if
  // ObjectSize is among them. PTP_RC_OK therefore tells that the support query worked, not that
  // *size was changed. The result concerns that query alone; the outcome of the property read is
  // not passed on.
  uint32_t propcnt = 0;
  uint16_t *props = nullptr;
  uint16_t const ret = ptp_mtp_getobjectpropssupported(params_of(device), format, &propcnt, &props);
  if (ret != PTP_RC_OK) return ret;
  for (uint32_t i = 0; i < propcnt; ++i) {
    if (props[i] != PTP_OPC_ObjectSize) continue;
    *size = device->object_bitsize == 64
                ? get_u64_from_object(device, handle, PTP_OPC_ObjectSize, 0)
                : get_u32_from_object(device, handle, PTP_OPC_ObjectSize, 0);
    break;
  }
  // The array holds plain property codes, so a simple free is enough here, unlike the property
  // lists released through ptp_destroy_object_prop_list().
  free(props);
  return PTP_RC_OK;
}

// kFailed means the request itself returned an error, held in *code. kInconsistent means it
// succeeded but announced entries without delivering an array; *code is then PTP_RC_OK, so callers
// report a general error instead of a PTP one. kOk covers an answer without any usable ObjectSize
// too.
enum class ListResult { kOk, kFailed, kInconsistent };

// One GetObjectPropList for the object. With only_leading, the scan stops at the first entry of
// another object (the list is sorted by handle, so a list of this object starts with it).
ListResult size_from_object_proplist(TARVO_mtpdevice_t *device, uint32_t handle, bool only_leading,
                                     uint64_t *size, uint16_t *code) {
  MTPProperties *props = nullptr;
  int nrofprops = 0;
  *code = ptp_mtp_getobjectproplist(params_of(device), handle, &props, &nrofprops);
  if (*code != PTP_RC_OK) return ListResult::kFailed;
  if (props == nullptr && nrofprops != 0) return ListResult::kInconsistent;
  for (int i = 0; i < nrofprops; ++i) {
    // For handle 7 and entries of objects 7, 7, 8, 7, the leading scan looks at the first two and
    // stops at 8, while the full scan skips 8 and also examines the last one. If the first entry
    // belongs to another object, the leading scan finds nothing and *size stays as it was.
    if (props[i].ObjectHandle != handle) {
      if (only_leading) break;
      continue;
    }
    // The scan ends only once a size was really stored. An ObjectSize entry with a non-integer
    // type is passed over, and a later one can still supply the value.
    if (props[i].property == PTP_OPC_ObjectSize && object_size_value(device, &props[i], size))
      break;
  }
  // Reached on every path that received a list, including the early breaks, so the list is
  // released exactly once. The size has already been copied out by then.
  ptp_destroy_object_prop_list(props, nrofprops);
  return ListResult::kOk;
}

// Only an unknown type is ever changed, so a format the device did report wins over the file name.
// Files that fail the name test stay in the listing as unknown, whereas tracks in the same
// position are destroyed.
void apply_ogg_rule(TARVO_mtpdevice_t *device, TARVO_filetype_t *filetype, char const *name) {
  if (*filetype == TARVO_FILETYPE_UNKNOWN && has_ogg_flag(device) && is_ogg_name(name))
    *filetype = TARVO_FILETYPE_OGG;
}

// Everything set here comes from the cached object info and needs no request to the device.
// get_track_metadata() adds to it afterwards and relies on item_id and filetype being set already.
TARVO_track_t *new_track_record(uint32_t handle, PTPObjectInfo const *oi) {
  TARVO_track_t *track = TARVO_new_track_t();
  if (track == nullptr) return nullptr;
  track->filetype = map_ptp_type_to_tarvo_type(oi->ObjectFormat);
  track->item_id = handle;
  track->parent_id = oi->ParentObject;
  track->storage_id = oi->StorageID;
  track->filesize = oi->ObjectCompressedSize;
  if (oi->Filename != nullptr) track->filename = strdup(oi->Filename);
  return track;
}

// Keeps the track if the OGG rule allows it; destroys it and gives null otherwise.
TARVO_track_t *keep_track_after_ogg_rule(TARVO_mtpdevice_t *device, TARVO_track_t *track) {
  // A known type passes unchanged, and so does an unknown one on a device without an Ogg flag.
  // Otherwise the name decides. After a null result the track passed in is gone, so callers must
  // go on with the returned pointer only.
  if (track->filetype != TARVO_FILETYPE_UNKNOWN || !has_ogg_flag(device)) return track;
  if (is_ogg_name(track->filename)) {
    track->filetype = TARVO_FILETYPE_OGG;
    return track;
  }
  TARVO_destroy_track_t(track);
  return nullptr;
}

// A null handle array is what marks the cache as not yet filled. The public functions call this
// before they read handles.n or objectinfo, since those describe the cache as it stands after the
// flush.
void ensure_cache(TARVO_mtpdevice_t *device) {
  if (params_of(device)->handles.Handler == nullptr) flush_handles(device);
}

}  // namespace

// Copies one property into the matching track field; codes without a field are ignored. Texts and
// the object size are finished in the first switch, because texts are no integers and the size
// needs the device's width rule. All other codes must pass integer_value() before the second
// switch stores them.
void pick_property_to_track_metadata(TARVO_mtpdevice_t *device, MTPProperties *prop,
                                     TARVO_track_t *track) {
  uint64_t v = 0;
  switch (prop->property) {
    case PTP_OPC_Name:
      // If the property is not a string or its text is null, copy_text() gives null and the field
      // is cleared rather than kept.
      replace_text(&track->title, copy_text(prop));
      return;
    case PTP_OPC_Artist:
      replace_text(&track->artist, copy_text(prop));
      return;
    case PTP_OPC_Genre:
      replace_text(&track->genre, copy_text(prop));
      return;
    case PTP_OPC_Composer:
      replace_text(&track->composer, copy_text(prop));
      return;
    case PTP_OPC_OriginalReleaseDate:
      replace_text(&track->date, copy_text(prop));
      return;
    case PTP_OPC_AlbumName:
      replace_text(&track->album, copy_text(prop));
      return;
    case PTP_OPC_ObjectSize:
      if (object_size_value(device, prop, &v)) track->filesize = v;
      return;
    default:
      break;
  }
  // A numeric property that arrives with a text or array type is dropped here, and the track keeps
  // its former value.
  if (!integer_value(prop, &v)) return;
  switch (prop->property) {
    case PTP_OPC_Duration:
      track->duration = static_cast<uint32_t>(v);
      break;
    case PTP_OPC_Rating:
      // The casts cut the value down to the width of the field, so a 16-bit field receives the low
      // 16 bits of whatever integer type the device chose.
      track->rating = static_cast<uint16_t>(v);
      break;
    case PTP_OPC_Track:
      track->tracknumber = static_cast<uint16_t>(v);
      break;
    case PTP_OPC_UseCount:
      track->usecount = static_cast<uint32_t>(v);
      break;
    case PTP_OPC_BitRateType:
      track->bitratetype = static_cast<uint16_t>(v);
      break;
    case PTP_OPC_SampleRate:
      track->samplerate = static_cast<uint32_t>(v);
      break;
    case PTP_OPC_NumberOfChannels:
      track->nochannels = static_cast<uint16_t>(v);
      break;
    case PTP_OPC_AudioWAVECodec:
      track->wavecodec = static_cast<uint32_t>(v);
      break;
    case PTP_OPC_AudioBitRate:
      track->bitrate = static_cast<uint32_t>(v);
      break;
    default:
      break;
  }
}

// Fills the track from exactly one of three sources: the property cache, single property reads, or
// one property list for this object. There is no falling back from one to the next. Failures go to
// the error stack and nothing is returned, so the track then simply keeps the values it had from
// the object info.
void get_track_metadata(TARVO_mtpdevice_t *device, TARVO_track_t *track) {
  PTPParams *params = params_of(device);
  uint32_t const handle = track->item_id;

  if (params->props != nullptr) {
    MTPProperties *begin = nullptr;
    MTPProperties *end = nullptr;
    // Once a property cache exists it is taken as the whole answer. An object without entries in
    // it causes no request to the device and is not reported as an error.
    if (!cached_run(params, handle, &begin, &end)) return;
    for (MTPProperties *p = begin; p < end; ++p) pick_property_to_track_metadata(device, p, track);
    return;
  }

  if (use_props_supported(device)) {
    uint32_t propcnt = 0;
    uint16_t *props = nullptr;
    // Support is asked per object format, and the format is derived from the track's file type. A
    // type already changed to Ogg by the name rule therefore leads to a different question than an
    // unknown one.
    uint16_t const ret = ptp_mtp_getobjectpropssupported(
        params, map_tarvo_type_to_ptp_type(track->filetype), &propcnt, &props);
    if (ret != PTP_RC_OK) {
      add_ptp_error_to_errorstack(
          device, ret, "get_track_metadata(): call to ptp_mtp_getobjectpropssupported() failed.");
      return;
    }
    // Each supported property with a track field costs its own read from the device; codes that
    // reach the default case cost nothing. Each read uses the width of its field, not a datatype
    // reported by the device as in pick_property_to_track_metadata().
    for (uint32_t i = 0; i < propcnt; ++i) {
      uint16_t const code = props[i];
      switch (code) {
        case PTP_OPC_Name:
          // The returned string passes into the track's ownership, and the text held before is
          // freed.
          replace_text(&track->title, get_string_from_object(device, handle, code));
          break;
        case PTP_OPC_Artist:
          replace_text(&track->artist, get_string_from_object(device, handle, code));
          break;
        case PTP_OPC_Genre:
          replace_text(&track->genre, get_string_from_object(device, handle, code));
          break;
        case PTP_OPC_Composer:
          replace_text(&track->composer, get_string_from_object(device, handle, code));
          break;
        case PTP_OPC_OriginalReleaseDate:
          replace_text(&track->date, get_string_from_object(device, handle, code));
          break;
        case PTP_OPC_AlbumName:
          replace_text(&track->album, get_string_from_object(device, handle, code));
          break;
        case PTP_OPC_Duration:
          track->duration = get_u32_from_object(device, handle, code, 0);
          break;
        case PTP_OPC_Rating:
          track->rating = get_u16_from_object(device, handle, code, 0);
          break;
        case PTP_OPC_Track:
          track->tracknumber = get_u16_from_object(device, handle, code, 0);
          break;
        case PTP_OPC_UseCount:
          track->usecount = get_u32_from_object(device, handle, code, 0);
          break;
        case PTP_OPC_BitRateType:
          track->bitratetype = get_u16_from_object(device, handle, code, 0);
          break;
        case PTP_OPC_SampleRate:
          track->samplerate = get_u32_from_object(device, handle, code, 0);
          break;
        case PTP_OPC_NumberOfChannels:
          track->nochannels = get_u16_from_object(device, handle, code, 0);
          break;
        case PTP_OPC_AudioWAVECodec:
          track->wavecodec = get_u32_from_object(device, handle, code, 0);
          break;
        case PTP_OPC_AudioBitRate:
          track->bitrate = get_u32_from_object(device, handle, code, 0);
          break;
        case PTP_OPC_ObjectSize:
          track->filesize = device->object_bitsize == 64
                                ? get_u64_from_object(device, handle, code, 0)
                                : get_u32_from_object(device, handle, code, 0);
          break;
        default:
          break;
      }
    }
    free(props);
    return;
  }

  MTPProperties *props = nullptr;
  int nrofprops = 0;
  uint16_t const ret = ptp_mtp_getobjectproplist(params, handle, &props, &nrofprops);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(
        device, ret, "get_track_metadata(): call to ptp_mtp_getobjectproplist() failed.");
    return;
  }
  if (props == nullptr && nrofprops != 0) {
    add_error_to_errorstack(
        device, TARVO_ERROR_GENERAL,
        "get_track_metadata(): call to ptp_mtp_getobjectproplist() returned inconsistent results.");
    return;
  }
  for (int i = 0; i < nrofprops; ++i) {
    // The handle is compared for every entry, so properties of other objects in the answer cannot
    // end up in this track.
    if (props[i].ObjectHandle == handle) pick_property_to_track_metadata(device, &props[i], track);
  }
  // The track's texts are copies made by copy_text(), so they stay valid after the list is
  // destroyed.
  ptp_destroy_object_prop_list(props, nrofprops);
}

TARVO_file_t *TARVO_Get_Filelisting(TARVO_mtpdevice_t *device) {
  printf("WARNING: TARVO_Get_Filelisting() is deprecated.\n");
  printf("WARNING: please update your code to use TARVO_Get_Filelisting_With_Callback()\n");
  return TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
}

// Builds one list entry for each cached object that is not a folder, in cache order. A failed size
// lookup is reported on the error stack but does not drop the file, which keeps the size from its
// object info. The caller owns the returned list; null is also the result when there are no files.
TARVO_file_t *TARVO_Get_Filelisting_With_Callback(TARVO_mtpdevice_t *device,
                                                  TARVO_progressfunc_t const callback,
                                                  void const *const data) {
  PTPParams *params = params_of(device);
  ensure_cache(device);

  TARVO_file_t *head = nullptr;
  TARVO_file_t *tail = nullptr;
  uint32_t const n = params->handles.n;
  for (uint32_t i = 0; i < n; ++i) {
    // Progress counts cached objects, not files, and is reported before each one is handled. With
    // three objects the calls carry 0, 1 and 2 of 3, even if the second is a folder and adds
    // nothing to the list.
    if (callback != nullptr) callback(i, n, data);
    PTPObjectInfo const *oi = &params->objectinfo[i];
    uint32_t const handle = params->handles.Handler[i];
    if (oi->ObjectFormat == PTP_OFC_Association) continue;

    TARVO_file_t *file = new_file_record(handle, oi);
    // When memory runs out the loop ends, and the files gathered so far are still returned.
    if (file == nullptr) break;
    apply_ogg_rule(device, &file->filetype, file->filename);

    if (params->props != nullptr) {
      MTPProperties *begin = nullptr;
      MTPProperties *end = nullptr;
      if (cached_run(params, handle, &begin, &end)) {
        for (MTPProperties *p = begin; p < end; ++p) {
          if (p->property == PTP_OPC_ObjectSize && object_size_value(device, p, &file->filesize))
            break;
        }
      }
    } else if (use_props_supported(device)) {
      // The device's own format code is passed on here, not one derived from the file type, which
      // the Ogg rule above may have changed.
      uint16_t const ret =
          size_from_supported_props(device, handle, oi->ObjectFormat, &file->filesize);
      if (ret != PTP_RC_OK) {
        add_ptp_error_to_errorstack(
            device, ret,
            "TARVO_Get_Filelisting_With_Callback(): call to ptp_mtp_getobjectpropssupported() "
            "failed.");
      }
    } else {
      uint16_t code = PTP_RC_OK;
      switch (size_from_object_proplist(device, handle, true, &file->filesize, &code)) {
        case ListResult::kFailed:
          add_ptp_error_to_errorstack(
              device, code,
              "TARVO_Get_Filelisting_With_Callback(): call to ptp_mtp_getobjectproplist() failed.");
          break;
        case ListResult::kInconsistent:
          add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                                  "TARVO_Get_Filelisting_With_Callback: call to "
                                  "ptp_mtp_getobjectproplist() returned inconsistent results.");
          break;
        case ListResult::kOk:
          break;
      }
    }

    // Remembering the tail keeps cache order without walking the list for every new file.
    if (tail == nullptr)
      head = file;
    else
      tail->next = file;
    tail = file;
  }
  return head;
}

// Looks up one object by its handle and returns a record the caller owns, or null when the handle
// is not in the cache. Folders are not filtered out here as they are in the listing.
TARVO_file_t *TARVO_Get_Filemetadata(TARVO_mtpdevice_t *device, uint32_t const fileid) {
  PTPParams *params = params_of(device);
  ensure_cache(device);
  long const i = find_object_index(device, fileid);
  if (i < 0) return nullptr;

  TARVO_file_t *file = new_file_record(fileid, &params->objectinfo[i]);
  if (file == nullptr) return nullptr;

  if (params->props != nullptr) {
    MTPProperties *begin = nullptr;
    MTPProperties *end = nullptr;
    if (cached_run(params, fileid, &begin, &end)) {
      for (MTPProperties *p = begin; p < end; ++p) {
        if (p->property == PTP_OPC_ObjectSize && object_size_value(device, p, &file->filesize))
          break;
      }
    }
  } else if (use_props_supported(device)) {
    uint16_t const ret = size_from_supported_props(
        device, fileid, map_tarvo_type_to_ptp_type(file->filetype), &file->filesize);
    if (ret != PTP_RC_OK) {
      add_ptp_error_to_errorstack(
          device, ret,
          "TARVO_Get_Filemetadata(): call to ptp_mtp_getobjectpropssupported() failed.");
    }
  } else {
    uint16_t code = PTP_RC_OK;
    switch (size_from_object_proplist(device, fileid, false, &file->filesize, &code)) {
      case ListResult::kFailed:
        add_ptp_error_to_errorstack(
            device, code,
            "TARVO_Get_Filelisting_With_Callback(): call to ptp_mtp_getobjectproplist() failed.");
        break;
      case ListResult::kInconsistent:
        add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                                "TARVO_Get_Filelisting_With_Callback(): call to "
                                "ptp_mtp_getobjectproplist() returned inconsistent results.");
        // An inconsistent answer discards the record and gives null, while a failed request above
        // only logs the error and still returns the file with its object info size.
        TARVO_destroy_file_t(file);
        return nullptr;
      case ListResult::kOk:
        break;
    }
  }
  return file;
}

TARVO_track_t *TARVO_Get_Tracklisting(TARVO_mtpdevice_t *device) {
  printf("WARNING: TARVO_Get_Tracklisting() is deprecated.\n");
  printf("WARNING: please update your code to use TARVO_Get_Tracklisting_With_Callback()\n");
  return TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
}

// Works like the file listing, but only for track objects and with full metadata for each. Unless
// the property cache is filled, every track costs at least one request to the device. The caller
// owns the list.
TARVO_track_t *TARVO_Get_Tracklisting_With_Callback(TARVO_mtpdevice_t *device,
                                                    TARVO_progressfunc_t const callback,
                                                    void const *const data) {
  PTPParams *params = params_of(device);
  ensure_cache(device);

  TARVO_track_t *head = nullptr;
  TARVO_track_t *tail = nullptr;
  uint32_t const n = params->handles.n;
  for (uint32_t i = 0; i < n; ++i) {
    if (callback != nullptr) callback(i, n, data);
    // The metadata queries below may not change the cache, but read it through fresh pointers.
    PTPObjectInfo const *oi = &params->objectinfo[i];
    if (!is_track_object(device, oi)) continue;

    TARVO_track_t *track = new_track_record(params->handles.Handler[i], oi);
    if (track == nullptr) break;
    get_track_metadata(device, track);
    // Metadata never touches filename or filetype, so the rule decides here just as it would have
    // before the query. The pointer must be reassigned because a rejected track has been
    // destroyed.
    track = keep_track_after_ogg_rule(device, track);
    if (track == nullptr) continue;

    if (tail == nullptr)
      head = track;
    else
      tail->next = track;
    tail = track;
  }
  return head;
}

// Null can mean an unknown handle, an object that is no track, a failed allocation, or an
// undefined object whose name does not end in ".ogg". A failed metadata query does not give null;
// it shows only on the error stack.
TARVO_track_t *TARVO_Get_Trackmetadata(TARVO_mtpdevice_t *device, uint32_t const trackid) {
  PTPParams *params = params_of(device);
  ensure_cache(device);
  long const i = find_object_index(device, trackid);
  if (i < 0) return nullptr;
  PTPObjectInfo const *oi = &params->objectinfo[i];
  if (!is_track_object(device, oi)) return nullptr;

  TARVO_track_t *track = new_track_record(trackid, oi);
  if (track == nullptr) return nullptr;
  // Here the rule runs before the metadata query, so a rejected object costs no request, and an
  // accepted Ogg file is queried under its corrected type.
  track = keep_track_after_ogg_rule(device, track);
  if (track == nullptr) return nullptr;
  get_track_metadata(device, track);
  return track;
}
