/*
 * Commands whose answer was lost: which results mean that, and asking the device what it did
 * (lost-answers.cpp).
 */
#ifndef TARVO_LOST_ANSWERS_H
#define TARVO_LOST_ANSWERS_H

#include <stdint.h>

#include "ptp.h"
#include "tarvo.h"

/* True when the exchange with the device failed after the command may have reached it (the
   transport failed, the data or response went missing, or the response was another
   transaction's, PTP_ERROR_BAD_PARAMETER, which the PTP layer's argument checks give only for
   arguments the core never passes): what the device did is then unknown, and only asking it
   tells. The library's own failures (memory, a dataset that did not decode, a cancel) are no lost
   answer. */
inline bool answer_lost(uint16_t ptp_result) {
  return ptp_result == PTP_ERROR_IO || ptp_result == PTP_ERROR_DATA_MISSING ||
         ptp_result == PTP_ERROR_RESPONSE_MISSING || ptp_result == PTP_ERROR_BAD_PARAMETER;
}

/* After the answer to the announcement of a new object (SendObjectInfo, SendObjectPropList) was
   lost: looks among the folder's objects that the cache does not hold (each described once) for
   the one announced (its name, or format and size when it had none) and deletes it, since its data
   never went out. Every outcome leaves an entry beginning with who. */
void settle_lost_announcement(TARVO_mtpdevice_t *device, char const *who, uint32_t store,
                              uint32_t parent, char const *name, uint16_t format, uint64_t size);
/* After the answer to a new object's data phase was lost, its data having gone out whole: asks
   the device for the object's size. 1 when it holds all of size bytes, 0 when it does not (or
   cannot say), -1 when it has no such object; an entry beginning with who in every case. */
int settle_lost_data(TARVO_mtpdevice_t *device, char const *who, uint32_t handle, uint64_t size);
/* After the answer to a property write was lost: asks the device for the property (of an object,
   as bytes of an object, or of the device) and compares it with what was sent. 0 when the
   device holds the value sent, -1 when it holds another or could not say; an entry beginning
   with who either way. */
int settle_lost_object_value(TARVO_mtpdevice_t *device, char const *who, uint32_t object_id,
                             uint16_t code, uint16_t type, PTPPropertyValue const *sent);
int settle_lost_object_bytes(TARVO_mtpdevice_t *device, char const *who, uint32_t object_id,
                             uint16_t code, unsigned char const *data, uint32_t count);
int settle_lost_device_value(TARVO_mtpdevice_t *device, char const *who, uint16_t code,
                             uint16_t type, PTPPropertyValue const *sent);

#endif /* TARVO_LOST_ANSWERS_H */
