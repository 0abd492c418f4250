// Dates of objects: reading an object's modification and creation times from what the cache
// holds, setting its modification time, and the time sends give new objects.
//
// The cache holds dates in two places: the DateModified and DateCreated properties where the
// device gave property lists, and the ObjectInfo's two date fields. A property the cache holds
// for the object wins, since it is what the device listed; otherwise the ObjectInfo's field says
// it (0 there: the device gave none). A modification time is written as DateModified, in local
// time without a zone, which devices read as local time and the library reads back the same.
#include "object-times.h"

#include <stdlib.h>
#include <string.h>

#include "object-cache.h"
#include "phone-extensions.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "errorstack.h"
#include "lost-answers.h"
#include "metadata.h"
#include "growable.h"

namespace {

char const kGetTimes[] = "TARVO_Get_Object_Times";
char const kSetModified[] = "TARVO_Set_Object_Modified";

// A date as the device gave it; mktime's failure reads as no date.
time_t date_of(time_t when) {
  return when == static_cast<time_t>(-1) ? 0 : when;
}

// Checks that the object's format has a DateModified the device lets be set. 0, or -1 with an
// entry.
int modified_settable(TARVO_mtpdevice_t *device, uint16_t ofc) {
  PropDescHolder holder;
  uint32_t count = 0;
  uint16_t const *codes = nullptr;
  uint16_t ret = session_objectpropssupported(device, ofc, &count, &codes, &holder);
  if (ret != PTP_RC_OK) {
    extension_ptp_failure(device, ret, kSetModified, "could not get supported object properties.");
    return -1;
  }
  bool listed = false;
  for (uint32_t i = 0; i < count && !listed; i++) listed = codes[i] == PTP_OPC_DateModified;
  if (!listed) {
    extension_failure(device, TARVO_ERROR_GENERAL, kSetModified,
                      "the device keeps no modification time for objects of format 0x%04x.", ofc);
    return -1;
  }
  PTPObjectPropDesc const *opd = nullptr;
  ret = session_objectpropdesc(device, PTP_OPC_DateModified, ofc, &opd, &holder);
  if (ret != PTP_RC_OK) {
    extension_ptp_failure(device, ret, kSetModified, "could not get property description.");
    return -1;
  }
  if (!opd->GetSet || opd->DataType != PTP_DTC_STR) {
    extension_failure(device, TARVO_ERROR_GENERAL, kSetModified,
                      "the device does not let the modification time be set.");
    return -1;
  }
  return 0;
}

// Writes the text as the object's DateModified, in the way the device writes properties.
uint16_t write_modified(TARVO_mtpdevice_t *device, uint32_t id, char *text) {
  PTPParams *params = params_of(device);
  PTPPropertyValue value;
  memset(&value, 0, sizeof value);
  value.str = text;
  if (!device_writes_proplists(device))
    return ptp_mtp_setobjectpropvalue(params, id, PTP_OPC_DateModified, &value, PTP_DTC_STR);
  MTPProperties prop;
  memset(&prop, 0, sizeof prop);
  prop.property = PTP_OPC_DateModified;
  prop.datatype = PTP_DTC_STR;
  prop.ObjectHandle = id;
  prop.propval = value;
  return ptp_mtp_setobjectproplist(params, &prop, 1);
}

}  // namespace

time_t send_modified_time(TARVO_mtpdevice_t const *device) {
  DeviceExtension const *ext = extension_of(device);
  return ext != nullptr ? ext->send_modified : 0;
}

char *modification_stamp(TARVO_mtpdevice_t const *device) {
  time_t const when = send_modified_time(device);
  if (when == 0) return get_iso8601_stamp();
  char text[32];
  return ptp_pack_PTPTIME(when, text, sizeof text) ? tarvo::lib_strdup(text) : nullptr;
}

int TARVO_Get_Object_Times(TARVO_mtpdevice_t *device, uint32_t id, time_t *modified,
                           time_t *created) {
  if (device == nullptr) return -1;
  if (modified == nullptr && created == nullptr) {
    extension_failure(device, TARVO_ERROR_GENERAL, kGetTimes,
                      "Bad arguments, modified and created were NULL.");
    return -1;
  }
  PTPObjectInfo *oi = known_object(device, kGetTimes, id);
  if (oi == nullptr) return -1;
  time_t when[2] = {date_of(oi->ModificationDate), date_of(oi->CaptureDate)};
  MTPProperties const *begin = nullptr;
  MTPProperties const *end = nullptr;
  if (cached_properties(device, id, &begin, &end)) {
    for (MTPProperties const *p = begin; p < end; ++p) {
      int const which = p->property == PTP_OPC_DateModified  ? 0
                        : p->property == PTP_OPC_DateCreated ? 1
                                                             : -1;
      if (which < 0 || p->datatype != PTP_DTC_STR) continue;
      time_t const listed = date_of(ptp_unpack_PTPTIME(p->propval.str));
      if (listed != 0) when[which] = listed;
    }
  }
  if (modified != nullptr) *modified = when[0];
  if (created != nullptr) *created = when[1];
  return 0;
}

int TARVO_Set_Object_Modified(TARVO_mtpdevice_t *device, uint32_t id, time_t modified) {
  if (device == nullptr) return -1;
  if (TARVO_Device_Offers(device, TARVO_OFFERS_SET_MODIFIED) != 1) {
    extension_failure(device, TARVO_ERROR_GENERAL, kSetModified,
                      "the device takes no modification times.");
    return -1;
  }
  PTPObjectInfo *oi = known_object(device, kSetModified, id);
  if (oi == nullptr) return -1;
  char text[32];
  if (!ptp_pack_PTPTIME(modified, text, sizeof text)) {
    extension_failure(device, TARVO_ERROR_GENERAL, kSetModified,
                      "the time has no local date and time.");
    return -1;
  }
  if (modified_settable(device, oi->ObjectFormat) != 0) return -1;
  uint16_t const ret = write_modified(device, id, text);
  if (ret != PTP_RC_OK) {
    extension_ptp_failure(device, ret, kSetModified,
                          "could not set the modification time of object 0x%08x.", id);
    PTPPropertyValue sent;
    memset(&sent, 0, sizeof sent);
    sent.str = text;
    if (!answer_lost(ret) ||
        settle_lost_object_value(device, "TARVO_Set_Object_Modified()", id, PTP_OPC_DateModified,
                                 PTP_DTC_STR, &sent) != 0)
      return -1;
  }
  // The cache takes the time the device now gives the object.
  uint16_t const back = reread_object(device, id, false);
  if (back != PTP_RC_OK) {
    // What the cache held of it is old: the listings ask the device for it again.
    forget_object_info(device, id);
    extension_ptp_failure(device, back, kSetModified,
                          "could not read object 0x%08x back; the listings ask for it again.", id);
  }
  return 0;
}

int TARVO_Set_Send_Modified(TARVO_mtpdevice_t *device, time_t modified) {
  if (device == nullptr) return -1;
  DeviceExtension *ext = extension_of(device);
  if (ext == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Set_Send_Modified(): the device was not opened by the library.");
    return -1;
  }
  ext->send_modified = modified;
  return 0;
}
