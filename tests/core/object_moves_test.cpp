// Moving and copying objects against the virtual device: the listings follow without a new
// listing, a moved folder takes its contents along, what the device does not offer fails at
// once, and a device that answers a move with OK and leaves the object where it was is caught.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "list_support.h"
#include "session_support.h"

namespace tarvo::test {
namespace {

constexpr uint16_t kMoveObject = 0x1019, kCopyObject = 0x101a, kGetObjectHandles = 0x1007;
constexpr uint32_t kCard = 0x00020001;

// Two storages; on the first, Music/Albums/{a.mp3, Deep/b.mp3}, Other/ and c.mp3 in the root.
vusb::MtpConfig two_storages(std::vector<uint16_t> unsupported = {}) {
  vusb::MtpConfig cfg;
  vusb::Storage card;
  card.id = kCard;
  card.description = "Card";
  cfg.storages = {vusb::Storage(), card};
  cfg.objects = {folder(1, "Music"),       folder(2, "Albums", 1),
                 file(3, "a.mp3", 2),      folder(4, "Deep", 2),
                 file(5, "b.mp3", 4),      folder(6, "Other"),
                 file(7, "c.mp3", 0, 200), folder(8, "Card folder", 0, kCard)};
  cfg.quirks.unsupported_operations = std::move(unsupported);
  return cfg;
}

// Every object of the listings as (parent, storage), by handle: files and folders.
using Places = std::map<uint32_t, std::pair<uint32_t, uint32_t>>;

void add_folders(TARVO_folder_t const *f, Places *out) {
  for (; f != nullptr; f = f->sibling) {
    (*out)[f->folder_id] = {f->parent_id, f->storage_id};
    add_folders(f->child, out);
  }
}

Places places(TARVO_mtpdevice_t *d) {
  Places out;
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(d, nullptr, nullptr);
  for (TARVO_file_t *f = files; f != nullptr; f = f->next)
    out[f->item_id] = {f->parent_id, f->storage_id};
  while (files != nullptr) {
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  TARVO_folder_t *tree = TARVO_Get_Folder_List(d);
  add_folders(tree, &out);
  TARVO_destroy_folder_t(tree);
  return out;
}

// What the device holds, in the same form.
Places device_places(vusb::MtpDevice &m) {
  Places out;
  for (uint32_t h : m.handles()) out[h] = {m.object(h)->parent, m.object(h)->storage};
  return out;
}

// A fresh device of two storages, opened lazily (and its roots listed) or not, with its error
// stack cleared.
template <typename Base>
class Fresh : public Base {
 protected:
  TARVO_mtpdevice_t *fresh(bool lazy) {
    this->restart();
    TARVO_mtpdevice_t *d = lazy ? this->open_lazy(two_storages()) : this->open(two_storages());
    if (d != nullptr && lazy) EXPECT_TRUE(read_roots(d));
    if (d != nullptr) TARVO_Clear_Errorstack(d);
    return d;
  }
};

class MoveTest : public Fresh<SessionTest> {};

struct MoveCase {
  char const *name;
  uint32_t id, storage, parent;
  uint32_t placed_storage;  // where the object lands (its parent is the case's)
  bool in_root;             // a device opened lazily has read it with the roots
};

class MoveCaseTest : public Fresh<SessionCaseTest<MoveCase>> {};

// A move costs the MoveObject and one read of the object back, however much a folder holds, and
// the listings then equal the device's without a new listing.
TEST_P(MoveCaseTest, TheListingsFollowTheDevice) {
  MoveCase const &c = GetParam();
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy);
    TARVO_mtpdevice_t *d = fresh(lazy);
    ASSERT_NE(d, nullptr);
    mtp().reset_counters();
    ASSERT_EQ(TARVO_Move_Object(d, c.id, c.storage, c.parent), 0) << errors_of(d)[0].second;
    // A device opened lazily is asked for an object it has not read first.
    EXPECT_EQ(mtp().transaction_count(), lazy && !c.in_root ? 3u : 2u);
    EXPECT_EQ(mtp().object(c.id)->parent, c.parent);
    EXPECT_EQ(mtp().object(c.id)->storage, c.placed_storage);
    mtp().reset_counters();
    EXPECT_EQ(places(d), device_places(mtp()));
    // Listed without a transaction, once the device (opened lazily: read whole now) is read.
    if (!lazy) EXPECT_EQ(mtp().transaction_count(), 0u);
    EXPECT_TRUE(errors_of(d).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MoveCaseTest,
    ::testing::Values(MoveCase{"FileToAFolder", 7, 0, 6, 0x00010001, true},
                      MoveCase{"FileToTheRoot", 3, 0, 0, 0x00010001, false},
                      MoveCase{"FolderWithItsContents", 2, 0, 6, 0x00010001, false},
                      MoveCase{"FolderToTheOtherStorage", 2, kCard, 0, kCard, false},
                      MoveCase{"FolderIntoAFolderThere", 2, 0, 8, kCard, false}),
    CaseName());

// A folder moved to another storage on a device opened lazily: what the cache read of it goes
// along, and a folder it read whole is not read again.
TEST_F(MoveTest, ALazilyReadFolderMovesWithWhatItHolds) {
  TARVO_mtpdevice_t *d = open_lazy(two_storages());
  ASSERT_NE(d, nullptr);
  TARVO_file_t *files = nullptr;
  TARVO_folder_t *folders = nullptr;
  ASSERT_EQ(TARVO_Get_Folder_Contents(d, 0, 2, &files, &folders), 0);
  free_lists(files, folders);
  ASSERT_EQ(TARVO_Move_Object(d, 2, kCard, 0), 0);
  size_t const lists = count_of(kGetObjectHandles);
  ASSERT_EQ(TARVO_Get_Folder_Contents(d, kCard, 2, &files, &folders), 0);
  EXPECT_EQ(count_of(kGetObjectHandles), lists);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->item_id, 3u);
  EXPECT_EQ(files->storage_id, kCard);
  ASSERT_NE(folders, nullptr);
  EXPECT_EQ(folders->storage_id, kCard);
  free_lists(files, folders);
  EXPECT_EQ(places(d), device_places(mtp()));
}

// Where an object cannot go is refused before anything is asked: into itself or below itself,
// into a file or an unknown folder, into a folder of another storage than the one named, onto an
// unknown storage; and so is an unknown object.
TEST_F(MoveTest, ImpossibleDestinationsAreRefusedAtOnce) {
  TARVO_mtpdevice_t *d = open(two_storages());
  ASSERT_NE(d, nullptr);
  TARVO_Clear_Errorstack(d);
  struct Bad {
    uint32_t id, storage, parent;
  } const bad[] = {{2, 0, 2},     {1, 0, 4},          {3, 0, 7},  {3, 0, 99},
                   {3, kCard, 6}, {3, 0x00030001, 0}, {99, 0, 0}, {0, 0, 0}};
  for (Bad const &b : bad) {
    SCOPED_TRACE(std::to_string(b.id) + " to " + std::to_string(b.parent));
    uint32_t copy = 1;
    EXPECT_EQ(TARVO_Move_Object(d, b.id, b.storage, b.parent), -1);
    EXPECT_EQ(TARVO_Copy_Object(d, b.id, b.storage, b.parent, &copy), -1);
    EXPECT_EQ(copy, 0u);
    EXPECT_EQ(errors_of(d).size(), 2u);
    TARVO_Clear_Errorstack(d);
  }
  EXPECT_EQ(count_of(kMoveObject) + count_of(kCopyObject), 0u);
  EXPECT_EQ(places(d), device_places(mtp()));
}

// A device that answers a move with OK and keeps the object where it was: the move fails, the
// entry says where the object is, and the listings show it there.
TEST_F(MoveTest, AMoveTheDeviceDidNotMakeFails) {
  vusb::MtpConfig cfg = two_storages();
  cfg.quirks.move_leaves_object = true;
  TARVO_mtpdevice_t *d = open(cfg);
  ASSERT_NE(d, nullptr);
  TARVO_Clear_Errorstack(d);
  EXPECT_EQ(TARVO_Move_Object(d, 2, kCard, 0), -1);
  EXPECT_EQ(errors_of(d), (Errors{{TARVO_ERROR_GENERAL,
                                   "TARVO_Move_Object(): the device answered OK but holds object "
                                   "0x00000002 in folder 0x00000001 of storage 0x00010001."}}));
  EXPECT_EQ(places(d), device_places(mtp()));
}

// The answer to a move lost on the way: the device is asked where the object is, and a move it
// made counts as made.
TEST_F(MoveTest, AMoveWhoseAnswerWasLostIsSettled) {
  vusb::MtpConfig cfg = two_storages();
  vusb::Fault lost;
  lost.action = vusb::Fault::kTimeout;
  lost.operation = kMoveObject;
  cfg.faults = {lost};
  TARVO_mtpdevice_t *d = open(cfg);
  ASSERT_NE(d, nullptr);
  TARVO_Clear_Errorstack(d);
  EXPECT_EQ(TARVO_Move_Object(d, 7, 0, 6), 0);
  Errors const e = errors_of(d);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2].second,
            "TARVO_Move_Object(): the answer was lost, but the device holds object 0x00000007 "
            "where it was to go.");
  EXPECT_EQ(places(d), device_places(mtp()));
}

// A copy is one CopyObject and the new object read; a folder's copy brings its contents into
// the listings too, with no new listing of the rest.
TEST_F(MoveTest, ACopyIsListedWithWhatItHolds) {
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy);
    TARVO_mtpdevice_t *d = fresh(lazy);
    ASSERT_NE(d, nullptr);
    uint32_t copy = 0;
    ASSERT_EQ(TARVO_Copy_Object(d, 7, kCard, 8, &copy), 0);
    ASSERT_NE(copy, 0u);
    EXPECT_EQ(mtp().object(copy)->parent, 8u);
    uint32_t folder_copy = 0;
    size_t const lists_before = count_of(kGetObjectHandles);
    ASSERT_EQ(TARVO_Copy_Object(d, 2, 0, 6, &folder_copy), 0);
    EXPECT_EQ(count_of(kGetObjectHandles), lists_before);
    // The next listing reads the new folder and the one inside it, nothing else (a device
    // opened lazily reads the whole device at that listing).
    Places const now = places(d);
    EXPECT_EQ(now, device_places(mtp()));
    if (!lazy) EXPECT_EQ(count_of(kGetObjectHandles) - lists_before, 2u);
    EXPECT_EQ(now.size(), 8u + 1 + 4);
    EXPECT_TRUE(errors_of(d).empty());
  }
}

// A copy answered with OK but no handle: the call fails, and the folder it went to is read for
// what the device made, so that the listings show it.
TEST_F(MoveTest, ACopyWithoutItsHandleIsFoundInItsFolder) {
  TARVO_mtpdevice_t *d = fresh(false);
  ASSERT_NE(d, nullptr);
  uint32_t const tid = params_of(d)->transaction_id;
  vusb::Fault f;
  f.action = vusb::Fault::kRawResponse;
  f.operation = kCopyObject;
  f.payload = {16,
               0,
               0,
               0,
               3,
               0,
               0x01,
               0x20,
               uint8_t(tid),
               uint8_t(tid >> 8),
               uint8_t(tid >> 16),
               uint8_t(tid >> 24),
               0,
               0,
               0,
               0};
  mtp().add_fault(f);
  uint32_t copy = 9;
  EXPECT_EQ(TARVO_Copy_Object(d, 7, 0, 6, &copy), -1);
  EXPECT_EQ(copy, 0u);
  Errors const e = errors_of(d);
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0].second, "TARVO_Copy_Object(): the device answered OK but named no new object.");
  EXPECT_EQ(places(d), device_places(mtp()));
  EXPECT_EQ(places(d).size(), 9u);
}

// Devices without MoveObject or CopyObject: the calls fail at once, so that callers can fall
// back.
TEST_F(MoveTest, WhatTheDeviceDoesNotOfferFailsAtOnce) {
  TARVO_mtpdevice_t *d = open(two_storages({kMoveObject, kCopyObject}));
  ASSERT_NE(d, nullptr);
  TARVO_Clear_Errorstack(d);
  size_t const before = mtp().transactions().size();
  EXPECT_EQ(TARVO_Device_Offers(d, TARVO_OFFERS_MOVES), 0);
  EXPECT_EQ(TARVO_Device_Offers(d, TARVO_OFFERS_COPIES), 0);
  uint32_t copy = 5;
  EXPECT_EQ(TARVO_Move_Object(d, 3, 0, 6), -1);
  EXPECT_EQ(TARVO_Copy_Object(d, 3, 0, 6, &copy), -1);
  EXPECT_EQ(copy, 0u);
  EXPECT_EQ(TARVO_Copy_Object(d, 3, 0, 6, nullptr), -1);
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_EQ(
      errors_of(d),
      (Errors{{TARVO_ERROR_GENERAL, "TARVO_Move_Object(): the device offers no moves."},
              {TARVO_ERROR_GENERAL, "TARVO_Copy_Object(): the device offers no copies."},
              {TARVO_ERROR_GENERAL, "TARVO_Copy_Object(): Bad arguments, new_id was NULL."}}));
}

}  // namespace
}  // namespace tarvo::test
