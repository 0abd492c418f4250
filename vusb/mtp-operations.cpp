// The operations the virtual device implements: one table of {code, host data phase, handler}
// and the handlers. A handler runs once the command (and its data phase, when it has one) is
// complete, with a reader over the bytes the host sent (empty without a data phase).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "internal.h"

namespace tarvo::vusb {
namespace {

using Impl = MtpDevice::Impl;
using Cmd = MtpDevice::Impl::Cmd;

// Objects for GetObjectHandles / GetNumObjects. `parent` 0xffffffff is the root, 0 is every
// object regardless of where it lies.
uint16_t select(Impl &m, uint32_t store, uint32_t format, uint32_t parent,
                std::vector<uint32_t> &out) {
  // kAll stands for every storage; any other id must exist, or the selection is refused before an
  // object is looked at.
  if (store != kAll && !m.storage(store)) return rc::INVALID_STORAGE_ID;
  auto take = [&](const Object &o) {
    if (store != kAll && o.storage != store) return;
    // Format 0 lets every object through. The comparison uses the format reported to the host,
    // which can differ from the stored one.
    if (format && m.reported_format(o) != format) return;
    out.push_back(o.handle);
  };
  if (parent == 0) {
    m.objects.each(take);
    return rc::OK;
  }
  // Root objects are listed under key 0 in children, while the request names the root as
  // 0xffffffff. A request of 0 has already been answered above.
  uint32_t key = parent == kAll ? 0 : parent;
  if (key) {
    Object *p = m.obj(key);
    if (!p) return rc::INVALID_OBJECT_HANDLE;
    if (p->format != fmt::ASSOCIATION) return rc::INVALID_PARENT_OBJECT;
  }
  auto it = m.children.find(key);
  // A folder without an entry in children is simply empty, which is no error.
  if (it == m.children.end()) return rc::OK;
  for (uint32_t h : it->second)
    if (Object *o = m.obj(h)) take(*o);
  return rc::OK;
}

// Deletes one object, or with handle 0xffffffff the root objects and what remove() takes with
// them. Anything left behind turns the answer into PARTIAL_DELETION, with the deletions already
// made left standing.
Reply delete_object(Impl &m, const Cmd &c, Reader &) {
  uint32_t h = c.p(0);
  if (h == kAll) {
    // A copy, since removals change the root's own list while the loop runs.
    std::vector<uint32_t> roots = m.children[0];
    bool all = true;
    for (uint32_t r : roots) {
      Object *o = m.obj(r);
      if (!o) continue;
      // The format filter looks at root objects only; a matching file inside a folder of another
      // format is not searched for.
      if (c.p(1) && o->format != c.p(1)) continue;
      const Storage *s = m.storage(o->storage);
      if (s && s->access == 1) {
        all = false;
        continue;
      }
      // remove() stands first so that it runs even after an earlier failure. With `all` in front,
      // && would skip every removal after the first one that failed.
      all = m.remove(r, c.tid) && all;
    }
    return code_only(all ? rc::OK : rc::PARTIAL_DELETION);
  }
  Object *o = m.obj(h);
  if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
  const Storage *s = m.storage(o->storage);
  if (s && s->access == 1) return code_only(rc::STORE_READ_ONLY);
  if (o->protection == 1) return code_only(rc::OBJECT_WRITE_PROTECTED);
  if (o->format == fmt::ASSOCIATION) {
    auto below = m.children.find(h);
    bool const holds = below != m.children.end() && !below->second.empty();
    if (holds && m.cfg.quirks.refuses_full_folder_delete)
      return code_only(m.cfg.quirks.refuses_full_folder_delete_code);
    // Under this quirk the folder is emptied but stays, and the answer is still OK when every
    // child went.
    if (m.cfg.quirks.folder_delete_keeps_folder) {
      bool all = true;
      // The children are copied for the same reason as the roots above: remove() alters the list
      // they come from.
      std::vector<uint32_t> const kids = holds ? below->second : std::vector<uint32_t>();
      for (uint32_t k : kids) all = m.remove(k, c.tid) && all;
      return code_only(all ? rc::OK : rc::PARTIAL_DELETION);
    }
  }
  return code_only(m.remove(h, c.tid) ? rc::OK : rc::PARTIAL_DELETION);
}

uint32_t copy_tree(Impl &m, const Object &src, uint32_t store, uint32_t parent, uint32_t tid);

// Serves MoveObject and CopyObject, which share their parameters (handle, storage, parent) and
// checks. A move relinks the existing objects, which keep their handles; a copy makes new ones and
// returns the handle of the topmost.
Reply move_or_copy(Impl &m, const Cmd &c, Reader &) {
  Object *o = m.obj(c.p(0));
  if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
  const Storage *s = m.storage(c.p(1));
  if (!s) return code_only(rc::INVALID_STORAGE_ID);
  if (s->access != 0) return code_only(rc::STORE_READ_ONLY);
  uint32_t parent = c.p(2) == kAll ? 0 : c.p(2);
  if (parent) {
    Object *p = m.obj(parent);
    if (!p || p->format != fmt::ASSOCIATION || p->storage != s->id)
      return code_only(rc::INVALID_PARENT_OBJECT);
    // Climbs from the target folder to the root; meeting the object itself means it would end up
    // inside its own tree. Moving folder 5 into folder 9, whose parent is 5, is refused at the
    // second step.
    for (Object *a = p; a; a = a->parent ? m.obj(a->parent) : nullptr)
      if (a->handle == o->handle) return code_only(rc::INVALID_PARENT_OBJECT);
  }
  if (c.code == op::MoveObject) {
    // The quirk reports success and leaves the object where it was.
    if (m.cfg.quirks.move_leaves_object) return code_only(rc::OK);
    // Unlinking comes before the new parent is set, while the object still names the folder whose
    // list holds it.
    m.remove_from_parent(*o);
    // The counter is unsigned, so at most what it holds is taken off: with 100 in use and a size
    // of 150 it drops to 0 instead of wrapping round.
    m.used[o->storage] -= std::min(m.used[o->storage], o->size);
    o->parent = parent;
    o->storage = s->id;
    m.used[o->storage] += o->size;
    m.children[parent].push_back(o->handle);
    // Everything below a moved folder changes storage with it. Parent links inside the tree stay
    // as they are, so only the storage and the usage counts of each descendant need work.
    std::vector<uint32_t> stack = m.children[o->handle];
    while (!stack.empty()) {
      Object *k = m.obj(stack.back());
      stack.pop_back();
      if (!k) continue;
      m.used[k->storage] -= std::min(m.used[k->storage], k->size);
      k->storage = s->id;
      m.used[k->storage] += k->size;
      for (uint32_t g : m.children[k->handle]) stack.push_back(g);
    }
    m.event(kEvObjectInfoChanged, c.tid, {o->handle});
    return code_only(rc::OK);
  }
  uint32_t h = copy_tree(m, *o, s->id, parent, c.tid);
  return code_only(rc::OK, {h});
}

// Copies the object first and its children after it, because each child needs the handle of its
// new parent. Every copy raises its own ObjectAdded event and starts unprotected, whatever the
// source was.
uint32_t copy_tree(Impl &m, const Object &src, uint32_t store, uint32_t parent, uint32_t tid) {
  NewObject nob;
  nob.storage = store;
  nob.parent = parent;
  nob.format = src.format;
  nob.name = src.name_utf8();
  nob.protection = 0;
  nob.association_type = src.association_type;
  nob.content = src.content;
  nob.props = src.props;
  nob.references = src.references;
  uint32_t h = m.add(nob, true);
  // The stored UTF-16 name is put over the one passed as UTF-8, so the copy's name equals the
  // source's whatever the conversion does to it.
  m.obj(h)->name = src.name;
  m.event(kEvObjectAdded, tid, {h});
  // The child list is copied because adding objects changes m.children while the loop runs.
  std::vector<uint32_t> kids = m.children[src.handle];
  for (uint32_t k : kids)
    if (Object *ko = m.obj(k)) copy_tree(m, *ko, store, h, tid);
  return h;
}

// Calls put(description, value) for each of one object's elements in a property list, in list
// order (none when the format filter leaves it out or its format has no descriptions). Returns
// the number of elements.
// When only sizes are wanted, the value of an integer description is not computed (its size is
// its type's).
template <typename Put>
uint32_t each_element(Impl &m, const Object &o, uint32_t format, uint32_t code, uint32_t group,
                      Put put, bool sizes_only = false) {
  // The filter goes by the reported format, the descriptions below by the stored one.
  if (format && m.reported_format(o) != format) return 0;
  auto *list = m.descs(o.format);
  if (!list) return 0;
  static const Value kUnread;
  auto value_of = [&](const PropDesc &d) {
    // Sizing skips get_prop for integers only; strings and arrays must be fetched, as their length
    // depends on the value.
    return sizes_only && is_int_type(d.type) ? kUnread : m.get_prop(o, d);
  };
  uint32_t count = 0;
  if (code == kAll) {
    // The core properties in description order, then those the object has.
    for (auto &d : *list)
      if (m.is_core(d.code)) put(d, value_of(d)), count++;
    // The index gives each property code's place in the description list, at position 1 + code,
    // and is negative where the format does not describe it. Stored properties without a
    // description are left out, and core ones are skipped because the loop above has put them.
    const std::vector<int32_t> &ix = m.index_of(o.format);
    for (auto &p : o.props) {
      int32_t i = ix[1 + p.first];
      if (i >= 0 && !m.is_core(p.first)) put((*list)[size_t(i)], p.second), count++;
    }
    return count;
  }
  for (auto &d : *list) {
    if (code != 0 && d.code != code) continue;
    // Code 0 selects by group, and any other code by exact match. Code 0 with group 0 does not
    // come here, as prop_list refuses it.
    if (code == 0 && d.group != group) continue;
    put(d, value_of(d)), count++;
  }
  return count;
}

// One object's elements appended to w; `ends`, when given, takes the offset after each element.
uint32_t put_object(Impl &m, const Object &o, uint32_t format, uint32_t code, uint32_t group,
                    Writer &w, std::vector<size_t> *ends) {
  // An element is the handle (4 bytes), the property code (2), the type (2) and the value.
  // object_bytes counts the first three as 8, so a change of this layout must be made there as
  // well.
  return each_element(m, o, format, code, group, [&](const PropDesc &d, const Value &v) {
    w.u32(o.handle);
    w.u16(d.code);
    w.u16(d.type);
    w.value(v, d.type);
    if (ends) ends->push_back(w.b.size());
  });
}

// The bytes put_object would append, and through *count its number of elements.
uint64_t object_bytes(Impl &m, const Object &o, uint32_t format, uint32_t code, uint32_t group,
                      uint32_t *count) {
  // A 4-byte integer property counts 8 + 4 = 12 bytes. The sum has to match what put_object
  // writes, because a streamed list tells its length before any element is written.
  uint64_t bytes = 0;
  *count = each_element(
      m, o, format, code, group,
      [&](const PropDesc &d, const Value &v) { bytes += 8 + Writer::value_bytes(v, d.type); },
      true);
  return bytes;
}

// A property list of many objects written as the host reads it, so that the device never holds
// the whole list (a phone answers from its database as it goes): it keeps each object's handle
// and the length of its elements, and writes one object's elements at a time. Bytes of an object
// gone before the host read them, or of a device already unplugged, read as zeros.
struct PropListSource : InSource {
  Impl *m = nullptr;
  // Looked at before the device is used, since this source can still be read after the device has
  // gone.
  std::shared_ptr<const bool> alive;
  uint32_t format = 0, code = 0, group = 0, count = 0;
  std::vector<std::pair<uint32_t, uint32_t>> parts;  // handle, bytes of its elements
  uint64_t length = 4;                               // the count included

  // Fills dst piece by piece: first the count, then object after object. The cursor remembers the
  // object written last, so reading forward writes each object once. With parts of 40 and 60 bytes
  // the list is 104 long; offset 50 lies past 4 + 40 = 44, so it is byte 6 of the second part.
  void read(uint64_t off, uint8_t *dst, size_t n) const override {
    while (n > 0) {
      // The element count goes out in little-endian order, and a read may begin or end inside it.
      if (off < 4) {
        uint8_t head[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16),
                           uint8_t(count >> 24)};
        size_t const k = std::min<size_t>(n, size_t(4 - off));
        std::memcpy(dst, head + off, k);
        off += k, dst += k, n -= k;
        continue;
      }
      // Past the end there are only zeros. Returning here also keeps the search below within
      // parts, whose sizes add up to length - 4.
      if (off >= length) {
        std::memset(dst, 0, n);
        return;
      }
      // The cursor only moves forward, so a read from before it starts again at the first part.
      if (off < at_off_) {
        at_ = 0;
        at_off_ = 4;
        have_ = false;
      }
      while (off >= at_off_ + parts[at_].second) {
        at_off_ += parts[at_].second;
        at_++;
        have_ = false;
      }
      if (!have_) {
        cur_.b.clear();
        // The handle is looked up anew each time, since the object may have been deleted after the
        // list was sized.
        const Object *o = *alive ? m->obj(parts[at_].first) : nullptr;
        if (o) put_object(*m, *o, format, code, group, cur_, nullptr);
        // The size measured earlier is kept: if the object's values have changed since, its
        // elements are cut or filled up with zeros. Otherwise every later object would slip from
        // its offset.
        cur_.b.resize(parts[at_].second, 0);
        have_ = true;
      }
      size_t const from = size_t(off - at_off_);
      size_t const k = std::min(n, cur_.b.size() - from);
      std::memcpy(dst, cur_.b.data() + from, k);
      off += k, dst += k, n -= k;
    }
  }

 private:
  // The cursor is mutable because read() is const in InSource. Two threads must therefore not read
  // the same source at once.
  mutable size_t at_ = 0;        // the part in cur_
  mutable uint64_t at_off_ = 4;  // its offset
  mutable bool have_ = false;
  mutable Writer cur_;
};

// Lists of more objects than this are written as the host reads them.
constexpr size_t kStreamedListObjects = 256;

// GetObjectPropList: handle (0xffffffff all objects, 0 the root), format (0 any), property
// (0xffffffff all, 0 by group), group, depth (0 the object itself, n levels below it,
// 0xffffffff everything below).
Reply prop_list(Impl &m, const Cmd &c, Reader &) {
  // Refusals set by quirks come first, then the objects are selected, and last the list is either
  // streamed or built in memory.
  uint32_t h = c.p(0), format = c.p(1), code = c.p(2), group = c.p(3), depth = c.p(4);
  bool whole = h == kAll;
  const Quirks &q = m.cfg.quirks;
  if (whole && q.proplist_all_refused) return code_only(q.proplist_all_refused_code);
  if (q.proplist_object_only && (whole || depth != 0)) return code_only(rc::DEPTH_UNSUPPORTED);
  // Only a listing of direct children is refused for the handles named in the quirk; the same
  // handle with another depth goes on.
  if (!whole && depth == 1 &&
      std::find(q.proplist_children_refused.begin(), q.proplist_children_refused.end(), h) !=
          q.proplist_children_refused.end())
    return code_only(q.proplist_children_refused_code);
  // With the depth ignored, a request for the root (handle 0) selects nothing and is answered with
  // an empty list.
  if (!whole && q.proplist_depth_ignored) depth = 0;
  std::vector<const Object *> sel;
  if (whole) {
    if (depth != 0 && depth != kAll) return code_only(rc::DEPTH_UNSUPPORTED);
    m.objects.each([&](const Object &o) { sel.push_back(&o); });
  } else {
    if (h && !m.obj(h)) return code_only(rc::INVALID_OBJECT_HANDLE);
    if (h) sel.push_back(m.obj(h));
    if (depth > 0) {
      // Each entry is a handle and its level below the start. At depth 1 the children enter with
      // level 1, and the check above the lookup then drops them without listing what they hold.
      std::vector<std::pair<uint32_t, uint32_t>> stack = {{h, 0}};
      std::vector<const Object *> below;
      while (!stack.empty()) {
        auto [p, lvl] = stack.back();
        stack.pop_back();
        if (lvl >= depth) continue;
        auto it = m.children.find(p);
        if (it == m.children.end()) continue;
        for (uint32_t k : it->second)
          if (Object *ko = m.obj(k)) {
            below.push_back(ko);
            stack.push_back({k, lvl + 1});
          }
      }
      // The stack yields objects in an order that depends on the walk; sorting by handle makes the
      // list's order independent of it.
      std::sort(below.begin(), below.end(),
                [](const Object *a, const Object *b) { return a->handle < b->handle; });
      sel.insert(sel.end(), below.begin(), below.end());
    }
  }
  // Checked after the selection, so an unknown handle or a wrong depth is reported ahead of a
  // missing group.
  if (code == 0 && group == 0) return code_only(rc::GROUP_UNSUPPORTED);
  bool cut = q.proplist_broken || (whole && q.proplist_all_short);
  // A list that is to be cut short needs its bytes at hand, and a command with a fault set is also
  // built in memory, whatever the number of objects.
  if (!cut && c.fault == nullptr && sel.size() > kStreamedListObjects) {
    auto src = std::make_shared<PropListSource>();
    src->m = &m;
    src->alive = m.alive;
    src->format = format, src->code = code, src->group = group;
    for (const Object *o : sel) {
      uint32_t k = 0;
      uint64_t const bytes = object_bytes(m, *o, format, code, group, &k);
      // An object without elements gets no part, so each part holds at least one byte.
      if (bytes == 0) continue;
      src->count += k;
      src->parts.push_back({o->handle, uint32_t(bytes)});
      src->length += bytes;
    }
    Reply r;
    r.has_data = true;
    r.src_len = src->length;
    r.src = std::move(src);
    return r;
  }
  Writer w;
  // Holds the place of the element count, which is known only after the loop.
  w.u32(0);
  uint32_t count = 0;
  std::vector<size_t> ends;  // byte offset after each element, for the short-list quirks
  for (const Object *o : sel)
    count += put_object(m, *o, format, code, group, w, cut ? &ends : nullptr);
  w.put32_at(0, count);
  // Cuts the bytes after half the elements while the count still claims them all. With 5 elements
  // the index is 5 / 2 - 1 = 1, so the list ends after the second. A count of 1 would take the
  // index below zero, hence the guard.
  if (cut && count > 1) w.b.resize(ends[count / 2 - 1]);
  return with_data(std::move(w.b));
}

// Where a new object goes. `store` 0 lets the device choose; `parent` 0 or 0xffffffff is
// the root.
uint16_t place(Impl &m, uint32_t store, uint32_t parent, uint32_t &s_out, uint32_t &p_out) {
  // Settles the storage and parent of a new object. s_out and p_out are written only when the
  // answer is OK, so callers must check it before using them.
  uint32_t p = parent == kAll ? 0 : parent;
  Object *po = p ? m.obj(p) : nullptr;
  if (p && (!po || po->format != fmt::ASSOCIATION)) return rc::INVALID_PARENT_OBJECT;
  if (store == 0) {
    if (po) {
      store = po->storage;
    } else {
      // Takes the first writable storage whose id has a low half other than zero: 0x00010001
      // qualifies, 0x00010000 does not.
      for (auto &s : m.storages)
        if (s.access == 0 && (s.id & 0xffff)) {
          store = s.id;
          break;
        }
      if (!store) return rc::STORE_READ_ONLY;
    }
  }
  const Storage *s = m.storage(store);
  if (!s) return rc::INVALID_STORAGE_ID;
  if (s->access != 0) return rc::STORE_READ_ONLY;
  // A folder on another storage cannot be the parent, even if both ids are valid by themselves.
  if (po && po->storage != store) return rc::INVALID_PARENT_OBJECT;
  s_out = store;
  p_out = p;
  return rc::OK;
}

// The common end of SendObjectInfo and SendObjectPropList. The object is made now, before its
// bytes arrive, and a file is noted in pending_object for the SendObject to come. Its announced
// size counts as used from here on. The answer gives storage, parent and handle.
Reply announce(Impl &m, const Cmd &c, uint32_t store, uint32_t parent, uint16_t format,
               uint64_t size, const std::u16string &name,
               std::vector<std::pair<uint16_t, Value>> props, uint16_t assoc_type,
               uint16_t protection) {
  if (!m.descs(format)) return code_only(rc::INVALID_OBJECT_FORMAT_CODE);
  uint32_t s, p;
  uint16_t q = place(m, store, parent, s, p);
  if (q != rc::OK) return code_only(q);
  if (size > m.free_space(*m.storage(s))) return code_only(rc::STORE_FULL);
  if (format != fmt::ASSOCIATION && m.cfg.quirks.files_by_name) {
    // The folder's file of that name is opened anew: the answer names the object it was.
    Object probe;
    // Only the fields that tell which file is meant are filled in for the lookup.
    probe.storage = s;
    probe.parent = p;
    probe.format = format;
    probe.name = name;
    std::vector<uint32_t> same = m.same_file(probe);
    if (!same.empty()) {
      Object *o = m.obj(same.front());
      // The old size leaves the count and the new one enters it below, so the file is counted
      // once.
      m.used[s] -= std::min(m.used[s], o->size);
      o->format = format;
      o->protection = protection;
      o->props = std::move(props);
      o->size = size;
      // An empty file is complete from the start; a longer one waits for send_object_done.
      o->complete = size == 0;
      o->content = Content();
      o->content.kind = Content::kReceived;
      m.used[s] += size;
      m.pending_object = o->handle;
      m.pending_size = size;
      m.pending_size_open = false;
      m.event(kEvObjectInfoChanged, c.tid, {o->handle});
      // The root is named back in the form the host used: 0xffffffff if it sent that, otherwise 0.
      uint32_t echo_parent = p == 0 ? (parent == kAll ? kAll : 0) : p;
      return code_only(rc::OK, {s, echo_parent, o->handle});
    }
  }
  NewObject nob;
  nob.storage = s;
  nob.parent = p;
  nob.format = format;
  nob.association_type = assoc_type;
  nob.protection = protection;
  nob.props = std::move(props);
  uint32_t h = m.add(nob, true);
  Object *o = m.obj(h);
  // Name and size are set after add(), the name straight from the host's UTF-16 without a
  // conversion.
  o->name = name;
  o->size = size;
  m.used[s] += size;
  // Folders have no data to follow, so they are not made the pending object.
  if (format != fmt::ASSOCIATION) {
    o->complete = size == 0;
    o->content.kind = Content::kReceived;
    m.pending_object = h;
    m.pending_size = size;
    m.pending_size_open = false;
  }
  m.event(kEvObjectAdded, c.tid, {h});
  uint32_t echo_parent = p == 0 ? (parent == kAll ? kAll : 0) : p;
  return code_only(rc::OK, {s, echo_parent, h});
}

// The format a new object is kept with.
uint16_t kept_format(const Impl &m, uint16_t format) {
  // Folders keep their format even under the quirk, since parent checks and tree walks know them
  // by it.
  return m.cfg.quirks.files_as_undefined && format != fmt::ASSOCIATION ? fmt::UNDEFINED : format;
}

Reply send_object_info(Impl &m, const Cmd &c, Reader &r) {
  r.u32();  // storage: the operation's parameter decides
  uint16_t format = kept_format(m, r.u16());
  uint16_t protection = r.u16();
  uint32_t size = r.u32();
  r.u16();
  // Fields that are not used still have to be read, or the ones after them would be taken from the
  // wrong place.
  for (int i = 0; i < 6; i++) r.u32();
  r.u32();  // parent: the parameter decides
  uint16_t assoc_type = r.u16();
  r.u32();
  r.u32();
  std::u16string name = r.str();
  // One check covers the reads so far. The strings after the name may be missing, so they are
  // tested apart.
  if (!r.ok) return code_only(rc::INVALID_DATASET);
  // The date and keyword strings are optional for hosts that cut the dataset short.
  std::u16string created = r.left() ? r.str() : std::u16string();
  std::u16string modified = r.ok && r.left() ? r.str() : std::u16string();
  if (name.empty()) return code_only(rc::INVALID_DATASET);
  if (m.cfg.quirks.ascii_names_only && non_ascii(name)) return code_only(rc::GENERAL_ERROR);
  std::vector<std::pair<uint16_t, Value>> props;
  // A missing date and an empty one are treated alike: the object gets no such property.
  if (!created.empty()) {
    Value v;
    v.type = dt::STR;
    v.str = created;
    props.emplace_back(prop::DATE_CREATED, v);
  }
  if (!modified.empty()) {
    Value v;
    v.type = dt::STR;
    v.str = modified;
    props.emplace_back(prop::DATE_MODIFIED, v);
  }
  // Whatever size the dataset gives for a folder, it takes no space.
  if (format == fmt::ASSOCIATION) size = 0;
  // A folder sent with association type 0 is given type 1, and a file gets 0 whatever was sent.
  Reply reply =
      announce(m, c, c.p(0), c.p(1), format, size, name, std::move(props),
               format == fmt::ASSOCIATION ? (assoc_type ? assoc_type : 1) : 0, protection);
  // A size of all ones stands for an object of 4 GiB or more: its data phase says how long.
  if (reply.code == rc::OK && format != fmt::ASSOCIATION && size == kAll)
    m.pending_size_open = true;
  return reply;
}

// Makes an object from a list of properties instead of a dataset. The parameters are storage,
// parent, format and the two halves of the size. The elements are checked and gathered first, so a
// bad one leaves no object behind.
Reply send_object_prop_list(Impl &m, const Cmd &c, Reader &r) {
  uint16_t format = kept_format(m, uint16_t(c.p(2)));
  // The high half comes first here: 1 and 0 mean 4 GiB. The offsets of the edit operations come
  // the other way round.
  uint64_t size = (uint64_t(c.p(3)) << 32) | c.p(4);
  if (!m.descs(format)) return code_only(rc::INVALID_OBJECT_FORMAT_CODE);
  uint32_t n = r.u32();
  if (!r.ok) return code_only(rc::INVALID_DATASET);
  std::u16string name;
  uint16_t protection = 0;
  std::vector<std::pair<uint16_t, Value>> props;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t h = r.u32();
    uint16_t code = r.u16(), type = r.u16();
    // Refusals inside the loop carry the index of the failing element as the fourth parameter.
    if (!r.ok) return code_only(rc::INVALID_DATASET, {c.p(0), c.p(1), 0, i});
    const PropDesc *pd = m.desc(format, code);
    if (!pd) return code_only(rc::INVALID_OBJECT_PROP_CODE, {c.p(0), c.p(1), 0, i});
    // The type is compared before the value is read, because it decides how many bytes the value
    // takes.
    if (type != pd->type) return code_only(rc::INVALID_OBJECT_PROP_FORMAT, {c.p(0), c.p(1), 0, i});
    Value v = r.value(type);
    // Elements must name handle 0, as the object they describe does not exist yet.
    if (!r.ok || h != 0) return code_only(rc::INVALID_DATASET, {c.p(0), c.p(1), 0, i});
    uint16_t q = m.check_form(*pd, v, rc::INVALID_OBJECT_PROP_VALUE);
    if (q == rc::OK) q = m.quirk_check(code, v);
    if (q != rc::OK) return code_only(q, {c.p(0), c.p(1), 0, i});
    // Name and protection become fields of the object. Other core and association properties are
    // checked but not stored, and only the rest goes into props.
    if (code == prop::OBJECT_FILE_NAME) {
      name = v.str;
    } else if (code == prop::PROTECTION_STATUS) {
      protection = uint16_t(v.u);
    } else if (!m.is_core(code) && code != prop::ASSOCIATION_TYPE &&
               code != prop::ASSOCIATION_DESC) {
      props.emplace_back(code, v);
    }
  }
  if (format == fmt::ASSOCIATION) size = 0;
  return announce(m, c, c.p(0), c.p(1), format, size, name, std::move(props),
                  format == fmt::ASSOCIATION ? 1 : 0, protection);
}

// Closes the transfer that announce() opened. The pending object is cleared before any check, so
// after each outcome the host has to announce again before another SendObject.
Reply send_object_done(Impl &m, Object *o) {
  uint32_t h = m.pending_object;
  m.pending_object = 0;
  if (!o || !h) return code_only(rc::NO_VALID_OBJECT_INFO);
  // An open size accepts any length from 0xffffffff up, a known one only its exact length: 8 bytes
  // for an announced 10 give INCOMPLETE_TRANSFER. The object then stays, marked incomplete.
  if (m.pending_size_open ? o->size < kAll : o->size != m.pending_size) {
    o->complete = false;
    return code_only(rc::INCOMPLETE_TRANSFER);
  }
  o->complete = true;
  return code_only(rc::OK);
}

Reply get_device_info(Impl &m, const Cmd &, Reader &) {
  return with_data(m.device_info());
}

Reply open_session(Impl &m, const Cmd &c, Reader &) {
  if (m.open) return code_only(rc::SESSION_ALREADY_OPEN, {m.session});
  if (c.p(0) == 0) return code_only(rc::INVALID_PARAMETER);
  m.open = true;
  m.restarted = false;
  m.session = c.p(0);
  m.pending_object = 0;
  // Has to follow the setting of `open`, because event() drops what is raised before it.
  m.session_opened();
  return code_only(rc::OK);
}

Reply close_session(Impl &m, const Cmd &, Reader &) {
  m.session = 0;
  m.pending_object = 0;
  // Edits do not outlive the session: a later write is refused until the object's edit is begun
  // again.
  m.editing.clear();
  return code_only(rc::OK);
}

Reply get_storage_ids(Impl &m, const Cmd &, Reader &) {
  Writer w;
  w.u32(uint32_t(m.storages.size()));
  for (auto &s : m.storages) w.u32(s.id);
  return with_data(w.b);
}

Reply get_storage_info(Impl &m, const Cmd &c, Reader &) {
  const Storage *s = m.storage(c.p(0));
  if (!s) return code_only(rc::INVALID_STORAGE_ID);
  return with_data(m.storage_info(*s));
}

Reply get_num_objects(Impl &m, const Cmd &c, Reader &) {
  std::vector<uint32_t> hs;
  // GetNumObjects and GetObjectHandles select in the same way; the first answers with the number
  // as a parameter, the second with the handles as data.
  uint16_t r = select(m, c.p(0), c.p(1), c.p(2), hs);
  if (r != rc::OK) return code_only(r);
  if (c.code == op::GetNumObjects) return code_only(rc::OK, {uint32_t(hs.size())});
  Writer w;
  w.arr32(hs);
  return with_data(w.b);
}

Reply get_object_info(Impl &m, const Cmd &c, Reader &) {
  Object *o = m.obj(c.p(0));
  if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
  return with_data(m.object_info(*o));
}

// GetObject, GetPartialObject (handle, 32-bit offset, maximum count) and GetPartialObject64
// (handle, offset low and high half, maximum count). A partial read from the object's end gives no
// bytes; one from past it is refused.
Reply get_object(Impl &m, const Cmd &c, Reader &) {
  Object *o = m.obj(c.p(0));
  if (!o || o->format == fmt::ASSOCIATION) return code_only(rc::INVALID_OBJECT_HANDLE);
  // Reads go by the size of the content, not by o->size, which holds the announced length before
  // any bytes have come.
  uint64_t size = o->content.size, off = 0, len = size;
  bool const partial = c.code == op::GetPartialObject || c.code == op::GetPartialObject64;
  if (partial) {
    bool const wide = c.code == op::GetPartialObject64;
    // The 64-bit form sends the low half first, so 0 and 1 mean an offset of 4 GiB, and its count
    // moves one parameter further on.
    off = wide ? uint64_t(c.p(2)) << 32 | c.p(1) : c.p(1);
    if (off > size) return code_only(rc::INVALID_PARAMETER);
    // The offset is at most the size here, so the difference cannot wrap. From offset 900 of 1000
    // bytes, a request for 200 gives 100.
    len = std::min<uint64_t>(wide ? c.p(3) : c.p(2), size - off);
    const Quirks &q = m.cfg.quirks;
    if (q.partial_read_limit != 0) len = std::min<uint64_t>(len, q.partial_read_limit);
    // The bytes after the asked ones (zeros past the object's end) come along.
    len += q.partial_reads_longer_by;
  }
  Reply r;
  r.has_data = true;
  r.src = content_source(o->content);
  r.src_off = off;
  r.src_len = len;
  if (partial) r.params = {uint32_t(len)};
  return r;
}

// ---- Android's edits ----

// The object of an edit operation: a file with an edit open, or the refusal.
uint16_t edited_object(Impl &m, uint32_t h, Object **out) {
  // Edits are known by their handles in m.editing, where begin_edit_object puts them. An existing
  // object without one is refused with GENERAL_ERROR.
  Object *o = m.obj(h);
  if (!o) return rc::INVALID_OBJECT_HANDLE;
  if (!m.editing.count(h)) return rc::GENERAL_ERROR;
  *out = o;
  return rc::OK;
}

// Gives the object content that an edit can change: its file on a folder-backed storage
// (changed in place), else its bytes in memory, for objects up to keep_received_limit.
uint16_t make_editable(Impl &m, Object &o) {
  if (m.persist_take_file(o)) return rc::OK;
  const Content &c = o.content;
  if (c.kind == Content::kInline) return rc::OK;
  // Received content whose bytes were not kept has nothing to edit, and larger objects would take
  // too much memory.
  if (c.size > m.cfg.keep_received_limit || (c.kind == Content::kReceived && !c.bytes && c.size))
    return rc::OBJECT_TOO_LARGE;
  // Content of any other kind is read whole through its source and from then on held as plain
  // bytes.
  std::vector<uint8_t> bytes(size_t(c.size));
  if (!bytes.empty()) content_source(c)->read(0, bytes.data(), bytes.size());
  o.content = Content::inline_bytes(std::move(bytes));
  return rc::OK;
}

// Writes n bytes at off into an editable object, or truncates it to off when data is null; a
// gap between the old end and off reads as zeros.
uint16_t edit_content(Impl &m, Object &o, uint64_t off, const uint8_t *data, size_t n) {
  // A write never shortens the object: 20 bytes at 90 take a size of 100 to 110, while at 10 they
  // leave it at 100. Truncating sets the end to off itself, which may also lengthen the object.
  uint64_t const end = data ? std::max(o.content.size, off + n) : off;
  const Storage *s = m.storage(o.storage);
  // Only growth needs free space; a write within the present size passes on a full storage.
  if (end > o.content.size && s && end - o.content.size > m.free_space(*s)) return rc::STORE_FULL;
  if (o.content.kind == Content::kFile) {
    // Opened without O_CREAT, so a file that has vanished from the folder is an error and is not
    // made anew.
    int fd = ::open(o.content.path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < n;) {
      // pwrite may take fewer bytes than offered, so the loop goes on from `done`. A result of 0
      // or -1 ends it as a failure.
      ssize_t w = ::pwrite(fd, data + done, n - done, off_t(off + done));
      ok = w > 0;
      if (ok) done += size_t(w);
    }
    if (ok && !data) ok = ::ftruncate(fd, off_t(off)) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) return rc::GENERAL_ERROR;
  } else {
    if (end > m.cfg.keep_received_limit) return rc::OBJECT_TOO_LARGE;
    // The change is made in a copy that then replaces the shared buffer, so whoever still holds
    // the old one keeps reading unchanged bytes.
    auto bytes = std::make_shared<std::vector<uint8_t>>(*o.content.bytes);
    bytes->resize(size_t(end), 0);
    if (data && n) std::memcpy(bytes->data() + off, data, n);
    o.content.bytes = std::move(bytes);
  }
  uint64_t &in_use = m.used[o.storage];
  // Swaps the object's old size for the new one in the storage's usage count.
  in_use -= std::min(in_use, o.size);
  o.content.size = end;
  o.size = end;
  in_use += end;
  return rc::OK;
}

Reply begin_edit_object(Impl &m, const Cmd &c, Reader &) {
  Object *o = m.obj(c.p(0));
  if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
  // An object still waiting for its data cannot be edited, nor can a folder.
  if (o->format == fmt::ASSOCIATION || !o->complete) return code_only(rc::GENERAL_ERROR);
  const Storage *s = m.storage(o->storage);
  if (s && s->access != 0) return code_only(rc::STORE_READ_ONLY);
  if (o->protection == 1) return code_only(rc::OBJECT_WRITE_PROTECTED);
  // The edit is noted only once the content can be changed, because edit_content handles just a
  // file or bytes in memory.
  uint16_t const ready = make_editable(m, *o);
  if (ready != rc::OK) return code_only(ready);
  m.editing.insert(o->handle);
  return code_only(rc::OK);
}

// SendPartialObject: handle, offset low and high half, byte count; the data phase holds the
// bytes.
Reply send_partial_object(Impl &m, const Cmd &c, Reader &r) {
  Object *o = nullptr;
  uint16_t q = edited_object(m, c.p(0), &o);
  if (q != rc::OK) return code_only(q);
  // The data phase must be exactly as long as the count parameter says; a mismatch is refused
  // before a byte is changed.
  if (r.left() != c.p(3)) return code_only(rc::INCOMPLETE_TRANSFER);
  size_t const n = r.left();
  // The bytes go from the data phase into the object without a copy of their own.
  static const uint8_t kNone = 0;
  // edit_content takes a null pointer as a call to truncate, so an empty write needs an address
  // that is not null.
  const uint8_t *bytes = n != 0 ? r.take(n) : &kNone;
  uint64_t const off = uint64_t(c.p(2)) << 32 | c.p(1);
  q = edit_content(m, *o, off, bytes, n);
  return q == rc::OK ? code_only(rc::OK, {uint32_t(n)}) : code_only(q);
}

// TruncateObject: handle, length low and high half.
Reply truncate_object(Impl &m, const Cmd &c, Reader &) {
  Object *o = nullptr;
  uint16_t const q = edited_object(m, c.p(0), &o);
  if (q != rc::OK) return code_only(q);
  return code_only(edit_content(m, *o, uint64_t(c.p(2)) << 32 | c.p(1), nullptr, 0));
}

Reply end_edit_object(Impl &m, const Cmd &c, Reader &) {
  Object *o = nullptr;
  uint16_t const q = edited_object(m, c.p(0), &o);
  if (q != rc::OK) return code_only(q);
  // The host's partial writes and truncations raise no event of their own; the one below covers
  // the whole edit.
  m.editing.erase(o->handle);
  m.event(kEvObjectInfoChanged, c.tid, {o->handle});
  return code_only(rc::OK);
}

// No object has a thumbnail here, so only the reason for the refusal differs.
Reply get_thumb(Impl &m, const Cmd &c, Reader &) {
  return code_only(m.obj(c.p(0)) ? rc::NO_THUMBNAIL_PRESENT : rc::INVALID_OBJECT_HANDLE);
}

Reply format_store(Impl &m, const Cmd &c, Reader &) {
  const Storage *s = m.storage(c.p(0));
  if (!s) return code_only(rc::INVALID_STORAGE_ID);
  if (s->access != 0) return code_only(rc::STORE_READ_ONLY);
  // The root list is shared by all storages, so the loop works on a copy and picks out the objects
  // of this one.
  auto roots = m.children[0];
  for (uint32_t h : roots) {
    Object *o = m.obj(h);
    if (o && o->storage == s->id) {
      // Formatting does not spare write-protected root objects, so the flag is cleared before
      // remove().
      o->protection = 0;
      m.remove(h, c.tid);
    }
  }
  return code_only(rc::OK);
}

// Answers OK without changing any state itself.
Reply reset_device(Impl &, const Cmd &, Reader &) {
  return code_only(rc::OK);
}

Reply set_object_protection(Impl &m, const Cmd &c, Reader &) {
  Object *o = m.obj(c.p(0));
  if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
  // Only 0 and 1 are accepted; 1 makes delete_object and begin_edit_object refuse the object.
  if (c.p(1) > 1) return code_only(rc::INVALID_PARAMETER);
  o->protection = uint16_t(c.p(1));
  return code_only(rc::OK);
}

Reply get_device_prop_desc(Impl &m, const Cmd &c, Reader &) {
  // Answers GetDevicePropDesc with the whole description and GetDevicePropValue with the current
  // value alone, brought to the described type.
  DeviceProp *p = m.dprop(uint16_t(c.p(0)));
  if (!p) return code_only(rc::DEVICE_PROP_NOT_SUPPORTED);
  if (c.code == op::GetDevicePropDesc) return with_data(m.device_prop_desc(*p));
  Writer w;
  w.value(m.coerce(p->current, p->desc.type), p->desc.type);
  return with_data(w.b);
}

Reply reset_device_prop_value(Impl &m, const Cmd &c, Reader &) {
  // 0xffffffff resets every device property at once. Neither form raises an event.
  if (c.p(0) == kAll) {
    for (auto &p : m.dprops) p.current = p.desc.factory_default;
    return code_only(rc::OK);
  }
  DeviceProp *p = m.dprop(uint16_t(c.p(0)));
  if (!p) return code_only(rc::DEVICE_PROP_NOT_SUPPORTED);
  p->current = p->desc.factory_default;
  return code_only(rc::OK);
}

Reply get_object_props_supported(Impl &m, const Cmd &c, Reader &) {
  auto *v = m.descs(uint16_t(c.p(0)));
  if (!v) return code_only(rc::INVALID_OBJECT_FORMAT_CODE);
  Writer w;
  w.u32(uint32_t(v->size()));
  for (auto &d : *v) w.u16(d.code);
  return with_data(w.b);
}

Reply get_object_prop_desc(Impl &m, const Cmd &c, Reader &) {
  // The format is checked by itself first, so that an unknown format and an unknown property get
  // different answers. The property code is the first parameter, the format the second.
  if (!m.descs(uint16_t(c.p(1)))) return code_only(rc::INVALID_OBJECT_FORMAT_CODE);
  const PropDesc *d = m.desc(uint16_t(c.p(1)), uint16_t(c.p(0)));
  if (!d) return code_only(rc::INVALID_OBJECT_PROP_CODE);
  return with_data(m.object_prop_desc(*d));
}

Reply get_object_prop_value(Impl &m, const Cmd &c, Reader &) {
  Object *o = m.obj(c.p(0));
  if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
  const PropDesc *d = m.desc(o->format, uint16_t(c.p(1)));
  if (!d) return code_only(rc::INVALID_OBJECT_PROP_CODE);
  Writer w;
  w.value(m.get_prop(*o, *d), d->type);
  return with_data(w.b);
}

Reply get_interdependent_prop_desc(Impl &m, const Cmd &c, Reader &) {
  // For a format it knows, the device answers with a count of 0: no property depends on another.
  if (!m.descs(uint16_t(c.p(0)))) return code_only(rc::INVALID_OBJECT_FORMAT_CODE);
  Writer w;
  w.u32(0);
  return with_data(w.b);
}

Reply get_object_references(Impl &m, const Cmd &c, Reader &) {
  Object *o = m.obj(c.p(0));
  if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
  Writer w;
  w.arr32(o->references);
  return with_data(w.b);
}

Reply set_object_prop_value(Impl &m, const Cmd &c, Reader &r) {
  Object *o = m.obj(c.p(0));
  if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
  const PropDesc *pd = m.desc(o->format, uint16_t(c.p(1)));
  if (!pd) return code_only(rc::INVALID_OBJECT_PROP_CODE);
  if (!pd->settable) return code_only(rc::ACCESS_DENIED);
  Value v = r.value(pd->type);
  // Bytes left over after the value are refused just like a value that is too short.
  if (!r.ok || r.left()) return code_only(rc::INVALID_OBJECT_PROP_FORMAT);
  uint16_t q = m.check_form(*pd, v, rc::INVALID_OBJECT_PROP_VALUE);
  if (q == rc::OK) q = m.quirk_check(pd->code, v);
  if (q != rc::OK) return code_only(q);
  m.set_prop(*o, pd->code, v);
  m.event(kEvObjectInfoChanged, c.tid, {o->handle});
  return code_only(rc::OK);
}

// Elements are applied one by one as they are read. A failure returns the index of the bad
// element, and those before it stay set.
Reply set_object_prop_list(Impl &m, const Cmd &c, Reader &r) {
  uint32_t n = r.u32();
  if (!r.ok) return code_only(rc::INVALID_DATASET);
  std::set<uint32_t> changed;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t h = r.u32();
    uint16_t code = r.u16(), type = r.u16();
    if (!r.ok) return code_only(rc::INVALID_DATASET, {i});
    Object *o = m.obj(h);
    if (!o) return code_only(rc::INVALID_OBJECT_HANDLE, {i});
    const PropDesc *pd = m.desc(o->format, code);
    if (!pd) return code_only(rc::INVALID_OBJECT_PROP_CODE, {i});
    if (type != pd->type) return code_only(rc::INVALID_OBJECT_PROP_FORMAT, {i});
    Value v = r.value(type);
    if (!r.ok) return code_only(rc::INVALID_DATASET, {i});
    if (!pd->settable) return code_only(rc::ACCESS_DENIED, {i});
    uint16_t q = m.check_form(*pd, v, rc::INVALID_OBJECT_PROP_VALUE);
    if (q == rc::OK) q = m.quirk_check(code, v);
    if (q != rc::OK) return code_only(q, {i});
    // The quirk still runs every check, so bad elements are refused, but good ones change nothing
    // and raise no event.
    if (!m.cfg.quirks.setobjproplist_ignored) {
      m.set_prop(*o, code, v);
      changed.insert(h);
    }
  }
  // The set gives one event for each changed object, in handle order, however many of its
  // properties were set.
  for (uint32_t h : changed) m.event(kEvObjectInfoChanged, c.tid, {h});
  return code_only(rc::OK);
}

Reply set_object_references(Impl &m, const Cmd &c, Reader &r) {
  Object *o = m.obj(c.p(0));
  if (!o) return code_only(rc::INVALID_OBJECT_HANDLE);
  std::vector<uint32_t> refs = r.arr32();
  if (!r.ok) return code_only(rc::INVALID_DATASET);
  // All references are checked before the list is replaced, so one bad handle leaves the old list
  // whole.
  for (uint32_t x : refs)
    if (!m.obj(x)) return code_only(rc::INVALID_OBJECT_REFERENCE);
  o->references = refs;
  // referrers holds just the objects whose list is not empty, and has to change together with it.
  if (refs.empty())
    m.referrers.erase(o->handle);
  else
    m.referrers.insert(o->handle);
  return code_only(rc::OK);
}

Reply set_device_prop_value(Impl &m, const Cmd &c, Reader &r) {
  DeviceProp *p = m.dprop(uint16_t(c.p(0)));
  if (!p) return code_only(rc::DEVICE_PROP_NOT_SUPPORTED);
  if (!p->desc.settable) return code_only(rc::ACCESS_DENIED);
  Value v = r.value(p->desc.type);
  if (!r.ok || r.left()) return code_only(rc::INVALID_DEVICE_PROP_FORMAT);
  // The value is checked against the property's form before it is stored, so a refused one raises
  // no event.
  uint16_t q = m.check_form(p->desc, v, rc::INVALID_DEVICE_PROP_VALUE);
  if (q != rc::OK) return code_only(q);
  p->current = v;
  m.event(kEvDevicePropChanged, c.tid, {p->desc.code});
  return code_only(rc::OK);
}
// The reader is not used: whether the transfer was whole is judged from the object's size alone.
Reply send_object(Impl &m, const Cmd &, Reader &) {
  return send_object_done(m, m.obj(m.pending_object));
}

using Handler = Reply (*)(Impl &, const Cmd &, Reader &);

// One row per operation code. Codes may share a handler, which then tells them apart by c.code.
struct Operation {
  uint16_t code;
  bool data_out;  // the host sends a data phase before the device answers
  Handler handler;
};

// The list of implemented codes, the data phase test and the dispatch all read this table, so a
// new operation needs only its handler and a row here.
constexpr Operation kOperations[] = {
    {op::GetDeviceInfo, false, get_device_info},
    {op::OpenSession, false, open_session},
    {op::CloseSession, false, close_session},
    {op::GetStorageIDs, false, get_storage_ids},
    {op::GetStorageInfo, false, get_storage_info},
    {op::GetNumObjects, false, get_num_objects},
    {op::GetObjectHandles, false, get_num_objects},
    {op::GetObjectInfo, false, get_object_info},
    {op::GetObject, false, get_object},
    {op::GetThumb, false, get_thumb},
    {op::DeleteObject, false, delete_object},
    {op::SendObjectInfo, true, send_object_info},
    {op::SendObject, true, send_object},
    {op::FormatStore, false, format_store},
    {op::ResetDevice, false, reset_device},
    {op::SetObjectProtection, false, set_object_protection},
    {op::GetDevicePropDesc, false, get_device_prop_desc},
    {op::GetDevicePropValue, false, get_device_prop_desc},
    {op::SetDevicePropValue, true, set_device_prop_value},
    {op::ResetDevicePropValue, false, reset_device_prop_value},
    {op::MoveObject, false, move_or_copy},
    {op::CopyObject, false, move_or_copy},
    {op::GetPartialObject, false, get_object},
    {op::GetPartialObject64, false, get_object},
    {op::SendPartialObject, true, send_partial_object},
    {op::TruncateObject, false, truncate_object},
    {op::BeginEditObject, false, begin_edit_object},
    {op::EndEditObject, false, end_edit_object},
    {op::GetObjectPropsSupported, false, get_object_props_supported},
    {op::GetObjectPropDesc, false, get_object_prop_desc},
    {op::GetObjectPropValue, false, get_object_prop_value},
    {op::SetObjectPropValue, true, set_object_prop_value},
    {op::GetObjectPropList, false, prop_list},
    {op::SetObjectPropList, true, set_object_prop_list},
    {op::GetInterdependentPropDesc, false, get_interdependent_prop_desc},
    {op::SendObjectPropList, true, send_object_prop_list},
    {op::GetObjectReferences, false, get_object_references},
    {op::SetObjectReferences, true, set_object_references},
};

const Operation *operation(uint16_t code) {
  for (const Operation &o : kOperations)
    if (o.code == code) return &o;
  return nullptr;
}

}  // namespace

std::vector<uint16_t> implemented_operations() {
  std::vector<uint16_t> v;
  for (const Operation &o : kOperations) v.push_back(o.code);
  return v;
}

// An unknown code counts as having no data phase; run_operation then refuses it.
bool has_data_out(uint16_t code) {
  const Operation *o = operation(code);
  return o && o->data_out;
}

Reply run_operation(MtpDevice::Impl &m, const MtpDevice::Impl::Cmd &c,
                    const std::vector<uint8_t> &data) {
  const Operation *o = operation(c.code);
  if (!o) return code_only(rc::OPERATION_NOT_SUPPORTED);
  // The reader works on the caller's bytes, which must stay in place until the handler returns.
  Reader r(data.data(), data.size());
  return o->handler(m, c, r);
}

}  // namespace tarvo::vusb
