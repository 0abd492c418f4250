/*
 * Device properties beside the public calls (device-properties.cpp).
 */
#ifndef TARVO_DEVICE_PROPERTIES_H
#define TARVO_DEVICE_PROPERTIES_H

#include <stdint.h>

#include "tarvo.h"

/* Reads a device property that holds text as an array of 16-bit units (secure time, device
   certificate) into a new UTF-8 text. 0 on success; -1 when the property is not supported
   (*unicstring untouched, no entry) or the read fails (*unicstring NULL, entries). */
int get_device_unicode_property(TARVO_mtpdevice_t *device, char **unicstring, uint16_t property);

#endif /* TARVO_DEVICE_PROPERTIES_H */
