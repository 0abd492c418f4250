// Writing metadata of objects that exist on the device: a track's fields, the file name of any
// object, the value fitting of numeric properties, and the session's memory of which properties
// a format supports and how each is described.
//
// A device writes properties either all at once (SetObjectPropList, where the device lists it
// and is not known to mishandle it) or one at a time (SetObjectPropValue).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "growable.h"
#include "object-cache.h"
#include "object-times.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "records.h"
#include "errorstack.h"
#include "object-properties.h"
#include "lost-answers.h"
#include "device-link.h"
#include "metadata.h"
#include "unicode.h"

using tarvo::Growable;

namespace {

// ---- the session's property descriptions ----
//
// What a format supports and how a property is described do not change while a session is
// open, and real devices spend 10-50 ms on every question, so the answers are kept from the
// first successful question to the release. Refusals are not kept: the next caller asks again.

struct SupportedEntry {
  uint16_t ofc;
  uint32_t n;
  uint16_t *codes;
};

struct DescEntry {
  uint16_t opc;
  uint16_t ofc;
  PTPObjectPropDesc desc;
};

}  // namespace

struct PropDescCache {
  Growable<SupportedEntry> supported;
  Growable<DescEntry> descs;
};

PropDescHolder::PropDescHolder() : codes(nullptr), desc_held(false) {
  memset(&desc, 0, sizeof desc);
}

PropDescHolder::~PropDescHolder() {
  free(codes);
  if (desc_held) ptp_free_objectpropdesc(&desc);
}

namespace {

// The device's record, made at the first question; null when it has none (no extension record,
// or no memory for one): its answers are then held for the caller.
PropDescCache *cache_of(TARVO_mtpdevice_t *device) {
  DeviceExtension *ext = extension_of(device);
  if (ext == nullptr) return nullptr;
  if (ext->propdescs == nullptr) {
    void *mem = tarvo::lib_calloc(1, sizeof(PropDescCache));
    if (mem != nullptr) ext->propdescs = new (mem) PropDescCache();
  }
  return ext->propdescs;
}

}  // namespace

uint16_t session_objectpropssupported(TARVO_mtpdevice_t *device, uint16_t ofc, uint32_t *propnum,
                                      uint16_t const **props, PropDescHolder *holder) {
  *propnum = 0;
  *props = nullptr;
  PropDescCache *cache = cache_of(device);
  for (size_t i = 0; cache != nullptr && i < cache->supported.size(); ++i) {
    if (cache->supported[i].ofc == ofc) {
      *propnum = cache->supported[i].n;
      *props = cache->supported[i].codes;
      return PTP_RC_OK;
    }
  }
  uint32_t n = 0;
  uint16_t *codes = nullptr;
  uint16_t const ret = ptp_mtp_getobjectpropssupported(params_of(device), ofc, &n, &codes);
  if (ret != PTP_RC_OK) {
    free(codes);
    return ret;
  }
  if (codes == nullptr) n = 0;
  if (cache == nullptr || !cache->supported.push_back(SupportedEntry{ofc, n, codes})) {
    free(holder->codes);
    holder->codes = codes;
  }
  *propnum = n;
  *props = codes;
  return PTP_RC_OK;
}

uint16_t session_objectpropdesc(TARVO_mtpdevice_t *device, uint16_t opc, uint16_t ofc,
                                PTPObjectPropDesc const **desc, PropDescHolder *holder) {
  *desc = nullptr;
  PropDescCache *cache = cache_of(device);
  for (size_t i = 0; cache != nullptr && i < cache->descs.size(); ++i) {
    if (cache->descs[i].opc == opc && cache->descs[i].ofc == ofc) {
      *desc = &cache->descs[i].desc;
      return PTP_RC_OK;
    }
  }
  DescEntry entry;
  memset(&entry, 0, sizeof entry);
  entry.opc = opc;
  entry.ofc = ofc;
  uint16_t const ret = ptp_mtp_getobjectpropdesc(params_of(device), opc, ofc, &entry.desc);
  if (ret != PTP_RC_OK) {
    ptp_free_objectpropdesc(&entry.desc);
    return ret;
  }
  if (cache != nullptr && cache->descs.push_back(entry)) {
    *desc = &cache->descs.back().desc;
  } else {
    if (holder->desc_held) ptp_free_objectpropdesc(&holder->desc);
    holder->desc = entry.desc;
    holder->desc_held = true;
    *desc = &holder->desc;
  }
  return PTP_RC_OK;
}

void free_propdesc_cache(PropDescCache *cache) {
  if (cache == nullptr) return;
  for (size_t k = 0; k < cache->supported.size(); ++k) free(cache->supported[k].codes);
  for (size_t k = 0; k < cache->descs.size(); ++k) ptp_free_objectpropdesc(&cache->descs[k].desc);
  cache->~PropDescCache();
  free(cache);
}

// ---- value fitting and the time stamp ----

namespace {

// Fits a value to the range or enumeration a property description gives; `field` picks the
// member of the description's values that has the value's width.
template <typename T>
T adjust_value(T val, PTPObjectPropDesc const *opd, T PTPPropertyValue::*field) {
  switch (opd->FormFlag) {
    case PTP_OPFF_Range: {
      T const min = opd->FORM.Range.MinimumValue.*field;
      T const max = opd->FORM.Range.MaximumValue.*field;
      T const step = opd->FORM.Range.StepSize.*field;
      if (val < min) return min;
      if (val > max) return max;
      // A range without a step takes every value between its ends. Steps count from the
      // minimum: a device takes only min, min + step, ... (never a value below the minimum).
      if (step == 0) return val;
      return static_cast<T>(val - (val - min) % step);
    }
    case PTP_OPFF_Enumeration: {
      uint16_t const n = opd->FORM.Enum.NumberOfValues;
      PTPPropertyValue const *values = opd->FORM.Enum.SupportedValue;
      // Nothing to choose from: the value stays.
      if (n == 0 || values == nullptr) return val;
      T bestfit = values[0].*field;
      for (uint16_t i = 0; i < n; ++i) {
        if (values[i].*field == val) return val;
        if (values[i].*field < val) bestfit = values[i].*field;
      }
      return bestfit;
    }
    default:
      return val;
  }
}

}  // namespace

uint16_t adjust_u16(uint16_t val, PTPObjectPropDesc const *opd) {
  return adjust_value(val, opd, &PTPPropertyValue::u16);
}

uint32_t adjust_u32(uint32_t val, PTPObjectPropDesc const *opd) {
  return adjust_value(val, opd, &PTPPropertyValue::u32);
}

char *get_iso8601_stamp(void) {
  time_t const now = time(nullptr);
  struct tm local;
  char stamp[64];
  if (localtime_r(&now, &local) == nullptr) return nullptr;
  if (strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S.0%z", &local) == 0) return nullptr;
  return tarvo::lib_strdup(stamp);
}

int device_writes_proplists(TARVO_mtpdevice_t *device) {
  return ptp_operation_issupported(params_of(device), PTP_OC_MTP_SetObjPropList) &&
         !(device_flags_of(device) & DEVICE_FLAG_NO_SETOBJPROPLIST);
}

// ---- track metadata ----

namespace {

char const *text_field(TARVO_track_t const *track, uint16_t code) {
  switch (code) {
    case PTP_OPC_Name:
      return track->title;
    case PTP_OPC_Artist:
      return track->artist;
    case PTP_OPC_Composer:
      return track->composer;
    case PTP_OPC_Genre:
      return track->genre;
    case PTP_OPC_AlbumName:
      return track->album;
    case PTP_OPC_OriginalReleaseDate:
      return track->date;
    default:
      return nullptr;
  }
}

bool is_text_property(uint16_t code) {
  return code == PTP_OPC_Name || code == PTP_OPC_Artist || code == PTP_OPC_Composer ||
         code == PTP_OPC_Genre || code == PTP_OPC_AlbumName || code == PTP_OPC_OriginalReleaseDate;
}

// The numeric track properties: the field's value, and whether it is 16 bits wide.
bool numeric_field(TARVO_track_t const *track, uint16_t code, uint32_t *value, bool *is_u16) {
  *is_u16 = true;
  switch (code) {
    case PTP_OPC_Rating:
      *value = track->rating;
      return true;
    case PTP_OPC_Track:
      *value = track->tracknumber;
      return true;
    case PTP_OPC_BitRateType:
      *value = track->bitratetype;
      return true;
    case PTP_OPC_NumberOfChannels:
      *value = track->nochannels;
      return true;
    default:
      break;
  }
  *is_u16 = false;
  switch (code) {
    case PTP_OPC_Duration:
      *value = track->duration;
      return true;
    case PTP_OPC_UseCount:
      *value = track->usecount;
      return true;
    case PTP_OPC_SampleRate:
      *value = track->samplerate;
      return true;
    case PTP_OPC_AudioWAVECodec:
      *value = track->wavecodec;
      return true;
    case PTP_OPC_AudioBitRate:
      *value = track->bitrate;
      return true;
    default:
      return false;
  }
}

// The entry a refused one-at-a-time write leaves, per property.
char const *write_failure_text(uint16_t code) {
  switch (code) {
    case PTP_OPC_DateModified:
      return "TARVO_Update_Track_Metadata(): could not set modification date.";
    case PTP_OPC_Name:
      return "TARVO_Update_Track_Metadata(): could not set track title.";
    case PTP_OPC_Artist:
      return "TARVO_Update_Track_Metadata(): could not set track artist name.";
    case PTP_OPC_Composer:
      return "TARVO_Update_Track_Metadata(): could not set track composer name.";
    case PTP_OPC_Genre:
      return "TARVO_Update_Track_Metadata(): could not set track genre name.";
    case PTP_OPC_OriginalReleaseDate:
      return "TARVO_Update_Track_Metadata(): could not set track release date.";
    case PTP_OPC_AlbumName:
      return "TARVO_Update_Track_Metadata(): could not set track album name.";
    case PTP_OPC_Duration:
      return "TARVO_Update_Track_Metadata(): could not set track duration.";
    case PTP_OPC_Rating:
      return "TARVO_Update_Track_Metadata(): could not set user rating.";
    case PTP_OPC_Track:
      return "TARVO_Update_Track_Metadata(): could not set track tracknumber.";
    case PTP_OPC_UseCount:
      return "TARVO_Update_Track_Metadata(): could not set use count.";
    case PTP_OPC_BitRateType:
      return "TARVO_Update_Track_Metadata(): could not set bitratetype.";
    case PTP_OPC_SampleRate:
      return "TARVO_Update_Track_Metadata(): could not set samplerate.";
    case PTP_OPC_NumberOfChannels:
      return "TARVO_Update_Track_Metadata(): could not set number of channels.";
    case PTP_OPC_AudioWAVECodec:
      return "TARVO_Update_Track_Metadata(): could not set WAVE codec.";
    case PTP_OPC_AudioBitRate:
      return "TARVO_Update_Track_Metadata(): could not set bitrate.";
    default:
      return nullptr;
  }
}

char const kDescFailed[] = "TARVO_Update_Track_Metadata(): could not get property description.";
char const kOutOfMemory[] = "TARVO_Update_Track_Metadata(): out of memory.";

// Appends one entry for the object; false when out of memory.
bool add_entry(MTPProperties **props, int *n, uint32_t handle, uint16_t code, uint16_t type,
               PTPPropertyValue value) {
  MTPProperties *prop = ptp_get_new_object_prop_entry(props, n);
  if (prop == nullptr) return false;
  prop->ObjectHandle = handle;
  prop->property = code;
  prop->datatype = type;
  prop->propval = value;
  return true;
}

bool add_text_entry(MTPProperties **props, int *n, uint32_t handle, uint16_t code,
                    char const *text) {
  PTPPropertyValue value;
  memset(&value, 0, sizeof value);
  value.str = tarvo::lib_strdup(text);
  if (value.str == nullptr) return false;
  if (!add_entry(props, n, handle, code, PTP_DTC_STR, value)) {
    free(value.str);
    return false;
  }
  return true;
}

// The properties an update may write: the modification date, the texts and the numbers of a
// track.
bool track_writes(uint16_t code) {
  uint32_t number = 0;
  bool is_u16 = false;
  TARVO_track_t none;
  memset(&none, 0, sizeof none);
  return code == PTP_OPC_DateModified || is_text_property(code) ||
         numeric_field(&none, code, &number, &is_u16);
}

// Reads the description of every property the update may write, before anything is written: a
// description the device does not give would drop that field (or the whole update could not be
// told from one that wrote everything). False, with the entry, when one is missing.
bool descriptions_readable(TARVO_mtpdevice_t *device, uint16_t ofc, uint32_t propcnt,
                           uint16_t const *supported) {
  for (uint32_t i = 0; i < propcnt; ++i) {
    if (!track_writes(supported[i])) continue;
    PTPObjectPropDesc const *opd = nullptr;
    PropDescHolder holder;
    if (session_objectpropdesc(device, supported[i], ofc, &opd, &holder) != PTP_RC_OK) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL, kDescFailed);
      return false;
    }
  }
  return true;
}

// The description of a property the track may write, or null when it is read-only. The
// descriptions were read before; one the session could not keep is asked again, and a failure
// then leaves the entry and sets *missed.
PTPObjectPropDesc const *settable_desc(TARVO_mtpdevice_t *device, uint16_t code, uint16_t ofc,
                                       PropDescHolder *holder, bool *missed) {
  PTPObjectPropDesc const *opd = nullptr;
  uint16_t const ret = session_objectpropdesc(device, code, ofc, &opd, holder);
  if (ret != PTP_RC_OK) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, kDescFailed);
    *missed = true;
    return nullptr;
  }
  return opd->GetSet ? opd : nullptr;
}

// The property-list way. 0; -1 with the reason on the error stack when nothing was written; -2
// when the list went out without a property whose description never arrived.
int update_with_proplist(TARVO_mtpdevice_t *device, TARVO_track_t const *metadata, uint16_t ofc,
                         uint32_t propcnt, uint16_t const *supported, PropDescHolder *holder) {
  bool const date_modified = !(device_flags_of(device) & DEVICE_FLAG_NO_DATE_MODIFIED);
  MTPProperties *props = nullptr;
  int nprops = 0;
  bool ok = true;
  bool missed = false;
  for (uint32_t i = 0; ok && i < propcnt; ++i) {
    uint16_t const code = supported[i];
    if (!track_writes(code)) continue;
    PTPObjectPropDesc const *opd = settable_desc(device, code, ofc, holder, &missed);
    if (opd == nullptr) continue;
    PTPPropertyValue value;
    memset(&value, 0, sizeof value);
    uint32_t number = 0;
    bool is_u16 = false;
    if (code == PTP_OPC_DateModified) {
      if (!date_modified) continue;
      value.str = modification_stamp(device);
      ok = value.str != nullptr &&
           add_entry(&props, &nprops, metadata->item_id, code, PTP_DTC_STR, value);
      if (!ok) free(value.str);
    } else if (is_text_property(code)) {
      char const *text = text_field(metadata, code);
      if (text != nullptr) ok = add_text_entry(&props, &nprops, metadata->item_id, code, text);
    } else if (numeric_field(metadata, code, &number, &is_u16)) {
      // A rating of 0 means none was given; the other numbers are sent as they are.
      if (code == PTP_OPC_Rating && number == 0) continue;
      if (is_u16)
        value.u16 = adjust_u16(static_cast<uint16_t>(number), opd);
      else
        value.u32 = adjust_u32(number, opd);
      ok = add_entry(&props, &nprops, metadata->item_id, code,
                     is_u16 ? PTP_DTC_UINT16 : PTP_DTC_UINT32, value);
    }
  }
  if (!ok) {
    ptp_destroy_object_prop_list(props, nprops);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, kOutOfMemory);
    return -1;
  }
  uint16_t const ret = ptp_mtp_setobjectproplist(params_of(device), props, nprops);
  ptp_destroy_object_prop_list(props, nprops);
  if (ret != PTP_RC_OK) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Update_Track_Metadata(): could not set object property list.");
    if (answer_lost(ret)) {
      // The device may have taken some or all of the list: the cache is read again from it.
      update_metadata_cache(device, metadata->item_id);
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "TARVO_Update_Track_Metadata(): the device's answer was lost; the "
                              "cache holds the metadata the device now describes.");
    }
    return -1;
  }
  return missed ? -2 : 0;
}

// The one-at-a-time way: every settable property is tried. 0 when every write was taken, -1
// when the device refused any (each refusal leaves its entry).
int update_one_by_one(TARVO_mtpdevice_t *device, TARVO_track_t const *metadata, uint16_t ofc,
                      uint32_t propcnt, uint16_t const *supported, PropDescHolder *holder) {
  bool const date_modified = !(device_flags_of(device) & DEVICE_FLAG_NO_DATE_MODIFIED);
  int result = 0;
  for (uint32_t i = 0; i < propcnt; ++i) {
    uint16_t const code = supported[i];
    if (!track_writes(code)) continue;
    bool missed = false;
    PTPObjectPropDesc const *opd = settable_desc(device, code, ofc, holder, &missed);
    if (missed) result = -1;
    if (opd == nullptr) continue;
    char const *failure = write_failure_text(code);
    if (failure == nullptr) continue;
    int failed = 0;
    uint32_t number = 0;
    bool is_u16 = false;
    if (code == PTP_OPC_DateModified) {
      if (!date_modified) continue;
      char *stamp = modification_stamp(device);
      if (stamp == nullptr) {
        add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, kOutOfMemory);
        result = -1;
        continue;
      }
      failed = set_object_string(device, metadata->item_id, code, stamp);
      free(stamp);
    } else if (is_text_property(code)) {
      // A text the caller left out stays as it is on the device.
      char const *text = text_field(metadata, code);
      if (text == nullptr) continue;
      failed = set_object_string(device, metadata->item_id, code, text);
    } else if (numeric_field(metadata, code, &number, &is_u16)) {
      if (number == 0 && code != PTP_OPC_UseCount) continue;
      if (is_u16)
        failed = set_object_u16(device, metadata->item_id, code,
                                adjust_u16(static_cast<uint16_t>(number), opd));
      else
        failed = set_object_u32(device, metadata->item_id, code, adjust_u32(number, opd));
    }
    if (failed) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL, failure);
      result = -1;
    }
  }
  return result;
}

}  // namespace

int prepare_track_update(TARVO_mtpdevice_t *device, uint16_t ofc,
                         tarvo::Growable<uint16_t> *codes) {
  uint32_t propcnt = 0;
  uint16_t const *supported = nullptr;
  PropDescHolder holder;
  if (session_objectpropssupported(device, ofc, &propcnt, &supported, &holder) != PTP_RC_OK) {
    add_error_to_errorstack(
        device, TARVO_ERROR_GENERAL,
        "TARVO_Update_Track_Metadata(): could not retrieve supported object properties.");
    return -1;
  }
  // Copied: the session's answers hold only until its next question.
  for (uint32_t i = 0; i < propcnt; ++i) {
    if (!codes->push_back(supported[i])) {
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, kOutOfMemory);
      return -1;
    }
  }
  return descriptions_readable(device, ofc, propcnt, codes->data()) ? 0 : -1;
}

int TARVO_Update_Track_Metadata(TARVO_mtpdevice_t *device, TARVO_track_t const *const metadata) {
  if (device == nullptr) return -1;
  if (metadata == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Update_Track_Metadata(): Bad arguments, metadata was NULL.");
    return -1;
  }
  PTPParams *params = params_of(device);
  uint16_t const ofc = map_tarvo_type_to_ptp_type(metadata->filetype);
  tarvo::Growable<uint16_t> codes;
  if (prepare_track_update(device, ofc, &codes) != 0) return -1;
  uint32_t const propcnt = static_cast<uint32_t>(codes.size());
  uint16_t const *supported = codes.data();
  PropDescHolder holder;
  int result;
  if (device_writes_proplists(device)) {
    result = update_with_proplist(device, metadata, ofc, propcnt, supported, &holder);
    if (result == -1) return -1;
    if (result == -2) result = -1;
  } else if (ptp_operation_issupported(params, PTP_OC_MTP_SetObjectPropValue)) {
    result = update_one_by_one(device, metadata, ofc, propcnt, supported, &holder);
  } else {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Update_Track_Metadata(): Your device doesn't seem to support "
                            "any known way of setting metadata.");
    return -1;
  }
  update_metadata_cache(device, metadata->item_id);
  return result;
}

// ---- renaming ----

namespace {

// After the answer to a rename was lost: asks the device for the object's name and brings the
// cache to what the device holds. 0 when the device holds the name sent, else -1; an entry either
// way.
int settle_lost_rename(TARVO_mtpdevice_t *device, uint32_t object_id, char const *sent) {
  PTPObjectInfo oi;
  memset(&oi, 0, sizeof oi);
  uint16_t const ret = ptp_getobjectinfo(params_of(device), object_id, &oi);
  bool const renamed = ret == PTP_RC_OK && oi.Filename != nullptr && strcmp(oi.Filename, sent) == 0;
  ptp_free_objectinfo(&oi);
  if (ret != PTP_RC_OK) {
    // The cache keeps the name it had: what the device holds is unknown.
    add_ptp_error_to_errorstack(device, ret,
                                "set_object_filename(): the device's answer was lost, and the "
                                "device could not say which name the object holds.");
    return -1;
  }
  update_metadata_cache(device, object_id);
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                          renamed ? "set_object_filename(): the device's answer was lost, but the "
                                    "object holds the new name."
                                  : "set_object_filename(): the device's answer was lost, and the "
                                    "object keeps its old name.");
  return renamed ? 0 : -1;
}

}  // namespace

int set_object_filename(TARVO_mtpdevice_t *device, uint32_t object_id, uint16_t ptp_type,
                        char const **newname_ptr) {
  PTPParams *params = params_of(device);
  if (newname_ptr == nullptr || *newname_ptr == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "set_object_filename(): Bad arguments, the new name was NULL.");
    return -1;
  }
  PTPObjectPropDesc const *opd = nullptr;
  PropDescHolder holder;
  if (session_objectpropdesc(device, PTP_OPC_ObjectFileName, ptp_type, &opd, &holder) !=
      PTP_RC_OK) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "set_object_filename(): could not get property description.");
    return -1;
  }
  if (!opd->GetSet) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "set_object_filename():  property is not settable.");
    return -1;
  }
  char *newname = tarvo::lib_strdup(*newname_ptr);
  if (newname == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "set_object_filename(): out of memory.");
    return -1;
  }
  if (device_flags_of(device) & DEVICE_FLAG_ASCII_FILENAMES) strip_7bit_from_utf8(newname);
  // A name that cannot travel whole would reach the device empty.
  if (!ptp_string_encodes_whole(params, newname)) {
    free(newname);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "set_object_filename(): the new name cannot be sent to the device.");
    return -1;
  }

  if (device_writes_proplists(device)) {
    MTPProperties *props = nullptr;
    int nprops = 0;
    PTPPropertyValue value;
    memset(&value, 0, sizeof value);
    value.str = newname;
    if (!add_entry(&props, &nprops, object_id, PTP_OPC_ObjectFileName, PTP_DTC_STR, value)) {
      free(newname);
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                              "set_object_filename(): out of memory.");
      return -1;
    }
    // The list's entry owns the text now; the name is kept for a lost answer.
    char const *sent = props[0].propval.str;
    uint16_t const ret = ptp_mtp_setobjectproplist(params, props, nprops);
    int result = 0;
    if (ret != PTP_RC_OK) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "set_object_filename():  could not set object property list.");
      result = answer_lost(ret) ? settle_lost_rename(device, object_id, sent) : -1;
    }
    // The answer says the device took the name.
    if (ret == PTP_RC_OK) note_renamed(device, object_id, sent);
    ptp_destroy_object_prop_list(props, nprops);
    if (result != 0 || ret != PTP_RC_OK) return result;
  } else if (ptp_operation_issupported(params, PTP_OC_MTP_SetObjectPropValue)) {
    PTPPropertyValue value;
    memset(&value, 0, sizeof value);
    value.str = newname;
    uint16_t const ret =
        ptp_mtp_setobjectpropvalue(params, object_id, PTP_OPC_ObjectFileName, &value, PTP_DTC_STR);
    int result = 0;
    if (ret != PTP_RC_OK) {
      add_ptp_error_to_errorstack(device, ret, "set_object_string(): could not set object string.");
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "set_object_filename():  could not set object filename.");
      result = answer_lost(ret) ? settle_lost_rename(device, object_id, newname) : -1;
    }
    if (ret == PTP_RC_OK) note_renamed(device, object_id, newname);
    free(newname);
    if (result != 0 || ret != PTP_RC_OK) return result;
  } else {
    free(newname);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "set_object_filename():  your device doesn't seem to support any "
                            "known way of setting metadata.");
    return -1;
  }
  return 0;
}

namespace {

// Renames the object and, on success, puts a copy of newname (as the caller gave it) into *field.
int rename_record(TARVO_mtpdevice_t *device, uint32_t id, uint16_t ofc, char **field,
                  char const *newname) {
  // The copy is made first, so that a rename the device took is never reported as failed.
  char *copy = newname != nullptr ? tarvo::lib_strdup(newname) : nullptr;
  if (newname != nullptr && copy == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "set_object_filename(): out of memory.");
    return -1;
  }
  int const ret = set_object_filename(device, id, ofc, &newname);
  if (ret != 0) {
    free(copy);
    return ret;
  }
  free(*field);
  *field = copy;
  return 0;
}

// False, with the text on the error stack, when the record is missing (or the device).
bool record_given(TARVO_mtpdevice_t *device, void const *record, char const *text) {
  if (device == nullptr) return false;
  if (record != nullptr) return true;
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL, text);
  return false;
}

}  // namespace

int TARVO_Set_Object_Filename(TARVO_mtpdevice_t *device, uint32_t object_id, char const *newname) {
  if (device == nullptr) return -1;
  // Only the object's format is needed: its cached ObjectInfo says it, and no question about its
  // size goes to the device, nor about the objects renamed before.
  PTPObjectInfo const *oi = find_object_to_rename(device, object_id);
  if (oi == nullptr || object_unread(oi)) {
    add_error_to_errorstack(
        device, TARVO_ERROR_GENERAL,
        "TARVO_Set_Object_Filename(): could not get file metadata for target object.");
    return -1;
  }
  uint16_t const format = map_tarvo_type_to_ptp_type(map_ptp_type_to_tarvo_type(oi->ObjectFormat));
  char const *name = newname;
  return set_object_filename(device, object_id, format, &name);
}

int TARVO_Set_File_Name(TARVO_mtpdevice_t *device, TARVO_file_t *file, char const *newname) {
  if (!record_given(device, file, "TARVO_Set_File_Name(): Bad arguments, file was NULL."))
    return -1;
  return rename_record(device, file->item_id, map_tarvo_type_to_ptp_type(file->filetype),
                       &file->filename, newname);
}

int TARVO_Set_Track_Name(TARVO_mtpdevice_t *device, TARVO_track_t *track, char const *newname) {
  if (!record_given(device, track, "TARVO_Set_Track_Name(): Bad arguments, track was NULL."))
    return -1;
  return rename_record(device, track->item_id, map_tarvo_type_to_ptp_type(track->filetype),
                       &track->filename, newname);
}

int TARVO_Set_Folder_Name(TARVO_mtpdevice_t *device, TARVO_folder_t *folder, char const *newname) {
  if (!record_given(device, folder, "TARVO_Set_Folder_Name(): Bad arguments, folder was NULL."))
    return -1;
  return rename_record(device, folder->folder_id, PTP_OFC_Association, &folder->name, newname);
}

int TARVO_Set_Album_Name(TARVO_mtpdevice_t *device, TARVO_album_t *album, char const *newname) {
  if (!record_given(device, album, "TARVO_Set_Album_Name(): Bad arguments, album was NULL."))
    return -1;
  return rename_record(device, album->album_id, PTP_OFC_MTP_AbstractAudioAlbum, &album->name,
                       newname);
}

int TARVO_Set_Playlist_Name(TARVO_mtpdevice_t *device, TARVO_playlist_t *playlist,
                            char const *newname) {
  if (!record_given(device, playlist,
                    "TARVO_Set_Playlist_Name(): Bad arguments, playlist was NULL."))
    return -1;
  return rename_record(device, playlist->playlist_id, PTP_OFC_MTP_AbstractAudioVideoPlaylist,
                       &playlist->name, newname);
}
