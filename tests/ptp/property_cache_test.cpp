// The session's property cache: lookups, removal and addition against a model of the plain
// linear cache, DeleteObject, and allocation failures.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <random>

#include "ptp_script.h"

using tarvo::test::Bytes;
using tarvo::test::Script;
using tarvo::test::Wire;

namespace {

struct Elem {
  uint32_t handle;
  uint16_t property;
  uint32_t value;
};

Bytes object_info(const std::string &name) {
  Wire w;
  w.u32(0x00010001).u16(PTP_OFC_MP3).u16(0).u32(100).u16(0);
  for (int i = 0; i < 7; i++) w.u32(0);
  w.u16(0).u32(0).u32(0).str(name).str("").str("");
  return w.b;
}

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

class PtpCache : public testing::Test {
 protected:
  // objects x properties, handles 1..objects, values unique.
  void fill(uint32_t objects, uint16_t properties) {
    std::vector<Elem> elems;
    for (uint32_t h = 1; h <= objects; h++)
      for (uint16_t p = 0; p < properties; p++)
        elems.push_back({h, uint16_t(0xDC01 + p), h * 1000 + p});
    Bytes list = prop_list(elems);
    ASSERT_GT(ptp_decode_proplist(&s.params, list.data(), static_cast<unsigned int>(list.size()),
                                  &s.params.props) +
                  1,
              0);
    s.params.nrofprops = static_cast<int>(elems.size());
    std::sort(elems.begin(), elems.end(),
              [](const Elem &a, const Elem &b) { return a.handle < b.handle; });
    model.props = elems;
    s.params.handles.n = objects;
    s.params.handles.Handler = static_cast<uint32_t *>(malloc(objects * sizeof(uint32_t)));
    s.params.objectinfo = static_cast<PTPObjectInfo *>(calloc(objects, sizeof(PTPObjectInfo)));
    for (uint32_t h = 1; h <= objects; h++) {
      s.params.handles.Handler[h - 1] = h;
      model.handles.push_back(h);
    }
  }

  void script_add(uint32_t handle, const std::vector<Elem> &elems,
                  uint16_t list_response = PTP_RC_OK) {
    s.next().data = object_info("obj" + std::to_string(handle));
    if (!model.has_props) return;
    tarvo::test::Answer &a = s.next();
    a.response = list_response;
    a.data = prop_list(elems);
  }

  void check(uint32_t h, uint32_t p) {
    const Elem *want = model.find(h, p);
    MTPProperties *got = ptp_find_object_prop_in_cache(&s.params, h, p);
    ASSERT_EQ(got == nullptr, want == nullptr) << h << " " << p;
    if (got != nullptr) {
      EXPECT_EQ(got->propval.u32, want->value);
    }
    MTPProperties *first = ptp_find_object_in_cache(&s.params, h);
    std::vector<std::pair<uint16_t, uint32_t>> run;
    for (MTPProperties *e = first;
         e != nullptr && e < s.params.props + s.params.nrofprops && e->ObjectHandle == h; e++)
      run.push_back({e->property, e->propval.u32});
    std::sort(run.begin(), run.end());
    EXPECT_EQ(run, model.first_run(h));
  }

  void check_handles() {
    ASSERT_EQ(s.params.handles.n, model.handles.size());
    for (size_t i = 0; i < model.handles.size(); i++)
      EXPECT_EQ(s.params.handles.Handler[i], model.handles[i]);
    EXPECT_EQ(s.params.nrofprops, static_cast<int>(model.props.size()));
    EXPECT_EQ(s.params.props == nullptr, !model.has_props);
  }

  Script s;
  Model model;
};

TEST_F(PtpCache, LookupsMissOnNullCacheAndMissingProperty) {
  EXPECT_EQ(ptp_find_object_prop_in_cache(&s.params, 1, PTP_OPC_Name), nullptr);
  fill(3, 4);
  EXPECT_EQ(ptp_find_object_prop_in_cache(&s.params, 2, PTP_OPC_Name), nullptr);
  EXPECT_EQ(ptp_find_object_prop_in_cache(&s.params, 2, 0x1DC01), nullptr);
  ASSERT_NE(ptp_find_object_prop_in_cache(&s.params, 2, 0xDC02), nullptr);
  EXPECT_EQ(ptp_find_object_prop_in_cache(&s.params, 2, 0xDC02)->propval.u32, 2001u);
}

TEST_F(PtpCache, DeleteRefusedKeepsAcceptedRemovesFromAllThree) {
  fill(3, 2);
  s.next().response = PTP_RC_ObjectWriteProtected;
  EXPECT_EQ(ptp_deleteobject(&s.params, 2, 0), PTP_RC_ObjectWriteProtected);
  check_handles();
  EXPECT_EQ(ptp_deleteobject(&s.params, 2, 0), PTP_RC_OK);
  EXPECT_EQ(s.sent[1].request.Code, PTP_OC_DeleteObject);
  EXPECT_EQ(s.sent[1].request.Param1, 2u);
  EXPECT_EQ(s.sent[1].request.Nparam, 2);
  model.remove(2);
  check_handles();
  check(2, 0xDC01);
  check(3, 0xDC02);
}

TEST_F(PtpCache, RemovingTheLastObjectDropsThePropertyCache) {
  fill(1, 3);
  ptp_remove_object_from_cache(&s.params, 1);
  EXPECT_EQ(s.params.props, nullptr);
  EXPECT_EQ(s.params.nrofprops, 0);
  EXPECT_EQ(s.params.handles.Handler, nullptr);
  s.next().data = object_info("later");
  EXPECT_EQ(ptp_add_object_to_cache(&s.params, 9), PTP_RC_OK);
  EXPECT_EQ(s.sent.size(), 1u);  // GetObjectInfo only
  EXPECT_EQ(s.params.handles.n, 1u);
  EXPECT_STREQ(s.params.objectinfo[0].Filename, "later");
  EXPECT_EQ(s.params.props, nullptr);
}

TEST_F(PtpCache, FailedPropListStillListsTheHandle) {
  fill(2, 2);
  s.next().response = PTP_RC_InvalidObjectHandle;  // GetObjectInfo refused: zeroed info
  s.next().response = PTP_RC_MTP_Specification_By_Group_Unsupported;
  EXPECT_EQ(ptp_add_object_to_cache(&s.params, 7), PTP_RC_MTP_Specification_By_Group_Unsupported);
  EXPECT_EQ(s.params.handles.n, 3u);
  EXPECT_EQ(s.params.handles.Handler[2], 7u);
  EXPECT_EQ(s.params.objectinfo[2].Filename, nullptr);
  EXPECT_EQ(s.params.nrofprops, 4);
}

TEST_F(PtpCache, ObjectWithoutPropertiesLosesOnlyHandleAndInfo) {
  fill(2, 2);
  s.params.handles.Handler = static_cast<uint32_t *>(realloc(s.params.handles.Handler, 3 * 4));
  s.params.objectinfo =
      static_cast<PTPObjectInfo *>(realloc(s.params.objectinfo, 3 * sizeof(PTPObjectInfo)));
  s.params.handles.Handler[2] = 50;
  memset(&s.params.objectinfo[2], 0, sizeof(PTPObjectInfo));
  s.params.objectinfo[2].Filename = strdup("x");
  s.params.handles.n = 3;
  ptp_remove_object_from_cache(&s.params, 50);
  check_handles();
  check(1, 0xDC02);
}

TEST_F(PtpCache, AnObjectAddedTwiceAnswersFromItsFirstRun) {
  fill(4, 3);
  script_add(2, {{2, 0xDC01, 77}, {2, 0xDC09, 78}});
  ASSERT_EQ(ptp_add_object_to_cache(&s.params, 2), PTP_RC_OK);
  model.handles.push_back(2);
  model.props.insert(model.props.end(), {{2, 0xDC01, 77}, {2, 0xDC09, 78}});
  check(2, 0xDC01);  // 2000, from the first run
  check(2, 0xDC09);  // only in the second run
  check_handles();
  ptp_remove_object_from_cache(&s.params, 2);
  model.remove(2);
  check_handles();
  check(2, 0xDC01);
  check(4, 0xDC03);
}

// An object the device lists many times, its properties scattered between other objects'
// runs: every property answers and one removal takes every occurrence away.
TEST_F(PtpCache, AnObjectListedManyTimesIsFoundAndRemovedWhole) {
  fill(4, 3);
  for (uint32_t i = 0; i < 450; i++) {
    uint32_t const handle = i % 3 == 2 ? 10 + i : 2;
    std::vector<Elem> elems = {{handle, uint16_t(0xDC10 + i % 40), handle * 1000 + i}};
    script_add(handle, elems);
    ASSERT_EQ(ptp_add_object_to_cache(&s.params, handle), PTP_RC_OK);
    model.handles.push_back(handle);
    model.props.insert(model.props.end(), elems.begin(), elems.end());
  }
  for (uint16_t p = 0; p < 40; p++) check(2, 0xDC10 + p);
  check(2, 0xDC02);
  ptp_remove_object_from_cache(&s.params, 2);
  model.remove(2);
  check_handles();
  check(2, 0xDC10);
  check(3, 0xDC01);
  check(12, 0xDC12);
}

TEST_F(PtpCache, RandomOperationsAnswerAsTheLinearCache) {
  fill(60, 5);
  std::mt19937 rng(7);
  uint32_t next_handle = 61;
  for (int step = 0; step < 3000; step++) {
    int const what = rng() % 10;
    uint32_t const h = 1 + rng() % (next_handle + 1);
    if (what < 5) {
      check(h, 0xDC01 + rng() % 8);
    } else if (what < 8) {
      ptp_remove_object_from_cache(&s.params, h);
      model.remove(h);
    } else {
      // A new object, or one already cached again; a varying number of properties.
      uint32_t const handle = rng() % 4 == 0 ? h : next_handle++;
      std::vector<Elem> elems;
      uint16_t const count = static_cast<uint16_t>(rng() % 8);
      for (uint16_t p = 0; p < count; p++)
        elems.push_back({handle, uint16_t(0xDC01 + p), handle * 1000 + 500 + p});
      script_add(handle, elems);
      ASSERT_EQ(ptp_add_object_to_cache(&s.params, handle), PTP_RC_OK);
      model.handles.push_back(handle);
      if (model.has_props) model.props.insert(model.props.end(), elems.begin(), elems.end());
    }
    if (step % 50 == 0) check_handles();
  }
  check_handles();
  for (uint32_t h = 0; h <= next_handle; h++) check(h, 0xDC03);
}

TEST_F(PtpCache, ArraysReplacedFromOutsideAreNoticed) {
  fill(5, 2);
  check(3, 0xDC02);
  // The object cache rebuild drops and refills props itself.
  ptp_destroy_object_prop_list(s.params.props, s.params.nrofprops);
  std::vector<Elem> elems = {{3, 0xDC02, 42}, {8, 0xDC01, 43}};
  Bytes list = prop_list(elems);
  s.params.props = nullptr;
  s.params.nrofprops = ptp_decode_proplist(&s.params, list.data(),
                                           static_cast<unsigned int>(list.size()), &s.params.props);
  model.props = elems;
  check(3, 0xDC02);
  check(8, 0xDC01);
  check(1, 0xDC01);
}

TEST_F(PtpCache, AllocationFailuresKeepTheRecordConsistent) {
  for (long fail = 1; fail <= 16; fail++) {
    Script local;
    local.params.props = nullptr;
    MTPProperties *e = ptp_get_new_object_prop_entry(&local.params.props, &local.params.nrofprops);
    ASSERT_NE(e, nullptr);
    e->ObjectHandle = 1;
    local.params.handles.n = 0;
    local.next().data = object_info("n");
    local.next().data = prop_list({{2, 0xDC44, 5}, {2, 0xDC45, 6}});
    tarvo::alloc_failure_countdown = fail;
    uint16_t const ret = ptp_add_object_to_cache(&local.params, 2);
    tarvo::alloc_failure_countdown = 0;
    EXPECT_TRUE(ret == PTP_RC_OK || ret == PTP_ERROR_NO_MEMORY) << fail << " " << ret;
    EXPECT_LE(local.params.handles.n, 1u);
    if (local.params.handles.n == 1) {
      EXPECT_EQ(local.params.handles.Handler[0], 2u);
    }
    EXPECT_GE(local.params.nrofprops, 1) << fail;
    // A failure before a request goes out leaves the scripted answers out of step; only a run
    // that used them all is checked for the full result.
    if (ret == PTP_RC_OK && local.answers.empty()) {
      EXPECT_EQ(local.params.nrofprops, 3) << fail;
    }
    // Lookups answer as a scan would, index or not.
    MTPProperties *scan = nullptr;
    for (int i = local.params.nrofprops - 1; i >= 0; i--) {
      MTPProperties *p = &local.params.props[i];
      if (p->ObjectHandle == 2 && p->property == 0xDC45) scan = p;
    }
    EXPECT_EQ(ptp_find_object_prop_in_cache(&local.params, 2, 0xDC45), scan) << fail;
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

// The whole-device list that becomes the cache keeps its texts in the session's store: equal
// texts are one copy, which outlives the element it was read for, and goes with the store. Any
// allocation failing on the way leaves a list whose every text reads right (stored or on the
// heap), or a shorter or no list; nothing is freed twice or leaked.
TEST_F(PtpCache, WholeDeviceTextsAreStoredOnceAndOutliveTheirElements) {
  for (long fail = 0; fail <= 12; fail++) {
    SCOPED_TRACE(fail);
    Script local;
    local.next().data = artist_list({{1, "Artist"}, {2, "Artist"}, {3, "Other"}, {4, ""}});
    MTPProperties *props = nullptr;
    int n = 0;
    int complete = 0;
    tarvo::alloc_failure_countdown = fail;
    uint16_t const ret = ptp_mtp_getobjectproplist_all(&local.params, &props, &n, &complete);
    tarvo::alloc_failure_countdown = 0;
    if (ret == PTP_RC_OK && complete == 1) {
      ASSERT_EQ(n, 4);
      EXPECT_STREQ(props[0].propval.str, "Artist");
      EXPECT_STREQ(props[1].propval.str, "Artist");
      EXPECT_STREQ(props[2].propval.str, "Other");
      EXPECT_EQ(props[3].propval.str, nullptr);
      if (fail == 0) {
        EXPECT_EQ(props[0].propval.str, props[1].propval.str);
        // A name shared with the cache's copy, a text of the caller's own beside it.
        char *name = ptp_store_text(&local.params, "Artist");
        EXPECT_EQ(name, props[0].propval.str);
        ptp_free_text(name);
        ptp_free_text(strdup("Own"));
      }
      ptp_destroy_object_prop(&props[0]);
      props[0].datatype = PTP_DTC_UNDEF;
      EXPECT_STREQ(props[1].propval.str, "Artist");
    }
    // The list becomes the cache and goes with the record.
    local.params.props = props;
    local.params.nrofprops = n > 0 ? n : 0;
  }
}

// Removing objects frees each of their texts once, wherever it lives: in the session's store
// (in its newest block or an older one, shared with an object that stays), on the heap (a text
// the store had no room for), or in another session's store. What stays reads as before;
// AddressSanitizer catches a text freed twice, a stored one freed on its own, or one leaked.
TEST_F(PtpCache, RemovedObjectsFreeTheirTextsOnceWhereverTheyLive) {
  Script other;
  fill(6, 2);
  std::string const long_text(5000, 'x');  // more than a first block: one of its own
  auto text_of = [](PTPParams *params, uint32_t h) -> std::string {
    char const *t = ptp_find_object_prop_in_cache(params, h, 0xDC02)->propval.str;
    return t != nullptr ? t : "(none)";
  };
  std::map<uint32_t, std::string> want = {{1, "Shared"},  {2, "Shared"},  {3, "Heap"},
                                          {4, long_text}, {5, "Foreign"}, {6, "(none)"}};
  for (int i = 0; i < s.params.nrofprops; i++) {
    MTPProperties *p = &s.params.props[i];
    if (p->property != 0xDC02) continue;
    p->datatype = PTP_DTC_STR;
    uint32_t const h = p->ObjectHandle;
    if (h == 3) {
      p->propval.str = strdup("Heap");
    } else if (h == 5) {
      p->propval.str = ptp_store_text(&other.params, "Foreign");
    } else if (h == 6) {
      p->propval.str = nullptr;
    } else {
      p->propval.str = ptp_store_text(&s.params, want[h].c_str());
    }
  }
  EXPECT_EQ(ptp_find_object_prop_in_cache(&s.params, 1, 0xDC02)->propval.str,
            ptp_find_object_prop_in_cache(&s.params, 2, 0xDC02)->propval.str);
  for (uint32_t i = 0; i < 6; i++) {
    s.params.objectinfo[i].Filename = ptp_store_text(&s.params, ("f" + std::to_string(i)).c_str());
    s.params.objectinfo[i].Keywords = i % 2 != 0 ? strdup("k") : nullptr;
  }
  for (uint32_t h : {1u, 3u, 5u, 4u, 6u, 2u}) {
    SCOPED_TRACE(h);
    ptp_remove_object_from_cache(&s.params, h);
    model.remove(h);
    want.erase(h);
    check_handles();
    for (auto const &[left, text] : want) {
      EXPECT_EQ(ptp_find_object_prop_in_cache(&s.params, left, 0xDC01)->propval.u32, left * 1000);
      EXPECT_EQ(text_of(&s.params, left), text);
      uint32_t const at = static_cast<uint32_t>(
          std::find(model.handles.begin(), model.handles.end(), left) - model.handles.begin());
      EXPECT_STREQ(s.params.objectinfo[at].Filename, ("f" + std::to_string(left - 1)).c_str());
    }
  }
}

TEST(PtpCacheEntries, NewEntriesAreBlankAndUndefFreesNothing) {
  MTPProperties *props = nullptr;
  int n = 0;
  for (int i = 0; i < 100; i++) ASSERT_NE(ptp_get_new_object_prop_entry(&props, &n), nullptr);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(props[99].property, PTP_OPC_StorageID);
  EXPECT_EQ(props[99].datatype, PTP_DTC_UNDEF);
  EXPECT_EQ(props[99].propval.str, nullptr);
  props[0].propval.u64 = 0xdeadbeef;  // UNDEF: not a pointer to free
  ptp_destroy_object_prop(&props[0]);
  ptp_destroy_object_prop(nullptr);
  props[1].datatype = PTP_DTC_STR;
  props[1].propval.str = strdup("t");
  tarvo::alloc_failure_countdown = 1;
  MTPProperties *before = props;
  int grown = n;
  for (int i = 0; i < 2000 && ptp_get_new_object_prop_entry(&props, &grown) != nullptr; i++) {
  }
  tarvo::alloc_failure_countdown = 0;
  EXPECT_TRUE(props != nullptr && grown >= n);
  (void)before;
  ptp_destroy_object_prop_list(props, grown);
}

}  // namespace
