/*
 * The device's events: what a device reports on its interrupt pipe about changes on it (objects
 * and storages added, removed, changed). They are taken into a bounded queue per device and
 * handed out one at a time by TARVO_Read_Event, which keeps the object cache in step with each
 * through the object cache's functions (object-cache.h); this module writes no cache itself.
 *
 * Each event is stamped with the cache's read stamp current when it arrived: an object the cache
 * read later already holds what the event announced, and is not read again for it. So that the
 * library's own changes (a send, a rename, a delete, after which the device raises events too)
 * need no second read, the object cache takes what has arrived on the pipe right after it reads
 * a changed object back (take_device_events), stamped as arrived before that read.
 */
#ifndef TARVO_EVENTS_H
#define TARVO_EVENTS_H

#include <stdint.h>

#include "tarvo.h"

/* The module's record of one device, kept in the device's extension: made at the first
   TARVO_Read_Event (before that the library leaves the device's events on the device). */
struct EventQueue;

/* Frees a device's record; null is ignored. */
void free_event_queue(struct EventQueue *queue);

/* Takes what the device has put on its interrupt pipe so far into the device's queue, without
   waiting for more, each stamped as arrived at the read stamp `arrived`. Does nothing before the
   first TARVO_Read_Event or on a device without an event pipe. An event that does not fit the
   queue, and a transfer that is no event container, are lost: the queue is emptied, the object
   cache marked out of step, and the next TARVO_Read_Event reports how many were lost. A failing
   pipe ends the taking quietly (the next TARVO_Read_Event meets it and says so). */
void take_device_events(TARVO_mtpdevice_t *device, uint32_t arrived);

#endif /* TARVO_EVENTS_H */
