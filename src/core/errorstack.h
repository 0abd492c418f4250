/*
 * The device's error stack, and the message callbacks of the PTP layer (errorstack.cpp).
 */
#ifndef TARVO_ERRORSTACK_H
#define TARVO_ERRORSTACK_H

#include <stdarg.h>
#include <stdint.h>

#include "tarvo.h"

/* Appends one entry to the device's error stack. */
void add_error_to_errorstack(TARVO_mtpdevice_t *device, TARVO_error_number_t errornumber,
                             char const *const error_text);
/* Appends the two entries of a failed PTP operation: "PTP Layer error %04x: <text>" (the code as
   ptp_shown_code shows it, the line cut to 255 characters) and "(Look this up in ptp.h for an
   explanation.)". */
void add_ptp_error_to_errorstack(TARVO_mtpdevice_t *device, uint16_t ptp_error,
                                 char const *const error_text);

/* Message callbacks installed into the PTP layer at device open: debug output is discarded,
   error output goes to standard error exactly as formatted. */
void TARVO_ptp_debug(void *data, char const *format, va_list args);
void TARVO_ptp_error(void *data, char const *format, va_list args);

#endif /* TARVO_ERRORSTACK_H */
