// The calls that write to the device, against a device that fails the questions they must ask
// before writing (the supported properties of a format, a property's description) in every way
// a device fails: refused, a stalled pipe, no answer, a garbled response, a data phase without
// its dataset. Each such call fails with an entry and leaves the device as it was: no new
// object, no changed property. The session stays in step: the same call works once the device
// answers again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "session_support.h"
#include "transfer_support.h"

namespace tarvo::test {
namespace {

namespace fmt = vusb::fmt;
namespace prop = vusb::prop;

constexpr uint16_t kGetObjectPropsSupported = 0x9801, kGetObjectPropDesc = 0x9802;
constexpr uint32_t kMusic = 1, kTrack = 2, kPlaylist = 3, kAlbum = 4, kNotes = 5;

// A player with a tagged track, a playlist and an album in Music, and a text file; with
// property lists, or with only the one-at-a-time operations.
vusb::MtpConfig write_player(bool lists) {
  vusb::NewObject track = file(kTrack, "song.mp3", kMusic, 3000);
  track.props = {{prop::NAME, vusb::Value::string("Song")},
                 {prop::ARTIST, vusb::Value::string("Someone")},
                 {prop::GENRE, vusb::Value::string("Folk")}};
  vusb::NewObject pl;
  pl.handle = kPlaylist;
  pl.parent = kMusic;
  pl.format = fmt::PLAYLIST;
  pl.name = "Mix.pla";
  pl.props = {{prop::NAME, vusb::Value::string("Mix")}};
  pl.references = {kTrack};
  vusb::NewObject al;
  al.handle = kAlbum;
  al.parent = kMusic;
  al.format = fmt::ALBUM;
  al.name = "Best.alb";
  al.props = {{prop::NAME, vusb::Value::string("Best")},
              {prop::ARTIST, vusb::Value::string("Someone")}};
  al.references = {kTrack};
  vusb::MtpConfig cfg;
  cfg.formats = vusb::default_formats();
  cfg.objects = {folder(kMusic, "Music"), track, pl, al,
                 file(kNotes, "notes.txt", 0, 40, fmt::TEXT)};
  // SendObjectPropList and SetObjPropList, and GetObjPropList so that the properties are read
  // one at a time too.
  if (!lists) cfg.quirks.unsupported_operations = {0x9808, 0x9806, 0x9805};
  return cfg;
}

// Everything the device holds: each object's name, parent, size, properties and references.
std::map<uint32_t, std::string> device_state(vusb::MtpDevice &m) {
  std::map<uint32_t, std::string> out;
  for (uint32_t h : m.handles()) {
    vusb::Object const *o = m.object(h);
    std::string s =
        o->name_utf8() + "|" + std::to_string(o->parent) + "|" + std::to_string(o->size) + "|";
    for (auto const &[code, v] : o->props) {
      // The modification stamp is the one property a refused write may still have set.
      if (code == prop::DATE_MODIFIED) continue;
      s += std::to_string(code) + "=" + (v.type == vusb::dt::STR ? v.text() : std::to_string(v.u)) +
           ";";
    }
    for (uint32_t r : o->references) s += "r" + std::to_string(r);
    out[h] = s;
  }
  return out;
}

// One writing call; its result in the function's own convention of failure (-1 for all here).
struct Write {
  char const *name;
  std::function<int(TARVO_mtpdevice_t *)> run;
};

int send_track(TARVO_mtpdevice_t *d) {
  FeedThread feed(3, 1000);
  TARVO_track_t t;
  memset(&t, 0, sizeof t);
  t.filename = const_cast<char *>("new.mp3");
  t.filesize = 1000;
  t.filetype = TARVO_FILETYPE_MP3;
  t.title = const_cast<char *>("New");
  t.genre = const_cast<char *>("Rock");
  return TARVO_Send_Track_From_File_Descriptor(d, feed.fd(), &t, nullptr, nullptr);
}

int send_file(TARVO_mtpdevice_t *d) {
  FeedThread feed(4, 1000);
  TARVO_file_t f;
  memset(&f, 0, sizeof f);
  f.filename = const_cast<char *>("new.txt");
  f.filesize = 1000;
  f.filetype = TARVO_FILETYPE_TEXT;
  return TARVO_Send_File_From_File_Descriptor(d, feed.fd(), &f, nullptr, nullptr);
}

int update_track(TARVO_mtpdevice_t *d) {
  TARVO_track_t t;
  memset(&t, 0, sizeof t);
  t.item_id = kTrack;
  t.filetype = TARVO_FILETYPE_MP3;
  t.title = const_cast<char *>("Other");
  t.genre = const_cast<char *>("Jazz");
  return TARVO_Update_Track_Metadata(d, &t);
}

int create_playlist(TARVO_mtpdevice_t *d) {
  TARVO_playlist_t *pl = TARVO_new_playlist_t();
  pl->name = strdup("New List");
  pl->parent_id = kMusic;
  int const r = TARVO_Create_New_Playlist(d, pl);
  TARVO_destroy_playlist_t(pl);
  return r;
}

int create_album(TARVO_mtpdevice_t *d) {
  TARVO_album_t *al = TARVO_new_album_t();
  al->name = strdup("New Album");
  al->artist = strdup("Band");
  al->genre = strdup("Pop");
  al->parent_id = kMusic;
  int const r = TARVO_Create_New_Album(d, al);
  TARVO_destroy_album_t(al);
  return r;
}

int update_playlist(TARVO_mtpdevice_t *d) {
  TARVO_playlist_t *pl = TARVO_Get_Playlist(d, kPlaylist);
  if (pl == nullptr) return -1;
  free(pl->name);
  pl->name = strdup("Renamed Mix");
  int const r = TARVO_Update_Playlist(d, pl);
  TARVO_destroy_playlist_t(pl);
  return r;
}

int update_album(TARVO_mtpdevice_t *d) {
  TARVO_album_t *al = TARVO_Get_Album(d, kAlbum);
  if (al == nullptr) return -1;
  free(al->artist);
  al->artist = strdup("Somebody Else");
  int const r = TARVO_Update_Album(d, al);
  TARVO_destroy_album_t(al);
  return r;
}

int rename_file(TARVO_mtpdevice_t *d) {
  return TARVO_Set_Object_Filename(d, kNotes, "renamed.txt");
}

int replace_track(TARVO_mtpdevice_t *d) {
  FeedThread feed(5, 1000);
  TARVO_track_t t;
  memset(&t, 0, sizeof t);
  t.filesize = 1000;
  t.filetype = TARVO_FILETYPE_MP3;
  int const r =
      TARVO_Replace_Track_From_File_Descriptor(d, kTrack, feed.fd(), &t, nullptr, nullptr);
  free(t.artist);  // filled from the old track
  free(t.genre);
  free(t.title);
  return r;
}

Write const kWrites[] = {
    {"SendTrack", send_track},       {"SendFile", send_file},
    {"UpdateTrack", update_track},   {"CreatePlaylist", create_playlist},
    {"CreateAlbum", create_album},   {"UpdatePlaylist", update_playlist},
    {"UpdateAlbum", update_album},   {"RenameFile", rename_file},
    {"ReplaceTrack", replace_track},
};

struct Failure {
  char const *name;
  vusb::Fault::Action action;
  uint16_t operation;
};

Failure const kFailures[] = {
    {"SupportedRefused", vusb::Fault::kRefuse, kGetObjectPropsSupported},
    {"SupportedStalled", vusb::Fault::kStall, kGetObjectPropsSupported},
    {"SupportedTimedOut", vusb::Fault::kTimeout, kGetObjectPropsSupported},
    {"SupportedGarbled", vusb::Fault::kRawResponse, kGetObjectPropsSupported},
    {"SupportedEmpty", vusb::Fault::kMalformed, kGetObjectPropsSupported},
    {"DescriptionRefused", vusb::Fault::kRefuse, kGetObjectPropDesc},
    {"DescriptionStalled", vusb::Fault::kStall, kGetObjectPropDesc},
    {"DescriptionTimedOut", vusb::Fault::kTimeout, kGetObjectPropDesc},
    {"DescriptionGarbled", vusb::Fault::kRawResponse, kGetObjectPropDesc},
    {"DescriptionEmpty", vusb::Fault::kMalformed, kGetObjectPropDesc},
};

using Case = std::tuple<Write, Failure, bool>;

class DescriptionFaultTest : public SessionTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
  }
};

TEST_P(DescriptionFaultTest, FailsBeforeWritingAndLeavesTheDeviceAsItWas) {
  Write const &write = std::get<0>(GetParam());
  Failure const &failure = std::get<1>(GetParam());
  bool const lists = std::get<2>(GetParam());
  TARVO_mtpdevice_t *device = open(write_player(lists));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  std::map<uint32_t, std::string> const before = device_state(mtp());
  vusb::Fault f;
  f.action = failure.action;
  f.operation = failure.operation;
  f.times = 0;
  if (f.action == vusb::Fault::kRawResponse) f.payload = {1, 2, 3};
  mtp().add_fault(f);
  uint64_t const asked = mtp().transaction_count();
  size_t const seen = mtp().transactions().size();
  int const r = write.run(device);
  // A call that needs no such question before it writes (a file announced by its ObjectInfo)
  // is not concerned.
  bool const asked_first = [&] {
    std::vector<vusb::Transaction> const all = mtp().transactions();
    for (size_t i = seen; i < all.size(); i++) {
      uint16_t const code = all[i].code;
      if (code == failure.operation) return true;
      if (code == 0x100c || code == 0x100d || code == 0x9808 || code == 0x9806 || code == 0x9804)
        return false;
    }
    return false;
  }();
  if (!asked_first) return;
  EXPECT_EQ(r, -1);
  EXPECT_FALSE(errors_of(device).empty());
  EXPECT_EQ(device_state(mtp()), before) << mtp().transaction_count() - asked << " transactions";
  // In step: once the device answers, the same call works.
  mtp().clear_faults();
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(write.run(device), 0) << ::testing::PrintToString(errors_of(device));
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptionFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kWrites),
                                            ::testing::ValuesIn(kFailures),
                                            ::testing::Values(true, false)),
                         [](auto const &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name +
                                  (std::get<2>(info.param) ? "Lists" : "OneByOne");
                         });

// ---- writes whose answer is lost ----

// A write of one property (of an object, or of the device) whose answer goes missing: the
// device is asked what it holds, and the call reports that, with an entry either way.
struct Lost {
  char const *name;
  uint16_t operation;
  std::function<int(TARVO_mtpdevice_t *)> run;
  std::function<std::string(vusb::MtpDevice &)> held;  // the value the write is about
  std::string before, after;
  // What it holds when the command never arrived: an update written one property at a time
  // goes on with its other properties (the first write, the modification stamp, is the lost
  // one), a single write leaves the old value.
  std::string never_arrived;
};

int set_friendly_name(TARVO_mtpdevice_t *d) {
  return TARVO_Set_Friendlyname(d, "Kitchen");
}

int set_sync_partner(TARVO_mtpdevice_t *d) {
  return TARVO_Set_Syncpartner(d, "Laptop");
}

int send_sample(TARVO_mtpdevice_t *d) {
  TARVO_filesampledata_t *s = TARVO_new_filesampledata_t();
  s->filetype = TARVO_FILETYPE_JPEG;
  s->size = 4;
  s->data = static_cast<char *>(malloc(4));
  memcpy(s->data, "JPEG", 4);
  s->width = 10;
  s->height = 10;
  int const r = TARVO_Send_Representative_Sample(d, kAlbum, s);
  TARVO_destroy_filesampledata_t(s);
  return r;
}

std::string device_text(vusb::MtpDevice &m, uint16_t code) {
  vusb::DeviceProp const *p = m.device_prop(code);
  return p != nullptr ? p->current.text() : "(none)";
}

std::string object_text(vusb::MtpDevice &m, uint32_t h, uint16_t code) {
  return m.object(h)->text(code);
}

std::string sample_of(vusb::MtpDevice &m) {
  vusb::Value const *v = m.object(kAlbum)->property(prop::SAMPLE_DATA);
  if (v == nullptr) return "(none)";
  return std::string(v->array.begin(), v->array.end());
}

Lost const kLost[] = {
    {"TrackTitleOneByOne", 0x9804, update_track,
     [](vusb::MtpDevice &m) { return object_text(m, kTrack, prop::NAME); }, "Song", "Other",
     "Other"},
    {"PlaylistNameOneByOne", 0x9804, update_playlist,
     [](vusb::MtpDevice &m) { return object_text(m, kPlaylist, prop::NAME); }, "Mix", "Renamed Mix",
     "Renamed Mix"},
    {"FriendlyName", 0x1016, set_friendly_name,
     [](vusb::MtpDevice &m) { return device_text(m, prop::FRIENDLY_NAME); }, "Player", "Kitchen",
     "Player"},
    {"SyncPartner", 0x1016, set_sync_partner,
     [](vusb::MtpDevice &m) { return device_text(m, prop::SYNCHRONIZATION_PARTNER); }, "", "Laptop",
     ""},
    {"Sample", 0x9804, send_sample, sample_of, "(none)", "JPEG", "(none)"},
};

class LostAnswerTest : public SessionTest,
                       public ::testing::WithParamInterface<std::tuple<Lost, bool>> {};

// With the command carried out (its answer timed out), the call succeeds; with the command
// never arriving (the pipe to the device stalls), it fails; the device holds what the call says.
TEST_P(LostAnswerTest, TheDeviceIsAskedWhatItHolds) {
  Lost const &c = std::get<0>(GetParam());
  bool const carried_out = std::get<1>(GetParam());
  vusb::MtpConfig cfg = write_player(false);
  cfg.device_props = vusb::default_device_props();
  TARVO_mtpdevice_t *device = open(std::move(cfg));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  ASSERT_EQ(c.held(mtp()), c.before);
  vusb::Fault f;
  f.action = carried_out ? vusb::Fault::kTimeout : vusb::Fault::kStall;
  if (!carried_out) f.endpoint = 0x02;  // the command does not get through
  f.operation = c.operation;
  mtp().add_fault(f);
  int const r = c.run(device);
  EXPECT_EQ(c.held(mtp()), carried_out ? c.after : c.never_arrived);
  EXPECT_EQ(r, carried_out ? 0 : -1) << ::testing::PrintToString(errors_of(device));
  Errors const errs = errors_of(device);
  bool settled = false;
  for (auto const &e : errs)
    settled = settled ||
              e.second.find(carried_out ? "answer was lost, but the object holds the new"
                                          " value"
                                        : "answer was lost, and the object keeps its old "
                                          "value") != std::string::npos ||
              e.second.find(carried_out ? "answer was lost, but the device holds the new value"
                                        : "answer was lost, and the device keeps its old value") !=
                  std::string::npos;
  EXPECT_TRUE(settled) << ::testing::PrintToString(errs);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostAnswerTest,
                         ::testing::Combine(::testing::ValuesIn(kLost), ::testing::Bool()),
                         [](auto const &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "CarriedOut" : "NeverArrived");
                         });

// ---- a send whose read-back fails ----

// Every byte of a send arrived and the device took them; reading the new object back
// (GetObjectInfo, its property list) then fails once. The send succeeds, the record names the
// object, and the next listing lists it whole.
class ReadBackTest
    : public SessionTest,
      public ::testing::WithParamInterface<std::tuple<vusb::Fault::Action, uint16_t, bool>> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
  }
};

TEST_P(ReadBackTest, TheSendSucceedsAndTheNextListingHasTheObject) {
  auto const [action, operation, lists] = GetParam();
  TARVO_mtpdevice_t *device = open(write_player(lists));
  ASSERT_NE(device, nullptr);
  vusb::Fault f;
  f.action = action;
  f.operation = operation;
  if (action == vusb::Fault::kRawResponse) f.payload = {1, 2, 3};
  mtp().add_fault(f);
  FeedThread feed(6, 1000);
  TARVO_file_t rec;
  memset(&rec, 0, sizeof rec);
  rec.filename = const_cast<char *>("new.txt");
  rec.filesize = 1000;
  rec.filetype = TARVO_FILETYPE_TEXT;
  rec.parent_id = kMusic;
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &rec, nullptr, nullptr), 0)
      << ::testing::PrintToString(errors_of(device));
  ASSERT_NE(rec.item_id, 0u);
  EXPECT_EQ(rec.parent_id, kMusic);
  vusb::Object const *o = mtp().object(rec.item_id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->digest(), vusb::digest_synthetic(6, 1000));
  TARVO_Clear_Errorstack(device);
  bool listed = false;
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (files != nullptr) {
    if (files->item_id == rec.item_id) {
      listed = true;
      EXPECT_STREQ(files->filename, "new.txt");
      EXPECT_EQ(files->filesize, 1000u);
      EXPECT_EQ(files->parent_id, kMusic);
    }
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  EXPECT_TRUE(listed);
}

std::string read_back_name(
    ::testing::TestParamInfo<std::tuple<vusb::Fault::Action, uint16_t, bool>> const &info) {
  static char const *const names[] = {"Stall",     "Timeout",   "Disconnect", "Busy",    "Refuse",
                                      "ShortData", "Malformed", "LongData",   "RawData", "Garbled"};
  return std::string(names[std::get<0>(info.param)]) +
         (std::get<1>(info.param) == 0x1008 ? "ObjectInfo" : "PropList") +
         (std::get<2>(info.param) ? "Lists" : "OneByOne");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBackTest,
    ::testing::Combine(::testing::Values(vusb::Fault::kTimeout, vusb::Fault::kStall,
                                         vusb::Fault::kRefuse, vusb::Fault::kRawResponse),
                       ::testing::Values(uint16_t{0x1008}, uint16_t{0x9805}), ::testing::Bool()),
    read_back_name);

// ---- odd answers to an announcement ----

// An OK answer to SendObjectPropList or SendObjectInfo (of a file or a folder) that carries
// bytes past its parameters, more parameters than a response has, or a length far past its end:
// the library takes the handle the answer carries and never loses track of what it made. An
// answer of another transaction is no answer: the file announced is taken away again (its data
// never went out), the folder is looked for and kept.
struct OddAnswer {
  char const *name;
  size_t params;    // 3, or more
  size_t extra;     // bytes after the parameters
  uint32_t length;  // 0: the container's own
  bool other_transaction;
};

OddAnswer const kOddAnswers[] = {
    {"ExtraBytes", 3, 4, 0, false},
    {"ExtraParameters", 6, 0, 0, false},
    {"AbsurdLength", 3, 0, 0x7fffffff, false},
    {"OtherTransaction", 3, 0, 0, true},
};

std::vector<uint8_t> response(OddAnswer const &a, uint32_t tid, uint32_t handle) {
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(a.length != 0 ? a.length : static_cast<uint32_t>(12 + 4 * a.params + a.extra));
  b.push_back(3);  // response container
  b.push_back(0);
  b.push_back(0x01);  // OK
  b.push_back(0x20);
  u32(a.other_transaction ? tid - 1 : tid);
  uint32_t const params[] = {0x00010001, kMusic, handle, 7, 8, 9};
  for (size_t i = 0; i < a.params; i++) u32(params[i]);
  for (size_t i = 0; i < a.extra; i++) b.push_back(0xab);
  return b;
}

class OddAnswerTest : public SessionTest,
                      public ::testing::WithParamInterface<std::tuple<OddAnswer, bool, bool>> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
  }
};

TEST_P(OddAnswerTest, TheLibraryKeepsTrackOfWhatItMade) {
  OddAnswer const &a = std::get<0>(GetParam());
  bool const lists = std::get<1>(GetParam());
  bool const folder_made = std::get<2>(GetParam());
  TARVO_mtpdevice_t *device = open(write_player(lists));
  ASSERT_NE(device, nullptr);
  // The storage is named and the property descriptions are read, so that the announcement is
  // the next transaction and the object the next handle.
  char warm_name[] = "Warm";
  ASSERT_NE(TARVO_Create_Folder(device, warm_name, kMusic, 0x00010001), 0u);
  if (!folder_made) ASSERT_EQ(send_file(device), 0);
  TARVO_Clear_Errorstack(device);
  uint32_t const tid = mtp().transactions().back().transaction_id + 1;
  uint32_t const handle = mtp().handles().back() + 1;
  vusb::Fault f;
  f.action = vusb::Fault::kRawResponse;
  f.operation = folder_made || !lists ? 0x100c : 0x9808;
  f.payload = response(a, tid, handle);
  mtp().add_fault(f);
  size_t const before = mtp().handles().size();
  uint32_t made = 0;
  if (folder_made) {
    char name[] = "Fresh";
    made = TARVO_Create_Folder(device, name, kMusic, 0x00010001);
  } else {
    FeedThread feed(8, 1000);
    TARVO_file_t rec;
    memset(&rec, 0, sizeof rec);
    rec.filename = const_cast<char *>("fresh.txt");
    rec.filesize = 1000;
    rec.filetype = TARVO_FILETYPE_TEXT;
    rec.parent_id = kMusic;
    rec.storage_id = 0x00010001;
    int const r = TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &rec, nullptr, nullptr);
    EXPECT_EQ(r, a.other_transaction ? -1 : 0) << ::testing::PrintToString(errors_of(device));
    made = rec.item_id;
  }
  bool const kept = folder_made || !a.other_transaction;
  EXPECT_EQ(made, kept ? handle : 0u) << ::testing::PrintToString(errors_of(device));
  EXPECT_EQ(mtp().handles().size(), before + (kept ? 1 : 0));
  // The cache lists exactly what the device holds.
  TARVO_Clear_Errorstack(device);
  std::set<uint32_t> listed;
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (files != nullptr) {
    listed.insert(files->item_id);
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  EXPECT_EQ(TARVO_Find_Folder(tree, handle) != nullptr, folder_made);
  TARVO_destroy_folder_t(tree);
  EXPECT_EQ(listed.count(handle) != 0, kept && !folder_made);
  EXPECT_EQ(errors_of(device), Errors{});
}

INSTANTIATE_TEST_SUITE_P(Cases, OddAnswerTest,
                         ::testing::Combine(::testing::ValuesIn(kOddAnswers), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](auto const &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Lists" : "OneByOne") +
                                  (std::get<2>(info.param) ? "Folder" : "File");
                         });

}  // namespace
}  // namespace tarvo::test
