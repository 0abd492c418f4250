// Storages of an opened device: reading and sorting the list, choosing a storage for a new
// object, and formatting.

#include <gtest/gtest.h>

#include <string>

#include "session_support.h"
#include "storage.h"

namespace tarvo::test {
namespace {

// Plugs a virtual player with chosen storages into the bus, opens it, and checks the library's
// storage list, its choice of a storage and its formatting against return values and the exact
// error stack. The helpers build the configuration and read back the linked list. Faults put into
// the configuration already act while the device opens; those added through mtp() act only on
// later requests. Since the stack is compared whole, entries left by an earlier step would fail a
// test unless it clears them first.
class StorageTest : public SessionTest {};

// The upper half of an id numbers the physical store and the lower half the logical one, so
// 0x00020000 is a slot with no medium. The defaults describe a writable store, so a case names
// just what sets it apart.
vusb::Storage storage(uint32_t id, uint64_t free_space, uint16_t type = PTP_ST_FixedRAM,
                      uint16_t access = PTP_AC_ReadWrite) {
  vusb::Storage s;
  s.id = id;
  s.type = type;
  s.access = access;
  s.capacity = 1ull << 40;
  s.free_space = free_space;
  return s;
}

vusb::MtpConfig with_storages(std::vector<vusb::Storage> storages) {
  vusb::MtpConfig cfg;
  cfg.storages = std::move(storages);
  return cfg;
}

// Checks each back link on the way, starting from a null prev at the head, so a test that compares
// ids also proves that sorting kept the list doubly linked.
std::vector<uint32_t> storage_ids(TARVO_mtpdevice_t *device) {
  std::vector<uint32_t> ids;
  TARVO_devicestorage_t *prev = nullptr;
  for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next) {
    EXPECT_EQ(s->prev, prev);
    prev = s;
    ids.push_back(s->id);
  }
  return ids;
}

// The parameter is the sortby argument and whether sorted order is expected.
class SortTest : public SessionTest, public ::testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(SortTest, OrdersByFreeSpaceOnlyWhenAsked) {
  auto const [sortby, sorted] = GetParam();
  TARVO_mtpdevice_t *device = open(
      with_storages({storage(0x00010001, 10), storage(0x00020001, 20), storage(0x00030001, 20)}));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(TARVO_Get_Storage(device, sortby), 0);
  // Free space of 10, 20 and 20 sorts in descending order. The two equal storages keep the
  // device's order, so 0x00020001 stays ahead of 0x00030001.
  EXPECT_EQ(storage_ids(device), sorted
                                     ? (std::vector<uint32_t>{0x00020001, 0x00030001, 0x00010001})
                                     : (std::vector<uint32_t>{0x00010001, 0x00020001, 0x00030001}));
}

// Both 1 and 2 must sort by free space: the capacities are all equal, so they could not produce
// this order. The values 0 and 3 on either side leave the device's order alone.
INSTANTIATE_TEST_SUITE_P(Sortby, SortTest,
                         ::testing::Values(std::pair{0, false}, std::pair{1, true},
                                           std::pair{2, true}, std::pair{3, false}));

TEST_F(StorageTest, RecordsMirrorTheStorageInfo) {
  vusb::Storage s = storage(0x00010001, 5000);
  // 8 GiB needs more than 32 bits; a truncated capacity would read as 0.
  s.capacity = 1ull << 33;
  s.free_objects = 77;
  s.description = "Card";
  s.volume = "VOL";
  TARVO_mtpdevice_t *device = open(with_storages({s}));
  ASSERT_NE(device, nullptr);
  // The records are there without a call to TARVO_Get_Storage(), as opening the device fills the
  // list.
  TARVO_devicestorage_t const *d = device->storage;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->StorageType, PTP_ST_FixedRAM);
  EXPECT_EQ(d->FilesystemType, s.filesystem);
  EXPECT_EQ(d->AccessCapability, PTP_AC_ReadWrite);
  EXPECT_EQ(d->MaxCapacity, 1ull << 33);
  EXPECT_EQ(d->FreeSpaceInBytes, 5000u);
  EXPECT_EQ(d->FreeSpaceInObjects, 77u);
  EXPECT_STREQ(d->StorageDescription, "Card");
  EXPECT_STREQ(d->VolumeIdentifier, "VOL");
  EXPECT_EQ(d->next, nullptr);
}

TEST_F(StorageTest, WithoutStorageInfoTheIdsAreAllThereIs) {
  vusb::MtpConfig cfg = with_storages({storage(0x00010000, 100), storage(0x00020001, 0)});
  cfg.quirks.unsupported_operations = {PTP_OC_GetStorageInfo};
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  // 1 sets a list of bare ids apart from a complete one (0) and a failure (-1). Sorting is
  // requested, but with the same unknown free space in every record the order stays.
  EXPECT_EQ(TARVO_Get_Storage(device, 1), 1);
  EXPECT_EQ(storage_ids(device), (std::vector<uint32_t>{0x00010000, 0x00020001}));
  for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next) {
    EXPECT_EQ(s->StorageType, 0);
    EXPECT_EQ(s->MaxCapacity, UINT64_MAX);
    EXPECT_EQ(s->FreeSpaceInBytes, UINT64_MAX);
    EXPECT_EQ(s->FreeSpaceInObjects, UINT64_MAX);
    EXPECT_STREQ(s->StorageDescription, "Unknown storage");
    EXPECT_STREQ(s->VolumeIdentifier, "Unknown volume");
  }
  // No space check: the first storage that holds a logical storage.
  EXPECT_EQ(get_writeable_storageid(device, 1ull << 50), 0x00020001u);
  // A device that lacks the operation is no error: opening, listing and choosing all leave the
  // stack empty.
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(StorageTest, NoStorageIds) {
  vusb::MtpConfig cfg = with_storages({storage(0x00010001, 10)});
  // This refusal never runs out, so it meets both the opening, which must still succeed, and the
  // explicit read below. It has to be cleared before another answer can be tried.
  cfg.faults.push_back(refuse_always(PTP_OC_GetStorageIDs));
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  EXPECT_EQ(TARVO_Get_Storage(device, 0), -1);
  EXPECT_EQ(device->storage, nullptr);
  // Every failure says so on the stack.
  EXPECT_EQ(errors_of(device),
            ptp_error(PTP_RC_GeneralError, "TARVO_Get_Storage(): Could not get storage IDs."));
  TARVO_Clear_Errorstack(device);
  // Without a storage list the choice is 0, silently.
  EXPECT_EQ(get_writeable_storageid(device, 1), 0u);
  EXPECT_EQ(errors_of(device), Errors{});

  // An empty StorageID array is no storage list either.
  mtp().clear_faults();
  vusb::Fault empty;
  empty.operation = PTP_OC_GetStorageIDs;
  empty.action = vusb::Fault::kMalformed;
  // A PTP array starts with a 32-bit element count, here 0, so the reply is well formed but lists
  // nothing.
  empty.payload = {0, 0, 0, 0};
  mtp().add_fault(empty);
  EXPECT_EQ(TARVO_Get_Storage(device, 0), -1);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL, "TARVO_Get_Storage(): the device reports no storage."}}));
}

TEST_F(StorageTest, RefusedStorageInfoEmptiesTheList) {
  TARVO_mtpdevice_t *device =
      open(with_storages({storage(0x00010001, 10), storage(0x00020001, 10)}));
  ASSERT_NE(device, nullptr);
  vusb::Fault f;
  f.operation = PTP_OC_GetStorageInfo;
  // Lets the first storage's info through and refuses the second's, so the read fails with one
  // record already obtained. The list must end up null, neither partial nor the one from opening.
  f.skip = 1;
  mtp().add_fault(f);
  EXPECT_EQ(TARVO_Get_Storage(device, 0), -1);
  EXPECT_EQ(device->storage, nullptr);
  EXPECT_EQ(errors_of(device),
            ptp_error(PTP_RC_GeneralError, "TARVO_Get_Storage(): Could not get storage info."));
}

// The texts name the send path even though the tests call get_writeable_storageid() directly.
constexpr char kFull[] =
    "TARVO_Send_File_From_File_Descriptor(): all device storage is full or corrupt.";
constexpr char kCheck[] = "check_if_file_fits(): error checking free storage.";

// The name becomes part of the test's name, so it must be unique and hold just letters, digits and
// underscores. A chosen id of 0xFFFFFFFF means that no storage qualified, and errors is the whole
// stack since opening.
struct ChoiceCase {
  char const *name;
  std::vector<vusb::Storage> storages;
  uint64_t fitsize;
  uint32_t chosen;
  Errors errors;
};

class ChoiceTest : public SessionCaseTest<ChoiceCase> {};

TEST_P(ChoiceTest, TakesTheFirstStorageThatQualifies) {
  ChoiceCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(with_storages(c.storages));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(get_writeable_storageid(device, c.fitsize), c.chosen);
  EXPECT_EQ(errors_of(device), c.errors);
}

// With 1000 bytes free, a size of 1000 fits and 1001 moves on to the next storage. ROM types are
// passed over even when their access says read-write, and both read-only kinds are refused.
// Unknown free space logs kCheck and the search goes on, so that case succeeds with an error on
// the stack.
INSTANTIATE_TEST_SUITE_P(
    Choices, ChoiceTest,
    ::testing::Values(ChoiceCase{"exact_fit",
                                 {storage(0x00010001, 1000), storage(0x00020001, 5000)},
                                 1000,
                                 0x00010001,
                                 {}},
                      ChoiceCase{"one_byte_more",
                                 {storage(0x00010001, 1000), storage(0x00020001, 5000)},
                                 1001,
                                 0x00020001,
                                 {}},
                      ChoiceCase{"empty_card_slot",
                                 {storage(0x00020000, 5000), storage(0x00010001, 5000)},
                                 10,
                                 0x00010001,
                                 {}},
                      ChoiceCase{"rom",
                                 {storage(0x00010001, 5000, PTP_ST_FixedROM),
                                  storage(0x00020001, 5000, PTP_ST_RemovableROM),
                                  storage(0x00030001, 5000)},
                                 10,
                                 0x00030001,
                                 {}},
                      ChoiceCase{"all_read_only",
                                 {storage(0x00010001, 5000, PTP_ST_FixedRAM, PTP_AC_ReadOnly),
                                  storage(0x00020001, 5000, PTP_ST_FixedRAM,
                                          PTP_AC_ReadOnly_with_Object_Deletion)},
                                 10,
                                 0xFFFFFFFFu,
                                 {{TARVO_ERROR_STORAGE_FULL, kFull}}},
                      ChoiceCase{"unknown_free_space",
                                 {storage(0x00010001, UINT64_MAX), storage(0x00020001, 50)},
                                 10,
                                 0x00020001,
                                 {{TARVO_ERROR_GENERAL, kCheck}}},
                      ChoiceCase{"nothing_fits",
                                 {storage(0x00010001, 5)},
                                 10,
                                 0xFFFFFFFFu,
                                 {{TARVO_ERROR_STORAGE_FULL, kFull}}}),
    CaseName());

TEST_F(StorageTest, ChoiceRereadsTheFreeSpace) {
  TARVO_mtpdevice_t *device =
      open(with_storages({storage(0x00010001, 10), storage(0x00020001, 10)}));
  ASSERT_NE(device, nullptr);
  // The record from opening already shows room for the 10 bytes asked for below. A choice based on
  // it would return 0x00010001, so getting the second storage proves that the device was asked
  // again.
  ASSERT_EQ(device->storage->FreeSpaceInBytes, 10u);
  // A refused re-read skips the storage.
  vusb::Fault f;
  f.operation = PTP_OC_GetStorageInfo;
  mtp().add_fault(f);
  EXPECT_EQ(get_writeable_storageid(device, 10), 0x00020001u);
  // The refused read leaves its two PTP entries first, then the fit check adds its own.
  Errors const want =
      ptp_error(PTP_RC_GeneralError, "get_first_storage_freespace(): could not get storage info.") +
      Errors{{TARVO_ERROR_GENERAL, kCheck}};
  EXPECT_EQ(errors_of(device), want);
}

TEST_F(StorageTest, FormatStorage) {
  vusb::MtpConfig cfg = with_storages({storage(0x00010001, 5000)});
  cfg.objects = {folder(1, "Music"), file(2, "a.mp3", 1)};
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(TARVO_Format_Storage(device, device->storage), 0);
  EXPECT_TRUE(mtp().handles().empty());
  // Neither the record nor the cache are refreshed.
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{1, 2}));

  vusb::Fault f;
  f.operation = PTP_OC_FormatStore;
  // A code other than the default shows that the device's own answer reaches the error text.
  f.code = 0x200e;
  mtp().add_fault(f);
  // The record still serves as the argument because the first format left the list in place.
  EXPECT_EQ(TARVO_Format_Storage(device, device->storage), -1);
  EXPECT_EQ(errors_of(device),
            ptp_error(0x200e, "TARVO_Format_Storage(): failed to format storage."));
}

TEST_F(StorageTest, FormatStorageUnsupported) {
  vusb::MtpConfig cfg = with_storages({storage(0x00010001, 5000)});
  cfg.quirks.unsupported_operations = {PTP_OC_FormatStore};
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(TARVO_Format_Storage(device, device->storage), -1);
  // The missing operation gives one general entry and no PTP entries, unlike a format the device
  // refuses.
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL,
                     "TARVO_Format_Storage(): device does not support formatting storage."}}));
}

}  // namespace
}  // namespace tarvo::test
