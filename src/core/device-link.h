/*
 * What the rest of the core needs of a device's transport record (device-link.cpp): only this
 * module, device open and the device dump see the record itself.
 */
#ifndef TARVO_DEVICE_LINK_H
#define TARVO_DEVICE_LINK_H

#include <stdint.h>

#include "ptp.h"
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

/* Whether the device has an interrupt pipe its events come on. */
bool device_has_event_pipe(TARVO_mtpdevice_t const *device);
/* What one read of the device's interrupt pipe brought. */
enum class EventRead {
  kEvent,     /* an event container, decoded into the event */
  kNone,      /* nothing in time (or a zero-length packet) */
  kMalformed, /* a transfer that is no whole event container; it is dropped */
  kFailed     /* the read failed: the device went away, or the pipe halted (the halt is
                 cleared) */
};
/* Waits up to timeout_ms (at least 1 ms) for one transfer on the interrupt pipe and decodes an
   event container into event: Code, SessionID, Transaction_ID, Param1..Param3 (0 where the
   container carries none) and Nparam. */
EventRead read_device_event(TARVO_mtpdevice_t *device, int timeout_ms, PTPContainer *event);

#endif /* TARVO_DEVICE_LINK_H */
