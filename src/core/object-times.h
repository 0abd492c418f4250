/*
 * Dates of objects: what sends and track metadata updates write as an object's modification
 * time (the current time, or the one TARVO_Set_Send_Modified set on the device).
 */
#ifndef TARVO_OBJECT_TIMES_H
#define TARVO_OBJECT_TIMES_H

#include <time.h>

#include "tarvo.h"

/* The time TARVO_Set_Send_Modified set on the device, or 0: the current time. */
time_t send_modified_time(TARVO_mtpdevice_t const *device);
/* The DateModified text a send or a track metadata update writes: the set time as
   ptp_pack_PTPTIME writes it ("YYYYMMDDThhmmss", local time), else the current time as
   get_iso8601_stamp writes it. A new malloc'ed text; NULL when out of memory. */
char *modification_stamp(TARVO_mtpdevice_t const *device);

#endif /* TARVO_OBJECT_TIMES_H */
