// The device's events: taken from the interrupt pipe into a bounded queue per device, handed out
// by TARVO_Read_Event, and followed in the object cache as they are handed out.

#include "events.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "growable.h"
#include "device-link.h"
#include "errorstack.h"
#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"

namespace {

// Events a device's queue holds (about 20 KiB).
constexpr size_t kQueueLength = 1024;
// How long a read waits for what has already arrived: libusb 0.1 takes no time at all as for
// ever.
constexpr int kArrivedMs = 1;

struct QueuedEvent {
  uint16_t code;
  uint32_t param[3];
  uint32_t arrived;  // the cache's read stamp when it arrived
};

}  // namespace

struct EventQueue {
  QueuedEvent ring[kQueueLength];
  size_t head;   // the oldest event
  size_t count;  // events queued
  // Events dropped since the last report of them, and how many of those were transfers that
  // were no event containers.
  uint32_t lost;
  uint32_t broken;
};

void free_event_queue(EventQueue *queue) {
  free(queue);
}

namespace {

EventQueue *queue_of(TARVO_mtpdevice_t const *device) {
  DeviceExtension const *ext = extension_of(device);
  return ext != nullptr ? ext->events : nullptr;
}

bool full(EventQueue const *q) {
  return q->count == kQueueLength;
}

void push(EventQueue *q, PTPContainer const &ev, uint32_t arrived) {
  QueuedEvent &e = q->ring[(q->head + q->count) % kQueueLength];
  e.code = ev.Code;
  e.param[0] = ev.Param1;
  e.param[1] = ev.Param2;
  e.param[2] = ev.Param3;
  e.arrived = arrived;
  q->count++;
}

QueuedEvent pop(EventQueue *q) {
  QueuedEvent const e = q->ring[q->head];
  q->head = (q->head + 1) % kQueueLength;
  q->count--;
  return e;
}

// Events are gone (these n and every one queued): the cache can no longer be in step.
void lose(TARVO_mtpdevice_t *device, EventQueue *q, uint32_t n) {
  q->lost += static_cast<uint32_t>(q->count) + n;
  q->head = 0;
  q->count = 0;
  mark_cache_out_of_step(device);
}

// Takes what has arrived on the pipe, each stamped `arrived`; a transfer that is no event is
// lost. Once the queue is full the rest waits on the device (while_room), or one more is lost and
// the taking ends.
void take_arrived(TARVO_mtpdevice_t *device, EventQueue *q, uint32_t arrived, bool while_room) {
  for (size_t reads = 0; reads <= kQueueLength && !(while_room && full(q)); reads++) {
    PTPContainer ev;
    memset(&ev, 0, sizeof ev);
    EventRead const r = read_device_event(device, kArrivedMs, &ev);
    if (r == EventRead::kNone || r == EventRead::kFailed) return;
    if (r == EventRead::kMalformed) {
      q->broken++;
      lose(device, q, 1);
      continue;
    }
    if (full(q)) {
      lose(device, q, 1);
      return;
    }
    push(q, ev, arrived);
  }
}

// Whether an ObjectRemoved for the object waits in the queue: what it was is of no use then.
bool removed_later(EventQueue const *q, uint32_t handle) {
  for (size_t i = 0; i < q->count; i++) {
    QueuedEvent const &e = q->ring[(q->head + i) % kQueueLength];
    if (e.code == PTP_EC_ObjectRemoved && e.param[0] == handle) return true;
  }
  return false;
}

// Object events whose object the cache read after they arrived are followed already.
bool followed_already(TARVO_mtpdevice_t *device, QueuedEvent const &e) {
  return object_read_stamp(device, e.param[0]) > e.arrived;
}

// Keeps the cache in step with an event being handed out.
void follow(TARVO_mtpdevice_t *device, EventQueue const *q, QueuedEvent const &e) {
  PTPParams *params = params_of(device);
  uint32_t const object = e.param[0];
  uint16_t code = e.code;
  // The vendor half of the codes is MTP's on MTP devices only.
  if (code == PTP_EC_MTP_ObjectPropChanged &&
      params->deviceinfo.VendorExtensionID != PTP_VENDOR_MICROSOFT)
    return;
  if (code == PTP_EC_MTP_ObjectPropChanged) code = PTP_EC_ObjectInfoChanged;
  switch (code) {
    case PTP_EC_ObjectAdded:
    case PTP_EC_ObjectInfoChanged: {
      if (followed_already(device, e) || removed_later(q, object)) return;
      bool const cached = cached_object_index(device, object) >= 0;
      // On a device opened lazily the object may lie in a folder not read yet; any other cache
      // holds every object there is, and a change of an object it does not hold is nothing to it.
      if (!cached && (opened_lazily(device) || code == PTP_EC_ObjectInfoChanged)) {
        note_announced_object(device, object);
        return;
      }
      if (read_announced_object(device, object) == 1 && code == PTP_EC_ObjectAdded) {
        char text[128];
        snprintf(text, sizeof text,
                 "TARVO_Read_Event(): the device does not describe object %u, which it announced.",
                 object);
        add_error_to_errorstack(device, TARVO_ERROR_GENERAL, text);
      }
      return;
    }
    case PTP_EC_ObjectRemoved:
      // An object of that handle read since is a new one.
      if (!followed_already(device, e)) forget_removed_object(device, object);
      return;
    case PTP_EC_StoreAdded:
      TARVO_Get_Storage(device, 0);
      read_new_storage(device, object);
      return;
    case PTP_EC_StoreRemoved:
      TARVO_Get_Storage(device, 0);
      forget_storage_objects(device, object);
      return;
    case PTP_EC_StorageInfoChanged:
      TARVO_Get_Storage(device, 0);
      return;
    case PTP_EC_UnreportedStatus:
      // The device lost events of its own.
      mark_cache_out_of_step(device);
      return;
    default:
      return;
  }
}

// The report of lost events, an event of the code a device uses for them.
void report_lost(TARVO_mtpdevice_t *device, EventQueue *q, TARVO_event_t *event) {
  if (q->broken > 0) {
    char text[200];
    snprintf(text, sizeof text,
             "TARVO_Read_Event(): the device sent %u transfers on its event pipe that are no "
             "event containers; they were dropped, and the object cache reads the device again.",
             q->broken);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, text);
  }
  event->code = PTP_EC_UnreportedStatus;
  event->param1 = q->lost;
  event->param2 = 0;
  event->param3 = 0;
  q->lost = 0;
  q->broken = 0;
}

}  // namespace

void take_device_events(TARVO_mtpdevice_t *device, uint32_t arrived) {
  EventQueue *q = queue_of(device);
  // The device's own room may be small: what does not fit the queue is lost here, and said so.
  if (q != nullptr && device_has_event_pipe(device)) take_arrived(device, q, arrived, false);
}

extern "C" {

int TARVO_Read_Event(TARVO_mtpdevice_t *device, int timeout_ms, TARVO_event_t *event) {
  if (device == nullptr || device->params == nullptr) return -1;
  if (event == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Read_Event(): no place for the event.");
    return -1;
  }
  if (timeout_ms < 0) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Read_Event(): the timeout is negative.");
    return -1;
  }
  DeviceExtension *ext = extension_of(device);
  if (ext == nullptr || !device_has_event_pipe(device)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Read_Event(): the device has no event pipe.");
    return -1;
  }
  if (ext->events == nullptr) {
    ext->events = static_cast<EventQueue *>(tarvo::lib_calloc(1, sizeof(EventQueue)));
    if (ext->events == nullptr) {
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                              "TARVO_Read_Event(): out of memory.");
      return -1;
    }
  }
  EventQueue *q = ext->events;

  if (q->lost == 0 && q->count == 0) {
    PTPContainer ev;
    memset(&ev, 0, sizeof ev);
    uint32_t const arrived = current_read_stamp(device);
    switch (read_device_event(device, timeout_ms, &ev)) {
      case EventRead::kNone:
        return 1;
      case EventRead::kFailed:
        add_error_to_errorstack(device, TARVO_ERROR_USB_LAYER,
                                "TARVO_Read_Event(): could not read the device's event pipe.");
        return -1;
      case EventRead::kMalformed:
        q->broken++;
        lose(device, q, 1);
        break;
      case EventRead::kEvent:
        push(q, ev, arrived);
        break;
    }
    // What came with it is taken too, so that events about the same object are seen together.
    take_arrived(device, q, arrived, true);
  }
  if (q->lost > 0) {
    report_lost(device, q, event);
    return 0;
  }
  QueuedEvent const e = pop(q);
  follow(device, q, e);
  event->code = e.code;
  event->param1 = e.param[0];
  event->param2 = e.param[1];
  event->param3 = e.param[2];
  return 0;
}

char const *TARVO_Get_Event_Name(uint16_t code) {
  // The codes as an MTP device sends them.
  static PTPParams *const mtp = [] {
    static PTPParams params;
    params.deviceinfo.VendorExtensionID = PTP_VENDOR_MICROSOFT;
    return &params;
  }();
  return ptp_get_event_name(mtp, code);
}

}  // extern "C"
