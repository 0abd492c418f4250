// PTP over the bulk pipes of a USB device (the container layout of the Still Image Capture
// class).
//
// Every container that the device sends is read first as one packet of at most 512 bytes into a
// zeroed working copy; only the first rlen bytes of that copy come from the device, and nothing
// is taken from it before rlen has been checked to cover a whole header. Data beyond the first
// packet streams between the pipe and a data handler through the chunk loops.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "libusb-glue.h"
#include "growable.h"
#include "diagnostics.h"

namespace {

constexpr unsigned long kHeaderLen = PTP_USB_BULK_HDR_LEN;
constexpr unsigned long kPacketLen = PTP_USB_BULK_HS_MAX_PACKET_LEN_READ;
constexpr unsigned long kChunkLen = PTP_USB_TRANSFER_LEN;
// Reads of bytes that nobody takes (what a drained pipe still held, the rest of a transfer that
// a cancel cut off) go in calls of this size.
constexpr unsigned long kDiscardLen = 16384;
// A stop asked for during the request of a send lets the first packet and this much data go out
// before the cancel.
constexpr unsigned long kDataBeforeEarlyCancel = 16384;
constexpr uint16_t kFirstResponseCode = 0x2000;
constexpr uint16_t kLastResponseCode = 0x2020;
// A response phase skips this many zero-length or empty packets before it gives up.
constexpr int kShortResponseRetries = 8;
// Containers of earlier transactions (left over after a cancel or a fault) skipped in front of
// the current transaction's own, and the bytes of them read and dropped at most; after a
// host-to-device data phase was left unfinished, answers to what the device took for commands
// are skipped, this many at most.
constexpr int kStaleSkips = 16;
constexpr int kResyncSkips = 1024;
constexpr unsigned long kStaleSkipBytes = 16ul << 20;
// After a cancel or a broken container: what is still queued on the bulk IN pipe is read and
// dropped, each read waiting this long at most, up to this many bytes.
constexpr int kDrainTimeoutMs = 50;
constexpr unsigned long kDrainBytes = 64ul << 20;
constexpr int kDrainReads = 4096;
// Get Device Status after a cancel: asked this often at most, for this long at most, pausing
// between answers of Busy.
constexpr int kStatusTries = 40;
constexpr long kStatusBudgetMs = 4000;
constexpr useconds_t kBusyPauseUs = 5000;
// A stop asked for when no more than this much of a container is left is not sent to the
// device: the rest is read instead. A device may have queued that much already and count its
// transaction as done, and some devices never recover from a cancel of a finished transaction.
constexpr unsigned long kFinishRatherThanCancel = 256ul << 10;

PTP_USB *usb_of(PTPParams *params) {
  return static_cast<PTP_USB *>(params->data);
}

// The working copy of the first packet of a container. Fields sit at fixed offsets inside the
// packet, so every access is in bounds; bytes the device did not send read as zero.
struct BulkPacket {
  unsigned char bytes[PTP_USB_BULK_HS_MAX_PACKET_LEN_READ] = {};

  uint32_t length(PTPParams *p) const { return ptp_load32(p, bytes + PTP_USB_BULK_LENGTH_OFFSET); }
  uint16_t type(PTPParams *p) const { return ptp_load16(p, bytes + PTP_USB_BULK_TYPE_OFFSET); }
  uint16_t code(PTPParams *p) const { return ptp_load16(p, bytes + PTP_USB_BULK_CODE_OFFSET); }
  uint32_t trans_id(PTPParams *p) const {
    return ptp_load32(p, bytes + PTP_USB_BULK_TRANS_ID_OFFSET);
  }
  uint32_t param(PTPParams *p, int i) const {
    return ptp_load32(p, bytes + PTP_USB_BULK_PARAM_OFFSET + 4 * i);
  }
  unsigned char *payload() { return bytes + PTP_USB_BULK_HDR_LEN; }

  void set_header(PTPParams *p, uint32_t length, uint16_t type, uint16_t code, uint32_t id) {
    ptp_store32(p, bytes + PTP_USB_BULK_LENGTH_OFFSET, length);
    ptp_store16(p, bytes + PTP_USB_BULK_TYPE_OFFSET, type);
    ptp_store16(p, bytes + PTP_USB_BULK_CODE_OFFSET, code);
    ptp_store32(p, bytes + PTP_USB_BULK_TRANS_ID_OFFSET, id);
  }
  void set_param(PTPParams *p, int i, uint32_t v) {
    ptp_store32(p, bytes + PTP_USB_BULK_PARAM_OFFSET + 4 * i, v);
  }
};

// A sink that fills the working copy of a packet and refuses anything beyond it.
struct PacketSink {
  unsigned char *data;
  unsigned long size;
  unsigned long used;
};

uint16_t packet_putfunc(PTPParams *, void *priv, unsigned long sendlen, unsigned char *data,
                        unsigned long *putlen) {
  PacketSink *sink = static_cast<PacketSink *>(priv);
  if (sendlen > sink->size - sink->used) return PTP_ERROR_IO;
  memcpy(sink->data + sink->used, data, sendlen);
  sink->used += sendlen;
  *putlen = sendlen;
  return PTP_RC_OK;
}

// What a sink's failure makes of the phase: the library's own failures (memory, a dataset that
// cannot be one) stay what they are, anything else is a failed transfer.
uint16_t sink_failure(uint16_t ret) {
  return ret == PTP_ERROR_NO_MEMORY || ret == PTP_ERROR_DECODE ? ret : PTP_ERROR_IO;
}

// Hands bytes of the first packet to the caller's sink; a sink that fails or takes fewer bytes
// would lose data, so that ends the phase.
uint16_t put_to_handler(PTPParams *params, PTPDataHandler *handler, unsigned char *data,
                        unsigned long len) {
  if (len == 0) return PTP_RC_OK;
  unsigned long put = 0;
  uint16_t ret = handler->putfunc(params, handler->priv, len, data, &put);
  if (ret != PTP_RC_OK) return sink_failure(ret);
  return put == len ? PTP_RC_OK : PTP_ERROR_IO;
}

// Counts n bytes moved into the transaction's transfer record (none: nothing is counted) and
// reports them until the count reaches the total. False when the callback asks to stop.
bool count_progress(PTPTransfer *transfer, unsigned long n) {
  if (transfer == nullptr) return true;
  transfer->done += n;
  if (transfer->finished || transfer->stopped) return true;
  uint64_t now = transfer->done;
  if (now >= transfer->total) {
    now = transfer->total;
    transfer->finished = 1;
  }
  if (transfer->callback == nullptr) return true;
  if (transfer->callback(now, transfer->total, transfer->callback_data) == 0) return true;
  // Asked once: the transfer reports no more.
  transfer->stopped = 1;
  return false;
}

// Whether the callback of the transaction's transfer asked to stop.
bool stop_asked(PTPTransfer const *transfer) {
  return transfer != nullptr && transfer->stopped;
}

// Whether a transfer of this length, sent whole, fills its last packet.
bool ends_on_packet_boundary(PTP_USB const *ptp_usb, uint64_t transfer_len) {
  return ptp_usb->outep_maxpacket > 0 &&
         transfer_len % static_cast<uint64_t>(ptp_usb->outep_maxpacket) == 0;
}

uint16_t write_chunks(unsigned long size, PTPDataHandler *handler, PTP_USB *ptp_usb,
                      PTPTransfer *transfer, unsigned long *written, bool *handler_failed,
                      bool zero_packet_after);

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the class request Get Device Status answered: its code and the endpoints it names.
struct DeviceStatus {
  uint16_t code = 0;
  int nendpoints = 0;
  uint8_t endpoints[4] = {};
};

// Asks the device's status; false when the request fails or the answer is shorter than its code.
bool get_device_status(PTP_USB *ptp_usb, DeviceStatus *status) {
  unsigned char buf[20] = {};
  // Class request Get Device Status (0x67), device to host, class, interface.
  int const n = usb_control_msg(ptp_usb->handle, 0xa1, 0x67, 0x0000, 0x0000,
                                reinterpret_cast<char *>(buf), sizeof buf, ptp_usb->timeout);
  if (n < 4) return false;
  // The answer is little-endian whatever the PTP byte order: uint16 length, uint16 code, then
  // one uint32 per endpoint.
  unsigned long len = static_cast<unsigned long>(buf[0] | (buf[1] << 8));
  if (len > static_cast<unsigned long>(n)) len = static_cast<unsigned long>(n);
  status->code = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
  status->nendpoints = 0;
  for (unsigned long off = 4; off + 4 <= len && status->nendpoints < 4; off += 4)
    status->endpoints[status->nendpoints++] = buf[off];
  return true;
}

// Asks the device's status until it stops answering Busy, clearing every endpoint it reports as
// halted (bounded in tries and time). A device without the request simply refuses it.
void settle_device(PTP_USB *ptp_usb) {
  long const deadline = now_ms() + kStatusBudgetMs;
  for (int tries = 0; tries < kStatusTries; ++tries) {
    DeviceStatus status;
    if (!get_device_status(ptp_usb, &status)) return;
    for (int i = 0; i < status.nendpoints; ++i)
      if (status.endpoints[i] != 0) usb_clear_halt(ptp_usb->handle, status.endpoints[i]);
    if (now_ms() > deadline) return;
    if (status.code == PTP_RC_DeviceBusy) {
      usleep(kBusyPauseUs);
      continue;
    }
    // With its halts cleared, the device leaves its cancelled state: ask once more.
    if (status.nendpoints > 0) continue;
    return;
  }
}

// Reads and drops what is still queued on the bulk IN pipe, bounded in bytes and reads.
void drain_in(PTP_USB *ptp_usb) {
  // Out of memory the pipe is still drained, through a small buffer.
  unsigned char small[4096];
  unsigned char *heap = static_cast<unsigned char *>(tarvo::lib_malloc(kDiscardLen));
  unsigned char *buf = heap != nullptr ? heap : small;
  unsigned long const chunk = heap != nullptr ? kDiscardLen : sizeof small;
  int const timeout = ptp_usb->timeout < kDrainTimeoutMs ? ptp_usb->timeout : kDrainTimeoutMs;
  unsigned long total = 0;
  for (int reads = 0; reads < kDrainReads && total < kDrainBytes; ++reads) {
    int const n = usb_bulk_read(ptp_usb->handle, ptp_usb->inep, reinterpret_cast<char *>(buf),
                                static_cast<int>(chunk), timeout);
    if (n == -EPIPE) usb_clear_halt(ptp_usb->handle, ptp_usb->inep);
    if (n < 0) break;
    total += static_cast<unsigned long>(n);
  }
  free(heap);
}

// A bulk transfer stalled: the halt is cleared and the device asked for its status, so that the
// pipe works for the next transaction.
void recover_from_stall(PTP_USB *ptp_usb, int ep) {
  usb_clear_halt(ptp_usb->handle, static_cast<unsigned int>(ep));
  settle_device(ptp_usb);
  ptp_usb->stall_cleared = 1;
}

// The bytes a container's last read took past the container's end: the rest of its last packet
// (a glued response, surplus data, a padding byte), held for the caller.
struct PacketTail {
  unsigned char bytes[PTP_USB_BULK_HS_MAX_PACKET_LEN_READ];
  unsigned long len;
  bool transfer_goes_on;  // the read ended on a full packet: more of the transfer may follow
};

// Sends a container working copy (or a prefix of it) through the chunk loop; ends_transfer
// false when more of the same transfer follows.
uint16_t write_packet(PTP_USB *ptp_usb, PTPTransfer *transfer, unsigned char *bytes,
                      unsigned long len, unsigned long *written, bool ends_transfer = true) {
  // The source lives on the stack: a request that could not go out for want of memory would be
  // one more way for a transaction to fail before anything reached the device.
  PTPMemHandlerPrivate state;
  PTPDataHandler handler;
  init_memory_handler(&handler, &state, bytes, len);
  bool handler_failed = false;
  return write_chunks(len, &handler, ptp_usb, transfer, written, &handler_failed,
                      ends_transfer && ends_on_packet_boundary(ptp_usb, len));
}

// One read of the interrupt pipe into buf (PTP_USB_EVENT_LEN bytes), waiting up to timeout_ms;
// a zero-length packet is no event, so it is read past once. The count, or libusb's negative
// error.
int read_interrupt(PTP_USB *ptp_usb, unsigned char *buf, int timeout_ms) {
  char *const cbuf = reinterpret_cast<char *>(buf);
  int n = usb_interrupt_read(ptp_usb->handle, ptp_usb->intep, cbuf, PTP_USB_EVENT_LEN, timeout_ms);
  if (n == 0)
    n = usb_interrupt_read(ptp_usb->handle, ptp_usb->intep, cbuf, PTP_USB_EVENT_LEN, timeout_ms);
  return n;
}

// The fields of an event container of n bytes; parameters it does not carry read 0.
void decode_event(PTPParams *params, unsigned char const *buf, int n, PTPContainer *event) {
  event->Code = ptp_load16(params, buf + PTP_USB_BULK_CODE_OFFSET);
  event->SessionID = params->session_id;
  event->Transaction_ID = ptp_load32(params, buf + PTP_USB_BULK_TRANS_ID_OFFSET);
  int const carried = n > PTP_USB_EVENT_PARAM_OFFSET ? (n - PTP_USB_EVENT_PARAM_OFFSET) / 4 : 0;
  uint32_t *const slots[] = {&event->Param1, &event->Param2, &event->Param3};
  for (int i = 0; i < 3; i++)
    *slots[i] = i < carried ? ptp_load32(params, buf + PTP_USB_EVENT_PARAM_OFFSET + 4 * i) : 0;
  event->Nparam = static_cast<uint8_t>(carried);
}

uint16_t read_event(PTPParams *params, PTPContainer *event) {
  if (params == nullptr || event == nullptr) return PTP_ERROR_BAD_PARAMETER;
  PTP_USB *ptp_usb = usb_of(params);
  unsigned char buf[PTP_USB_EVENT_LEN] = {};
  int const n = read_interrupt(ptp_usb, buf, ptp_usb->timeout);
  if (n < 0) {
    libusb_glue_error(params, "PTP: reading event an error 0x%04x occurred", PTP_ERROR_IO);
    return PTP_ERROR_IO;
  }
  if (n < 8) {
    libusb_glue_error(params, "PTP: reading event an short read of %ld bytes occurred",
                      static_cast<long>(n));
    return PTP_ERROR_IO;
  }
  uint8_t const nparam = event->Nparam;
  decode_event(params, buf, n, event);
  event->Nparam = nparam;
  return PTP_RC_OK;
}

// The data phase ended before its container's length. The device has finished its data, so its
// response follows; reading it keeps the session in step. The phase itself has failed.
uint16_t end_truncated_phase(PTPParams *params, PTPContainer *ptp, PTPTransfer *transfer,
                             unsigned long got, unsigned long announced) {
  libusb_glue_debug(params,
                    "ptp2/ptp_usb_getdata: data phase ended after %lu of %lu bytes, the "
                    "transfer is incomplete",
                    got, announced);
  PTPContainer resp = *ptp;
  uint16_t const ret = ptp_usb_getresp(params, &resp, transfer);
  return ret != PTP_RC_OK ? ret : PTP_ERROR_IO;
}

}  // namespace

void libusb_glue_debug(PTPParams *params, char const *format, ...) {
  va_list args;
  va_start(args, format);
  ptp_vmessage(params, params->debug_func, format, args);
  va_end(args);
}

void libusb_glue_error(PTPParams *params, char const *format, ...) {
  va_list args;
  va_start(args, format);
  ptp_vmessage(params, params->error_func, format, args);
  va_end(args);
}

uint16_t ptp_init_send_memory_handler(PTPDataHandler *handler, unsigned char *data,
                                      unsigned long len) {
  PTPMemHandlerPrivate *priv =
      static_cast<PTPMemHandlerPrivate *>(tarvo::lib_calloc(1, sizeof(PTPMemHandlerPrivate)));
  if (priv == nullptr) return PTP_RC_GeneralError;
  init_memory_handler(handler, priv, data, len);
  return PTP_RC_OK;
}

uint16_t ptp_exit_send_memory_handler(PTPDataHandler *handler) {
  free(handler->priv);
  handler->priv = nullptr;
  return PTP_RC_OK;
}

namespace {

// The chunk loops of ptp_write_func and ptp_read_func; *handler_failed tells a failed source or
// sink apart from a failed transfer.
// write_chunks ends the transfer with a zero-length packet after all size bytes when
// zero_packet_after says so (the caller knows where its transfer ends and how long it is).
uint16_t write_chunks(unsigned long size, PTPDataHandler *handler, PTP_USB *ptp_usb,
                      PTPTransfer *transfer, unsigned long *written, bool *handler_failed,
                      bool zero_packet_after) {
  unsigned long const maxpacket =
      ptp_usb->outep_maxpacket > 0 ? static_cast<unsigned long>(ptp_usb->outep_maxpacket) : 0;
  // Containers of a few packets (every request) go out from the stack, larger ones through a
  // staging buffer as long as the transfer or one bulk call, whichever is shorter. Out of memory
  // the data still goes out, through the small buffer: a transfer left unfinished keeps the
  // device waiting for the rest, and the session out of step.
  unsigned char small[4096];
  unsigned long const want = size < kChunkLen ? size : kChunkLen;
  unsigned char *heap =
      want > sizeof small ? static_cast<unsigned char *>(tarvo::lib_malloc(want)) : nullptr;
  unsigned char *buf = heap != nullptr ? heap : small;
  unsigned long const chunk = heap != nullptr ? want : sizeof small;

  unsigned long curwrite = 0;
  unsigned long towrite = 0;
  bool stopped = false;
  while (curwrite < size) {
    towrite = size - curwrite;
    if (towrite > chunk) {
      towrite = chunk;
    } else if (maxpacket != 0 && towrite > maxpacket && towrite % maxpacket != 0) {
      // Whole packets now; the remainder goes out as the short packet that ends the transfer.
      towrite -= towrite % maxpacket;
    }
    unsigned long got = 0;
    if (handler->getfunc(nullptr, handler->priv, towrite, buf, &got) != PTP_RC_OK) {
      // A failed source must not put stale staging bytes on the wire as if they were data.
      free(heap);
      *handler_failed = true;
      return PTP_ERROR_IO;
    }
    if (got > towrite) got = towrite;
    towrite = got;
    if (towrite == 0) break;
    int const n = usb_bulk_write(ptp_usb->handle, ptp_usb->outep, reinterpret_cast<char *>(buf),
                                 static_cast<int>(towrite), ptp_usb->timeout);
    if (n < 0) {
      free(heap);
      if (written != nullptr) *written = curwrite;
      if (n == -EPIPE) recover_from_stall(ptp_usb, ptp_usb->outep);
      return PTP_ERROR_IO;
    }
    curwrite += static_cast<unsigned long>(n);
    if (!count_progress(transfer, static_cast<unsigned long>(n))) {
      stopped = true;
      break;
    }
    if (static_cast<unsigned long>(n) < towrite) break;
  }
  free(heap);
  if (written != nullptr) *written = curwrite;
  if (stopped && curwrite < size) return PTP_ERROR_TRANSFER_CANCELLED;

  // A transfer that ends on a packet boundary is closed by a zero-length packet; a stop asked
  // for on the last chunk still ends the transfer, which is complete.
  if (curwrite == size && zero_packet_after) {
    char zero = 0;
    if (usb_bulk_write(ptp_usb->handle, ptp_usb->outep, &zero, 0, ptp_usb->timeout) < 0)
      return PTP_ERROR_IO;
  }
  return stopped ? PTP_ERROR_TRANSFER_CANCELLED : PTP_RC_OK;
}

// With a tail, size bytes are the rest of a container of known length: its last read asks for
// whole packets, one more when the container ends on a packet boundary, so that what ends the
// transfer (a zero-length packet, a padding byte, a glued response, surplus) arrives in the same
// read instead of overflowing it, and lands in the tail. *readbytes counts the bytes handed to
// the handler, also when the callback asked to stop.
uint16_t read_chunks(unsigned long size, PTPDataHandler *handler, PTP_USB *ptp_usb,
                     PTPTransfer *transfer, unsigned long *readbytes, int readzero,
                     bool *handler_failed, PacketTail *tail = nullptr) {
  bool const no_zero_packets = has_flag(ptp_usb, DEVICE_FLAG_SKIP_ZERO_PACKET_READ);
  unsigned long const maxpacket = ptp_usb->inep_maxpacket > 0
                                      ? static_cast<unsigned long>(ptp_usb->inep_maxpacket)
                                      : kPacketLen;
  // Reads of a few packets (every response, every header) go through the stack: a response
  // that could not be read for want of memory would be lost, and the session out of step.
  unsigned char small[4096];
  bool const fits =
      size < sizeof small && maxpacket < sizeof small && size + 2 * maxpacket + 1 <= sizeof small;
  // Larger ones through a staging buffer as long as the transfer or one bulk call, whichever is
  // shorter, with room for the packets that end a transfer.
  unsigned long const longest = size < kChunkLen ? size : kChunkLen;
  unsigned char *heap =
      fits ? nullptr : static_cast<unsigned char *>(tarvo::lib_malloc(longest + 2 * maxpacket));
  if (!fits && heap == nullptr) {
    // Nothing read: the device goes on sending, and the phase is abandoned as for a failed sink.
    *handler_failed = true;
    if (readbytes != nullptr) *readbytes = 0;
    return PTP_ERROR_NO_MEMORY;
  }
  unsigned char *buf = fits ? small : heap;
  if (tail != nullptr) {
    tail->len = 0;
    tail->transfer_goes_on = false;
  }

  unsigned long toread = 0;
  unsigned long curread = 0;
  bool expect_terminator_byte = false;
  bool ended_by_tail = false;
  while (curread < size) {
    unsigned long const remaining = size - curread;
    if (tail != nullptr && remaining <= kChunkLen) {
      toread = (remaining + maxpacket - 1) / maxpacket * maxpacket;
      if (toread == remaining) toread += maxpacket;
      ended_by_tail = true;
    } else if (remaining < kChunkLen) {
      toread = remaining;
      // Such a device ends a transfer of whole 64-byte packets with one padding byte instead of
      // a zero-length packet; ask for it so that it does not linger in the pipe.
      if (readzero && no_zero_packets && remaining % PTP_USB_PADDING_PACKET_LEN == 0) {
        expect_terminator_byte = true;
        toread = remaining + 1;
      }
    } else {
      toread = kChunkLen;
    }
    int ret = usb_bulk_read(ptp_usb->handle, ptp_usb->inep, reinterpret_cast<char *>(buf),
                            static_cast<int>(toread), ptp_usb->timeout);
    if (ret < 0) {
      free(heap);
      if (readbytes != nullptr) *readbytes = curread;
      if (ret == -EPIPE) recover_from_stall(ptp_usb, ptp_usb->inep);
      return PTP_ERROR_IO;
    }
    unsigned long n = static_cast<unsigned long>(ret);
    if (n > toread) n = toread;
    unsigned long const got = n;
    if (expect_terminator_byte && n == toread) --n;
    if (ended_by_tail && n > remaining) {
      unsigned long const extra = n - remaining;
      unsigned long const keep = extra < kPacketLen ? extra : kPacketLen;
      memcpy(tail->bytes, buf + remaining, keep);
      tail->len = keep;
      tail->transfer_goes_on = got == toread;
      n = remaining;
    }
    if (n > 0) {
      unsigned long put = 0;
      uint16_t const took = handler->putfunc(nullptr, handler->priv, n, buf, &put);
      if (took != PTP_RC_OK || put != n) {
        // The sink lost bytes (a full disk, no memory): the transfer cannot be complete.
        free(heap);
        *handler_failed = true;
        if (readbytes != nullptr) *readbytes = curread + n;
        return took != PTP_RC_OK ? sink_failure(took) : PTP_ERROR_IO;
      }
    }
    curread += n;
    // Near the end of a container the rest is read rather than cancelled.
    if (!count_progress(transfer, n) &&
        !(tail != nullptr && size - curread <= kFinishRatherThanCancel)) {
      free(heap);
      if (readbytes != nullptr) *readbytes = curread;
      return PTP_ERROR_TRANSFER_CANCELLED;
    }
    if (got < toread || ended_by_tail) break;
  }
  if (readbytes != nullptr) *readbytes = curread;
  free(heap);

  // A complete transfer of whole packets is closed by a zero-length packet. A transfer that
  // ended early was closed by its short packet already; reading on would take the next one.
  if (tail == nullptr && readzero && !no_zero_packets && curread == size &&
      ptp_usb->inep_maxpacket > 0 &&
      curread % static_cast<unsigned long>(ptp_usb->inep_maxpacket) == 0) {
    char zero = 0;
    int const ret = usb_bulk_read(ptp_usb->handle, ptp_usb->inep, &zero, 0, ptp_usb->timeout);
    if (ret != 0)
      diag_printf(DIAG_NOTE, stdout, "TARVO panic: unable to read in zero packet, response 0x%04x",
                  static_cast<unsigned>(ret));
  }
  return PTP_RC_OK;
}

// Whether id belongs to a transaction before the current one (ids count up and may wrap).
bool is_stale(uint32_t id, uint32_t current) {
  uint32_t const behind = current - id;
  return behind != 0 && behind < 0x80000000u;
}

// Whether a container with this transaction id is not the current transaction's: one of an
// earlier transaction, or, while the session is out of step after an unfinished host-to-device
// data phase, any other.
bool is_foreign(PTP_USB const *ptp_usb, uint32_t id, uint32_t current) {
  return is_stale(id, current) || (ptp_usb->resync && id != current);
}

// Takes bytes that followed a container in its packet back for the next packet read.
void hold_packet(PTP_USB *ptp_usb, unsigned char const *bytes, unsigned long n) {
  if (n > kPacketLen) n = kPacketLen;
  memcpy(ptp_usb->response_packet, bytes, n);
  ptp_usb->response_packet_size = n;
}

// Whether bytes open with a response container's header.
bool is_response(PTPParams *params, unsigned char const *bytes, unsigned long n) {
  return n >= kHeaderLen && ptp_load32(params, bytes) >= kHeaderLen &&
         ptp_load16(params, bytes + PTP_USB_BULK_TYPE_OFFSET) == PTP_USB_CONTAINER_RESPONSE;
}

uint16_t discard_putfunc(PTPParams *, void *, unsigned long sendlen, unsigned char *,
                         unsigned long *putlen) {
  *putlen = sendlen;
  return PTP_RC_OK;
}

// Bytes that the container's last read took past its end. When that read ended on a full packet
// the transfer may go on (a zero-length packet, a padding byte, the rest of a glued response,
// surplus data): it is read up to its short packet in packet-sized reads, bounded. A response
// found at the end is held for the response phase; surplus data is never taken for one.
void take_surplus(PTPParams *params, PTP_USB *ptp_usb, unsigned char const *bytes, unsigned long n,
                  bool transfer_goes_on) {
  unsigned char buf[2 * PTP_USB_BULK_HS_MAX_PACKET_LEN_READ];
  if (n > kPacketLen) n = kPacketLen;
  if (n > 0) memcpy(buf, bytes, n);
  unsigned long len = n;
  unsigned long dropped = 0;
  while (transfer_goes_on) {
    int const got =
        usb_bulk_read(ptp_usb->handle, ptp_usb->inep, reinterpret_cast<char *>(buf + len),
                      kPacketLen, ptp_usb->timeout);
    if (got == -EPIPE) recover_from_stall(ptp_usb, ptp_usb->inep);
    if (got < 0) break;
    if (static_cast<unsigned long>(got) < kPacketLen) {
      len += static_cast<unsigned long>(got);
      break;
    }
    // A full packet of surplus: dropped, with what came before it.
    len = 0;
    dropped += kPacketLen;
    if (dropped >= kStaleSkipBytes) break;
  }
  if (is_response(params, buf, len)) {
    hold_packet(ptp_usb, buf, len);
  } else if (len == 1 && !has_flag(ptp_usb, DEVICE_FLAG_SKIP_ZERO_PACKET_READ)) {
    libusb_glue_debug(params, "ptp2/ptp_usb_getdata: read %d bytes too much, expect problems!",
                      static_cast<int>(len));
  }
}

// Reads and drops the rest of a transfer whose last read was a full packet, up to its short
// packet, bounded.
void drop_transfer(PTP_USB *ptp_usb) {
  // Out of memory the transfer is still drained, a packet at a time: a transfer left behind
  // would be read as the next answer. A read shorter than what was asked ends the transfer
  // either way, as packets are 64 or 512 bytes.
  unsigned char packet[512];
  unsigned char *buf = static_cast<unsigned char *>(tarvo::lib_malloc(kDiscardLen));
  unsigned long const len = buf != nullptr ? kDiscardLen : sizeof packet;
  unsigned char *into = buf != nullptr ? buf : packet;
  for (unsigned long total = 0; total < kStaleSkipBytes;) {
    int const n = usb_bulk_read(ptp_usb->handle, ptp_usb->inep, reinterpret_cast<char *>(into),
                                static_cast<int>(len), ptp_usb->timeout);
    if (n == -EPIPE) recover_from_stall(ptp_usb, ptp_usb->inep);
    if (n < static_cast<int>(len)) break;
    total += len;
  }
  free(buf);
}

// Reads and drops the rest of a container of an earlier transaction whose first rlen bytes have
// arrived; false when it is too long to skip. Bytes of the packet beyond it are kept for the
// next read.
bool skip_stale_container(PTPParams *params, PTP_USB *ptp_usb, BulkPacket const &packet,
                          unsigned long rlen) {
  unsigned long const length = ptp_load32(params, packet.bytes + PTP_USB_BULK_LENGTH_OFFSET);
  uint16_t const type = ptp_load16(params, packet.bytes + PTP_USB_BULK_TYPE_OFFSET);
  if (length < kHeaderLen || (type == PTP_USB_CONTAINER_RESPONSE && length > kPacketLen))
    return false;
  if (rlen >= length) {
    if (rlen > length) hold_packet(ptp_usb, packet.bytes + length, rlen - length);
    return true;
  }
  if (type != PTP_USB_CONTAINER_DATA) return true;
  if (rlen < kPacketLen && rlen != kHeaderLen) return true;  // its transfer ended already
  bool const open_ended = length == PTP_USB_BULK_LENGTH_UNKNOWN;
  unsigned long const rest = open_ended ? kStaleSkipBytes : length - rlen;
  if (rest > kStaleSkipBytes) return false;
  // Skipped bytes are no progress of the current transfer: they are counted nowhere.
  PTPDataHandler discard{nullptr, discard_putfunc, nullptr};
  bool failed = false;
  uint16_t const ret =
      read_chunks(rest, &discard, ptp_usb, nullptr, nullptr, open_ended ? 0 : 1, &failed);
  return ret == PTP_RC_OK;
}

// A host-to-device data phase left unfinished after in_transfer bytes of its transfer: the
// session is out of step until an answer of the running transaction comes, and the transfer is
// still open at the device when it was cut on a packet boundary (see PTP_USB).
uint16_t leave_data_phase(PTP_USB *ptp_usb, uint64_t in_transfer, uint16_t ret) {
  unsigned long const maxpacket =
      ptp_usb->outep_maxpacket > 0 ? static_cast<unsigned long>(ptp_usb->outep_maxpacket) : 0;
  ptp_usb->resync = 1;
  ptp_usb->out_transfer_open = in_transfer > 0 && maxpacket != 0 && in_transfer % maxpacket == 0;
  return ret;
}

// A data phase whose local source or sink failed. When the device had moved all of its data it
// has finished the transaction: its response is read so the session stays in step. Otherwise it
// is still in the middle, sending or waiting for the rest of the data: asking it to cancel keeps
// that data from meeting the next transaction. The phase fails either way.
uint16_t abandon_data_phase(PTPParams *params, PTPContainer const *ptp, PTPTransfer *transfer,
                            uint16_t ret = PTP_ERROR_IO, bool device_done = false) {
  PTP_USB *ptp_usb = usb_of(params);
  if (ptp_usb->response_packet_size > 0) {
    // The device glued its response to the data: it has finished the transaction already, and
    // no response phase follows a failed data phase to take the one held.
    ptp_usb->response_packet_size = 0;
    return ret;
  }
  if (device_done) {
    PTPContainer resp = *ptp;
    ptp_usb_getresp(params, &resp, transfer);
    return ret;
  }
  ptp_usb_control_cancel_request(params, ptp->Transaction_ID);
  return ret;
}

}  // namespace

uint16_t ptp_write_func(unsigned long size, PTPDataHandler *handler, void *data,
                        unsigned long *written, PTPTransfer *transfer) {
  bool handler_failed = false;
  PTP_USB *ptp_usb = static_cast<PTP_USB *>(data);
  return write_chunks(size, handler, ptp_usb, transfer, written, &handler_failed,
                      ends_on_packet_boundary(ptp_usb, size));
}

uint16_t ptp_read_func(unsigned long size, PTPDataHandler *handler, void *data,
                       unsigned long *readbytes, int readzero, PTPTransfer *transfer) {
  bool handler_failed = false;
  return read_chunks(size, handler, static_cast<PTP_USB *>(data), transfer, readbytes, readzero,
                     &handler_failed);
}

uint16_t ptp_usb_getpacket(PTPParams *params, unsigned char *packet, unsigned long *rlen,
                           PTPTransfer *transfer) {
  PTP_USB *ptp_usb = usb_of(params);
  if (ptp_usb->response_packet_size > 0) {
    unsigned long n = ptp_usb->response_packet_size;
    if (n > kPacketLen) n = kPacketLen;
    memcpy(packet, ptp_usb->response_packet, n);
    *rlen = n;
    ptp_usb->response_packet_size = 0;
    return PTP_RC_OK;
  }
  PacketSink sink{packet, kPacketLen, 0};
  PTPDataHandler handler{nullptr, packet_putfunc, &sink};
  uint16_t const ret = ptp_read_func(kPacketLen, &handler, ptp_usb, nullptr, 0, transfer);
  *rlen = sink.used;
  return ret;
}

uint16_t ptp_usb_sendreq(PTPParams *params, PTPContainer *req, PTPTransfer *transfer) {
  PTP_USB *ptp_usb = usb_of(params);
  // A response still held belongs to a transaction that is over; a new session learns the
  // device's framing afresh.
  ptp_usb->response_packet_size = 0;
  if (req->Code == PTP_OC_OpenSession) {
    ptp_usb->split_header_data = 0;
    ptp_usb->resync = 0;
  }
  int const nparam = req->Nparam > PTP_USB_BULK_MAX_PARAMS ? PTP_USB_BULK_MAX_PARAMS : req->Nparam;
  unsigned long const length = kHeaderLen + 4 * nparam;
  BulkPacket cmd;
  cmd.set_header(params, static_cast<uint32_t>(length), PTP_USB_CONTAINER_COMMAND, req->Code,
                 req->Transaction_ID);
  uint32_t const reqparams[] = {req->Param1, req->Param2, req->Param3, req->Param4, req->Param5};
  for (int i = 0; i < PTP_USB_BULK_MAX_PARAMS; ++i) cmd.set_param(params, i, reqparams[i]);

  unsigned long written = 0;
  ptp_usb->stall_cleared = 0;
  uint16_t ret = write_packet(ptp_usb, transfer, cmd.bytes, length, &written);
  // A request that met a halted OUT pipe never reached the device: with the halt cleared it is
  // sent once more.
  if (ret == PTP_ERROR_IO && written == 0 && ptp_usb->stall_cleared) {
    ptp_usb->stall_cleared = 0;
    ret = write_packet(ptp_usb, transfer, cmd.bytes, length, &written);
  }
  if (transfer != nullptr && written == length) transfer->request_sent = 1;
  // A stop asked for during the request is left to the data phase: it knows how much of the
  // transaction is left to cancel.
  if (ret == PTP_ERROR_TRANSFER_CANCELLED && written == length) ret = PTP_RC_OK;
  if (ret != PTP_RC_OK && ret != PTP_ERROR_TRANSFER_CANCELLED) ret = PTP_ERROR_IO;
  if (ret == PTP_RC_OK && written < length) {
    libusb_glue_error(params,
                      "PTP: request code 0x%04x sending req wrote only %ld bytes instead of %d",
                      req->Code, static_cast<long>(written), static_cast<int>(length));
    ret = PTP_ERROR_IO;
  }
  return ret;
}

uint16_t ptp_usb_senddata(PTPParams *params, PTPContainer *ptp, unsigned long size,
                          PTPDataHandler *handler, PTPTransfer *transfer) {
  PTP_USB *ptp_usb = usb_of(params);
  uint64_t const total = static_cast<uint64_t>(size) + kHeaderLen;
  // The receiver of a container too long for the length field reads until the transfer ends.
  uint32_t const length = total >= PTP_USB_BULK_LENGTH_UNKNOWN ? PTP_USB_BULK_LENGTH_UNKNOWN
                                                               : static_cast<uint32_t>(total);
  BulkPacket usbdata;
  usbdata.set_header(params, length, PTP_USB_CONTAINER_DATA, ptp->Code, ptp->Transaction_ID);
  // A stop asked for during the request still lets the first packet and one chunk of the data
  // go out before the cancel: a device still waiting for the start of its data phase may not
  // get over a cancel (umtp-responder gives up the connection).
  bool const early = stop_asked(transfer);
  if (transfer != nullptr) {
    transfer->done = 0;
    transfer->total = total;
  }

  unsigned long datawlen = 0;
  unsigned long wlen = kHeaderLen;
  if (!ptp_usb->split_header_data) {
    // The first packet carries as much data as fits beside the header.
    datawlen = size < PTP_USB_BULK_PAYLOAD_LEN ? size : PTP_USB_BULK_PAYLOAD_LEN;
    unsigned long got = 0;
    uint16_t const ret = handler->getfunc(params, handler->priv, datawlen, usbdata.payload(), &got);
    if (ret != PTP_RC_OK) return abandon_data_phase(params, ptp, transfer, ret);
    if (got != datawlen) return abandon_data_phase(params, ptp, transfer, PTP_RC_GeneralError);
    wlen = kHeaderLen + datawlen;
  }
  unsigned long written = 0;
  uint16_t ret = write_packet(ptp_usb, transfer, usbdata.bytes, wlen, &written,
                              ptp_usb->split_header_data || size <= datawlen);
  if (transfer != nullptr && written == wlen && size <= datawlen) transfer->data_sent = 1;
  // A stop asked for once every byte is out comes too late to cancel anything: the device has
  // the whole object and answers.
  if (ret == PTP_ERROR_TRANSFER_CANCELLED && written == wlen && size <= datawlen)
    return PTP_ERROR_CANCELLED_AFTER_DATA;
  // With the header sent alone, the data is a transfer of its own.
  uint64_t in_transfer = ptp_usb->split_header_data ? 0 : written;
  if (ret == PTP_ERROR_TRANSFER_CANCELLED) return leave_data_phase(ptp_usb, in_transfer, ret);
  if (ret != PTP_RC_OK) return ret;
  if (written < wlen) return PTP_ERROR_IO;
  if (size <= datawlen) return early ? PTP_ERROR_CANCELLED_AFTER_DATA : PTP_RC_OK;

  uint64_t const transfer_len = ptp_usb->split_header_data ? size : total;
  unsigned long bytes_left_to_transfer = size - datawlen;
  while (bytes_left_to_transfer > 0) {
    written = 0;
    bool source_failed = false;
    unsigned long const piece = early && bytes_left_to_transfer > kDataBeforeEarlyCancel
                                    ? kDataBeforeEarlyCancel
                                    : bytes_left_to_transfer;
    ret = write_chunks(
        piece, handler, ptp_usb, transfer, &written, &source_failed,
        piece == bytes_left_to_transfer && ends_on_packet_boundary(ptp_usb, transfer_len));
    in_transfer += written;
    if (transfer != nullptr && written == bytes_left_to_transfer) transfer->data_sent = 1;
    // A source that failed or ran dry leaves the device waiting for the rest of the data.
    if (source_failed || (ret == PTP_RC_OK && written == 0)) {
      leave_data_phase(ptp_usb, in_transfer, ret);
      return abandon_data_phase(params, ptp, transfer);
    }
    if ((ret == PTP_ERROR_TRANSFER_CANCELLED || early) && written == bytes_left_to_transfer)
      return PTP_ERROR_CANCELLED_AFTER_DATA;
    if (ret != PTP_RC_OK) break;
    bytes_left_to_transfer -= written;
    if (early) {
      ret = PTP_ERROR_TRANSFER_CANCELLED;
      break;
    }
  }
  if (ret != PTP_RC_OK && ret != PTP_ERROR_TRANSFER_CANCELLED) ret = PTP_ERROR_IO;
  if (ret == PTP_ERROR_TRANSFER_CANCELLED) leave_data_phase(ptp_usb, in_transfer, ret);
  return ret;
}

namespace {

// The first packet of a data phase, and what the phase has learned of its container.
struct FirstPacket {
  BulkPacket packet;
  unsigned long rlen = 0;    // the bytes of the packet that came
  unsigned long length = 0;  // the container's length (the 64-bit one of a wrapped length)
};

// Reads the first packet of this transaction's data. What an earlier transaction left behind
// (after a cancel or a fault) comes first: zero-length packets, and containers that carry an
// earlier transaction's id, are skipped, a few at most. OK also when the callback asked to stop.
uint16_t read_first_packet(PTPParams *params, PTPContainer const *ptp, PTPTransfer *transfer,
                           FirstPacket *first) {
  PTP_USB *ptp_usb = usb_of(params);
  bool const tolerant = has_flag(ptp_usb, DEVICE_FLAG_TOLERATE_BAD_HEADERS);
  BulkPacket &usbdata = first->packet;
  for (int skipped = 0;; ++skipped) {
    if (skipped > (ptp_usb->resync ? kResyncSkips : kStaleSkips)) return PTP_ERROR_IO;
    usbdata = BulkPacket();
    uint16_t const got = ptp_usb_getpacket(params, usbdata.bytes, &first->rlen, transfer);
    if (got == PTP_ERROR_TRANSFER_CANCELLED) return PTP_RC_OK;
    if (got != PTP_RC_OK) return PTP_ERROR_IO;
    unsigned long const rlen = first->rlen;
    if (rlen == 0) continue;
    if (rlen < kHeaderLen || tolerant) return PTP_RC_OK;
    uint16_t const type = usbdata.type(params);
    bool const container = type >= PTP_USB_CONTAINER_COMMAND && type <= PTP_USB_CONTAINER_EVENT;
    if (container) {
      if (type != PTP_USB_CONTAINER_DATA && type != PTP_USB_CONTAINER_RESPONSE) return PTP_RC_OK;
      if (!is_foreign(ptp_usb, usbdata.trans_id(params), ptp->Transaction_ID)) return PTP_RC_OK;
      libusb_glue_debug(params, "ptp_usb_getdata: skipping a container of transaction %u",
                        static_cast<unsigned>(usbdata.trans_id(params)));
      if (skip_stale_container(params, ptp_usb, usbdata, rlen)) continue;
    }
    // No container at all: the rest of one that a cancel cut off and the device sent on after
    // the host had stopped waiting. Its transfer is dropped; this transaction's data follows.
    libusb_glue_debug(params, "ptp_usb_getdata: dropping %lu bytes of no container", rlen);
    if (rlen == kPacketLen) drop_transfer(ptp_usb);
  }
}

// Whether a stop asked for during the request or the first packet cancels the transaction, so
// that the rest of the data does not stay in the pipe: not when the container is whole in that
// packet or nearly so. It is then read to its end and nothing is cancelled (ptp_usb_getdata
// reports the stop).
bool cancels_before_data(PTPParams *params, PTPTransfer const *transfer, FirstPacket const &first) {
  if (!stop_asked(transfer)) return false;
  BulkPacket const &usbdata = first.packet;
  unsigned long const rlen = first.rlen;
  unsigned long const length = usbdata.length(params);
  bool const finish = rlen >= kHeaderLen && usbdata.type(params) == PTP_USB_CONTAINER_DATA &&
                      length >= kHeaderLen && length != PTP_USB_BULK_LENGTH_UNKNOWN &&
                      (length <= rlen || length - rlen <= kFinishRatherThanCancel);
  return !finish;
}

// Checks that the first packet opens this operation's data container, and takes its length.
// OK, or what ends the phase: the device's refusal, PTP_ERROR_DATA_MISSING, or PTP_ERROR_IO for
// a broken header (the rest of whatever it was is drained, so that it does not meet the next
// transaction).
uint16_t check_data_header(PTPParams *params, PTPContainer const *ptp, PTPTransfer const *transfer,
                           FirstPacket *first) {
  PTP_USB *ptp_usb = usb_of(params);
  BulkPacket &usbdata = first->packet;
  // Nothing of a container is believed before a whole header has arrived.
  if (first->rlen < kHeaderLen) {
    drain_in(ptp_usb);
    return PTP_ERROR_IO;
  }
  if (usbdata.type(params) != PTP_USB_CONTAINER_DATA) {
    // A device that refuses an operation answers with its response instead of the data; that
    // response ends the transaction, and its code is the reason.
    if (usbdata.type(params) == PTP_USB_CONTAINER_RESPONSE && usbdata.code(params) != PTP_RC_OK)
      return usbdata.code(params);
    if (usbdata.type(params) != PTP_USB_CONTAINER_RESPONSE) drain_in(ptp_usb);
    return PTP_ERROR_DATA_MISSING;
  }
  unsigned long length = usbdata.length(params);
  if (length < kHeaderLen) {
    drain_in(ptp_usb);
    return PTP_ERROR_IO;
  }
  // Devices that write only the low 32 bits of the length of an object of 4 GiB and more: the
  // 64-bit size known from the object's properties tells how much really comes.
  uint64_t const expected = (transfer != nullptr ? transfer->expected_size : 0) + kHeaderLen;
  if (expected > 0xffffffffull && length != PTP_USB_BULK_LENGTH_UNKNOWN &&
      length == static_cast<uint32_t>(expected))
    length = static_cast<unsigned long>(expected);
  first->length = length;

  uint16_t const code = usbdata.code(params);
  if (code == ptp->Code) return PTP_RC_OK;
  if (has_flag(ptp_usb, DEVICE_FLAG_TOLERATE_BAD_HEADERS)) {
    libusb_glue_debug(params,
                      "ptp2/ptp_usb_getdata: detected a broken PTP header, code field insane, "
                      "expect problems! (But continuing)");
    usbdata.set_header(params, static_cast<uint32_t>(length), PTP_USB_CONTAINER_DATA, ptp->Code,
                       ptp->Transaction_ID);
    return PTP_RC_OK;
  }
  // The device answered with a response code where the data should be. OK there is no answer at
  // all: the data never came, so it is treated as a broken header.
  if (code >= kFirstResponseCode && code <= kLastResponseCode && code != PTP_RC_OK) return code;
  libusb_glue_debug(params,
                    "ptp2/ptp_usb_getdata: detected a broken PTP header, code field insane.");
  drain_in(ptp_usb);
  return PTP_ERROR_IO;
}

// A container of unknown length runs until the device ends the transfer. A short first packet
// (other than a header sent alone) has ended it already; the next transfer would be the response.
uint16_t receive_open_ended(PTPParams *params, PTPContainer const *ptp, PTPDataHandler *handler,
                            PTPTransfer *transfer, FirstPacket &first) {
  uint16_t const put =
      put_to_handler(params, handler, first.packet.payload(), first.rlen - kHeaderLen);
  if (put != PTP_RC_OK) return abandon_data_phase(params, ptp, transfer, put);
  if (first.rlen != kPacketLen && first.rlen != kHeaderLen) return PTP_RC_OK;
  // The rest comes in the chunk loop's large reads: such containers hold objects of 4 GiB and
  // more, and reading them a packet per call would take eight million calls per 4 GiB. The end
  // is found the same way, at the first short read.
  bool sink_failed = false;
  uint16_t const ret = read_chunks(static_cast<unsigned long>(-1), handler, usb_of(params),
                                   transfer, nullptr, 0, &sink_failed);
  return sink_failed ? abandon_data_phase(params, ptp, transfer, ret) : ret;
}

// Hands the data of the first packet to the handler. What the packet held beyond the container
// (most likely the response, glued to the end) is kept for the response phase, and so is what
// ends the transfer of a container of exactly one full packet.
uint16_t take_first_payload(PTPParams *params, PTPContainer const *ptp, PTPDataHandler *handler,
                            PTPTransfer *transfer, FirstPacket *first) {
  PTP_USB *ptp_usb = usb_of(params);
  unsigned long const length = first->length;
  if (first->rlen > length) {
    take_surplus(params, ptp_usb, first->packet.bytes + length, first->rlen - length,
                 first->rlen == kPacketLen);
    first->rlen = length;
  }
  unsigned long const rlen = first->rlen;
  if (length > kHeaderLen && rlen == kHeaderLen) ptp_usb->split_header_data = 1;
  uint16_t const put = put_to_handler(params, handler, first->packet.payload(), rlen - kHeaderLen);
  if (put != PTP_RC_OK) return abandon_data_phase(params, ptp, transfer, put, length <= rlen);
  // A zero-length packet, on devices that never send one a padding byte, or a glued response.
  if (length == kPacketLen && rlen == kPacketLen) take_surplus(params, ptp_usb, nullptr, 0, true);
  return PTP_RC_OK;
}

// Reads the data after the first packet straight into the handler. A transfer that ends short
// of the container's length fails the phase (its response is read); what its last read took
// past the container's end is kept.
uint16_t receive_rest(PTPParams *params, PTPContainer *ptp, PTPDataHandler *handler,
                      PTPTransfer *transfer, FirstPacket const &first) {
  PTP_USB *ptp_usb = usb_of(params);
  unsigned long const rlen = first.rlen;
  unsigned long const length = first.length;
  // A short first packet ended the device's transfer, unless it was a header sent alone.
  if (rlen < kPacketLen && rlen != kHeaderLen)
    return end_truncated_phase(params, ptp, transfer, rlen - kHeaderLen, length - kHeaderLen);

  unsigned long const rest = length - rlen;
  unsigned long got = 0;
  bool sink_failed = false;
  PacketTail tail;
  uint16_t const ret = read_chunks(rest, handler, ptp_usb, transfer, &got, 1, &sink_failed, &tail);
  if (sink_failed) return abandon_data_phase(params, ptp, transfer, ret, got == rest);
  if (ret == PTP_ERROR_TRANSFER_CANCELLED && got < rest) return ret;
  if (ret != PTP_RC_OK && ret != PTP_ERROR_TRANSFER_CANCELLED) return ret;
  if (tail.len > 0) take_surplus(params, ptp_usb, tail.bytes, tail.len, tail.transfer_goes_on);
  // Asked to stop with every byte in: the transaction has run to its end.
  if (ret == PTP_ERROR_TRANSFER_CANCELLED) return PTP_ERROR_CANCELLED_AFTER_DATA;
  if (got < rest)
    return end_truncated_phase(params, ptp, transfer, rlen - kHeaderLen + got, length - kHeaderLen);
  return PTP_RC_OK;
}

uint16_t receive_data(PTPParams *params, PTPContainer *ptp, PTPDataHandler *handler,
                      PTPTransfer *transfer) {
  FirstPacket first;
  uint16_t ret = read_first_packet(params, ptp, transfer, &first);
  if (ret != PTP_RC_OK) return ret;
  if (cancels_before_data(params, transfer, first)) return PTP_ERROR_TRANSFER_CANCELLED;
  ret = check_data_header(params, ptp, transfer, &first);
  if (ret != PTP_RC_OK) return ret;
  if (first.length == PTP_USB_BULK_LENGTH_UNKNOWN)
    return receive_open_ended(params, ptp, handler, transfer, first);
  ret = take_first_payload(params, ptp, handler, transfer, &first);
  if (ret != PTP_RC_OK || first.length <= first.rlen) return ret;
  return receive_rest(params, ptp, handler, transfer, first);
}

}  // namespace

uint16_t ptp_usb_getdata(PTPParams *params, PTPContainer *ptp, PTPDataHandler *handler,
                         PTPTransfer *transfer) {
  uint16_t const ret = receive_data(params, ptp, handler, transfer);
  // Stopped, but read to the end: the transaction is over on the device.
  if (ret == PTP_RC_OK && stop_asked(transfer)) return PTP_ERROR_CANCELLED_AFTER_DATA;
  return ret;
}

uint16_t ptp_usb_getresp(PTPParams *params, PTPContainer *resp, PTPTransfer *transfer) {
  PTP_USB *ptp_usb = usb_of(params);
  bool const tolerant = has_flag(ptp_usb, DEVICE_FLAG_TOLERATE_BAD_HEADERS);
  BulkPacket usbresp;
  unsigned long rlen = 0;
  int empty = 0;
  for (int skipped = 0;;) {
    usbresp = BulkPacket();
    if (ptp_usb_getpacket(params, usbresp.bytes, &rlen, transfer) != PTP_RC_OK) return PTP_ERROR_IO;
    if (rlen < kHeaderLen && usbresp.length(params) == 0) {
      // A zero-length or empty packet in front of the response: skip it, a few times at most.
      libusb_glue_debug(params, "ptp_usb_getresp: short response of %lu bytes, reading again",
                        rlen);
      if (empty++ == kShortResponseRetries) return PTP_ERROR_IO;
      continue;
    }
    if (rlen < kHeaderLen) return PTP_ERROR_IO;
    uint16_t const type = usbresp.type(params);
    // A container of an earlier transaction is not this one's answer.
    if (tolerant || (type != PTP_USB_CONTAINER_RESPONSE && type != PTP_USB_CONTAINER_DATA) ||
        !is_foreign(ptp_usb, usbresp.trans_id(params), resp->Transaction_ID))
      break;
    libusb_glue_debug(params, "ptp_usb_getresp: skipping a container of transaction %u",
                      static_cast<unsigned>(usbresp.trans_id(params)));
    if (skipped++ == (ptp_usb->resync ? kResyncSkips : kStaleSkips) ||
        !skip_stale_container(params, ptp_usb, usbresp, rlen))
      return PTP_ERROR_IO;
  }
  if (usbresp.trans_id(params) == resp->Transaction_ID) ptp_usb->resync = 0;
  if (usbresp.type(params) != PTP_USB_CONTAINER_RESPONSE) return PTP_ERROR_RESPONSE_MISSING;

  uint16_t const code = usbresp.code(params);
  uint16_t ret = PTP_RC_OK;
  if (code != resp->Code) ret = code;
  if (ret != PTP_RC_OK) return ret;

  resp->Code = code;
  resp->SessionID = params->session_id;
  resp->Transaction_ID = usbresp.trans_id(params);
  resp->Param1 = usbresp.param(params, 0);
  resp->Param2 = usbresp.param(params, 1);
  resp->Param3 = usbresp.param(params, 2);
  resp->Param4 = usbresp.param(params, 3);
  resp->Param5 = usbresp.param(params, 4);
  if (tolerant && resp->Transaction_ID != params->transaction_id - 1) {
    libusb_glue_debug(params,
                      "ptp_usb_getresp: detected a broken PTP header, transaction ID insane, "
                      "expect problems! (But continuing)");
    resp->Transaction_ID = params->transaction_id - 1;
  }
  return PTP_RC_OK;
}

uint16_t ptp_usb_control_cancel_request(PTPParams *params, uint32_t transactionid) {
  PTP_USB *ptp_usb = usb_of(params);
  unsigned char buffer[6];
  ptp_store16(params, buffer, PTP_EC_CancelTransaction);
  ptp_store32(params, buffer + 2, transactionid);
  // Class request Cancel Request (0x64), host to device, class, interface.
  int const ret =
      usb_control_msg(ptp_usb->handle, 0x21, 0x64, 0x0000, 0x0000, reinterpret_cast<char *>(buffer),
                      sizeof(buffer), ptp_usb->timeout);
  // The device leaves the cancelled transaction behind, so that the next transaction starts in
  // step. A device takes the cancel up only when the write it is in the middle of has ended, and
  // a bulk IN write ends as the host reads it: what is queued on the IN pipe is read and dropped
  // first, as a device may hold its answer to the status request until then (umtp-responder
  // does, and gives the connection up when its writer has not let go after about half a second).
  // Then it is asked for its status until it is ready, the halts it reports are cleared, an OUT
  // transfer the cancel cut on a packet boundary is ended, and what came meanwhile is dropped.
  drain_in(ptp_usb);
  settle_device(ptp_usb);
  if (ptp_usb->out_transfer_open) {
    char zero = 0;
    usb_bulk_write(ptp_usb->handle, ptp_usb->outep, &zero, 0, ptp_usb->timeout);
    ptp_usb->out_transfer_open = 0;
  }
  drain_in(ptp_usb);
  ptp_usb->response_packet_size = 0;
  return ret < static_cast<int>(sizeof(buffer)) ? PTP_ERROR_IO : PTP_RC_OK;
}

uint16_t ptp_usb_event_check(PTPParams *params, PTPContainer *event) {
  return read_event(params, event);
}

uint16_t ptp_usb_event_wait(PTPParams *params, PTPContainer *event) {
  return read_event(params, event);
}

PTPUSBEventResult ptp_usb_event_read(PTPParams *params, int timeout_ms, PTPContainer *event,
                                     int *received) {
  PTP_USB *ptp_usb = usb_of(params);
  unsigned char buf[PTP_USB_EVENT_LEN] = {};
  // libusb 0.1 waits for ever when given no time at all.
  int const n = read_interrupt(ptp_usb, buf, timeout_ms > 0 ? timeout_ms : 1);
  if (received != nullptr) *received = n > 0 ? n : 0;
  if (n == -ETIMEDOUT || n == 0) return PTP_USB_EVENT_NONE;
  // A transfer longer than the container's 24 bytes does not fit the read: the host controller
  // reports it as babble, and it is gone.
  if (n == -EOVERFLOW) {
    if (received != nullptr) *received = PTP_USB_EVENT_LEN + 1;
    return PTP_USB_EVENT_MALFORMED;
  }
  if (n < 0) {
    if (n == -EPIPE) usb_clear_halt(ptp_usb->handle, static_cast<unsigned int>(ptp_usb->intep));
    return PTP_USB_EVENT_FAILED;
  }
  if (n < static_cast<int>(PTP_USB_BULK_HDR_LEN)) return PTP_USB_EVENT_MALFORMED;
  uint32_t const length = ptp_load32(params, buf + PTP_USB_BULK_LENGTH_OFFSET);
  uint16_t const type = ptp_load16(params, buf + PTP_USB_BULK_TYPE_OFFSET);
  // A container that announces more than arrived (or than a header) is cut, one of another type
  // is no event; bytes after the length it announces are not its own.
  if (type != PTP_USB_CONTAINER_EVENT || length < PTP_USB_BULK_HDR_LEN ||
      length > static_cast<uint32_t>(n))
    return PTP_USB_EVENT_MALFORMED;
  decode_event(params, buf, static_cast<int>(length), event);
  return PTP_USB_EVENT_READ;
}
