/*
 * The device's storage list (storage.cpp).
 */
#ifndef TARVO_STORAGE_H
#define TARVO_STORAGE_H

#include <stdint.h>

#include "tarvo.h"

/* Frees the device's storage list and its texts; storage becomes NULL. */
void free_storage_list(TARVO_mtpdevice_t *device);
/* The storage that takes a new object of fitsize bytes: the first in list order that is
   writable, holds a logical storage and (where the device reports free space) has room. 0 when
   the device has no storage list; 0xFFFFFFFF, with a TARVO_ERROR_STORAGE_FULL entry, when none
   qualifies. Refreshes the records it examines. */
uint32_t get_writeable_storageid(TARVO_mtpdevice_t *device, uint64_t fitsize);

#endif /* TARVO_STORAGE_H */
