// What the phone extensions share, and the question which of them a device offers.
#include "phone-extensions.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "object-cache.h"
#include "tarvo-internal.h"
#include "errorstack.h"
#include "device-link.h"
#include "metadata.h"

namespace {

// Pushes "<who>(): <what>": a PTP error pair of ret when ptp, else one entry of the number.
void push_entry(TARVO_mtpdevice_t *device, bool ptp, uint16_t ret, TARVO_error_number_t number,
                char const *who, char const *what, va_list args) {
  // The prefix and message share this fixed buffer and a longer text is cut at its end, so an
  // entry holds at most 319 characters.
  char text[320];
  int const head = snprintf(text, sizeof text, "%s(): ", who);
  // snprintf returns the length the prefix needs, even when it was cut, so the test keeps the
  // message from starting outside the buffer. For "TARVO_Truncate_Object" head is 25, which leaves
  // 295 bytes for the message and its terminator.
  if (head > 0 && static_cast<size_t>(head) < sizeof text)
    vsnprintf(text + head, sizeof text - static_cast<size_t>(head), what, args);
  if (ptp)
    add_ptp_error_to_errorstack(device, ret, text);
  else
    add_error_to_errorstack(device, number, text);
}

}  // namespace

bool offers_operation(TARVO_mtpdevice_t *device, uint16_t code) {
  return ptp_operation_issupported(params_of(device), code) != 0;
}

void extension_failure(TARVO_mtpdevice_t *device, TARVO_error_number_t number, char const *who,
                       char const *what, ...) {
  va_list args;
  va_start(args, what);
  push_entry(device, false, 0, number, who, what, args);
  va_end(args);
}

void extension_ptp_failure(TARVO_mtpdevice_t *device, uint16_t ret, char const *who,
                           char const *what, ...) {
  va_list args;
  va_start(args, what);
  // The error number only fills the parameter: with ptp true, push_entry reports ret instead.
  push_entry(device, true, ret, TARVO_ERROR_PTP_LAYER, who, what, args);
  va_end(args);
}

PTPObjectInfo *known_object(TARVO_mtpdevice_t *device, char const *who, uint32_t id) {
  // The two reserved handles are sorted out before the lookup, so find_object_info never gets
  // them.
  PTPObjectInfo *oi = id != 0 && id != 0xFFFFFFFFu ? find_object_info(device, id) : nullptr;
  // An entry that is still unread counts as unknown, so callers can rely on the fields of what
  // they get back.
  if (oi == nullptr || object_unread(oi)) {
    extension_failure(device, TARVO_ERROR_GENERAL, who, "no object 0x%08x is known.", id);
    return nullptr;
  }
  return oi;
}

PTPObjectInfo *object_with_data(TARVO_mtpdevice_t *device, char const *who, uint32_t id) {
  PTPObjectInfo *oi = known_object(device, who, id);
  // known_object has already pushed the entry, so a second one here would report the same failure
  // twice.
  if (oi == nullptr) return nullptr;
  if (oi->ObjectFormat == PTP_OFC_Association) {
    extension_failure(device, TARVO_ERROR_GENERAL, who, "object 0x%08x is a folder.", id);
    return nullptr;
  }
  return oi;
}

int TARVO_Device_Offers(TARVO_mtpdevice_t *device, TARVO_offer_t what) {
  if (device == nullptr) return -1;
  // A caller may pass any number: it is read as the number it is, not as one of the values.
  int code = 0;
  // This copies as many bytes as an int has, so TARVO_offer_t must not be narrower than int.
  memcpy(&code, &what, sizeof code);
  switch (code) {
    case TARVO_OFFERS_PARTIAL_READS:
      // Either operation will do, as read_part falls back to the narrower one for offsets up to
      // 0xFFFFFFFF.
      return offers_operation(device, PTP_OC_ANDROID_GetPartialObject64) ||
             offers_operation(device, PTP_OC_GetPartialObject);
    case TARVO_OFFERS_LARGE_PARTIAL_READS:
      return offers_operation(device, PTP_OC_ANDROID_GetPartialObject64);
    case TARVO_OFFERS_EDITS:
      // An edit needs all four, from begin to end; edit_possible refuses every edit step unless
      // this yields 1.
      return offers_operation(device, PTP_OC_ANDROID_BeginEditObject) &&
             offers_operation(device, PTP_OC_ANDROID_SendPartialObject) &&
             offers_operation(device, PTP_OC_ANDROID_TruncateObject) &&
             offers_operation(device, PTP_OC_ANDROID_EndEditObject);
    case TARVO_OFFERS_MOVES:
      return offers_operation(device, PTP_OC_MoveObject);
    case TARVO_OFFERS_COPIES:
      return offers_operation(device, PTP_OC_CopyObject);
    case TARVO_OFFERS_SET_MODIFIED:
      // The flag outweighs what the device lists: with it set the answer is 0 even when
      // SetObjectPropValue is offered.
      return !(device_flags_of(device) & DEVICE_FLAG_NO_DATE_MODIFIED) &&
             (device_writes_proplists(device) ||
              offers_operation(device, PTP_OC_MTP_SetObjectPropValue));
  }
  // Each case returns, so only a number that matches none gets here; -1 keeps it apart from 0, not
  // offered.
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL, "TARVO_Device_Offers(): no such extension.");
  return -1;
}
