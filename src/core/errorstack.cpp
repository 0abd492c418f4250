// The per-device error stack and the message callbacks of the PTP layer.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvo-internal.h"
#include "errorstack.h"
#include "diagnostics.h"

void add_error_to_errorstack(TARVO_mtpdevice_t *device, TARVO_error_number_t errornumber,
                             char const *const error_text) {
  if (device == nullptr) {
    diag_printf(DIAG_PANIC, stderr, "TARVO PANIC: Trying to add error to a NULL device!\n");
    return;
  }
  TARVO_error_t *entry = static_cast<TARVO_error_t *>(calloc(1, sizeof(TARVO_error_t)));
  if (entry == nullptr) return;
  entry->errornumber = errornumber;
  entry->error_text = strdup(error_text != nullptr ? error_text : "");

  // The newest entry is kept in the device's extension, so that appending does not walk the
  // whole list: a device that fails for each of 100 000 objects would otherwise cost quadratic
  // time. Entries are appended only here and the list is emptied only by
  // TARVO_Clear_Errorstack, which forgets the note; still, a note is trusted only while the
  // device has a stack and the noted entry is its last one.
  DeviceExtension *ext = extension_of(device);
  TARVO_error_t *last = nullptr;
  if (ext != nullptr && device->errorstack != nullptr && ext->errorstack_tail != nullptr &&
      ext->errorstack_tail->next == nullptr) {
    last = ext->errorstack_tail;
  } else {
    for (last = device->errorstack; last != nullptr && last->next != nullptr; last = last->next) {
    }
  }
  if (last == nullptr) {
    device->errorstack = entry;
  } else {
    last->next = entry;
  }
  if (ext != nullptr) ext->errorstack_tail = entry;
}

void add_ptp_error_to_errorstack(TARVO_mtpdevice_t *device, uint16_t ptp_error,
                                 char const *const error_text) {
  if (device == nullptr) {
    diag_printf(DIAG_PANIC, stderr, "TARVO PANIC: Trying to add PTP error to a NULL device!\n");
    return;
  }
  char outstr[256];
  snprintf(outstr, sizeof(outstr), "PTP Layer error %04x: %s", ptp_shown_code(ptp_error),
           error_text != nullptr ? error_text : "");
  outstr[sizeof(outstr) - 1] = '\0';
  add_error_to_errorstack(device, TARVO_ERROR_PTP_LAYER, outstr);
  add_error_to_errorstack(device, TARVO_ERROR_PTP_LAYER,
                          "(Look this up in ptp.h for an explanation.)");
}

// PTP layer debug output is never shown.
void TARVO_ptp_debug(void *data, char const *format, va_list args) {}

void TARVO_ptp_error(void *data, char const *format, va_list args) {
  diag_vprintf(DIAG_WARNING, stderr, format, args);
  fflush(stderr);
}

extern "C" {

TARVO_error_t *TARVO_Get_Errorstack(TARVO_mtpdevice_t *device) {
  if (device == nullptr) {
    diag_printf(DIAG_PANIC, stderr,
                "TARVO PANIC: Trying to get the error stack of a NULL device!\n");
    return nullptr;
  }
  return device->errorstack;
}

void TARVO_Clear_Errorstack(TARVO_mtpdevice_t *device) {
  if (device == nullptr) {
    diag_printf(DIAG_PANIC, stderr,
                "TARVO PANIC: Trying to clear the error stack of a NULL device!\n");
    return;
  }
  if (DeviceExtension *ext = extension_of(device)) ext->errorstack_tail = nullptr;
  TARVO_error_t *entry = device->errorstack;
  while (entry != nullptr) {
    TARVO_error_t *next = entry->next;
    free(entry->error_text);
    free(entry);
    entry = next;
  }
  device->errorstack = nullptr;
}

void TARVO_Dump_Errorstack(TARVO_mtpdevice_t *device) {
  if (device == nullptr) {
    diag_printf(DIAG_PANIC, stderr,
                "TARVO PANIC: Trying to dump the error stack of a NULL device!\n");
    return;
  }
  for (TARVO_error_t const *entry = device->errorstack; entry != nullptr; entry = entry->next) {
    if (entry->error_text != nullptr) {
      diag_printf(DIAG_DUMP, stderr, "Error %d: %s\n", entry->errornumber, entry->error_text);
    } else {
      diag_printf(DIAG_DUMP, stderr, "Error %d: (unknown)\n", entry->errornumber);
    }
  }
}

}  // extern "C"
