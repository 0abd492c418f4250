// Running out of memory anywhere in open, listings, the folder tree and a fetch, and in every
// operation on an open device (sends, metadata, renames, folders, playlists and albums, .spl
// playlists, samples, device properties, the lazy open): the n-th allocation of the library
// fails, for every n, on a small device. No crash, no leak (the suite runs under
// LeakSanitizer), a failure result with an entry whenever a result is not the whole one, the
// local file kept, the device and what the library's listings show of it in step, and no
// failure taken for a lost answer of the device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "growable.h"
#include "list_support.h"
#include "session_support.h"

namespace tarvo::test {
namespace {

std::string read_file(std::string const &path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// The records of a listing that carry their names (every object of the device has one).
template <typename Record>
size_t count_and_destroy(Record *head, void (*destroy)(Record *)) {
  size_t n = 0;
  while (head != nullptr) {
    Record *next = head->next;
    if (head->filename != nullptr) n++;
    destroy(head);
    head = next;
  }
  return n;
}

class AllocationTest : public SessionTest {
 protected:
  void TearDown() override {
    alloc_failure_countdown = 0;
    for (TARVO_mtpdevice_t *d : opened_) TARVO_Release_Device(d);
    SessionTest::TearDown();
  }
  void release_all() {
    for (TARVO_mtpdevice_t *d : opened_) TARVO_Release_Device(d);
    opened_.clear();
  }
  std::vector<TARVO_mtpdevice_t *> opened_;
};

TEST_F(AllocationTest, EveryFailedAllocationHasADefinedOutcome) {
  char dir_template[] = "/tmp/tarvo-alloc-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string const target = std::string(dir_template) + "/song.mp3";
  std::vector<vusb::NewObject> objects = {folder(1, "Music"), file(2, "song.mp3", 1, 3000),
                                          folder(3, "Empty"),
                                          file(4, "notes.txt", 0, 10, vusb::fmt::TEXT)};
  long n = 1;
  for (; n < 100000; n++) {
    SCOPED_TRACE(n);
    release_all();
    restart();
    TARVO_Init();
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("precious", f);
    fclose(f);
    // The virtual device allocates on its own heap; only the library's allocations count.
    vusb::plug_mtp(0, player(objects));
    alloc_failure_countdown = n;
    TARVO_raw_device_t *raw = nullptr;
    int count = 0;
    TARVO_mtpdevice_t *device = nullptr;
    TARVO_error_number_t const detected = TARVO_Detect_Raw_Devices(&raw, &count);
    // Out of memory is said as such, never as a device that is not there.
    EXPECT_TRUE(detected == TARVO_ERROR_NONE || detected == TARVO_ERROR_MEMORY_ALLOCATION)
        << detected;
    if (detected == TARVO_ERROR_NONE && count == 1) {
      raw[0].device_entry.device_flags |= DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST;
      device = TARVO_Open_Raw_Device(&raw[0]);
    }
    free(raw);
    opened_.push_back(device);
    if (device == nullptr) {
      // Detection or open failed; nothing was handed out.
      EXPECT_EQ(alloc_failure_countdown, 0) << "open failed without a failed allocation";
      continue;
    }
    size_t const files = count_and_destroy(
        TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr), TARVO_destroy_file_t);
    size_t const tracks = count_and_destroy(
        TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr), TARVO_destroy_track_t);
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    bool const tree_whole = tree != nullptr && tree->sibling != nullptr &&
                            tree->sibling->sibling == nullptr && tree->name != nullptr &&
                            tree->sibling->name != nullptr;
    TARVO_destroy_folder_t(tree);
    int const fetched = TARVO_Get_File_To_File(device, 2, target.c_str(), nullptr, nullptr);
    std::string const local = read_file(target);
    if (fetched == 0)
      EXPECT_EQ(local.size(), 3000u);
    else
      EXPECT_EQ(local, "precious");
    bool const failure_happened = alloc_failure_countdown == 0;
    alloc_failure_countdown = 0;
    if (!failure_happened) break;  // the whole scenario ran: every allocation has been failed
    bool const complete = files == 2 && tracks == 1 && tree_whole && fetched == 0;
    if (!complete) {
      // Something came out short or failed: the error stack says so. A failure with a
      // fallback that costs only speed (an index) needs no entry.
      EXPECT_FALSE(errors_of(device).empty()) << "files " << files << " tracks " << tracks
                                              << " tree " << tree_whole << " fetch " << fetched;
    }
  }
  printf("swept %ld allocations\n", n);
  EXPECT_GT(n, 20) << "the scenario allocates";
  EXPECT_LT(n, 100000) << "the sweep ended";
  unlink(target.c_str());
  rmdir(dir_template);
}

// ---- operations on an open device ----

namespace fmt = vusb::fmt;
namespace prop = vusb::prop;

constexpr uint32_t kStorage = 0x00010001;

// One object as the device holds it, or as the library's listings show it.
struct Seen {
  uint32_t parent;
  std::string name;
  uint64_t size;
  bool folder;
};
using View = std::map<uint32_t, Seen>;

std::string described(View const &v) {
  std::string out;
  for (auto const &[h, s] : v)
    out += "\n  " + std::to_string(h) + (s.folder ? " folder " : " file ") + s.name + " in " +
           std::to_string(s.parent) + " size " + std::to_string(s.size);
  return out;
}

std::string text_of(char const *s) {
  return s != nullptr ? s : "";
}

// Every object of the device; one whose data never arrived counts as a different one.
View device_view(vusb::MtpDevice const &m) {
  View v;
  for (uint32_t h : m.handles()) {
    vusb::Object const *o = m.object(h);
    bool const folder = o->format == fmt::ASSOCIATION;
    v[h] = Seen{o->parent, o->name_utf8() + (o->complete ? "" : " (incomplete)"),
                folder ? 0 : o->size, folder};
  }
  return v;
}

void add_folders(TARVO_folder_t const *f, View *v) {
  for (; f != nullptr; f = f->sibling) {
    (*v)[f->folder_id] = Seen{f->parent_id, text_of(f->name), 0, true};
    add_folders(f->child, v);
  }
}

// The file listing and the folder tree, taken with allocation working.
View library_view(TARVO_mtpdevice_t *device) {
  View v;
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (files != nullptr) {
    TARVO_file_t *next = files->next;
    v[files->item_id] = Seen{files->parent_id, text_of(files->filename), files->filesize, false};
    TARVO_destroy_file_t(files);
    files = next;
  }
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  add_folders(tree, &v);
  TARVO_destroy_folder_t(tree);
  return v;
}

std::string joined(uint32_t const *ids, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n; i++) out += (i ? "," : "") + std::to_string(ids[i]);
  return out;
}

std::string joined(std::vector<uint32_t> const &ids) {
  return joined(ids.data(), static_cast<uint32_t>(ids.size()));
}

bool any_entry_with(TARVO_mtpdevice_t *device, char const *part) {
  for (auto const &e : errors_of(device))
    if (e.second.find(part) != std::string::npos) return true;
  return false;
}

// The device's playlists and albums and their tracks, and what the library reads of them.
void expect_lists_in_step(TARVO_mtpdevice_t *device, vusb::MtpDevice const &m) {
  for (uint32_t h : m.handles()) {
    vusb::Object const *o = m.object(h);
    if (o->format == fmt::PLAYLIST) {
      TARVO_playlist_t *pl = TARVO_Get_Playlist(device, h);
      ASSERT_NE(pl, nullptr) << h;
      EXPECT_EQ(joined(pl->tracks, pl->no_tracks), joined(o->references)) << h;
      TARVO_destroy_playlist_t(pl);
    } else if (o->format == fmt::ALBUM) {
      TARVO_album_t *al = TARVO_Get_Album(device, h);
      ASSERT_NE(al, nullptr) << h;
      EXPECT_EQ(joined(al->tracks, al->no_tracks), joined(o->references)) << h;
      TARVO_destroy_album_t(al);
    }
  }
}

// Music (1) with a track (2), an empty folder (3), a text file (4), a playlist (5) and an album
// (6) of the track, and the default device properties.
vusb::MtpConfig library_player() {
  vusb::NewObject song = file(2, "song.mp3", 1, 3000);
  song.props = {{prop::NAME, vusb::Value::string("Song")},
                {prop::ARTIST, vusb::Value::string("Band")}};
  vusb::NewObject list;
  list.handle = 5;
  list.format = fmt::PLAYLIST;
  list.name = "Mix.pla";
  list.references = {2};
  list.props = {{prop::NAME, vusb::Value::string("Mix")}};
  vusb::NewObject album;
  album.handle = 6;
  album.format = fmt::ALBUM;
  album.name = "Tides.alb";
  album.references = {2};
  album.props = {{prop::NAME, vusb::Value::string("Tides")}};
  vusb::MtpConfig cfg;
  cfg.objects = {folder(1, "Music"),
                 song,
                 folder(3, "Empty"),
                 file(4, "notes.txt", 0, 10, fmt::TEXT),
                 list,
                 album};
  cfg.device_props = vusb::default_device_props("Player");
  return cfg;
}

// The same with playlists kept as .spl files: Favourites.spl (7) lists the track and a path
// that names nothing.
vusb::MtpConfig spl_player() {
  vusb::MtpConfig cfg = library_player();
  cfg.objects.resize(4);
  std::vector<uint8_t> bytes = {0xff, 0xfe};
  for (char16_t c : vusb::utf16("SPL PLAYLIST\r\nVERSION 1.00\r\n\r\n\\Music\\song.mp3\r\n"
                                "\\Music\\gone.mp3\r\n\r\nEND PLAYLIST\r\n")) {
    bytes.push_back(static_cast<uint8_t>(c & 0xff));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  vusb::NewObject spl;
  spl.handle = 7;
  spl.format = fmt::UNDEFINED;
  spl.name = "Favourites.spl";
  spl.content = vusb::Content::inline_bytes(bytes);
  cfg.objects.push_back(spl);
  cfg.quirks.spl_playlists = true;
  return cfg;
}

void set_tracks(uint32_t **tracks, uint32_t *n, std::vector<uint32_t> const &ids) {
  free(*tracks);
  *n = static_cast<uint32_t>(ids.size());
  *tracks = static_cast<uint32_t *>(malloc(ids.size() * sizeof(uint32_t)));
  memcpy(*tracks, ids.data(), ids.size() * sizeof(uint32_t));
}

void replace(char **field, char const *text) {
  free(*field);
  *field = strdup(text);
}

// Sweeps of one operation each. prepare() opens a fresh device (its allocations do not count);
// the operation runs with the n-th of its allocations failing and describes its outcome, which
// is whole when it equals the outcome of a run without failures; check() then looks at the
// device's state with allocation working again.
struct Family {
  std::string name;
  std::function<TARVO_mtpdevice_t *()> prepare;
  std::function<std::string(TARVO_mtpdevice_t *)> run;
  std::function<void(TARVO_mtpdevice_t *, bool whole)> check;
  // The outcome of a run without failures, as a check that the scenario does what it should.
  std::string expected;
  // The operation opens the device itself (as subject_): prepare gives none, and an open that
  // failed has handed out nothing to put an entry on.
  bool opens = false;
};

// Running out of memory is no lost answer: no entry says an answer was lost, and the device is
// not searched for an object it may have made (GetObjectHandles), as it would be after a
// transport failure. codes are the device's transactions during the operation; listed is how
// many handle lists the operation asks for when nothing fails (a folder it reads).
void expect_no_lost_answer(TARVO_mtpdevice_t *device, std::vector<uint16_t> const &codes,
                           long listed) {
  for (auto const &e : errors_of(device))
    EXPECT_EQ(e.second.find("was lost"), std::string::npos) << e.second;
  EXPECT_LE(std::count(codes.begin(), codes.end(), PTP_OC_GetObjectHandles), listed)
      << "the device was searched";
}

class OperationSweepTest : public SessionTest {
 protected:
  void TearDown() override {
    alloc_failure_countdown = 0;
    release_subject();
    for (TARVO_filesampledata_t *s : samples_) TARVO_destroy_filesampledata_t(s);
    samples_.clear();
    free_records();
    SessionTest::TearDown();
  }

  void free_records() {
    TARVO_destroy_track_t(track_);
    TARVO_destroy_file_t(file_);
    TARVO_destroy_folder_t(folder_);
    TARVO_destroy_playlist_t(playlist_);
    TARVO_destroy_album_t(album_);
    track_ = nullptr;
    file_ = nullptr;
    folder_ = nullptr;
    playlist_ = nullptr;
    album_ = nullptr;
  }

  void release_subject() {
    if (subject_ != nullptr) TARVO_Release_Device(subject_);
    subject_ = nullptr;
    free(raw_);
    raw_ = nullptr;
  }

  TARVO_mtpdevice_t *fresh(vusb::MtpConfig cfg, uint32_t flags = 0) {
    free_records();
    restart();
    TARVO_Init();
    TARVO_mtpdevice_t *device = open(std::move(cfg), flags);
    EXPECT_NE(device, nullptr);
    return device;
  }

  // Up to kEvery allocations every one fails in turn; beyond that the first and last hundred
  // and 200 in an even stride between them, which keeps a family within a minute under ASan.
  static constexpr long kEvery = 600;

  void sweep(Family const &f) {
    SCOPED_TRACE(f.name);
    // The allocations of one whole run: a countdown that never reaches zero counts them.
    constexpr long kNever = 1l << 40;
    release_subject();
    TARVO_mtpdevice_t *device = f.prepare();
    if (!f.opens) ASSERT_NE(device, nullptr);
    if (device != nullptr) TARVO_Clear_Errorstack(device);
    size_t const first = f.opens ? 0 : mtp().transactions().size();
    alloc_failure_countdown = kNever;
    std::string const whole = f.run(device);
    long const total = kNever - alloc_failure_countdown;
    std::vector<uint16_t> const whole_codes =
        f.opens ? std::vector<uint16_t>{} : codes_since(first);
    long const listed = std::count(whole_codes.begin(), whole_codes.end(), PTP_OC_GetObjectHandles);
    alloc_failure_countdown = 0;
    EXPECT_EQ(whole, f.expected) << "the scenario runs as it should without failures";
    TARVO_mtpdevice_t *target = subject_ != nullptr ? subject_ : device;
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(errors_of(target), Errors{});
    if (f.check) f.check(target, true);
    EXPECT_GT(total, 0);
    long const stride = total <= kEvery ? 1 : (total - 200) / 200 + 1;
    long swept = 0;
    bool const failed_before = HasFailure();
    for (long n = 1; n <= total; n += (n < 100 || n > total - 100) ? 1 : stride) {
      SCOPED_TRACE(n);
      release_subject();
      device = f.prepare();
      if (!f.opens) ASSERT_NE(device, nullptr);
      if (device != nullptr) TARVO_Clear_Errorstack(device);
      size_t const before = f.opens ? 0 : mtp().transactions().size();
      alloc_failure_countdown = n;
      std::string const outcome = f.run(device);
      bool const struck = alloc_failure_countdown == 0;
      alloc_failure_countdown = 0;
      swept++;
      EXPECT_TRUE(struck || outcome == whole) << outcome;
      target = subject_ != nullptr ? subject_ : device;
      if (!f.opens) expect_no_lost_answer(target, codes_since(before), listed);
      if (outcome != whole && target != nullptr)
        EXPECT_FALSE(errors_of(target).empty()) << "outcome: " << outcome;
      if (f.check && target != nullptr) f.check(target, outcome == whole);
      if (!failed_before && HasFailure()) break;  // one failing n tells the story
    }
    printf("%s: %ld allocations, %ld failed in turn\n", f.name.c_str(), total, swept);
  }

  // The operation codes of the device's transactions from the first'th on.
  std::vector<uint16_t> codes_since(size_t first) {
    std::vector<uint16_t> codes;
    std::vector<vusb::Transaction> const all = mtp().transactions();
    for (size_t i = first; i < all.size(); i++) codes.push_back(all[i].code);
    return codes;
  }

  // The device and the library's listings agree.
  void expect_in_step(TARVO_mtpdevice_t *device) {
    EXPECT_EQ(described(library_view(device)), described(device_view(mtp())))
        << "the library's listings, then the device";
  }

  TARVO_track_t *track_ = nullptr;
  TARVO_file_t *file_ = nullptr;
  TARVO_folder_t *folder_ = nullptr;
  TARVO_playlist_t *playlist_ = nullptr;
  TARVO_album_t *album_ = nullptr;
  std::vector<TARVO_filesampledata_t *> samples_;
  // A device the operation opened, and the raw devices it was opened from.
  TARVO_mtpdevice_t *subject_ = nullptr;
  TARVO_raw_device_t *raw_ = nullptr;
};

// ---- sends ----

TEST_F(OperationSweepTest, Sends) {
  char dir_template[] = "/tmp/tarvo-alloc-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string const source = std::string(dir_template) + "/new.mp3";
  std::string const content(3000, 's');
  FILE *f = fopen(source.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(content.c_str(), f);
  fclose(f);

  // The records of new.mp3 as a file and as a track (made by the library, so before the
  // failures).
  auto prepare = [&](vusb::MtpConfig cfg, uint32_t flags = 0) {
    return [&, cfg, flags] {
      TARVO_mtpdevice_t *device = fresh(cfg, flags);
      track_ = TARVO_new_track_t();
      track_->filename = strdup("new.mp3");
      track_->title = strdup("New");
      track_->artist = strdup("Band");
      track_->album = strdup("Tides");
      track_->tracknumber = 3;
      track_->filesize = content.size();
      track_->filetype = TARVO_FILETYPE_MP3;
      track_->parent_id = 1;
      file_ = TARVO_new_file_t();
      file_->filename = strdup("new.mp3");
      file_->filesize = content.size();
      file_->filetype = TARVO_FILETYPE_MP3;
      file_->parent_id = 1;
      return device;
    };
  };
  // Sends new.mp3 as a file or a track, from the path or a descriptor.
  auto send = [&](bool track, bool by_fd) {
    return [&, track, by_fd](TARVO_mtpdevice_t *device) {
      int fd = by_fd ? ::open(source.c_str(), O_RDONLY) : -1;
      int r;
      uint32_t id;
      if (track) {
        r = by_fd ? TARVO_Send_Track_From_File_Descriptor(device, fd, track_, nullptr, nullptr)
                  : TARVO_Send_Track_From_File(device, source.c_str(), track_, nullptr, nullptr);
        id = track_->item_id;
      } else {
        r = by_fd ? TARVO_Send_File_From_File_Descriptor(device, fd, file_, nullptr, nullptr)
                  : TARVO_Send_File_From_File(device, source.c_str(), file_, nullptr, nullptr);
        id = file_->item_id;
      }
      if (fd >= 0) close(fd);
      return "r=" + std::to_string(r) + (r == 0 && id != 0 ? " id" : "");
    };
  };
  auto check = [&](bool track) {
    return [&, track](TARVO_mtpdevice_t *device, bool whole) {
      EXPECT_EQ(read_file(source), content) << "the local file is untouched";
      uint32_t const id = track ? track_->item_id : file_->item_id;
      if (whole) {
        vusb::Object const *o = mtp().object(id);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->size, content.size());
        EXPECT_EQ(o->parent, 1u);
        if (track) EXPECT_EQ(o->text(prop::NAME), "New");
      }
      // A failed send leaves no object, or one the listings show.
      expect_in_step(device);
    };
  };
  for (bool track : {false, true}) {
    for (bool by_fd : {false, true}) {
      std::string const name = std::string(track ? "track" : "file") + (by_fd ? "_fd" : "_path");
      sweep({name, prepare(library_player()), send(track, by_fd), check(track), "r=0 id"});
    }
  }
  // Devices without SendObjectPropList announce with an ObjectInfo.
  vusb::MtpConfig info_only = library_player();
  info_only.quirks.unsupported_operations = {PTP_OC_MTP_SendObjectPropList};
  sweep({"file_by_objectinfo", prepare(info_only), send(false, false), check(false), "r=0 id"});
  // Devices whose property lists cannot be trusted keep no property cache.
  sweep({"track_without_property_cache",
         prepare(library_player(), DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST), send(true, false),
         check(true), "r=0 id"});
  unlink(source.c_str());
  rmdir(dir_template);
}

// ---- metadata and names ----

TEST_F(OperationSweepTest, TrackMetadata) {
  auto run = [&](TARVO_mtpdevice_t *device) {
    replace(&track_->title, "Other song");
    replace(&track_->artist, "Other band");
    track_->rating = 80;
    return "r=" + std::to_string(TARVO_Update_Track_Metadata(device, track_));
  };
  auto check = [&](TARVO_mtpdevice_t *device, bool whole) {
    if (whole) EXPECT_EQ(mtp().object(2)->text(prop::NAME), "Other song");
    // What the library reads back is what the device holds.
    TARVO_track_t *back = TARVO_Get_Trackmetadata(device, 2);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(text_of(back->title), mtp().object(2)->text(prop::NAME));
    EXPECT_EQ(text_of(back->artist), mtp().object(2)->text(prop::ARTIST));
    TARVO_destroy_track_t(back);
    expect_in_step(device);
  };
  // All properties in one list, and one at a time.
  for (uint32_t flags : {0u, static_cast<uint32_t>(DEVICE_FLAG_NO_SETOBJPROPLIST)}) {
    auto prepare = [&, flags] {
      TARVO_mtpdevice_t *device = fresh(library_player(), flags);
      track_ = TARVO_Get_Trackmetadata(device, 2);
      EXPECT_NE(track_, nullptr);
      return device;
    };
    sweep({flags ? "one_by_one" : "proplist", prepare, run, check, "r=0"});
  }
}

// Track records carry every text the device holds, from the property cache or read one by one.
TEST_F(OperationSweepTest, TrackRecords) {
  auto texts = [](TARVO_track_t const *t) {
    return text_of(t->filename) + ":" + text_of(t->title) + ":" + text_of(t->artist);
  };
  auto run = [&](TARVO_mtpdevice_t *device) {
    std::string out;
    TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
    while (tracks != nullptr) {
      TARVO_track_t *next = tracks->next;
      out += texts(tracks) + " ";
      TARVO_destroy_track_t(tracks);
      tracks = next;
    }
    TARVO_track_t *one = TARVO_Get_Trackmetadata(device, 2);
    out += one != nullptr ? texts(one) : "none";
    TARVO_destroy_track_t(one);
    return out;
  };
  for (uint32_t flags : {0u, static_cast<uint32_t>(DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST)}) {
    sweep({flags ? "read_one_by_one" : "from_the_cache",
           [&, flags] { return fresh(library_player(), flags); }, run, nullptr,
           "song.mp3:Song:Band song.mp3:Song:Band"});
  }
}

TEST_F(OperationSweepTest, Renames) {
  struct Case {
    char const *name;
    uint32_t id;
    char const *before;
    char const *after;
    bool folder;
    uint32_t flags;
  };
  Case const cases[] = {
      {"file", 4, "notes.txt", "renamed.txt", false, 0},
      {"folder", 3, "Empty", "Full", true, 0},
      {"file_one_by_one", 4, "notes.txt", "renamed.txt", false, DEVICE_FLAG_NO_SETOBJPROPLIST}};
  for (Case const &c : cases) {
    auto prepare = [&] {
      TARVO_mtpdevice_t *device = fresh(library_player(), c.flags);
      if (c.folder) {
        folder_ = TARVO_new_folder_t();
        folder_->folder_id = c.id;
        folder_->storage_id = kStorage;
        folder_->name = strdup(c.before);
      } else {
        file_ = TARVO_Get_Filemetadata(device, c.id);
        EXPECT_NE(file_, nullptr);
      }
      return device;
    };
    auto run = [&](TARVO_mtpdevice_t *device) {
      int const r = c.folder ? TARVO_Set_Folder_Name(device, folder_, c.after)
                             : TARVO_Set_File_Name(device, file_, c.after);
      return "r=" + std::to_string(r) + " " + text_of(c.folder ? folder_->name : file_->filename);
    };
    auto check = [&](TARVO_mtpdevice_t *device, bool whole) {
      if (whole) EXPECT_EQ(mtp().object(c.id)->name_utf8(), c.after);
      expect_in_step(device);
    };
    sweep({c.name, prepare, run, check, std::string("r=0 ") + c.after});
  }
  // By ID alone.
  sweep({"object_filename", [&] { return fresh(library_player()); },
         [](TARVO_mtpdevice_t *device) {
           return "r=" + std::to_string(TARVO_Set_Object_Filename(device, 2, "tune.mp3"));
         },
         [&](TARVO_mtpdevice_t *device, bool) { expect_in_step(device); }, "r=0"});
}

TEST_F(OperationSweepTest, CreateFolder) {
  auto run = [](TARVO_mtpdevice_t *device) {
    char name[] = "Fresh";
    uint32_t const id = TARVO_Create_Folder(device, name, 1, 0);
    return std::string(id != 0 ? "created" : "failed");
  };
  auto check = [&](TARVO_mtpdevice_t *device, bool whole) {
    if (whole) EXPECT_NE(mtp().find("Fresh", 1), nullptr);
    expect_in_step(device);
  };
  sweep({"create_folder", [&] { return fresh(library_player()); }, run, check, "created"});
  // Announced with an ObjectInfo where the device takes no property list.
  vusb::MtpConfig info_only = library_player();
  info_only.quirks.unsupported_operations = {PTP_OC_MTP_SendObjectPropList};
  sweep({"create_folder_by_objectinfo", [&] { return fresh(info_only); }, run, check, "created"});
}

// ---- the phone extensions ----

TEST_F(OperationSweepTest, PhoneExtensions) {
  auto prepare = [&] { return fresh(library_player()); };
  auto in_step = [&](TARVO_mtpdevice_t *device, bool) { expect_in_step(device); };
  // A read into a buffer of the library's, which grows as the bytes come.
  sweep({"partial_read", prepare,
         [](TARVO_mtpdevice_t *device) {
           unsigned char *data = nullptr;
           unsigned int size = 0;
           int const r = TARVO_Get_Partial_Object(device, 2, 10, 5000, &data, &size);
           free(data);
           return "r=" + std::to_string(r) + " " + std::to_string(size);
         },
         nullptr, "r=0 2990"});
  sweep({"edit", prepare,
         [](TARVO_mtpdevice_t *device) {
           unsigned char const bytes[3] = {1, 2, 3};
           int r = TARVO_Begin_Edit_Object(device, 4);
           if (r == 0) r = TARVO_Send_Partial_Object(device, 4, 20, bytes, 3);
           if (r == 0) r = TARVO_Truncate_Object(device, 4, 21);
           int const end = TARVO_End_Edit_Object(device, 4);
           return "r=" + std::to_string(r) + " " + std::to_string(end);
         },
         in_step, "r=0 0"});
  sweep({"move_folder", prepare,
         [](TARVO_mtpdevice_t *device) {
           return "r=" + std::to_string(TARVO_Move_Object(device, 1, 0, 3));
         },
         in_step, "r=0"});
  sweep({"copy_folder", prepare,
         [](TARVO_mtpdevice_t *device) {
           uint32_t copy = 0;
           return "r=" + std::to_string(TARVO_Copy_Object(device, 1, 0, 3, &copy));
         },
         in_step, "r=0"});
  sweep({"set_modified", prepare,
         [](TARVO_mtpdevice_t *device) {
           int const r = TARVO_Set_Object_Modified(device, 4, 1600000000);
           time_t modified = 0;
           TARVO_Get_Object_Times(device, 4, &modified, nullptr);
           return "r=" + std::to_string(r) + " " + std::to_string(modified);
         },
         in_step, "r=0 1600000000"});
  sweep({"empty_file",
         [&] {
           TARVO_mtpdevice_t *device = prepare();
           file_ = TARVO_new_file_t();
           file_->filename = strdup("empty.txt");
           file_->filetype = TARVO_FILETYPE_TEXT;
           return device;
         },
         [&](TARVO_mtpdevice_t *device) {
           return "r=" + std::to_string(TARVO_Send_Empty_File(device, file_));
         },
         in_step, "r=0"});
}

// ---- playlists and albums ----

TEST_F(OperationSweepTest, PlaylistsAndAlbums) {
  auto check = [&](TARVO_mtpdevice_t *device, bool) {
    // A list that failed is either gone from the device, or the entry names what stayed.
    vusb::Object const *road = mtp().find("Road.pla");
    if (road == nullptr) road = mtp().find("Road.alb");
    if (road != nullptr && !any_entry_with(device, "could not delete"))
      EXPECT_TRUE(playlist_ == nullptr || playlist_->playlist_id == road->handle ||
                  album_ == nullptr || album_->album_id == road->handle);
    expect_in_step(device);
    expect_lists_in_step(device, mtp());
  };
  auto prepare = [&] { return fresh(library_player()); };
  sweep({"create_playlist",
         [&] {
           TARVO_mtpdevice_t *device = prepare();
           playlist_ = new_playlist("Road", {2, 4});
           return device;
         },
         [&](TARVO_mtpdevice_t *device) {
           int const r = TARVO_Create_New_Playlist(device, playlist_);
           return "r=" + std::to_string(r) + (playlist_->playlist_id != 0 ? " id" : "");
         },
         check, "r=0 id"});
  sweep({"update_playlist",
         [&] {
           TARVO_mtpdevice_t *device = prepare();
           playlist_ = TARVO_Get_Playlist(device, 5);
           EXPECT_NE(playlist_, nullptr);
           return device;
         },
         [&](TARVO_mtpdevice_t *device) {
           set_tracks(&playlist_->tracks, &playlist_->no_tracks, {4, 2});
           replace(&playlist_->name, "Mix two");
           return "r=" + std::to_string(TARVO_Update_Playlist(device, playlist_));
         },
         check, "r=0"});
  sweep({"create_album",
         [&] {
           TARVO_mtpdevice_t *device = prepare();
           album_ = TARVO_new_album_t();
           album_->name = strdup("Road");
           album_->artist = strdup("Band");
           album_->genre = strdup("Rock");
           set_tracks(&album_->tracks, &album_->no_tracks, {2});
           return device;
         },
         [&](TARVO_mtpdevice_t *device) {
           int const r = TARVO_Create_New_Album(device, album_);
           return "r=" + std::to_string(r) + (album_->album_id != 0 ? " id" : "");
         },
         check, "r=0 id"});
  sweep({"update_album",
         [&] {
           TARVO_mtpdevice_t *device = prepare();
           album_ = TARVO_Get_Album(device, 6);
           EXPECT_NE(album_, nullptr);
           return device;
         },
         [&](TARVO_mtpdevice_t *device) {
           set_tracks(&album_->tracks, &album_->no_tracks, {2, 4});
           replace(&album_->name, "Tides two");
           return "r=" + std::to_string(TARVO_Update_Album(device, album_));
         },
         check, "r=0"});
  // The listings read every list's references.
  sweep({"list_playlists_and_albums", prepare,
         [](TARVO_mtpdevice_t *device) {
           std::string out;
           TARVO_playlist_t *pl = TARVO_Get_Playlist_List(device);
           while (pl != nullptr) {
             TARVO_playlist_t *next = pl->next;
             out += text_of(pl->name) + ":" + joined(pl->tracks, pl->no_tracks) + " ";
             TARVO_destroy_playlist_t(pl);
             pl = next;
           }
           TARVO_album_t *al = TARVO_Get_Album_List(device);
           while (al != nullptr) {
             TARVO_album_t *next = al->next;
             out += text_of(al->name) + ":" + joined(al->tracks, al->no_tracks) + " ";
             TARVO_destroy_album_t(al);
             al = next;
           }
           return out;
         },
         nullptr, "Mix:2 Tides:2 "});
}

TEST_F(OperationSweepTest, SplPlaylists) {
  auto prepare = [&] { return fresh(spl_player(), DEVICE_FLAG_SPL_PLAYLISTS_V1); };
  auto check = [&](TARVO_mtpdevice_t *device, bool) { expect_in_step(device); };
  sweep({"read_spl", prepare,
         [](TARVO_mtpdevice_t *device) {
           TARVO_playlist_t *pl = TARVO_Get_Playlist(device, 7);
           if (pl == nullptr) return std::string("none");
           std::string const out = text_of(pl->name) + ":" + joined(pl->tracks, pl->no_tracks);
           TARVO_destroy_playlist_t(pl);
           return out;
         },
         nullptr, "Favourites:2"});
  sweep({"create_spl",
         [&] {
           TARVO_mtpdevice_t *device = prepare();
           playlist_ = new_playlist("Road", {2});
           playlist_->parent_id = 1;
           return device;
         },
         [&](TARVO_mtpdevice_t *device) {
           int const r = TARVO_Create_New_Playlist(device, playlist_);
           return "r=" + std::to_string(r) + (playlist_->playlist_id != 0 ? " id" : "");
         },
         check, "r=0 id"});
  sweep({"update_spl",
         [&] {
           TARVO_mtpdevice_t *device = prepare();
           playlist_ = TARVO_Get_Playlist(device, 7);
           EXPECT_NE(playlist_, nullptr);
           return device;
         },
         [&](TARVO_mtpdevice_t *device) {
           set_tracks(&playlist_->tracks, &playlist_->no_tracks, {2, 4});
           replace(&playlist_->name, "Best");
           return "r=" + std::to_string(TARVO_Update_Playlist(device, playlist_));
         },
         check, "r=0"});
}

// ---- samples ----

TEST_F(OperationSweepTest, Samples) {
  std::vector<char> const bytes(1000, 'j');
  auto new_sample = [&] {
    TARVO_filesampledata_t *s = TARVO_new_filesampledata_t();
    s->filetype = TARVO_FILETYPE_JPEG;
    s->width = 300;
    s->height = 200;
    s->size = bytes.size();
    s->data = static_cast<char *>(malloc(bytes.size()));
    memcpy(s->data, bytes.data(), bytes.size());
    samples_.push_back(s);
    return s;
  };
  auto prepare = [&] { return fresh(library_player()); };
  sweep({"send_sample",
         [&] {
           TARVO_mtpdevice_t *device = prepare();
           new_sample();
           return device;
         },
         [&](TARVO_mtpdevice_t *device) {
           return "r=" +
                  std::to_string(TARVO_Send_Representative_Sample(device, 6, samples_.back()));
         },
         [&](TARVO_mtpdevice_t *, bool whole) {
           vusb::Value const *data = mtp().object(6)->property(prop::SAMPLE_DATA);
           if (whole) {
             ASSERT_NE(data, nullptr);
             EXPECT_EQ(data->array.size(), bytes.size());
           }
         },
         "r=0"});
  sweep({"get_sample",
         [&] {
           TARVO_mtpdevice_t *device = prepare();
           EXPECT_EQ(TARVO_Send_Representative_Sample(device, 6, new_sample()), 0);
           samples_.push_back(TARVO_new_filesampledata_t());
           return device;
         },
         [&](TARVO_mtpdevice_t *device) {
           TARVO_filesampledata_t *back = samples_.back();
           int const r = TARVO_Get_Representative_Sample(device, 6, back);
           bool const same = back->size == bytes.size() && back->data != nullptr &&
                             memcmp(back->data, bytes.data(), bytes.size()) == 0;
           return "r=" + std::to_string(r) + (same ? " same" : "") + " " +
                  std::to_string(back->width) + "x" + std::to_string(back->height);
         },
         nullptr, "r=0 same 300x200"});
  sweep({"sample_format", prepare,
         [&](TARVO_mtpdevice_t *device) {
           TARVO_filesampledata_t *s = nullptr;
           int const r = TARVO_Get_Representative_Sample_Format(device, TARVO_FILETYPE_MP3, &s);
           if (s != nullptr) samples_.push_back(s);
           return "r=" + std::to_string(r) + (s != nullptr ? " described" : "");
         },
         nullptr, "r=0 described"});
}

// ---- device properties ----

TEST_F(OperationSweepTest, DeviceProperties) {
  using Text = char *(*)(TARVO_mtpdevice_t *);
  using Unicode = int (*)(TARVO_mtpdevice_t *, char **);
  auto text = [](Text get) {
    return [get](TARVO_mtpdevice_t *device) {
      char *t = get(device);
      std::string const out = t != nullptr ? t : "(null)";
      free(t);
      return out;
    };
  };
  auto unicode = [](Unicode get) {
    return [get](TARVO_mtpdevice_t *device) {
      char *t = nullptr;
      int const r = get(device, &t);
      std::string const out = "r=" + std::to_string(r) + " " + (t != nullptr ? t : "(null)");
      free(t);
      return out;
    };
  };
  struct Case {
    char const *name;
    std::function<std::string(TARVO_mtpdevice_t *)> run;
    char const *expected;
  };
  std::vector<Case> const cases = {
      {"manufacturer", text(TARVO_Get_Manufacturername), "Tarvo"},
      {"model", text(TARVO_Get_Modelname), "Virtual Player"},
      {"serial", text(TARVO_Get_Serialnumber), "0123456789abcdef"},
      {"version", text(TARVO_Get_Deviceversion), "1.0"},
      {"friendly_name", text(TARVO_Get_Friendlyname), "Player"},
      {"sync_partner", text(TARVO_Get_Syncpartner), "(null)"},
      {"set_friendly_name",
       [](TARVO_mtpdevice_t *device) {
         return "r=" + std::to_string(TARVO_Set_Friendlyname(device, "Box \u00e6"));
       },
       "r=0"},
      {"set_sync_partner",
       [](TARVO_mtpdevice_t *device) {
         return "r=" + std::to_string(TARVO_Set_Syncpartner(device, "Host"));
       },
       "r=0"},
      {"battery",
       [](TARVO_mtpdevice_t *device) {
         uint8_t max = 0, now = 0;
         int const r = TARVO_Get_Batterylevel(device, &max, &now);
         return "r=" + std::to_string(r) + " " + std::to_string(max) + "/" + std::to_string(now);
       },
       "r=0 100/80"},
      {"secure_time", unicode(TARVO_Get_Secure_Time),
       "r=0 <SecureTime>2024-01-01T00:00:00Z</SecureTime>"},
      {"certificate", unicode(TARVO_Get_Device_Certificate),
       "r=0 <Certificate>virtual</Certificate>"},
      {"filetypes",
       [](TARVO_mtpdevice_t *device) {
         uint16_t *types = nullptr;
         uint16_t n = 0;
         int const r = TARVO_Get_Supported_Filetypes(device, &types, &n);
         std::string out = "r=" + std::to_string(r) + " n=" + std::to_string(n);
         free(types);
         return out;
       },
       nullptr},
      {"dump",
       [](TARVO_mtpdevice_t *device) {
         ::testing::internal::CaptureStdout();
         TARVO_Dump_Device_Info(device);
         fflush(stdout);
         return ::testing::internal::GetCapturedStdout();
       },
       nullptr},
  };
  for (Case const &c : cases) {
    // Outcomes that are long or device-made count as expected when a run without failures
    // gives them.
    std::string expected = c.expected != nullptr ? c.expected : "";
    if (c.expected == nullptr) {
      TARVO_mtpdevice_t *device = fresh(library_player());
      ASSERT_NE(device, nullptr);
      expected = c.run(device);
    }
    sweep({c.name, [&] { return fresh(library_player()); }, c.run, nullptr, expected});
  }
}

// ---- opening ----

// The whole-device property list (the way an ordinary open reads this device) under the
// failures, then the listings.
TEST_F(OperationSweepTest, OpenAndListings) {
  vusb::MtpDevice *plugged = nullptr;
  auto prepare = [&]() -> TARVO_mtpdevice_t * {
    free_records();
    restart();
    TARVO_Init();
    plugged = &vusb::plug_mtp(0, library_player());
    int count = 0;
    EXPECT_EQ(TARVO_Detect_Raw_Devices(&raw_, &count), TARVO_ERROR_NONE);
    EXPECT_EQ(count, 1);
    return nullptr;
  };
  auto run = [&](TARVO_mtpdevice_t *) -> std::string {
    subject_ = TARVO_Open_Raw_Device(&raw_[0]);
    if (subject_ == nullptr) return "no device";
    return described(library_view(subject_));
  };
  // Afterwards, with allocation working, the listings show the device as it is.
  auto check = [&](TARVO_mtpdevice_t *device, bool) {
    EXPECT_EQ(described(library_view(device)), described(device_view(*plugged)));
  };
  Family f{"open", prepare, run, check,
           "\n  1 folder Music in 0 size 0\n  2 file song.mp3 in 1 size 3000"
           "\n  3 folder Empty in 0 size 0\n  4 file notes.txt in 0 size 10"
           "\n  5 file Mix.pla in 0 size 0\n  6 file Tides.alb in 0 size 0"};
  f.opens = true;
  sweep(f);
}

// ---- device events ----

// The device's own side adds, renames and removes objects and puts a card in; reading the events
// keeps the cache in step. After a failure the cache is in step once the rest of the events are
// read (or it reads the device again).
TEST_F(OperationSweepTest, Events) {
  auto read_all = [](TARVO_mtpdevice_t *device) {
    std::string out;
    TARVO_event_t e;
    int r;
    while ((r = TARVO_Read_Event(device, 0, &e)) == 0) out += " " + std::to_string(e.code);
    return out + " r=" + std::to_string(r);
  };
  auto prepare = [&] {
    vusb::MtpConfig cfg = library_player();
    cfg.event_queue_limit = 0;
    TARVO_mtpdevice_t *device = fresh(cfg);
    TARVO_event_t e;
    EXPECT_EQ(TARVO_Read_Event(device, 0, &e), 1);
    mtp().add_object(folder(20, "Camera"));
    mtp().add_object(file(21, "photo.jpg", 20, 100, fmt::UNDEFINED));
    mtp().set_object_prop(2, prop::OBJECT_FILE_NAME, vusb::Value::string("tune.mp3"));
    mtp().set_object_prop(2, prop::ARTIST, vusb::Value::string("Other"));
    mtp().remove_object(4);
    vusb::Storage card;
    card.id = 0x00020001;
    mtp().add_storage(card);
    return device;
  };
  auto check = [&](TARVO_mtpdevice_t *device, bool whole) {
    if (!whole) read_all(device);
    expect_in_step(device);
  };
  sweep({"events", prepare, read_all, check, " 16386 16386 16391 51201 16387 16388 r=1"});
}

// ---- the lazy open ----

TEST_F(OperationSweepTest, LazyOpenAndFolderContents) {
  // The device is found without failures; the lazy open and the folder reads run with them.
  auto prepare = [&]() -> TARVO_mtpdevice_t * {
    free_records();
    restart();
    TARVO_Init();
    vusb::plug_mtp(0, library_player());
    int count = 0;
    EXPECT_EQ(TARVO_Detect_Raw_Devices(&raw_, &count), TARVO_ERROR_NONE);
    EXPECT_EQ(count, 1);
    return nullptr;
  };
  auto contents = [](TARVO_mtpdevice_t *device, uint32_t parent) {
    TARVO_file_t *files = nullptr;
    TARVO_folder_t *folders = nullptr;
    int const r = TARVO_Get_Folder_Contents(device, kStorage, parent, &files, &folders);
    std::string out = "r=" + std::to_string(r);
    for (TARVO_folder_t *f = folders; f != nullptr; f = f->sibling)
      out += " [" + text_of(f->name) + "]";
    TARVO_destroy_folder_t(folders);
    while (files != nullptr) {
      TARVO_file_t *next = files->next;
      out += " " + text_of(files->filename) + ":" + std::to_string(files->filesize);
      TARVO_destroy_file_t(files);
      files = next;
    }
    return out;
  };
  auto run = [&](TARVO_mtpdevice_t *) -> std::string {
    subject_ = TARVO_Open_Raw_Device_Lazy(&raw_[0]);
    if (subject_ == nullptr) return "no device";
    return contents(subject_, 0) + " |" + contents(subject_, 1);
  };
  Family f{"lazy_open", prepare, run, nullptr,
           "r=0 [Music] [Empty] notes.txt:10 Mix.pla:0 Tides.alb:0 |r=0 song.mp3:3000"};
  f.opens = true;
  sweep(f);
}
}  // namespace
}  // namespace tarvo::test
