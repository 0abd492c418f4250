// The object cache of an opened device: both ways of building it and their fallbacks, the
// folder walk, default folders, object sizes, the property accessors and setters, and the handle
// index through additions, refreshes and deletions.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "ptp_script.h"
#include "session_support.h"
#include "object-cache.h"
#include "tarvo-internal.h"
#include "object-properties.h"
#include "device-open.h"

namespace tarvo::test {
namespace {

class ObjectCacheTest : public SessionTest {};

// How the cache is built: one whole-device list, one list per folder, or one ObjectInfo per
// object.
enum Build { kWhole, kPerFolder, kPerObject };

// How a device makes the cache build go one way or the other.
struct PathCase {
  char const *name;
  uint32_t flags;
  std::vector<uint16_t> unsupported;
  bool refuse_all;
  uint16_t refuse_code;
  Build build;
  Errors errors;
};

class CachePathTest : public SessionCaseTest<PathCase> {};

TEST_P(CachePathTest, BuildsTheSameCacheEitherWay) {
  PathCase const &c = GetParam();
  vusb::MtpConfig cfg = player({folder(1, "A"), file(2, "a1.mp3", 1), file(3, "x.mp3"),
                                folder(4, "B"), file(5, "b1.mp3", 4)});
  cfg.quirks.unsupported_operations = c.unsupported;
  cfg.quirks.proplist_all_refused = c.refuse_all;
  cfg.quirks.proplist_all_refused_code = c.refuse_code;
  TARVO_mtpdevice_t *device = open(cfg, c.flags);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(has_property_cache(device), c.build != kPerObject);
  EXPECT_EQ(count_of(PTP_OC_GetObjectInfo), c.build == kPerObject ? 5u : 0u);
  // The per-folder lists ask for the root and the two folders, after their handle lists.
  if (c.build == kPerFolder) {
    EXPECT_EQ(count_of(PTP_OC_GetObjectHandles), 3u);
    EXPECT_EQ(count_of(PTP_OC_MTP_GetObjPropList), c.refuse_all ? 4u : 3u);
  }
  // The fast path lists objects in handle order, the walk depth first after each level.
  EXPECT_EQ(cached_handles(device), c.build == kWhole ? (std::vector<uint32_t>{1, 2, 3, 4, 5})
                                                      : (std::vector<uint32_t>{1, 3, 4, 2, 5}));
  ASSERT_EQ(cached_object_count(device), 5u);
  for (uint32_t i = 0; i < 5; i++) {
    PTPObjectInfo const &oi = *cached_info(device, i);
    vusb::Object const *o = mtp().object(cached_handle(device, i));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(oi.Filename, o->name_utf8());
    EXPECT_EQ(oi.ObjectFormat, o->format);
    EXPECT_EQ(oi.ParentObject, o->parent);
    EXPECT_EQ(oi.StorageID, o->storage);
    EXPECT_NE(oi.Keywords, nullptr);
  }
  EXPECT_EQ(errors_of(device), c.errors);
}

constexpr char kRefused[] = "get_all_metadata_fast(): could not get proplist of all objects.";
constexpr char kGroupRefused[] =
    "get_all_metadata_fast(): cannot retrieve all metadata for an object on this device.";

INSTANTIATE_TEST_SUITE_P(
    Paths, CachePathTest,
    ::testing::Values(
        PathCase{"fast", 0, {}, false, 0, kWhole, {}},
        PathCase{"broken_flag", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST, {}, false, 0, kPerObject, {}},
        PathCase{"broken_all_flag",
                 DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL,
                 {},
                 false,
                 0,
                 kPerFolder,
                 {}},
        PathCase{"unsupported", 0, {PTP_OC_MTP_GetObjPropList}, false, 0, kPerObject, {}},
        // A device refuses with a response where data belongs; its code is the reason, and
        // 0xa807 (selection by group unsupported) has its own message. Real devices refuse
        // the whole-device list with depth unsupported, operation not supported or property
        // not supported; each falls back to the walk.
        PathCase{
            "refused_group", 0, {}, true, 0xa807, kPerFolder, ptp_error(0xa807, kGroupRefused)},
        PathCase{"refused_depth", 0, {}, true, 0xa808, kPerFolder, ptp_error(0xa808, kRefused)},
        PathCase{"refused_operation",
                 0,
                 {},
                 true,
                 PTP_RC_OperationNotSupported,
                 kPerFolder,
                 ptp_error(PTP_RC_OperationNotSupported, kRefused)},
        PathCase{"refused_property", 0, {}, true, 0xa80a, kPerFolder, ptp_error(0xa80a, kRefused)},
        PathCase{"refused",
                 0,
                 {},
                 true,
                 PTP_RC_GeneralError,
                 kPerFolder,
                 ptp_error(PTP_RC_GeneralError, kRefused)}),
    CaseName());

TEST_F(ObjectCacheTest, EmptyPropertyListMeansTheWalk) {
  TARVO_mtpdevice_t *device = open(player());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(count_of(PTP_OC_MTP_GetObjPropList), 1u);
  EXPECT_EQ(count_of(PTP_OC_GetObjectHandles), 1u);
  EXPECT_FALSE(has_property_cache(device));
  EXPECT_EQ(cached_object_count(device), 0u);
  EXPECT_EQ(errors_of(device), Errors{});
}

// An empty device's cache is built once, at open: listings do not build it again. A build
// that ran into trouble is tried again by the next listing, until one succeeds.
TEST_F(ObjectCacheTest, EmptyDeviceIsListedWithoutRebuilding) {
  struct Case {
    uint32_t refusals;  // root listings refused, from the open's on
    size_t listings;    // GetObjectHandles after open and four listing calls
  };
  for (Case c : {Case{0, 1}, Case{1, 2}, Case{2, 3}}) {
    vusb::MtpConfig cfg = player();
    vusb::Fault f;
    f.operation = PTP_OC_GetObjectHandles;
    f.times = c.refusals;
    if (c.refusals > 0) cfg.faults.push_back(f);
    TARVO_mtpdevice_t *device = open(cfg);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr), nullptr);
    EXPECT_EQ(TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr), nullptr);
    EXPECT_EQ(TARVO_Get_Folder_List(device), nullptr);
    EXPECT_EQ(TARVO_Get_Filemetadata(device, 1), nullptr);
    EXPECT_EQ(count_of(PTP_OC_GetObjectHandles), c.listings) << c.refusals;
    EXPECT_EQ(cached_object_count(device), 0u);
  }
}

TEST_F(ObjectCacheTest, WalkAppendsFolderContentsDepthFirst) {
  // Root: 10 (folder), 11, 12 (folder); 10 holds 13 (folder) holding 14; 12 holds 15.
  TARVO_mtpdevice_t *device =
      open(player({folder(10, "A"), file(11, "x"), folder(12, "B"), folder(13, "C", 10),
                   file(14, "y", 13), file(15, "z", 12)}),
           DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15}));
}

TEST_F(ObjectCacheTest, UnreadableObjectInfoKeepsTheHandle) {
  vusb::MtpConfig cfg = player({file(1, "a"), file(2, "b"), file(3, "c")});
  vusb::Fault f;
  f.operation = PTP_OC_GetObjectInfo;
  f.skip = 1;
  cfg.faults.push_back(f);
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(cached_info(device, 1)->ObjectFormat, 0);
  EXPECT_STREQ(cached_info(device, 1)->Filename, "<null>");
  EXPECT_STREQ(cached_info(device, 2)->Filename, "c");
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_CONNECTING, "Found a bad handle, trying to ignore it."}}));
}

TEST_F(ObjectCacheTest, RefusedFolderLosesOnlyItsSubtree) {
  vusb::MtpConfig cfg = player({folder(1, "A"), file(2, "a", 1), folder(3, "B"), file(4, "b", 3)});
  vusb::Fault f;
  f.operation = PTP_OC_GetObjectHandles;
  f.skip = 1;  // the root listing passes, folder A's is refused
  cfg.faults.push_back(f);
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(
      errors_of(device),
      ptp_error(PTP_RC_GeneralError, "get_handles_recursively(): could not get object handles."));
}

TEST_F(ObjectCacheTest, BusyOnceDuringTheWalkLosesNothing) {
  // Each transaction of the walk answered Busy once, in turn: the device is asked again.
  struct Step {
    uint16_t operation;
    uint32_t skip;
  };
  for (Step step : {Step{PTP_OC_GetObjectHandles, 0}, Step{PTP_OC_GetObjectHandles, 1},
                    Step{PTP_OC_GetObjectInfo, 0}, Step{PTP_OC_GetObjectInfo, 2},
                    Step{PTP_OC_GetStorageIDs, 0}, Step{PTP_OC_GetDeviceInfo, 1}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << step.operation << " skip " << step.skip);
    restart();
    vusb::MtpConfig cfg =
        player({folder(1, "A"), file(2, "a", 1), folder(3, "B"), file(4, "b", 3)});
    vusb::Fault f;
    f.action = vusb::Fault::kBusy;
    f.operation = step.operation;
    f.skip = step.skip;
    cfg.faults.push_back(f);
    TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{1, 3, 2, 4}));
    EXPECT_EQ(find_object_info(device, 1)->ObjectFormat, PTP_OFC_Association);
    EXPECT_EQ(errors_of(device), Errors{});
  }
}

// A cache build that could not read part of the device knows which part: the object without
// an ObjectInfo is listed nowhere with made-up fields, the folder whose children failed stays a
// folder, the next listings ask for those parts again (a bounded number of times), and while
// parts stay unread every listing says so.
struct UnreadCase {
  char const *name;
  vusb::Fault fault;
  std::vector<uint32_t> listed_while_unread;  // files listed while the fault lasts
  bool folders_known;                         // the folders' own ObjectInfo came
};

vusb::Fault unread_fault(vusb::Fault::Action action, uint16_t operation, uint32_t skip) {
  vusb::Fault f;
  f.action = action;
  f.operation = operation;
  f.skip = skip;
  f.times = 0;
  if (action == vusb::Fault::kMalformed) f.payload = {1, 0};
  return f;
}

class UnreadPartsTest : public SessionCaseTest<UnreadCase> {};

std::vector<uint32_t> listed_files(TARVO_mtpdevice_t *device) {
  std::vector<uint32_t> out;
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (files != nullptr) {
    EXPECT_STRNE(files->filename, "<null>");
    out.push_back(files->item_id);
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  return out;
}

TEST_P(UnreadPartsTest, AreKnownRetriedAndReported) {
  UnreadCase const &c = GetParam();
  // Root: A (1) holding a, b (2, 3); B (4) holding c (5). The walk reads the ObjectInfo of 1,
  // 2, 3, 4, 5 in this order, and the handles of the root, A, B. A fault lasts from its first hit
  // on.
  vusb::MtpConfig cfg =
      player({folder(1, "A"), file(2, "a", 1), file(3, "b", 1), folder(4, "B"), file(5, "c", 4)});
  cfg.faults.push_back(c.fault);
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(errors_of(device).empty());  // the open says so
  TARVO_Clear_Errorstack(device);

  // While the device keeps failing: the same short listing each time, each with its entry, and
  // only a bounded number of questions.
  size_t asked = 0;
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(listed_files(device), c.listed_while_unread);
    Errors const errors = errors_of(device);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().second.find("The object cache could not read every part"),
              std::string::npos);
    TARVO_Clear_Errorstack(device);
    if (round == 4) asked = mtp().transactions().size();
  }
  EXPECT_EQ(mtp().transactions().size(), asked) << "no more questions after the bound";
  // A folder whose children could not be read stays a folder.
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  if (c.folders_known) {
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->folder_id, 1u);
    ASSERT_NE(tree->sibling, nullptr);
    EXPECT_EQ(tree->sibling->folder_id, 4u);
  } else {
    EXPECT_EQ(tree, nullptr);
  }
  EXPECT_FALSE(errors_of(device).empty());
  TARVO_destroy_folder_t(tree);
  TARVO_Clear_Errorstack(device);

  // Once the device answers, a rebuild... or the next listing's retry, finds everything. A new
  // cache build starts the bound again.
  mtp().clear_faults();
  flush_handles(device);
  std::vector<uint32_t> all = listed_files(device);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<uint32_t>{2, 3, 5}));
  EXPECT_EQ(errors_of(device), Errors{});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnreadPartsTest,
    ::testing::Values(UnreadCase{"folder_handles_refused",
                                 unread_fault(vusb::Fault::kRefuse, PTP_OC_GetObjectHandles, 1),
                                 {},
                                 true},
                      UnreadCase{"folder_handles_busy",
                                 unread_fault(vusb::Fault::kBusy, PTP_OC_GetObjectHandles, 1),
                                 {},
                                 true},
                      UnreadCase{"folder_handles_short",
                                 unread_fault(vusb::Fault::kMalformed, PTP_OC_GetObjectHandles, 1),
                                 {},
                                 true},
                      UnreadCase{"object_info_refused",
                                 unread_fault(vusb::Fault::kRefuse, PTP_OC_GetObjectInfo, 4),
                                 {2, 3},
                                 true},
                      UnreadCase{"folder_info_refused",
                                 unread_fault(vusb::Fault::kRefuse, PTP_OC_GetObjectInfo, 0),
                                 {},
                                 false}),
    CaseName());

TEST_F(ObjectCacheTest, UnreadPartsAreReadOnTheNextListing) {
  vusb::MtpConfig cfg = player({folder(1, "A"), file(2, "a", 1), file(3, "b", 1)});
  vusb::Fault f;
  f.operation = PTP_OC_GetObjectHandles;
  f.skip = 1;  // A's handles, once
  cfg.faults.push_back(f);
  vusb::Fault g;
  g.operation = PTP_OC_GetObjectInfo;
  g.skip = 1;
  g.times = 0;
  cfg.faults.push_back(g);
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  mtp().clear_faults();
  TARVO_Clear_Errorstack(device);
  std::vector<uint32_t> all = listed_files(device);
  EXPECT_EQ(all, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(errors_of(device), Errors{});
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->folder_id, 1u);
  EXPECT_STREQ(tree->name, "A");
  TARVO_destroy_folder_t(tree);
}

// ---- unread parts of a whole-device property list ----

// One element of an object property list as a device sends it.
struct ListElement {
  uint32_t handle;
  uint16_t code;
  uint16_t type;  // PTP_DTC_UINT16, UINT32, UINT64 or STR
  uint64_t number;
  char const *text;
};

std::vector<uint8_t> encode_list(std::vector<ListElement> const &elements) {
  std::vector<uint8_t> b;
  auto put = [&b](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(elements.size(), 4);
  for (ListElement const &e : elements) {
    put(e.handle, 4);
    put(e.code, 2);
    put(e.type, 2);
    switch (e.type) {
      case PTP_DTC_UINT16:
        put(e.number, 2);
        break;
      case PTP_DTC_UINT32:
        put(e.number, 4);
        break;
      case PTP_DTC_UINT64:
        put(e.number, 8);
        break;
      default: {
        size_t const n = strlen(e.text);
        put(n + 1, 1);
        for (size_t i = 0; i < n; i++) put(static_cast<uint8_t>(e.text[i]), 2);
        put(0, 2);
      }
    }
  }
  return b;
}

// The elements that describe an object, but the one left out (0: none).
std::vector<ListElement> describe(uint32_t handle, uint16_t format, uint32_t parent,
                                  char const *name, uint16_t left_out = 0) {
  std::vector<ListElement> out = {{handle, PTP_OPC_StorageID, PTP_DTC_UINT32, 0x00010001u, nullptr},
                                  {handle, PTP_OPC_ObjectFormat, PTP_DTC_UINT16, format, nullptr},
                                  {handle, PTP_OPC_ObjectSize, PTP_DTC_UINT64, 100, nullptr},
                                  {handle, PTP_OPC_ObjectFileName, PTP_DTC_STR, 0, name},
                                  {handle, PTP_OPC_ParentObject, PTP_DTC_UINT32, parent, nullptr}};
  std::vector<ListElement> kept;
  for (ListElement const &e : out)
    if (e.code != left_out) kept.push_back(e);
  return kept;
}

// Music (1) holds a.mp3 (2), b.mp3 (3) and Sub (4), which holds c.mp3 (5).
std::vector<vusb::NewObject> gap_objects() {
  return {folder(1, "Music"), file(2, "a.mp3", 1), file(3, "b.mp3", 1), folder(4, "Sub", 1),
          file(5, "c.mp3", 4)};
}

// A whole-device list of those objects that leaves left_out out of b.mp3's run and the format
// out of Sub's.
vusb::Fault list_gap(uint16_t left_out) {
  std::vector<ListElement> list;
  for (auto const &part :
       {describe(1, PTP_OFC_Association, 0, "Music"), describe(2, 0x3009, 1, "a.mp3"),
        describe(3, 0x3009, 1, "b.mp3", left_out),
        describe(4, PTP_OFC_Association, 1, "Sub", PTP_OPC_ObjectFormat),
        describe(5, 0x3009, 4, "c.mp3")})
    list.insert(list.end(), part.begin(), part.end());
  vusb::Fault f;
  f.action = vusb::Fault::kMalformed;
  f.operation = PTP_OC_MTP_GetObjPropList;
  f.payload = encode_list(list);
  return f;
}

struct ListGapCase {
  char const *name;
  uint16_t left_out;  // the property object 3's run lacks
};

class ListGapTest : public SessionCaseTest<ListGapCase> {};

// A whole-device list that does not describe some objects whole: those are not listed with
// made-up fields; every listing says that parts are unread until the device describes them
// (asked again on the next listing, a bounded number of times), and a folder among them is not
// walked again, since the list holds its children already.
TEST_P(ListGapTest, UndescribedObjectsAreUnreadParts) {
  ListGapCase const &c = GetParam();
  vusb::MtpConfig cfg = player(gap_objects());
  cfg.faults.push_back(list_gap(c.left_out));
  // Object 3's description is refused for a while.
  vusb::Fault g = refuse_always(PTP_OC_GetObjectInfo);
  g.times = 0;
  cfg.faults.push_back(g);
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(errors_of(device).empty());  // the open says so
  TARVO_Clear_Errorstack(device);

  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    std::vector<uint32_t> files = listed_files(device);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<uint32_t>{2, 5}));
    Errors const errors = errors_of(device);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().second.find("The object cache could not read every part"),
              std::string::npos);
    TARVO_Clear_Errorstack(device);
  }
  EXPECT_LE(count_of(PTP_OC_GetObjectInfo), 6u) << "asked again a bounded number of times";

  // Once the device describes them, a new build finds every object once, where it is.
  mtp().clear_faults();  // the list, too, is whole now
  flush_handles(device);
  std::vector<uint32_t> files = listed_files(device);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<uint32_t>{2, 3, 5}));
}

INSTANTIATE_TEST_SUITE_P(Gaps, ListGapTest,
                         ::testing::Values(ListGapCase{"no_name", PTP_OPC_ObjectFileName},
                                           ListGapCase{"no_format", PTP_OPC_ObjectFormat},
                                           ListGapCase{"no_parent", PTP_OPC_ParentObject},
                                           ListGapCase{"no_storage", PTP_OPC_StorageID}),
                         CaseName());

// The same list with a device that describes the objects when asked: the next listing has
// every object exactly once, and nothing more to say.
TEST_F(ObjectCacheTest, UndescribedObjectsOfAWholeListAreReadOnTheNextListing) {
  vusb::MtpConfig cfg = player(gap_objects());
  cfg.faults.push_back(list_gap(PTP_OPC_ObjectFileName));
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  std::vector<uint32_t> files = listed_files(device);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<uint32_t>{2, 3, 5}));
  EXPECT_EQ(errors_of(device), Errors{});
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  TARVO_file_t *b = TARVO_Get_Filemetadata(device, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->filename, "b.mp3");
  TARVO_destroy_file_t(b);
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  ASSERT_NE(tree, nullptr);
  ASSERT_NE(tree->child, nullptr);
  EXPECT_EQ(tree->child->folder_id, 4u);
  EXPECT_STREQ(tree->child->name, "Sub");
  TARVO_destroy_folder_t(tree);
}

TEST_F(ObjectCacheTest, FolderCyclesEndTheWalk) {
  // Every folder claims to hold folder 1 again.
  vusb::MtpConfig cfg = player({folder(1, "A"), folder(2, "B", 1)});
  vusb::Fault f;
  f.action = vusb::Fault::kMalformed;
  f.operation = PTP_OC_GetObjectHandles;
  f.skip = 1;
  f.times = 0;
  f.payload = {1, 0, 0, 0, 1, 0, 0, 0};  // one handle: 1
  cfg.faults.push_back(f);
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{1, 1}));
  // Lookups answer with the first element of a handle cached twice.
  EXPECT_EQ(find_object_index(device, 1), 0);
}

struct FolderCase {
  char const *name;
  std::vector<vusb::NewObject> objects;
  bool storage_list;
  uint32_t music;
};

class DefaultFolderTest : public SessionTest,
                          public ::testing::WithParamInterface<std::tuple<FolderCase, bool>> {};

TEST_P(DefaultFolderTest, FindsRootFoldersOfTheFirstStorage) {
  auto const &[c, fast] = GetParam();
  vusb::MtpConfig cfg = player(c.objects);
  vusb::Storage second;
  second.id = 0x00020001;
  cfg.storages = {vusb::Storage{}, second};
  if (!c.storage_list) {
    cfg.faults.push_back(refuse_always(PTP_OC_GetStorageIDs));
  }
  TARVO_mtpdevice_t *device = open(cfg, fast ? 0 : DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->default_music_folder, c.music);
}

vusb::NewObject on_second(vusb::NewObject o) {
  o.storage = 0x00020001;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DefaultFolderTest,
    ::testing::Combine(
        ::testing::Values(
            FolderCase{"capitals", {folder(7, "MUSIC")}, true, 7},
            FolderCase{"below_another", {folder(6, "Data"), folder(7, "Music", 6)}, true, 0},
            FolderCase{"second_storage", {on_second(folder(7, "Music"))}, true, 0},
            FolderCase{"no_storage_list", {on_second(folder(7, "Music"))}, false, 7},
            FolderCase{"last_wins", {folder(7, "My Music"), folder(8, "music")}, true, 8},
            FolderCase{"not_a_folder", {file(7, "Music")}, true, 0}),
        ::testing::Bool()),
    [](auto const &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_fast" : "_walk");
    });

TEST_F(ObjectCacheTest, EveryDefaultFolderName) {
  TARVO_mtpdevice_t *device =
      open(player({folder(1, "My Playlists"), folder(2, "pictures"), folder(3, "Video"),
                   folder(4, "My Organizer"), folder(5, "Datacasts"), folder(6, "Albums"),
                   folder(7, "Texts"), folder(8, "ZENcast")}));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->default_playlist_folder, 1u);
  EXPECT_EQ(device->default_picture_folder, 2u);
  EXPECT_EQ(device->default_video_folder, 3u);
  EXPECT_EQ(device->default_organizer_folder, 4u);
  EXPECT_EQ(device->default_zencast_folder, 8u);
  EXPECT_EQ(device->default_album_folder, 6u);
  EXPECT_EQ(device->default_text_folder, 7u);
  EXPECT_EQ(device->default_music_folder, 0u);
}

TEST_F(ObjectCacheTest, RebuildKeepsFoldersItNoLongerFinds) {
  TARVO_mtpdevice_t *device = open(player({folder(7, "Music")}));
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->default_music_folder, 7u);
  ASSERT_EQ(ptp_deleteobject(params_of(device), 7, 0), PTP_RC_OK);
  flush_handles(device);
  EXPECT_EQ(cached_handles(device), std::vector<uint32_t>{});
  EXPECT_EQ(device->default_music_folder, 7u);
}

constexpr uint64_t kBig = 5ull << 30;  // 5 GiB

TEST_F(ObjectCacheTest, LargeObjectSizes) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "walk");
    restart();
    TARVO_mtpdevice_t *device = open(player({file(1, "big.avi", 0, kBig + 5)}),
                                     fast ? 0 : DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->object_bitsize, 64);
    PTPObjectInfo const *oi = find_object_info(device, 1);
    ASSERT_NE(oi, nullptr);
    // The 32-bit field holds the low half from the property list, and what the device's
    // ObjectInfo says (all bits set for 4 GiB and more) from the walk.
    EXPECT_EQ(oi->ObjectCompressedSize, fast ? static_cast<uint32_t>(kBig + 5) : 0xFFFFFFFFu);
    EXPECT_EQ(get_u64_from_object(device, 1, PTP_OPC_ObjectSize, 0), kBig + 5);
    EXPECT_EQ(errors_of(device), Errors{});
  }
}

TEST_F(ObjectCacheTest, ThirtyTwoBitDeviceSizes) {
  vusb::MtpConfig cfg = player({file(1, "a.mp3", 0, 123456)});
  cfg.object_size_type = vusb::dt::UINT32;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->object_bitsize, 32);
  EXPECT_EQ(find_object_info(device, 1)->ObjectCompressedSize, 123456u);
  EXPECT_EQ(get_u32_from_object(device, 1, PTP_OPC_ObjectSize, 0), 123456u);
}

vusb::NewObject track(uint32_t handle) {
  vusb::NewObject o = file(handle, "t.mp3");
  o.props = {{vusb::prop::NAME, vusb::Value::string("Title")},
             {vusb::prop::TRACK, vusb::Value::integer(vusb::dt::UINT16, 7)},
             {vusb::prop::DURATION, vusb::Value::integer(vusb::dt::UINT32, 1234)}};
  return o;
}

TEST_F(ObjectCacheTest, AccessorsReadTheCacheWithoutAskingTheDevice) {
  TARVO_mtpdevice_t *device = open(player({track(1)}));
  ASSERT_NE(device, nullptr);
  size_t const before = mtp().transactions().size();
  char *title = get_string_from_object(device, 1, PTP_OPC_Name);
  EXPECT_STREQ(title, "Title");
  free(title);
  EXPECT_EQ(get_u16_from_object(device, 1, PTP_OPC_Track, 0), 7);
  EXPECT_EQ(get_u32_from_object(device, 1, PTP_OPC_Duration, 0), 1234u);
  EXPECT_EQ(mtp().transactions().size(), before);
}

TEST_F(ObjectCacheTest, AccessorsAskTheDeviceOnACacheMiss) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "walk");
    restart();
    TARVO_mtpdevice_t *device =
        open(player({track(1)}), fast ? 0 : DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
    ASSERT_NE(device, nullptr);
    size_t const before = count_of(PTP_OC_MTP_GetObjectPropValue);
    char *title = get_string_from_object(device, 1, PTP_OPC_Name);
    EXPECT_STREQ(title, "Title");
    free(title);
    EXPECT_EQ(count_of(PTP_OC_MTP_GetObjectPropValue), before + (fast ? 0 : 1));
    // A property the format does not have: not in the cache, and refused by the device.
    uint32_t const asked = static_cast<uint32_t>(count_of(PTP_OC_MTP_GetObjectPropValue));
    EXPECT_EQ(get_u32_from_object(device, 1, 0xdfff, 42), 42u);
    EXPECT_EQ(count_of(PTP_OC_MTP_GetObjectPropValue), asked + 1u);
    Errors const errs = errors_of(device);
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_NE(errs[0].second.find(
                  "get_u32_from_object(): could not get unsigned 32bit integer from object."),
              std::string::npos);
  }
}

TEST_F(ObjectCacheTest, StringOfHandleZeroAsksNothing) {
  TARVO_mtpdevice_t *device = open(player({track(1)}), DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  size_t const before = mtp().transactions().size();
  EXPECT_EQ(get_string_from_object(device, 0, PTP_OPC_Name), nullptr);
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(ObjectCacheTest, SettersWriteToTheDevice) {
  vusb::MtpConfig cfg = player({track(1)});
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(set_object_string(device, 1, PTP_OPC_Name, "New"), 0);
  EXPECT_EQ(set_object_u16(device, 1, PTP_OPC_Track, 9), 0);
  EXPECT_EQ(set_object_u32(device, 1, PTP_OPC_Duration, 99), 0);
  EXPECT_EQ(mtp().object(1)->text(vusb::prop::NAME), "New");
  EXPECT_EQ(mtp().object(1)->property(vusb::prop::TRACK)->u, 9u);
  EXPECT_EQ(mtp().object(1)->property(vusb::prop::DURATION)->u, 99u);
  EXPECT_NE(set_object_string(device, 1, PTP_OPC_Name, nullptr), 0);
  EXPECT_EQ(errors_of(device), Errors{});
  // The cache keeps the old value until the object is refreshed.
  char *title = get_string_from_object(device, 1, PTP_OPC_Name);
  EXPECT_STREQ(title, "Title");
  free(title);
  update_metadata_cache(device, 1);
  title = get_string_from_object(device, 1, PTP_OPC_Name);
  EXPECT_STREQ(title, "New");
  free(title);
}

TEST_F(ObjectCacheTest, SettersFailWithoutSetObjectPropValue) {
  vusb::MtpConfig cfg = player({track(1)});
  cfg.quirks.unsupported_operations = {PTP_OC_MTP_SetObjectPropValue};
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_NE(set_object_string(device, 1, PTP_OPC_Name, "x"), 0);
  EXPECT_NE(set_object_u32(device, 1, PTP_OPC_Duration, 1), 0);
  EXPECT_NE(set_object_u16(device, 1, PTP_OPC_Track, 1), 0);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL,
                     "set_object_string(): could not set object string: "
                     "PTP_OC_MTP_SetObjectPropValue not supported."},
                    {TARVO_ERROR_GENERAL,
                     "set_object_u32(): could not set unsigned 32bit integer property: "
                     "PTP_OC_MTP_SetObjectPropValue not supported."},
                    {TARVO_ERROR_GENERAL,
                     "set_object_u16(): could not set unsigned 16bit integer property: "
                     "PTP_OC_MTP_SetObjectPropValue not supported."}}));
}

TEST_F(ObjectCacheTest, RefusedSetterPushesAPtpError) {
  vusb::MtpConfig cfg = player({track(1)});
  vusb::Fault f;
  f.operation = PTP_OC_MTP_SetObjectPropValue;
  f.code = 0xa803;
  cfg.faults.push_back(f);
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_NE(set_object_u32(device, 1, PTP_OPC_Duration, 1), 0);
  EXPECT_EQ(errors_of(device),
            ptp_error(0xa803, "set_object_u32(): could not set unsigned 32bit integer property."));
}

// Every handle's index equals a scan from the start.
void expect_index_matches_scan(TARVO_mtpdevice_t *device, std::vector<uint32_t> const &probe) {
  std::vector<uint32_t> const h = cached_handles(device);
  for (uint32_t handle : probe) {
    long want = -1;
    for (size_t i = 0; i < h.size(); i++)
      if (h[i] == handle) {
        want = static_cast<long>(i);
        break;
      }
    EXPECT_EQ(find_object_index(device, handle), want) << "handle " << handle;
  }
}

TEST_F(ObjectCacheTest, IndexFollowsAdditionsRefreshesAndDeletions) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "walk");
    restart();
    std::vector<vusb::NewObject> objects;
    for (uint32_t h = 1; h <= 40; h++) objects.push_back(track(h));
    TARVO_mtpdevice_t *device =
        open(player(objects), fast ? 0 : DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
    ASSERT_NE(device, nullptr);
    std::vector<uint32_t> probe;
    for (uint32_t h = 0; h <= 45; h++) probe.push_back(h);
    expect_index_matches_scan(device, probe);

    uint32_t const added = mtp().add_object(track(41));
    add_object_to_cache(device, added);
    EXPECT_EQ(find_object_index(device, added), 40);
    expect_index_matches_scan(device, probe);

    // A refreshed object moves to the end of the listing order.
    update_metadata_cache(device, 5);
    EXPECT_EQ(cached_handles(device).back(), 5u);
    expect_index_matches_scan(device, probe);

    ASSERT_EQ(TARVO_Delete_Object(device, 10), 0);
    EXPECT_EQ(find_object_index(device, 10), -1);
    expect_index_matches_scan(device, probe);

    remove_object_from_cache(device, 1);
    expect_index_matches_scan(device, probe);

    flush_handles(device);
    expect_index_matches_scan(device, probe);
    EXPECT_EQ(errors_of(device), Errors{});
  }
}

// Tracks whose names, artists, albums and genres are the same texts, in two folders: the cache
// keeps each text once, and what a delete, a metadata update or a rename does to one object
// leaves the texts of the others as they were, also after a rebuild.
TEST_F(ObjectCacheTest, SharedTextsOutliveTheObjectsThatShareThem) {
  for (uint32_t flags : {0u, static_cast<uint32_t>(DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL)}) {
    SCOPED_TRACE(flags == 0 ? "whole-device list" : "per-folder lists");
    restart();
    std::vector<vusb::NewObject> objects = {folder(1, "A"), folder(2, "B")};
    for (uint32_t h = 3; h <= 8; h++) {
      vusb::NewObject o = file(h, "same.mp3", h % 2 + 1);
      o.props = {{vusb::prop::NAME, vusb::Value::string("Title")},
                 {vusb::prop::ARTIST, vusb::Value::string("Artist")},
                 {vusb::prop::ALBUM_NAME, vusb::Value::string("Album")},
                 {vusb::prop::GENRE, vusb::Value::string("Genre")}};
      objects.push_back(o);
    }
    TARVO_mtpdevice_t *device = open(player(objects), flags);
    ASSERT_NE(device, nullptr);
    PTPParams *p = params_of(device);
    ASSERT_TRUE(has_property_cache(device));
    MTPProperties const *a3 = ptp_find_object_prop_in_cache(p, 3, PTP_OPC_Artist);
    MTPProperties const *a8 = ptp_find_object_prop_in_cache(p, 8, PTP_OPC_Artist);
    ASSERT_TRUE(a3 != nullptr && a8 != nullptr);
    EXPECT_EQ(a3->propval.str, a8->propval.str);
    EXPECT_EQ(find_object_info(device, 3)->Filename, find_object_info(device, 8)->Filename);

    EXPECT_EQ(TARVO_Delete_Object(device, 3), 0);
    TARVO_track_t *t = TARVO_Get_Trackmetadata(device, 4);
    ASSERT_NE(t, nullptr);
    free(t->artist);
    t->artist = strdup("Other");
    EXPECT_EQ(TARVO_Update_Track_Metadata(device, t), 0);
    TARVO_destroy_track_t(t);
    TARVO_file_t *f = TARVO_Get_Filemetadata(device, 5);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(TARVO_Set_File_Name(device, f, "new.mp3"), 0);
    TARVO_destroy_file_t(f);

    for (bool rebuilt : {false, true}) {
      SCOPED_TRACE(rebuilt ? "rebuilt" : "kept");
      if (rebuilt) flush_handles(device);
      EXPECT_EQ(TARVO_Get_Trackmetadata(device, 3), nullptr);
      for (uint32_t h = 4; h <= 8; h++) {
        SCOPED_TRACE(h);
        TARVO_track_t *track = TARVO_Get_Trackmetadata(device, h);
        ASSERT_NE(track, nullptr);
        EXPECT_STREQ(track->title, "Title");
        EXPECT_STREQ(track->artist, h == 4 ? "Other" : "Artist");
        EXPECT_STREQ(track->album, "Album");
        EXPECT_STREQ(track->genre, "Genre");
        EXPECT_STREQ(track->filename, h == 5 ? "new.mp3" : "same.mp3");
        TARVO_destroy_track_t(track);
      }
    }
    EXPECT_EQ(errors_of(device), Errors{});
  }
}

TEST_F(ObjectCacheTest, AddingAnUnknownObjectKeepsItsHandle) {
  TARVO_mtpdevice_t *device = open(player({track(1)}));
  ASSERT_NE(device, nullptr);
  add_object_to_cache(device, 77);
  EXPECT_EQ(find_object_index(device, 77), 1);
  EXPECT_EQ(errors_of(device), ptp_error(PTP_RC_InvalidObjectHandle,
                                         "add_object_to_cache(): couldn't add object to cache"));
}

// A device record over the scripted transport, for answers no well-behaved device gives.
class ScriptedCacheTest : public ::testing::Test {
 protected:
  ScriptedCacheTest() {
    TARVO_Init();
    uint16_t *ops = static_cast<uint16_t *>(malloc(sizeof(uint16_t)));
    ops[0] = PTP_OC_MTP_GetObjPropList;
    script.params.deviceinfo.OperationsSupported = ops;
    script.params.deviceinfo.OperationsSupported_len = 1;
    device.params = &script.params;
    device.object_bitsize = 64;
    EXPECT_TRUE(attach_extension(&script.params));
  }
  ~ScriptedCacheTest() override {
    TARVO_Clear_Errorstack(&device);
    detach_extension(&script.params);
  }

  Script script;
  TARVO_mtpdevice_t device{};
};

TEST_F(ScriptedCacheTest, GroupRefusalFallsBackToTheWalk) {
  script.next().dataphase = 0xa807;
  Wire handles;
  handles.u32(0);
  script.next().data = handles.b;
  flush_handles(&device);
  EXPECT_FALSE(has_property_cache(&device));
  ASSERT_EQ(script.sent.size(), 2u);
  EXPECT_EQ(script.sent[1].request.Code, PTP_OC_GetObjectHandles);
  EXPECT_EQ(errors_of(&device),
            ptp_error(0xa807,
                      "get_all_metadata_fast(): cannot retrieve all metadata for an "
                      "object on this device."));
}

TEST_F(ScriptedCacheTest, HostileListsStayInBounds) {
  // One object whose handle is the "all objects" value, and a name of the wrong type.
  Wire list;
  list.u32(3);
  list.u32(0xFFFFFFFFu).u16(PTP_OPC_ObjectFileName).u16(PTP_DTC_STR).str("odd");
  list.u32(0xFFFFFFFFu).u16(PTP_OPC_ObjectSize).u16(PTP_DTC_UINT64).u64(1ull << 33 | 9);
  list.u32(0xFFFFFFFFu).u16(PTP_OPC_Name).u16(PTP_DTC_UINT32).u32(7);
  script.next().data = list.b;
  flush_handles(&device);
  ASSERT_EQ(cached_object_count(&device), 1u);
  EXPECT_EQ(cached_handle(&device, 0), 0xFFFFFFFFu);
  EXPECT_STREQ(cached_info(&device, 0)->Filename, "odd");
  EXPECT_EQ(cached_info(&device, 0)->ObjectCompressedSize, 9u);
  EXPECT_EQ(get_u64_from_object(&device, 0xFFFFFFFFu, PTP_OPC_ObjectSize, 0), (1ull << 33) | 9);
  // A number where a text belongs is no text.
  EXPECT_EQ(get_string_from_object(&device, 0xFFFFFFFFu, PTP_OPC_Name), nullptr);
  EXPECT_EQ(find_object_index(&device, 0xFFFFFFFFu), 0);
  EXPECT_EQ(errors_of(&device), Errors{});
}

// Everything a user of the library can learn from an opened device's cache, one line per fact:
// the cached ObjectInfo fields, the file and track listings, the folder tree, the default
// folders and the error stack.
std::vector<std::string> what_the_cache_tells(TARVO_mtpdevice_t *device) {
  std::vector<std::string> out;
  auto text = [](char const *s) { return std::string(s != nullptr ? s : "(null)"); };
  auto line = [&](char const *format, auto... args) {
    char buf[512];
    snprintf(buf, sizeof(buf), format, args...);
    out.emplace_back(buf);
  };
  for (uint32_t i = 0; i < cached_object_count(device); i++) {
    PTPObjectInfo const &oi = *cached_info(device, i);
    line("object %u storage %x format %x parent %u size %u protection %u association %u/%u %s %s",
         cached_handle(device, i), oi.StorageID, oi.ObjectFormat, oi.ParentObject,
         oi.ObjectCompressedSize, oi.ProtectionStatus, oi.AssociationType, oi.AssociationDesc,
         text(oi.Filename).c_str(), text(oi.Keywords).c_str());
  }
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (files != nullptr) {
    line("file %u parent %u storage %x type %d size %llu %s", files->item_id, files->parent_id,
         files->storage_id, files->filetype, static_cast<unsigned long long>(files->filesize),
         text(files->filename).c_str());
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
  while (tracks != nullptr) {
    TARVO_track_t *t = tracks;
    line(
        "track %u parent %u type %d size %llu %s | %s | %s | %s | %s | %s | %u %u %u %u %u %u %u "
        "%u %u %u",
        t->item_id, t->parent_id, t->filetype, static_cast<unsigned long long>(t->filesize),
        text(t->title).c_str(), text(t->artist).c_str(), text(t->composer).c_str(),
        text(t->genre).c_str(), text(t->album).c_str(), text(t->date).c_str(), t->duration,
        t->rating, t->tracknumber, t->usecount, t->bitratetype, t->samplerate, t->nochannels,
        t->wavecodec, t->bitrate, t->storage_id);
    tracks = t->next;
    TARVO_destroy_track_t(t);
  }
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  std::vector<std::pair<TARVO_folder_t *, int>> stack;
  if (tree != nullptr) stack.emplace_back(tree, 0);
  while (!stack.empty()) {
    auto [f, depth] = stack.back();
    stack.pop_back();
    line("folder %d %u parent %u storage %x %s", depth, f->folder_id, f->parent_id, f->storage_id,
         text(f->name).c_str());
    if (f->sibling != nullptr) stack.emplace_back(f->sibling, depth);
    if (f->child != nullptr) stack.emplace_back(f->child, depth + 1);
  }
  TARVO_destroy_folder_t(tree);
  line("defaults %u %u %u %u %u %u %u %u", device->default_music_folder,
       device->default_playlist_folder, device->default_picture_folder,
       device->default_video_folder, device->default_organizer_folder,
       device->default_zencast_folder, device->default_album_folder, device->default_text_folder);
  for (auto const &[number, message] : errors_of(device))
    line("error %d %s", number, message.c_str());
  return out;
}

vusb::NewObject tagged_song(uint32_t handle, std::string name, uint32_t parent) {
  vusb::NewObject o = file(handle, std::move(name), parent, 3000 + handle);
  o.props = {{vusb::prop::NAME, vusb::Value::string("Title " + std::to_string(handle))},
             {vusb::prop::ARTIST, vusb::Value::string("Artist")},
             {vusb::prop::TRACK, vusb::Value::integer(vusb::dt::UINT16, handle)},
             {vusb::prop::DURATION, vusb::Value::integer(vusb::dt::UINT32, 1000 * handle)}};
  return o;
}

struct SameCacheCase {
  char const *name;
  std::vector<vusb::NewObject> objects;
  uint32_t refused_list = 0;  // the property list of the cache build the device refuses, 1 first
  std::vector<uint32_t> refused_folders = {};  // folders whose list of children is refused
  bool object_only = false;                    // the device lists one object at a time
  bool depth_ignored = false;  // a folder's list holds the folder alone (umtp-responder)
};

std::vector<vusb::NewObject> nested_objects() {
  return {folder(1, "Music"),
          folder(2, "Artist", 1),
          folder(3, "Album", 2),
          tagged_song(4, "a.mp3", 3),
          tagged_song(5, "b.mp3", 3),
          tagged_song(6, "c.mp3", 1),
          file(7, "notes.txt", 0, 10, vusb::fmt::TEXT),
          folder(8, "My Playlists"),
          tagged_song(9, "d.mp3", 2),
          file(10, "five.avi", 8, 5ull << 30, vusb::fmt::AVI)};
}

class SameCacheTest : public SessionCaseTest<SameCacheCase> {};

// Per-folder property lists fill the same cache as one ObjectInfo per object.
TEST_P(SameCacheTest, PerFolderListsBuildTheWalksCache) {
  SameCacheCase const &c = GetParam();
  vusb::MtpConfig cfg = player(c.objects);
  TARVO_mtpdevice_t *walked = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(walked, nullptr);
  ASSERT_EQ(params_of(walked)->props, nullptr);
  std::vector<std::string> const want = what_the_cache_tells(walked);
  restart();

  if (c.refused_list != 0) {
    vusb::Fault f;
    f.operation = PTP_OC_MTP_GetObjPropList;
    f.skip = c.refused_list - 1;
    cfg.faults.push_back(f);
  }
  cfg.quirks.proplist_children_refused = c.refused_folders;
  cfg.quirks.proplist_object_only = c.object_only;
  cfg.quirks.proplist_depth_ignored = c.depth_ignored;
  TARVO_mtpdevice_t *listed = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(count_of(PTP_OC_GetObjectInfo), 0u);
  uint64_t const after_open = mtp().transaction_count();
  EXPECT_EQ(what_the_cache_tells(listed), want);
  // The listings and the folder tree are answered from memory.
  EXPECT_EQ(mtp().transaction_count(), after_open);

  // Round trips: a handle list and a property list per folder (the roots count as one), or,
  // listing one object at a time, one property list per object in place of its ObjectInfo.
  uint64_t const n = c.objects.size();
  uint64_t folders = 1;
  for (vusb::NewObject const &o : c.objects) folders += o.format == vusb::fmt::ASSOCIATION;
  std::set<uint32_t> filled = {0};  // the folders that hold something, the roots first
  for (vusb::NewObject const &o : c.objects) filled.insert(o.parent);
  size_t children_lists = 0;
  for (vusb::Transaction const &t : mtp().transactions())
    children_lists +=
        t.code == PTP_OC_MTP_GetObjPropList && t.params.size() == 5 && t.params[4] == 1;
  if (c.depth_ignored) {
    // The first folder with children whose list names none of them says that the form
    // describes nothing: every object is listed on its own from then on.
    EXPECT_EQ(children_lists, 1u);
    EXPECT_EQ(count_of(PTP_OC_MTP_GetObjPropList), n + 1);
    EXPECT_EQ(count_of(PTP_OC_GetObjectHandles), folders);
  } else if (c.object_only) {
    EXPECT_LE(after_open, n + 2 * folders + 20);
    // The first refusal says the form is unknown: no folder is asked that way again.
    EXPECT_EQ(count_of(PTP_OC_MTP_GetObjPropList), n + 1);
  } else if (!c.refused_folders.empty()) {
    // A folder refused for itself does not keep the other folders from being listed.
    EXPECT_GE(count_of(PTP_OC_MTP_GetObjPropList), folders);
  }
  if (!c.object_only && !c.depth_ignored && c.refused_list == 0 && c.refused_folders.empty()) {
    EXPECT_LE(after_open, 2 * folders + 30);
    // Every folder that holds something is listed once, and no empty one is asked: a true empty
    // answer teaches nothing.
    EXPECT_EQ(children_lists, filled.size());
    EXPECT_EQ(count_of(PTP_OC_MTP_GetObjPropList), filled.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SameCacheTest,
    ::testing::Values(
        SameCacheCase{"nested", nested_objects()},
        SameCacheCase{"refused_folders", nested_objects(), 0, {2, 8}},
        SameCacheCase{"refused_root", nested_objects(), 0, {0}},
        SameCacheCase{"object_lists_only", nested_objects(), 0, {}, true},
        SameCacheCase{"depth_ignored", nested_objects(), 0, {}, false, true},
        SameCacheCase{"empty_folders",
                      {folder(1, "Empty"), folder(2, "Pictures"), folder(3, "Deeper", 2),
                       folder(4, "Empty too", 3), tagged_song(5, "x.mp3", 0)}},
        SameCacheCase{"empty_folders_depth_ignored",
                      {folder(1, "Empty"), folder(2, "Pictures"), folder(3, "Deeper", 2),
                       folder(4, "Empty too", 3), tagged_song(5, "x.mp3", 0)},
                      0,
                      {},
                      false,
                      true},
        SameCacheCase{"large_files",
                      {folder(1, "Video"), file(2, "five.avi", 1, 5ull << 30, vusb::fmt::AVI),
                       file(3, "four.avi", 1, 4ull << 30, vusb::fmt::AVI),
                       file(4, "edge.bin", 0, 0xFFFFFFFFull, vusb::fmt::UNDEFINED),
                       tagged_song(5, "s.mp3", 1)}},
        // The root's list is the first; the list of folder 1 the second.
        SameCacheCase{"refused_folder",
                      {folder(1, "Music"), tagged_song(2, "a.mp3", 1), tagged_song(3, "b.mp3", 1),
                       folder(4, "Other"), tagged_song(5, "c.mp3", 4)},
                      2}),
    CaseName());

// A whole-device property list that carries fewer elements than its count is not taken as the
// whole device: the objects it lost stay in the cache, and a folder whose files it lost does
// not look empty.
TEST_F(ObjectCacheTest, ShortWholeDevicePropertyListIsNotTakenAsTheWholeDevice) {
  vusb::MtpConfig cfg =
      player({folder(1, "Music"), file(2, "a.txt", 0, 1, vusb::fmt::TEXT),
              file(3, "b.txt", 0, 1, vusb::fmt::TEXT), file(4, "c.txt", 0, 1, vusb::fmt::TEXT),
              file(9, "precious.mp3", 1, 10)});
  cfg.quirks.proplist_all_short = true;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(folder_holds_a_file(device, 1));
  TARVO_file_t *precious = TARVO_Get_Filemetadata(device, 9);
  EXPECT_NE(precious, nullptr);
  TARVO_destroy_file_t(precious);
}

// A file whose ObjectInfo cannot be read keeps the folder the walk found it in.
TEST_F(ObjectCacheTest, UnreadableObjectInfoKeepsTheFolderItWasListedIn) {
  vusb::MtpConfig cfg = player({folder(1, "Music"), file(2, "precious.mp3", 1, 10)});
  vusb::Fault f;
  f.action = vusb::Fault::kRefuse;
  f.operation = PTP_OC_GetObjectInfo;
  f.skip = 1;  // the folder's own info is read first
  cfg.faults.push_back(f);
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(folder_holds_a_file(device, 1));
}

// A form of property list the device refused is not asked for again in the session: the full
// build after a lazy open lists objects one at a time at once.
TEST_F(ObjectCacheTest, RefusedListFormsAreRememberedForTheSession) {
  vusb::MtpConfig cfg = player(nested_objects());
  cfg.quirks.proplist_object_only = true;
  TARVO_mtpdevice_t *device = open_lazy(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL);
  ASSERT_NE(device, nullptr);
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  ASSERT_NE(files, nullptr);
  while (files != nullptr) {
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  size_t children_lists = 0;
  for (vusb::Transaction const &t : mtp().transactions())
    children_lists +=
        t.code == PTP_OC_MTP_GetObjPropList && t.params.size() == 5 && t.params[4] == 1;
  EXPECT_EQ(children_lists, 1u);
  EXPECT_EQ(count_of(PTP_OC_GetObjectInfo), 0u);
}

}  // namespace
}  // namespace tarvo::test
