/*
 * Checks the built-in table of supported devices through the library call that hands it out. One
 * test looks at the table as a whole: its size, its first and last rows, the uniqueness of its ids
 * and the range of its flags. The other picks single rows by their ids and compares names and
 * flags, so that a shifted or mixed-up row is noticed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "tarvo.h"

namespace {

// Searches from the start and returns a pointer into the table itself, not a copy, or null when no
// row has both ids.
TARVO_device_entry_t const *lookup(uint16_t vendor_id, uint16_t product_id) {
  TARVO_device_entry_t *table = nullptr;
  int n = 0;
  TARVO_Get_Supported_Devices_List(&table, &n);
  for (int i = 0; i < n; ++i) {
    if (table[i].vendor_id == vendor_id && table[i].product_id == product_id) return &table[i];
  }
  return nullptr;
}

TEST(DeviceTable, HandsOutAllRowsInOrder) {
  TARVO_device_entry_t *table = nullptr;
  int n = 0;
  ASSERT_EQ(TARVO_Get_Supported_Devices_List(&table, &n), 0);
  ASSERT_EQ(n, 199);
  EXPECT_STREQ(table[0].vendor, "Creative");
  EXPECT_STREQ(table[0].product, "ZEN Vision");
  EXPECT_EQ(table[0].vendor_id, 0x041e);
  EXPECT_EQ(table[0].product_id, 0x411f);
  EXPECT_STREQ(table[198].vendor, "Isabella");
  EXPECT_STREQ(table[198].product, "Her Prototype");
  EXPECT_EQ(table[198].vendor_id, 0x0b20);
  EXPECT_EQ(table[198].product_id, 0xddee);

  // Ids are unique, texts present, and only defined flag bits are used.
  std::set<std::pair<uint16_t, uint16_t>> ids;
  int reserved = 0;
  for (int i = 0; i < n; ++i) {
    // The set drops repeated pairs, so its size equals the row count only if no two rows share
    // both ids.
    ids.insert({table[i].vendor_id, table[i].product_id});
    ASSERT_NE(table[i].vendor, nullptr);
    ASSERT_NE(table[i].product, nullptr);
    // Flags may use the low 15 bits, 0x0001 to 0x4000; a higher bit fails the test with its row
    // number.
    EXPECT_EQ(table[i].device_flags & ~0x7fffu, 0u) << i;
    if (table[i].device_flags & DEVICE_FLAG_RESERVED_2) ++reserved;
  }
  EXPECT_EQ(ids.size(), 199u);
  // Pins how many rows carry this flag, so a change in one row shows up even if that row is not
  // among the samples.
  EXPECT_EQ(reserved, 59);
}

TEST(DeviceTable, RowsCarryTheirOwnNamesAndFlags) {
  struct Case {
    uint16_t vid, pid;
    char const *vendor, *product;
    uint32_t flags;
  } const cases[] = {
      {0x041e, 0x412f, "Dell", "DJ (2nd generation)", 0},
      {0x0781, 0x7420, "SanDisk", "Sansa e200/e250/e260/e270/e280",
       DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL | DEVICE_FLAG_RESERVED_2 |
           DEVICE_FLAG_KEEP_INTERFACE_CLAIMED | DEVICE_FLAG_NO_DATE_MODIFIED},
      {0x041e, 0x4157, "Creative", "ZEN", 0x00000481},
      {0x04e8, 0x508a, "Samsung", "YP-T10", 0x0000120c},
      {0x1004, 0x6010, "LG Electronics Inc.", "VX8550 V CAST Mobile Phone", 0x00000804},
      {0x22b8, 0x2a65, "Motorola", "V3m/V750 verizon", 0x00000101},
  };
  for (Case const &c : cases) {
    TARVO_device_entry_t const *row = lookup(c.vid, c.pid);
    ASSERT_NE(row, nullptr) << c.product;
    EXPECT_STREQ(row->vendor, c.vendor);
    EXPECT_STREQ(row->product, c.product);
    EXPECT_EQ(row->device_flags, c.flags) << c.product;
  }
  // The vendor exists but the product does not, so a match on the vendor alone would fail here.
  EXPECT_EQ(lookup(0x041e, 0x0001), nullptr);
}

}  // namespace
