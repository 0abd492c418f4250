/*
 * The facts of a device that an ordinary open reads and a lazy open leaves until they are first
 * needed: the width of object sizes (one ObjectSize description per playback format) and the
 * battery's full level (the BatteryLevel description). A program that copies one file needs
 * neither. Both live in the device record's public fields, 0 there until read; these functions
 * read what is still missing and return the value. Problems go to the error stack as at the
 * open, and the defaults of the open (32 bits, a level of 100) stand.
 */
#ifndef TARVO_LAZY_FACTS_H
#define TARVO_LAZY_FACTS_H

#include <stdint.h>

#include "tarvo.h"

/* The device's object size width, 32 or 64 (device->object_bitsize). */
uint8_t object_size_bits(TARVO_mtpdevice_t *device);
/* The battery's full level (device->maximum_battery_level), 100 when the device does not say. */
uint8_t battery_maximum(TARVO_mtpdevice_t *device);

#endif /* TARVO_LAZY_FACTS_H */
