// Replacing an object with a new one against the virtual device, on devices whose objects are
// files by name and on devices that keep objects apart, announcing by property list or by
// ObjectInfo, opened whole or lazily: what the device holds afterwards, the cache, the tags a
// replaced track keeps, and what every failure on the way leaves.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <tuple>
#include <vector>

#include "session_support.h"
#include "transfer_support.h"

namespace tarvo::test {
namespace {

constexpr uint16_t kSendObjectInfo = 0x100c, kSendObject = 0x100d, kDeleteObject = 0x100b,
                   kSendObjectPropList = 0x9808, kSetObjectPropValue = 0x9804,
                   kSetObjectPropList = 0x9806;
constexpr uint32_t kMusic = 10, kSong = 20, kNotes = 21;
constexpr uint64_t kNewSize = 5000, kNewSeed = 77;

struct Kind {
  char const *name;
  bool by_name;   // objects are files by name
  bool proplist;  // announces and renames with property lists
  bool lazy;
  bool undefined;  // keeps every file as Undefined and describes no other file format
};

Kind const kKinds[] = {
    {"ApartPropList", false, true, false, false},
    {"ApartObjectInfo", false, false, false, false},
    {"ByNamePropList", true, true, false, false},
    {"ByNameObjectInfo", true, false, false, false},
    {"ByNamePropListLazy", true, true, true, false},
    {"ApartObjectInfoLazy", false, false, true, false},
    {"ByNameUndefinedObjectInfo", true, false, false, true},
};

// Music holds a tagged track and a text file; a second file of the same name lies elsewhere.
vusb::MtpConfig music_player(Kind const &k) {
  vusb::MtpConfig cfg;
  cfg.formats = vusb::default_formats();
  cfg.quirks.files_by_name = k.by_name;
  cfg.quirks.files_as_undefined = k.undefined;
  if (k.undefined) {
    cfg.formats = {{vusb::fmt::UNDEFINED, vusb::default_object_props(vusb::fmt::UNDEFINED)},
                   {vusb::fmt::ASSOCIATION, vusb::default_object_props(vusb::fmt::ASSOCIATION)}};
  }
  uint16_t const text = k.undefined ? vusb::fmt::UNDEFINED : vusb::fmt::TEXT;
  if (!k.proplist) cfg.quirks.unsupported_operations = {kSendObjectPropList, kSetObjectPropList};
  vusb::NewObject song =
      file(kSong, "song.mp3", kMusic, 3000, k.undefined ? vusb::fmt::UNDEFINED : vusb::fmt::MP3);
  song.props = {{vusb::prop::NAME, vusb::Value::string("Old Title")},
                {vusb::prop::ARTIST, vusb::Value::string("Old Artist")},
                {vusb::prop::ALBUM_NAME, vusb::Value::string("Old Album")},
                {vusb::prop::TRACK, vusb::Value::integer(vusb::dt::UINT16, 5)}};
  cfg.objects = {folder(kMusic, "Music"), song, file(kNotes, "notes.txt", kMusic, 40, text),
                 file(22, "notes.txt", 0, 40, text)};
  return cfg;
}

class ReplaceTest : public SessionCaseTest<Kind> {
 protected:
  void SetUp() override {
    SessionCaseTest<Kind>::SetUp();
    signal(SIGPIPE, SIG_IGN);
  }

  TARVO_mtpdevice_t *open_kind(vusb::MtpConfig cfg) {
    return GetParam().lazy ? open_lazy(std::move(cfg)) : open(std::move(cfg));
  }

  // The objects of the Music folder on the device, by name.
  std::vector<std::pair<std::string, uint32_t>> in_music() {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (uint32_t h : mtp().handles()) {
      vusb::Object const *o = mtp().object(h);
      if (o->parent == kMusic) out.emplace_back(o->name_utf8(), h);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The file listing's Music entries, by name with their sizes.
  std::vector<std::pair<std::string, uint64_t>> listed_in_music(TARVO_mtpdevice_t *device) {
    std::vector<std::pair<std::string, uint64_t>> out;
    TARVO_file_t *f = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    while (f != nullptr) {
      if (f->parent_id == kMusic) out.emplace_back(f->filename, f->filesize);
      TARVO_file_t *next = f->next;
      TARVO_destroy_file_t(f);
      f = next;
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Replaces an object with kNewSize synthetic bytes as a plain file; item_id in *id.
  int replace_file(TARVO_mtpdevice_t *device, uint32_t old, char const *name, uint32_t *id) {
    FeedThread feed(kNewSeed, kNewSize);
    TARVO_file_t *f = TARVO_new_file_t();
    f->filename = name != nullptr ? strdup(name) : nullptr;
    f->filesize = kNewSize;
    f->filetype = TARVO_FILETYPE_TEXT;
    int const rc =
        TARVO_Replace_File_From_File_Descriptor(device, old, feed.fd(), f, nullptr, nullptr);
    *id = f->item_id;
    TARVO_destroy_file_t(f);
    return rc;
  }
};

INSTANTIATE_TEST_SUITE_P(Kinds, ReplaceTest, ::testing::ValuesIn(kKinds), CaseName());

TEST_P(ReplaceTest, TheFolderHoldsOneWholeObjectOfTheName) {
  TARVO_mtpdevice_t *device = open_kind(music_player(GetParam()));
  ASSERT_NE(device, nullptr);
  uint32_t id = 0;
  ASSERT_EQ(replace_file(device, kNotes, nullptr, &id), 0)
      << ::testing::PrintToString(errors_of(device));
  ASSERT_NE(id, 0u);
  auto const music = in_music();
  ASSERT_EQ(music.size(), 2u) << ::testing::PrintToString(music);
  EXPECT_EQ(music[0].first, "notes.txt");
  EXPECT_EQ(music[0].second, id);
  EXPECT_EQ(music[1].first, "song.mp3");
  vusb::Object const *o = mtp().object(id);
  EXPECT_EQ(o->size, kNewSize);
  EXPECT_EQ(o->digest(), vusb::digest_synthetic(kNewSeed, kNewSize));
  // The file of the same name in another folder is left alone.
  ASSERT_NE(mtp().object(22), nullptr);
  EXPECT_EQ(mtp().object(22)->size, 40u);
  EXPECT_EQ(errors_of(device), Errors{});
  // The cache agrees with the device, and with a fresh open of it.
  auto const listed = listed_in_music(device);
  decltype(listed) const want = {{"notes.txt", kNewSize}, {"song.mp3", 3000}};
  EXPECT_EQ(listed, want);
  release(device);
  TARVO_mtpdevice_t *again = open_plugged();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(listed_in_music(again), want);
}

TEST_P(ReplaceTest, AReplacedTrackKeepsTheTagsItBringsNoneOf) {
  if (GetParam().undefined) GTEST_SKIP() << "the device keeps no tracks";
  TARVO_mtpdevice_t *device = open_kind(music_player(GetParam()));
  ASSERT_NE(device, nullptr);
  FeedThread feed(kNewSeed, kNewSize);
  TARVO_track_t *t = TARVO_new_track_t();
  t->filesize = kNewSize;
  t->filetype = TARVO_FILETYPE_MP3;
  t->title = strdup("New Title");
  ASSERT_EQ(TARVO_Replace_Track_From_File_Descriptor(device, kSong, feed.fd(), t, nullptr, nullptr),
            0)
      << ::testing::PrintToString(errors_of(device));
  vusb::Object const *o = mtp().object(t->item_id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->name_utf8(), "song.mp3");
  EXPECT_EQ(o->parent, kMusic);
  EXPECT_EQ(o->text(vusb::prop::NAME), "New Title");
  EXPECT_EQ(o->text(vusb::prop::ARTIST), "Old Artist");
  EXPECT_EQ(o->text(vusb::prop::ALBUM_NAME), "Old Album");
  EXPECT_EQ(o->property(vusb::prop::TRACK)->u, 5u);
  EXPECT_STREQ(t->artist, "Old Artist");  // the record says what was written
  EXPECT_EQ(t->parent_id, kMusic);
  TARVO_destroy_track_t(t);
  EXPECT_EQ(in_music().size(), 2u);
  EXPECT_EQ(errors_of(device), Errors{});
}

// Each transaction of a replacement fails in turn: the device holds the old object or the new
// one whole, and where the new data stayed, the entry and item_id name it.
struct Step {
  char const *name;
  uint16_t operation;
  bool new_stays;  // the new data is on the device under its temporary name
  bool old_stays;
};

Step const kSteps[] = {
    {"Announcement", 0, false, true},
    {"Data", kSendObject, false, true},
    {"DeleteOfTheOld", kDeleteObject, true, true},
    {"Rename", 1, true, false},
};

TEST_P(ReplaceTest, AFailureAtAnyStepLosesNothing) {
  for (Step const &s : kSteps) {
    SCOPED_TRACE(s.name);
    restart();
    vusb::MtpConfig cfg = music_player(GetParam());
    uint16_t op = s.operation;
    if (op == 0) op = GetParam().proplist ? kSendObjectPropList : kSendObjectInfo;
    if (op == 1) op = GetParam().proplist ? kSetObjectPropList : kSetObjectPropValue;
    cfg.faults = {refuse_always(op)};
    TARVO_mtpdevice_t *device = open_kind(std::move(cfg));
    ASSERT_NE(device, nullptr);
    uint32_t id = 0;
    EXPECT_EQ(replace_file(device, kNotes, nullptr, &id), -1);
    auto const music = in_music();
    std::string temp;
    for (auto const &[name, h] : music)
      if (name.rfind(".tarvo-", 0) == 0) temp = name;
    EXPECT_EQ(mtp().object(kNotes) != nullptr, s.old_stays);
    if (s.old_stays) EXPECT_EQ(mtp().object(kNotes)->size, 40u);
    EXPECT_EQ(!temp.empty(), s.new_stays) << ::testing::PrintToString(music);
    EXPECT_EQ(music.size(), 1u + s.old_stays + s.new_stays) << ::testing::PrintToString(music);
    if (!s.new_stays) {
      EXPECT_EQ(id, 0u);
      continue;
    }
    ASSERT_NE(mtp().object(id), nullptr);
    EXPECT_EQ(mtp().object(id)->name_utf8(), temp);
    EXPECT_EQ(mtp().object(id)->digest(), vusb::digest_synthetic(kNewSeed, kNewSize));
    Errors const errs = errors_of(device);
    ASSERT_FALSE(errs.empty());
    char want[64];
    snprintf(want, sizeof want, "object 0x%08x named \"%s\"", id, temp.c_str());
    EXPECT_NE(errs.back().second.find(want), std::string::npos) << errs.back().second;
    // The cache lists what the device holds.
    std::vector<std::string> listed;
    for (auto const &[name, size] : listed_in_music(device)) listed.push_back(name);
    std::vector<std::string> held;
    for (auto const &[name, h] : music) held.push_back(name);
    EXPECT_EQ(listed, held);
  }
}

TEST_P(ReplaceTest, WhatCannotBeReplacedIsRefusedBeforeAnyExchange) {
  TARVO_mtpdevice_t *device = open_kind(music_player(GetParam()));
  ASSERT_NE(device, nullptr);
  // A device opened lazily has read no object: the folder is looked up first, as any question
  // about it would; the refusal itself asks nothing.
  EXPECT_EQ(TARVO_Track_Exists(device, kMusic), -1);
  uint64_t const before = mtp().transaction_count();
  uint32_t id = 7;
  EXPECT_EQ(replace_file(device, kMusic, nullptr, &id), -1);  // a folder
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(replace_file(device, 0, nullptr, &id), -1);
  EXPECT_EQ(TARVO_Replace_File_From_File_Descriptor(device, kNotes, 0, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(mtp().transaction_count(), before);
  EXPECT_EQ(errors_of(device).size(), 3u);
  EXPECT_EQ(in_music().size(), 2u);
}

// A device whose objects are files by name answers a file sent under a name it holds with the
// object of that name: the cache lists that object once, with what it holds now.
TEST_P(ReplaceTest, AFileSentUnderAHeldNameIsListedOnce) {
  if (!GetParam().by_name) GTEST_SKIP() << "objects are kept apart";
  TARVO_mtpdevice_t *device = open_kind(music_player(GetParam()));
  ASSERT_NE(device, nullptr);
  FeedThread feed(kNewSeed, kNewSize);
  TARVO_file_t *f = TARVO_new_file_t();
  f->filename = strdup("notes.txt");
  f->filesize = kNewSize;
  f->filetype = TARVO_FILETYPE_TEXT;
  f->parent_id = kMusic;
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), f, nullptr, nullptr), 0);
  EXPECT_EQ(f->item_id, kNotes);
  TARVO_destroy_file_t(f);
  decltype(listed_in_music(device)) const want = {{"notes.txt", kNewSize}, {"song.mp3", 3000}};
  EXPECT_EQ(listed_in_music(device), want);
}

}  // namespace
}  // namespace tarvo::test
