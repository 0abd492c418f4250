// The MTP responder's container stream (see mtp-device.cpp for the model):
//
// Containers on the bulk pipes (little-endian):
//   uint32 length (header included; 0xffffffff: data until the transfer ends)
//   uint16 type (1 command, 2 data, 3 response, 4 event)
//   uint16 code, uint32 transaction id, then parameters (uint32 each) or data
//
// The host's OUT stream arrives as USB transfers. A command is one transfer. A data phase is
// complete at the first transfer end at which the bytes announced in its header have arrived,
// so a header sent alone is fine, and a host that leaves out the zero-length packet after a data
// phase of a packet multiple leaves the device waiting, as hardware does. The device answers
// synchronously: the data phase and the response are queued on the bulk IN pipe as soon as the
// command (or its data phase) is complete. The fault switches act here, on the way in and out.

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace tarvo::vusb {

InTransfer::Trailer MtpDevice::Impl::trailer() const {
  if (cfg.quirks.no_zero_length_packet_pad_byte) return InTransfer::kPadByte;
  if (cfg.quirks.no_zero_length_packet) return InTransfer::kNone;
  return InTransfer::kZeroLengthPacket;
}

void MtpDevice::Impl::out(const uint8_t *data, size_t n, bool end) {
  if (silent()) return;
  out_open = !end;
  if (rest_open) {
    take_rest(data, n, end);
    return;
  }
  while (true) {
    if (state == kIdle) {
      if (cmdbuf.size() < 1024) {
        size_t k = std::min(n, 1024 - cmdbuf.size());
        cmdbuf.insert(cmdbuf.end(), data, data + k);
      }
      if (!end) return;
      std::vector<uint8_t> c;
      c.swap(cmdbuf);
      command(c);
      return;
    }
    // Data phase: header first.
    size_t used_now = 0;
    if (hdr_have < 12) {
      size_t k = std::min<size_t>(n, 12 - hdr_have);
      if (k > 0) std::memcpy(hdr + hdr_have, data, k);  // a zero-length packet may have no bytes
      hdr_have += unsigned(k);
      used_now = k;
      data_received += k;
      if (hdr_have == 12 && !start_data()) {
        // Not a data container: the host went on without one. Treat the bytes as new.
        state = kIdle;
        std::vector<uint8_t> again(hdr, hdr + 12);
        again.insert(again.end(), data + used_now, data + n);
        cmdbuf.clear();
        if (!end) {
          cmdbuf = again;
          return;
        }
        command(again);
        return;
      }
    }
    if (n > used_now) payload(data + used_now, n - used_now);
    if (!end) return;
    if (hdr_have < 12) return;  // a header split across transfers; wait for the rest
    if (data_expected && data_received < data_expected) return;
    finish_data();
    return;
  }
}

// Parses the data header; false when the container is not a data container.
bool MtpDevice::Impl::start_data() {
  Reader r(hdr, 12);
  uint32_t len = r.u32();
  uint16_t type = r.u16();
  if (type != 2) return false;
  if (len == kAll) {
    // A container of unknown length ends with the transfer, unless the object's size is known.
    data_expected =
        cmd.code == op::SendObject && pending_object && !pending_size_open ? 12 + pending_size : 0;
  } else {
    data_expected = len < 12 ? 12 : len;
  }
  if (cmd.code == op::SendObject && pending_object) {
    sink = obj(pending_object);
    if (sink) {
      used[sink->storage] -= std::min(used[sink->storage], sink->size);
      sink->content = Content();
      sink->content.kind = Content::kReceived;
      sink->size = 0;
      sink_digest = Digest();
      sink_bytes.reset();
      if (persist_open_sink()) {
        // A backed storage keeps the data in a file instead.
      } else if (pending_size <= cfg.keep_received_limit) {
        sink_bytes = std::make_shared<std::vector<uint8_t>>();
        sink_bytes->reserve(size_t(pending_size));
      }
    }
  }
  return true;
}

void MtpDevice::Impl::payload(const uint8_t *p, size_t n) {
  // Bytes past the announced length are not part of this container.
  size_t take = n;
  if (data_expected) {
    uint64_t room = data_expected > data_received ? data_expected - data_received : 0;
    if (n > room) {
      dataset_overflow = true;
      take = size_t(room);
    }
  }
  data_received += n;
  n = take;
  if (!n) return;
  txlog[cmd.tx].data_out += n;
  if (sink && cfg.quirks.cancel_takes_rest_as_commands) {
    // Taken in the set number of bytes late.
    lag.insert(lag.end(), p, p + n);
    size_t const limit = cfg.quirks.cancel_takes_rest_as_commands;
    if (lag.size() > limit) {
      take_in(lag.data(), lag.size() - limit);
      lag.erase(lag.begin(), lag.end() - long(limit));
    }
    return;
  }
  if (sink) {
    take_in(p, n);
    return;
  }
  if (dataset.size() + n > kDatasetLimit) {
    dataset_overflow = true;
    return;
  }
  dataset.insert(dataset.end(), p, p + n);
}

void MtpDevice::Impl::take_in(const uint8_t *p, size_t n) {
  {
    sink_digest.update(p, n);
    sink->size += n;
    persist_write_sink(p, n);
    if (sink_bytes) {
      sink_bytes->insert(sink_bytes->end(), p, p + n);
    } else if (sink->content.prefix.size() < 4096) {
      size_t k = std::min<size_t>(n, 4096 - sink->content.prefix.size());
      sink->content.prefix.insert(sink->content.prefix.end(), p, p + k);
    }
  }
}

// After a cancel: the bytes the device had not taken in, and what follows them in the same
// transfer, taken for commands.
void MtpDevice::Impl::take_rest(const uint8_t *p, size_t n, bool end) {
  rest.insert(rest.end(), p, p + n);
  constexpr size_t kCommandRead = 8192;
  size_t done = 0;
  for (; rest.size() - done >= kCommandRead; done += kCommandRead)
    answer_rest(rest.data() + done, kCommandRead);
  if (end && rest.size() > done) {
    answer_rest(rest.data() + done, rest.size() - done);
    done = rest.size();
  }
  rest.erase(rest.begin(), rest.begin() + long(done));
  if (end) {
    rest.clear();
    rest_open = false;
  }
}

void MtpDevice::Impl::answer_rest(const uint8_t *p, size_t n) {
  Reader r(p, n);
  r.u32();
  r.u16();
  Transaction t;
  t.code = n >= 8 ? r.u16() : 0;
  t.transaction_id = n >= 12 ? r.u32() : 0;
  t.session_id = session;
  t.response = rc::OPERATION_NOT_SUPPORTED;
  if (txlog.size() >= 100000) txlog.erase(txlog.begin(), txlog.begin() + 50000);
  txlog.push_back(t);
  tx_count++;
  Writer resp;
  resp.u32(12);
  resp.u16(3);
  resp.u16(rc::OPERATION_NOT_SUPPORTED);
  resp.u32(t.transaction_id);
  InTransfer rt;
  rt.head = std::move(resp.b);
  rt.trailer = trailer();
  dev->queue_in(ep_in, std::move(rt));
}

void MtpDevice::Impl::finish_data() {
  state = kIdle;
  hdr_have = 0;
  if (sink && !lag.empty()) take_in(lag.data(), lag.size());
  lag.clear();
  Cmd c = cmd;
  std::vector<uint8_t> d;
  d.swap(dataset);
  bool overflow = dataset_overflow;
  dataset_overflow = false;
  if (sink) {
    sink->content.digest = sink_digest.value();
    sink->content.size = sink->size;
    sink->content.bytes = sink_bytes;
    used[sink->storage] += sink->size;
    persist_close_sink(true);
  }
  sink = nullptr;
  sink_bytes.reset();
  Reply r;
  if (overflow) {
    r = code_only(rc::INCOMPLETE_TRANSFER);
  } else if (c.fault &&
             (c.fault->f.action == Fault::kBusy || c.fault->f.action == Fault::kRefuse)) {
    r = code_only(c.fault->f.action == Fault::kBusy ? rc::DEVICE_BUSY : c.fault->f.code);
  } else if (!open) {
    r = code_only(rc::SESSION_NOT_OPEN);
  } else if (std::find(ops.begin(), ops.end(), c.code) == ops.end()) {
    r = code_only(rc::OPERATION_NOT_SUPPORTED);
  } else {
    r = run_operation(*this, c, d);
    if (!backing.empty() && changes_objects(c.code)) persist_sync();
  }
  emit(c, std::move(r));
}

FaultState *MtpDevice::Impl::match_fault(uint16_t code) {
  for (auto &fs : faults) {
    if (fs.f.operation && fs.f.operation != code) continue;
    if (fs.f.times && fs.fired >= fs.f.times) continue;
    if (fs.seen++ < fs.f.skip) continue;
    fs.fired++;
    return &fs;
  }
  return nullptr;
}

void MtpDevice::Impl::command(const std::vector<uint8_t> &b) {
  if (b.size() < 12) return;  // a stray short transfer
  Reader r(b.data(), b.size());
  uint32_t len = r.u32();
  uint16_t type = r.u16();
  if (type != 1) return;  // data left over from an abandoned transaction, or junk
  Cmd c;
  c.code = r.u16();
  c.tid = r.u32();
  // A length field below the header counts as the bare header.
  size_t np = (std::max<size_t>(12, std::min<size_t>(len, b.size())) - 12) / 4;
  for (size_t i = 0; i < np && i < 5; i++) c.params.push_back(r.u32());
  Transaction t;
  t.code = c.code;
  t.transaction_id = c.tid;
  t.session_id = session;
  t.params = c.params;
  transaction_begins();
  if (txlog.size() >= 100000) txlog.erase(txlog.begin(), txlog.begin() + 50000);
  txlog.push_back(t);
  tx_count++;
  dev->state().clock_ns += cfg.transaction_latency_ns;
  c.tx = txlog.size() - 1;
  if (restart_in && (*restart_in)-- == 0) {
    restart_in.reset();
    close_session();
    restarted = true;
  }
  c.fault = match_fault(c.code);
  cancelled = false;
  if (!held_response.empty()) {
    InTransfer late;
    late.head = std::move(held_response);
    late.trailer = trailer();
    held_response.clear();
    dev->queue_in(ep_in, std::move(late));
  }
  if (c.fault) {
    const Fault &f = c.fault->f;
    if (f.action == Fault::kDisconnect) {
      if (f.bytes == 0) {
        core_unplug(dev->state());
        return;
      }
      dev->disconnect_after(f.bytes);
      c.fault = nullptr;
    } else if (f.action == Fault::kStall && f.endpoint && !(f.endpoint & 0x80)) {
      dev->halt(f.endpoint);
      return;
    }
  }
  if (has_data_out(c.code)) {
    cmd = c;
    state = kData;
    hdr_have = 0;
    data_expected = 0;
    data_received = 0;
    dataset.clear();
    dataset_overflow = false;
    return;
  }
  Reply rep;
  if (c.fault && (c.fault->f.action == Fault::kBusy || c.fault->f.action == Fault::kRefuse)) {
    rep = code_only(c.fault->f.action == Fault::kBusy ? rc::DEVICE_BUSY : c.fault->f.code);
  } else if (std::find(ops.begin(), ops.end(), c.code) == ops.end()) {
    rep = code_only(rc::OPERATION_NOT_SUPPORTED);
  } else if (!open && (c.code != op::GetDeviceInfo || restarted) && c.code != op::OpenSession) {
    rep = code_only(rc::SESSION_NOT_OPEN);
  } else {
    rep = run_operation(*this, c, {});
    if (!backing.empty() && changes_objects(c.code)) persist_sync();
  }
  emit(c, std::move(rep));
}

// Queues the data phase and the response, with the device's quirks and the faults.
void MtpDevice::Impl::emit(const Cmd &c, Reply r) {
  Transaction &t = txlog[c.tx];
  const Fault *f = c.fault ? &c.fault->f : nullptr;
  if (f && f->action == Fault::kTimeout) return;
  if (f && f->action == Fault::kStall) {
    uint8_t ep = f->endpoint ? f->endpoint : ep_in;
    dev->clear_in(ep_in);
    dev->halt(ep);
    return;
  }
  if (r.code == rc::OK) {
    if (c.code == op::CloseSession) open = false;
  }
  t.response = r.code;
  t.response_params = r.params;
  const auto tr = trailer();
  Writer resp;
  resp.u32(uint32_t(12 + 4 * r.params.size()));
  resp.u16(3);
  resp.u16(r.code);
  resp.u32(uint32_t(c.tid + uint32_t(cfg.quirks.wrong_response_transaction_id)));
  for (uint32_t p : r.params) resp.u32(p);
  bool glued = false;
  if (r.has_data) {
    if (f && f->action == Fault::kMalformed) {
      r.data = f->payload;
      r.src.reset();
      r.src_len = 0;
    }
    uint64_t len = r.src ? r.src_len : r.data.size();
    uint64_t announced = 12 + len;
    if (f && f->action == Fault::kShortData) len -= std::min<uint64_t>(len, f->short_by);
    if (f && f->action == Fault::kLongData && !r.src) {
      r.data.resize(r.data.size() + size_t(std::min<uint64_t>(f->bytes, 1u << 20)), 0);
      len = r.data.size();
    }
    t.data_in = len;
    Writer h;
    h.u32(announced > 0xffffffffull && !cfg.quirks.wrapped_length ? 0xffffffffu
                                                                  : uint32_t(announced));
    h.u16(2);
    h.u16(cfg.quirks.foreign_data_code ? *cfg.quirks.foreign_data_code : c.code);
    h.u32(c.tid);
    InTransfer body;
    body.trailer = tr;
    if (r.src) {
      body.body = r.src;
      body.body_off = r.src_off;
      body.body_len = len;
    } else {
      r.data.resize(size_t(len));
      body.head = std::move(r.data);
    }
    if (f && f->action == Fault::kRawData) {
      body = InTransfer();
      body.head = f->payload;
      body.trailer = tr;
      h.b.clear();
    }
    if (cfg.quirks.split_header && !h.b.empty()) {
      InTransfer head;
      head.head = std::move(h.b);
      head.trailer = tr;
      dev->queue_in(ep_in, std::move(head));
    } else {
      body.head.insert(body.head.begin(), h.b.begin(), h.b.end());
    }
    if (cfg.quirks.glue_response_to_data) {
      body.tail = resp.b;
      glued = true;
    }
    if (body.length() > 0) dev->queue_in(ep_in, std::move(body));
  }
  if (f && f->action == Fault::kRawResponse) resp.b = f->payload;
  if (!glued && c.code == op::OpenSession && cfg.quirks.late_open_session_response &&
      !late_open_done) {
    late_open_done = true;
    held_response = std::move(resp.b);
  } else if (!glued) {
    InTransfer rt;
    rt.head = std::move(resp.b);
    rt.trailer = tr;
    dev->queue_in(ep_in, std::move(rt));
  }
  if (c.code == op::ResetDevice && r.code == rc::OK) close_session();
}

// Drops a half-received data phase; an object being sent keeps what arrived, incomplete.
void MtpDevice::Impl::abort_data() {
  if (state != kData) return;
  lag.clear();
  if (sink) {
    sink->content.digest = sink_digest.value();
    sink->content.size = sink->size;
    sink->content.bytes = sink_bytes;
    used[sink->storage] += sink->size;
    persist_close_sink(false);
    sink->complete = false;
    sink = nullptr;
    sink_bytes.reset();
  }
  state = kIdle;
  hdr_have = 0;
  dataset.clear();
}

namespace {

// Whether a queued transfer is a response container alone, read from its start.
bool lone_response(const InTransfer &t, uint64_t off) {
  return off == 0 && t.head.size() >= 6 && t.head.size() == t.length() && t.head[4] == 3;
}

}  // namespace

int MtpDevice::Impl::class_request(const Setup &s, uint8_t *data) {
  const bool in = s.request_type & 0x80;
  switch (s.request) {
    case 0x64: {  // Cancel Request: uint16 0x4001, uint32 transaction id
      if (in || s.length < 6) return kStall;
      Reader r(data, s.length);
      uint16_t code = r.u16();
      uint32_t tid = r.u32();
      if (code != 0x4001) return kStall;
      (void)tid;
      cancel();
      return s.length;
    }
    case 0x66:  // Device Reset Request
      if (in) return kStall;
      abort_data();
      rest.clear();
      rest_open = false;
      close_session();
      cmdbuf.clear();
      dev->clear_in(ep_in);
      return 0;
    case 0x67: {  // Get Device Status: uint16 length, uint16 code, endpoint numbers
      if (!in) return kStall;
      if (writer_busy) {
        writer_busy = false;
        const Endpoint *e = dev->state().ep(ep_in);
        if (e && !e->queue.empty() && e->queue.front().length() > e->off) {
          // The writer is stuck in a write the host has not read: the device gives up.
          dev->clear_in(ep_in);
          hung = true;
          return kStall;
        }
      }
      Writer w;
      if (status_busy_left > 0) {
        status_busy_left--;
        w.u16(4);
        w.u16(rc::DEVICE_BUSY);
        size_t k = std::min<size_t>(w.b.size(), s.length);
        std::memcpy(data, w.b.data(), k);
        return int(k);
      }
      std::vector<uint32_t> halted;
      for (auto &kv : dev->state().eps)
        if (kv.second.halted) halted.push_back(kv.first);
      w.u16(uint16_t(4 + 4 * halted.size()));
      w.u16(!halted.empty() ? rc::TRANSACTION_CANCELLED : rc::OK);
      for (uint32_t e : halted) w.u32(e);
      size_t k = std::min<size_t>(w.b.size(), s.length);
      std::memcpy(data, w.b.data(), k);
      cancelled = false;
      return int(k);
    }
    default:
      return kStall;
  }
}

void MtpDevice::Impl::cancel() {
  const Quirks &q = cfg.quirks;
  Endpoint *in = dev->state().ep(ep_in);
  if (q.stuck_after_late_cancel && state == kIdle && in) {
    // Nothing of the transaction is left to send but (at most) its response: it is over, and
    // this device does not get over a cancel of a finished transaction.
    bool over =
        in->queue.empty() || (in->queue.size() == 1 && lone_response(in->queue.front(), in->off));
    if (over) {
      hung = true;
      return;
    }
  }
  if (q.cancel_takes_rest_as_commands && state == kData) {
    // What the device had not taken in yet is no data any more; the transfer it came in may
    // still be open.
    rest.swap(lag);
    rest_open = out_open;
  }
  abort_data();
  cmdbuf.clear();
  cancelled = true;
  status_busy_left = q.cancel_status_busy;
  writer_busy = false;
  const bool writing = q.cancel_finishes_write > 0 && in && !in->queue.empty() &&
                       !lone_response(in->queue.front(), in->off);
  if ((q.cancel_sends_queued > 0 || writing) && in && !in->queue.empty()) {
    // The container in flight goes on for the part already queued (or to the end of the write
    // in progress); the response never comes.
    InTransfer front = std::move(in->queue.front());
    uint64_t off = in->off;
    dev->clear_in(ep_in);
    // A response glued to the data (the tail) is dropped with the rest.
    const uint64_t container = front.head.size() + front.body_len;
    uint64_t keep = std::min(container, off + q.cancel_sends_queued);
    if (writing) {
      const uint64_t w = q.cancel_finishes_write;
      keep = std::min(container, (off / w + 1) * w);
      // The writer stops there: the transfer does not end unless the container does.
      if (keep < container) front.trailer = InTransfer::kNone;
      writer_busy = keep > off;
    }
    front.tail.clear();
    if (keep <= front.head.size()) {
      front.head.resize(size_t(keep));
      front.body.reset();
      front.body_len = 0;
    } else {
      front.body_len = keep - front.head.size();
    }
    if (keep > off) {
      dev->queue_in(ep_in, std::move(front));
      in = dev->state().ep(ep_in);
      if (in) in->off = off;
    }
  } else {
    dev->clear_in(ep_in);
    if (q.cancel_stalls_in) dev->halt(ep_in);
  }
  // A transfer that had ended already: its rest is answered at once.
  if (!rest_open && !rest.empty()) take_rest(nullptr, 0, true);
}

void MtpDevice::attached(Device &dev) {
  Function::attached(dev);
  m_->dev = &dev;
  m_->hung = false;
  m_->writer_busy = false;
  m_->probed = false;
  m_->configuration = dev.state().configuration;
  m_->restart_in.reset();
  m_->restarted = false;
  for (auto &c : dev.descriptors().configs)
    for (auto &i : c.interfaces)
      for (auto &e : i.endpoints) {
        if ((e.attributes & 3) == 2 && (e.address & 0x80)) m_->ep_in = e.address;
        if ((e.attributes & 3) == 2 && !(e.address & 0x80)) m_->ep_out = e.address;
        if ((e.attributes & 3) == 3 && (e.address & 0x80)) m_->ep_int = e.address;
      }
}

void MtpDevice::bulk_out(uint8_t ep, const uint8_t *data, size_t n, bool end) {
  if (ep != m_->ep_out) return;
  m_->out(data, n, end);
}

int MtpDevice::control(const Setup &s, uint8_t *data) {
  const uint8_t type = s.request_type & 0x60;
  if (!data) {
    // The USB core tells about the OS descriptor probe.
    if (type == 0x40 && s.index == 4) m_->probed = true;
    return 0;
  }
  if (type == 0x20) return m_->class_request(s, data);
  return kStall;
}

void MtpDevice::bus_reset() {
  m_->abort_data();
  m_->rest.clear();
  m_->rest_open = false;
  m_->close_session();
  m_->cmdbuf.clear();
  m_->probed = false;
}

void MtpDevice::configured(int value) {
  const Quirks &q = m_->cfg.quirks;
  if (m_->configuration != 0 && q.session_lost_after_reconfiguration)
    m_->restart_in = *q.session_lost_after_reconfiguration;
  m_->configuration = value;
}

void MtpDevice::interface_released(int) {
  if (m_->cfg.quirks.hangs_after_interface_release) m_->hung = true;
}

}  // namespace tarvo::vusb
