/*
 * The USB side of the library: the supported-device table, and (as it lands) the PTP-over-USB
 * transport, discovery and connection.
 */
#ifndef TARVO_LIBUSB_GLUE_H
#define TARVO_LIBUSB_GLUE_H

#include "tarvo.h"

/* The supported-device table; texts are constants of the library. */
extern TARVO_device_entry_t const mtp_device_table[];
extern int const mtp_device_table_size;

#endif /* TARVO_LIBUSB_GLUE_H */
