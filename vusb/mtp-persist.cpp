// Folder-backed storages. A storage with a `folder` keeps its objects as the folders and files
// of that local folder, so that what one process sends, renames or deletes is there for the
// next one, as on a real player. What a file system cannot hold (handles, names that are no
// file names, formats the extension does not tell, properties, references, synthetic content)
// is kept beside the folder in FOLDER.vusb-state.json. Data the host sends arrives in a file
// beside the folder and is renamed into place once complete, so an interrupted send leaves
// nothing in the folder.
//
// The first time a folder is used (no state file yet) the scenario's objects of that storage
// are written into it, beside whatever it already holds; from then on the folder is the
// storage and the scenario's objects of it are not used.
//
// Others may change the folder while the device runs: whenever the host reads the interrupt
// pipe and finds nothing there, the device compares each folder with what it holds and takes
// the files and folders made or deleted there, and files of another size, over as objects,
// each with its event.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "internal.h"

namespace tarvo::vusb {
namespace {

using json = nlohmann::json;

// The disk place of an object moved aside for a moment: no relative path looks like it.
const std::string kAside = "\001aside";

std::string state_path(const std::string &dir) {
  return dir + ".vusb-state.json";
}

// Files beside the folder: data being received, objects on their way to another storage.
std::string beside(const std::string &dir, const char *what, uint32_t h) {
  return dir + ".vusb-" + what + "-" + std::to_string(h);
}

uint16_t format_of_file(const std::string &name) {
  static const std::map<std::string, uint16_t> by_ext = {
      {"txt", fmt::TEXT},     {"htm", fmt::HTML}, {"html", fmt::HTML}, {"wav", fmt::WAV},
      {"mp3", fmt::MP3},      {"avi", fmt::AVI},  {"mpg", fmt::MPEG},  {"mpeg", fmt::MPEG},
      {"asf", fmt::ASF},      {"jpg", fmt::JPEG}, {"jpeg", fmt::JPEG}, {"bmp", fmt::BMP},
      {"gif", fmt::GIF},      {"png", fmt::PNG},  {"tif", fmt::TIFF},  {"tiff", fmt::TIFF},
      {"wma", fmt::WMA},      {"ogg", fmt::OGG},  {"oga", fmt::OGG},   {"aac", fmt::AAC},
      {"flac", fmt::FLAC},    {"wmv", fmt::WMV},  {"mp4", fmt::MP4},   {"m4a", fmt::MP4},
      {"pla", fmt::PLAYLIST}, {"alb", fmt::ALBUM}};
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::UNDEFINED;
  std::string ext = name.substr(dot + 1);
  for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto it = by_ext.find(ext);
  return it == by_ext.end() ? fmt::UNDEFINED : it->second;
}

// A host's name as one local file name: no separators, never "." or "..", at most 200 bytes
// (cut at a character boundary). The real name goes to the state file when they differ.
std::string leaf_of(const std::u16string &name) {
  std::string s = utf8(name);
  for (char &c : s)
    if (c == '/' || c == '\0') c = '_';
  if (s.empty() || s == "." || s == "..") s = "_" + s;
  if (s.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) cut--;
    s.resize(cut);
  }
  return s;
}

std::string base_name(const std::string &rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

json value_json(const Value &v) {
  json j = {{"type", v.type}};
  if (v.type == dt::STR) {
    j["str"] = utf8(v.str);
  } else if (!v.array.empty() || is_array_type(v.type)) {
    j["array"] = v.array;
  } else {
    j["u"] = v.u;
    if (v.hi) j["hi"] = v.hi;
  }
  return j;
}

Value json_value(const json &j) {
  Value v;
  v.type = j.value("type", uint16_t(dt::UNDEF));
  if (j.contains("str")) v.str = utf16(j["str"].get<std::string>());
  if (j.contains("array")) v.array = j["array"].get<std::vector<uint64_t>>();
  v.u = j.value("u", uint64_t(0));
  v.hi = j.value("hi", uint64_t(0));
  return v;
}

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

void remove_tree(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      ::closedir(d);
      for (auto &n : names) remove_tree(path + "/" + n);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Copies a content's bytes into a new file at dest (through a temporary name).
void write_content(const Content &c, const std::string &dest) {
  std::string tmp = dest + ".vusb-part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("vusb: cannot write " + dest + ": " + strerror(errno));
  auto src = content_source(c);
  std::vector<uint8_t> buf(1 << 20);
  bool ok = true;
  for (uint64_t off = 0; ok && off < c.size; off += buf.size()) {
    size_t n = size_t(std::min<uint64_t>(buf.size(), c.size - off));
    src->read(off, buf.data(), n);
    ok = write_all(fd, buf.data(), n);
  }
  if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), dest.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("vusb: cannot write " + dest);
  }
}

// Puts a file that lies beside a folder (received data, a moved object) into place.
void move_into_place(const std::string &from, const std::string &dest) {
  if (::rename(from.c_str(), dest.c_str()) == 0) return;
  Content c = Content::file(from);
  write_content(c, dest);
  ::unlink(from.c_str());
}

void drop_silently(MtpDevice::Impl &m, uint32_t storage) {
  std::vector<uint32_t> gone;
  m.objects.each([&](const Object &o) {
    if (o.storage == storage) gone.push_back(o.handle);
  });
  for (uint32_t h : gone) {
    Object *o = m.obj(h);
    m.remove_from_parent(*o);
    m.children.erase(h);
    m.objects.erase(h);
  }
  m.used[storage] = 0;
}

}  // namespace

bool MtpDevice::Impl::changes_objects(uint16_t code) {
  switch (code) {
    case op::DeleteObject:
    case op::SendObjectInfo:
    case op::SendObject:
    case op::FormatStore:
    case op::SetObjectProtection:
    case op::MoveObject:
    case op::CopyObject:
    case op::SetObjectPropValue:
    case op::SetObjectPropList:
    case op::SendObjectPropList:
    case op::SetObjectReferences:
    case op::SendPartialObject:
    case op::TruncateObject:
    case op::EndEditObject:
      return true;
  }
  return false;
}

void MtpDevice::Impl::persist_load() {
  for (auto &s : storages) {
    if (s.folder.empty()) continue;
    Backing &b = backing[s.id];
    b.dir = s.folder;
    while (b.dir.size() > 1 && b.dir.back() == '/') b.dir.pop_back();
    if (::mkdir(b.dir.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("vusb: cannot make " + b.dir + ": " + strerror(errno));
    json state;
    std::ifstream in(state_path(b.dir));
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      state = json::parse(text.str(), nullptr, false);
      if (state.is_discarded() || !state.is_object())
        throw std::runtime_error("vusb: unreadable " + state_path(b.dir));
      drop_silently(*this, s.id);
      next_handle = std::max(next_handle, state.value("next_handle", uint32_t(1)));
    }
    const json no_objects = json::object();
    const json &known = state.contains("objects") ? state["objects"] : no_objects;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> refs;
    std::function<void(const std::string &, uint32_t)> scan = [&](const std::string &rel,
                                                                  uint32_t parent) {
      std::string path = rel.empty() ? b.dir : b.dir + "/" + rel;
      DIR *d = ::opendir(path.c_str());
      if (!d) return;
      std::vector<std::string> names;
      while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      ::closedir(d);
      std::sort(names.begin(), names.end());
      for (auto &name : names) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (::lstat((b.dir + "/" + r).c_str(), &st) != 0) continue;
        bool dir = S_ISDIR(st.st_mode);
        if (!dir && !S_ISREG(st.st_mode)) continue;  // links, sockets: not objects
        const json &k = known.contains(r) ? known[r] : no_objects;
        NewObject nob;
        uint32_t want = k.value("handle", uint32_t(0));
        nob.handle = want && !objects.count(want) ? want : 0;
        nob.storage = s.id;
        nob.parent = parent;
        nob.name = k.value("name", name);
        nob.format = k.contains("format") ? k["format"].get<uint16_t>()
                     : dir                ? fmt::ASSOCIATION
                                          : format_of_file(name);
        nob.protection = k.value("protection", uint16_t(0));
        nob.association_type = k.value("association_type", uint16_t(dir ? 1 : 0));
        if (!dir) {
          if (k.contains("synthetic") &&
              k["synthetic"].value("size", uint64_t(0)) == uint64_t(st.st_size)) {
            nob.content =
                Content::synthetic(k["synthetic"].value("seed", uint64_t(0)), uint64_t(st.st_size));
          } else {
            nob.content = Content::file(b.dir + "/" + r);
          }
        }
        if (k.contains("properties"))
          for (auto &p : k["properties"])
            nob.props.emplace_back(p.value("code", uint16_t(0)),
                                   json_value(p.value("value", json())));
        uint32_t h = add(std::move(nob), false);
        b.on_disk[h] = r;
        if (k.contains("references"))
          refs.emplace_back(h, k["references"].get<std::vector<uint32_t>>());
        if (dir) scan(r, h);
      }
    };
    scan("", 0);
    // References name handles, which may all be known only now.
    for (auto &r : refs) {
      std::vector<uint32_t> kept;
      for (uint32_t x : r.second)
        if (obj(x)) kept.push_back(x);
      obj(r.first)->references = kept;
    }
    persist_sync_storage(s.id);
  }
}

void MtpDevice::Impl::persist_sync() {
  for (auto &kv : backing) persist_sync_storage(kv.first);
}

void MtpDevice::Impl::persist_sync_storage(uint32_t id) {
  Backing &b = backing[id];
  auto full = [&](const std::string &rel) { return b.dir + "/" + rel; };
  // What left the storage, deepest first. An object that went to another storage takes its
  // data along (beside this folder until the other storage puts it into place).
  std::vector<std::pair<std::string, uint32_t>> gone;
  for (auto &kv : b.on_disk) {
    Object *o = obj(kv.first);
    if (!o || o->storage != id) gone.emplace_back(kv.second, kv.first);
  }
  std::sort(gone.begin(), gone.end(),
            [](const auto &x, const auto &y) { return x.first.size() > y.first.size(); });
  for (auto &g : gone) {
    Object *o = obj(g.second);
    std::string path = full(g.first);
    if (o && o->format != fmt::ASSOCIATION && o->content.kind == Content::kFile &&
        o->content.path == path) {
      std::string away = beside(b.dir, "moving", g.second);
      if (::rename(path.c_str(), away.c_str()) == 0) o->content.path = away;
    }
    remove_tree(path);
    b.on_disk.erase(g.second);
  }
  // Where everything is now, top down: renames, moves within the storage, new objects.
  std::function<void(uint32_t, const std::string &)> walk = [&](uint32_t parent,
                                                                const std::string &prefix) {
    auto it = children.find(parent);
    if (it == children.end()) return;
    std::vector<uint32_t> kids;
    for (uint32_t k : it->second) {
      Object *o = obj(k);
      if (o && o->storage == id && (o->complete || o->format == fmt::ASSOCIATION))
        kids.push_back(k);
    }
    // Objects already on disk under their own name keep it; a later one of the same name gets
    // its handle added.
    std::map<uint32_t, std::string> leaf;
    std::set<std::string> taken;
    for (uint32_t k : kids) {
      auto d = b.on_disk.find(k);
      std::string want = prefix + leaf_of(obj(k)->name);
      if (d != b.on_disk.end() && d->second == want && taken.insert(want).second) leaf[k] = want;
    }
    for (uint32_t k : kids) {
      if (leaf.count(k)) continue;
      std::string want = prefix + leaf_of(obj(k)->name);
      for (int n = 0; !taken.insert(want).second; n++)
        want = prefix + leaf_of(obj(k)->name) + "~" + std::to_string(k) +
               (n ? "." + std::to_string(n) : "");
      leaf[k] = want;
    }
    for (uint32_t k : kids) {
      Object *o = obj(k);
      const std::string &rel = leaf[k];
      auto d = b.on_disk.find(k);
      if (d != b.on_disk.end() && d->second != rel) {
        std::string old = d->second;
        // Whatever still sits at the new place moves aside; its own turn puts it right.
        for (auto &other : b.on_disk)
          if (other.second == rel) {
            std::string aside = beside(b.dir, "aside", other.first);
            if (::rename(full(rel).c_str(), aside.c_str()) == 0) {
              Object *oo = obj(other.first);
              if (oo && oo->content.kind == Content::kFile) oo->content.path = aside;
            }
            other.second = kAside;
          }
        std::string from = old == kAside ? beside(b.dir, "aside", k) : full(old);
        if (o->format == fmt::ASSOCIATION) {
          if (::rename(from.c_str(), full(rel).c_str()) != 0) ::mkdir(full(rel).c_str(), 0755);
        } else {
          move_into_place(from, full(rel));
        }
        if (o->content.kind == Content::kFile) o->content.path = full(rel);
        // Everything below a renamed folder moved with it.
        std::string was = old + "/";
        for (auto &other : b.on_disk)
          if (other.second.compare(0, was.size(), was) == 0) {
            other.second = rel + "/" + other.second.substr(was.size());
            Object *oo = obj(other.first);
            if (oo && oo->content.kind == Content::kFile) oo->content.path = full(other.second);
          }
        d->second = rel;
      } else if (d == b.on_disk.end()) {
        if (o->format == fmt::ASSOCIATION) {
          ::mkdir(full(rel).c_str(), 0755);
        } else if (o->content.kind == Content::kFile &&
                   o->content.path.compare(0, b.dir.size() + 6, b.dir + ".vusb-") == 0) {
          move_into_place(o->content.path, full(rel));
          o->content.path = full(rel);
        } else if (o->content.kind == Content::kSynthetic) {
          // Synthetic content stays synthetic (the state file says so); the file holds its size.
          int fd = ::open(full(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd >= 0) {
            if (::ftruncate(fd, off_t(o->content.size)) != 0) {
              // a file of the wrong size reads as a plain file next time
            }
            ::close(fd);
          }
        } else {
          write_content(o->content, full(rel));
          uint64_t digest = o->content.digest;
          o->content = Content::file(full(rel));
          o->content.digest = digest;
        }
        b.on_disk[k] = rel;
      }
      if (o->format == fmt::ASSOCIATION) walk(k, rel + "/");
    }
  };
  walk(0, "");
  // Files beside the folder that no object holds any more (data of a send that did not end,
  // of objects deleted since) go.
  size_t slash = b.dir.rfind('/');
  std::string parent_dir = slash == std::string::npos ? "."
                           : slash == 0               ? "/"
                                                      : b.dir.substr(0, slash);
  std::string stem = (slash == std::string::npos ? b.dir : b.dir.substr(slash + 1)) + ".vusb-";
  if (DIR *d = ::opendir(parent_dir.c_str())) {
    std::vector<std::string> stale;
    while (dirent *e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, stem.size(), stem) != 0 || name == stem + "state.json") continue;
      std::string path = parent_dir + "/" + name;
      bool held = sink_fd >= 0 && path == sink_path;
      objects.each([&](const Object &o) {
        if (o.content.kind == Content::kFile && o.content.path == path) held = true;
      });
      if (!held) stale.push_back(path);
    }
    ::closedir(d);
    for (auto &p : stale) ::unlink(p.c_str());
  }
  persist_save(id);
}

void MtpDevice::Impl::persist_save(uint32_t id) {
  Backing &b = backing[id];
  json objs = json::object();
  for (auto &kv : b.on_disk) {
    Object *o = obj(kv.first);
    if (!o) continue;
    json e = {{"handle", o->handle}};
    std::string base = base_name(kv.second);
    if (o->name_utf8() != base) e["name"] = o->name_utf8();
    bool dir = o->format == fmt::ASSOCIATION;
    if (o->format != (dir ? fmt::ASSOCIATION : format_of_file(base))) e["format"] = o->format;
    if (o->protection) e["protection"] = o->protection;
    if (dir && o->association_type != 1) e["association_type"] = o->association_type;
    if (o->content.kind == Content::kSynthetic)
      e["synthetic"] = {{"seed", o->content.seed}, {"size", o->content.size}};
    if (!o->props.empty()) {
      json props = json::array();
      for (auto &p : o->props)
        props.push_back({{"code", p.first}, {"value", value_json(p.second)}});
      e["properties"] = props;
    }
    if (!o->references.empty()) e["references"] = o->references;
    objs[kv.second] = e;
  }
  json state = {{"next_handle", next_handle}, {"objects", objs}};
  std::string path = state_path(b.dir), tmp = path + ".part";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump(1) << "\n";
    if (!out) throw std::runtime_error("vusb: cannot write " + path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("vusb: cannot write " + path);
}

void MtpDevice::Impl::persist_rescan() {
  for (auto &kv : backing) {
    uint32_t const id = kv.first;
    Backing &b = kv.second;
    // What the folder holds now: relative path -> whether it is a folder, its size. In the map's
    // order a folder comes before what is in it.
    std::map<std::string, std::pair<bool, uint64_t>> disk;
    std::function<void(const std::string &)> scan = [&](const std::string &rel) {
      DIR *d = ::opendir((rel.empty() ? b.dir : b.dir + "/" + rel).c_str());
      if (!d) return;
      std::vector<std::string> names;
      while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      ::closedir(d);
      for (auto &name : names) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (::lstat((b.dir + "/" + r).c_str(), &st) != 0) continue;
        bool const dir = S_ISDIR(st.st_mode);
        if (!dir && !S_ISREG(st.st_mode)) continue;
        disk[r] = {dir, dir ? 0 : uint64_t(st.st_size)};
        if (dir) scan(r);
      }
    };
    scan("");
    bool changed = false;
    // Gone, or of the other kind now: the object goes (a folder with what is in it).
    std::vector<uint32_t> gone;
    for (auto &e : b.on_disk) {
      Object *o = obj(e.first);
      if (!o || e.second == kAside) continue;
      auto it = disk.find(e.second);
      if (it == disk.end() || it->second.first != (o->format == fmt::ASSOCIATION))
        gone.push_back(e.first);
    }
    for (uint32_t h : gone) {
      if (!obj(h)) continue;
      remove(h, 0);
      changed = true;
    }
    std::map<std::string, uint32_t> known;
    for (auto it = b.on_disk.begin(); it != b.on_disk.end();) {
      if (!obj(it->first)) {
        it = b.on_disk.erase(it);
        continue;
      }
      known[it->second] = it->first;
      ++it;
    }
    for (auto &entry : disk) {
      const std::string &rel = entry.first;
      bool const dir = entry.second.first;
      uint64_t const size = entry.second.second;
      auto k = known.find(rel);
      if (k != known.end()) {
        Object *o = obj(k->second);
        if (!dir && o->size != size) {
          uint64_t &in_use = used[id];
          in_use -= std::min(in_use, o->size);
          o->content = Content::file(b.dir + "/" + rel);
          o->size = o->content.size;
          in_use += o->size;
          event(kEvObjectInfoChanged, 0, {o->handle});
          changed = true;
        }
        continue;
      }
      size_t const slash = rel.rfind('/');
      uint32_t parent = 0;
      if (slash != std::string::npos) {
        auto p = known.find(rel.substr(0, slash));
        if (p == known.end()) continue;
        parent = p->second;
      }
      NewObject nob;
      nob.storage = id;
      nob.parent = parent;
      nob.name = base_name(rel);
      nob.format = dir ? fmt::ASSOCIATION : format_of_file(nob.name);
      if (!dir) nob.content = Content::file(b.dir + "/" + rel);
      uint32_t const h = add(std::move(nob), false);
      b.on_disk[h] = rel;
      known[rel] = h;
      event(kEvObjectAdded, 0, {h});
      changed = true;
    }
    if (changed) persist_save(id);
  }
}

bool MtpDevice::Impl::persist_open_sink() {
  if (!sink || !backing.count(sink->storage)) return false;
  sink_path = beside(backing[sink->storage].dir, "receiving", sink->handle);
  sink_fd = ::open(sink_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return sink_fd >= 0;
}

void MtpDevice::Impl::persist_write_sink(const uint8_t *p, size_t n) {
  if (sink_fd >= 0 && !write_all(sink_fd, p, n)) {
    // The folder's file system is full or failing: the object arrives short.
    ::close(sink_fd);
    sink_fd = -2;
  }
}

void MtpDevice::Impl::persist_close_sink(bool complete) {
  if (sink_fd == -1) return;
  if (sink_fd >= 0) ::close(sink_fd);
  bool ok = sink_fd >= 0;
  sink_fd = -1;
  // Only the whole object goes into the folder; a short one stays incomplete and out of it.
  if (complete && ok && sink && sink->size == pending_size) {
    uint64_t digest = sink->content.digest;
    sink->content = Content::file(sink_path);
    sink->content.digest = digest;
  } else {
    ::unlink(sink_path.c_str());
  }
}

bool MtpDevice::Impl::persist_take_file(Object &o) {
  auto b = backing.find(o.storage);
  if (b == backing.end()) return false;
  auto d = b->second.on_disk.find(o.handle);
  if (d == b->second.on_disk.end() || o.format == fmt::ASSOCIATION) return false;
  std::string const path = b->second.dir + "/" + d->second;
  if (o.content.kind == Content::kFile && o.content.path == path) return true;
  write_content(o.content, path);
  o.content = Content::file(path);
  return true;
}

}  // namespace tarvo::vusb
