// A scripted hostile device behind the whole public API: the input scripts a raw responder on the
// virtual bus (every bulk IN transfer, event, class request answer and, on request, its
// descriptors), and the library detects it, opens it, reads its events, lists its files and
// tracks, builds the folder tree, fetches one file into a temporary file, deletes one object,
// reads its events again, reads its error stack and releases it. A fetch that reports success
// must have delivered exactly the listed size.
//
// Input: two bytes of switches, then the raw responder's script (vusb/vusb.h, plug_raw).
//   byte 0: bit 0 open lazily; bit 1 fetch into a descriptor instead of a path; bit 2 64-byte
//           packets; bit 3 the script carries the descriptors; bit 4 list the first storage's
//           root with TARVO_Get_Folder_Contents first; bit 5 delete the first folder of the tree
//           instead of the fetched file; bit 6 read more: storages, the fetched object's
//           metadata, playlists, albums, device properties, whether the folder is empty, parts
//           of the fetched object (which never reach past the buffer), its times; bit 7 change
//           more: create a folder, rename the fetched file, send a small file and an empty one,
//           edit the fetched file in place, set its time, copy it and move it into the folder
//   byte 1: the device's ids: 0 the virtual player's (a table row without flags), 1 ids outside
//           the table (found by its interface name), n >= 2 row (n - 2) of the device table
//
// With TARVO_DEVICE_FUZZ_RECORD=DIR set, the target writes its seed corpus into DIR instead: the
// same session against the virtual device's model for a few small players, recorded as scripts.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tarvo.h"
#include "usb.h"
#include "vusb.h"

namespace vusb = tarvo::vusb;

// Pauses between retries of a busy device cost nothing here, so that an input of busy answers
// finishes at once; the virtual bus's timeouts return at once as well.
extern "C" int usleep(useconds_t) {
  return 0;
}

namespace {

std::string g_dir;

struct Switches {
  bool lazy = false, to_descriptor = false, small_packets = false, describes = false,
       folder_contents = false, delete_folder = false, read_more = false, change_more = false;
  uint8_t ids = 0;
};

Switches switches_of(uint8_t const *data) {
  Switches s;
  s.lazy = data[0] & 1;
  s.to_descriptor = data[0] & 2;
  s.small_packets = data[0] & 4;
  s.describes = data[0] & 8;
  s.folder_contents = data[0] & 16;
  s.delete_folder = data[0] & 32;
  s.read_more = data[0] & 64;
  s.change_more = data[0] & 128;
  s.ids = data[1];
  return s;
}

vusb::UsbDescriptors descriptors_of(Switches const &s) {
  uint16_t vid = 0x0b20, pid = 0xddee;
  if (s.ids == 1) {
    vid = 0x1d6b;
    pid = 0x0fff;
  } else if (s.ids >= 2) {
    TARVO_device_entry_t *table = nullptr;
    int rows = 0;
    if (TARVO_Get_Supported_Devices_List(&table, &rows) == 0 && rows > 0) {
      TARVO_device_entry_t const &row = table[(s.ids - 2) % rows];
      vid = row.vendor_id;
      pid = row.product_id;
    }
  }
  return vusb::mtp_descriptors(vid, pid, s.small_packets ? 64 : 512);
}

void free_files(TARVO_file_t *f) {
  while (f != nullptr) {
    TARVO_file_t *next = f->next;
    TARVO_destroy_file_t(f);
    f = next;
  }
}

void free_tracks(TARVO_track_t *t) {
  while (t != nullptr) {
    TARVO_track_t *next = t->next;
    TARVO_destroy_track_t(t);
    t = next;
  }
}

void free_playlists(TARVO_playlist_t *p) {
  while (p != nullptr) {
    TARVO_playlist_t *next = p->next;
    TARVO_destroy_playlist_t(p);
    p = next;
  }
}

void free_albums(TARVO_album_t *a) {
  while (a != nullptr) {
    TARVO_album_t *next = a->next;
    TARVO_destroy_album_t(a);
    a = next;
  }
}

// Parts of an object: what a device sends never lands past the buffer, and a read that succeeds
// gives at most what was asked.
void read_parts(TARVO_mtpdevice_t *dev, uint32_t object) {
  constexpr unsigned kAsk = 700;
  constexpr unsigned kGuard = 64;
  for (uint64_t offset : {uint64_t(0), uint64_t(90), uint64_t(5) << 30}) {
    unsigned char buf[kAsk + kGuard];
    memset(buf, 0xA5, sizeof buf);
    unsigned int size = 0;
    int const r = TARVO_Get_Partial_Object_To_Buffer(dev, object, offset, kAsk, buf, &size);
    for (unsigned i = kAsk; i < sizeof buf; i++)
      if (buf[i] != 0xA5) {
        fprintf(stderr, "a partial read wrote past its buffer\n");
        abort();
      }
    unsigned char *data = nullptr;
    unsigned int got = 0;
    int const r2 = TARVO_Get_Partial_Object(dev, object, offset, kAsk, &data, &got);
    if ((r == 0 && size > kAsk) || (r != 0 && size != 0) || (r2 == 0 && got > kAsk) ||
        (r2 != 0 && (data != nullptr || got != 0))) {
      fprintf(stderr, "a partial read gave %u and %u bytes of %u\n", size, got, kAsk);
      abort();
    }
    free(data);
  }
}

// The calls that read more than the listings: storages, metadata, playlists and albums, device
// properties, parts and times of an object.
void read_more(TARVO_mtpdevice_t *dev, uint32_t object, uint32_t folder) {
  TARVO_Get_Storage(dev, 0);
  TARVO_destroy_file_t(TARVO_Get_Filemetadata(dev, object));
  TARVO_destroy_track_t(TARVO_Get_Trackmetadata(dev, object));
  free_playlists(TARVO_Get_Playlist_List(dev));
  free_albums(TARVO_Get_Album_List(dev));
  free(TARVO_Get_Friendlyname(dev));
  uint8_t max = 0, now = 0;
  TARVO_Get_Batterylevel(dev, &max, &now);
  if (folder != 0) TARVO_Folder_Is_Empty(dev, folder);
  read_parts(dev, object);
  time_t modified = 0, created = 0;
  TARVO_Get_Object_Times(dev, object, &modified, &created);
}

// The calls that change the device in place: an edit, a new time, a copy and a move into the
// folder.
void change_in_place(TARVO_mtpdevice_t *dev, uint32_t object, uint32_t folder) {
  unsigned char const bytes[] = "edit";
  if (TARVO_Begin_Edit_Object(dev, object) == 0) {
    TARVO_Send_Partial_Object(dev, object, 3, bytes, 4);
    TARVO_Truncate_Object(dev, object, 5);
    TARVO_End_Edit_Object(dev, object);
  }
  TARVO_Set_Object_Modified(dev, object, 1600000000);
  uint32_t copy = 0;
  TARVO_Copy_Object(dev, object, 0, folder, &copy);
  TARVO_Move_Object(dev, object, 0, folder);
  TARVO_file_t *empty = TARVO_new_file_t();
  if (empty != nullptr) {
    empty->filename = strdup("empty.txt");
    empty->filetype = TARVO_FILETYPE_TEXT;
    TARVO_Send_Empty_File(dev, empty);
    TARVO_destroy_file_t(empty);
  }
}

// The calls that change the device and read the answer's parameters: a new folder, a rename, a
// send of a few bytes, the changes in place.
void change_more(TARVO_mtpdevice_t *dev, uint32_t object) {
  char folder_name[] = "New";
  uint32_t const folder = TARVO_Create_Folder(dev, folder_name, 0, 0);
  if (object != 0) TARVO_Set_Object_Filename(dev, object, "renamed.mp3");
  std::string const path = g_dir + "/send";
  int const fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  unlink(path.c_str());
  if (write(fd, "0123456789", 10) == 10 && lseek(fd, 0, SEEK_SET) == 0) {
    TARVO_file_t *f = TARVO_new_file_t();
    if (f != nullptr) {
      f->filename = strdup("sent.txt");
      f->filesize = 10;
      f->filetype = TARVO_FILETYPE_TEXT;
      TARVO_Send_File_From_File_Descriptor(dev, fd, f, nullptr, nullptr);
      TARVO_destroy_file_t(f);
    }
  }
  close(fd);
  if (object != 0) change_in_place(dev, object, folder);
}

// Reads the events the device has, a bounded number of them (each one the cache follows may cost
// a transaction); an event handed out has a code.
void read_events(TARVO_mtpdevice_t *dev) {
  TARVO_event_t e;
  for (int i = 0; i < 64 && TARVO_Read_Event(dev, 0, &e) == 0; i++) {
  }
}

uint32_t first_folder(TARVO_folder_t const *f) {
  return f != nullptr ? f->folder_id : 0;
}

// The size of what a fetch left at `path` (or in `fd`); -1 when there is nothing.
long long size_at(char const *path, int fd) {
  struct stat st;
  if (fd >= 0 ? fstat(fd, &st) != 0 : stat(path, &st) != 0) return -1;
  return st.st_size;
}

// The session every input drives.
void session(Switches const &s) {
  TARVO_raw_device_t *raw = nullptr;
  int n = 0;
  if (TARVO_Detect_Raw_Devices(&raw, &n) != TARVO_ERROR_NONE || n < 1) {
    free(raw);
    return;
  }
  TARVO_mtpdevice_t *dev =
      s.lazy ? TARVO_Open_Raw_Device_Lazy(&raw[0]) : TARVO_Open_Raw_Device(&raw[0]);
  free(raw);
  if (dev == nullptr) return;
  read_events(dev);

  if (s.folder_contents && dev->storage != nullptr) {
    TARVO_file_t *files = nullptr;
    TARVO_folder_t *folders = nullptr;
    TARVO_Get_Folder_Contents(dev, dev->storage->id, 0, &files, &folders);
    free_files(files);
    TARVO_destroy_folder_t(folders);
  }
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(dev, nullptr, nullptr);
  free_tracks(TARVO_Get_Tracklisting_With_Callback(dev, nullptr, nullptr));
  TARVO_folder_t *tree = TARVO_Get_Folder_List(dev);
  uint32_t const folder = first_folder(tree);
  TARVO_destroy_folder_t(tree);

  uint32_t fetched = 0;
  if (files != nullptr) {
    fetched = files->item_id;
    uint64_t const size = files->filesize;
    std::string const path = g_dir + "/fetched";
    int fd = -1;
    int r;
    if (s.to_descriptor) {
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      r = fd >= 0 ? TARVO_Get_File_To_File_Descriptor(dev, fetched, fd, nullptr, nullptr) : -1;
    } else {
      r = TARVO_Get_File_To_File(dev, fetched, path.c_str(), nullptr, nullptr);
    }
    long long const got = size_at(path.c_str(), fd);
    // A listed size of all ones is ObjectInfo's 32-bit field for an object whose real size the
    // device did not give: there is no size to hold the data to.
    bool const known = size != 0xffffffffu;
    if (r == 0 && (got < 0 || (known && static_cast<uint64_t>(got) != size))) {
      fprintf(stderr, "fetch of object %u reported success with %lld of its %llu bytes\n", fetched,
              got, static_cast<unsigned long long>(size));
      abort();
    }
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  free_files(files);

  if (s.read_more) read_more(dev, fetched, folder);
  if (s.change_more) change_more(dev, fetched);
  uint32_t const victim = s.delete_folder && folder != 0 ? folder : fetched;
  if (victim != 0) TARVO_Delete_Object(dev, victim);
  read_events(dev);

  for (TARVO_error_t *e = TARVO_Get_Errorstack(dev); e != nullptr; e = e->next)
    if (e->error_text == nullptr || strlen(e->error_text) > (1u << 20)) abort();
  TARVO_Clear_Errorstack(dev);
  TARVO_Release_Device(dev);
}

// ---- seed corpus ----

struct Player {
  char const *name;
  uint16_t flags;  // the input's two bytes of switches
  void (*tune)(vusb::MtpConfig &);
  uint32_t row_flag = 0;  // not 0: the ids of the first table row with this DEVICE_FLAG_ bit
};

vusb::NewObject object(uint32_t handle, uint32_t parent, uint16_t format, char const *name) {
  vusb::NewObject o;
  o.handle = handle;
  o.parent = parent;
  o.format = format;
  o.name = name;
  return o;
}

// A small player: a music folder with two tracks, a text file, an empty folder.
vusb::MtpConfig small_player(Switches const &s) {
  vusb::MtpConfig cfg;
  cfg.usb = descriptors_of(s);
  cfg.formats.clear();
  for (uint16_t f : {vusb::fmt::ASSOCIATION, vusb::fmt::MP3, vusb::fmt::TEXT})
    cfg.formats[f] = vusb::default_object_props(f);
  cfg.objects.push_back(object(1, 0, vusb::fmt::ASSOCIATION, "Music"));
  vusb::NewObject a = object(2, 1, vusb::fmt::MP3, "a.mp3");
  a.content = vusb::Content::synthetic(2, 100);
  a.props = {{vusb::prop::NAME, vusb::Value::string("A")},
             {vusb::prop::ARTIST, vusb::Value::string("B")}};
  cfg.objects.push_back(a);
  vusb::NewObject b = object(3, 1, vusb::fmt::MP3, "b.mp3");
  b.content = vusb::Content::synthetic(3, 600);
  cfg.objects.push_back(b);
  vusb::NewObject t = object(4, 0, vusb::fmt::TEXT, "notes.txt");
  t.content = vusb::Content::inline_text("hello");
  cfg.objects.push_back(t);
  cfg.objects.push_back(object(5, 0, vusb::fmt::ASSOCIATION, "Empty"));
  return cfg;
}

// The switch of byte 1 that selects the first table row with `flag`.
uint8_t row_with(uint32_t flag) {
  TARVO_device_entry_t *table = nullptr;
  int rows = 0;
  if (TARVO_Get_Supported_Devices_List(&table, &rows) != 0) return 0;
  for (int i = 0; i < rows && i < 254; i++)
    if (table[i].device_flags & flag) return static_cast<uint8_t>(i + 2);
  return 0;
}

void with_big_object(vusb::MtpConfig &c) {
  vusb::NewObject big = object(6, 1, vusb::fmt::MP3, "big.mp3");
  big.content = vusb::Content::synthetic(6, 5ull << 30);
  c.objects.push_back(big);
}

void with_playlist_and_album(vusb::MtpConfig &c) {
  vusb::NewObject list = object(6, 0, vusb::fmt::PLAYLIST, "list.pla");
  list.references = {2, 3};
  c.objects.push_back(list);
  vusb::NewObject album = object(7, 1, vusb::fmt::ALBUM, "album.alb");
  album.references = {3};
  album.props = {{vusb::prop::ARTIST, vusb::Value::string("B")}};
  c.objects.push_back(album);
  for (uint16_t f : {vusb::fmt::PLAYLIST, vusb::fmt::ALBUM})
    c.formats[f] = vusb::default_object_props(f);
}

// Objects added, changed and removed by the device's own side while the session runs, a card
// put in, and an event naming an object the device does not have.
void with_changes_of_its_own(vusb::MtpConfig &c) {
  c.event_faults.storm = 1;
  vusb::DeviceChange add;
  add.after = 4;
  add.object = object(8, 1, vusb::fmt::MP3, "new.mp3");
  add.object.content = vusb::Content::synthetic(8, 200);
  c.changes.push_back(add);
  vusb::DeviceChange folder = add;
  folder.object = object(9, 0, vusb::fmt::ASSOCIATION, "Camera");
  c.changes.push_back(folder);
  vusb::DeviceChange rename;
  rename.kind = vusb::DeviceChange::kSetProperty;
  rename.after = 6;
  rename.handle = 3;
  rename.code = vusb::prop::OBJECT_FILE_NAME;
  rename.value = vusb::Value::string("c.mp3");
  c.changes.push_back(rename);
  vusb::DeviceChange remove;
  remove.kind = vusb::DeviceChange::kRemoveObject;
  remove.after = 6;
  remove.handle = 4;
  c.changes.push_back(remove);
  vusb::DeviceChange card;
  card.kind = vusb::DeviceChange::kAddStorage;
  card.after = 8;
  card.storage.id = 0x00020001;
  c.changes.push_back(card);
}

void put_control(std::vector<uint8_t> *seed, uint8_t const *bytes, int n) {
  if (n < 0) n = 0;
  seed->push_back(0x9);
  seed->push_back(static_cast<uint8_t>(n));
  seed->push_back(static_cast<uint8_t>(n >> 8));
  seed->insert(seed->end(), bytes, bytes + n);
}

// The device and configuration descriptors of the device on the bus as the first control chunks
// of a script that describes its device.
void described_by(std::vector<uint8_t> *seed) {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  for (struct usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
    if (bus->devices == nullptr) continue;
    usb_dev_handle *h = usb_open(bus->devices);
    if (h == nullptr) continue;
    uint8_t buf[512];
    put_control(seed, buf, usb_get_descriptor(h, USB_DT_DEVICE, 0, buf, 18));
    put_control(seed, buf, usb_get_descriptor(h, USB_DT_CONFIG, 0, buf, sizeof buf));
    usb_close(h);
    vusb::log().clear();  // the requests of the session follow the descriptors
    return;
  }
}

void record(std::string const &dir) {
  Player const players[] = {
      {"whole_list", 0, nullptr},
      {"whole_list_descriptor", 2, nullptr},
      {"lazy_contents", 1 | 16, nullptr},
      {"walk", 0, [](vusb::MtpConfig &c) { c.quirks.proplist_all_refused = true; }},
      {"object_lists", 32, [](vusb::MtpConfig &c) { c.quirks.proplist_object_only = true; }},
      {"small_packets", 4, nullptr},
      {"no_zlp", 0, [](vusb::MtpConfig &c) { c.quirks.no_zero_length_packet = true; }},
      {"described", 8, nullptr},
      {"outside_table", 1 << 8, nullptr},
      {"read_more", 64, nullptr},
      {"read_more_lazy", 64 | 1, nullptr},
      {"change_more", 128, nullptr},
      {"change_more_walk", 128 | 32,
       [](vusb::MtpConfig &c) { c.quirks.proplist_all_refused = true; }},
      {"big_object", 64, with_big_object},
      {"phone_reads_longer", 64,
       [](vusb::MtpConfig &c) {
         with_big_object(c);
         c.quirks.partial_reads_longer_by = 100;
       }},
      {"phone_move_left", 128, [](vusb::MtpConfig &c) { c.quirks.move_leaves_object = true; }},
      {"playlist_album", 64, with_playlist_and_album},
      {"row_short_whole_list", 0, [](vusb::MtpConfig &c) { c.quirks.proplist_all_short = true; },
       DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL},
      {"row_broken_lists", 0, [](vusb::MtpConfig &c) { c.quirks.proplist_broken = true; },
       DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST},
      {"row_pad_byte", 0,
       [](vusb::MtpConfig &c) { c.quirks.no_zero_length_packet_pad_byte = true; },
       DEVICE_FLAG_SKIP_ZERO_PACKET_READ},
      {"row_bad_headers", 0, [](vusb::MtpConfig &c) { c.quirks.foreign_data_code = 0x2019; },
       DEVICE_FLAG_TOLERATE_BAD_HEADERS},
      {"events", 128 | 16, with_changes_of_its_own},
      {"events_lazy", 1, with_changes_of_its_own},
      {"row_spl", 64 | 128,
       [](vusb::MtpConfig &c) {
         with_playlist_and_album(c);
         c.quirks.spl_playlists = true;
       },
       DEVICE_FLAG_SPL_PLAYLISTS_V1},
  };
  for (Player const &p : players) {
    uint8_t const head[2] = {uint8_t(p.flags),
                             p.row_flag != 0 ? row_with(p.row_flag) : uint8_t(p.flags >> 8)};
    Switches const s = switches_of(head);
    vusb::reset();
    vusb::set_root_hubs(false);
    vusb::log().set_prefix_limit(1 << 20);
    vusb::MtpConfig cfg = small_player(s);
    if (p.tune != nullptr) p.tune(cfg);
    vusb::plug_mtp(1, cfg);
    std::vector<uint8_t> seed(head, head + 2);
    if (s.describes) described_by(&seed);
    session(s);
    std::vector<uint8_t> const script = vusb::raw_script(vusb::log().entries(), s.describes);
    seed.insert(seed.end(), script.begin(), script.end());
    std::ofstream(dir + "/" + p.name, std::ios::binary)
        .write(reinterpret_cast<char const *>(seed.data()),
               static_cast<std::streamsize>(seed.size()));
    fprintf(stderr, "%s: %zu bytes\n", p.name, seed.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TARVO_Init();
  char tmpl[] = "/tmp/tarvo-device-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  atexit([] { rmdir(g_dir.c_str()); });
  if (char const *dir = getenv("TARVO_DEVICE_FUZZ_RECORD")) {
    record(dir);
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size) {
  if (size < 2) return 0;
  Switches const s = switches_of(data);
  vusb::reset();
  vusb::set_root_hubs(false);
  vusb::log().set_enabled(false);
  vusb::RawScript script;
  script.bytes.assign(data + 2, data + size);
  script.describes = s.describes;
  vusb::plug_raw(1, descriptors_of(s), script);
  session(s);
  return 0;
}
