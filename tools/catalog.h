// What the programs for people share: choosing and opening a device, a tree of its storages,
// folders and files built from the public listings, path lookup, and the device's error stack in
// readable form. Only the public API of the library is used.
#ifndef TARVO_TOOLS_CATALOG_H
#define TARVO_TOOLS_CATALOG_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tarvo.h"

namespace tarvo {
namespace tools {

// Exit statuses of the programs.
enum Status { kDone = 0, kUsage = 1, kNoDevice = 2, kFailed = 3 };

// Which device to open: the first one found unless a bus and device number or a serial number
// are given.
struct DeviceChoice {
  std::string busdev;  // "BUS:DEV" as typed, or empty
  std::string serial;  // or empty
};

// Opens the chosen device lazily (nothing but its storages is read until asked for). On failure
// returns null with a message in *why and the status to exit with in *status (kNoDevice when there
// is none, kUsage for a malformed choice).
TARVO_mtpdevice_t *open_device(DeviceChoice const &choice, std::string *why, Status *status);

// Where the library's own diagnostic lines (transport notes, devices missing from the device
// table, folders it cannot place) go: to standard error when verbose, else nowhere. The device's
// error stack is not among them: report_failure shows it.
void route_library_diagnostics(bool verbose);

// Every line of the device's error stack, as "  kind: text", a protocol error followed by what
// its code means; empty when the stack is empty. The entry that points into the library's
// internal header is left out.
std::string error_stack_text(TARVO_mtpdevice_t *device);
// The code of an entry "PTP Layer error XXXX: ...", or -1 for an entry of another form.
int ptp_code_of(TARVO_error_t const *entry);
// Whether an entry of the device's error stack carries this PTP code.
bool stack_has_ptp_code(TARVO_mtpdevice_t *device, uint16_t code);
// Writes "tarvo: what" and the device's error stack to standard error, then clears the stack.
void report_failure(char const *program, TARVO_mtpdevice_t *device, std::string const &what);

// One object of the device as the programs see it.
struct Node {
  uint32_t id = 0;
  uint32_t parent = 0;  // 0 at the top of a storage
  uint32_t storage = 0;
  std::string name;
  bool folder = false;
  uint64_t size = 0;
  TARVO_filetype_t type = TARVO_FILETYPE_UNKNOWN;
  std::vector<uint32_t> children;  // folders only, in the device's order
  bool loaded = false;             // folders: children read from the device
  // False for a folder a path passed through by name: the device named it and listed objects
  // below it, nothing else of it was read.
  bool described = true;
};

// Where a path leads: the top of a device with several storages, the top of one storage, or an
// object.
struct Place {
  enum Kind { kNone, kTop, kStorage, kObject } kind = kNone;
  uint32_t storage = 0;
  uint32_t id = 0;
};

// The longest file name that local file systems take, in bytes.
constexpr size_t kLocalNameMax = 255;

// A name a device gave, made into one component of a local path that can be created: '/' and
// control characters become '_', an empty name, "." and ".." get a '_' in front, and a name
// longer than kLocalNameMax bytes is cut at a character boundary before its extension, which
// stays.
std::string local_name(std::string const &device_name);

// One object of a folder, as a local name is chosen for it.
struct NameRequest {
  uint32_t id = 0;
  std::string device_name;
  bool folder = false;
};

// Local names given before, by object ID, each with the device name it was given for.
struct GivenName {
  std::string device_name;
  std::string local;
};
using GivenNames = std::map<uint32_t, GivenName>;

// Distinct local names for the objects of one folder, in their order. Each object gets its
// local_name; where names meet, an object whose device name needed no change keeps it first,
// then the one with the lower ID, and the others carry their ID before the extension
// ("song~12.mp3", a folder "Music~7"), cut to fit as local_name cuts. With given, an object
// that was given a name before keeps it while its device name stays the same (also when the
// object that had the plain name is gone), and the names given now are added.
std::vector<std::string> distinct_local_names(std::vector<NameRequest> const &objects,
                                              GivenNames *given = nullptr);

// A text from the device made safe to print on a terminal: control characters (C0, DEL, C1),
// the characters that reorder text (bidirectional controls) and bytes that are no UTF-8 are
// written as escapes (\n, \r, \t, \xNN, \uNNNN), and a backslash as two.
std::string printable(std::string const &text);

// The device's objects as a tree, read folder by folder as they are reached (the device is
// opened lazily, so nothing else is read); kept in step by the changes the programs make
// through it.
class Catalog {
 public:
  // program names the reporter of read failures (see children()).
  Catalog(TARVO_mtpdevice_t *device, char const *program) : device_(device), program_(program) {}

  // Takes the storage list the open read (reads it when there is none). Returns false (error
  // stack filled) when the device refused it.
  bool load();
  // Re-reads the storage list (free space after changes).
  bool refresh_storages();

  TARVO_mtpdevice_t *device() const { return device_; }
  std::vector<TARVO_devicestorage_t const *> const &storages() const { return storages_; }
  TARVO_devicestorage_t const *storage(uint32_t id) const;
  bool single_storage() const { return storages_.size() == 1; }

  Node const *node(uint32_t id) const;
  // The children of a place (storages at the top, objects below), read from the device when
  // they are first asked for. A folder the device could not list is reported on standard error
  // with the error stack, counts as empty, and makes failed() true.
  std::vector<uint32_t> const &children(Place const &p);
  // Only what is known, without asking the device; loaded() tells whether that is all.
  std::vector<uint32_t> const &known_children(Place const &p) const;
  bool loaded(Place const &p) const;
  // Reads the children of a place now. Returns false (error stack filled) when the device
  // could not list them.
  bool load_children(Place const &p);
  bool failed() const { return failed_; }

  // Resolves "/", "/STORAGE/folder/file", "/folder/file" on a one-storage device and "id:N".
  // Folders not read whole are asked for the names of their objects only, and only the object
  // the path leads to is described. Returns a place of kind kNone with a reason in *why when
  // nothing matches, when a name is ambiguous, or when a component below a file is asked for.
  Place resolve(std::string const &path, std::string *why);
  // The children of a place called name, in the device's order: from what is known when the
  // place's children are read whole, else by asking the device for names only (and describing
  // the objects found). Returns false (error stack filled) when the device could not say.
  bool find_named(Place const &p, std::string const &name, std::vector<uint32_t> *hits);
  // Whether the folder holds nothing: from its children when they are known, else by asking the
  // device. -1 (error stack filled) when it could not say.
  int is_empty(Place const &p);
  // Forgets what is known below a folder (after the device was asked to change it), so that it
  // is read again when next asked for.
  void forget_contents(uint32_t id);
  // The path of a place, as resolve takes it.
  std::string path_of(Place const &p) const;
  std::string storage_name(uint32_t storage) const;
  // The storages a path's first component names: those of exactly that name, else those whose
  // name differs from it only in the case of ASCII letters ("internal memory").
  std::vector<uint32_t> storages_named(std::string const &name) const;
  // Reads an object's record again (after the device said it changed); false when the device
  // would not describe it (error stack filled).
  bool reread(uint32_t id) { return describe(id); }

  // Keeping the tree in step with changes made through the library.
  void add(Node const &n);
  void remove(uint32_t id);
  // Shows the object under the name it was given. With to_settle, settle_renamed() later reads
  // the name the device keeps for it (a device may change a name it takes).
  void rename(uint32_t id, std::string const &name, bool to_settle = false);
  // Shows an object the device moved, added or changed where the device now keeps it (asked of
  // the library, which read it at the move or the event): out of its old folder's list, into its
  // new one's where that is known, with the folders above it. What was known below a folder
  // that changed storage is read again when next asked for. Returns false (error stack filled)
  // when the device would not describe it.
  bool moved(uint32_t id);
  void settle_renamed();
  // Shows object id (a folder with everything below it) in folder parent (0: the top) of storage,
  // after the device moved it there.
  void move(uint32_t id, uint32_t storage, uint32_t parent);
  // Forgets every object, so that each folder is read again when next asked for (after the
  // device lost track of its changes).
  void forget_objects();
  // Clears failed(), for the next command of a batch.
  void clear_failed() { failed_ = false; }

 private:
  std::vector<uint32_t> *child_list(uint32_t storage, uint32_t parent);
  // Asks the device for one object not seen yet (and the folders above it).
  bool learn(uint32_t id, int depth);
  // Reads the record of an object the device named (its description); false when it could
  // not be read.
  bool describe(uint32_t id);
  // The names of a place's children called name, asked of the library (find_named).
  bool ask_named(Place const &p, std::string const &name, bool describe_hits,
                 std::vector<uint32_t> *hits);

  TARVO_mtpdevice_t *device_;
  char const *program_;
  bool failed_ = false;
  std::vector<TARVO_devicestorage_t const *> storages_;
  std::map<uint32_t, Node> nodes_;
  std::map<uint32_t, std::vector<uint32_t>> roots_;  // by storage
  std::map<uint32_t, bool> roots_loaded_;            // by storage
  std::vector<uint32_t> storage_ids_;                // the top of a multi-storage device
  std::vector<uint32_t> none_;
  std::vector<uint32_t> renamed_;
};

// Sends size bytes from fd (positioned at the data) as a new object called name. With choose
// set the library picks the storage and the folder the device keeps for the file's type;
// otherwise it goes into parent (0: the top of storage). Music and video files go as tracks
// with their title, artist and track number taken from the name ("Artist - Title.mp3",
// "07 Title.mp3"); an empty file (size 0) goes as an empty object. A type the device does not
// list goes as send_type_of_name says, and a track whose type the device describes no tags for
// as a plain file of its type. With replaces set, the new object takes that object's place (in its
// folder, which parent and storage must name): the old one is deleted only once the new one is
// whole on the device, and a replaced track keeps its tags. Returns true with the new object in
// *out; false with the error stack filled. After a failure out->id is 0 and nothing of the
// object is left on the device, except where the error stack names what stayed: a track whose
// metadata alone could not be written, or a replacement whose new data is on the device under
// a temporary name; out then describes that object.
bool send_file(TARVO_mtpdevice_t *device, int fd, uint64_t size, std::string const &name,
               uint32_t storage, uint32_t parent, bool choose, Node const *replaces,
               TARVO_progressfunc_t callback, void const *data, Node *out);
// Gives an object a new name in its folder. Returns false with the error stack filled.
bool rename_object(TARVO_mtpdevice_t *device, uint32_t id, std::string const &name);

// The type to send a file called name as: its own type when the device lists it among the
// types it takes, or when it lists none (nothing to go by); otherwise the Undefined type, which
// most devices take for any file (one that does not refuses it with Invalid Object Format Code,
// and nothing is left on it). Asks the device nothing.
TARVO_filetype_t send_type_of_name(TARVO_mtpdevice_t *device, std::string const &name);

// Joins a directory and a name with one '/' between them.
std::string join_path(std::string const &dir, std::string const &name);

// Formats a byte count for people: "512 B", "4.6 MiB".
std::string human_size(uint64_t bytes);
// The file type a local file name suggests (by its extension), TARVO_FILETYPE_UNKNOWN if none.
TARVO_filetype_t filetype_of_name(std::string const &name);

}  // namespace tools
}  // namespace tarvo

#endif  // TARVO_TOOLS_CATALOG_H
