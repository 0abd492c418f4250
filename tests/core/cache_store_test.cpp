// The object cache's store on its own: lookups, removals and additions against a model of the
// plain linear cache (first element wins, listing order kept), holes, texts wherever they live,
// the whole-device list decoded into the store's texts, and allocation failures.

#include "cache-store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <random>

#include "growable.h"
#include "ptp_script.h"

using tarvo::CacheStore;
using tarvo::test::Bytes;
using tarvo::test::Script;
using tarvo::test::Wire;

namespace {

struct Elem {
  uint32_t handle;
  uint16_t property;
  uint32_t value;
};

Bytes prop_list(const std::vector<Elem> &elems) {
  Wire w;
  w.u32(static_cast<uint32_t>(elems.size()));
  for (const Elem &e : elems) w.u32(e.handle).u16(e.property).u16(PTP_DTC_UINT32).u32(e.value);
  return w.b;
}

// A reference cache without index: one array, scanned from the front.
struct Model {
  std::vector<Elem> props;
  std::vector<uint32_t> handles;
  bool has_props = true;

  const Elem *find(uint32_t h, uint32_t p) const {
    for (const Elem &e : props)
      if (e.handle == h && e.property == p) return &e;
    return nullptr;
  }
  // The run that starts at the first element of the object.
  std::vector<std::pair<uint16_t, uint32_t>> first_run(uint32_t h) const {
    std::vector<std::pair<uint16_t, uint32_t>> run;
    size_t i = 0;
    while (i < props.size() && props[i].handle != h) i++;
    for (; i < props.size() && props[i].handle == h; i++)
      run.push_back({props[i].property, props[i].value});
    std::sort(run.begin(), run.end());
    return run;
  }
  void remove(uint32_t h) {
    handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
    props.erase(
        std::remove_if(props.begin(), props.end(), [h](const Elem &e) { return e.handle == h; }),
        props.end());
    if (props.empty()) has_props = false;
  }
};

class CacheStoreTest : public testing::Test {
 protected:
  // objects x properties, handles 1..objects, values unique, installed as a whole-device list.
  void fill(uint32_t objects, uint16_t properties) {
    std::vector<Elem> elems;
    for (uint32_t h = 1; h <= objects; h++)
      for (uint16_t p = 0; p < properties; p++)
        elems.push_back({h, uint16_t(0xDC01 + p), h * 1000 + p});
    MTPProperties *props = decoded(elems);
    auto *handles = static_cast<uint32_t *>(malloc(objects * sizeof(uint32_t)));
    auto *infos = static_cast<PTPObjectInfo *>(calloc(objects, sizeof(PTPObjectInfo)));
    for (uint32_t h = 1; h <= objects; h++) {
      handles[h - 1] = h;
      model.handles.push_back(h);
    }
    store.install(props, static_cast<int>(elems.size()), handles, infos, objects);
    model.props = elems;
  }

  MTPProperties *decoded(const std::vector<Elem> &elems) {
    Bytes list = prop_list(elems);
    MTPProperties *props = nullptr;
    EXPECT_EQ(
        ptp_decode_proplist(&s.params, list.data(), static_cast<unsigned int>(list.size()), &props),
        static_cast<int>(elems.size()));
    return props;
  }

  // An object added as the library adds a new one: its info, then its properties when the
  // store keeps properties.
  void add(uint32_t handle, const std::vector<Elem> &elems) {
    PTPObjectInfo oi{};
    oi.Filename = strdup(("obj" + std::to_string(handle)).c_str());
    ASSERT_TRUE(store.append(handle, &oi));
    model.handles.push_back(handle);
    if (!store.has_properties() || elems.empty()) return;
    MTPProperties *props = decoded(elems);
    ASSERT_TRUE(store.append_run(props, elems.size()));
    free(props);
    model.props.insert(model.props.end(), elems.begin(), elems.end());
  }

  void check(uint32_t h, uint32_t p) {
    const Elem *want = model.find(h, p);
    MTPProperties const *got = store.property(h, p);
    ASSERT_EQ(got == nullptr, want == nullptr) << h << " " << p;
    if (got != nullptr) EXPECT_EQ(got->propval.u32, want->value);
    MTPProperties const *begin = nullptr, *end = nullptr;
    std::vector<std::pair<uint16_t, uint32_t>> run;
    if (store.first_run(h, &begin, &end))
      for (MTPProperties const *e = begin; e < end; e++)
        run.push_back({e->property, e->propval.u32});
    std::sort(run.begin(), run.end());
    EXPECT_EQ(run, model.first_run(h));
    auto const at = std::find(model.handles.begin(), model.handles.end(), h);
    long const pos = store.position(h);
    ASSERT_EQ(pos >= 0, at != model.handles.end()) << h;
    if (pos >= 0) EXPECT_EQ(store.handle(static_cast<uint32_t>(pos)), h);
  }

  void check_handles() {
    store.close_holes();
    ASSERT_EQ(store.count(), model.handles.size());
    for (size_t i = 0; i < model.handles.size(); i++)
      EXPECT_EQ(store.handle(static_cast<uint32_t>(i)), model.handles[i]);
    EXPECT_EQ(s.params.nrofprops, static_cast<int>(model.props.size()));
    EXPECT_EQ(store.has_properties(), model.has_props);
  }

  Script s;
  CacheStore store{&s.params};
  Model model;
};

TEST_F(CacheStoreTest, LookupsMissOnAnEmptyStoreAndAMissingProperty) {
  EXPECT_EQ(store.property(1, PTP_OPC_Name), nullptr);
  EXPECT_EQ(store.position(1), -1);
  EXPECT_TRUE(store.unfilled());
  fill(3, 4);
  EXPECT_EQ(store.property(2, PTP_OPC_Name), nullptr);
  EXPECT_EQ(store.property(2, 0x1DC01), nullptr);
  ASSERT_NE(store.property(2, 0xDC02), nullptr);
  EXPECT_EQ(store.property(2, 0xDC02)->propval.u32, 2001u);
}

TEST_F(CacheStoreTest, RemovingTheLastObjectDropsThePropertyCache) {
  fill(1, 3);
  store.remove(1);
  EXPECT_FALSE(store.has_properties());
  EXPECT_EQ(s.params.nrofprops, 0);
  EXPECT_EQ(s.params.handles.Handler, nullptr);
  model.remove(1);
  add(9, {{9, 0xDC01, 5}});  // no property cache any more: the properties are not kept
  EXPECT_EQ(store.count(), 1u);
  EXPECT_STREQ(store.info(0)->Filename, "obj9");
  EXPECT_FALSE(store.has_properties());
}

TEST_F(CacheStoreTest, AnObjectWithoutPropertiesLosesOnlyItsElement) {
  fill(2, 2);
  add(50, {});
  store.remove(50);
  model.remove(50);
  check_handles();
  check(1, 0xDC02);
}

TEST_F(CacheStoreTest, AnObjectAddedTwiceAnswersFromItsFirstRun) {
  fill(4, 3);
  add(2, {{2, 0xDC01, 77}, {2, 0xDC09, 78}});
  check(2, 0xDC01);  // 2000, from the first run
  check(2, 0xDC09);  // only in the second run
  check_handles();
  store.remove(2);
  model.remove(2);
  check_handles();
  check(2, 0xDC01);
  check(4, 0xDC03);
}

// An object the device lists many times, its properties scattered between other objects'
// runs: every property answers and one removal takes every occurrence away.
TEST_F(CacheStoreTest, AnObjectListedManyTimesIsFoundAndRemovedWhole) {
  fill(4, 3);
  for (uint32_t i = 0; i < 450; i++) {
    uint32_t const handle = i % 3 == 2 ? 10 + i : 2;
    add(handle, {{handle, uint16_t(0xDC10 + i % 40), handle * 1000 + i}});
  }
  for (uint16_t p = 0; p < 40; p++) check(2, 0xDC10 + p);
  check(2, 0xDC02);
  store.remove(2);
  model.remove(2);
  check_handles();
  check(2, 0xDC10);
  check(3, 0xDC01);
  check(12, 0xDC12);
}

TEST_F(CacheStoreTest, RandomOperationsAnswerAsTheLinearCache) {
  fill(60, 5);
  std::mt19937 rng(7);
  uint32_t next_handle = 61;
  for (int step = 0; step < 3000; step++) {
    int const what = rng() % 12;
    uint32_t const h = 1 + rng() % (next_handle + 1);
    if (what < 5) {
      check(h, 0xDC01 + rng() % 8);
    } else if (what < 8) {
      store.remove(h);
      model.remove(h);
    } else if (what < 11) {
      // A new object, or one already cached again; a varying number of properties.
      uint32_t const handle = rng() % 4 == 0 ? h : next_handle++;
      std::vector<Elem> elems;
      uint16_t const count = static_cast<uint16_t>(rng() % 8);
      for (uint16_t p = 0; p < count; p++)
        elems.push_back({handle, uint16_t(0xDC01 + p), handle * 1000 + 500 + p});
      add(handle, elems);
    } else {
      // Several at once, as a folder goes with what lies below it.
      std::vector<uint32_t> gone = {h, static_cast<uint32_t>(1 + rng() % (next_handle + 1))};
      store.remove_all(gone.data(), gone.size());
      for (uint32_t g : gone) model.remove(g);
    }
    if (step % 50 == 0) check_handles();
  }
  check_handles();
  for (uint32_t h = 0; h <= next_handle; h++) check(h, 0xDC03);
}

// Removing objects leaves holes that lookups step over; closing them keeps the listing order.
TEST_F(CacheStoreTest, HolesKeepTheOrderOfTheRest) {
  fill(6, 1);
  for (uint32_t h : {2u, 5u}) {
    store.remove(h);
    model.remove(h);
  }
  EXPECT_TRUE(store.has_holes());
  EXPECT_EQ(store.count(), 6u);  // the holes are still there
  check(3, 0xDC01);
  check(5, 0xDC01);
  check_handles();
  EXPECT_FALSE(store.has_holes());
  add(2, {{2, 0xDC01, 1}});
  check_handles();
}

TEST_F(CacheStoreTest, AllocationFailuresKeepTheArraysConsistent) {
  for (long fail = 1; fail <= 12; fail++) {
    SCOPED_TRACE(fail);
    Script local;
    CacheStore store2(&local.params);
    MTPProperties *first = decoded({{1, 0xDC44, 4}});
    auto *handles = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    auto *infos = static_cast<PTPObjectInfo *>(calloc(1, sizeof(PTPObjectInfo)));
    handles[0] = 1;
    store2.install(first, 1, handles, infos, 1);
    MTPProperties *more = decoded({{2, 0xDC44, 5}, {2, 0xDC45, 6}});
    PTPObjectInfo oi{};
    oi.Filename = strdup("n");
    tarvo::alloc_failure_countdown = fail;
    bool const appended = store2.append(2, &oi);
    bool const ran = appended && store2.append_run(more, 2);
    if (!appended)
      ptp_destroy_object_prop_list(more, 2);
    else
      free(more);
    tarvo::alloc_failure_countdown = 0;
    EXPECT_EQ(store2.count(), appended ? 2u : 1u);
    EXPECT_EQ(local.params.nrofprops, ran ? 3 : 1);
    // Lookups answer as a scan would, index or not.
    EXPECT_EQ(store2.property(2, 0xDC45) != nullptr, ran);
    EXPECT_EQ(store2.position(2), appended ? 1 : -1);
    EXPECT_EQ(store2.property(1, 0xDC44)->propval.u32, 4u);
  }
}

// A whole-device list of artists, one empty.
Bytes artist_list(const std::vector<std::pair<uint32_t, std::string>> &elems) {
  Wire w;
  w.u32(static_cast<uint32_t>(elems.size()));
  for (const auto &[handle, text] : elems)
    w.u32(handle).u16(PTP_OPC_Artist).u16(PTP_DTC_STR).str(text);
  return w.b;
}

// The whole-device list that becomes the cache keeps its texts in the store: equal texts are
// one copy, which outlives the element it was read for and goes with the store. Any allocation
// failing on the way leaves a list whose every text reads right, or a shorter or no list;
// nothing is freed twice or leaked.
TEST_F(CacheStoreTest, WholeDeviceTextsAreStoredOnceAndOutliveTheirElements) {
  for (long fail = 0; fail <= 12; fail++) {
    SCOPED_TRACE(fail);
    Script local;
    CacheStore store2(&local.params);
    local.next().data = artist_list({{1, "Artist"}, {2, "Artist"}, {3, "Other"}, {4, ""}});
    MTPProperties *props = nullptr;
    int n = 0;
    int complete = 0;
    tarvo::alloc_failure_countdown = fail;
    uint16_t const ret =
        ptp_mtp_getobjectproplist_all(&local.params, &props, &n, &complete, store2.text_sink());
    tarvo::alloc_failure_countdown = 0;
    if (ret == PTP_RC_OK && complete == 1) {
      ASSERT_EQ(n, 4);
      EXPECT_STREQ(props[0].propval.str, "Artist");
      EXPECT_STREQ(props[1].propval.str, "Artist");
      EXPECT_STREQ(props[2].propval.str, "Other");
      EXPECT_EQ(props[3].propval.str, nullptr);
      if (fail == 0) {
        EXPECT_EQ(props[0].propval.str, props[1].propval.str);
        // A name shared with the list's copy while the build goes on.
        char *name = store2.keep("Artist");
        EXPECT_EQ(name, props[0].propval.str);
        store2.free_text(&name);
      }
      store2.free_value(&props[0]);
      props[0].datatype = PTP_DTC_UNDEF;
      EXPECT_STREQ(props[1].propval.str, "Artist");
    }
    // The list becomes the cache and goes with the store.
    store2.install(props, n > 0 ? n : 0, nullptr, nullptr, 0);
  }
}

// Removing objects frees each of their texts once, wherever it lives: in the store (in its
// newest block or an older one, shared with an object that stays) or on the heap (a text the
// store had no room for). What stays reads as before; AddressSanitizer catches a text freed
// twice, a stored one freed on its own, or one leaked.
TEST_F(CacheStoreTest, RemovedObjectsFreeTheirTextsOnceWhereverTheyLive) {
  fill(5, 2);
  std::string const long_text(5000, 'x');  // more than a first block: one of its own
  auto text_of = [&](uint32_t h) -> std::string {
    char const *t = store.property(h, 0xDC02)->propval.str;
    return t != nullptr ? t : "(none)";
  };
  std::map<uint32_t, std::string> want = {
      {1, "Shared"}, {2, "Shared"}, {3, "Heap"}, {4, long_text}, {5, "(none)"}};
  for (int i = 0; i < s.params.nrofprops; i++) {
    MTPProperties *p = &s.params.props[i];
    if (p->property != 0xDC02) continue;
    p->datatype = PTP_DTC_STR;
    uint32_t const h = p->ObjectHandle;
    if (h == 3) {
      p->propval.str = strdup("Heap");
    } else if (h == 5) {
      p->propval.str = nullptr;
    } else {
      p->propval.str = store.keep(want[h].c_str());
    }
  }
  EXPECT_EQ(store.property(1, 0xDC02)->propval.str, store.property(2, 0xDC02)->propval.str);
  for (uint32_t i = 0; i < 5; i++) {
    store.info(i)->Filename = store.keep(("f" + std::to_string(i)).c_str());
    store.info(i)->Keywords = i % 2 != 0 ? strdup("k") : nullptr;
  }
  for (uint32_t h : {1u, 3u, 4u, 5u, 2u}) {
    SCOPED_TRACE(h);
    store.remove(h);
    model.remove(h);
    want.erase(h);
    for (auto const &[left, text] : want) {
      EXPECT_EQ(store.property(left, 0xDC01)->propval.u32, left * 1000);
      EXPECT_EQ(text_of(left), text);
      long const at = store.position(left);
      ASSERT_GE(at, 0);
      EXPECT_STREQ(store.info(static_cast<uint32_t>(at))->Filename,
                   ("f" + std::to_string(left - 1)).c_str());
    }
    check_handles();
  }
}

}  // namespace
