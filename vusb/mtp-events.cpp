// The device's events on its interrupt pipe, and the changes its own side makes (through the
// C++ API, the scenario's timed changes and, for a storage backed by a folder, the folder
// itself), each raising the events a device raises for it.

#include <algorithm>

#include "internal.h"

namespace tarvo::vusb {

// Builds one event container (length, type, code, transaction id, then each parameter as 32 bits)
// and queues it on the interrupt endpoint. Without events enabled, a device state or an open
// session it returns quietly, so callers raise events without checking first. Two parameters give
// a length field of 12 + 4 * 2 = 20.
void MtpDevice::Impl::event(uint16_t code, uint32_t tid, std::vector<uint32_t> params) {
  if (!cfg.events_enabled || !dev || !open) return;
  DeviceState &d = dev->state();
  Endpoint *e = d.ep(ep_int);
  if (!e) return;
  const EventFaults &f = cfg.event_faults;
  if (f.form == EventFaults::kLong)
    while (params.size() < 4) params.push_back(0);
  Writer w;
  w.u32(uint32_t(12 + 4 * params.size()));
  w.u16(f.form == EventFaults::kWrongType ? 3 : 4);
  w.u16(code);
  w.u32(tid);
  for (uint32_t p : params) w.u32(p);
  // The length field is already written, so a short event still claims its full length while only
  // 8 bytes travel.
  if (f.form == EventFaults::kShort) w.b.resize(8);
  InTransfer t;
  t.head = std::move(w.b);
  const uint32_t limit = cfg.event_queue_limit;
  // A limit of 0 leaves the queue unbounded.
  if (limit != 0 && e->queue.size() >= limit) {
    switch (cfg.event_overflow) {
      case MtpConfig::kDropOldest:
        while (e->queue.size() >= limit) {
          e->queue.pop_front();
          // The read offset belongs to the front transfer; a new front must start from 0 or its
          // first bytes would be skipped.
          e->off = 0;
        }
        break;
      case MtpConfig::kDropNewest:
        return;
      case MtpConfig::kUnreportedStatus: {
        // Once the newest held is the report, what follows is lost with it.
        InTransfer &newest = e->queue.back();
        bool const reported = newest.head.size() >= 8 &&
                              newest.head[6] == uint8_t(kEvUnreportedStatus) &&
                              newest.head[7] == uint8_t(kEvUnreportedStatus >> 8);
        // A sole event that has been partly read is left alone: swapping its bytes now would join
        // the start of one event to the end of another.
        if (reported || (e->queue.size() == 1 && e->off != 0)) return;
        Writer u;
        u.u32(12);
        u.u16(4);
        u.u16(kEvUnreportedStatus);
        u.u32(0);
        newest.head = std::move(u.b);
        return;
      }
    }
  }
  e->queue.push_back(std::move(t));
}

void MtpDevice::Impl::session_opened() {
  const EventFaults &f = cfg.event_faults;
  // With a storm of 3 and a first handle of 100, events for 100, 101 and 102 are raised.
  for (uint32_t i = 0; i < f.storm; i++) event(f.storm_code, 0, {f.storm_first_handle + i});
}

void MtpDevice::Impl::make_due_changes() {
  // The walk stops at the first entry that is not yet due, so an entry with a smaller `after`
  // placed behind it has to wait.
  while (next_change < cfg.changes.size() && cfg.changes[next_change].after <= begun) {
    // A change may throw on a bad object; the ones after it still come.
    const DeviceChange c = cfg.changes[next_change++];
    try {
      make_change(c);
    } catch (const std::exception &) {
    }
  }
}

void MtpDevice::Impl::transaction_begins() {
  // Due changes are made before the count rises: one with `after` 2 comes when the third
  // transaction begins, or earlier if bulk_in_wanted runs once two have begun.
  make_due_changes();
  begun++;
}

void MtpDevice::Impl::make_change(const DeviceChange &c) {
  switch (c.kind) {
    case DeviceChange::kAddObject:
      add_own(c.object);
      break;
    case DeviceChange::kRemoveObject:
      remove_own(c.handle);
      break;
    case DeviceChange::kSetProperty:
      set_own_prop(c.handle, c.code, c.value);
      break;
    case DeviceChange::kAddStorage:
      add_storage(c.storage);
      break;
    case DeviceChange::kRemoveStorage:
      remove_storage(c.storage_id);
      break;
    case DeviceChange::kSetFreeSpace:
      set_free_space(c.storage_id, c.free_space);
      break;
  }
}

// Transaction id 0 marks the event as the device's own; the handlers of host operations pass the
// id of their command.
uint32_t MtpDevice::Impl::add_own(const NewObject &nob) {
  uint32_t const h = add(nob, false);
  event(kEvObjectAdded, 0, {h});
  uint32_t const s = obj(h)->storage;
  if (backing.count(s)) persist_sync_storage(s);
  return h;
}

bool MtpDevice::Impl::remove_own(uint32_t h) {
  Object *o = obj(h);
  if (!o) return false;
  uint32_t const s = o->storage;
  // An object whose data the host is sending goes with what arrived of it.
  Object *p = sink;
  // Climbs from the object being received through its parents, so removing a folder above it ends
  // that transfer too. The depth bound stops the walk should the parent links form a loop.
  for (int depth = 0; p != nullptr && p->handle != h && depth < 4096; depth++)
    p = p->parent != 0 ? obj(p->parent) : nullptr;
  // The transfer has to end while sink still points at a live object, hence before remove().
  if (p != nullptr && p->handle == h) abort_data();
  remove(h, 0);
  if (backing.count(s)) persist_sync_storage(s);
  return true;
}

bool MtpDevice::Impl::set_own_prop(uint32_t h, uint16_t code, const Value &v) {
  Object *o = obj(h);
  if (!o) return false;
  set_prop(*o, code, v);
  // What the ObjectInfo shows changed, or one property.
  if (code == prop::OBJECT_FILE_NAME || code == prop::PROTECTION_STATUS)
    event(kEvObjectInfoChanged, 0, {h});
  else
    event(kEvObjectPropChanged, 0, {h, code});
  if (backing.count(o->storage)) persist_sync_storage(o->storage);
  return true;
}

void MtpDevice::Impl::add_storage(Storage s) {
  if (storage(s.id)) throw std::runtime_error("vusb: storage " + std::to_string(s.id) + " twice");
  // An added storage lives in memory, whatever folder it names.
  s.folder.clear();
  used[s.id] = 0;
  uint32_t const id = s.id;
  storages.push_back(std::move(s));
  event(kEvStoreAdded, 0, {id});
}

bool MtpDevice::Impl::remove_storage(uint32_t id) {
  auto it =
      std::find_if(storages.begin(), storages.end(), [id](const Storage &s) { return s.id == id; });
  if (it == storages.end()) return false;
  if (sink != nullptr && sink->storage == id) abort_data();
  // Its objects go with it, without an event each, as when a card is taken out.
  std::vector<uint32_t> gone;
  // Handles are gathered first, because erasing during the walk would change the container being
  // walked.
  objects.each([&](const Object &o) {
    if (o.storage == id) gone.push_back(o.handle);
  });
  for (uint32_t h : gone) {
    Object *o = obj(h);
    remove_from_parent(*o);
    children.erase(h);
    referrers.erase(h);
    // With the announcement gone, a SendObject that follows is answered with NO_VALID_OBJECT_INFO.
    if (pending_object == h) pending_object = 0;
    objects.erase(h);
  }
  used.erase(id);
  backing.erase(id);
  storages.erase(it);
  event(kEvStoreRemoved, 0, {id});
  return true;
}

// An unknown id changes nothing and raises no event.
void MtpDevice::Impl::set_free_space(uint32_t id, std::optional<uint64_t> bytes) {
  for (auto &s : storages) {
    if (s.id != id) continue;
    s.free_space = bytes;
    event(kEvStorageInfoChanged, 0, {id});
    return;
  }
}

// ---- MtpDevice ----

uint32_t MtpDevice::add_object(const NewObject &nob) {
  // The public calls from here to queue_event take this mutex before touching Impl. The Impl
  // methods above take no lock themselves and count on the caller for it.
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->add_own(nob);
}

bool MtpDevice::remove_object(uint32_t handle) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->remove_own(handle);
}

bool MtpDevice::set_object_prop(uint32_t handle, uint16_t code, Value v) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->set_own_prop(handle, code, v);
}

void MtpDevice::add_storage(Storage s) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  m_->add_storage(std::move(s));
}

bool MtpDevice::remove_storage(uint32_t id) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  return m_->remove_storage(id);
}

void MtpDevice::set_free_space(uint32_t id, std::optional<uint64_t> bytes) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  m_->set_free_space(id, bytes);
}

void MtpDevice::change(const DeviceChange &c) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  m_->make_change(c);
}

void MtpDevice::queue_event(uint16_t code, std::vector<uint32_t> params) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  // event() drops whatever is raised outside a session, so the session is made to look open for
  // this one call and then put back. Its other conditions, the queue limit among them, still
  // apply.
  bool was = m_->open;
  m_->open = true;
  m_->event(code, 0, std::move(params));
  m_->open = was;
}

// Due changes are made and backing folders rescanned before the queue is looked at, so events
// raised by either already count in the answer.
bool MtpDevice::bulk_in_wanted(uint8_t ep, int) {
  if (ep != m_->ep_int || !m_->dev) return false;
  m_->make_due_changes();
  if (!m_->backing.empty()) m_->persist_rescan();
  return m_->dev->queued_in(ep) > 0;
}

}  // namespace tarvo::vusb
