/*
 * Finds and opens an MTP device, keeps a lazily filled picture of its objects, turns device names
 * into local file names and terminal-ready text, and sends files. Catalog holds one Node per known
 * object in nodes_, while child order lives in each folder's children list and, for the top of a
 * storage, in roots_. A list may be partial until its loaded flag is set, so code that needs the
 * full contents goes through children(), while resolve() asks the device for single names and
 * avoids reading whole folders. load() has to fill the storage lists before paths are resolved.
 * Library errors gather on the device's error stack until report_failure() prints and clears them,
 * or the code clears them because a failure was expected.
 */
#include "catalog.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace tarvo {
namespace tools {

namespace {

char const *error_kind(TARVO_error_number_t n) {
  switch (n) {
    case TARVO_ERROR_NONE:
      return "no error";
    case TARVO_ERROR_GENERAL:
      return "error";
    case TARVO_ERROR_PTP_LAYER:
      return "protocol";
    case TARVO_ERROR_USB_LAYER:
      return "USB";
    case TARVO_ERROR_MEMORY_ALLOCATION:
      return "out of memory";
    case TARVO_ERROR_NO_DEVICE_ATTACHED:
      return "no device";
    case TARVO_ERROR_STORAGE_FULL:
      return "storage full";
    case TARVO_ERROR_CONNECTING:
      return "connecting";
    case TARVO_ERROR_CANCELLED:
      return "cancelled";
  }
  // Reached by a number that matches no case above, so the caller gets a word to print whatever
  // the library returns.
  return "error";
}

// Converts the whole string or fails, leaving *out untouched on failure. With base 0 the prefix
// picks the base, as strtoull defines it: "0x10" gives 16, "010" gives 8 and "10" gives 10.
bool parse_u32(std::string const &s, int base, uint32_t *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, base);
  // strtoull accepts a leading minus and wraps the value, so the sign is refused by hand. The
  // check on *end turns down trailing text such as "12x", and the last test keeps the cast below
  // from dropping high bits.
  if (errno != 0 || *end != '\0' || s[0] == '-' || v > 0xffffffffull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Empty parts are dropped, so leading, doubled and trailing slashes make no difference: "/a//b/"
// gives "a" and "b", and "/" gives an empty list. A "." part is kept for the caller to deal with.
std::vector<std::string> split_path(std::string const &path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The top of a storage appears as parent 0 in some places and as 0xffffffff in others. Nodes store
// it as 0, so parents reported by the library pass through here before they are kept.
bool is_root(uint32_t parent) {
  return parent == 0 || parent == 0xffffffffu;
}

}  // namespace

// Opens the first detected device that fits the bus position and the serial number, where an empty
// choice fits them all. The caller owns the returned device and has to release it. On nullptr both
// *why and *status are set; otherwise neither is written.
TARVO_mtpdevice_t *open_device(DeviceChoice const &choice, std::string *why, Status *status) {
  uint32_t bus = 0, dev = 0;
  bool by_busdev = !choice.busdev.empty();
  if (by_busdev) {
    // The position is checked before any USB work, so a mistyped option ends as a usage error and
    // not as a missing device. "1:5" gives bus 1 and device 5; "1", "1:" and "1:300" are refused.
    size_t colon = choice.busdev.find(':');
    if (colon == std::string::npos || !parse_u32(choice.busdev.substr(0, colon), 10, &bus) ||
        !parse_u32(choice.busdev.substr(colon + 1), 10, &dev) || dev > 255) {
      *why = "-d wants BUS:DEV (two decimal numbers), not '" + choice.busdev + "'";
      *status = kUsage;
      return nullptr;
    }
  }
  TARVO_raw_device_t *raw = nullptr;
  int count = 0;
  TARVO_error_number_t const err = TARVO_Detect_Raw_Devices(&raw, &count);
  if (err == TARVO_ERROR_MEMORY_ALLOCATION) {
    *why = "out of memory while looking for devices";
    *status = kFailed;
    return nullptr;
  }
  if (err != TARVO_ERROR_NONE || count == 0) {
    free(raw);
    *why = "no device found";
    *status = kNoDevice;
    return nullptr;
  }
  TARVO_mtpdevice_t *opened = nullptr;
  bool matched = false;
  for (int i = 0; i < count && opened == nullptr; i++) {
    if (by_busdev && (raw[i].bus_location != bus || raw[i].devnum != dev)) continue;
    matched = true;
    TARVO_mtpdevice_t *d = TARVO_Open_Raw_Device_Lazy(&raw[i]);
    if (d == nullptr) {
      // With a bus position given, a failed open ends the search, and matched is already true, so
      // the message below doesn't claim that nothing is there. Without one, the next device gets
      // its chance.
      if (by_busdev) break;
      continue;
    }
    // The serial number can be read only from an opened device, so each candidate is opened,
    // compared and released again if it differs. Clearing the stack keeps a failed serial read
    // from showing up in a later report on the device that is kept.
    if (!choice.serial.empty()) {
      char *serial = TARVO_Get_Serialnumber(d);
      bool const same = serial != nullptr && choice.serial == serial;
      free(serial);
      TARVO_Clear_Errorstack(d);
      if (!same) {
        TARVO_Release_Device(d);
        continue;
      }
    }
    opened = d;
  }
  free(raw);
  if (opened == nullptr) {
    *status = kNoDevice;
    // The order of these tests picks the most exact message: nothing at the position, then no such
    // serial number, then a device that was there but did not open.
    if (by_busdev && !matched) {
      *why = "no device at " + choice.busdev;
    } else if (!choice.serial.empty()) {
      *why = "no device with serial number " + choice.serial;
    } else {
      *why = "could not open the device";
    }
  }
  return opened;
}

namespace {

// The entry that follows every protocol error names a header people do not have: the tools
// say what the code means instead.
char const kLookItUp[] = "(Look this up in ptp.h for an explanation.)";

}  // namespace

// Recovers the numeric response code from the text of an error entry, or -1 when the text has
// another form. "PTP Layer error 2009" followed by more text gives 0x2009, which is 8201.
int ptp_code_of(TARVO_error_t const *entry) {
  static char const kPrefix[] = "PTP Layer error ";
  if (entry == nullptr || entry->error_text == nullptr ||
      strncmp(entry->error_text, kPrefix, sizeof kPrefix - 1) != 0)
    return -1;
  // sizeof counts the terminating zero of kPrefix, hence the minus one. The loop below wants
  // exactly four hex digits, and since a terminator is no hex digit, a text that ends early
  // returns -1 before anything beyond it is read.
  char const *hex = entry->error_text + sizeof kPrefix - 1;
  int code = 0;
  for (int i = 0; i < 4; i++) {
    int const c = tolower(static_cast<unsigned char>(hex[i]));
    if (!isxdigit(c)) return -1;
    code = code * 16 + (isdigit(c) ? c - '0' : c - 'a' + 10);
  }
  return code;
}

bool stack_has_ptp_code(TARVO_mtpdevice_t *device, uint16_t code) {
  for (TARVO_error_t const *e = TARVO_Get_Errorstack(device); e != nullptr; e = e->next) {
    // Entries without a code yield -1, which can't equal a uint16_t, so they need no test of their
    // own.
    if (ptp_code_of(e) == code) return true;
  }
  return false;
}

// Builds one indented line per entry, in stack order, and leaves the stack as it was; clearing it
// is up to the caller. A null device gives an empty string, so failures from before a device was
// opened can be reported the same way.
std::string error_stack_text(TARVO_mtpdevice_t *device) {
  std::string s;
  if (device == nullptr) return s;
  for (TARVO_error_t const *e = TARVO_Get_Errorstack(device); e != nullptr; e = e->next) {
    if (e->error_text != nullptr && strcmp(e->error_text, kLookItUp) == 0) continue;
    s += "  ";
    s += error_kind(e->errornumber);
    s += ": ";
    // The text comes from the library and may carry names from the device, so it goes through
    // printable() and can't break the line or send escape sequences to the terminal.
    s += e->error_text != nullptr ? printable(e->error_text) : "(no text)";
    int const code = ptp_code_of(e);
    char const *meaning =
        code >= 0 ? TARVO_Get_PTP_Error_Text(static_cast<uint16_t>(code)) : nullptr;
    if (meaning != nullptr) {
      s += " (";
      s += meaning;
      s += ")";
    }
    s += '\n';
  }
  return s;
}

namespace {

void print_diagnostic(TARVO_diagnostic_kind_t, char const *line, void *) {
  fprintf(stderr, "%s\n", line);
}

void drop_diagnostic(TARVO_diagnostic_kind_t, char const *, void *) {}

}  // namespace

// A handler is installed in both cases: the quiet mode needs one that swallows the lines, as
// opposed to leaving the library with whatever handler it had.
void route_library_diagnostics(bool verbose) {
  TARVO_Set_Diagnostic_Handler(verbose ? print_diagnostic : drop_diagnostic, nullptr);
}

// Prints what failed and then the library's reasons, and empties the stack so that the next
// failure doesn't list these entries again. Code that inspects the stack, such as
// stack_has_ptp_code(), therefore has to run before this.
void report_failure(char const *program, TARVO_mtpdevice_t *device, std::string const &what) {
  std::string const stack = error_stack_text(device);
  fprintf(stderr, "%s: %s\n", program, printable(what).c_str());
  if (!stack.empty()) fprintf(stderr, "%s", stack.c_str());
  if (device != nullptr) TARVO_Clear_Errorstack(device);
}

namespace {

// The length of the UTF-8 sequence that starts text[i] (1 to 4), or 0 when the bytes there are
// no well-formed sequence.
size_t utf8_length(std::string const &text, size_t i) {
  unsigned char const b = static_cast<unsigned char>(text[i]);
  size_t n;
  // The smallest code point that needs a sequence of this length. Comparing against it at the end
  // rejects overlong forms: C0 AF would decode to 0x2F, a '/', but 0x2F is below 0x80 and the
  // result is 0.
  uint32_t min;
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) {
    n = 2;
    min = 0x80;
  } else if ((b & 0xf0) == 0xe0) {
    n = 3;
    min = 0x800;
  } else if ((b & 0xf8) == 0xf0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  // The shift leaves just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
  // 0x07 for four. For C3 A9 that gives 3, and then 3 << 6 | 0x29 = 0xE9.
  uint32_t cp = b & (0x7f >> n);
  for (size_t k = 1; k < n; k++) {
    unsigned char const c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3f);
  }
  // Besides overlong forms, this turns down values past the end of Unicode and the surrogate
  // range, neither of which is valid in UTF-8.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// The code point of the well-formed sequence of n bytes at text[i].
uint32_t code_point(std::string const &text, size_t i, size_t n) {
  // Does no checking of its own: n has to be the non-zero result of utf8_length() for the same
  // position, or the reads below could run past the text.
  uint32_t cp = static_cast<unsigned char>(text[i]) & (n == 1 ? 0x7f : 0x7f >> n);
  for (size_t k = 1; k < n; k++) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return cp;
}

bool is_control(uint32_t cp) {
  // Covers the C0 range, DEL and the C1 range 0x80 to 0x9f. The last can be told apart from stray
  // bytes only after decoding, which is why callers pass code points.
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

// Characters that reorder the text around them on a terminal.
bool is_bidi_control(uint32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The device name with '/' and control characters made '_', and never empty, "." or "..".
std::string safe_component(std::string const &device_name) {
  std::string s;
  for (size_t i = 0; i < device_name.size();) {
    size_t const n = utf8_length(device_name, i);
    if (n == 0) {
      s += device_name[i++];  // not UTF-8, but a byte a local name may hold
      continue;
    }
    uint32_t const cp = code_point(device_name, i, n);
    if (cp == '/' || is_control(cp)) {
      s += '_';
    } else {
      s.append(device_name, i, n);
    }
    i += n;
  }
  // Those names would mean the directory itself, its parent or nothing at all, so they get a
  // prefix: ".." becomes "_.." and an empty name becomes "_".
  if (s.empty() || s == "." || s == "..") s = "_" + s;
  return s;
}

// Where a file name's extension begins (its last dot), or npos when it has none worth keeping:
// no dot, a leading dot (".profile"), nothing after the dot, or more than a short word.
size_t extension_at(std::string const &name, bool folder) {
  if (folder) return std::string::npos;
  size_t const dot = name.rfind('.');
  // The length counts the dot, so at most 15 bytes may follow it. The last test finds names that
  // have only dots before the extension: in "..profile" the last dot is at 1 and the first other
  // character at 2, so the name counts as having none.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot > 16 ||
      name.find_first_not_of('.') > dot)
    return std::string::npos;
  return dot;
}

// The first bytes of text, at most max of them, cut where a character begins.
std::string cut_at_character(std::string const &text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut--;
  return text.substr(0, cut);
}

// A safe name with tag put before its extension, the whole at most kLocalNameMax bytes.
std::string fitted(std::string const &safe, bool folder, std::string const &tag) {
  // Only the stem is shortened, so the tag and the extension survive whole and the file keeps its
  // type. "song.mp3" with the tag "~9" becomes "song~9.mp3"; for a folder the tag goes at the very
  // end.
  size_t const dot = extension_at(safe, folder);
  std::string const stem = dot == std::string::npos ? safe : safe.substr(0, dot);
  std::string const ext = dot == std::string::npos ? "" : safe.substr(dot);
  if (stem.size() + tag.size() + ext.size() <= kLocalNameMax) return stem + tag + ext;
  return cut_at_character(stem, kLocalNameMax - tag.size() - ext.size()) + tag + ext;
}

}  // namespace

// Looks at one name alone, so two device names may come out the same. Where objects share a
// directory, distinct_local_names() is the one that keeps them apart.
std::string local_name(std::string const &device_name) {
  return fitted(safe_component(device_name), false, "");
}

// Gives each object a local name that no other in the list has, result i belonging to objects[i].
// It works in three passes: names from an earlier call, then plain names where they are free, then
// names tagged with the object ID. A non-null given is both read and updated, so repeated calls
// with the same map keep names steady as objects come and go.
std::vector<std::string> distinct_local_names(std::vector<NameRequest> const &objects,
                                              GivenNames *given) {
  std::vector<std::string> names(objects.size());
  std::vector<bool> named(objects.size(), false);
  std::set<std::string> taken;
  // Names given before stay, unless the device name changed since.
  for (size_t i = 0; given != nullptr && i < objects.size(); i++) {
    auto it = given->find(objects[i].id);
    if (it == given->end() || it->second.device_name != objects[i].device_name ||
        taken.count(it->second.local) != 0)
      continue;
    names[i] = it->second.local;
    named[i] = true;
    taken.insert(names[i]);
  }
  std::vector<size_t> order;
  std::vector<std::string> plain(objects.size());
  for (size_t i = 0; i < objects.size(); i++) {
    plain[i] = fitted(safe_component(objects[i].device_name), objects[i].folder, "");
    if (!named[i]) order.push_back(i);
  }
  // Names that need no change go first, then lower IDs, so the outcome doesn't depend on the order
  // of the list. With "a/b" as ID 3 and "a_b" as ID 7, the second keeps "a_b" although its ID is
  // higher, and the first becomes "a_b~3".
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    bool const a_kept = plain[a] == objects[a].device_name;
    bool const b_kept = plain[b] == objects[b].device_name;
    if (a_kept != b_kept) return a_kept;
    return objects[a].id < objects[b].id;
  });
  // Clashes wait until all plain names are placed; otherwise a tagged name could take one that a
  // later object holds unchanged on the device.
  std::vector<size_t> clashed;
  for (size_t i : order) {
    if (taken.insert(plain[i]).second) {
      names[i] = plain[i];
    } else {
      clashed.push_back(i);
    }
  }
  for (size_t i : clashed) {
    std::string const safe = safe_component(objects[i].device_name);
    std::string const id = "~" + std::to_string(objects[i].id);
    // Starts again from the safe name and not from the plain one, so the tag is fitted within the
    // length limit in one cut. Two files "a.txt" with IDs 5 and 9 give "a.txt" and "a~9.txt"; if
    // the latter is taken too, "a~9-2.txt" is tried next.
    std::string name = fitted(safe, objects[i].folder, id);
    // A name of the device may look like a suffixed one already.
    for (int k = 2; !taken.insert(name).second; k++)
      name = fitted(safe, objects[i].folder, id + "-" + std::to_string(k));
    names[i] = name;
  }
  if (given != nullptr) {
    for (size_t i = 0; i < objects.size(); i++)
      (*given)[objects[i].id] = GivenName{objects[i].device_name, names[i]};
  }
  return names;
}

// Makes text fit for one terminal line by escaping control characters, characters that reorder
// text, and bytes that aren't UTF-8. Other characters pass unchanged. The result is for display
// only and must not be used as a file name or sent back to the device.
std::string printable(std::string const &text) {
  static char const hex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < text.size();) {
    size_t const n = utf8_length(text, i);
    if (n == 0) {
      unsigned char const b = static_cast<unsigned char>(text[i++]);
      s += "\\x";
      s += hex[b >> 4];
      s += hex[b & 15];
      continue;
    }
    uint32_t const cp = code_point(text, i, n);
    // Backslashes are doubled so that escapes stay unambiguous: a real ESC byte prints as \x1b,
    // while a name that holds those four characters prints as \\x1b.
    if (cp == '\\') {
      s += "\\\\";
    } else if (cp == '\n') {
      s += "\\n";
    } else if (cp == '\r') {
      s += "\\r";
    } else if (cp == '\t') {
      s += "\\t";
    } else if (cp < 0x20 || cp == 0x7f) {
      s += "\\x";
      s += hex[cp >> 4];
      s += hex[cp & 15];
    } else if (is_control(cp) || is_bidi_control(cp)) {
      s += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) s += hex[(cp >> shift) & 15];
    } else {
      s.append(text, i, n);
    }
    i += n;
  }
  return s;
}

// Fills storages_ and storage_ids_ from the list hanging off the device. The pointers are borrowed
// from that list, so they are good only as long as it is, and both vectors are rebuilt together to
// stay in step.
bool Catalog::load() {
  // The open read the storages; they are read again only when asked for (free space).
  if (device_->storage == nullptr) return refresh_storages();
  storages_.clear();
  storage_ids_.clear();
  for (TARVO_devicestorage_t const *s = device_->storage; s != nullptr; s = s->next) {
    storages_.push_back(s);
    storage_ids_.push_back(s->id);
  }
  return true;
}

bool Catalog::refresh_storages() {
  // Both lists are emptied before the call, so no pointer into the former list is left over if it
  // fails. After a failure the catalog has no storages, and resolve() says so.
  storages_.clear();
  storage_ids_.clear();
  if (TARVO_Get_Storage(device_, 0) < 0) return false;
  for (TARVO_devicestorage_t const *s = device_->storage; s != nullptr; s = s->next) {
    storages_.push_back(s);
    storage_ids_.push_back(s->id);
  }
  return true;
}

TARVO_devicestorage_t const *Catalog::storage(uint32_t id) const {
  for (TARVO_devicestorage_t const *s : storages_) {
    if (s->id == id) return s;
  }
  return nullptr;
}

std::string Catalog::storage_name(uint32_t id) const {
  TARVO_devicestorage_t const *s = storage(id);
  if (s != nullptr && s->StorageDescription != nullptr && s->StorageDescription[0] != '\0') {
    return s->StorageDescription;
  }
  // A storage without a description still needs a name for paths. ID 0x10001 becomes
  // "storage-00010001", and storages_named() accepts the same text because it compares against
  // this function.
  char buf[32];
  snprintf(buf, sizeof buf, "storage-%08x", id);
  return buf;
}

Node const *Catalog::node(uint32_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Answers from memory and never asks the device, so the list may be partial unless loaded() is
// true. The reference points into the catalog's own lists: copy it before calling something that
// removes or adds children.
std::vector<uint32_t> const &Catalog::known_children(Place const &p) const {
  switch (p.kind) {
    case Place::kTop:
      return storage_ids_;
    case Place::kStorage: {
      auto it = roots_.find(p.storage);
      return it == roots_.end() ? none_ : it->second;
    }
    case Place::kObject: {
      Node const *n = node(p.id);
      return n != nullptr ? n->children : none_;
    }
    case Place::kNone:
      break;
  }
  return none_;
}

// True means there is nothing to ask the device for. That includes files and unknown IDs, which
// have no contents to read, as well as the list of storages, which load() supplies.
bool Catalog::loaded(Place const &p) const {
  switch (p.kind) {
    case Place::kTop:
    case Place::kNone:
      return true;
    case Place::kStorage: {
      auto it = roots_loaded_.find(p.storage);
      return it != roots_loaded_.end() && it->second;
    }
    case Place::kObject: {
      Node const *n = node(p.id);
      return n == nullptr || !n->folder || n->loaded;
    }
  }
  return true;
}

// Reads one level of the tree and replaces the child list of that place. If the device call fails,
// nothing in the catalog has changed and the errors stay on the stack for the caller.
bool Catalog::load_children(Place const &p) {
  if (loaded(p)) return true;
  uint32_t const parent = p.kind == Place::kObject ? p.id : 0;
  TARVO_file_t *files = nullptr;
  TARVO_folder_t *folders = nullptr;
  if (TARVO_Get_Folder_Contents(device_, p.storage, parent, &files, &folders) != 0) return false;
  // The device's answer is the folder's order; objects learnt on their own before keep their
  // records.
  std::vector<uint32_t> order;
  for (TARVO_folder_t const *f = folders; f != nullptr; f = f->sibling) {
    Node n;
    n.id = f->folder_id;
    n.parent = parent;
    n.storage = f->storage_id;
    n.name = f->name != nullptr ? f->name : "";
    n.folder = true;
    n.described = true;
    auto old = nodes_.find(n.id);
    // The listing describes the folder itself but says nothing of what lies in it, so contents
    // read earlier are carried over into the new record.
    if (old != nodes_.end()) {
      n.children = old->second.children;
      n.loaded = old->second.loaded;
    }
    nodes_[n.id] = n;
    order.push_back(n.id);
  }
  TARVO_destroy_folder_t(folders);
  while (files != nullptr) {
    // The link is read before its entry is destroyed. Files are freed one by one here, while the
    // folder list goes in a single call above.
    TARVO_file_t *next = files->next;
    Node n;
    n.id = files->item_id;
    n.parent = parent;
    n.storage = files->storage_id;
    n.name = files->filename != nullptr ? files->filename : "";
    n.size = files->filesize;
    n.type = files->filetype;
    nodes_[n.id] = n;
    order.push_back(n.id);
    TARVO_destroy_file_t(files);
    files = next;
  }
  // Folders and files come apart; shown together in the order the device numbered them,
  // which is the order they came to be.
  std::sort(order.begin(), order.end());
  if (p.kind == Place::kObject) {
    nodes_[p.id].children = order;
    nodes_[p.id].loaded = true;
  } else {
    roots_[p.storage] = order;
    roots_loaded_[p.storage] = true;
  }
  return true;
}

// The way to get complete contents, with the device asked on first use only. A failure is reported
// at once and remembered in failed_; what is returned then is whatever was known already, possibly
// nothing.
std::vector<uint32_t> const &Catalog::children(Place const &p) {
  if (!loaded(p) && !load_children(p)) {
    failed_ = true;
    report_failure(program_, device_, "could not read the contents of '" + path_of(p) + "'");
    // Asked once: the folder counts as empty from now on.
    if (p.kind == Place::kObject && nodes_.count(p.id) != 0) {
      nodes_[p.id].loaded = true;
    } else if (p.kind == Place::kStorage) {
      roots_loaded_[p.storage] = true;
    }
  }
  return known_children(p);
}

// Fetches the record of one object from the device and stores it, replacing or creating its node.
// On failure the node stays as it was and the errors stay on the stack, so callers either report
// or clear them.
bool Catalog::describe(uint32_t id) {
  TARVO_file_t *f = TARVO_Get_Filemetadata(device_, id);
  int const folder = f != nullptr ? TARVO_Object_Is_Folder(device_, id) : -1;
  if (f == nullptr || folder < 0) {
    TARVO_destroy_file_t(f);
    return false;
  }
  Node n;
  auto old = nodes_.find(id);
  // Starting from the old record keeps children and loaded, which the metadata doesn't cover. The
  // fields after this are overwritten.
  if (old != nodes_.end()) n = old->second;
  n.id = id;
  n.parent = is_root(f->parent_id) ? 0 : f->parent_id;
  n.storage = f->storage_id;
  n.name = f->filename != nullptr ? f->filename : "";
  n.folder = folder == 1;
  n.size = n.folder ? 0 : f->filesize;
  n.type = f->filetype;
  n.described = true;
  TARVO_destroy_file_t(f);
  nodes_[id] = n;
  return true;
}

// Brings in an object known only by its ID, together with the folders above it, so that path_of()
// can name it. Both root handles are refused as IDs, and the depth limit stops a parent chain that
// is too long. Errors are cleared here, since a missing object is an ordinary answer.
bool Catalog::learn(uint32_t id, int depth) {
  if (node(id) != nullptr) return true;
  if (depth > 64 || id == 0 || id == 0xffffffffu) return false;
  if (!describe(id)) {
    TARVO_Clear_Errorstack(device_);
    return false;
  }
  Node const n = *node(id);
  // The folders above it are described for its path; none of them is read.
  if (n.parent != 0 && !learn(n.parent, depth + 1)) nodes_[id].parent = 0;
  // Read again from nodes_, because the parent was reset to 0 if the folders above could not be
  // learnt; the object then hangs at the top of its storage. Adding it to the list doesn't mark
  // that list as loaded.
  uint32_t const parent = nodes_[id].parent;
  std::vector<uint32_t> *list = child_list(n.storage, parent);
  if (list != nullptr && std::find(list->begin(), list->end(), id) == list->end()) {
    list->push_back(id);
  }
  return true;
}

// Lets the device look up one name, which spares reading a large folder in full. Hits are appended
// as they come, so after a false return the vector may hold some of them and should be discarded.
// The metadata request for each hit is made only when describe_hits asks for it.
bool Catalog::ask_named(Place const &p, std::string const &name, bool describe_hits,
                        std::vector<uint32_t> *hits) {
  uint32_t const parent = p.kind == Place::kObject ? p.id : 0;
  uint32_t *ids = nullptr;
  uint32_t count = 0;
  if (TARVO_Find_Children_By_Name(device_, p.storage, parent, name.c_str(), &ids, &count) != 0)
    return false;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; i++) {
    uint32_t const id = ids[i];
    hits->push_back(id);
    Node const *known = node(id);
    if (known == nullptr || (describe_hits && !known->described)) {
      if (describe_hits) {
        ok = describe(id);
      } else {
        // Named by the device below this folder: a folder if it lists objects in its turn.
        Node n;
        n.id = id;
        n.parent = parent;
        n.storage = p.storage;
        n.name = name;
        n.folder = true;
        // Marks the node as a guess: its folder flag and name have not been checked. resolve()
        // looks at this when listing the object fails, and describe() replaces the guess with the
        // real record.
        n.described = false;
        nodes_[id] = n;
      }
    }
    std::vector<uint32_t> *list = ok ? child_list(p.storage, parent) : nullptr;
    if (list != nullptr && std::find(list->begin(), list->end(), id) == list->end())
      list->push_back(id);
  }
  free(ids);
  return ok;
}

// Uses the known list when it is complete and a device query otherwise, so it never triggers a
// full read. The first path compares names exactly, and either may give several hits, as a folder
// can hold objects of the same name.
bool Catalog::find_named(Place const &p, std::string const &name, std::vector<uint32_t> *hits) {
  if (loaded(p)) {
    for (uint32_t c : known_children(p)) {
      Node const *n = node(c);
      if (n != nullptr && n->name == name) hits->push_back(c);
    }
    return true;
  }
  return ask_named(p, name, true, hits);
}

// Gives 1 for empty and 0 for not empty; for a folder that isn't loaded, the library's own answer
// is passed on. Only a storage gets past the second test unloaded, and its contents are read in
// full.
int Catalog::is_empty(Place const &p) {
  if (loaded(p)) return known_children(p).empty() ? 1 : 0;
  if (p.kind != Place::kObject) return children(p).empty() ? 1 : 0;
  return TARVO_Folder_Is_Empty(device_, p.id);
}

void Catalog::forget_contents(uint32_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  // A copy, because each remove() also takes the child out of the very list being walked. With
  // loaded reset below, the next children() call asks the device again.
  std::vector<uint32_t> const kids = it->second.children;
  for (uint32_t k : kids) remove(k);
  it = nodes_.find(id);
  if (it == nodes_.end()) return;
  it->second.children.clear();
  it->second.loaded = false;
}

// Turns a path or "id:N" into a Place. On failure the result has its initial kind and *why says
// what went wrong. The path is followed one part at a time from the storage, or from the list of
// storages when there are several.
Place Catalog::resolve(std::string const &path, std::string *why) {
  Place p;
  if (path.compare(0, 3, "id:") == 0) {
    uint32_t id = 0;
    if (!parse_u32(path.substr(3), 0, &id)) {
      *why = "'" + path + "' is not an object ID";
      return p;
    }
    if (node(id) == nullptr && !learn(id, 0)) {
      *why = "no object with ID " + path.substr(3);
      return p;
    }
    p.kind = Place::kObject;
    p.id = id;
    p.storage = node(id)->storage;
    return p;
  }
  std::vector<std::string> parts = split_path(path);
  Place here;
  size_t i = 0;
  if (storages_.empty()) {
    *why = "the device has no storage";
    return p;
  }
  if (single_storage()) {
    here.kind = Place::kStorage;
    here.storage = storages_[0]->id;
  } else {
    here.kind = Place::kTop;
  }
  for (; i < parts.size(); i++) {
    std::string const &part = parts[i];
    if (part == ".") continue;
    std::vector<uint32_t> hits;
    if (here.kind == Place::kTop) {
      hits = storages_named(part);
      if (hits.size() == 1) {
        here.kind = Place::kStorage;
        here.storage = hits[0];
        continue;
      }
    } else {
      if (here.kind == Place::kObject && !node(here.id)->folder) {
        *why = "'" + path_of(here) + "' is not a folder";
        return p;
      }
      // True when only "." parts follow, so this part names the target itself and its real record
      // is needed. In "Music/Album/." that holds for "Album" but not for "Music", which saves a
      // metadata request per folder passed through.
      bool last = true;
      for (size_t k = i + 1; k < parts.size() && last; k++) last = parts[k] == ".";
      if (loaded(here)) {
        for (uint32_t c : known_children(here)) {
          Node const *n = node(c);
          if (n != nullptr && n->name == part) hits.push_back(c);
        }
      } else if (!ask_named(here, part, last, &hits)) {
        hits.clear();
        // A folder passed through by name that lists nothing may be no folder at all.
        if (here.kind == Place::kObject && !node(here.id)->described && describe(here.id) &&
            !node(here.id)->folder) {
          TARVO_Clear_Errorstack(device_);
          *why = "'" + path_of(here) + "' is not a folder";
          return p;
        }
        failed_ = true;
        report_failure(program_, device_, "could not read the contents of '" + path_of(here) + "'");
      }
      // Shown in the order the device numbered them, as listings show them.
      std::sort(hits.begin(), hits.end());
      // On a one-storage device the storage may still be named, as on larger devices.
      if (hits.empty() && i == 0 && single_storage() && !storages_named(part).empty()) {
        continue;
      }
      if (hits.size() == 1) {
        here.kind = Place::kObject;
        here.id = hits[0];
        continue;
      }
    }
    std::string const where = path_of(here);
    if (hits.empty()) {
      *why = "no '" + part + "' in " + where;
    } else {
      *why = "'" + part + "' in " + where + " is ambiguous (" + std::to_string(hits.size()) +
             " objects have that name); name one by ID:";
      for (uint32_t h : hits) *why += " id:" + std::to_string(h);
    }
    return p;
  }
  return here;
}

// An exact match beats one that ignores case, so storages named "Card" and "card" can both be
// reached, while "CARD" matches both and is reported as ambiguous.
std::vector<uint32_t> Catalog::storages_named(std::string const &name) const {
  std::vector<uint32_t> exact, folded;
  for (uint32_t s : storage_ids_) {
    std::string const own = storage_name(s);
    if (own == name) exact.push_back(s);
    if (strcasecmp(own.c_str(), name.c_str()) == 0) folded.push_back(s);
  }
  return exact.empty() ? folded : exact;
}

// Builds the path upwards from the object and then reverses it. With one storage its name is left
// out: "/Music/a.mp3", against "/Card/Music/a.mp3" when there are several.
std::string Catalog::path_of(Place const &p) const {
  switch (p.kind) {
    case Place::kNone:
    case Place::kTop:
      return "/";
    case Place::kStorage:
      return single_storage() ? "/" : "/" + storage_name(p.storage);
    case Place::kObject:
      break;
  }
  std::vector<std::string> names;
  uint32_t id = p.id;
  Node const *n = node(id);
  uint32_t storage = n != nullptr ? n->storage : 0;
  // The parents come from the device and could form a loop, so the walk is bounded.
  for (int guard = 0; n != nullptr && guard < 4096; guard++) {
    names.push_back(n->name);
    if (n->parent == 0) break;
    n = node(n->parent);
  }
  std::string s = single_storage() ? "" : "/" + storage_name(storage);
  for (auto it = names.rbegin(); it != names.rend(); ++it) s += "/" + *it;
  return s;
}

// The one place that decides where a child list lives. For parent 0 the list is created if absent,
// so it is never null; for an unknown parent or one that is no folder it is nullptr, which callers
// have to check.
std::vector<uint32_t> *Catalog::child_list(uint32_t storage, uint32_t parent) {
  if (parent == 0) return &roots_[storage];
  auto it = nodes_.find(parent);
  if (it == nodes_.end() || !it->second.folder) return nullptr;
  return &it->second.children;
}

// Records an object just made on the device without asking for it again. If the ID is known
// already, its contents and loaded state are kept, and the check below avoids a second entry in
// the parent's list.
void Catalog::add(Node const &n) {
  Node copy = n;
  copy.children.clear();
  copy.loaded = true;  // a new folder is empty
  auto old = nodes_.find(n.id);
  if (old != nodes_.end()) {
    copy.children = old->second.children;
    copy.loaded = old->second.loaded;
  }
  nodes_[n.id] = copy;
  std::vector<uint32_t> *list = child_list(n.storage, n.parent);
  if (list != nullptr && std::find(list->begin(), list->end(), n.id) == list->end()) {
    list->push_back(n.id);
  }
}

void Catalog::remove(uint32_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  // Copied because every recursive call edits the original list. Children go first, while their
  // parent is still there for child_list() to find.
  std::vector<uint32_t> kids = it->second.children;
  for (uint32_t k : kids) remove(k);
  it = nodes_.find(id);
  std::vector<uint32_t> *list = child_list(it->second.storage, it->second.parent);
  if (list != nullptr) list->erase(std::remove(list->begin(), list->end(), id), list->end());
  nodes_.erase(id);
}

void Catalog::rename(uint32_t id, std::string const &name, bool to_settle) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  it->second.name = name;
  // The new name is used at once, and the ID is queued so that settle_renamed() can later ask the
  // device which name it really kept.
  if (to_settle) renamed_.push_back(id);
}

// Brings the catalog up to date after an object moved on the device, by asking where it is now. In
// contrast, move() trusts the storage and parent it is given. False means the object could not be
// described, and it is then dropped along with everything known below it.
bool Catalog::moved(uint32_t id) {
  auto it = nodes_.find(id);
  uint32_t old_storage = 0;
  if (it != nodes_.end()) {
    old_storage = it->second.storage;
    // The old list has to be found before describe() overwrites the storage and parent that lead
    // to it.
    std::vector<uint32_t> *list = child_list(old_storage, it->second.parent);
    if (list != nullptr) list->erase(std::remove(list->begin(), list->end(), id), list->end());
  }
  if (!describe(id)) {
    remove(id);
    return false;
  }
  uint32_t const parent = nodes_[id].parent;
  if (parent != 0 && node(parent) == nullptr && !learn(parent, 1)) TARVO_Clear_Errorstack(device_);
  Node const &n = nodes_[id];
  if (it == nodes_.end()) old_storage = n.storage;
  // The nodes below still carry the former storage, so after a change of storage they are dropped
  // and will be read afresh.
  if (n.folder && n.storage != old_storage) forget_contents(id);
  // The object is added only to a list that is complete. A list not yet loaded will pick it up
  // when it is read.
  std::vector<uint32_t> *list = child_list(n.storage, n.parent);
  if (list != nullptr && loaded(n.parent == 0 ? Place{Place::kStorage, n.storage, 0}
                                              : Place{Place::kObject, n.storage, n.parent})) {
    if (std::find(list->begin(), list->end(), id) == list->end()) list->push_back(id);
  }
  return true;
}

void Catalog::move(uint32_t id, uint32_t storage, uint32_t parent) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  std::vector<uint32_t> *list = child_list(it->second.storage, it->second.parent);
  if (list != nullptr) list->erase(std::remove(list->begin(), list->end(), id), list->end());
  it->second.parent = parent;
  // Walks the known subtree breadth first, the vector serving as both queue and record, because
  // each node below carries its own storage. The bound on i ends the walk even if the child lists
  // should form a loop.
  std::vector<uint32_t> below{id};
  for (size_t i = 0; i < below.size() && i < nodes_.size(); i++) {
    auto n = nodes_.find(below[i]);
    if (n == nodes_.end()) continue;
    n->second.storage = storage;
    below.insert(below.end(), n->second.children.begin(), n->second.children.end());
  }
  list = child_list(storage, parent);
  if (list != nullptr && std::find(list->begin(), list->end(), id) == list->end()) {
    list->push_back(id);
  }
}

// Forgets everything about objects but keeps the storage lists, so paths can be resolved again
// without another load().
void Catalog::forget_objects() {
  nodes_.clear();
  roots_.clear();
  roots_loaded_.clear();
  renamed_.clear();
}

void Catalog::settle_renamed() {
  std::vector<uint32_t> ids;
  // The queue is emptied before the work starts, so each rename is settled once, whether or not
  // the device answers. Objects removed in the meantime are skipped.
  ids.swap(renamed_);
  for (uint32_t id : ids) {
    // The device may keep another name than the one given: the library says which.
    if (nodes_.count(id) != 0 && !describe(id)) TARVO_Clear_Errorstack(device_);
  }
}

namespace {

// Metadata from a track's file name: "07 Title", "07 - Artist - Title", "Artist - Title".
void metadata_from_name(std::string const &name, TARVO_track_t *t) {
  std::string base = name;
  size_t const dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  size_t digits = 0;
  // At most three digits count as a track number, and a separator has to follow. "1999.mp3" stops
  // after "199", finds a '9' where a separator should be, and keeps "1999" as its title.
  while (digits < base.size() && digits < 3 && isdigit(static_cast<unsigned char>(base[digits]))) {
    digits++;
  }
  size_t rest = digits;
  while (rest < base.size() &&
         (base[rest] == ' ' || base[rest] == '.' || base[rest] == '-' || base[rest] == '_')) {
    rest++;
  }
  if (digits > 0 && rest > digits && rest < base.size()) {
    t->tracknumber = static_cast<uint16_t>(atoi(base.substr(0, digits).c_str()));
    base.erase(0, rest);
  }
  // With "07 - Artist - Title.mp3" the number and its separator are gone by now, so the first " -
  // " splits the artist from the title. Both sides have to be non-empty, or the whole text becomes
  // the title.
  size_t const sep = base.find(" - ");
  if (sep != std::string::npos && sep > 0 && sep + 3 < base.size()) {
    t->artist = strdup(base.substr(0, sep).c_str());
    t->title = strdup(base.substr(sep + 3).c_str());
  } else {
    t->title = strdup(base.c_str());
  }
}

// Whether the failure on the error stack is the library's own refusal: entries of no protocol,
// USB or memory failure, and no cancel.
bool refused_before_sending(TARVO_mtpdevice_t *device) {
  TARVO_error_t const *e = TARVO_Get_Errorstack(device);
  // An empty stack gives no evidence either way, so it doesn't count as a refusal and the caller
  // won't send a second time.
  if (e == nullptr) return false;
  for (; e != nullptr; e = e->next) {
    if (e->errornumber != TARVO_ERROR_GENERAL) return false;
  }
  return true;
}

}  // namespace

// Sends size bytes from fd as a track or a plain file and fills *out from what the device reports.
// With choose set, storage and parent are ignored and both go as 0, which leaves the place to the
// library. With replaces set, the new data takes the place of that object.
bool send_file(TARVO_mtpdevice_t *device, int fd, uint64_t size, std::string const &name,
               uint32_t storage, uint32_t parent, bool choose, Node const *replaces,
               TARVO_progressfunc_t callback, void const *data, Node *out) {
  TARVO_filetype_t const type = send_type_of_name(device, name);
  // Parent 0 would let the library pick the type's standard folder; the top of a storage is
  // asked for by the root's own handle.
  uint32_t const want_storage = choose ? 0 : storage;
  uint32_t const want_parent = choose ? 0 : parent == 0 ? 0xffffffffu : parent;
  uint32_t id = 0, got_parent = 0, got_storage = 0;
  int rc = -1;
  // Remembered so that a second attempt can send the same bytes. On a pipe lseek() fails with -1,
  // and the fallback below is then not tried.
  off_t const start = lseek(fd, 0, SEEK_CUR);
  // An empty file has nothing to read and no tags to write: it goes as an empty object, and
  // replaces nothing.
  if (size == 0 && replaces != nullptr) return false;
  // Decides between the two ways of sending. It can still turn true after the track attempt, which
  // is why the file branch is a separate if and not an else.
  bool as_file = size == 0 || !TARVO_FILETYPE_IS_TRACK(type);
  if (!as_file) {
    TARVO_track_t *t = TARVO_new_track_t();
    if (t == nullptr) return false;
    t->filename = strdup(name.c_str());
    t->filesize = size;
    t->filetype = type;
    t->storage_id = want_storage;
    t->parent_id = want_parent;
    // A track that replaces a track keeps the old one's tags: a name says less than they do.
    if (replaces == nullptr || !TARVO_FILETYPE_IS_TRACK(replaces->type))
      metadata_from_name(name, t);
    rc = replaces != nullptr
             ? TARVO_Replace_Track_From_File_Descriptor(device, replaces->id, fd, t, callback, data)
             : TARVO_Send_Track_From_File_Descriptor(device, fd, t, callback, data);
    id = t->item_id;
    got_parent = t->parent_id;
    got_storage = t->storage_id;
    TARVO_destroy_track_t(t);
    // A device that keeps no track properties for the type (umtp-responder keeps none) is
    // refused by the library before anything is sent: the file goes as a plain file of its type.
    if (rc != 0 && id == 0 && replaces == nullptr && refused_before_sending(device) && start >= 0 &&
        lseek(fd, start, SEEK_SET) == start) {
      TARVO_Clear_Errorstack(device);
      as_file = true;
    }
  }
  if (as_file) {
    TARVO_file_t *f = TARVO_new_file_t();
    if (f == nullptr) return false;
    f->filename = strdup(name.c_str());
    f->filesize = size;
    f->filetype = type;
    f->storage_id = want_storage;
    f->parent_id = want_parent;
    rc = size == 0 ? TARVO_Send_Empty_File(device, f)
         : replaces != nullptr
             ? TARVO_Replace_File_From_File_Descriptor(device, replaces->id, fd, f, callback, data)
             : TARVO_Send_File_From_File_Descriptor(device, fd, f, callback, data);
    id = f->item_id;
    got_parent = f->parent_id;
    got_storage = f->storage_id;
    TARVO_destroy_file_t(f);
  }
  // A track whose metadata could not be written is on the device all the same.
  out->id = 0;
  // The ID, not rc, tells whether an object was created. So a false return with out->id set means
  // the object is on the device but something after its creation failed, and the caller can still
  // record or delete it.
  if (id == 0) return false;
  out->id = id;
  out->parent = is_root(got_parent) ? 0 : got_parent;
  out->storage = got_storage;
  out->name = name;
  out->folder = false;
  out->size = size;
  out->type = type;
  // The name the device keeps may differ (devices that take only ASCII names).
  TARVO_file_t *meta = TARVO_Get_Filemetadata(device, id);
  // If the metadata can't be read, the values from the send itself stand.
  if (meta != nullptr) {
    if (meta->filename != nullptr) out->name = meta->filename;
    out->parent = is_root(meta->parent_id) ? 0 : meta->parent_id;
    out->storage = meta->storage_id;
    TARVO_destroy_file_t(meta);
  }
  return rc == 0;
}

bool rename_object(TARVO_mtpdevice_t *device, uint32_t id, std::string const &name) {
  return TARVO_Set_Object_Filename(device, id, name.c_str()) == 0;
}

// Narrows the type guessed from the name to what the device says it takes; a type missing from its
// list becomes unknown. If the list can't be read or is empty, there is nothing to judge by and
// the guess stands.
TARVO_filetype_t send_type_of_name(TARVO_mtpdevice_t *device, std::string const &name) {
  TARVO_filetype_t const own = filetype_of_name(name);
  if (own == TARVO_FILETYPE_UNKNOWN) return own;
  uint16_t *types = nullptr;
  uint16_t count = 0;
  if (TARVO_Get_Supported_Filetypes(device, &types, &count) != 0) {
    TARVO_Clear_Errorstack(device);
    return own;
  }
  bool const listed = count == 0 || std::find(types, types + count, own) != types + count;
  free(types);
  return listed ? own : TARVO_FILETYPE_UNKNOWN;
}

// Puts exactly one slash between the two: "dir//" and "a" give "dir/a", "/" and "a" give "/a". An
// empty dir gives the bare name, so a relative path doesn't turn into an absolute one.
std::string join_path(std::string const &dir, std::string const &name) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d == "/") return "/" + name;
  return d.empty() ? name : d + "/" + name;
}

std::string human_size(uint64_t bytes) {
  static char const *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // 1023.96 KiB reads as 1.0 MiB, not as "1024.0 KiB".
  while (v >= 1023.95 && u < 4) {
    v /= 1024.0;
    u++;
  }
  char buf[32];
  // Plain bytes are printed from the integer, with no decimals: 1023 gives "1023 B", while 1536 is
  // divided once and gives "1.5 KiB".
  if (u == 0) {
    snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  }
  return buf;
}

TARVO_filetype_t filetype_of_name(std::string const &name) {
  static struct {
    char const *ext;
    TARVO_filetype_t type;
  } const table[] = {
      {"wav", TARVO_FILETYPE_WAV},        {"mp3", TARVO_FILETYPE_MP3},
      {"wma", TARVO_FILETYPE_WMA},        {"ogg", TARVO_FILETYPE_OGG},
      {"oga", TARVO_FILETYPE_OGG},        {"aa", TARVO_FILETYPE_AUDIBLE},
      {"mp4", TARVO_FILETYPE_MP4},        {"wmv", TARVO_FILETYPE_WMV},
      {"avi", TARVO_FILETYPE_AVI},        {"mpg", TARVO_FILETYPE_MPEG},
      {"mpeg", TARVO_FILETYPE_MPEG},      {"asf", TARVO_FILETYPE_ASF},
      {"mov", TARVO_FILETYPE_QT},         {"qt", TARVO_FILETYPE_QT},
      {"jpg", TARVO_FILETYPE_JPEG},       {"jpeg", TARVO_FILETYPE_JPEG},
      {"jfif", TARVO_FILETYPE_JFIF},      {"tif", TARVO_FILETYPE_TIFF},
      {"tiff", TARVO_FILETYPE_TIFF},      {"bmp", TARVO_FILETYPE_BMP},
      {"gif", TARVO_FILETYPE_GIF},        {"pict", TARVO_FILETYPE_PICT},
      {"png", TARVO_FILETYPE_PNG},        {"vcs", TARVO_FILETYPE_VCALENDAR1},
      {"ics", TARVO_FILETYPE_VCALENDAR2}, {"vcf", TARVO_FILETYPE_VCARD3},
      {"exe", TARVO_FILETYPE_WINEXEC},    {"com", TARVO_FILETYPE_WINEXEC},
      {"txt", TARVO_FILETYPE_TEXT},       {"htm", TARVO_FILETYPE_HTML},
      {"html", TARVO_FILETYPE_HTML},      {"bin", TARVO_FILETYPE_FIRMWARE},
      {"aac", TARVO_FILETYPE_AAC},        {"flac", TARVO_FILETYPE_FLAC},
      {"mp2", TARVO_FILETYPE_MP2},        {"m4a", TARVO_FILETYPE_M4A},
      {"doc", TARVO_FILETYPE_DOC},        {"xml", TARVO_FILETYPE_XML},
      {"xls", TARVO_FILETYPE_XLS},        {"ppt", TARVO_FILETYPE_PPT},
      {"mht", TARVO_FILETYPE_MHT},        {"jp2", TARVO_FILETYPE_JP2},
      {"jpx", TARVO_FILETYPE_JPX},
  };
  // Only the part after the last dot counts, and case is ignored, so "a.b.MP3" is an MP3. No dot,
  // or nothing after it, gives the unknown type, as does an extension that isn't in the table.
  size_t const dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return TARVO_FILETYPE_UNKNOWN;
  std::string const ext = name.substr(dot + 1);
  for (auto const &row : table) {
    if (strcasecmp(row.ext, ext.c_str()) == 0) return row.type;
  }
  return TARVO_FILETYPE_UNKNOWN;
}

}  // namespace tools
}  // namespace tarvo
