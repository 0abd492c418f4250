/*
 * The USB side of the library: the supported-device table, discovery and probing of devices,
 * the PTP-over-USB transport, and connection and teardown.
 */
#ifndef TARVO_LIBUSB_GLUE_H
#define TARVO_LIBUSB_GLUE_H

#include <stdint.h>
#include <stdio.h>
#include <usb.h>

#include "ptp.h"
#include "tarvo.h"

/* The supported-device table; texts are constants of the library. */
extern TARVO_device_entry_t const mtp_device_table[];
extern int const mtp_device_table_size;

/* The first table row whose vendor and product id both match, or NULL. */
TARVO_device_entry_t const *find_device_table_entry(uint16_t vendor_id, uint16_t product_id);

/* ---- Transport ---- */

/*
 * PTPUSBBulkContainer: the USB bulk container as it travels on the bulk pipes.
 * Every field is in the device byte order.
 *
 *   offset 0   uint32  length    whole container, header included
 *   offset 4   uint16  type      PTP_USB_CONTAINER_COMMAND, _DATA or _RESPONSE
 *   offset 6   uint16  code      operation code, or response code
 *   offset 8   uint32  trans_id
 *   offset 12  payload           up to five uint32 parameters, or the data bytes
 *
 * Only the first packet of a container (at most 512 bytes) is ever assembled; the rest of a
 * data phase streams through its data handler.
 */
#define PTP_USB_BULK_HDR_LEN 12
#define PTP_USB_BULK_PAYLOAD_LEN 500
#define PTP_USB_BULK_HS_MAX_PACKET_LEN_READ 512
#define PTP_USB_BULK_LENGTH_OFFSET 0
#define PTP_USB_BULK_TYPE_OFFSET 4
#define PTP_USB_BULK_CODE_OFFSET 6
#define PTP_USB_BULK_TRANS_ID_OFFSET 8
#define PTP_USB_BULK_PARAM_OFFSET 12
#define PTP_USB_BULK_MAX_PARAMS 5
/* A data container announcing this length runs until the device ends the transfer (used when the
   real length does not fit 32 bits). */
#define PTP_USB_BULK_LENGTH_UNKNOWN 0xFFFFFFFFu

/*
 * PTPUSBEventContainer: the event container on the interrupt pipe, 24 bytes, device byte order:
 * uint32 length (offset 0), uint16 type (4), uint16 code (6), uint32 trans_id (8), uint32
 * param1..param3 (12, 16, 20).
 */
#define PTP_USB_EVENT_LEN 24
#define PTP_USB_EVENT_PARAM_OFFSET 12

/* The largest bulk call of the chunk loops, and their staging buffer: a whole number of packets
   of every packet size, so only the true end of a transfer can be short. On a real host each
   bulk call is a synchronous kernel request with a fixed cost of its own; calls this large keep
   that cost to a small fraction of what the bus carries. */
#define PTP_USB_TRANSFER_LEN (1ul << 20)
/* Packet size that devices without zero-length packets pad to with one byte. */
#define PTP_USB_PADDING_PACKET_LEN 64

/* The transport state of one connected device, created all zero by configure_usb_device and
   owned by the device handle. */
typedef struct _PTP_USB {
  PTPParams *params; /* set by device open once connected; the transport never reads it */
  usb_dev_handle *handle;
  uint8_t interface;
  int inep; /* bulk IN address, 0x80 included */
  int inep_maxpacket;
  int outep;
  int outep_maxpacket;
  int intep;   /* interrupt IN (events) */
  int timeout; /* milliseconds, for every USB transfer */
  /* USB framing of the session, kept and reset by the transport: whether the device sends its
     data headers in a transfer of their own (outgoing headers then travel alone too), and a
     response that came glued to the end of a data phase, held for the response phase. A session
     that opens starts afresh; a held response is dropped when the next request goes out. */
  int split_header_data;
  unsigned char response_packet[PTP_USB_BULK_HS_MAX_PACKET_LEN_READ];
  unsigned long response_packet_size;
  /* Set when the transport cleared a halt that a transfer met. */
  int stall_cleared;
  /* A host-to-device data phase was left unfinished (cancelled, or its source failed). The
     device may take the rest of that data, what it had not yet taken in, for commands, and
     answer them: until an answer carries the running transaction's id, answers with any other
     id are not its own (resync). When the data phase was cut on a packet boundary its transfer
     is still open at the device, which would take the next command's bytes for more of it:
     the cancel ends it with a zero-length packet (out_transfer_open). */
  int resync;
  int out_transfer_open;
  /* The record the connection was made from; device_entry.device_flags are the device's flags. */
  TARVO_raw_device_t rawdevice;
} PTP_USB;

/* Whether the device's table row (or the probe) gave it this DEVICE_FLAG_ bit. */
static inline bool has_flag(PTP_USB const *ptp_usb, uint32_t flag) {
  return (ptp_usb->rawdevice.device_entry.device_flags & flag) != 0;
}

/* ---- Discovery ---- */

/*
 * libusb 0.1 keeps one list of buses and devices for the whole process: usb_find_busses and
 * usb_find_devices relink it and free the record of every device that has gone, so a struct
 * usb_device pointer stays good only until the next enumeration by any thread. The library
 * enumerates, walks the list and reads its records (detection, the probe, the connection's
 * search and open, the dump) only while it holds this lock, and keeps no record pointer past
 * it. The lock is never held across a call of the application's callbacks.
 */
namespace tarvo {
class BusListLock {
 public:
  BusListLock();
  ~BusListLock();
  BusListLock(BusListLock const &) = delete;
  BusListLock &operator=(BusListLock const &) = delete;
};
}  // namespace tarvo

/* Working list of accepted devices while detecting. */
typedef struct mtpdevice_list_struct {
  struct usb_device *libusb_device;
  PTPParams *params; /* not used by detection */
  PTP_USB *ptp_usb;  /* not used by detection */
  uint32_t bus_location;
  struct mtpdevice_list_struct *next;
} mtpdevice_list_t;

/* Enumerates the buses afresh and returns libusb's bus list (may be NULL); the caller holds the
   bus-list lock. */
struct usb_bus *init_usb(void);
/* The record on bus list bus of the raw device (bus location, device number, vendor and product
   id all equal), or NULL; the caller holds the bus-list lock. */
struct usb_device *find_raw_device(struct usb_bus *bus, TARVO_raw_device_t const *device);
/* Appends an entry at the tail and returns the head. When the entry cannot be allocated the
   list is returned unchanged. */
mtpdevice_list_t *append_to_mtpdevice_list(mtpdevice_list_t *devlist, struct usb_device *newdevice,
                                           uint32_t bus_location);
/* Frees every entry, not the devices. */
void free_mtpdevice_list(mtpdevice_list_t *devlist);

/* Returns 1 when dev is taken for an MTP device: an interface string reads exactly "MTP", or
   the OS string descriptor 0xee opens with "MSFT" and the extended compatibility descriptor
   names "MTP". Hubs are never opened. With a dumpfile, what the device answered is written to
   it. Opens the device and closes it again; changes nothing on it. dev is a record of the bus
   list, whose lock the caller holds. */
int probe_device_descriptor(struct usb_device *dev, FILE *dumpfile);

/* Prints the descriptor, packet sizes and raw device record of a connected device to standard
   output, followed by the probe's dump of it. The descriptor and the probe come from the
   device's record in the bus list as it is now; a device no longer listed has neither. Takes
   the bus-list lock. */
void dump_usbinfo(PTP_USB *ptp_usb);

/* ---- Phases ---- */

/*
 * The phase functions that configure_usb_device installs in PTPParams (params->data is the
 * PTP_USB). Each returns PTP_RC_OK, the device's response code, or PTP_ERROR_IO,
 * PTP_ERROR_DATA_MISSING, PTP_ERROR_RESPONSE_MISSING, PTP_ERROR_TRANSFER_CANCELLED (the progress
 * callback asked to stop), or the PTP_ERROR_NO_MEMORY or PTP_ERROR_DECODE of a data handler.
 * transfer is the transaction's transfer record (PTPTransfer) or null: every byte that passes
 * the chunk loops (request, data, response) is counted into it and reported through its
 * callback; bytes of earlier transactions that are skipped or drained are not.
 */
/* Sends the request as a command container of 12 + 4 * Nparam bytes; request_sent notes that it
   went out whole. A stop asked for by the progress callback during it is left to the data phase
   (transfer->stopped), which knows how much of the transaction is left to cancel. */
uint16_t ptp_usb_sendreq(PTPParams *params, PTPContainer *req, PTPTransfer *transfer);
/* Sends one data container of size data bytes taken from handler. A size whose container length
   does not fit 32 bits goes out with the length 0xFFFFFFFF. PTP_RC_GeneralError when the source
   cannot fill the first packet, PTP_ERROR_IO when it runs dry or fails later. The transfer's
   count restarts against the container (size + 12); data_sent notes that all of it went out,
   whatever came after (a failed zero-length packet, a lost response). */
uint16_t ptp_usb_senddata(PTPParams *params, PTPContainer *ptp, unsigned long size,
                          PTPDataHandler *handler, PTPTransfer *transfer);
/* Receives one data container and hands its data bytes to handler. A data container with a
   foreign code ends the phase with that code when it is a response code, else PTP_ERROR_IO (a
   device with DEVICE_FLAG_TOLERATE_BAD_HEADERS is believed). A phase that ends before the length
   its container announced is not OK: the device's response is still read so that the session
   stays in step, and its code (PTP_ERROR_IO when it says OK) is returned. A sink that fails or
   takes fewer bytes than offered ends the phase with PTP_ERROR_IO, or with its own
   PTP_ERROR_NO_MEMORY or PTP_ERROR_DECODE; so does a lack of memory for the chunk buffer
   (PTP_ERROR_NO_MEMORY). The device is then told to cancel, or its response is read when it had
   sent everything. A stop asked for by the progress callback gives PTP_ERROR_TRANSFER_CANCELLED
   (the engine cancels the transaction), unless at most 256 KiB of the container were left: then
   the rest is read and the result is PTP_ERROR_CANCELLED_AFTER_DATA. A data container whose
   32-bit length is the transfer's expected_size plus the header modulo 2^32 is read as that
   long. */
uint16_t ptp_usb_getdata(PTPParams *params, PTPContainer *ptp, PTPDataHandler *handler,
                         PTPTransfer *transfer);
/* Receives the response container; on OK fills resp (Code, SessionID, Transaction_ID,
   Param1..Param5; Nparam stays). A non-OK response code is returned with resp untouched. */
uint16_t ptp_usb_getresp(PTPParams *params, PTPContainer *resp, PTPTransfer *transfer);
/* Sends the class Cancel Request for the transaction, then leaves the cancelled transaction
   behind: what the device still had queued on the IN pipe is read and dropped, the device is asked
   for its status until it is ready (the halts it names are cleared), an OUT transfer left open is
   ended and the IN pipe drained again. PTP_ERROR_IO when the request fails or is short. */
uint16_t ptp_usb_control_cancel_request(PTPParams *params, uint32_t transactionid);
/* Read one event from the interrupt pipe into event (Code, SessionID, Transaction_ID,
   Param1..Param3), waiting up to the transfer timeout. PTP_ERROR_BAD_PARAMETER for null
   arguments, PTP_ERROR_IO when the read fails or is shorter than 8 bytes. Not installed: the
   library reads events with ptp_usb_event_read. */
uint16_t ptp_usb_event_check(PTPParams *params, PTPContainer *event);
uint16_t ptp_usb_event_wait(PTPParams *params, PTPContainer *event);

/* What one read of the interrupt pipe brought. */
typedef enum {
  PTP_USB_EVENT_READ,      /* an event container, decoded into the event */
  PTP_USB_EVENT_NONE,      /* nothing in time (or a zero-length packet) */
  PTP_USB_EVENT_MALFORMED, /* a transfer that is no whole event container: shorter than a
                              header, longer than the 24 bytes of one, shorter than the length
                              it announces, or of another type; it is dropped */
  PTP_USB_EVENT_FAILED     /* the read failed: the device went away, or the pipe halted (the
                              halt is cleared) */
} PTPUSBEventResult;
/* Waits up to timeout_ms for one transfer on the interrupt pipe (at least 1 ms: libusb 0.1
   waits for ever when given 0) and decodes an event container: Code, SessionID,
   Transaction_ID, Param1..Param3 (0 where the container carries none) and Nparam (how many it
   carries). *received (may be NULL) is the count of bytes that arrived; 25 for a transfer too
   long to read. */
PTPUSBEventResult ptp_usb_event_read(PTPParams *params, int timeout_ms, PTPContainer *event,
                                     int *received);

/* Messages through params->debug_func / error_func, or to standard error with a newline. */
void libusb_glue_debug(PTPParams *params, char const *format, ...)
    __attribute__((format(printf, 2, 3)));
void libusb_glue_error(PTPParams *params, char const *format, ...)
    __attribute__((format(printf, 2, 3)));

/* The chunk loops. They move size bytes between the handler and the bulk pipe through one
   staging buffer of at most PTP_USB_TRANSFER_LEN bytes, in bulk calls of at most that much,
   count every byte into the transfer record (may be null) and call its progress callback once
   per bulk call. Handlers are called with a null params. Return PTP_RC_OK,
   PTP_ERROR_IO (a transfer or the handler failed), a handler's PTP_ERROR_NO_MEMORY or
   PTP_ERROR_DECODE, or PTP_ERROR_TRANSFER_CANCELLED. ptp_write_func sends one whole
   transfer of size bytes and ends it with a zero-length packet when size is a whole number of
   packets.
   ptp_read_func stops at the first short read; with readzero it also consumes the zero-length
   packet (or the padding byte of DEVICE_FLAG_SKIP_ZERO_PACKET_READ) that ends a complete
   transfer of whole packets. */
uint16_t ptp_write_func(unsigned long size, PTPDataHandler *handler, void *data,
                        unsigned long *written, PTPTransfer *transfer);
uint16_t ptp_read_func(unsigned long size, PTPDataHandler *handler, void *data,
                       unsigned long *readbytes, int readzero, PTPTransfer *transfer);
/* Reads one container that fits in one packet into packet (PTP_USB_BULK_HS_MAX_PACKET_LEN_READ
   bytes), counted into the transfer record, or hands over the response held from the end of the
   previous data phase. */
uint16_t ptp_usb_getpacket(PTPParams *params, unsigned char *packet, unsigned long *rlen,
                           PTPTransfer *transfer);
/* A source over len bytes that the caller keeps. PTP_RC_GeneralError when out of memory. */
uint16_t ptp_init_send_memory_handler(PTPDataHandler *handler, unsigned char *data,
                                      unsigned long len);
/* Frees the handler's state, not the bytes. */
uint16_t ptp_exit_send_memory_handler(PTPDataHandler *handler);

/* ---- Connection ---- */

/* Connects the raw device: finds it on the buses, takes its endpoints, opens it, sets its first
   configuration, claims its interface, installs the transport in params and opens session 1 (at
   most three OpenSession requests). On success stores the new PTP_USB through usbinfo. Returns
   TARVO_ERROR_NONE, TARVO_ERROR_NO_DEVICE_ATTACHED (no bus, or the device is gone),
   TARVO_ERROR_MEMORY_ALLOCATION or TARVO_ERROR_CONNECTING; on failure nothing is stored, the
   handle is closed, the PTP_USB freed and params->data cleared. */
TARVO_error_number_t configure_usb_device(TARVO_raw_device_t *device, PTPParams *params,
                                          PTP_USB **usbinfo);
/* Closes the session, then the USB side (close_usb). Frees nothing. */
void close_device(PTP_USB *ptp_usb, PTPParams *params);
/* Clears stalls and halts, resets the OUT endpoint and releases the interface (all skipped under
   DEVICE_FLAG_KEEP_INTERFACE_CLAIMED), then resets the device and closes the handle. */
void close_usb(PTP_USB *ptp_usb);
/* Prepares params for the transport (transaction id 0, byte order, the phase functions, data),
   sets the timeout, opens the device of ptp_usb->rawdevice as the bus list holds it now (no new
   enumeration), sets its configuration and claims the interface. 0 on success, -1 on failure
   (a handle it opened stays in ptp_usb->handle). Takes the bus-list lock. */
int init_ptp_usb(PTPParams *params, PTP_USB *ptp_usb);
/* GET_STATUS of an endpoint into status; the control transfer's result. */
int usb_get_endpoint_status(PTP_USB *ptp_usb, int ep, uint16_t *status);
/* CLEAR_FEATURE(ENDPOINT_HALT) of an endpoint; the control transfer's result. */
int usb_clear_stall_feature(PTP_USB *ptp_usb, int ep);

/* The transfer timeout in milliseconds; a new value applies from the next transfer on. */
void set_usb_device_timeout(PTP_USB *ptp_usb, int timeout);
void get_usb_device_timeout(PTP_USB *ptp_usb, int *timeout);

/* ".zpl" for a device whose USB vendor id is Creative's (0x041e), else ".pla". The id is the
   one the connection was made with, not re-read from libusb's record. */
char const *get_playlist_extension(PTP_USB *ptp_usb);

#endif /* TARVO_LIBUSB_GLUE_H */
