// The handle map against a plain std::map doing the same: inserts that keep the first value,
// assignments, erases that must keep every other entry reachable, and the handles at the edges
// of the range.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "handle-map.h"

namespace {

using tarvo::HandleMap;

void expect_same(HandleMap const &map, std::map<uint32_t, uint32_t> const &model) {
  ASSERT_EQ(map.size(), model.size());
  for (auto const &[handle, value] : model) {
    uint32_t const *v = map.find(handle);
    ASSERT_NE(v, nullptr) << handle;
    EXPECT_EQ(*v, value) << handle;
  }
  size_t seen = 0;
  map.for_each([&](uint32_t handle, uint32_t value) {
    auto it = model.find(handle);
    ASSERT_NE(it, model.end()) << handle;
    EXPECT_EQ(it->second, value);
    seen++;
  });
  EXPECT_EQ(seen, model.size());
}

TEST(HandleMap, EdgeHandlesAreKeysLikeAnyOther) {
  HandleMap map;
  EXPECT_EQ(map.find(0), nullptr);
  EXPECT_FALSE(map.erase(0));
  bool added = false;
  for (uint32_t h : {0u, 0xFFFFFFFFu, 1u, 0x80000000u}) {
    ASSERT_TRUE(map.insert(h, h ^ 5, &added));
    EXPECT_TRUE(added);
  }
  // A second insert keeps the first value; assign replaces it.
  ASSERT_TRUE(map.insert(0, 99, &added));
  EXPECT_FALSE(added);
  EXPECT_EQ(*map.find(0), 5u);
  ASSERT_TRUE(map.assign(0, 99));
  EXPECT_EQ(*map.find(0), 99u);
  ASSERT_TRUE(map.assign(0xFFFFFFFFu, 0xFFFFFFFFu));
  expect_same(map, {{0, 99}, {1, 4}, {0x80000000u, 0x80000005u}, {0xFFFFFFFFu, 0xFFFFFFFFu}});
  EXPECT_TRUE(map.erase(0xFFFFFFFFu));
  EXPECT_FALSE(map.erase(0xFFFFFFFFu));
  EXPECT_FALSE(map.contains(0xFFFFFFFFu));
  expect_same(map, {{0, 99}, {1, 4}, {0x80000000u, 0x80000005u}});
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(1), nullptr);
}

// Handles from a few narrow ranges collide in the table's probe runs; erasing from the middle of
// a run must leave the rest of the run findable.
TEST(HandleMap, BehavesAsAnOrderedMapThroughMixedChanges) {
  std::mt19937 rng(7);
  HandleMap map;
  std::map<uint32_t, uint32_t> model;
  uint32_t const bases[] = {0, 0x00010000u, 0xFFFFF448u};  // the last range ends at 0xFFFFFFFF
  for (int step = 0; step < 60000; step++) {
    uint32_t const handle = bases[rng() % 3] + rng() % 3000;
    uint32_t const value = rng();
    switch (rng() % 4) {
      case 0:
      case 1: {
        bool added = false;
        ASSERT_TRUE(map.insert(handle, value, &added));
        EXPECT_EQ(added, model.emplace(handle, value).second);
        break;
      }
      case 2:
        ASSERT_TRUE(map.assign(handle, value));
        model[handle] = value;
        break;
      default:
        EXPECT_EQ(map.erase(handle), model.erase(handle) == 1);
        break;
    }
    if (step % 5000 == 0) expect_same(map, model);
  }
  expect_same(map, model);
  for (auto it = model.begin(); it != model.end();) {
    EXPECT_TRUE(map.erase(it->first));
    it = model.erase(it);
    if (model.size() % 1000 == 0) expect_same(map, model);
  }
  EXPECT_TRUE(map.empty());
}

// Consecutive handles share runs of slots, and handles with regular gaps between them spread over
// the table; erasing a range from its front or its back, and filling it again, leaves every
// other handle findable and no erased one. (The ranges do not overlap.)
TEST(HandleMap, ConsecutiveAndEvenlySpacedHandlesThroughWholeRuns) {
  struct Case {
    uint32_t first;
    uint32_t step;
    uint32_t count;
  };
  Case const cases[] = {{1, 1, 5000},
                        {0xFFFFF000u, 1, 4095},
                        {0x00100000u, 32, 3000},
                        {0x01000007u, 4096, 2000},
                        {0x10000001u, 0x10000000u, 15}};
  for (bool backwards : {false, true}) {
    HandleMap map;
    std::map<uint32_t, uint32_t> model;
    for (Case const &c : cases)
      for (uint32_t i = 0; i < c.count; i++) {
        uint32_t const h = c.first + i * c.step;
        ASSERT_TRUE(map.insert(h, ~h));
        model[h] = ~h;
      }
    expect_same(map, model);
    for (Case const &c : cases) {
      for (uint32_t k = 0; k < c.count; k++) {
        uint32_t const i = backwards ? c.count - 1 - k : k;
        uint32_t const h = c.first + i * c.step;
        ASSERT_TRUE(map.erase(h)) << h;
        EXPECT_EQ(map.find(h), nullptr) << h;
        model.erase(h);
        if (k % 997 == 0) expect_same(map, model);
      }
      expect_same(map, model);
      for (uint32_t i = 0; i < c.count; i += 2) {
        uint32_t const h = c.first + i * c.step;
        ASSERT_TRUE(map.insert(h, i));
        model[h] = i;
      }
      expect_same(map, model);
    }
  }
}

}  // namespace
