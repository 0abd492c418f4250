/*
 * The USB side of the library: the supported-device table, discovery and probing of devices,
 * the PTP-over-USB transport, and connection and teardown.
 */
#ifndef TARVO_LIBUSB_GLUE_H
#define TARVO_LIBUSB_GLUE_H

#include <stdint.h>
#include <stdio.h>
#include <usb.h>

#include "tarvo.h"

/* The supported-device table; texts are constants of the library. */
extern TARVO_device_entry_t const mtp_device_table[];
extern int const mtp_device_table_size;

/* The first table row whose vendor and product id both match, or NULL. */
TARVO_device_entry_t const *find_device_table_entry(uint16_t vendor_id, uint16_t product_id);

/* ---- Discovery ---- */

/* Working list of accepted devices while detecting. */
typedef struct mtpdevice_list_struct {
  struct usb_device *libusb_device;
  void *params;  /* not used by detection */
  void *ptp_usb; /* not used by detection */
  uint32_t bus_location;
  struct mtpdevice_list_struct *next;
} mtpdevice_list_t;

/* Enumerates the buses afresh and returns libusb's bus list (may be NULL). */
struct usb_bus *init_usb(void);
/* Appends an entry at the tail and returns the head. When the entry cannot be allocated the
   list is returned unchanged. */
mtpdevice_list_t *append_to_mtpdevice_list(mtpdevice_list_t *devlist, struct usb_device *newdevice,
                                           uint32_t bus_location);
/* Frees every entry, not the devices. */
void free_mtpdevice_list(mtpdevice_list_t *devlist);

/* Returns 1 when dev is taken for an MTP device: an interface string reads exactly "MTP", or
   the OS string descriptor 0xee opens with "MSFT" and the extended compatibility descriptor
   names "MTP". Hubs are never opened. With a dumpfile, what the device answered is written to
   it. Opens the device and closes it again; changes nothing on it. */
int probe_device_descriptor(struct usb_device *dev, FILE *dumpfile);

#endif /* TARVO_LIBUSB_GLUE_H */
