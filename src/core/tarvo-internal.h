/*
 * The library core's own part of an opened device, shared by its modules. Each module of the
 * core declares its internal functions in a header of its own (object-cache.h, metadata.h,
 * lost-answers.h, ...); nothing of them is exported.
 *
 * Conventions of the internal functions (the public ones are described in tarvo.h)
 * - A function that acts on a device and returns int gives 0 on success and -1 on failure, with
 *   at least one entry on the device's error stack that says what failed.
 * - A function that returns bool answers a question or says whether it did its work; false for
 *   a failure of the device leaves an entry, false for a plain "no" or a missing record leaves
 *   none.
 * - A function that returns uint16_t passes on a PTP result code (PTP_RC_OK, the device's code,
 *   or one of the PTP layer's PTP_ERROR_ codes); the caller makes the entry.
 * - A function that returns a pointer gives NULL on failure. What it hands out is malloc'ed and
 *   the caller's unless its comment says it points into the session's memory.
 * - Exceptions to these (a 1/0/-1 answer, an out-of-memory 1) are written at the function.
 * - Texts and arrays handed to the core belong to the caller; the core copies what it keeps.
 */
#ifndef TARVO_INTERNAL_H
#define TARVO_INTERNAL_H

#include <stdint.h>

#include "local-file.h"
#include "ptp.h"
#include "tarvo.h"

/* What the core keeps of an opened device beside its public record (whose layout is fixed).
   Reached from the device through its parameters record; made at open and freed at release
   (device-open.h). Records made by other means have none, and the code that uses it then does
   without. */
struct ObjectCache;   /* object-cache.h */
struct PropDescCache; /* metadata.h */
struct EventQueue;    /* events.h */
typedef struct DeviceExtension {
  struct ObjectCache *cache;      /* the object cache (object-cache.h) */
  struct EventQueue *events;      /* its events (events.h); NULL until the first read of them */
  TARVO_error_t *errorstack_tail; /* newest entry of the error stack, or NULL */
  /* the session's supported properties and property descriptions, or NULL before the first
     question */
  struct PropDescCache *propdescs;
  /* What fetches into paths learned about placing local files in this session. */
  tarvo::PlacementHints placement;
  /* The modification time sends and metadata updates give objects (TARVO_Set_Send_Modified);
     0: the current time. */
  time_t send_modified;
} DeviceExtension;

/* The PTP parameters record of a device. */
inline PTPParams *params_of(TARVO_mtpdevice_t const *device) {
  return (PTPParams *)device->params;
}

/* The extension of a parameters record or of a device; NULL when it has none. */
inline DeviceExtension *params_extension(PTPParams const *params) {
  return params != NULL ? (DeviceExtension *)params->core_extension : NULL;
}
inline DeviceExtension *extension_of(TARVO_mtpdevice_t const *device) {
  return device != NULL ? params_extension((PTPParams const *)device->params) : NULL;
}

#endif /* TARVO_INTERNAL_H */
