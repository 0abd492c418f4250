// Commands whose answer went missing.
//
// When the response to a command that changes the device times out or arrives garbled, the
// device may or may not have carried the command out. Nothing is assumed either way: the device
// is asked about the object concerned, and the caller and the cache are told what it holds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "errorstack.h"
#include "lost-answers.h"

namespace {

void lost_entry(TARVO_mtpdevice_t *device, char const *who, char const *what) {
  char text[256];
  snprintf(text, sizeof text, "%s: %s", who, what);
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL, text);
}

// True when the object the device describes is the one that was announced: the same name, or,
// for an object announced without one, the same format and size.
bool is_announced(PTPObjectInfo const &oi, char const *name, uint16_t format, uint64_t size) {
  if (name != nullptr) return oi.Filename != nullptr && strcmp(oi.Filename, name) == 0;
  uint32_t const small = size >= 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(size);
  return oi.ObjectFormat == format && oi.ObjectCompressedSize == small;
}

}  // namespace

void settle_lost_announcement(TARVO_mtpdevice_t *device, char const *who, uint32_t store,
                              uint32_t parent, char const *name, uint16_t format, uint64_t size) {
  PTPParams *params = params_of(device);
  uint32_t const folder = parent == 0xffffffffu ? 0 : parent;
  // On a device opened lazily, objects of a folder not read whole are not in the cache either:
  // a new one cannot be told from them, and none is taken away.
  if (!folder_read_whole(device, store, folder)) {
    lost_entry(device, who,
               "the device's answer to the announcement was lost; an object it may have made "
               "cannot be told from the folder's others and may remain on the device.");
    return;
  }
  PTPObjectHandles found = {0, nullptr};
  uint16_t ret = ptp_getobjecthandles(params, store != 0 ? store : 0xffffffffu, 0,
                                      folder != 0 ? folder : 0xffffffffu, &found);
  if (ret != PTP_RC_OK) {
    char text[256];
    snprintf(text, sizeof text,
             "%s: the device's answer to the announcement was lost, and the folder could not be "
             "searched for the object it may have made.",
             who);
    add_ptp_error_to_errorstack(device, ret, text);
    return;
  }
  // Only objects the cache does not know can be new; each is described once.
  uint32_t made = 0;
  for (uint32_t i = 0; i < found.n && made == 0; i++) {
    uint32_t const h = found.Handler[i];
    if (h == 0 || h == 0xffffffffu || cached_object_index(device, h) >= 0) continue;
    PTPObjectInfo oi;
    memset(&oi, 0, sizeof oi);
    if (ptp_getobjectinfo(params, h, &oi) == PTP_RC_OK && is_announced(oi, name, format, size))
      made = h;
    ptp_free_objectinfo(&oi);
  }
  free(found.Handler);
  if (made == 0) {
    lost_entry(device, who,
               "the device's answer to the announcement was lost; the device made no new object.");
    return;
  }
  // Its data never went out: the object would be a stub, which no failed send leaves behind.
  ret = ptp_deleteobject(params, made, 0);
  if (ret == PTP_RC_OK) forget_deleted_object(device, made);
  if (ret != PTP_RC_OK) {
    char text[256];
    snprintf(text, sizeof text,
             "%s: the device's answer to the announcement was lost; the object 0x%08x it made "
             "could not be deleted and remains on the device.",
             who, made);
    add_ptp_error_to_errorstack(device, ret, text);
    return;
  }
  lost_entry(device, who,
             "the device's answer to the announcement was lost; the object it made was deleted "
             "again.");
}

int settle_lost_data(TARVO_mtpdevice_t *device, char const *who, uint32_t handle, uint64_t size) {
  PTPParams *params = params_of(device);
  PTPObjectInfo oi;
  memset(&oi, 0, sizeof oi);
  uint16_t ret = ptp_getobjectinfo(params, handle, &oi);
  uint64_t held = oi.ObjectCompressedSize;
  ptp_free_objectinfo(&oi);
  if (ret == PTP_RC_InvalidObjectHandle) {
    lost_entry(device, who,
               "the device's answer to the object's data was lost, and the device no longer has "
               "the object.");
    return -1;
  }
  if (ret == PTP_RC_OK && held == 0xffffffffu && size >= 0xffffffffull) {
    // The 32-bit field only says "4 GiB or more"; the property has the whole size.
    PTPPropertyValue value;
    memset(&value, 0, sizeof value);
    ret =
        ptp_operation_issupported(params, PTP_OC_MTP_GetObjectPropValue)
            ? ptp_mtp_getobjectpropvalue(params, handle, PTP_OPC_ObjectSize, &value, PTP_DTC_UINT64)
            : PTP_RC_OperationNotSupported;
    held = value.u64;
  }
  if (ret != PTP_RC_OK) {
    char text[256];
    snprintf(text, sizeof text,
             "%s: the device's answer to the object's data was lost, and the device could not say "
             "whether it holds the whole object.",
             who);
    add_ptp_error_to_errorstack(device, ret, text);
    return 0;
  }
  if (held != size) {
    lost_entry(device, who,
               "the device's answer to the object's data was lost, and the device does not hold "
               "the whole object.");
    return 0;
  }
  lost_entry(device, who,
             "the device's answer to the object's data was lost, but the device holds the whole "
             "object.");
  return 1;
}

namespace {

// Whether two values of a type are the same: texts by their characters (null is the empty
// text), integers by their own width, arrays element by element.
bool same_value(uint16_t type, PTPPropertyValue const *a, PTPPropertyValue const *b) {
  if (type == PTP_DTC_STR) {
    char const *x = a->str != nullptr ? a->str : "";
    char const *y = b->str != nullptr ? b->str : "";
    return strcmp(x, y) == 0;
  }
  if (type >= PTP_DTC_AINT8 && type <= PTP_DTC_AUINT64) {
    uint32_t const n = ptp_array_count(a);
    if (n != ptp_array_count(b)) return false;
    uint16_t const element = static_cast<uint16_t>(type & ~PTP_DTC_ARRAY_MASK);
    for (uint32_t i = 0; i < n; i++)
      if (!same_value(element, &ptp_array_values(a)[i], &ptp_array_values(b)[i])) return false;
    return true;
  }
  uint64_t x = 0, y = 0;
  return ptp_integer_value(a, type, &x) && ptp_integer_value(b, type, &y) && x == y;
}

// What a read-back found, as the entry of a write whose answer was lost: 0 when the device holds
// the value sent, else -1.
int report_read_back(TARVO_mtpdevice_t *device, char const *who, char const *holder, uint16_t ret,
                     bool same) {
  char text[320];
  if (ret != PTP_RC_OK) {
    snprintf(text, sizeof text,
             "%s: the device's answer was lost, and the device could not say which value the %s "
             "holds.",
             who, holder);
    add_ptp_error_to_errorstack(device, ret, text);
    return -1;
  }
  snprintf(text, sizeof text,
           same ? "%s: the device's answer was lost, but the %s holds the new value."
                : "%s: the device's answer was lost, and the %s keeps its old value.",
           who, holder);
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL, text);
  return same ? 0 : -1;
}

}  // namespace

int settle_lost_object_value(TARVO_mtpdevice_t *device, char const *who, uint32_t object_id,
                             uint16_t code, uint16_t type, PTPPropertyValue const *sent) {
  PTPPropertyValue held;
  memset(&held, 0, sizeof held);
  uint16_t const ret = ptp_mtp_getobjectpropvalue(params_of(device), object_id, code, &held, type);
  bool const same = ret == PTP_RC_OK && same_value(type, sent, &held);
  ptp_free_devicepropvalue(type, &held);
  return report_read_back(device, who, "object", ret, same);
}

int settle_lost_object_bytes(TARVO_mtpdevice_t *device, char const *who, uint32_t object_id,
                             uint16_t code, unsigned char const *data, uint32_t count) {
  unsigned char *held = nullptr;
  uint32_t n = 0;
  uint16_t const ret =
      ptp_mtp_getobjectpropvalue_bytes(params_of(device), object_id, code, &held, &n);
  bool const same =
      ret == PTP_RC_OK && n == count && (count == 0 || memcmp(held, data, count) == 0);
  free(held);
  return report_read_back(device, who, "object", ret, same);
}

int settle_lost_device_value(TARVO_mtpdevice_t *device, char const *who, uint16_t code,
                             uint16_t type, PTPPropertyValue const *sent) {
  PTPPropertyValue held;
  memset(&held, 0, sizeof held);
  uint16_t const ret = ptp_getdevicepropvalue(params_of(device), code, &held, type);
  bool const same = ret == PTP_RC_OK && same_value(type, sent, &held);
  ptp_free_devicepropvalue(type, &held);
  return report_read_back(device, who, "device", ret, same);
}
