/*
 * The core's extension of an opened device's parameters record: made at open, freed at release
 * (device-open.cpp).
 */
#ifndef TARVO_DEVICE_OPEN_H
#define TARVO_DEVICE_OPEN_H

#include "ptp.h"

/* Gives a parameters record its extension with an empty object cache; false when out of
   memory (the record then has none). detach_extension frees it, the cache with it. */
bool attach_extension(PTPParams *params);
void detach_extension(PTPParams *params);

#endif /* TARVO_DEVICE_OPEN_H */
