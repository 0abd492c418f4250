// The property accessors and setters every other part of the library reads and writes single
// object properties through: from the property cache where it holds the object's property, else
// from the device.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "growable.h"
#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "errorstack.h"
#include "object-properties.h"
#include "lost-answers.h"

namespace {

// PTP marks an array by setting a bit on top of the element type, so one mask test covers arrays
// of every element type, such as 0x4002 for an array of 8-bit unsigned numbers. For these and for
// texts the value union holds an address, which must not be read as a number.
bool is_pointer_type(uint16_t datatype) {
  return datatype == PTP_DTC_STR || (datatype & PTP_DTC_ARRAY_MASK) != 0;
}

// An integer property value by its own data type; 0 for texts and arrays.
uint64_t integer_value(MTPProperties const *prop) {
  // The 0 set here is what comes back when the conversion writes nothing.
  uint64_t v = 0;
  ptp_integer_value(&prop->propval, prop->datatype, &v);
  return v;
}

}  // namespace

// The caller owns the returned text and frees it. NULL alone does not tell an absent text from a
// failure: only a failed copy or a failed device read adds an error entry.
char *get_string_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id) {
  if (device == nullptr || object_id == 0) return nullptr;
  PTPParams *params = params_of(device);
  MTPProperties const *prop = ptp_find_object_prop_in_cache(params, object_id, attribute_id);
  if (prop != nullptr) {
    // A cache hit is final: a cached property of another type, or one without text, gives NULL at
    // once and the device is not asked.
    if (prop->datatype != PTP_DTC_STR || prop->propval.str == nullptr) return nullptr;
    // The cached record keeps its own text, so the caller gets a copy it can free without harming
    // the cache.
    char *copy = tarvo::lib_strdup(prop->propval.str);
    if (copy == nullptr)
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                              "get_string_from_object(): out of memory.");
    return copy;
  }
  PTPPropertyValue value;
  memset(&value, 0, sizeof(value));
  uint16_t const ret =
      ptp_mtp_getobjectpropvalue(params, object_id, attribute_id, &value, PTP_DTC_STR);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "get_string_from_object(): could not get object string.");
    return nullptr;
  }
  return value.str;  // already a malloc'ed copy, or null when the device sent none
}

namespace {

// Reads an integer property of the given width: from the cache, else from the device.
template <typename T>
T get_integer(TARVO_mtpdevice_t *device, uint32_t object_id, uint16_t attribute_id, T value_default,
              uint16_t datatype, char const *message) {
  if (device == nullptr) return value_default;
  PTPParams *params = params_of(device);
  MTPProperties const *prop = ptp_find_object_prop_in_cache(params, object_id, attribute_id);
  if (prop != nullptr) {
    // A text or array where a number belongs holds a pointer, not a value. Numbers are read
    // by their own width, so a narrower value never brings in stray upper bytes.
    if (is_pointer_type(prop->datatype)) return value_default;
    // Decoding by the cached type and then casting lets widths differ: a cached 16-bit 5 read
    // through the 64-bit getter gives 5.
    return static_cast<T>(integer_value(prop));
  }
  PTPPropertyValue value;
  memset(&value, 0, sizeof(value));
  uint16_t const ret =
      ptp_mtp_getobjectpropvalue(params, object_id, attribute_id, &value, datatype);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, message);
    return value_default;
  }
  // The union member is picked by the size of T, so T and datatype must name the same width; a new
  // getter has to pass a matching pair. The default case serves the 8-byte type.
  switch (sizeof(T)) {
    case 2:
      return static_cast<T>(value.u16);
    case 4:
      return static_cast<T>(value.u32);
    default:
      return static_cast<T>(value.u64);
  }
}

// Shared end of the three setters. The value is only borrowed for the call, and refused must start
// with the setter's name and a colon, because the name is cut out of it below.
int set_value(TARVO_mtpdevice_t *device, uint32_t object_id, uint16_t attribute_id,
              PTPPropertyValue *value, uint16_t datatype, char const *unsupported,
              char const *refused) {
  PTPParams *params = params_of(device);
  if (!ptp_operation_issupported(params, PTP_OC_MTP_SetObjectPropValue)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, unsupported);
    return -1;
  }
  uint16_t const ret = ptp_mtp_setobjectpropvalue(params, object_id, attribute_id, value, datatype);
  if (ret != PTP_RC_OK) {
    // The entry is added before the lost answer is looked into, so callers must judge success by
    // the return value and not by the error stack.
    add_ptp_error_to_errorstack(device, ret, refused);
    // Only the answer went missing: the device is asked what the object holds now.
    if (answer_lost(ret)) {
      char who[64];
      // Takes the text before the first colon: "set_object_u32(): could not..." gives the 16
      // characters "set_object_u32()". Without a colon the whole message would be used, cut to fit
      // the buffer.
      snprintf(who, sizeof who, "%.*s", static_cast<int>(strcspn(refused, ":")), refused);
      // The sent value goes along with its type, and the result of this check becomes the setter's
      // own.
      return settle_lost_object_value(device, who, object_id, attribute_id, datatype, value);
    }
    return -1;
  }
  return 0;
}

}  // namespace

// The default also comes back for a null device and for a cached text or array, without an error
// entry, so choose one that cannot be mistaken for a real value.
uint64_t get_u64_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint64_t const value_default) {
  return get_integer<uint64_t>(
      device, object_id, attribute_id, value_default, PTP_DTC_UINT64,
      "get_u64_from_object(): could not get unsigned 64bit integer from object.");
}

uint32_t get_u32_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint32_t const value_default) {
  return get_integer<uint32_t>(
      device, object_id, attribute_id, value_default, PTP_DTC_UINT32,
      "get_u32_from_object(): could not get unsigned 32bit integer from object.");
}

uint16_t get_u16_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint16_t const value_default) {
  return get_integer<uint16_t>(
      device, object_id, attribute_id, value_default, PTP_DTC_UINT16,
      "get_u16_from_object(): could not get unsigned 16bit integer from object.");
}

// Only a null text is turned away here; an empty one is passed on as a value to set.
int set_object_string(TARVO_mtpdevice_t *device, uint32_t const object_id,
                      uint16_t const attribute_id, char const *const string) {
  if (device == nullptr || string == nullptr) return -1;
  PTPPropertyValue value;
  memset(&value, 0, sizeof(value));
  // The union's text member is not const, hence the cast. The text stays the caller's and is not
  // freed here.
  value.str = const_cast<char *>(string);
  return set_value(device, object_id, attribute_id, &value, PTP_DTC_STR,
                   "set_object_string(): could not set object string: "
                   "PTP_OC_MTP_SetObjectPropValue not supported.",
                   "set_object_string(): could not set object string.");
}

int set_object_u32(TARVO_mtpdevice_t *device, uint32_t const object_id, uint16_t const attribute_id,
                   uint32_t const value) {
  if (device == nullptr) return -1;
  PTPPropertyValue v;
  memset(&v, 0, sizeof(v));
  // The member filled must match the type code passed below, since that code tells the PTP layer
  // which member to send.
  v.u32 = value;
  return set_value(device, object_id, attribute_id, &v, PTP_DTC_UINT32,
                   "set_object_u32(): could not set unsigned 32bit integer property: "
                   "PTP_OC_MTP_SetObjectPropValue not supported.",
                   "set_object_u32(): could not set unsigned 32bit integer property.");
}

int set_object_u16(TARVO_mtpdevice_t *device, uint32_t const object_id, uint16_t const attribute_id,
                   uint16_t const value) {
  if (device == nullptr) return -1;
  PTPPropertyValue v;
  memset(&v, 0, sizeof(v));
  // Only two bytes of the union are filled; the memset before keeps the rest zero.
  v.u16 = value;
  return set_value(device, object_id, attribute_id, &v, PTP_DTC_UINT16,
                   "set_object_u16(): could not set unsigned 16bit integer property: "
                   "PTP_OC_MTP_SetObjectPropValue not supported.",
                   "set_object_u16(): could not set unsigned 16bit integer property.");
}
