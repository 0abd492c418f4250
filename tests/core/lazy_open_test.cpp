// A device opened lazily, read folder by folder: contents of single folders, the cost of reading
// them, every other function on such a device, and the whole-device listings that turn it into an
// ordinarily opened device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "list_support.h"
#include "ptp.h"
#include "session_support.h"
#include "tarvo.h"
#include "vusb.h"

namespace {

using namespace tarvo::test;

constexpr uint32_t kCard = 0x00020001;

// Two storages: Music with an artist folder, a text file and an empty folder at the root of the
// first, and a folder with a song on the card.
vusb::MtpConfig two_storages() {
  vusb::MtpConfig cfg;
  vusb::Storage internal;
  vusb::Storage card;
  card.id = kCard;
  card.description = "SD card";
  cfg.storages = {internal, card};
  cfg.objects = {folder(1, "Music"),        folder(2, "Artist", 1),
                 file(3, "a.mp3", 2, 1000), file(4, "b.mp3", 2, 70000),
                 file(5, "c.mp3", 1, 512),  file(6, "notes.txt", 0, 10, vusb::fmt::TEXT),
                 folder(7, "Empty"),        folder(20, "Card", 0, kCard),
                 file(21, "d.mp3", 20, 300)};
  cfg.objects[7].storage = kCard;
  cfg.objects[8].storage = kCard;
  return cfg;
}

std::string text(char const *s) {
  return s != nullptr ? s : "(null)";
}

// One line per record, in list order.
std::vector<std::string> lines_of(TARVO_file_t *files, TARVO_folder_t *folders) {
  std::vector<std::string> out;
  for (TARVO_file_t *f = files; f != nullptr; f = f->next)
    out.push_back("file " + std::to_string(f->item_id) + " parent " + std::to_string(f->parent_id) +
                  " storage " + std::to_string(f->storage_id) + " type " +
                  std::to_string(f->filetype) + " size " + std::to_string(f->filesize) + " " +
                  text(f->filename));
  for (TARVO_folder_t *f = folders; f != nullptr; f = f->sibling) {
    out.push_back("folder " + std::to_string(f->folder_id) + " parent " +
                  std::to_string(f->parent_id) + " storage " + std::to_string(f->storage_id) + " " +
                  text(f->name) + (f->child != nullptr ? " with child" : ""));
  }
  return out;
}

// The contents of one folder as lines; "failed" when the call fails.
std::vector<std::string> contents(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t parent) {
  TARVO_file_t *files = reinterpret_cast<TARVO_file_t *>(1);
  TARVO_folder_t *folders = reinterpret_cast<TARVO_folder_t *>(1);
  if (TARVO_Get_Folder_Contents(device, storage, parent, &files, &folders) != 0) {
    EXPECT_EQ(files, nullptr);
    EXPECT_EQ(folders, nullptr);
    return {"failed"};
  }
  std::vector<std::string> out = lines_of(files, folders);
  free_lists(files, folders);
  return out;
}

// What the whole-device listings say.
std::vector<std::string> listings(TARVO_mtpdevice_t *device) {
  std::vector<std::string> out;
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  out = lines_of(files, nullptr);
  free_lists(files, nullptr);
  TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
  for (TARVO_track_t *t = tracks; t != nullptr; t = t->next)
    out.push_back("track " + std::to_string(t->item_id) + " " + text(t->filename));
  while (tracks != nullptr) {
    TARVO_track_t *next = tracks->next;
    TARVO_destroy_track_t(tracks);
    tracks = next;
  }
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  std::vector<TARVO_folder_t *> stack;
  if (tree != nullptr) stack.push_back(tree);
  while (!stack.empty()) {
    TARVO_folder_t *f = stack.back();
    stack.pop_back();
    out.push_back("tree " + std::to_string(f->folder_id) + " " + text(f->name));
    if (f->sibling != nullptr) stack.push_back(f->sibling);
    if (f->child != nullptr) stack.push_back(f->child);
  }
  TARVO_destroy_folder_t(tree);
  out.push_back("defaults " + std::to_string(device->default_music_folder));
  return out;
}

// The ways a device can describe the objects of a folder.
struct Kind {
  char const *name;
  uint32_t flags;
};

class LazyOpenTest : public SessionCaseTest<Kind> {};

// Every folder's contents on a lazily opened device equal what an ordinarily opened one says, and
// a folder read once is answered from memory.
TEST_P(LazyOpenTest, FolderContentsMatchAnOrdinaryOpen) {
  struct Folder {
    uint32_t storage, parent;
  };
  std::vector<Folder> const folders = {{0x00010001, 0}, {0x00010001, 1}, {0x00010001, 2},
                                       {0, 7},          {kCard, 0},      {0, 20}};
  TARVO_mtpdevice_t *ordinary = open(two_storages(), GetParam().flags);
  ASSERT_NE(ordinary, nullptr);
  std::vector<std::vector<std::string>> want;
  for (Folder const &f : folders) want.push_back(contents(ordinary, f.storage, f.parent));
  EXPECT_EQ(errors_of(ordinary), Errors{});
  restart();

  TARVO_mtpdevice_t *lazy = open_lazy(two_storages(), GetParam().flags);
  ASSERT_NE(lazy, nullptr);
  // Nothing of the objects was read, nor the object size width or the battery's full level.
  std::vector<uint16_t> opened;
  for (vusb::Transaction const &t : mtp().transactions()) opened.push_back(t.code);
  EXPECT_EQ(opened,
            (std::vector<uint16_t>{PTP_OC_OpenSession, PTP_OC_GetDeviceInfo, PTP_OC_GetStorageIDs,
                                   PTP_OC_GetStorageInfo, PTP_OC_GetStorageInfo}));
  EXPECT_EQ(lazy->object_bitsize, 0);
  EXPECT_EQ(lazy->maximum_battery_level, 0);
  // The default folders are found with the first storage's root.
  EXPECT_EQ(lazy->default_music_folder, 0u);
  for (size_t i = 0; i < folders.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(contents(lazy, folders[i].storage, folders[i].parent), want[i]);
    size_t const before = mtp().transactions().size();
    EXPECT_EQ(contents(lazy, folders[i].storage, folders[i].parent), want[i]);
    EXPECT_EQ(mtp().transactions().size(), before);
    if (i == 0) EXPECT_EQ(lazy->default_music_folder, 1u);
  }
  EXPECT_EQ(errors_of(lazy), Errors{});
}

// The listings of a lazily opened device, after some folders were read, equal an ordinary open's.
TEST_P(LazyOpenTest, ListingsReadTheWholeDevice) {
  TARVO_mtpdevice_t *ordinary = open(two_storages(), GetParam().flags);
  ASSERT_NE(ordinary, nullptr);
  std::vector<std::string> const want = listings(ordinary);
  restart();

  TARVO_mtpdevice_t *lazy = open_lazy(two_storages(), GetParam().flags);
  ASSERT_NE(lazy, nullptr);
  contents(lazy, 0, 2);
  contents(lazy, kCard, 0);
  EXPECT_EQ(listings(lazy), want);
  // From then on the folders are answered from the whole cache.
  size_t const before = mtp().transactions().size();
  EXPECT_EQ(contents(lazy, 0, 1).size(), 2u);
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_EQ(errors_of(lazy), Errors{});
}

// Fetch, rename, send and delete by ID on objects the lazy device has not read, each shown by
// the folder's contents afterwards.
TEST_P(LazyOpenTest, ChangesByIdShowInTheFolder) {
  TARVO_mtpdevice_t *device = open_lazy(two_storages(), GetParam().flags);
  ASSERT_NE(device, nullptr);

  char path[] = "/tmp/tarvo-lazy-XXXXXX";
  int const fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, 4, fd, nullptr, nullptr), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 70000);
  EXPECT_EQ(TARVO_Track_Exists(device, 3), -1);
  EXPECT_EQ(TARVO_Track_Exists(device, 999), 0);

  EXPECT_EQ(TARVO_Set_Object_Filename(device, 3, "renamed.mp3"), 0);
  std::vector<std::string> artist = contents(device, 0, 2);
  ASSERT_EQ(artist.size(), 2u);
  // A renamed object moves to the end of the cache, as on any device.
  EXPECT_NE(artist[1].find("file 3 parent 2"), std::string::npos) << artist[1];
  EXPECT_NE(artist[1].find("renamed.mp3"), std::string::npos) << artist[1];

  // Into a folder not read yet, and into one read already.
  for (uint32_t parent : {20u, 2u}) {
    SCOPED_TRACE(parent);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    TARVO_file_t *f = TARVO_new_file_t();
    f->filename = strdup("sent.mp3");
    f->filesize = 1234;
    f->filetype = TARVO_FILETYPE_MP3;
    f->parent_id = parent;
    f->storage_id = parent == 2 ? 0x00010001 : kCard;
    ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, fd, f, nullptr, nullptr), 0);
    uint32_t const sent = f->item_id;
    TARVO_destroy_file_t(f);
    std::vector<std::string> now = contents(device, 0, parent);
    bool found = false;
    for (std::string const &line : now)
      found = found || line.rfind("file " + std::to_string(sent) + " ", 0) == 0;
    EXPECT_TRUE(found);
    EXPECT_EQ(TARVO_Delete_Object(device, sent), 0);
    for (std::string const &line : contents(device, 0, parent))
      EXPECT_NE(line.rfind("file " + std::to_string(sent) + " ", 0), 0u) << line;
  }
  close(fd);
  unlink(path);

  EXPECT_EQ(TARVO_Delete_Object(device, 5), 0);
  EXPECT_EQ(contents(device, 0, 1).size(), 1u);  // Artist alone
  EXPECT_EQ(mtp().object(5), nullptr);
  EXPECT_EQ(errors_of(device), Errors{});
}

// Metadata, playlists and new folders on objects the lazy device has not read answer as on an
// ordinarily opened device.
TEST_P(LazyOpenTest, MetadataPlaylistsAndFoldersById) {
  vusb::MtpConfig cfg = two_storages();
  vusb::NewObject list;
  list.handle = 30;
  list.parent = 1;
  list.format = vusb::fmt::PLAYLIST;
  list.name = "Mix.pla";
  list.references = {3, 4};
  cfg.objects.push_back(list);
  auto describe = [](TARVO_mtpdevice_t *device) {
    std::vector<std::string> out;
    TARVO_track_t *t = TARVO_Get_Trackmetadata(device, 4);
    out.push_back(t != nullptr ? "track " + text(t->filename) + " " + std::to_string(t->filesize)
                               : "no track");
    TARVO_destroy_track_t(t);
    TARVO_file_t *f = TARVO_Get_Filemetadata(device, 6);
    out.push_back(f != nullptr ? "file " + text(f->filename) : "no file");
    TARVO_destroy_file_t(f);
    TARVO_playlist_t *pl = TARVO_Get_Playlist(device, 30);
    out.push_back(pl != nullptr ? "playlist " + text(pl->name) + " " + std::to_string(pl->no_tracks)
                                : "no playlist");
    TARVO_destroy_playlist_t(pl);
    return out;
  };
  TARVO_mtpdevice_t *ordinary = open(cfg, GetParam().flags);
  ASSERT_NE(ordinary, nullptr);
  std::vector<std::string> const want = describe(ordinary);
  EXPECT_EQ(want, (std::vector<std::string>{"track b.mp3 70000", "file notes.txt",
                                            "playlist Mix.pla 2"}));
  restart();

  TARVO_mtpdevice_t *lazy = open_lazy(cfg, GetParam().flags);
  ASSERT_NE(lazy, nullptr);
  EXPECT_EQ(describe(lazy), want);
  char name[] = "New";
  uint32_t const made = TARVO_Create_Folder(lazy, name, 2, 0);
  ASSERT_NE(made, 0u);
  std::vector<std::string> artist = contents(lazy, 0, 2);
  ASSERT_EQ(artist.size(), 3u);
  EXPECT_EQ(artist[2], "folder " + std::to_string(made) + " parent 2 storage 65537 New");
  EXPECT_EQ(errors_of(lazy), Errors{});
}

// What an ordinary open reads besides the storages is read on a lazy device when it is needed:
// the default folders by a send that lets the library choose (a file type without one asks
// nothing), the object size width by a size of 4 GiB or more, the battery's full level by the
// battery level. Each comes out as on an ordinary open.
TEST_P(LazyOpenTest, DeferredFactsAreReadWhenNeeded) {
  vusb::MtpConfig cfg = two_storages();
  cfg.objects.push_back(file(40, "five.bin", 2, 5ull << 30, vusb::fmt::UNDEFINED));
  cfg.device_props = vusb::default_device_props("P", 4, 2);
  TARVO_mtpdevice_t *ordinary = open(cfg, GetParam().flags);
  ASSERT_NE(ordinary, nullptr);
  uint8_t const width = ordinary->object_bitsize;
  std::vector<std::string> const artist = contents(ordinary, 0, 2);
  restart();

  TARVO_mtpdevice_t *device = open_lazy(cfg, GetParam().flags);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->object_bitsize, 0);
  EXPECT_EQ(contents(device, 0, 2), artist);
  EXPECT_EQ(device->object_bitsize, width);

  char path[] = "/tmp/tarvo-lazy-XXXXXX";
  int const fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  auto send = [&](char const *name, TARVO_filetype_t type) {
    lseek(fd, 0, SEEK_SET);
    TARVO_file_t *f = TARVO_new_file_t();
    f->filename = strdup(name);
    f->filesize = 10;
    f->filetype = type;
    f->storage_id = 0x00010001;
    EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, fd, f, nullptr, nullptr), 0);
    uint32_t const parent = f->parent_id;
    TARVO_destroy_file_t(f);
    return parent;
  };
  auto root_lists = [this] {
    size_t n = 0;
    for (vusb::Transaction const &t : mtp().transactions())
      n += t.code == PTP_OC_GetObjectHandles && t.params.at(2) == 0xFFFFFFFFu;
    return n;
  };
  EXPECT_EQ(send("data.bin", TARVO_FILETYPE_UNKNOWN), 0u);
  EXPECT_EQ(root_lists(), 0u);
  EXPECT_EQ(device->default_music_folder, 0u);
  EXPECT_EQ(send("song.mp3", TARVO_FILETYPE_MP3), 1u);
  EXPECT_EQ(root_lists(), 1u);
  EXPECT_EQ(device->default_music_folder, 1u);
  close(fd);
  unlink(path);

  uint8_t maximum = 0, level = 0;
  EXPECT_EQ(device->maximum_battery_level, 0);
  EXPECT_EQ(TARVO_Get_Batterylevel(device, &maximum, &level), 0);
  EXPECT_EQ(maximum, 4);
  EXPECT_EQ(device->maximum_battery_level, 4);
  EXPECT_EQ(errors_of(device), Errors{});
}

// The IDs of a folder's children of one name, or "failed".
std::vector<uint32_t> named(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t parent,
                            char const *name) {
  uint32_t *ids = reinterpret_cast<uint32_t *>(1);
  uint32_t count = 7;
  if (TARVO_Find_Children_By_Name(device, storage, parent, name, &ids, &count) != 0) {
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(count, 0u);
    return {0xFFFFFFFFu};
  }
  std::vector<uint32_t> out(ids, ids + count);
  EXPECT_EQ(ids == nullptr, count == 0);
  free(ids);
  return out;
}

// two_storages() with a second "a.mp3" beside the first.
vusb::MtpConfig with_twin() {
  vusb::MtpConfig cfg = two_storages();
  cfg.objects.push_back(file(8, "a.mp3", 2, 2000));
  return cfg;
}

// Children by name agree with the folder's contents on every kind of device, opened either way:
// both objects of one name, folders as well as files, nothing for a name nobody bears.
TEST_P(LazyOpenTest, ChildrenByNameAgreeWithTheContents) {
  struct Ask {
    uint32_t storage, parent;
    char const *name;
    std::vector<uint32_t> want;
  };
  std::vector<Ask> const asks = {{0x00010001, 0, "Music", {1}}, {0x00010001, 0, "notes.txt", {6}},
                                 {0, 2, "a.mp3", {3, 8}},       {0, 1, "Artist", {2}},
                                 {0, 1, "artist", {}},          {kCard, 0, "Card", {20}},
                                 {0, 20, "d.mp3", {21}},        {0, 7, "anything", {}}};
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "ordinary");
    restart();
    TARVO_mtpdevice_t *device =
        lazy ? open_lazy(with_twin(), GetParam().flags) : open(with_twin(), GetParam().flags);
    ASSERT_NE(device, nullptr);
    for (Ask const &a : asks)
      EXPECT_EQ(named(device, a.storage, a.parent, a.name), a.want) << a.name;
    // Asked again, from memory.
    size_t const before = mtp().transactions().size();
    for (Ask const &a : asks)
      EXPECT_EQ(named(device, a.storage, a.parent, a.name), a.want) << a.name;
    EXPECT_EQ(mtp().transactions().size(), before);
    EXPECT_EQ(errors_of(device), Errors{});
  }
}

// What is no folder, and bad arguments, fail with an entry; a file the lazy device has not read
// is found no folder by its handle list.
TEST_P(LazyOpenTest, ChildrenByNameOfWhatIsNoFolderFail) {
  TARVO_mtpdevice_t *device = open_lazy(two_storages(), GetParam().flags);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(named(device, 0, 3, "x"), std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_EQ(errors_of(device).empty(), false);
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(contents(device, 0x00010001, 0).size(), 3u);
  EXPECT_EQ(named(device, 0, 6, "x"), std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_EQ(named(device, kCard, 1, "Artist"), std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_EQ(named(device, 0x00090001, 0, "Music"), std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_EQ(errors_of(device).size(), 3u);
  uint32_t *ids = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(TARVO_Find_Children_By_Name(device, 0, 1, nullptr, &ids, &count), -1);
  EXPECT_EQ(TARVO_Find_Children_By_Name(device, 0, 1, "a", nullptr, &count), -1);
  EXPECT_EQ(TARVO_Find_Children_By_Name(nullptr, 0, 1, "a", &ids, &count), -1);
  EXPECT_EQ(errors_of(device).size(), 5u);
  // Whether an object is a folder: its description says, read once.
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(TARVO_Object_Is_Folder(device, 2), 1);
  size_t const before = mtp().transactions().size();
  EXPECT_EQ(TARVO_Object_Is_Folder(device, 2), 1);
  EXPECT_EQ(TARVO_Object_Is_Folder(device, 6), 0);
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_EQ(TARVO_Object_Is_Folder(device, 999), -1);
  EXPECT_EQ(TARVO_Object_Is_Folder(nullptr, 2), -1);
  EXPECT_EQ(errors_of(device), Errors{});
}

// The ways a device can give a folder's objects, and what a lookup by name costs on each.
struct NamesCase {
  char const *name;
  uint32_t flags;
  bool depth_ignored;  // the folder's list holds the folder alone (umtp-responder)
};

class NamesCostTest : public SessionCaseTest<NamesCase> {};

// A path walked by name costs a handle list per folder and, where the device gives no folder's
// list of its objects, one name per object; the object a path leads to alone is described, by
// one request. The index then follows the library's own changes: a rename, a new file, a
// delete.
TEST_P(NamesCostTest, APathCostsNamesAndOneDescription) {
  NamesCase const &c = GetParam();
  vusb::MtpConfig cfg = with_twin();
  cfg.quirks.proplist_depth_ignored = c.depth_ignored;
  TARVO_mtpdevice_t *device = open_lazy(cfg, c.flags);
  ASSERT_NE(device, nullptr);
  size_t const opened = mtp().transactions().size();
  bool const lists = c.flags == DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL && !c.depth_ignored;
  constexpr uint32_t kInternal = 0x00010001;
  EXPECT_EQ(named(device, kInternal, 0, "Music"), std::vector<uint32_t>{1});
  EXPECT_EQ(named(device, kInternal, 1, "Artist"), std::vector<uint32_t>{2});
  EXPECT_EQ(named(device, kInternal, 2, "b.mp3"), std::vector<uint32_t>{4});
  size_t const walked = mtp().transactions().size() - opened;
  size_t const names = count_of(PTP_OC_MTP_GetObjectPropValue);
  if (lists) {
    // A handle list and the folder's list each; every object is described by them.
    EXPECT_EQ(walked, 6u);
    EXPECT_EQ(names, 0u);
  } else if (c.depth_ignored) {
    // The first folder's list teaches that the form gives nothing; then names only.
    EXPECT_EQ(walked, 3u + 1u + 3u + 2u + 3u);
    EXPECT_EQ(names, 8u);
  } else {
    EXPECT_EQ(walked, 3u + 8u);
    EXPECT_EQ(names, 8u);
  }
  EXPECT_EQ(count_of(PTP_OC_GetObjectInfo), 0u);
  size_t before = mtp().transactions().size();
  TARVO_file_t *b = TARVO_Get_Filemetadata(device, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->filesize, 70000u);
  EXPECT_EQ(b->parent_id, 2u);
  TARVO_destroy_file_t(b);
  // Described by its own list, or where the device's lists are not trusted by its ObjectInfo
  // (and its size by one property read, which needs the device's size width).
  if (c.flags == DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST)
    EXPECT_EQ(count_of(PTP_OC_GetObjectInfo), 1u);
  else
    EXPECT_EQ(mtp().transactions().size(), before + (lists ? 0u : 1u));

  EXPECT_EQ(TARVO_Set_Object_Filename(device, 4, "c.mp3"), 0);
  EXPECT_EQ(named(device, kInternal, 2, "b.mp3"), std::vector<uint32_t>{});
  EXPECT_EQ(named(device, kInternal, 2, "c.mp3"), std::vector<uint32_t>{4});
  char path[] = "/tmp/tarvo-names-XXXXXX";
  int const fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  lseek(fd, 0, SEEK_SET);
  TARVO_file_t *f = TARVO_new_file_t();
  f->filename = strdup("a.mp3");
  f->filesize = 10;
  f->filetype = TARVO_FILETYPE_MP3;
  f->parent_id = 2;
  f->storage_id = 0x00010001;
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, fd, f, nullptr, nullptr), 0);
  uint32_t const sent = f->item_id;
  TARVO_destroy_file_t(f);
  close(fd);
  unlink(path);
  before = mtp().transactions().size();
  EXPECT_EQ(named(device, kInternal, 2, "a.mp3"), (std::vector<uint32_t>{3, 8, sent}));
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_EQ(TARVO_Delete_Object(device, 8), 0);
  EXPECT_EQ(named(device, kInternal, 2, "a.mp3"), (std::vector<uint32_t>{3, sent}));
  // Without its storage a folder not described yet is described first.
  before = mtp().transactions().size();
  EXPECT_EQ(named(device, 0, 20, "x"), std::vector<uint32_t>{});
  EXPECT_GE(mtp().transactions().size(), before + 2);
  EXPECT_EQ(errors_of(device), Errors{});
}

INSTANTIATE_TEST_SUITE_P(
    Devices, NamesCostTest,
    ::testing::Values(
        NamesCase{"per_folder_lists", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, false},
        NamesCase{"lists_of_the_folder_alone", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, true},
        NamesCase{"no_lists", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST, false}),
    CaseName());

// A file, an unknown ID and a folder asked for on the wrong storage are errors with an entry.
TEST_P(LazyOpenTest, WhatIsNotAFolderFails) {
  TARVO_mtpdevice_t *device = open_lazy(two_storages(), GetParam().flags);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(contents(device, 0, 3), std::vector<std::string>{"failed"});
  EXPECT_EQ(contents(device, 0, 999), std::vector<std::string>{"failed"});
  EXPECT_EQ(contents(device, kCard, 1), std::vector<std::string>{"failed"});
  EXPECT_EQ(contents(device, 0x00090001, 0), std::vector<std::string>{"failed"});
  EXPECT_EQ(errors_of(device).size(), 4u);
  TARVO_file_t *files = nullptr;
  EXPECT_EQ(TARVO_Get_Folder_Contents(device, 0, 1, &files, nullptr), -1);
  EXPECT_EQ(TARVO_Get_Folder_Contents(nullptr, 0, 1, &files, nullptr), -1);
}

INSTANTIATE_TEST_SUITE_P(Devices, LazyOpenTest,
                         ::testing::Values(Kind{"whole_device_list", 0},
                                           Kind{"per_folder_lists",
                                                DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL},
                                           Kind{"no_lists", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST}),
                         CaseName());

class FolderContentsTest : public SessionTest {};

// On an ordinarily opened device, a folder whose objects the device would not list (its handle
// list was refused at the open and again when asked) is no empty folder: the call fails with an
// entry. Refused once only, the second try lists it.
TEST_F(FolderContentsTest, FolderTheDeviceWouldNotListFails) {
  for (uint32_t times : {0u, 1u}) {
    SCOPED_TRACE(times);
    restart();
    vusb::MtpConfig cfg = two_storages();
    vusb::Fault refused;
    refused.operation = PTP_OC_GetObjectHandles;
    refused.skip = 1;  // the first storage's root is listed; Music is not
    refused.times = times;
    cfg.faults.push_back(refused);
    TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(errors_of(device).empty());
    TARVO_Clear_Errorstack(device);
    std::vector<std::string> const music = contents(device, 0, 1);
    if (times == 0) {
      EXPECT_EQ(music, std::vector<std::string>{"failed"});
      Errors const errors = errors_of(device);
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back(),
                (std::pair<int, std::string>{
                    TARVO_ERROR_GENERAL,
                    "TARVO_Get_Folder_Contents(): the device did not list the folder's objects."}));
    } else {
      EXPECT_EQ(music.size(), 2u);
      EXPECT_EQ(errors_of(device), Errors{});
    }
  }
}

class LazyCostTest : public SessionTest {};

// Reading one folder costs one handle list and one property list on a device with per-folder
// lists; a refused child description leaves the folder unread, and the next call reads it again.
TEST_F(LazyCostTest, OneFolderCostsItsListsAndAFailureIsRetried) {
  TARVO_mtpdevice_t *device = open_lazy(two_storages(), DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL);
  ASSERT_NE(device, nullptr);
  // Walking down from the root: each folder is known from its parent's contents.
  for (uint32_t folder : {0u, 1u, 2u}) {
    size_t const before = mtp().transactions().size();
    EXPECT_EQ(contents(device, 0x00010001, folder).size(), folder == 0 ? 3u : 2u);
    EXPECT_EQ(mtp().transactions().size(), before + 2);
  }
  EXPECT_EQ(count_of(PTP_OC_GetObjectInfo), 0u);
  // A folder not seen yet is described first, by its own property list.
  restart();
  device = open_lazy(two_storages(), DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(contents(device, 0, 2).size(), 2u);
  EXPECT_EQ(count_of(PTP_OC_GetObjectInfo), 0u);
  EXPECT_EQ(count_of(PTP_OC_MTP_GetObjPropList), 2u);
  restart();

  vusb::MtpConfig cfg = two_storages();
  vusb::Fault refused;
  refused.operation = PTP_OC_GetObjectInfo;
  refused.skip = 3;  // the first root's three objects are read first
  cfg.faults.push_back(refused);
  device = open_lazy(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(contents(device, 0x00010001, 0).size(), 3u);
  TARVO_Clear_Errorstack(device);
  // The first child of Music is refused: the call fails with entries and lists nothing made up.
  EXPECT_EQ(contents(device, 0, 1), std::vector<std::string>{"failed"});
  EXPECT_FALSE(errors_of(device).empty());
  EXPECT_EQ(contents(device, 0, 1).size(), 2u);
}

}  // namespace
