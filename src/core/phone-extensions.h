/*
 * What the phone extensions (partial reads and edits, moves and copies, dates) share: whether a
 * device offers an operation, and their error stack entries, which begin with the name of the
 * public function that failed.
 */
#ifndef TARVO_PHONE_EXTENSIONS_H
#define TARVO_PHONE_EXTENSIONS_H

#include <stdint.h>

#include "ptp.h"
#include "tarvo.h"

/* True when the device's DeviceInfo lists the operation (nothing is asked of the device). */
bool offers_operation(TARVO_mtpdevice_t *device, uint16_t code);

/* Pushes one entry "<who>(): <what>" of the error number, what formatted as printf formats. */
void extension_failure(TARVO_mtpdevice_t *device, TARVO_error_number_t number, char const *who,
                       char const *what, ...) __attribute__((format(printf, 4, 5)));
/* Pushes the two entries of a failed PTP operation, the first reading "PTP Layer error XXXX:
   <who>(): <what>". */
void extension_ptp_failure(TARVO_mtpdevice_t *device, uint16_t ret, char const *who,
                           char const *what, ...) __attribute__((format(printf, 4, 5)));

/* The cached ObjectInfo of an object the device described (0 and 0xFFFFFFFF are none), looked
   up as find_object_info does; NULL with an entry of who's when there is none. */
PTPObjectInfo *known_object(TARVO_mtpdevice_t *device, char const *who, uint32_t id);
/* The same for an object that has data: not a folder. */
PTPObjectInfo *object_with_data(TARVO_mtpdevice_t *device, char const *who, uint32_t id);

#endif /* TARVO_PHONE_EXTENSIONS_H */
