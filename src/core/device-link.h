/*
 * What the rest of the core needs of a device's transport record (device-link.cpp): only this
 * module, device open and the device dump see the record itself.
 */
#ifndef TARVO_DEVICE_LINK_H
#define TARVO_DEVICE_LINK_H

#include <stdint.h>

#include "tarvo.h"

/* What the core needs of a device's transport record (device-open.cpp); a device without one
   (a record made by other means) has no flags, a timeout of 0 and ignores a new one. */
/* The device flags (DEVICE_FLAG_ bits) of its table row or probe. */
uint32_t device_flags_of(TARVO_mtpdevice_t const *device);
/* The USB transfer timeout in milliseconds, and a new one for the transfers from now on. */
int device_usb_timeout(TARVO_mtpdevice_t const *device);
void set_device_usb_timeout(TARVO_mtpdevice_t *device, int timeout);
/* The file name ending of abstract playlists: ".zpl" on Creative's devices (USB vendor 0x041e),
   else ".pla". */
char const *device_playlist_extension(TARVO_mtpdevice_t const *device);

#endif /* TARVO_DEVICE_LINK_H */
