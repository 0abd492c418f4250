// tarvo: one command for people to reach an MTP device from a shell. Subcommands list the
// device (devices, info, ls, tree, tracks, playlists, albums), copy to and from it (get, put,
// cat) and change it (rm, mkdir, mv). Exit statuses: 0 done, 1 usage, 2 no device, 3 an
// operation failed; every failure shows the device's error stack on standard error.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog.h"
#include "progress.h"
#include "tarvo.h"

namespace {

using tarvo::tools::Catalog;
using tarvo::tools::Node;
using tarvo::tools::Place;
using tarvo::tools::printable;
using tarvo::tools::Progress;
using tarvo::tools::Status;
using json = nlohmann::ordered_json;

// Turns a command line into one Options value, picks the handler for the subcommand and makes the
// handler's result the exit status. Apart from the device listing, a handler opens a Session,
// which owns the device and the Catalog of its storages, folders and files. Paths given by the
// user become Place values through the catalog, and helpers such as child_place() and
// is_container() walk the tree from there. Handlers that change the device update the catalog in
// step, so later lookups in the same run match what was done. A folder that cannot be read does
// not stop a command: the closing session records it in a flag that main() reads after the handler
// has returned.
char const kProgram[] = "tarvo";

// Set when some folder could not be read: the command then ends with status 3.
bool g_unreadable = false;

struct Options {
  tarvo::tools::DeviceChoice choice;
  bool quiet = false;
  bool verbose = false;
  bool json = false;
  bool long_list = false;
  bool recursive = false;
  bool parents = false;
  bool no_clobber = false;
  unsigned count = 0;
  std::string artist;
  bool human = false;
  // The positional words in the order given. With two or more of them, get and put take the last
  // one as the destination.
  std::vector<std::string> args;
};

// Messages name what the device named: printed safely.
void say_error(std::string const &what) {
  fprintf(stderr, "%s: %s\n", kProgram, printable(what).c_str());
}

void print_json(json const &j) {
  // Names from a device may hold bytes that are not valid UTF-8. The default error handler of
  // dump() would throw on them; replace puts U+FFFD in their place, so the listing still comes
  // out.
  std::string const s = j.dump(2, ' ', false, json::error_handler_t::replace);
  printf("%s\n", s.c_str());
}

// What a copy of many files could not do, said once at its end: a copy goes on past a file
// that failed.
struct Failures {
  std::vector<std::string> what;

  void add(std::string const &one) { what.push_back(one); }
  // Says what failed (of total files); true when nothing did.
  bool summarize(size_t total, char const *verb) const {
    if (what.empty()) return true;
    fprintf(stderr, "%s: %zu of %zu %s %s not %s:\n", kProgram, what.size(), total,
            total == 1 ? "file" : "files", what.size() == 1 ? "was" : "were", verb);
    for (std::string const &w : what) fprintf(stderr, "  %s\n", printable(w).c_str());
    return false;
  }
};

std::string text(char const *s) {
  // Makes a string from a metadata field that may be null; the text and JSON outputs then show it
  // as empty.
  return s != nullptr ? s : "";
}

char const *filetype_name(TARVO_filetype_t t) {
  return TARVO_Get_Filetype_Description(t);
}

// The device a batch of commands shares (null outside a batch): opened once, released at the
// end of the batch.
struct Shared {
  TARVO_mtpdevice_t *device = nullptr;
  std::unique_ptr<Catalog> catalog;
};
Shared *g_shared = nullptr;

// An open device and its tree; the device is released when the session ends (in a batch, when
// the batch ends).
class Session {
 public:
  ~Session() {
    if (catalog_ != nullptr && catalog_->failed()) g_unreadable = true;
    if (g_shared != nullptr) return;
    owned_.reset();
    if (device_ != nullptr) TARVO_Release_Device(device_);
  }

  // Opens the chosen device (in a batch: takes the batch's). Returns the status to exit with
  // when that failed, kDone otherwise. Folders are read as they are reached.
  Status open(Options const &o, bool) {
    if (g_shared != nullptr) {
      device_ = g_shared->device;
      catalog_ = g_shared->catalog.get();
      return tarvo::tools::kDone;
    }
    std::string why;
    Status status = tarvo::tools::kDone;
    device_ = tarvo::tools::open_device(o.choice, &why, &status);
    if (device_ == nullptr) {
      say_error(why);
      return status;
    }
    owned_.reset(new Catalog(device_, kProgram));
    catalog_ = owned_.get();
    if (!catalog_->load()) {
      fail("could not read the device's contents");
      return tarvo::tools::kFailed;
    }
    return tarvo::tools::kDone;
  }

  TARVO_mtpdevice_t *device() { return device_; }
  // Valid only after open() has got as far as creating the catalog; before that the pointer is
  // null.
  Catalog &catalog() { return *catalog_; }

  // Reads the whole device, for the listings of tracks, playlists and albums, and forgets what
  // the reading noted on the way: a device that refuses the one-list form is walked folder by
  // folder, which notes the refusal. What could not be read at all is said again by every
  // listing, so an empty listing with an entry then still means that it failed.
  void read_whole() {
    TARVO_destroy_folder_t(TARVO_Get_Folder_List(device_));
    TARVO_Clear_Errorstack(device_);
  }

  // Whether the failure on the error stack is a transfer stopped by Ctrl-C.
  bool cancelled() {
    // Both signs are needed. Ctrl-C may have been pressed while the transfer failed for another
    // reason, so the interrupt alone does not prove a cancellation; the stack must also hold the
    // cancelled error.
    if (!tarvo::tools::interrupted()) return false;
    for (TARVO_error_t const *e = TARVO_Get_Errorstack(device_); e != nullptr; e = e->next) {
      if (e->errornumber == TARVO_ERROR_CANCELLED) return true;
    }
    return false;
  }

  void fail(std::string const &what) { tarvo::tools::report_failure(kProgram, device_, what); }

 private:
  TARVO_mtpdevice_t *device_ = nullptr;
  Catalog *catalog_ = nullptr;
  std::unique_ptr<Catalog> owned_;
};

// ---- devices ----

std::string flag_names(uint32_t flags) {
  static struct {
    uint32_t bit;
    char const *name;
  } const names[] = {
      {DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, "no-whole-device-proplist"},
      {DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST, "no-proplist"},
      {DEVICE_FLAG_SKIP_ZERO_PACKET_READ, "pad-byte"},
      {DEVICE_FLAG_FORGETS_OGG_FORMAT, "forgets-ogg"},
      {DEVICE_FLAG_ASCII_FILENAMES, "ascii-names"},
      {DEVICE_FLAG_KEEP_INTERFACE_CLAIMED, "keep-interface"},
      {DEVICE_FLAG_TOLERATE_BAD_HEADERS, "bad-headers"},
      {DEVICE_FLAG_NO_SETOBJPROPLIST, "no-setobjproplist"},
      {DEVICE_FLAG_SEND_OGG_AS_UNDEFINED, "ogg-as-undefined"},
      {DEVICE_FLAG_NO_SAMPLE_DIMENSIONS, "no-sample-dimensions"},
      {DEVICE_FLAG_PROBE_OS_DESCRIPTOR, "probed"},
      {DEVICE_FLAG_SPL_PLAYLISTS_V1, "spl-v1"},
      {DEVICE_FLAG_SPL_PLAYLISTS_V2, "spl-v2"},
      {DEVICE_FLAG_NO_DATE_MODIFIED, "no-date-modified"},
  };
  // Names are joined in table order, not bit order: a device with the flags for "ascii-names" and
  // "pad-byte" gives "pad-byte,ascii-names". Bits without a table entry add nothing here, but the
  // JSON output also carries the raw number.
  std::string s;
  for (auto const &n : names) {
    if ((flags & n.bit) == 0) continue;
    if (!s.empty()) s += ",";
    s += n.name;
  }
  return s;
}

// What a device says it is: its manufacturer, model and the name its owner gave it, read by
// opening it (only its session, DeviceInfo and storages); empty where it could not be opened.
struct Reported {
  std::string manufacturer, model, friendly_name;
};

Reported reported_names(TARVO_raw_device_t *raw) {
  Reported r;
  TARVO_mtpdevice_t *d = TARVO_Open_Raw_Device_Lazy(raw);
  if (d == nullptr) return r;
  auto take = [](char *t) {
    std::string v = t != nullptr ? t : "";
    free(t);
    return v;
  };
  r.manufacturer = take(TARVO_Get_Manufacturername(d));
  r.model = take(TARVO_Get_Modelname(d));
  r.friendly_name = take(TARVO_Get_Friendlyname(d));
  TARVO_Release_Device(d);
  return r;
}

int cmd_devices(Options const &o) {
  TARVO_raw_device_t *raw = nullptr;
  int count = 0;
  TARVO_error_number_t const err = TARVO_Detect_Raw_Devices(&raw, &count);
  if (err == TARVO_ERROR_MEMORY_ALLOCATION) {
    say_error("out of memory while looking for devices");
    return tarvo::tools::kFailed;
  }
  if (err != TARVO_ERROR_NONE || count == 0) {
    free(raw);
    if (o.json) {
      print_json(json::array());
    } else {
      say_error("no device found");
    }
    return tarvo::tools::kNoDevice;
  }
  json list = json::array();
  for (int i = 0; i < count; i++) {
    TARVO_device_entry_t const &e = raw[i].device_entry;
    Reported const said = reported_names(&raw[i]);
    char busdev[32], ids[16];
    snprintf(busdev, sizeof busdev, "%03u:%03u", raw[i].bus_location, raw[i].devnum);
    snprintf(ids, sizeof ids, "%04x:%04x", e.vendor_id, e.product_id);
    std::string const vendor = e.vendor != nullptr ? e.vendor : "";
    std::string const product = e.product != nullptr ? e.product : "";
    std::string const flags = flag_names(e.device_flags);
    if (o.json) {
      json d;
      d["bus"] = raw[i].bus_location;
      d["device"] = raw[i].devnum;
      d["vendor_id"] = e.vendor_id;
      d["product_id"] = e.product_id;
      d["vendor"] = vendor;
      d["product"] = product;
      d["known"] = e.vendor != nullptr;
      d["manufacturer"] = said.manufacturer;
      d["model"] = said.model;
      d["friendly_name"] = said.friendly_name;
      d["flags"] = e.device_flags;
      d["flag_names"] = flags;
      list.push_back(d);
    } else {
      std::string name = said.manufacturer.empty() || said.model.empty()
                             ? said.manufacturer + said.model
                             : said.manufacturer + " " + said.model;
      if (!said.friendly_name.empty()) name += " \"" + said.friendly_name + "\"";
      if (name.empty())
        name = e.vendor != nullptr ? vendor + " " + product : "(not in the device table)";
      name = printable(name);
      printf("%s  %s  %s%s%s\n", busdev, ids, name.c_str(), flags.empty() ? "" : "  ",
             flags.c_str());
    }
  }
  free(raw);
  if (o.json) print_json(list);
  return tarvo::tools::kDone;
}

// ---- info ----

char const *storage_type(uint16_t t) {
  switch (t) {
    case 1:
      return "fixed ROM";
    case 2:
      return "removable ROM";
    case 3:
      return "fixed RAM";
    case 4:
      return "removable RAM";
  }
  return "unknown";
}

int cmd_info(Options const &o) {
  Session s;
  if (Status st = s.open(o, false)) return st;
  Catalog &c = s.catalog();
  TARVO_mtpdevice_t *d = s.device();
  json j;
  auto take = [](char *t) {
    std::string v = t != nullptr ? t : "";
    free(t);
    return v;
  };
  j["manufacturer"] = take(TARVO_Get_Manufacturername(d));
  j["model"] = take(TARVO_Get_Modelname(d));
  j["serial"] = take(TARVO_Get_Serialnumber(d));
  j["version"] = take(TARVO_Get_Deviceversion(d));
  j["friendly_name"] = take(TARVO_Get_Friendlyname(d));
  uint8_t max_level = 0, level = 0;
  if (TARVO_Get_Batterylevel(d, &max_level, &level) == 0 && max_level > 0) {
    j["battery_percent"] = level * 100 / max_level;
    j["battery_level"] = level;
    j["battery_max"] = max_level;
  } else {
    j["battery_percent"] = nullptr;
  }
  // Properties a device does not have are no failure of the command.
  TARVO_Clear_Errorstack(d);
  json storages = json::array();
  for (TARVO_devicestorage_t const *st : c.storages()) {
    json js;
    js["id"] = st->id;
    js["description"] = st->StorageDescription != nullptr ? st->StorageDescription : "";
    js["volume"] = st->VolumeIdentifier != nullptr ? st->VolumeIdentifier : "";
    js["type"] = storage_type(st->StorageType);
    js["capacity"] = st->MaxCapacity;
    js["free"] = st->FreeSpaceInBytes;
    js["read_only"] = st->AccessCapability != 0;
    storages.push_back(js);
  }
  j["storages"] = storages;
  if (o.json) {
    print_json(j);
    return tarvo::tools::kDone;
  }
  for (char const *key : {"manufacturer", "model", "serial", "version", "friendly_name"}) {
    static std::map<std::string, char const *> const labels = {{"manufacturer", "Manufacturer"},
                                                               {"model", "Model"},
                                                               {"serial", "Serial number"},
                                                               {"version", "Version"},
                                                               {"friendly_name", "Name"}};
    std::string const v = j[key];
    if (!v.empty()) {
      printf("%-14s %s\n", (labels.at(key) + std::string(":")).c_str(), printable(v).c_str());
    }
  }
  if (!j["battery_percent"].is_null()) {
    printf("%-14s %d%%\n", "Battery:", j["battery_percent"].get<int>());
  }
  printf("Storages:\n");
  for (TARVO_devicestorage_t const *st : c.storages()) {
    printf("  %-20s %s of %s free  (%s%s, id 0x%08x)\n", printable(c.storage_name(st->id)).c_str(),
           tarvo::tools::human_size(st->FreeSpaceInBytes).c_str(),
           tarvo::tools::human_size(st->MaxCapacity).c_str(), storage_type(st->StorageType),
           st->AccessCapability != 0 ? ", read-only" : "", st->id);
  }
  return tarvo::tools::kDone;
}

// ---- ls, tree ----

// The modification time the device keeps for an object, 0 when it gives none. The library
// holds what the listings read, so this asks the device nothing.
time_t modified_of(Catalog &c, uint32_t id) {
  time_t modified = 0;
  if (TARVO_Get_Object_Times(c.device(), id, &modified, nullptr) != 0) {
    TARVO_Clear_Errorstack(c.device());
    return 0;
  }
  return modified;
}

// A size as ls -h shows it: bytes below 1024, else a power of 1024 with its letter, rounded up,
// with one decimal below 10 ("3.0K", "15M").
std::string ls_human_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes);
  static char const units[] = "KMGTPE";
  double v = static_cast<double>(bytes);
  for (char const *u = units; *u != '\0'; u++) {
    v /= 1024.0;
    double const shown = v < 10 ? std::ceil(v * 10) / 10 : std::ceil(v);
    if (shown < 1024 || u[1] == '\0') {
      char buf[32];
      snprintf(buf, sizeof buf, shown < 10 ? "%.1f%c" : "%.0f%c", shown, *u);
      return buf;
    }
  }
  return std::to_string(bytes);
}

// A time as ls -l shows it here, in local time: "2019-03-01 12:30", "-" for none.
std::string shown_time(time_t t) {
  if (t == 0) return "-";
  struct tm tm;
  char buf[32];
  if (localtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0)
    return "-";
  return buf;
}

// One line of a long listing: kind, size, time, ID, name.
void print_long(Options const &o, char const *kind, uint64_t size, std::string const &when,
                std::string const &id, std::string const &name) {
  std::string const shown = o.human ? ls_human_size(size) : std::to_string(size);
  printf("%-7s  %12s  %-16s  %-12s  %s\n", kind, shown.c_str(), when.c_str(), id.c_str(),
         name.c_str());
}

json node_json(Catalog &c, Node const &n) {
  json j;
  j["id"] = n.id;
  j["name"] = n.name;
  j["type"] = n.folder ? "folder" : "file";
  if (!n.folder) {
    j["size"] = n.size;
    j["filetype"] = filetype_name(n.type);
  }
  j["parent"] = n.parent;
  j["storage"] = n.storage;
  j["path"] = c.path_of(Place{Place::kObject, n.storage, n.id});
  time_t const modified = modified_of(c, n.id);
  if (modified != 0) {
    j["modified"] = static_cast<long long>(modified);
  } else {
    j["modified"] = nullptr;
  }
  return j;
}

json place_json(Catalog &c, Place const &p) {
  // The node is dereferenced without a test, so an object place passed in must still be in the
  // catalog.
  if (p.kind == Place::kObject) return node_json(c, *c.node(p.id));
  json j;
  j["name"] = p.kind == Place::kStorage ? c.storage_name(p.storage) : "/";
  j["type"] = p.kind == Place::kStorage ? "storage" : "device";
  if (p.kind == Place::kStorage) j["storage"] = p.storage;
  j["path"] = c.path_of(p);
  return j;
}

// What a child number means depends on the parent: below the top it is a storage ID, anywhere else
// an object ID. Code that walks children() goes through here to get a Place of the right kind.
Place child_place(Catalog &c, Place const &p, uint32_t child) {
  if (p.kind == Place::kTop) return Place{Place::kStorage, child, 0};
  // The storage comes from the child's own node rather than from the parent place; it is 0 if the
  // catalog has no such node.
  Node const *n = c.node(child);
  return Place{Place::kObject, n != nullptr ? n->storage : 0, child};
}

bool is_container(Catalog &c, Place const &p) {
  // The top and the storages count as containers without a lookup. An object must be in the
  // catalog, as its node is dereferenced.
  return p.kind != Place::kObject || c.node(p.id)->folder;
}

// The display name of a child: folders end in '/', duplicates in a folder carry their ID.
std::string shown_name(Catalog &c, Place const &parent, Place const &child) {
  if (child.kind == Place::kStorage) return printable(c.storage_name(child.storage)) + "/";
  Node const *n = c.node(child.id);
  std::string s = printable(n->name) + (n->folder ? "/" : "");
  int same = 0;
  for (uint32_t k : c.children(parent)) {
    Node const *o = c.node(k);
    if (o != nullptr && o->name == n->name) same++;
  }
  if (same > 1) s += "  [id:" + std::to_string(n->id) + "]";
  return s;
}

void ls_one(Catalog &c, Options const &o, Place const &p, bool header, json *out) {
  std::vector<uint32_t> const &kids = c.children(p);
  if (out != nullptr) {
    json entries = json::array();
    for (uint32_t k : kids) {
      Place const cp = child_place(c, p, k);
      json e = place_json(c, cp);
      if (o.recursive && is_container(c, cp)) {
        json sub;
        ls_one(c, o, cp, false, &sub);
        e["children"] = sub;
      }
      entries.push_back(e);
    }
    *out = entries;
    return;
  }
  if (header) printf("%s:\n", printable(c.path_of(p)).c_str());
  for (uint32_t k : kids) {
    Place const cp = child_place(c, p, k);
    std::string const name = shown_name(c, p, cp);
    if (!o.long_list) {
      printf("%s\n", name.c_str());
      continue;
    }
    if (cp.kind == Place::kStorage) {
      TARVO_devicestorage_t const *st = c.storage(cp.storage);
      char id[16];
      snprintf(id, sizeof id, "0x%08x", cp.storage);
      print_long(o, "storage", st != nullptr ? st->FreeSpaceInBytes : 0, "", id, name);
      continue;
    }
    Node const *n = c.node(cp.id);
    print_long(o, n->folder ? "folder" : "file", n->size, shown_time(modified_of(c, n->id)),
               "id:" + std::to_string(n->id), name);
  }
  if (o.recursive) {
    for (uint32_t k : kids) {
      Place const cp = child_place(c, p, k);
      if (!is_container(c, cp)) continue;
      printf("\n");
      ls_one(c, o, cp, true, nullptr);
    }
  }
}

int cmd_ls(Options const &o) {
  Session s;
  if (Status st = s.open(o, true)) return st;
  Catalog &c = s.catalog();
  std::vector<std::string> paths = o.args;
  if (paths.empty()) paths.push_back("/");
  json all = json::array();
  int status = tarvo::tools::kDone;
  for (size_t i = 0; i < paths.size(); i++) {
    std::string why;
    Place const p = c.resolve(paths[i], &why);
    if (p.kind == Place::kNone) {
      say_error(why);
      status = tarvo::tools::kFailed;
      continue;
    }
    if (!is_container(c, p)) {
      Node const *n = c.node(p.id);
      if (o.json) {
        all.push_back(node_json(c, *n));
      } else if (o.long_list) {
        print_long(o, "file", n->size, shown_time(modified_of(c, n->id)),
                   "id:" + std::to_string(n->id), printable(c.path_of(p)));
      } else {
        printf("%s\n", printable(c.path_of(p)).c_str());
      }
      continue;
    }
    if (o.json) {
      json e = place_json(c, p);
      json kids;
      ls_one(c, o, p, false, &kids);
      e["children"] = kids;
      all.push_back(e);
    } else {
      if (i > 0) printf("\n");
      ls_one(c, o, p, paths.size() > 1 || o.recursive, nullptr);
    }
  }
  // One folder lists its entries; one file is an entry of its own.
  bool const one_folder = paths.size() == 1 && all.size() == 1 && all[0].contains("children");
  if (o.json) print_json(one_folder ? all[0]["children"] : all);
  return status;
}

void tree_one(Catalog &c, Place const &p, std::string const &indent) {
  std::vector<uint32_t> const &kids = c.children(p);
  for (size_t i = 0; i < kids.size(); i++) {
    bool const last = i + 1 == kids.size();
    Place const cp = child_place(c, p, kids[i]);
    // The last child closes the branch with "`-- " and its subtree is indented by blanks; the
    // others use "|-- " and pass on a "|" so that the line runs down to the next sibling. Below a
    // last child at the first level, an entry starts with four blanks and then its own branch.
    printf("%s%s%s\n", indent.c_str(), last ? "`-- " : "|-- ", shown_name(c, p, cp).c_str());
    if (is_container(c, cp)) tree_one(c, cp, indent + (last ? "    " : "|   "));
  }
}

json tree_json(Catalog &c, Place const &p) {
  json j = place_json(c, p);
  if (is_container(c, p)) {
    json kids = json::array();
    // The recursion goes down to the files. A file has no "children" key, while an empty folder
    // has an empty array.
    for (uint32_t k : c.children(p)) kids.push_back(tree_json(c, child_place(c, p, k)));
    j["children"] = kids;
  }
  return j;
}

int cmd_tree(Options const &o) {
  Session s;
  if (Status st = s.open(o, true)) return st;
  Catalog &c = s.catalog();
  std::string why;
  Place const p = c.resolve(o.args.empty() ? "/" : o.args[0], &why);
  if (p.kind == Place::kNone) {
    say_error(why);
    return tarvo::tools::kFailed;
  }
  if (o.json) {
    print_json(tree_json(c, p));
    return tarvo::tools::kDone;
  }
  printf("%s\n", printable(c.path_of(p)).c_str());
  if (is_container(c, p)) tree_one(c, p, "");
  return tarvo::tools::kDone;
}

// ---- get, cat ----

struct GetJob {
  uint32_t id;
  std::string local;
  std::string name;  // the device's name, for the progress bar
  std::string path;  // the device's path, for messages
  uint64_t size;
  int dir;  // the planned directory it goes into, or -1
};

// What a copy from the device does: the directories to make (each after the one it goes into),
// the files to copy, and the names that had to change to be local names.
struct GetPlan {
  struct Dir {
    std::string local;
    std::string path;
    int parent;  // -1 for one that goes into an existing directory
  };
  struct Renamed {
    std::string path;
    uint32_t id;
    std::string local;
  };
  std::vector<Dir> dirs;
  std::vector<GetJob> jobs;
  std::vector<Renamed> renamed;
};

bool is_directory(std::string const &path) {
  struct stat st;
  // stat() follows symbolic links, so a link to a directory counts as one. A missing path, or one
  // that cannot be examined, gives false.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The name request of a place that goes into a local directory.
tarvo::tools::NameRequest name_request(Catalog &c, Place const &p) {
  tarvo::tools::NameRequest r;
  if (p.kind == Place::kObject) {
    Node const *n = c.node(p.id);
    r.id = p.id;
    r.device_name = n != nullptr ? n->name : "";
    r.folder = n == nullptr || n->folder;
  } else if (p.kind == Place::kStorage) {
    r.id = p.storage;
    r.device_name = c.storage_name(p.storage);
    r.folder = true;
  } else {
    r.device_name = "device";
    r.folder = true;
  }
  return r;
}

// Plans the copies of places that all go into the local directory dir (planned as number
// parent, or existing: -1), each under a distinct local name.
bool plan_into(Catalog &c, Options const &o, std::vector<Place> const &places,
               std::string const &dir, int parent, GetPlan *plan);

// Plans the copy of one place to the new local path local. Folders become local directories,
// made when the plan runs.
bool plan_get(Catalog &c, Options const &o, Place const &p, std::string const &local, int parent,
              GetPlan *plan) {
  if (!is_container(c, p)) {
    Node const *n = c.node(p.id);
    plan->jobs.push_back(GetJob{n->id, local, n->name, c.path_of(p), n->size, parent});
    return true;
  }
  if (!o.recursive) {
    say_error("'" + c.path_of(p) + "' is a folder (use -r to copy folders)");
    return false;
  }
  plan->dirs.push_back(GetPlan::Dir{local, c.path_of(p), parent});
  int const here = static_cast<int>(plan->dirs.size()) - 1;
  std::vector<Place> kids;
  for (uint32_t k : std::vector<uint32_t>(c.children(p))) {
    if (p.kind == Place::kTop || c.node(k) != nullptr) kids.push_back(child_place(c, p, k));
  }
  return plan_into(c, o, kids, local, here, plan);
}

bool plan_into(Catalog &c, Options const &o, std::vector<Place> const &places,
               std::string const &dir, int parent, GetPlan *plan) {
  std::vector<tarvo::tools::NameRequest> requests;
  for (Place const &p : places) requests.push_back(name_request(c, p));
  std::vector<std::string> const names = tarvo::tools::distinct_local_names(requests);
  for (size_t i = 0; i < places.size(); i++) {
    std::string const local = tarvo::tools::join_path(dir, names[i]);
    if (names[i] != requests[i].device_name && places[i].kind != Place::kTop)
      plan->renamed.push_back(GetPlan::Renamed{
          c.path_of(places[i]), places[i].kind == Place::kObject ? places[i].id : 0, local});
    if (!plan_get(c, o, places[i], local, parent, plan)) return false;
  }
  return true;
}

// Tells what the copy could not keep as it was: the names that changed, and the local files
// that were there before and are replaced now.
void summarize_get(GetPlan const &plan, std::vector<std::string> const &replaced) {
  using tarvo::tools::printable;
  if (!plan.renamed.empty()) {
    fprintf(stderr, "%s: %zu %s changed to make local names:\n", kProgram, plan.renamed.size(),
            plan.renamed.size() == 1 ? "name was" : "names were");
    for (GetPlan::Renamed const &r : plan.renamed) {
      std::string const id = r.id != 0 ? " (id:" + std::to_string(r.id) + ")" : "";
      fprintf(stderr, "  %s%s -> %s\n", printable(r.path).c_str(), id.c_str(),
              printable(r.local).c_str());
    }
  }
  if (!replaced.empty()) {
    fprintf(stderr, "%s: %zu %s replaced:\n", kProgram, replaced.size(),
            replaced.size() == 1 ? "file that was there before is"
                                 : "files that were there before are");
    for (std::string const &r : replaced) fprintf(stderr, "  %s\n", printable(r).c_str());
  }
}

// Gives a local copy the modification time the device keeps for the object; a device that
// gives none leaves the time of the copy.
void keep_device_time(TARVO_mtpdevice_t *device, uint32_t id, std::string const &local) {
  time_t modified = 0;
  if (TARVO_Get_Object_Times(device, id, &modified, nullptr) != 0) {
    TARVO_Clear_Errorstack(device);
    return;
  }
  // What is not a regular file (a FIFO, a terminal, /dev/null) keeps its own time.
  struct stat st;
  if (modified == 0 || stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = modified;
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, local.c_str(), times, 0) != 0) {
    say_error("could not give '" + local + "' the device's time: " + strerror(errno));
  }
}

int cmd_get(Options const &o) {
  if (o.args.empty()) {
    say_error("get: name at least one PATH on the device");
    return tarvo::tools::kUsage;
  }
  std::vector<std::string> sources = o.args;
  std::string dest = ".";
  if (sources.size() >= 2) {
    dest = sources.back();
    sources.pop_back();
  }
  bool const into = is_directory(dest);
  if (!into && sources.size() > 1) {
    say_error("get: with several PATHs, DEST must be an existing directory");
    return tarvo::tools::kUsage;
  }
  Session s;
  if (Status st = s.open(o, true)) return st;
  Catalog &c = s.catalog();
  std::vector<Place> places;
  for (std::string const &src : sources) {
    std::string why;
    Place const p = c.resolve(src, &why);
    if (p.kind == Place::kNone) {
      say_error(why);
      return tarvo::tools::kFailed;
    }
    bool const again = std::any_of(places.begin(), places.end(), [&](Place const &q) {
      return q.kind == p.kind && q.storage == p.storage && q.id == p.id;
    });
    if (!again) places.push_back(p);
  }
  GetPlan plan;
  bool const planned =
      into ? plan_into(c, o, places, dest, -1, &plan) : plan_get(c, o, places[0], dest, -1, &plan);
  if (!planned) return tarvo::tools::kFailed;

  // What cannot be made locally is reported and left out; the rest is copied all the same.
  Failures failures;
  bool dir_failed = false;
  std::vector<bool> made(plan.dirs.size(), false);
  for (size_t i = 0; i < plan.dirs.size(); i++) {
    GetPlan::Dir const &d = plan.dirs[i];
    if (d.parent >= 0 && !made[static_cast<size_t>(d.parent)]) continue;
    int const err = mkdir(d.local.c_str(), 0777) == 0 ? 0 : errno;
    made[i] = err == 0 || (err == EEXIST && is_directory(d.local));
    if (!made[i]) {
      dir_failed = true;
      say_error("cannot make directory '" + d.local + "' for '" + d.path + "': " + strerror(err));
    }
  }
  uint64_t total = 0;
  for (GetJob const &j : plan.jobs) total += j.size;
  std::vector<std::string> replaced;
  tarvo::tools::install_interrupt_handler();
  Progress bar(stderr, !o.quiet);
  bar.begin_batch(plan.jobs.size(), total);
  for (GetJob const &j : plan.jobs) {
    if (j.dir >= 0 && !made[static_cast<size_t>(j.dir)]) {
      failures.add(j.path);
      continue;
    }
    struct stat st;
    // Only a regular file is replaced; anything else is written into as it is.
    bool const existed = lstat(j.local.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    bar.begin_file(j.name, j.size);
    int const rc =
        TARVO_Get_File_To_File(s.device(), j.id, j.local.c_str(), Progress::callback, &bar);
    bar.end_file(rc == 0);
    if (rc != 0 && s.cancelled()) {
      bar.finish();
      s.fail("cancelled: '" + j.local + "' was not written");
      return tarvo::tools::kFailed;
    }
    if (rc != 0) {
      bar.clear_line();
      s.fail("could not copy '" + j.path + "' to '" + j.local + "'");
      failures.add(j.path);
      continue;
    }
    keep_device_time(s.device(), j.id, j.local);
    if (existed) replaced.push_back(j.local);
  }
  bar.finish();
  summarize_get(plan, replaced);
  bool const all = failures.summarize(plan.jobs.size(), "copied");
  return !all || dir_failed ? tarvo::tools::kFailed : tarvo::tools::kDone;
}

// Writes the files one after the other in the order given. Each path is resolved only when its
// turn comes, so a bad path can be reported after earlier files have already been written.
int cmd_cat(Options const &o) {
  if (o.args.empty()) {
    say_error("cat: name at least one PATH on the device");
    return tarvo::tools::kUsage;
  }
  Session s;
  if (Status st = s.open(o, true)) return st;
  Catalog &c = s.catalog();
  tarvo::tools::install_interrupt_handler();
  for (std::string const &src : o.args) {
    std::string why;
    Place const p = c.resolve(src, &why);
    if (p.kind == Place::kNone) {
      say_error(why);
      return tarvo::tools::kFailed;
    }
    if (is_container(c, p)) {
      say_error("'" + c.path_of(p) + "' is a folder");
      return tarvo::tools::kFailed;
    }
    // The transfer writes straight to the descriptor and bypasses stdio. Text still waiting in the
    // stdio buffer would otherwise come out after the file's bytes.
    fflush(stdout);
    if (TARVO_Get_File_To_File_Descriptor(s.device(), p.id, STDOUT_FILENO, Progress::callback,
                                          nullptr) != 0) {
      s.fail(s.cancelled() ? "cancelled" : "could not read '" + src + "'");
      return tarvo::tools::kFailed;
    }
  }
  return tarvo::tools::kDone;
}

// ---- rm, mkdir ----

// Set once the device refused a folder that held objects and took it once emptied: such a
// device deletes folders only when they are empty, and the rest of the session empties them
// first.
bool g_refuses_full_folders = false;

// Deletes an object. A folder goes with one request where the device deletes what it holds (the
// library checks that the folder is gone); where the device refuses it, what it holds is read
// again and deleted first, bottom-up, then the folder.
bool remove_tree(Session &s, Place const &p) {
  Catalog &c = s.catalog();
  std::string const path = c.path_of(p);
  Node const *n = c.node(p.id);
  bool const folder = n == nullptr || n->folder;
  if (!folder || !g_refuses_full_folders) {
    if (TARVO_Delete_Object(s.device(), p.id) == 0) {
      c.remove(p.id);
      return true;
    }
    if (!folder) {
      s.fail("could not delete '" + path + "'");
      return false;
    }
    // What the folder holds now is what the device says (it may have deleted some of it).
    TARVO_Clear_Errorstack(s.device());
    c.forget_contents(p.id);
  }
  std::vector<uint32_t> const kids = c.children(p);
  if (c.failed()) return false;
  for (uint32_t k : kids) {
    if (!remove_tree(s, child_place(c, p, k))) return false;
  }
  if (TARVO_Delete_Object(s.device(), p.id) != 0) {
    s.fail("could not delete '" + path + "'");
    return false;
  }
  if (!kids.empty()) g_refuses_full_folders = true;
  c.remove(p.id);
  return true;
}

int cmd_rm(Options const &o) {
  if (o.args.empty()) {
    say_error("rm: name at least one PATH on the device");
    return tarvo::tools::kUsage;
  }
  Session s;
  if (Status st = s.open(o, true)) return st;
  Catalog &c = s.catalog();
  // Every path is checked before anything is deleted.
  std::vector<Place> places;
  for (std::string const &src : o.args) {
    std::string why;
    Place const p = c.resolve(src, &why);
    if (p.kind == Place::kNone) {
      say_error(why);
      return tarvo::tools::kFailed;
    }
    if (p.kind != Place::kObject) {
      say_error("refusing to delete '" + c.path_of(p) + "' (a whole storage)");
      return tarvo::tools::kFailed;
    }
    if (!o.recursive && c.node(p.id)->folder) {
      int const empty = c.is_empty(p);
      if (empty < 0) {
        s.fail("could not read the contents of '" + c.path_of(p) + "'");
        return tarvo::tools::kFailed;
      }
      if (empty == 0) {
        say_error("'" + c.path_of(p) + "' is a folder that is not empty (use -r)");
        return tarvo::tools::kFailed;
      }
    }
    places.push_back(p);
  }
  for (Place const &p : places) {
    if (c.node(p.id) == nullptr) continue;  // inside a folder deleted before
    if (!remove_tree(s, p)) return tarvo::tools::kFailed;
  }
  return tarvo::tools::kDone;
}

// Splits "/a/b/c" into the parent path "/a/b" and the last name "c".
bool split_last(std::string const &path, std::string *parent, std::string *name) {
  // Trailing slashes are dropped first, so "/a/b/" gives "/a" and "b". A name without a slash, or
  // with only a leading one, gets "/" as its parent. "/" alone leaves an empty name and returns
  // false.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t const slash = p.rfind('/');
  *name = slash == std::string::npos ? p : p.substr(slash + 1);
  *parent = slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
  return !name->empty() && *name != "/" && *name != "." && *name != "..";
}

// Makes folder name in the place; returns the new folder's place, or kind kNone.
Place make_folder(Session &s, Place const &parent, std::string const &name) {
  // Also used by put and by mkdir -p, which go on to work inside the new folder; that is why the
  // result is a usable Place and the folder is entered in the catalog at once.
  Catalog &c = s.catalog();
  // The library call takes a writable char pointer, so it gets a copy with its own terminator. The
  // node's name is read back from this buffer, so a change made by the call is kept.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // Parent 0 stands for the top level of the storage; cmd_mv() reads a node's parent the same way.
  uint32_t const parent_id = parent.kind == Place::kObject ? parent.id : 0;
  uint32_t const id = TARVO_Create_Folder(s.device(), buf.data(), parent_id, parent.storage);
  if (id == 0) {
    s.fail("could not make folder '" + name + "' in " + c.path_of(parent));
    return Place{};
  }
  Node n;
  n.id = id;
  n.parent = parent_id;
  n.storage = parent.storage;
  n.name = buf.data();
  n.folder = true;
  // The device may have stored the folder under another name or in another place than asked, so
  // its own record replaces the assumed values. If the record cannot be read, the assumed values
  // stand.
  TARVO_file_t *f = TARVO_Get_Filemetadata(s.device(), id);
  if (f != nullptr) {
    // The device can give 0xffffffff as the parent; it is turned into 0, the value used here for
    // the top level of a storage.
    n.parent = f->parent_id == 0xffffffffu ? 0 : f->parent_id;
    n.storage = f->storage_id;
    if (f->filename != nullptr) n.name = f->filename;
    TARVO_destroy_file_t(f);
  }
  // The folder exists by now, so an error from reading its metadata must not turn up later as the
  // cause of some other failure.
  TARVO_Clear_Errorstack(s.device());
  c.add(n);
  return Place{Place::kObject, n.storage, id};
}

int cmd_mkdir(Options const &o) {
  if (o.args.size() != 1) {
    say_error("mkdir: name one PATH");
    return tarvo::tools::kUsage;
  }
  Session s;
  if (Status st = s.open(o, true)) return st;
  Catalog &c = s.catalog();
  std::string parent_path, name;
  if (!split_last(o.args[0], &parent_path, &name)) {
    say_error("mkdir: '" + o.args[0] + "' names no new folder");
    return tarvo::tools::kUsage;
  }
  std::string why;
  // The full path is tried first. With -p an existing folder or storage is a success and nothing
  // is made; an existing file is an error with or without -p.
  Place p = c.resolve(o.args[0], &why);
  if (p.kind != Place::kNone) {
    if (o.parents && is_container(c, p)) return tarvo::tools::kDone;
    say_error("'" + c.path_of(p) + "' exists already");
    return tarvo::tools::kFailed;
  }
  if (!o.parents) {
    // Without -p the parent must already exist and be a storage or a folder. The message in why is
    // used only when the parent was not found; the top has its own message, because a storage
    // cannot be made.
    Place const parent = c.resolve(parent_path, &why);
    if (parent.kind == Place::kNone || parent.kind == Place::kTop) {
      say_error(parent.kind == Place::kTop ? "folders go inside a storage: name it first" : why);
      return tarvo::tools::kFailed;
    }
    if (!is_container(c, parent)) {
      say_error("'" + c.path_of(parent) + "' is not a folder");
      return tarvo::tools::kFailed;
    }
    return make_folder(s, parent, name).kind == Place::kNone ? tarvo::tools::kFailed
                                                             : tarvo::tools::kDone;
  }
  // -p: walk down, making what is missing.
  std::string walked;
  std::vector<std::string> parts;
  // Empty parts are skipped, so doubled and trailing slashes do no harm: "/a//b/" gives "a" and
  // "b".
  for (size_t i = 0; i < o.args[0].size();) {
    size_t j = o.args[0].find('/', i);
    if (j == std::string::npos) j = o.args[0].size();
    if (j > i) parts.push_back(o.args[0].substr(i, j - i));
    i = j + 1;
  }
  // Holds the deepest place reached so far, found or just made. New folders are made inside it by
  // ID, so this step does not need to find a new folder again by its name.
  Place here = c.resolve("/", &why);
  for (std::string const &part : parts) {
    std::string const next = walked + "/" + part;
    Place const found = c.resolve(next, &why);
    if (found.kind != Place::kNone) {
      if (!is_container(c, found)) {
        say_error("'" + c.path_of(found) + "' is not a folder");
        return tarvo::tools::kFailed;
      }
      here = found;
    } else {
      // Still at the top means that the missing part would have to be a storage, and those cannot
      // be created.
      if (here.kind == Place::kTop) {
        say_error(why);
        return tarvo::tools::kFailed;
      }
      here = make_folder(s, here, part);
      if (here.kind == Place::kNone) return tarvo::tools::kFailed;
    }
    walked = next;
  }
  return tarvo::tools::kDone;
}

// ---- put, mv ----

struct PutJob {
  std::string local;
  std::string name;
  uint64_t size;
  time_t modified;
  Place dest;  // kind kNone: the device chooses
};

// The one file of a folder with this name, 0 when there is none; *clash when a folder or
// several objects have it. A folder not read whole is asked for names only.
uint32_t same_name(Session &s, Place const &folder, std::string const &name, bool *clash,
                   bool *failed) {
  Catalog &c = s.catalog();
  uint32_t found = 0;
  *clash = false;
  *failed = false;
  std::vector<uint32_t> hits;
  if (!c.find_named(folder, name, &hits)) {
    *failed = true;
    return 0;
  }
  for (uint32_t k : hits) {
    Node const *n = c.node(k);
    if (n == nullptr) continue;
    if (n->folder || found != 0) *clash = true;
    found = k;
  }
  return found;
}

// Checks the local sources before the device is opened: each readable, directories only with
// -r and a DEST-FOLDER.
Status check_put_sources(Options const &o, std::vector<std::string> const &sources,
                         bool have_dest) {
  for (std::string const &src : sources) {
    struct stat st;
    if (stat(src.c_str(), &st) != 0) {
      say_error("cannot read '" + src + "': " + strerror(errno));
      return tarvo::tools::kFailed;
    }
    if (S_ISDIR(st.st_mode) && !o.recursive) {
      say_error("'" + src + "' is a directory (use -r to copy directories)");
      return tarvo::tools::kFailed;
    }
    if (S_ISDIR(st.st_mode) && !have_dest) {
      say_error("put -r: name the DEST-FOLDER on the device");
      return tarvo::tools::kUsage;
    }
  }
  return tarvo::tools::kDone;
}

// The folder or storage DEST-FOLDER names, or kNone with the message said.
Place put_destination(Catalog &c, std::string const &dest_path) {
  std::string why;
  Place dest = c.resolve(dest_path, &why);
  if (dest.kind == Place::kNone) {
    say_error(why);
  } else if (dest.kind == Place::kTop) {
    say_error("files go inside a storage: name it in DEST-FOLDER");
    dest = Place();
  } else if (!is_container(c, dest)) {
    say_error("'" + c.path_of(dest) + "' is not a folder");
    dest = Place();
  }
  return dest;
}

// Walks the local sources: directories become folders on the device (made as they are reached,
// an existing folder of the name reused), files become jobs.
class PutPlanner {
 public:
  explicit PutPlanner(Session &s) : s_(s), c_(s.catalog()) {}

  // Adds src (a file, or a directory's whole tree) below into. What cannot be sent is said and
  // noted in failures(), and the rest is planned all the same; false when the device failed.
  bool plan(std::string const &src, Place const &into) {
    struct stat st;
    if (stat(src.c_str(), &st) != 0) {
      say_error("cannot read '" + src + "': " + strerror(errno));
      failures_.add(src);
      return true;
    }
    std::string name = src;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.rfind('/') != std::string::npos) name = name.substr(name.rfind('/') + 1);
    if (S_ISREG(st.st_mode)) {
      jobs_.push_back(PutJob{src, name, static_cast<uint64_t>(st.st_size), st.st_mtime, into});
      return true;
    }
    if (!S_ISDIR(st.st_mode)) {
      say_error("'" + src + "' is neither a file nor a directory");
      failures_.add(src);
      return true;
    }
    return plan_directory(src, name, into);
  }

  std::vector<PutJob> const &jobs() const { return jobs_; }
  Failures &failures() { return failures_; }

 private:
  bool plan_directory(std::string const &src, std::string const &name, Place const &into) {
    Place sub;
    std::vector<uint32_t> hits;
    if (!c_.find_named(into, name, &hits)) {
      s_.fail("could not read the contents of '" + c_.path_of(into) + "'");
      return false;
    }
    for (uint32_t k : hits) {
      Node const *n = c_.node(k);
      if (n != nullptr && n->folder) sub = Place{Place::kObject, n->storage, k};
    }
    if (sub.kind == Place::kNone) sub = make_folder(s_, into, name);
    if (sub.kind == Place::kNone) {
      failures_.add(src + "/");
      return true;
    }
    DIR *d = opendir(src.c_str());
    if (d == nullptr) {
      say_error("cannot read '" + src + "': " + strerror(errno));
      failures_.add(src + "/");
      return true;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (std::string const &n : names) {
      if (!plan(src + "/" + n, sub)) return false;
    }
    return true;
  }

  Session &s_;
  Catalog &c_;
  std::vector<PutJob> jobs_;
  Failures failures_;
};

// How one file of a put ended.
enum class Sent { kDone, kKept, kFailed, kCancelled };

// Sends one job, replacing the one file of its name in its folder (unless no_clobber: then the
// file there is kept); the failure said. A replaced object's path goes into *replaced.
Sent run_put_job(Session &s, PutJob const &j, bool no_clobber, Progress &bar,
                 std::string *replaced) {
  Catalog &c = s.catalog();
  bool clash = false, unread = false;
  uint32_t const old =
      j.dest.kind == Place::kNone ? 0 : same_name(s, j.dest, j.name, &clash, &unread);
  if (unread) {
    bar.clear_line();
    s.fail("could not read the contents of '" + c.path_of(j.dest) + "'");
    return Sent::kFailed;
  }
  if (clash) {
    bar.clear_line();
    say_error("'" + j.name + "' in " + c.path_of(j.dest) +
              " is a folder or more than one object; not replaced");
    return Sent::kFailed;
  }
  if (old != 0 && j.size == 0) {
    bar.clear_line();
    say_error("'" + j.local + "' is empty; it does not replace '" +
              c.path_of(Place{Place::kObject, j.dest.storage, old}) + "'");
    return Sent::kFailed;
  }
  if (old != 0 && no_clobber) {
    bar.clear_line();
    say_error("'" + c.path_of(Place{Place::kObject, j.dest.storage, old}) +
              "' exists already; left as it is");
    return Sent::kKept;
  }
  int fd = open(j.local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    bar.clear_line();
    say_error("cannot read '" + j.local + "': " + strerror(errno));
    return Sent::kFailed;
  }
  bar.begin_file(j.name, j.size);
  Node n;
  Node const old_node = old != 0 ? *c.node(old) : Node();
  if (old != 0) *replaced = c.path_of(Place{Place::kObject, j.dest.storage, old});
  TARVO_filetype_t const type = tarvo::tools::send_type_of_name(s.device(), j.name);
  // The file keeps its own time on the device.
  TARVO_Set_Send_Modified(s.device(), j.modified);
  bool const ok = tarvo::tools::send_file(
      s.device(), fd, j.size, j.name, j.dest.storage, j.dest.kind == Place::kObject ? j.dest.id : 0,
      j.dest.kind == Place::kNone, old != 0 ? &old_node : nullptr, Progress::callback, &bar, &n);
  TARVO_Set_Send_Modified(s.device(), 0);
  close(fd);
  bar.end_file(ok);
  // A replacement deletes the old object once the new one is whole (and may then fail to give
  // the new one its name).
  if (old != 0 && (ok || (n.id != 0 && TARVO_Track_Exists(s.device(), old) == 0))) {
    c.remove(old);
  }
  if (n.id != 0) c.add(n);
  if (ok) return Sent::kDone;
  replaced->clear();
  bar.clear_line();
  if (s.cancelled()) {
    s.fail("cancelled: nothing of '" + j.name + "' is on the device");
    return Sent::kCancelled;
  }
  if (old != 0 && n.id != 0) {
    s.fail("could not finish replacing '" + j.name +
           "': its new data is id:" + std::to_string(n.id) + " '" + n.name + "'");
  } else if (n.id == 0 && type == TARVO_FILETYPE_UNKNOWN &&
             tarvo::tools::stack_has_ptp_code(s.device(), 0x200b)) {
    // Sent as plain data, and the device takes none.
    std::string const dot = j.name.rfind('.') != std::string::npos
                                ? " ('" + j.name.substr(j.name.rfind('.')) + "')"
                                : "";
    s.fail("could not send '" + j.local + "': the device takes no files of this type" + dot);
  } else {
    s.fail("could not send '" + j.local + "'");
  }
  return Sent::kFailed;
}

int cmd_put(Options const &o) {
  if (o.args.empty()) {
    say_error("put: name at least one local FILE");
    return tarvo::tools::kUsage;
  }
  std::vector<std::string> sources = o.args;
  std::string dest_path;
  if (sources.size() >= 2) {
    dest_path = sources.back();
    sources.pop_back();
  }
  if (Status st = check_put_sources(o, sources, !dest_path.empty())) return st;
  Session s;
  if (Status st = s.open(o, true)) return st;
  Place dest;
  if (!dest_path.empty()) {
    dest = put_destination(s.catalog(), dest_path);
    if (dest.kind == Place::kNone) return tarvo::tools::kFailed;
  }
  PutPlanner planner(s);
  for (std::string const &src : sources) {
    if (!planner.plan(src, dest)) return tarvo::tools::kFailed;
  }
  Failures &failures = planner.failures();
  size_t const files = planner.jobs().size() + failures.what.size();
  uint64_t total = 0;
  for (PutJob const &j : planner.jobs()) total += j.size;
  tarvo::tools::install_interrupt_handler();
  Progress bar(stderr, !o.quiet);
  bar.begin_batch(planner.jobs().size(), total);
  std::vector<std::string> replaced;
  for (PutJob const &j : planner.jobs()) {
    std::string one;
    Sent const sent = run_put_job(s, j, o.no_clobber, bar, &one);
    if (sent == Sent::kCancelled) {
      bar.finish();
      return tarvo::tools::kFailed;
    }
    if (sent == Sent::kFailed) failures.add(j.local);
    if (!one.empty()) replaced.push_back(one);
  }
  bar.finish();
  if (!replaced.empty()) {
    fprintf(stderr, "%s: %zu %s replaced:\n", kProgram, replaced.size(),
            replaced.size() == 1 ? "file that was on the device is"
                                 : "files that were on the device are");
    for (std::string const &r : replaced) fprintf(stderr, "  %s\n", printable(r).c_str());
  }
  return failures.summarize(files, "sent") ? tarvo::tools::kDone : tarvo::tools::kFailed;
}

// ---- making and changing playlists and albums ----

// A playlist or an album, as the commands that change them see it.
struct TrackList {
  uint32_t id = 0;
  std::string name;
  std::vector<uint32_t> tracks;
};

// What differs between playlists and albums: how they are read, made and written.
struct ListKind {
  char const *word;  // "playlist" or "album"
  bool album;
};

std::vector<TrackList> read_lists(Session &s, ListKind const &k, bool *failed) {
  std::vector<TrackList> out;
  s.read_whole();
  *failed = false;
  if (k.album) {
    TARVO_album_t *a = TARVO_Get_Album_List(s.device());
    *failed = a == nullptr && TARVO_Get_Errorstack(s.device()) != nullptr;
    while (a != nullptr) {
      TARVO_album_t *next = a->next;
      out.push_back(TrackList{a->album_id, text(a->name),
                              std::vector<uint32_t>(a->tracks, a->tracks + a->no_tracks)});
      TARVO_destroy_album_t(a);
      a = next;
    }
  } else {
    TARVO_playlist_t *p = TARVO_Get_Playlist_List(s.device());
    *failed = p == nullptr && TARVO_Get_Errorstack(s.device()) != nullptr;
    while (p != nullptr) {
      TARVO_playlist_t *next = p->next;
      out.push_back(TrackList{p->playlist_id, text(p->name),
                              std::vector<uint32_t>(p->tracks, p->tracks + p->no_tracks)});
      TARVO_destroy_playlist_t(p);
      p = next;
    }
  }
  return out;
}

// Copies the track IDs into a new malloc'ed array for a record (NULL for none).
uint32_t *track_array(std::vector<uint32_t> const &tracks) {
  if (tracks.empty()) return nullptr;
  uint32_t *a = static_cast<uint32_t *>(malloc(tracks.size() * sizeof(uint32_t)));
  if (a != nullptr) std::copy(tracks.begin(), tracks.end(), a);
  return a;
}

// Makes (id 0) or rewrites a playlist or album; the new one's ID goes into l->id. For an album,
// artist is written when not empty (a rewrite keeps the album's other texts).
bool write_list(Session &s, ListKind const &k, TrackList *l, std::string const &artist) {
  uint32_t *tracks = track_array(l->tracks);
  if (tracks == nullptr && !l->tracks.empty()) return false;
  int rc;
  if (k.album) {
    TARVO_album_t *a = l->id != 0 ? TARVO_Get_Album(s.device(), l->id) : TARVO_new_album_t();
    if (a == nullptr) {
      free(tracks);
      return false;
    }
    free(a->name);
    a->name = strdup(l->name.c_str());
    if (!artist.empty()) {
      free(a->artist);
      a->artist = strdup(artist.c_str());
    }
    free(a->tracks);
    a->tracks = tracks;
    a->no_tracks = static_cast<uint32_t>(l->tracks.size());
    rc = l->id != 0 ? TARVO_Update_Album(s.device(), a) : TARVO_Create_New_Album(s.device(), a);
    l->id = a->album_id;
    TARVO_destroy_album_t(a);
  } else {
    TARVO_playlist_t *p = TARVO_new_playlist_t();
    if (p == nullptr) {
      free(tracks);
      return false;
    }
    p->playlist_id = l->id;
    p->name = strdup(l->name.c_str());
    p->tracks = tracks;
    p->no_tracks = static_cast<uint32_t>(l->tracks.size());
    rc = l->id != 0 ? TARVO_Update_Playlist(s.device(), p)
                    : TARVO_Create_New_Playlist(s.device(), p);
    l->id = p->playlist_id;
    TARVO_destroy_playlist_t(p);
  }
  return rc == 0;
}

// The objects the TRACK arguments name (id:N or a path), files only; false with the message said.
bool named_tracks(Session &s, std::vector<std::string> const &args, size_t from,
                  std::vector<uint32_t> *ids) {
  Catalog &c = s.catalog();
  for (size_t i = from; i < args.size(); i++) {
    std::string why;
    Place const p = c.resolve(args[i], &why);
    if (p.kind == Place::kNone) {
      say_error(why);
      return false;
    }
    if (is_container(c, p)) {
      say_error("'" + c.path_of(p) + "' is a folder, not a track");
      return false;
    }
    ids->push_back(p.id);
  }
  return true;
}

// The playlist or album an argument names: id:N, or its name where one alone has it.
int find_list(std::vector<TrackList> const &lists, ListKind const &k, std::string const &arg) {
  uint32_t id = 0;
  bool const by_id = arg.compare(0, 3, "id:") == 0 && [&] {
    char *end = nullptr;
    unsigned long const v = strtoul(arg.c_str() + 3, &end, 0);
    id = static_cast<uint32_t>(v);
    return end != arg.c_str() + 3 && *end == '\0' && v <= 0xffffffffu;
  }();
  std::vector<int> hits;
  for (size_t i = 0; i < lists.size(); i++) {
    if (by_id ? lists[i].id == id : lists[i].name == arg) hits.push_back(static_cast<int>(i));
  }
  if (hits.size() == 1) return hits[0];
  if (hits.empty()) {
    say_error(std::string("no ") + k.word + " '" + arg + "' on the device");
  } else {
    std::string ids;
    for (int h : hits) ids += " id:" + std::to_string(lists[static_cast<size_t>(h)].id);
    say_error(std::to_string(hits.size()) + " " + k.word + "s are called '" + arg +
              "'; name one by ID:" + ids);
  }
  return -1;
}

// The playlists and albums that hold object id, read from the whole device.
std::vector<std::pair<ListKind, TrackList>> lists_holding(Session &s, uint32_t id) {
  std::vector<std::pair<ListKind, TrackList>> out;
  for (ListKind const &k : {ListKind{"playlist", false}, ListKind{"album", true}}) {
    bool failed = false;
    for (TrackList const &l : read_lists(s, k, &failed)) {
      if (std::find(l.tracks.begin(), l.tracks.end(), id) != l.tracks.end()) out.push_back({k, l});
    }
    // A device without lists has none to keep in step.
    if (failed) TARVO_Clear_Errorstack(s.device());
  }
  return out;
}

// playlist|album new NAME [TRACK...], add LIST TRACK..., rm LIST TRACK..., rename LIST NEWNAME.
int change_list(Options const &o, ListKind const &k, std::string const &action) {
  size_t const least = action == "new" ? 1 : 2;
  if (o.args.size() < least || (action == "rename" && o.args.size() != 2)) {
    say_error(std::string(k.word) + " " + action + ": see '" + kProgram + " " + k.word + " " +
              action + " --help'");
    return tarvo::tools::kUsage;
  }
  Session s;
  if (Status st = s.open(o, false)) return st;
  std::vector<uint32_t> named;
  if (action != "rename" && !named_tracks(s, o.args, 1, &named)) return tarvo::tools::kFailed;
  TrackList l;
  if (action == "new") {
    l.name = o.args[0];
    l.tracks = named;
  } else {
    bool failed = false;
    std::vector<TrackList> const lists = read_lists(s, k, &failed);
    if (failed) {
      s.fail(std::string("could not list the ") + k.word + "s");
      return tarvo::tools::kFailed;
    }
    int const at = find_list(lists, k, o.args[0]);
    if (at < 0) return tarvo::tools::kFailed;
    l = lists[static_cast<size_t>(at)];
    if (action == "add") {
      l.tracks.insert(l.tracks.end(), named.begin(), named.end());
    } else if (action == "rm") {
      for (uint32_t t : named) {
        if (std::find(l.tracks.begin(), l.tracks.end(), t) == l.tracks.end()) {
          say_error("id:" + std::to_string(t) + " is not in " + k.word + " '" + l.name + "'");
          return tarvo::tools::kFailed;
        }
        l.tracks.erase(std::remove(l.tracks.begin(), l.tracks.end(), t), l.tracks.end());
      }
    } else {
      l.name = o.args[1];
    }
  }
  if (!write_list(s, k, &l, o.artist)) {
    s.fail(action == "new" ? std::string("could not make ") + k.word + " '" + l.name + "'"
                           : std::string("could not change ") + k.word + " '" + l.name + "'");
    return tarvo::tools::kFailed;
  }
  if (action == "new") printf("id:%u\n", l.id);
  return tarvo::tools::kDone;
}

// ---- moves ----

// The place of an object's folder.
Place parent_place(Node const &n) {
  return n.parent == 0 ? Place{Place::kStorage, n.storage, 0}
                       : Place{Place::kObject, n.storage, n.parent};
}

bool same_place(Place const &a, Place const &b) {
  return a.kind == b.kind && a.storage == b.storage && (a.kind != Place::kObject || a.id == b.id);
}

// Whether place p is the object id or lies below it.
bool inside(Catalog &c, Place const &p, uint32_t id) {
  if (p.kind != Place::kObject) return false;
  uint32_t at = p.id;
  for (int guard = 0; at != 0 && guard < 4096; guard++) {
    if (at == id) return true;
    Node const *n = c.node(at);
    if (n == nullptr) return false;
    at = n->parent;
  }
  return false;
}

// Whether the object is where it was before a move the device refused (its record read again).
bool still_at(Session &s, uint32_t id, Place const &parent) {
  Catalog &c = s.catalog();
  if (!c.reread(id)) return false;
  Node const *n = c.node(id);
  return n != nullptr && same_place(parent_place(*n), parent);
}

// Whether the copy holds what the original holds: a file of the same size, a folder with the
// same names, kinds and sizes below it.
bool same_content(Catalog &c, uint32_t original, uint32_t copy, int depth = 0) {
  Node const *a = c.node(original);
  Node const *b = c.node(copy);
  if (a == nullptr || b == nullptr || a->folder != b->folder || depth > 64) return false;
  if (!a->folder) return a->size == b->size;
  std::vector<uint32_t> const ka = c.children(Place{Place::kObject, a->storage, original});
  std::vector<uint32_t> const kb = c.children(Place{Place::kObject, b->storage, copy});
  if (c.failed() || ka.size() != kb.size()) return false;
  std::map<std::string, uint32_t> by_name;
  for (uint32_t k : kb) by_name[c.node(k)->name] = k;
  if (by_name.size() != kb.size()) return false;
  for (uint32_t k : ka) {
    auto it = by_name.find(c.node(k)->name);
    if (it == by_name.end() || !same_content(c, k, it->second, depth + 1)) return false;
  }
  return true;
}

// Gives a copy the original's modification time where the device takes one.
void keep_time(Session &s, uint32_t original, uint32_t copy) {
  time_t modified = 0;
  if (TARVO_Device_Offers(s.device(), TARVO_OFFERS_SET_MODIFIED) == 1 &&
      TARVO_Get_Object_Times(s.device(), original, &modified, nullptr) == 0 && modified != 0) {
    TARVO_Set_Object_Modified(s.device(), copy, modified);
  }
  TARVO_Clear_Errorstack(s.device());
}

// Copies a file through the host: fetched into a temporary file that has no name (nothing stays
// behind whatever happens), sent into dest as name with the original's tags and time. Returns
// the copy's ID, 0 on failure (error stack filled; nothing of the copy left).
uint32_t copy_through_host(Session &s, Node const &n, Place const &dest, std::string const &name) {
  char const *tmpdir = getenv("TMPDIR");
  std::string tmpl =
      std::string(tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp") + "/tarvo-move-XXXXXX";
  int const fd = mkstemp(&tmpl[0]);
  if (fd < 0) {
    say_error("cannot make a temporary file in '" + tmpl + "': " + strerror(errno));
    return 0;
  }
  unlink(tmpl.c_str());
  uint32_t id = 0;
  if (TARVO_Get_File_To_File_Descriptor(s.device(), n.id, fd, nullptr, nullptr) == 0 &&
      lseek(fd, 0, SEEK_SET) == 0) {
    uint32_t const parent = dest.kind == Place::kObject ? dest.id : 0xffffffffu;
    time_t modified = 0;
    if (TARVO_Get_Object_Times(s.device(), n.id, &modified, nullptr) == 0)
      TARVO_Set_Send_Modified(s.device(), modified);
    TARVO_track_t *track =
        TARVO_FILETYPE_IS_TRACK(n.type) ? TARVO_Get_Trackmetadata(s.device(), n.id) : nullptr;
    if (track != nullptr) {
      free(track->filename);
      track->filename = strdup(name.c_str());
      track->parent_id = parent;
      track->storage_id = dest.storage;
      track->item_id = 0;
      bool const sent =
          TARVO_Send_Track_From_File_Descriptor(s.device(), fd, track, nullptr, nullptr) == 0;
      id = track->item_id;
      // A track whose tags could not be written is no whole copy.
      if (!sent && id != 0 && TARVO_Delete_Object(s.device(), id) == 0) id = 0;
      if (!sent) id = 0;
      TARVO_destroy_track_t(track);
    } else {
      TARVO_file_t *f = TARVO_new_file_t();
      if (f != nullptr) {
        f->filename = strdup(name.c_str());
        f->filesize = n.size;
        f->filetype = n.type;
        f->parent_id = parent;
        f->storage_id = dest.storage;
        if (TARVO_Send_File_From_File_Descriptor(s.device(), fd, f, nullptr, nullptr) == 0)
          id = f->item_id;
        TARVO_destroy_file_t(f);
      }
    }
    TARVO_Set_Send_Modified(s.device(), 0);
  }
  close(fd);
  return id;
}

bool relocate(Session &s, Place const &p, Place const &dest, std::string const name);

// Moves one object into dest under name, keeping its data and properties. The device's own move
// where it offers one; else a copy (the device's where offered, else through the host, a folder
// object by object), checked against the original, and only then the original deleted: the
// original never goes before its copy is whole. False with the failure said.
bool move_object(Session &s, Place const &p, Place const &dest, std::string const name) {
  Catalog &c = s.catalog();
  std::string const old_name = c.node(p.id)->name;
  // A name the object takes on its way may be taken where it is or where it goes: it is given
  // where it is free, and given back when the move fails.
  bool const rename_first = name != old_name && [&] {
    std::vector<uint32_t> hits;
    return c.find_named(dest, old_name, &hits) && !hits.empty();
  }();
  if (rename_first) {
    if (!tarvo::tools::rename_object(s.device(), p.id, name)) {
      s.fail("could not rename '" + c.path_of(p) + "'");
      return false;
    }
    c.rename(p.id, name);
  }
  if (relocate(s, p, dest, name)) return true;
  Node const *left = c.node(p.id);
  if (rename_first && left != nullptr && left->name == name &&
      tarvo::tools::rename_object(s.device(), p.id, old_name)) {
    c.rename(p.id, old_name);
  }
  return false;
}

// The move of move_object once the name is settled.
bool relocate(Session &s, Place const &p, Place const &dest, std::string const name) {
  Catalog &c = s.catalog();
  Node const n = *c.node(p.id);
  Place const from = parent_place(n);
  std::string const path = c.path_of(p);
  uint32_t const dest_parent = dest.kind == Place::kObject ? dest.id : 0;
  auto finish_name = [&](uint32_t id) {
    if (name == c.node(id)->name) return true;
    if (!tarvo::tools::rename_object(s.device(), id, name)) return false;
    c.rename(id, name, true);
    return true;
  };
  if (TARVO_Device_Offers(s.device(), TARVO_OFFERS_MOVES) == 1) {
    if (TARVO_Move_Object(s.device(), p.id, dest.storage, dest_parent) == 0) {
      c.moved(p.id);
      if (finish_name(p.id)) return true;
      s.fail("moved '" + path + "' to " + c.path_of(dest) + " but could not rename it");
      return false;
    }
    // Refused with the object left where it was: it is copied instead.
    if (!still_at(s, p.id, from)) {
      c.moved(p.id);
      s.fail("could not move '" + path + "'");
      return false;
    }
    TARVO_Clear_Errorstack(s.device());
  }
  std::string const copy_name = c.node(p.id)->name;
  uint32_t copy = 0;
  if (TARVO_Device_Offers(s.device(), TARVO_OFFERS_COPIES) == 1) {
    if (TARVO_Copy_Object(s.device(), p.id, dest.storage, dest_parent, &copy) != 0) copy = 0;
    if (copy != 0) {
      c.reread(copy);
      Node cn = *c.node(copy);
      c.add(cn);
      c.forget_contents(copy);
      if (!same_content(c, p.id, copy)) {
        s.fail("the device's copy of '" + path + "' is not whole; '" + path + "' is kept");
        if (TARVO_Delete_Object(s.device(), copy) == 0) c.remove(copy);
        return false;
      }
      keep_time(s, p.id, copy);
    } else {
      TARVO_Clear_Errorstack(s.device());
    }
  }
  if (copy == 0 && n.folder) {
    // Through the host a folder is made anew and what it holds moved into it one by one.
    Place const made = make_folder(s, dest, copy_name);
    if (made.kind == Place::kNone) return false;
    for (uint32_t k : std::vector<uint32_t>(c.children(p))) {
      Node const *kn = c.node(k);
      if (kn == nullptr) continue;
      if (!move_object(s, Place{Place::kObject, kn->storage, k}, made, kn->name)) {
        say_error("'" + path + "' is partly moved: what is moved is in " + c.path_of(made));
        return false;
      }
    }
    if (c.failed()) return false;
    copy = made.id;
  } else if (copy == 0) {
    copy = copy_through_host(s, *c.node(p.id), dest, copy_name);
    if (copy == 0) {
      s.fail("could not copy '" + path + "' to " + c.path_of(dest) + "; it is kept");
      return false;
    }
    c.reread(copy);
    c.add(*c.node(copy));
    if (!same_content(c, p.id, copy)) {
      s.fail("the copy of '" + path + "' is not whole; '" + path + "' is kept");
      if (TARVO_Delete_Object(s.device(), copy) == 0) c.remove(copy);
      return false;
    }
  }
  // The playlists and albums that hold a track copied hold the copy instead (read before the
  // original goes: a device drops a deleted object from its lists).
  std::vector<std::pair<ListKind, TrackList>> holders;
  if (!n.folder && TARVO_FILETYPE_IS_TRACK(n.type)) holders = lists_holding(s, p.id);
  if (!remove_tree(s, p)) {
    say_error("'" + path + "' is copied to '" + c.path_of(Place{Place::kObject, 0, copy}) +
              "' but could not be deleted");
    return false;
  }
  for (auto &h : holders) {
    std::replace(h.second.tracks.begin(), h.second.tracks.end(), p.id, copy);
    if (!write_list(s, h.first, &h.second, "")) {
      s.fail(std::string("could not put the moved track into ") + h.first.word + " '" +
             h.second.name + "' again");
      return false;
    }
  }
  if (!finish_name(copy)) {
    s.fail("moved '" + path + "' to " + c.path_of(dest) + " but could not rename it");
    return false;
  }
  return true;
}

int cmd_mv(Options const &o) {
  if (o.args.size() < 2 || o.args.size() % 2 != 0) {
    say_error("mv: name a PATH and its NEWNAME or DEST, or several such pairs");
    return tarvo::tools::kUsage;
  }
  for (size_t i = 1; i < o.args.size(); i += 2) {
    std::string const &name = o.args[i];
    if (name.empty() || name == "." || name == "..") {
      say_error("mv: '" + name + "' names no new place");
      return tarvo::tools::kUsage;
    }
  }
  Session s;
  if (Status st = s.open(o, true)) return st;
  Catalog &c = s.catalog();
  // Every pair is checked before anything is changed, taking the pairs in order: a name is free
  // when no object of the folder has it (but one an earlier pair renames) and no earlier pair
  // gives it. A NEWNAME with a '/' is a path: an existing folder the object goes into, or a new
  // name in an existing folder.
  struct Rename {
    Place place, parent;
    std::string name;
    bool move;
  };
  std::vector<Rename> renames;
  for (size_t i = 0; i < o.args.size(); i += 2) {
    std::string why;
    Place const p = c.resolve(o.args[i], &why);
    if (p.kind == Place::kNone) {
      say_error(why);
      return tarvo::tools::kFailed;
    }
    if (p.kind != Place::kObject) {
      say_error("a storage cannot be renamed or moved");
      return tarvo::tools::kFailed;
    }
    std::string name = o.args[i + 1];
    Node const *n = c.node(p.id);
    Place parent = parent_place(*n);
    if (name.find('/') != std::string::npos) {
      Place const target = c.resolve(name, &why);
      std::string target_parent;
      if (target.kind != Place::kNone && is_container(c, target)) {
        parent = target;
        name = n->name;
      } else if (target.kind != Place::kNone) {
        say_error("'" + c.path_of(target) + "' exists already");
        return tarvo::tools::kFailed;
      } else if (name.back() == '/' || !split_last(name, &target_parent, &name)) {
        say_error(why);
        return tarvo::tools::kFailed;
      } else {
        parent = c.resolve(target_parent, &why);
        if (parent.kind == Place::kNone) {
          say_error(why);
          return tarvo::tools::kFailed;
        }
        if (!is_container(c, parent)) {
          say_error("'" + c.path_of(parent) + "' is not a folder");
          return tarvo::tools::kFailed;
        }
      }
      if (parent.kind == Place::kTop) {
        say_error("objects go inside a storage: name it in DEST");
        return tarvo::tools::kFailed;
      }
      if (inside(c, parent, p.id)) {
        say_error("'" + c.path_of(p) + "' cannot go inside itself");
        return tarvo::tools::kFailed;
      }
    }
    bool const move = !same_place(parent, parent_place(*n));
    std::vector<uint32_t> hits;
    if (!c.find_named(parent, name, &hits)) {
      s.fail("could not read the contents of '" + c.path_of(parent) + "'");
      return tarvo::tools::kFailed;
    }
    auto renamed_last_to = [&](uint32_t id, std::string *to) {
      bool found = false;
      for (Rename const &r : renames)
        if (r.place.id == id) {
          *to = r.name;
          found = true;
        }
      return found;
    };
    bool taken = false;
    for (uint32_t h : hits) {
      std::string to;
      if (h != p.id && (!renamed_last_to(h, &to) || to == name)) taken = true;
    }
    for (Rename const &r : renames) {
      std::string to;
      if (same_place(r.parent, parent) && r.place.id != p.id && renamed_last_to(r.place.id, &to) &&
          to == name)
        taken = true;
    }
    if (taken) {
      say_error("'" + name + "' exists already in " + c.path_of(parent));
      return tarvo::tools::kFailed;
    }
    renames.push_back(Rename{p, parent, name, move});
  }
  for (Rename const &r : renames) {
    if (r.move) {
      if (!move_object(s, r.place, r.parent, r.name)) return tarvo::tools::kFailed;
      continue;
    }
    if (!tarvo::tools::rename_object(s.device(), r.place.id, r.name)) {
      s.fail("could not rename '" + c.path_of(r.place) + "'");
      return tarvo::tools::kFailed;
    }
    c.rename(r.place.id, r.name, true);
  }
  return tarvo::tools::kDone;
}

// ---- tracks ----

int cmd_tracks(Options const &o) {
  Session s;
  if (Status st = s.open(o, false)) return st;
  s.read_whole();
  TARVO_track_t *t = TARVO_Get_Tracklisting_With_Callback(s.device(), nullptr, nullptr);
  if (t == nullptr && TARVO_Get_Errorstack(s.device()) != nullptr) {
    s.fail("could not list the tracks");
    return tarvo::tools::kFailed;
  }
  json list = json::array();
  while (t != nullptr) {
    TARVO_track_t *next = t->next;
    if (o.json) {
      json j;
      j["id"] = t->item_id;
      j["parent"] = t->parent_id;
      j["storage"] = t->storage_id;
      j["title"] = text(t->title);
      j["artist"] = text(t->artist);
      j["album"] = text(t->album);
      j["genre"] = text(t->genre);
      j["composer"] = text(t->composer);
      j["date"] = text(t->date);
      j["filename"] = text(t->filename);
      j["tracknumber"] = t->tracknumber;
      j["duration_ms"] = t->duration;
      j["size"] = t->filesize;
      j["filetype"] = filetype_name(t->filetype);
      j["rating"] = t->rating;
      j["usecount"] = t->usecount;
      list.push_back(j);
    } else {
      unsigned const secs = t->duration / 1000;
      printf("%-10s %2u:%02u  %-20s  %-24s  %s\n", ("id:" + std::to_string(t->item_id)).c_str(),
             secs / 60, secs % 60, printable(text(t->artist)).c_str(),
             printable(text(t->title)).c_str(), printable(text(t->album)).c_str());
    }
    TARVO_destroy_track_t(t);
    t = next;
  }
  if (o.json) print_json(list);
  return tarvo::tools::kDone;
}

// ---- playlists, albums ----

json track_ids(uint32_t const *tracks, uint32_t n) {
  // With n equal to 0 the pointer is not read and the result is an empty array, not null.
  json ids = json::array();
  for (uint32_t i = 0; i < n; i++) ids.push_back(tracks[i]);
  return ids;
}

// The track names of a list of IDs, as "artist - title" (or the file name).
std::map<uint32_t, std::string> track_names(TARVO_mtpdevice_t *d) {
  std::map<uint32_t, std::string> names;
  TARVO_track_t *t = TARVO_Get_Tracklisting_With_Callback(d, nullptr, nullptr);
  while (t != nullptr) {
    TARVO_track_t *next = t->next;
    // The file name stands in for a missing title. The artist, when there is one, is put in front
    // of either, so an untitled track can show as "artist - file.mp3".
    std::string name = text(t->title).empty() ? text(t->filename) : text(t->title);
    if (!text(t->artist).empty()) name = text(t->artist) + " - " + name;
    names[t->item_id] = name;
    TARVO_destroy_track_t(t);
    t = next;
  }
  return names;
}

void print_tracks(std::map<uint32_t, std::string> const &names, uint32_t const *tracks,
                  uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    auto it = names.find(tracks[i]);
    printf("    %-10s %s\n", ("id:" + std::to_string(tracks[i])).c_str(),
           it != names.end() ? printable(it->second).c_str() : "(not a track on the device)");
  }
}

int cmd_playlists(Options const &o) {
  Session s;
  if (Status st = s.open(o, false)) return st;
  s.read_whole();
  TARVO_playlist_t *p = TARVO_Get_Playlist_List(s.device());
  if (p == nullptr && TARVO_Get_Errorstack(s.device()) != nullptr) {
    s.fail("could not list the playlists");
    return tarvo::tools::kFailed;
  }
  std::map<uint32_t, std::string> const names =
      o.json ? std::map<uint32_t, std::string>() : track_names(s.device());
  json list = json::array();
  while (p != nullptr) {
    TARVO_playlist_t *next = p->next;
    if (o.json) {
      list.push_back({{"id", p->playlist_id},
                      {"name", text(p->name)},
                      {"parent", p->parent_id},
                      {"storage", p->storage_id},
                      {"tracks", track_ids(p->tracks, p->no_tracks)}});
    } else {
      printf("%-10s %s (%u tracks)\n", ("id:" + std::to_string(p->playlist_id)).c_str(),
             printable(text(p->name)).c_str(), p->no_tracks);
      print_tracks(names, p->tracks, p->no_tracks);
    }
    TARVO_destroy_playlist_t(p);
    p = next;
  }
  if (o.json) print_json(list);
  return tarvo::tools::kDone;
}

int cmd_albums(Options const &o) {
  Session s;
  if (Status st = s.open(o, false)) return st;
  s.read_whole();
  TARVO_album_t *a = TARVO_Get_Album_List(s.device());
  if (a == nullptr && TARVO_Get_Errorstack(s.device()) != nullptr) {
    s.fail("could not list the albums");
    return tarvo::tools::kFailed;
  }
  std::map<uint32_t, std::string> const names =
      o.json ? std::map<uint32_t, std::string>() : track_names(s.device());
  json list = json::array();
  while (a != nullptr) {
    TARVO_album_t *next = a->next;
    if (o.json) {
      list.push_back({{"id", a->album_id},
                      {"name", text(a->name)},
                      {"artist", text(a->artist)},
                      {"composer", text(a->composer)},
                      {"genre", text(a->genre)},
                      {"parent", a->parent_id},
                      {"storage", a->storage_id},
                      {"tracks", track_ids(a->tracks, a->no_tracks)}});
    } else {
      std::string const artist = printable(text(a->artist));
      printf("%-10s %s%s%s (%u tracks)\n", ("id:" + std::to_string(a->album_id)).c_str(),
             printable(text(a->name)).c_str(), artist.empty() ? "" : " by ", artist.c_str(),
             a->no_tracks);
      print_tracks(names, a->tracks, a->no_tracks);
    }
    TARVO_destroy_album_t(a);
    a = next;
  }
  if (o.json) print_json(list);
  return tarvo::tools::kDone;
}

// ---- watch ----

// Whether path is within (the place itself or below it); "/" holds everything.
bool path_within(std::string const &path, std::string const &within) {
  if (within == "/" || path == within) return true;
  return path.size() > within.size() && path.compare(0, within.size(), within) == 0 &&
         path[within.size()] == '/';
}

// Reads everything below a place.
void read_below(Catalog &c, Place const &p, int depth = 0) {
  if (depth > 64) return;
  for (uint32_t k : std::vector<uint32_t>(c.children(p))) {
    Place const cp = child_place(c, p, k);
    if (is_container(c, cp)) read_below(c, cp, depth + 1);
  }
}

// Prints the device's events as they come, each line when it comes (with --json one object a
// line), until Ctrl-C, or until count events were shown. Events of objects outside PATH are left
// out; the device's other events are shown whatever PATH is.
int cmd_watch(Options const &o) {
  if (o.args.size() > 1) {
    say_error("watch: name at most one PATH");
    return tarvo::tools::kUsage;
  }
  Session s;
  if (Status st = s.open(o, true)) return st;
  Catalog &c = s.catalog();
  std::string within = "/", why;
  Place watched = c.resolve("/", &why);
  if (!o.args.empty()) {
    Place const p = c.resolve(o.args[0], &why);
    if (p.kind == Place::kNone) {
      say_error(why);
      return tarvo::tools::kFailed;
    }
    within = c.path_of(p);
    watched = p;
  }
  // What is there is read first, so that what goes is named by its path.
  read_below(c, watched);
  tarvo::tools::install_interrupt_handler();
  TARVO_mtpdevice_t *d = s.device();
  TARVO_event_t ev;
  // The first read starts the device's events; what it raised before comes too.
  int rc = TARVO_Read_Event(d, 0, &ev);
  if (!o.quiet) {
    fprintf(stderr, "%s: watching %s (Ctrl-C ends)\n", kProgram, printable(within).c_str());
    fflush(stderr);
  }
  unsigned shown = 0;
  while (!tarvo::tools::interrupted() && (o.count == 0 || shown < o.count)) {
    if (rc == 1) {
      rc = TARVO_Read_Event(d, 250, &ev);
      continue;
    }
    if (rc < 0) {
      s.fail("could not read the device's events");
      return tarvo::tools::kFailed;
    }
    rc = 1;
    char const *known = TARVO_Get_Event_Name(ev.code);
    char code_name[32];
    snprintf(code_name, sizeof code_name, "Event 0x%04x", ev.code);
    std::string const name = known != nullptr ? known : code_name;
    json j;
    j["event"] = name;
    j["code"] = ev.code;
    std::string path;
    bool object = false;
    switch (ev.code) {
      case TARVO_EVENT_OBJECT_ADDED:
      case TARVO_EVENT_OBJECT_INFO_CHANGED:
      case TARVO_EVENT_OBJECT_PROP_CHANGED:
        object = true;
        if (c.moved(ev.param1)) {
          path = c.path_of(Place{Place::kObject, c.node(ev.param1)->storage, ev.param1});
        } else {
          // Already gone again, or a device that will not describe it: said by its ID.
          TARVO_Clear_Errorstack(d);
        }
        break;
      case TARVO_EVENT_OBJECT_REMOVED:
        object = true;
        if (c.node(ev.param1) != nullptr) {
          path = c.path_of(Place{Place::kObject, c.node(ev.param1)->storage, ev.param1});
          c.remove(ev.param1);
        }
        break;
      case TARVO_EVENT_STORE_ADDED:
      case TARVO_EVENT_STORE_REMOVED:
      case TARVO_EVENT_STORAGE_INFO_CHANGED:
        // The library read the storage list anew: the old records are gone.
        if (!c.load()) TARVO_Clear_Errorstack(d);
        if (c.storage(ev.param1) != nullptr) path = "/" + c.storage_name(ev.param1);
        break;
      default:
        break;
    }
    // An event the cache could not follow leaves an entry; it is still shown.
    TARVO_Clear_Errorstack(d);
    if (object) {
      if (!path.empty() && !path_within(path, within)) continue;
      if (path.empty() && within != "/") continue;
      j["id"] = ev.param1;
      if (!path.empty()) j["path"] = path;
    } else {
      j["param1"] = ev.param1;
      if (!path.empty()) j["path"] = path;
    }
    if (ev.code == TARVO_EVENT_OBJECT_PROP_CHANGED) j["property"] = ev.param2;
    if (o.json) {
      printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
      std::string what = path.empty() ? "" : printable(path) + "  ";
      if (object) {
        what += "id:" + std::to_string(ev.param1);
      } else if (path.empty()) {
        char p1[16];
        snprintf(p1, sizeof p1, "0x%08x", ev.param1);
        what += p1;
      }
      printf("%-24s %s\n", name.c_str(), what.c_str());
    }
    fflush(stdout);
    shown++;
  }
  return tarvo::tools::kDone;
}

// ---- one command line, and batches of them ----

int cmd_batch(Options const &o);

// Parses one command line (argv[0] the program) and runs its subcommand. In a batch the device
// is the batch's: the options that choose one, and a batch inside a batch, are refused.
int run_command_line(int argc, char **argv, Options o, bool in_batch) {
  CLI::App app{"tarvo: copy music and files to and from MTP players and phones"};
  app.name(kProgram);
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("-d,--device", o.choice.busdev, "the device at BUS:DEV (see 'tarvo devices')");
  app.add_option("--serial", o.choice.serial, "the device with this serial number");
  app.add_flag("-q,--quiet", o.quiet, "no progress bar");
  app.add_flag("-v,--verbose", o.verbose, "show the library's diagnostics on standard error");
  // The tool's version is the one it was built with; the library's is the one that runs.
  app.set_version_flag("--version", std::string(kProgram) + " " + TARVO_VERSION_STRING +
                                        " (library " + TARVO_Get_Version() + ")");

  std::function<int(Options const &)> run;
  auto sub = [&](char const *name, char const *what, std::function<int(Options const &)> f) {
    CLI::App *c = app.add_subcommand(name, what);
    c->callback([&run, f] { run = f; });
    return c;
  };
  auto json_flag = [&](CLI::App *c) { c->add_flag("--json", o.json, "print JSON for scripts"); };

  CLI::App *c = sub("devices", "list the MTP devices on the USB buses", cmd_devices);
  json_flag(c);
  c = sub("info", "show the device: model, battery, storages", cmd_info);
  json_flag(c);
  c = sub("ls", "list a folder", cmd_ls);
  c->set_help_flag("--help", "Print this help message and exit");
  c->add_flag("-l", o.long_list, "long listing: kind, size, modification time, ID");
  c->add_flag("-h", o.human, "with -l, sizes as 3.0K, 15M, 1.1G");
  c->add_flag("-R", o.recursive, "list folders below too");
  c->add_option("PATH", o.args, "/STORAGE/folder, / alone on a one-storage device, or id:N");
  json_flag(c);
  c = sub("tree", "show the folder tree", cmd_tree);
  c->add_option("PATH", o.args, "where to start (default /)");
  json_flag(c);
  c = sub("get", "copy files from the device: get PATH... [DEST]", cmd_get);
  c->add_flag("-r", o.recursive, "copy folders with their contents");
  c->add_option("PATH", o.args, "device paths, then a local destination")->required();
  c = sub("put", "copy files to the device: put FILE... [DEST-FOLDER]", cmd_put);
  c->add_flag("-r", o.recursive, "copy directories with their contents");
  c->add_flag("-n,--no-clobber", o.no_clobber, "keep files that are on the device already");
  c->add_option("FILE", o.args, "local files, then a folder on the device")->required();
  c = sub("cat", "write a file of the device to standard output", cmd_cat);
  c->add_option("PATH", o.args, "device paths")->required();
  c = sub("rm", "delete files and folders", cmd_rm);
  c->add_flag("-r", o.recursive, "delete folders with their contents");
  c->add_option("PATH", o.args, "device paths")->required();
  c = sub("mkdir", "make a folder", cmd_mkdir);
  c->add_flag("-p", o.parents, "make missing parents too; no error if it exists");
  c->add_option("PATH", o.args, "the new folder")->required();
  c = sub("mv", "rename or move files and folders: mv PATH NEWNAME|DEST [PATH NEWNAME|DEST ...]",
          cmd_mv);
  c->add_option("PATH", o.args, "each object, then its new name or a path to move it to")
      ->required();
  c = sub("tracks", "list the tracks with their metadata", cmd_tracks);
  json_flag(c);
  c = sub("playlists", "list the playlists with their tracks", cmd_playlists);
  json_flag(c);
  c = sub("albums", "list the albums with their tracks", cmd_albums);
  json_flag(c);
  for (ListKind const &k : {ListKind{"playlist", false}, ListKind{"album", true}}) {
    std::string const word = k.word;
    c = app.add_subcommand(word, "make and change " + word + "s: new, add, rm, rename");
    c->require_subcommand(1);
    struct Action {
      char const *name, *usage, *args;
    } const actions[] = {
        {"new", "make a new one: new NAME [TRACK...]", "its name, then its tracks (id:N or paths)"},
        {"add", "add tracks at the end: add NAME|id:N TRACK...", "which one, then the tracks"},
        {"rm", "take tracks out: rm NAME|id:N TRACK...", "which one, then the tracks"},
        {"rename", "give it a new name: rename NAME|id:N NEWNAME", "which one, then its new name"},
    };
    for (Action const &a : actions) {
      CLI::App *leaf = c->add_subcommand(a.name, a.usage);
      std::string const action = a.name;
      leaf->callback([&run, k, action] {
        run = [k, action](Options const &opts) { return change_list(opts, k, action); };
      });
      leaf->add_option("ARG", o.args, a.args)->required();
      if (k.album && action == "new") leaf->add_option("--artist", o.artist, "the album's artist");
    }
  }
  c = sub("watch", "print the device's changes as they come: watch [PATH]", cmd_watch);
  c->add_option("PATH", o.args, "only changes at or below this folder");
  c->add_option("--count", o.count, "end after this many changes");
  json_flag(c);
  c = sub("batch", "run the commands of a file (or standard input) in one session", cmd_batch);
  c->add_option("FILE", o.args, "one command a line, as after 'tarvo' (default: standard input)");

  // A word where the subcommand goes that names none is said as such, not as a missing one.
  for (int i = 1; i < argc; i++) {
    std::string const a = argv[i];
    if (a == "-d" || a == "--device" || a == "--serial") {
      i++;
      continue;
    }
    if (a.empty() || a[0] == '-') continue;
    auto const named = app.get_subcommands([&a](CLI::App const *s) { return s->check_name(a); });
    if (named.empty()) {
      fprintf(stderr, "%s: '%s' is not a subcommand; see '%s --help'\n", kProgram, a.c_str(),
              kProgram);
      return tarvo::tools::kUsage;
    }
    break;
  }
  std::string const busdev = o.choice.busdev, serial = o.choice.serial;
  try {
    app.parse(argc, argv);
  } catch (CLI::CallForHelp const &e) {
    return app.exit(e) == 0 ? tarvo::tools::kDone : tarvo::tools::kUsage;
  } catch (CLI::CallForAllHelp const &e) {
    return app.exit(e) == 0 ? tarvo::tools::kDone : tarvo::tools::kUsage;
  } catch (CLI::CallForVersion const &e) {
    return app.exit(e) == 0 ? tarvo::tools::kDone : tarvo::tools::kUsage;
  } catch (CLI::ParseError const &e) {
    app.exit(e);
    return tarvo::tools::kUsage;
  }
  if (!run) return tarvo::tools::kUsage;
  if (in_batch && (o.choice.busdev != busdev || o.choice.serial != serial)) {
    say_error("the device of a batch is chosen on the batch's own command line");
    return tarvo::tools::kUsage;
  }
  if (in_batch && app.got_subcommand("batch")) {
    say_error("a batch cannot run another batch");
    return tarvo::tools::kUsage;
  }
  if (!in_batch) tarvo::tools::route_library_diagnostics(o.verbose);
  g_unreadable = false;
  int const status = run(o);
  // A folder that could not be read was reported when it was reached.
  return status == tarvo::tools::kDone && g_unreadable ? tarvo::tools::kFailed : status;
}

// Splits a batch line into words as a shell does for plain words: blanks separate them, '...'
// keeps everything as it is, "..." keeps everything but \" and \\, a backslash outside quotes
// keeps the next character, and a # that begins a word begins a comment. False when a quote is
// not closed.
bool split_words(std::string const &line, std::vector<std::string> *words) {
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); i++) {
    char const ch = line[i];
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      if (in_word) words->push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    if (ch == '#' && !in_word) break;
    in_word = true;
    if (ch == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (ch == '\'') {
      size_t const end = line.find('\'', i + 1);
      if (end == std::string::npos) return false;
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else if (ch == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; j++) {
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\'))
          j++;
        word += line[j];
      }
      if (j >= line.size()) return false;
      i = j;
    } else {
      word += ch;
    }
  }
  if (in_word) words->push_back(word);
  return true;
}

// Runs the commands of a file (or standard input) one line each, on one device opened once: the
// batch stops at the first command that fails, with its status.
int cmd_batch(Options const &o) {
  if (o.args.size() > 1) {
    say_error("batch: name at most one FILE");
    return tarvo::tools::kUsage;
  }
  bool const from_stdin = o.args.empty() || o.args[0] == "-";
  FILE *in = from_stdin ? stdin : fopen(o.args[0].c_str(), "r");
  if (in == nullptr) {
    say_error("cannot read '" + o.args[0] + "': " + strerror(errno));
    return tarvo::tools::kFailed;
  }
  Shared shared;
  std::string why;
  Status status = tarvo::tools::kDone;
  shared.device = tarvo::tools::open_device(o.choice, &why, &status);
  if (shared.device == nullptr) {
    if (!from_stdin) fclose(in);
    say_error(why);
    return status;
  }
  shared.catalog.reset(new Catalog(shared.device, kProgram));
  int result = tarvo::tools::kDone;
  if (!shared.catalog->load()) {
    tarvo::tools::report_failure(kProgram, shared.device, "could not read the device's contents");
    result = tarvo::tools::kFailed;
  }
  g_shared = &shared;
  std::string line;
  int ch;
  unsigned number = 0;
  while (result == tarvo::tools::kDone && !tarvo::tools::interrupted()) {
    line.clear();
    while ((ch = fgetc(in)) != EOF && ch != '\n') line += static_cast<char>(ch);
    if (ch == EOF && line.empty()) break;
    number++;
    std::vector<std::string> words;
    if (!split_words(line, &words)) {
      say_error("line " + std::to_string(number) + ": a quote is not closed");
      result = tarvo::tools::kUsage;
      break;
    }
    if (words.empty()) continue;
    // Names the device may have changed on a rename are read before they are used again.
    if (words[0] != "mv") shared.catalog->settle_renamed();
    words.insert(words.begin(), kProgram);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    Options line_options;
    line_options.choice = o.choice;
    line_options.quiet = o.quiet;
    line_options.verbose = o.verbose;
    result = run_command_line(static_cast<int>(words.size()), argv.data(), line_options, true);
    shared.catalog->clear_failed();
    fflush(stdout);
  }
  g_shared = nullptr;
  if (!from_stdin) fclose(in);
  shared.catalog.reset();
  TARVO_Release_Device(shared.device);
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  tarvo::tools::route_library_diagnostics(false);
  TARVO_Init();
  return run_command_line(argc, argv, Options(), false);
}
