// Partial reads and edits in place against the virtual device: which operation a read takes,
// what it costs, reads at the end and past it, devices that send less or more than asked, and
// edits that append, overwrite, truncate and fail in the middle.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "session_support.h"

namespace tarvo::test {
namespace {

constexpr uint16_t kGetPartialObject = 0x101b, kGetPartialObject64 = 0x95c1,
                   kSendPartialObject = 0x95c2, kTruncateObject = 0x95c3, kBeginEditObject = 0x95c4,
                   kEndEditObject = 0x95c5;
constexpr uint64_t kBig = (5ull << 30) + 7;

std::vector<uint8_t> synthetic(uint64_t seed, uint64_t off, size_t n) {
  std::vector<uint8_t> b(n);
  vusb::synthetic_fill(seed, off, b.data(), n);
  return b;
}

// A music folder with a file of 3000 bytes (handle 2, synthetic with seed 2) and one of
// 5 GiB and a bit (handle 3).
vusb::MtpConfig phone(std::vector<uint16_t> unsupported = {}) {
  vusb::MtpConfig cfg;
  cfg.objects = {folder(1, "Music"), file(2, "a.mp3", 1, 3000), file(3, "big.mp3", 1, kBig)};
  cfg.quirks.unsupported_operations = std::move(unsupported);
  return cfg;
}

class PartialTest : public SessionTest {
 protected:
  // A read through TARVO_Get_Partial_Object: whether it succeeded, and the bytes it gave.
  struct Read {
    bool ok;
    std::vector<uint8_t> bytes;
  };
  Read read(TARVO_mtpdevice_t *d, uint32_t id, uint64_t offset, uint32_t maxbytes) {
    unsigned char *data = reinterpret_cast<unsigned char *>(1);
    unsigned int size = 7;
    int const r = TARVO_Get_Partial_Object(d, id, offset, maxbytes, &data, &size);
    Read out{r == 0, {}};
    if (r == 0 && data != nullptr) out.bytes.assign(data, data + size);
    if (r != 0) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0u);
    }
    free(data);
    return out;
  }
  size_t partial_reads() { return count_of(kGetPartialObject) + count_of(kGetPartialObject64); }
};

struct ReadCase {
  char const *name;
  uint32_t id;
  uint64_t offset;
  uint32_t maxbytes;
  bool ok;
  size_t got;      // bytes the read gives
  size_t devices;  // partial reads sent to the device
};

class PartialReadTest : public PartialTest, public ::testing::WithParamInterface<ReadCase> {};

// Reads at the start, in the middle and at the last byte, across the end (short, not padded), at
// and past the end (failures that ask nothing), and of nothing.
TEST_P(PartialReadTest, GivesTheBytesOfTheObjectAtTheOffset) {
  ReadCase const &c = GetParam();
  TARVO_mtpdevice_t *d = open(phone());
  ASSERT_NE(d, nullptr);
  TARVO_Clear_Errorstack(d);
  Read const r = read(d, c.id, c.offset, c.maxbytes);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.bytes, synthetic(c.id, c.offset, c.got));
  EXPECT_EQ(partial_reads(), c.devices);
  EXPECT_EQ(errors_of(d).empty(), c.ok) << (errors_of(d).empty() ? "" : errors_of(d)[0].second);
}

INSTANTIATE_TEST_SUITE_P(Offsets, PartialReadTest,
                         ::testing::Values(ReadCase{"Start", 2, 0, 100, true, 100, 1},
                                           ReadCase{"Middle", 2, 1500, 100, true, 100, 1},
                                           ReadCase{"LastByte", 2, 2999, 1, true, 1, 1},
                                           ReadCase{"AcrossTheEnd", 2, 2990, 100, true, 10, 1},
                                           ReadCase{"AtTheEnd", 2, 3000, 1, false, 0, 0},
                                           ReadCase{"PastTheEnd", 2, 4000, 1, false, 0, 0},
                                           ReadCase{"Nothing", 2, 10, 0, true, 0, 0},
                                           ReadCase{"BigStart", 3, 0, 64, true, 64, 1},
                                           ReadCase{"BigMiddle", 3, (5ull << 29) + 3, 1000, true,
                                                    1000, 1},
                                           ReadCase{"BigLastByte", 3, kBig - 1, 5, true, 1, 1},
                                           ReadCase{"BigPastTheEnd", 3, kBig, 5, false, 0, 0},
                                           ReadCase{"Folder", 1, 0, 5, false, 0, 0},
                                           ReadCase{"NoSuchObject", 77, 0, 5, false, 0, 0}),
                         CaseName());

// GetPartialObject64 where the device lists it, else GetPartialObject below 4 GiB; without either
// a read fails before anything is asked.
TEST_F(PartialTest, TakesTheOperationTheDeviceOffers) {
  struct Case {
    std::vector<uint16_t> unsupported;
    uint16_t op;  // the operation the reads take; 0: none
    int offers, large;
  } const cases[] = {{{}, kGetPartialObject64, 1, 1},
                     {{kGetPartialObject64}, kGetPartialObject, 1, 0},
                     {{kGetPartialObject64, kGetPartialObject}, 0, 0, 0}};
  for (Case const &c : cases) {
    SCOPED_TRACE(c.op);
    restart();
    TARVO_mtpdevice_t *d = open(phone(c.unsupported));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(TARVO_Device_Offers(d, TARVO_OFFERS_PARTIAL_READS), c.offers);
    EXPECT_EQ(TARVO_Device_Offers(d, TARVO_OFFERS_LARGE_PARTIAL_READS), c.large);
    EXPECT_EQ(read(d, 2, 5, 10).ok, c.op != 0);
    EXPECT_EQ(read(d, 3, 5ull << 30, 10).ok, c.large == 1);
    EXPECT_EQ(count_of(c.op == 0 ? kGetPartialObject : c.op), c.op == 0 ? 0u : 1u + c.large);
    EXPECT_EQ(partial_reads(), c.op == 0 ? 0u : 1u + c.large);
  }
}

// A device that caps its reads gives short answers, reported as short; one that sends more than
// asked is refused, nothing lands past the caller's buffer, and the session stays in step.
TEST_F(PartialTest, ShortAnswersStayShortAndLongOnesFail) {
  vusb::MtpConfig cfg = phone();
  cfg.quirks.partial_read_limit = 64;
  TARVO_mtpdevice_t *d = open(cfg);
  ASSERT_NE(d, nullptr);
  Read const r = read(d, 2, 100, 1000);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, synthetic(2, 100, 64));

  for (uint16_t op : {kGetPartialObject64, kGetPartialObject}) {
    SCOPED_TRACE(op);
    restart();
    cfg = phone(op == kGetPartialObject ? std::vector<uint16_t>{kGetPartialObject64}
                                        : std::vector<uint16_t>{});
    cfg.quirks.partial_reads_longer_by = 700;
    d = open(cfg);
    ASSERT_NE(d, nullptr);
    TARVO_Clear_Errorstack(d);
    for (uint32_t ask : {10u, 600u}) {
      std::vector<uint8_t> buf(ask + 16, 0xAB);
      unsigned int size = 9;
      EXPECT_EQ(TARVO_Get_Partial_Object_To_Buffer(d, 2, 0, ask, buf.data(), &size), -1);
      EXPECT_EQ(size, 0u);
      for (size_t i = ask; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xAB) << i;
      Errors const e = errors_of(d);
      ASSERT_FALSE(e.empty());
      EXPECT_EQ(e.back().second,
                "TARVO_Get_Partial_Object_To_Buffer(): the device sent more "
                "than the " +
                    std::to_string(ask) + " bytes asked for.");
      TARVO_Clear_Errorstack(d);
      EXPECT_FALSE(read(d, 2, 0, ask).ok);
      TARVO_Clear_Errorstack(d);
    }
    mtp().quirks().partial_reads_longer_by = 0;
    EXPECT_EQ(read(d, 2, 5, 20).bytes, synthetic(2, 5, 20));
    EXPECT_EQ(fetch_size(d, 2), 3000);
  }
}

// The first byte of an object the cache knows costs one transaction; on a device opened lazily,
// one more for the object's ObjectInfo the first time.
TEST_F(PartialTest, CostsOneTransactionAndTwoForAnObjectNotRead) {
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy);
    restart();
    TARVO_mtpdevice_t *d = lazy ? open_lazy(phone()) : open(phone());
    ASSERT_NE(d, nullptr);
    mtp().reset_counters();
    EXPECT_TRUE(read(d, 3, 4ull << 30, 1).ok);
    EXPECT_EQ(mtp().transaction_count(), lazy ? 2u : 1u);
    mtp().reset_counters();
    EXPECT_TRUE(read(d, 3, 1ull << 30, 1).ok);
    EXPECT_EQ(mtp().transaction_count(), 1u);
  }
}

TEST_F(PartialTest, BadArgumentsFailWithAnEntry) {
  TARVO_mtpdevice_t *d = open(phone());
  ASSERT_NE(d, nullptr);
  TARVO_Clear_Errorstack(d);
  unsigned char *data = nullptr;
  unsigned int size = 0;
  unsigned char buf[4];
  EXPECT_EQ(TARVO_Get_Partial_Object(d, 2, 0, 1, nullptr, &size), -1);
  EXPECT_EQ(TARVO_Get_Partial_Object(d, 2, 0, 1, &data, nullptr), -1);
  EXPECT_EQ(TARVO_Get_Partial_Object_To_Buffer(d, 2, 0, 1, nullptr, &size), -1);
  EXPECT_EQ(TARVO_Get_Partial_Object_To_Buffer(d, 2, 0, 1, buf, nullptr), -1);
  EXPECT_EQ(errors_of(d).size(), 4u);
  EXPECT_EQ(partial_reads(), 0u);
}

// ---- edits ----

class EditTest : public PartialTest {
 protected:
  int send(TARVO_mtpdevice_t *d, uint32_t id, uint64_t at, std::vector<uint8_t> const &b) {
    return TARVO_Send_Partial_Object(d, id, at, b.data(), static_cast<unsigned int>(b.size()));
  }
  uint64_t listed_size(TARVO_mtpdevice_t *d, uint32_t id) {
    TARVO_file_t *f = TARVO_Get_Filemetadata(d, id);
    uint64_t const size = f != nullptr ? f->filesize : ~0ull;
    TARVO_destroy_file_t(f);
    return size;
  }
};

// An edit that appends, overwrites and truncates: the device holds the bytes, and once the edit
// ends the listing gives the size the device reports (one read of its ObjectInfo).
TEST_F(EditTest, AppendsOverwritesAndTruncates) {
  for (bool lists : {true, false}) {
    SCOPED_TRACE(lists);
    restart();
    vusb::MtpConfig cfg = phone();
    if (!lists) cfg.quirks.proplist_all_refused = true;
    TARVO_mtpdevice_t *d = open(cfg);
    ASSERT_NE(d, nullptr);
    TARVO_Clear_Errorstack(d);
    EXPECT_EQ(TARVO_Device_Offers(d, TARVO_OFFERS_EDITS), 1);
    std::vector<uint8_t> want = synthetic(2, 0, 3000);
    std::vector<uint8_t> const tail = synthetic(50, 0, 2000), patch = synthetic(51, 0, 300);
    ASSERT_EQ(TARVO_Begin_Edit_Object(d, 2), 0);
    ASSERT_EQ(send(d, 2, 3000, tail), 0);
    want.insert(want.end(), tail.begin(), tail.end());
    ASSERT_EQ(send(d, 2, 100, patch), 0);
    std::copy(patch.begin(), patch.end(), want.begin() + 100);
    ASSERT_EQ(TARVO_Truncate_Object(d, 2, 4500), 0);
    want.resize(4500);
    EXPECT_EQ(send(d, 2, 0, {}), 0);  // nothing to write: nothing asked
    EXPECT_EQ(listed_size(d, 2), 3000u);
    mtp().reset_counters();
    ASSERT_EQ(TARVO_End_Edit_Object(d, 2), 0);
    EXPECT_EQ(mtp().transaction_count(), 2u);  // EndEditObject and the object's ObjectInfo
    EXPECT_EQ(mtp().object(2)->read(0, 10000), want);
    EXPECT_EQ(listed_size(d, 2), 4500u);
    EXPECT_EQ(fetch_size(d, 2), 4500);
    EXPECT_TRUE(errors_of(d).empty()) << errors_of(d)[0].second;
  }
}

// A step that fails in the middle leaves the object as the device holds it, and the entry and
// the listing say what that is; the edit can go on.
TEST_F(EditTest, AFailureInTheMiddleSaysWhatTheDeviceHolds) {
  vusb::MtpConfig cfg = phone();
  vusb::Fault f = refuse_always(kSendPartialObject, vusb::rc::STORE_FULL);
  f.skip = 1;
  f.times = 1;
  cfg.faults = {f};
  TARVO_mtpdevice_t *d = open(cfg);
  ASSERT_NE(d, nullptr);
  TARVO_Clear_Errorstack(d);
  ASSERT_EQ(TARVO_Begin_Edit_Object(d, 2), 0);
  ASSERT_EQ(send(d, 2, 3000, synthetic(60, 0, 1000)), 0);
  EXPECT_EQ(send(d, 2, 4000, synthetic(61, 0, 1000)), -1);
  Errors const want =
      ptp_error(0x200c, "TARVO_Send_Partial_Object(): could not write 1000 bytes at offset 4000.") +
      Errors{{TARVO_ERROR_GENERAL,
              "TARVO_Send_Partial_Object(): object 0x00000002 is as the device holds it now: 4000 "
              "bytes."}};
  EXPECT_EQ(errors_of(d), want);
  EXPECT_EQ(listed_size(d, 2), 4000u);
  TARVO_Clear_Errorstack(d);
  ASSERT_EQ(send(d, 2, 4000, synthetic(61, 0, 1000)), 0);
  ASSERT_EQ(TARVO_End_Edit_Object(d, 2), 0);
  EXPECT_EQ(listed_size(d, 2), 5000u);
}

// An edit the device will not end still leaves the listing with what the device reports.
TEST_F(EditTest, AnEndTheDeviceRefusesStillBringsTheListingInStep) {
  vusb::MtpConfig cfg = phone();
  cfg.faults = {refuse_always(kEndEditObject)};
  cfg.faults[0].times = 1;
  TARVO_mtpdevice_t *d = open(cfg);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(TARVO_Begin_Edit_Object(d, 2), 0);
  ASSERT_EQ(TARVO_Truncate_Object(d, 2, 10), 0);
  TARVO_Clear_Errorstack(d);
  EXPECT_EQ(TARVO_End_Edit_Object(d, 2), -1);
  EXPECT_EQ(errors_of(d).size(), 3u);
  EXPECT_EQ(listed_size(d, 2), 10u);
  EXPECT_EQ(TARVO_End_Edit_Object(d, 2), 0);
}

// Edits outside an edit, of folders, and on devices without Android's operations fail; the last
// without asking the device anything.
TEST_F(EditTest, WhatCannotBeEditedFails) {
  TARVO_mtpdevice_t *d = open(phone());
  ASSERT_NE(d, nullptr);
  TARVO_Clear_Errorstack(d);
  EXPECT_EQ(send(d, 2, 0, {1, 2, 3}), -1);  // no edit open: the device refuses
  EXPECT_EQ(TARVO_Begin_Edit_Object(d, 1), -1);
  EXPECT_EQ(TARVO_Begin_Edit_Object(d, 77), -1);
  EXPECT_EQ(count_of(kBeginEditObject), 0u);
  EXPECT_EQ(TARVO_Send_Partial_Object(d, 2, 0, nullptr, 3), -1);
  EXPECT_EQ(mtp().object(2)->read(0, 3000), synthetic(2, 0, 3000));

  for (uint16_t missing : {kBeginEditObject, kSendPartialObject, kTruncateObject, kEndEditObject}) {
    SCOPED_TRACE(missing);
    restart();
    d = open(phone({missing}));
    ASSERT_NE(d, nullptr);
    TARVO_Clear_Errorstack(d);
    size_t const before = mtp().transactions().size();
    EXPECT_EQ(TARVO_Device_Offers(d, TARVO_OFFERS_EDITS), 0);
    EXPECT_EQ(TARVO_Begin_Edit_Object(d, 2), -1);
    EXPECT_EQ(send(d, 2, 0, {1}), -1);
    EXPECT_EQ(TARVO_Truncate_Object(d, 2, 1), -1);
    EXPECT_EQ(TARVO_End_Edit_Object(d, 2), -1);
    EXPECT_EQ(mtp().transactions().size(), before);
    Errors const e = errors_of(d);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].second, "TARVO_Begin_Edit_Object(): the device offers no edits in place.");
  }
}

// A file of 0 bytes written through an edit, for data whose size is not known beforehand.
TEST_F(EditTest, AnEmptyFileGrowsThroughAnEdit) {
  TARVO_mtpdevice_t *d = open(phone());
  ASSERT_NE(d, nullptr);
  TARVO_Clear_Errorstack(d);
  TARVO_file_t *f = TARVO_new_file_t();
  f->filename = strdup("new.bin");
  f->parent_id = 1;
  f->filetype = TARVO_FILETYPE_UNKNOWN;
  ASSERT_EQ(TARVO_Send_Empty_File(d, f), 0);
  uint32_t const id = f->item_id;
  EXPECT_EQ(f->parent_id, 1u);
  TARVO_destroy_file_t(f);
  ASSERT_NE(mtp().object(id), nullptr);
  EXPECT_EQ(mtp().object(id)->size, 0u);
  EXPECT_EQ(listed_size(d, id), 0u);
  std::vector<uint8_t> const bytes = synthetic(70, 0, 100000);
  ASSERT_EQ(TARVO_Begin_Edit_Object(d, id), 0);
  for (size_t at = 0; at < bytes.size(); at += 30000)
    ASSERT_EQ(send(d, id, at,
                   std::vector<uint8_t>(bytes.begin() + long(at),
                                        bytes.begin() + long(std::min(at + 30000, bytes.size())))),
              0);
  ASSERT_EQ(TARVO_End_Edit_Object(d, id), 0);
  EXPECT_EQ(mtp().object(id)->read(0, 200000), bytes);
  EXPECT_EQ(listed_size(d, id), bytes.size());
  EXPECT_TRUE(errors_of(d).empty());
}

// An edit that takes an object past 4 GiB: the listing's size then comes from the device's
// ObjectSize (its ObjectInfo says all ones). The object lives in a folder of the machine, as a
// sparse file.
TEST_F(EditTest, AnObjectGrownPastFourGigabytesReportsItsWholeSize) {
  char tmpl[] = "/tmp/tarvo-edit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string const dir = tmpl;
  vusb::MtpConfig cfg = phone();
  cfg.storages.resize(1);
  cfg.storages[0].folder = dir + "/store";
  cfg.storages[0].capacity = 16ull << 30;
  TARVO_mtpdevice_t *d = open(cfg);
  ASSERT_NE(d, nullptr);
  TARVO_Clear_Errorstack(d);
  uint64_t const at = (4ull << 30) + 100;
  ASSERT_EQ(TARVO_Begin_Edit_Object(d, 2), 0);
  ASSERT_EQ(send(d, 2, at, {1, 2, 3}), 0);
  mtp().reset_counters();
  ASSERT_EQ(TARVO_End_Edit_Object(d, 2), 0);
  EXPECT_EQ(mtp().transaction_count(), 3u);
  EXPECT_EQ(listed_size(d, 2), at + 3);
  unsigned char *data = nullptr;
  unsigned int size = 0;
  ASSERT_EQ(TARVO_Get_Partial_Object(d, 2, at - 1, 10, &data, &size), 0);
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), (std::vector<uint8_t>{0, 1, 2, 3}));
  free(data);
  EXPECT_TRUE(errors_of(d).empty()) << errors_of(d)[0].second;
  restart();
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace tarvo::test
