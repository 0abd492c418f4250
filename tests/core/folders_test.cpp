// The folder tree, folder search and folder creation: tree order and orphans on the virtual
// device, hostile cache contents (handle 0, cycles, repeated handles) checked against a direct
// model of the recursive extraction, and creation with storage choice and 7-bit names.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <random>
#include <string>
#include <vector>

#include "cache-store.h"
#include "session_support.h"
#include "tarvo-internal.h"
#include "object-cache.h"

namespace tarvo::test {
namespace {

// "1(2,4),3": each chain in order, a node's children in brackets.
std::string render(TARVO_folder_t const *chain) {
  // A null chain renders as "", so a listing that returned no tree can be compared as a string
  // like the others. Siblings are walked in the loop and children by recursion, so the call depth
  // follows the depth of the tree and not the length of a chain.
  std::string out;
  for (TARVO_folder_t const *f = chain; f != nullptr; f = f->sibling) {
    if (!out.empty()) out += ",";
    out += std::to_string(f->folder_id);
    if (f->child != nullptr) out += "(" + render(f->child) + ")";
  }
  return out;
}

// Adds tree_of() to the session fixture, so that a test can check the shape of the tree and the
// messages on standard output from one and the same listing.
class FoldersTest : public SessionTest {
 protected:
  // Builds the tree, returning its rendering and what it printed.
  std::pair<std::string, std::string> tree_of(TARVO_mtpdevice_t *device) {
    ::testing::internal::CaptureStdout();
    // The capture spans the listing alone. Buffered output is flushed before the capture is read,
    // and the rendering has to come before the destroy because it reads the nodes.
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    fflush(stdout);
    std::string const printed = ::testing::internal::GetCapturedStdout();
    std::string const shape = render(tree);
    TARVO_destroy_folder_t(tree);
    return {shape, printed};
  }
};

TEST_F(FoldersTest, SiblingChainsFollowTheCacheOrder) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "property cache" : "folder walk");
    vusb::reset();
    TARVO_mtpdevice_t *device = open(player({folder(1, "F1"), folder(2, "F2", 1), folder(3, "F3"),
                                             folder(4, "F4", 1), file(5, "a.mp3", 2)}),
                                     fast ? 0 : DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
    ASSERT_NE(device, nullptr);
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    // Folders 1 and 3 have parent 0 and form the top chain; 2 and 4 have parent 1 and form the
    // chain below it. The file 5 lies in folder 2 but does not appear, since the tree holds
    // folders alone.
    EXPECT_EQ(render(tree), "1(2,4),3");
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(tree->name, "F1");
    EXPECT_EQ(tree->child->parent_id, 1u);
    EXPECT_EQ(tree->storage_id, mtp().storages()[0].id);
    TARVO_destroy_folder_t(tree);
  }
}

TEST_F(FoldersTest, UnreachableFoldersAreReportedAndLeftOut) {
  TARVO_mtpdevice_t *device =
      open(player({folder(1, "A"), file(4, "f.mp3", 1), folder(5, "InFile", 4),
                   folder(6, "Deeper", 5), folder(7, "B")}));
  ASSERT_NE(device, nullptr);
  auto const [shape, printed] = tree_of(device);
  // Folder 5 hangs below a file and 6 below 5, so neither is reached by descending from parent 0
  // through folders. They are reported in reverse cache order, 6 before 5, which the exact text
  // below pins down.
  EXPECT_EQ(shape, "1,7");
  EXPECT_EQ(printed,
            "Orphan folder with ID: 0x00000006 name: \"Deeper\" encountered.\n"
            "Orphan folder with ID: 0x00000005 name: \"InFile\" encountered.\n");
}

TEST_F(FoldersTest, ExtendedAssociationsAreNotedAndKept) {
  vusb::NewObject extended = folder(7, "Ext");
  // A nonzero description is what triggers the message expected below; folder 1, left without one,
  // causes no output.
  extended.association_desc = 0x12;
  // The folder walk reads whole ObjectInfo datasets, association description included.
  TARVO_mtpdevice_t *device =
      open(player({folder(1, "A"), extended}), DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(tree_of(device), (std::pair<std::string, std::string>{
                                 "1,7", "MTP extended association type 0x00000012 encountered\n"}));
}

TEST_F(FoldersTest, NoFoldersGiveNoTreeAndNoOutput) {
  TARVO_mtpdevice_t *device = open(player({file(1, "a.mp3")}));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(tree_of(device), (std::pair<std::string, std::string>{"", ""}));
}

// ---- hostile cache contents ----

struct Obj {
  // One cache entry as the tests write it. Handles need not be unique or nonzero, and the parent
  // may name a file, the object itself or nothing at all.
  uint32_t handle, parent;
  bool is_folder;
};

// The extraction exactly as described: a working list in reverse cache order; for each node of
// the parent, first its own children (a fresh scan from the front), then the node itself moves
// to the front of the result. Reports false when the recursion would not end.
struct Model {
  struct Node {
    // The kids are indices into nodes, not ids: with repeated handles an id would not tell which
    // copy is meant.
    uint32_t id, parent;
    std::vector<int> kids;
  };
  std::vector<Node> nodes;
  // Indices into nodes that are not placed yet. It is a linked list because nested calls erase
  // elements while outer calls still hold iterators into it; erasing from a list invalidates only
  // the iterator to the erased element.
  std::list<int> work;
  bool looped = false;

  // Takes the nodes below one parent out of the work list and returns them in cache order. For
  // folders 1, 2, 3, 4 with parents 0, 1, 0, 1 the work list is 4, 3, 2, 1. The call for parent 0
  // takes 3, then reaches 1, whose nested call takes 4 and 2 and returns 2, 4. The result is 1, 3,
  // rendered as "1(2,4),3".
  std::vector<int> extract(uint32_t parent, size_t depth) {
    std::vector<int> result;
    // A descent that ends has a different node open at each level, so its depth cannot exceed the
    // number of nodes. Going past that, with a margin of two, means a node was entered again below
    // itself.
    if (depth > nodes.size() + 2) {
      looped = true;
      return result;
    }
    auto it = work.begin();
    while (it != work.end()) {
      if (nodes[*it].parent != parent) {
        ++it;
        continue;
      }
      int const k = *it;
      // Node k is still in the work list during this call. That is why a cycle reachable from the
      // root recurses without end here: the scan for its descendants meets k again.
      std::vector<int> kids = extract(nodes[k].id, depth + 1);
      // What was collected so far is incomplete, but it goes unused: run() checks looped before it
      // renders anything.
      if (looped) break;
      // The successor may be looked up only after the nested call, which can have erased the
      // element that followed k when k was found.
      auto next = std::next(it);
      work.erase(it);
      nodes[k].kids = std::move(kids);
      // The work list runs in reverse cache order, so putting each node at the front restores the
      // cache order.
      result.insert(result.begin(), k);
      it = next;
    }
    return result;
  }

  // Must produce the same notation as render(), since the two strings are compared directly.
  std::string render_chain(std::vector<int> const &chain) const {
    std::string out;
    for (int k : chain) {
      if (!out.empty()) out += ",";
      out += std::to_string(nodes[k].id);
      if (!nodes[k].kids.empty()) out += "(" + render_chain(nodes[k].kids) + ")";
    }
    return out;
  }

  // Tree rendering and orphan ids in report order; nullopt when the extraction would loop.
  std::optional<std::pair<std::string, std::vector<uint32_t>>> run(std::vector<Obj> const &objs) {
    // Files are dropped at once, so a folder whose parent is a file finds no such parent and stays
    // in the work list. Nodes and work are not cleared here, hence a Model serves for one run.
    for (Obj const &o : objs)
      if (o.is_folder) nodes.push_back(Node{o.handle, o.parent, {}});
    for (size_t k = 0; k < nodes.size(); k++) work.push_front(static_cast<int>(k));
    std::vector<int> const top = extract(0, 0);
    if (looped) return std::nullopt;
    std::vector<uint32_t> orphans;
    // Whatever the extraction did not take is an orphan. Reading from the front gives reverse
    // cache order, the order in which the library prints them.
    for (int k : work) orphans.push_back(nodes[k].id);
    return std::make_pair(render_chain(top), orphans);
  }
};

// Replaces the device's object cache with the given objects.
void set_cache(TARVO_mtpdevice_t *device, std::vector<Obj> const &objs) {
  // Writes straight into the store, so contents can be set up that need not exist on the virtual
  // device. The two strings are heap copies that this function does not free. A failed ASSERT
  // leaves only this function; the caller goes on.
  tarvo::CacheStore *store = object_cache_store(device);
  store->clear();
  for (Obj const &o : objs) {
    PTPObjectInfo oi{};
    oi.ObjectFormat = o.is_folder ? PTP_OFC_Association : PTP_OFC_Undefined;
    oi.ParentObject = o.parent;
    oi.Filename = strdup(("n" + std::to_string(o.handle)).c_str());
    oi.Keywords = strdup("<null>");
    ASSERT_TRUE(store->append(o.handle, &oi));
  }
}

// Collects the ids in printed order, duplicates kept. The searched text is 25 characters long, so
// the pointer lands on the hex digits, and strtoul stops at the space after them: "0x00000006
// name:" gives 6.
std::vector<uint32_t> orphans_in(std::string const &printed) {
  std::vector<uint32_t> out;
  char const *s = printed.c_str();
  while ((s = strstr(s, "Orphan folder with ID: 0x")) != nullptr) {
    out.push_back(static_cast<uint32_t>(strtoul(s + 25, nullptr, 16)));
    s += 25;
  }
  return out;
}

// Shape is in the notation of render(); orphans are listed in the order in which they are expected
// to be reported.
struct HostileCase {
  char const *name;
  std::vector<Obj> objects;
  std::string shape;
  std::vector<uint32_t> orphans;
};

class HostileTreeTest : public FoldersTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTreeTest, EndsAndReportsWhatItCannotPlace) {
  HostileCase const &c = GetParam();
  TARVO_mtpdevice_t *device = open(player());
  ASSERT_NE(device, nullptr);
  // The device was opened without objects, so what the listing finds comes from the entries
  // written here.
  set_cache(device, c.objects);
  auto const [shape, printed] = tree_of(device);
  EXPECT_EQ(shape, c.shape);
  EXPECT_EQ(orphans_in(printed), c.orphans);
}

// No object in these caches has this handle, so a folder with this parent cannot be reached from
// parent 0.
constexpr uint32_t kAll = 0xffffffff;

// Each case gives handle, parent and whether it is a folder. In two_cycle neither 1 nor 2 descends
// from 0, so both are left over, in reverse cache order 2, 1. A folder with handle 0 would have
// the whole root as its children, so it is expected among the orphans, while 1 and 3 keep their
// places. In repeat_side_by_side the reverse scan meets the second 1 first, and that one takes
// folder 2: "1,1(2)".
INSTANTIATE_TEST_SUITE_P(
    Caches, HostileTreeTest,
    ::testing::Values(
        HostileCase{"handle_zero_in_root", {{1, 0, true}, {0, 0, true}, {2, 1, true}}, "1(2)", {0}},
        HostileCase{"handle_zero_below", {{1, 0, true}, {0, 1, true}, {3, 0, true}}, "1,3", {0}},
        HostileCase{"two_cycle", {{1, 2, true}, {2, 1, true}, {3, 0, true}}, "3", {2, 1}},
        HostileCase{"self_parent", {{4, 4, true}, {5, 0, true}}, "5", {4}},
        HostileCase{"parent_all", {{1, kAll, true}, {2, 1, true}}, "", {2, 1}},
        HostileCase{"parent_is_file", {{1, 0, false}, {2, 1, true}}, "", {2}},
        // A handle repeated below itself: the copy deeper in its own subtree cannot be placed.
        HostileCase{
            "repeat_in_own_subtree", {{1, 0, true}, {2, 1, true}, {1, 2, true}}, "1(2)", {1}},
        // A handle repeated side by side: the later copy in the cache gets the children.
        HostileCase{
            "repeat_side_by_side", {{1, 0, true}, {1, 0, true}, {2, 1, true}}, "1,1(2)", {}}),
    CaseName());

TEST_F(FoldersTest, MatchesTheRecursiveExtractionOnRandomCaches) {
  TARVO_mtpdevice_t *device = open(player());
  ASSERT_NE(device, nullptr);
  // The fixed seed gives the same caches on each run, so a failing round number can be reproduced.
  std::mt19937 rng(6);
  int compared = 0;
  for (int round = 0; round < 3000; round++) {
    std::vector<Obj> objs;
    size_t const n = 1 + rng() % 14;
    for (size_t i = 0; i < n; i++) {
      // Nine possible handles for up to 14 objects make repeats and handle 0 frequent. Parents
      // come from the same range, which yields cycles and self-parents, or are kAll in about one
      // of eleven cases.
      uint32_t const handle = rng() % 9;
      uint32_t const parent = rng() % 11 == 10 ? kAll : rng() % 9;
      objs.push_back(Obj{handle, parent, rng() % 5 != 0});
    }
    set_cache(device, objs);
    auto const [shape, printed] = tree_of(device);
    Model model;
    auto const want = model.run(objs);
    size_t folders = 0;
    for (Obj const &o : objs) folders += o.is_folder;
    // Every folder ends up exactly once: in the tree or among the orphans.
    size_t placed = orphans_in(printed).size();
    // Every rendered node but the very first follows one comma or one opening bracket. "1(2,4),3"
    // has three of these, and the one added below makes four nodes.
    for (char ch : shape) placed += ch == ',' || ch == '(';
    if (!shape.empty()) placed++;
    ASSERT_EQ(placed, folders) << shape << "\n" << printed;
    // Without an end to the recursion the model has no answer to compare with. Such rounds are
    // still held to the count above.
    if (!want) continue;
    compared++;
    ASSERT_EQ(shape, want->first) << "round " << round;
    ASSERT_EQ(orphans_in(printed), want->second) << "round " << round;
  }
  // Keeps the test from passing emptily because the model gave up in most rounds.
  EXPECT_GT(compared, 1000);
}

// ---- search ----

// The search as the folder functions define it: the node, the rest of its sibling chain with
// their subtrees, then its own subtree.
TARVO_folder_t *reference_find(TARVO_folder_t *node, uint32_t id) {
  // In the tree "1(3(4(5))),2(6)" the nodes are visited in the order 1, 2, 6, 3, 4, 5. With
  // repeated ids this order decides which node is the answer.
  if (node == nullptr) return nullptr;
  if (node->folder_id == id) return node;
  if (TARVO_folder_t *found = reference_find(node->sibling, id)) return found;
  return reference_find(node->child, id);
}

void all_nodes(TARVO_folder_t *node, std::vector<TARVO_folder_t *> *out) {
  // Parents come before their children, and a node's subtree before its next sibling, so the last
  // entry is a node without child or sibling.
  for (; node != nullptr; node = node->sibling) {
    out->push_back(node);
    all_nodes(node->child, out);
  }
}

// Searches from the root of a listed tree go through its index: the same answers as the
// search, repeated ids included, from the root and from any node; a tree whose ids the caller
// changed, and a tree listed after another was destroyed, are answered right too.
TEST_F(FoldersTest, IndexedSearchAnswersAsTheSearch) {
  TARVO_mtpdevice_t *device = open(player());
  ASSERT_NE(device, nullptr);
  std::mt19937 rng(11);
  for (int round = 0; round < 400; round++) {
    std::vector<Obj> objs;
    size_t const n = 1 + rng() % 14;
    for (size_t i = 0; i < n; i++)
      objs.push_back(
          Obj{static_cast<uint32_t>(rng() % 9), static_cast<uint32_t>(rng() % 9), rng() % 5 != 0});
    set_cache(device, objs);
    testing::internal::CaptureStdout();
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    testing::internal::GetCapturedStdout();
    std::vector<TARVO_folder_t *> nodes;
    all_nodes(tree, &nodes);
    // Id 9 lies outside the generated range of 0 to 8 and so tests a miss. Pointers are compared,
    // not ids, so finding the wrong copy of a repeated id fails too.
    for (uint32_t id = 0; id < 10; id++) {
      ASSERT_EQ(TARVO_Find_Folder(tree, id), reference_find(tree, id)) << round << " " << id;
      for (TARVO_folder_t *from : nodes)
        ASSERT_EQ(TARVO_Find_Folder(from, id), reference_find(from, id)) << round;
    }
    if (!nodes.empty()) {
      // 77 is not among the generated ids, so this node is the only match. The loop after it
      // checks that the node's former id no longer leads here, but to another copy or to nothing.
      nodes.back()->folder_id = 77;
      EXPECT_EQ(TARVO_Find_Folder(tree, 77), nodes.back());
      for (uint32_t id = 0; id < 10; id++)
        ASSERT_EQ(TARVO_Find_Folder(tree, id), reference_find(tree, id)) << round << " " << id;
    }
    // Freed before the next round lists a new tree, whose nodes may then occupy the same
    // addresses; answers remembered for the old tree would show up as mismatches.
    TARVO_destroy_folder_t(tree);
  }
}

TEST_F(FoldersTest, FindFolderSearchesSiblingsThenSubtrees) {
  TARVO_mtpdevice_t *device =
      open(player({folder(1, "A"), folder(2, "B"), folder(3, "A1", 1), folder(4, "A11", 3),
                   folder(5, "A111", 4), folder(6, "B1", 2)}));
  ASSERT_NE(device, nullptr);
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  ASSERT_EQ(render(tree), "1(3(4(5))),2(6)");
  EXPECT_EQ(TARVO_Find_Folder(nullptr, 1), nullptr);
  TARVO_folder_t *deep = TARVO_Find_Folder(tree, 5);
  ASSERT_NE(deep, nullptr);
  EXPECT_STREQ(deep->name, "A111");
  TARVO_folder_t *b = TARVO_Find_Folder(tree, 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(TARVO_Find_Folder(b, 6), b->child);
  EXPECT_EQ(TARVO_Find_Folder(b, 1), nullptr);  // siblings before the node are not searched
  // Folder 3 lies below 1, which comes before B in the chain, so it is out of reach from B.
  EXPECT_EQ(TARVO_Find_Folder(b, 3), nullptr);
  EXPECT_EQ(TARVO_Find_Folder(tree, 99), nullptr);
  TARVO_destroy_folder_t(tree);
}

TEST_F(FoldersTest, FindFolderTakesTheFirstInSearchOrder) {
  // Siblings are all checked before any subtree: the top-level 2 wins over the 2 below 1.
  TARVO_folder_t *a = TARVO_new_folder_t();
  TARVO_folder_t *a_child = TARVO_new_folder_t();
  TARVO_folder_t *b = TARVO_new_folder_t();
  a->folder_id = 1;
  // The child with id 2 is linked directly below the starting node, so a search that went down
  // first would return it instead of b.
  a->child = a_child;
  a_child->folder_id = 2;
  a->sibling = b;
  b->folder_id = 2;
  EXPECT_EQ(TARVO_Find_Folder(a, 2), b);
  // The first node stands for the whole tree; a_child and b are not destroyed separately.
  TARVO_destroy_folder_t(a);
}

// ---- creation ----

TEST_F(FoldersTest, CreateChoosesAWritableStorageAndSendsParentZero) {
  vusb::MtpConfig cfg = player({folder(1, "Music")});
  vusb::Storage ro;
  ro.id = 0x00010001;
  ro.access = 1;
  vusb::Storage rw;
  rw.id = 0x00020001;
  rw.description = "Card";
  // The storage with access 1 comes first, so simply taking the first storage would put the folder
  // in the wrong place. Storage 0 in the call below leaves the choice to the library.
  cfg.storages = {ro, rw};
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  char name[] = "New";
  uint32_t const id = TARVO_Create_Folder(device, name, 0, 0);
  ASSERT_NE(id, 0u);
  vusb::Object const *o = mtp().object(id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->format, vusb::fmt::ASSOCIATION);
  EXPECT_EQ(o->storage, 0x00020001u);
  EXPECT_EQ(o->parent, 0u);
  EXPECT_EQ(o->name_utf8(), "New");
  // Ends up with the parameters of the last SendObjectInfo, here the one for "New": the storage
  // first, then the parent.
  std::vector<uint32_t> params;
  for (vusb::Transaction const &t : mtp().transactions())
    if (t.code == PTP_OC_SendObjectInfo) params = t.params;
  ASSERT_GE(params.size(), 2u);
  EXPECT_EQ(params[0], 0x00020001u);
  EXPECT_EQ(params[1], 0u);
  // A folder has no data, so creating it ends with SendObjectInfo.
  EXPECT_EQ(count_of(PTP_OC_SendObject), 0u);

  // The new folder is in the cache at once; a child of it goes where it is asked to.
  char sub[] = "Sub";
  uint32_t const sub_id = TARVO_Create_Folder(device, sub, id, 0x00020001);
  ASSERT_NE(sub_id, 0u);
  EXPECT_EQ(mtp().object(sub_id)->parent, id);
  TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
  // The created folder was added behind folder 1 and took its own child, without the device being
  // opened again.
  EXPECT_EQ(render(tree), "1," + std::to_string(id) + "(" + std::to_string(sub_id) + ")");
  TARVO_destroy_folder_t(tree);
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(FoldersTest, AsciiOnlyDevicesGetSevenBitNames) {
  vusb::MtpConfig cfg = player();
  cfg.quirks.ascii_names_only = true;
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_ASCII_FILENAMES);
  ASSERT_NE(device, nullptr);
  // The name is a writable array because the call replaces it with the name actually sent.
  char name[] = "Bj\xc3\xb6rk \xe6\x97\xa5\xe6\x9c\xac";
  uint32_t const id = TARVO_Create_Folder(device, name, 0, 0);
  ASSERT_NE(id, 0u);
  // The two bytes of the first accented letter become one underscore, and the two three-byte
  // characters at the end share a single one, so 13 bytes shrink to 7.
  EXPECT_STREQ(name, "Bj_rk _");
  EXPECT_EQ(mtp().object(id)->name_utf8(), "Bj_rk _");
}

TEST_F(FoldersTest, RefusedCreationReturnsZero) {
  for (uint16_t code : {uint16_t{0x2002}, uint16_t{0x200f}}) {
    vusb::reset();
    TARVO_mtpdevice_t *device = open(player());
    ASSERT_NE(device, nullptr);
    vusb::Fault f;
    f.operation = PTP_OC_SendObjectInfo;
    f.code = code;
    mtp().add_fault(f);
    char name[] = "X";
    EXPECT_EQ(TARVO_Create_Folder(device, name, 0, 0), 0u);
    Errors want = ptp_error(code, "TARVO_Create_Folder: Could not send object info.");
    // This code is expected to leave two entries, the general one first and then the explicit
    // denial.
    if (code == 0x200f) want = want + ptp_error(code, "ACCESS DENIED.");
    EXPECT_EQ(errors_of(device), want);
    // The refused folder must not have entered the cache, which was empty, so there is no tree.
    EXPECT_EQ(TARVO_Get_Folder_List(device), nullptr);
  }
}

TEST_F(FoldersTest, NamesThatCannotTravelAreRefusedBeforeAnythingIsSent) {
  TARVO_mtpdevice_t *device = open(player());
  ASSERT_NE(device, nullptr);
  std::string const long_name(255, 'a');             // a PTP string holds fewer than 255 units
  std::string const emoji = "Mix \xf0\x9f\x8e\xb5";  // outside 16 bits
  for (std::string const &text : {long_name, emoji}) {
    // The call takes a writable, terminated buffer, which a const string does not offer.
    std::vector<char> name(text.begin(), text.end());
    name.push_back('\0');
    EXPECT_EQ(TARVO_Create_Folder(device, name.data(), 0, 0), 0u);
    EXPECT_EQ(errors_of(device),
              (Errors{{TARVO_ERROR_GENERAL,
                       "TARVO_Create_Folder: the folder name cannot be sent to the device."}}));
    // Otherwise the second name's check would also see the entry left by the first.
    TARVO_Clear_Errorstack(device);
  }
  // Has to run before the creation below, which does send an ObjectInfo.
  for (vusb::Transaction const &t : mtp().transactions()) EXPECT_NE(t.code, PTP_OC_SendObjectInfo);
  // The longest name that fits: 254 characters, with the last byte left as the terminator.
  char fits[255] = {};
  memset(fits, 'b', 254);
  EXPECT_NE(TARVO_Create_Folder(device, fits, 0, 0), 0u);
}

// What the cache holds after a creation whose answers went wrong: the folder as the device made
// it, or as the library sent it, and never a nameless object or an object 0.
TEST_F(FoldersTest, CreationLeavesNoGhosts) {
  constexpr uint32_t kStore = 0x00010001;
  {
    SCOPED_TRACE("the new folder's ObjectInfo cannot be read");
    TARVO_mtpdevice_t *device = open(player({folder(1, "Music")}));
    ASSERT_NE(device, nullptr);
    // Neither way of describing it works.
    mtp().add_fault(refuse_always(PTP_OC_GetObjectInfo));
    mtp().add_fault(refuse_always(PTP_OC_MTP_GetObjPropList));
    char name[] = "Album";
    // The creation itself succeeds, so an id comes back even though the folder cannot be read
    // afterwards; the checks below expect the cache entry to hold the name, parent and storage
    // that were sent.
    uint32_t const id = TARVO_Create_Folder(device, name, 1, kStore);
    ASSERT_NE(id, 0u);
    PTPObjectInfo const *oi = find_object_info(device, id);
    ASSERT_NE(oi, nullptr);
    EXPECT_STREQ(oi->Filename, "Album");
    EXPECT_EQ(oi->ObjectFormat, PTP_OFC_Association);
    EXPECT_EQ(oi->ParentObject, 1u);
    EXPECT_EQ(oi->StorageID, kStore);
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(tree->child, nullptr);
    EXPECT_STREQ(tree->child->name, "Album");
    TARVO_destroy_folder_t(tree);
    // The failed reading still leaves its errors, although the call returned an id.
    EXPECT_FALSE(errors_of(device).empty());
  }
  {
    SCOPED_TRACE("OK without the new handle");
    restart();
    TARVO_mtpdevice_t *device = open(player());
    ASSERT_NE(device, nullptr);
    TARVO_Clear_Errorstack(device);
    vusb::Fault f;
    f.operation = PTP_OC_SendObjectInfo;
    f.action = vusb::Fault::kRawResponse;
    // A response repeats the number of the transaction it answers, so the current one is read
    // right before the call and written into the payload.
    uint32_t const tid = params_of(device)->transaction_id;
    // A complete response container without parameters, little-endian: length 12, type 3 for a
    // response, code 0x2001 for OK, then the four bytes of the transaction id. The new handle
    // would have been the third parameter, and a length of 12 leaves room for none.
    f.payload = {12,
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
                 uint8_t(tid >> 24)};
    mtp().add_fault(f);
    char name[] = "X";
    EXPECT_EQ(TARVO_Create_Folder(device, name, 0, kStore), 0u);
    EXPECT_EQ(errors_of(device),
              (Errors{{TARVO_ERROR_GENERAL,
                       "TARVO_Create_Folder: the device did not say which object it made."}}));
    // Neither the folder nor an entry with handle 0 may have been stored.
    EXPECT_EQ(cached_handles(device), std::vector<uint32_t>{});
    EXPECT_EQ(TARVO_Track_Exists(device, 0), 0);
  }
  {
    SCOPED_TRACE("the answer is lost after the device made the folder");
    restart();
    TARVO_mtpdevice_t *device = open(player({folder(1, "Music")}));
    ASSERT_NE(device, nullptr);
    vusb::Fault f;
    f.operation = PTP_OC_SendObjectInfo;
    f.action = vusb::Fault::kRawResponse;
    f.payload = {1, 2, 3};  // no response container
    mtp().add_fault(f);
    char name[] = "Album";
    uint32_t const id = TARVO_Create_Folder(device, name, 1, kStore);
    // The virtual device carried out the request, and only its answer was replaced. The id
    // expected below can therefore not have come from the response.
    vusb::Object const *made = mtp().find("Album", 1);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(id, made->handle);
    PTPObjectInfo const *oi = find_object_info(device, made->handle);
    ASSERT_NE(oi, nullptr);
    EXPECT_STREQ(oi->Filename, "Album");
    EXPECT_FALSE(errors_of(device).empty());
  }
}

TEST_F(FoldersTest, EmptinessIsAskedOfTheDevice) {
  TARVO_mtpdevice_t *device = open(player({folder(1, "A"), folder(2, "B"), file(3, "x.mp3", 2)}));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(TARVO_Folder_Is_Empty(device, 1), 1);
  EXPECT_EQ(TARVO_Folder_Is_Empty(device, 2), 0);
  // What the device holds counts, not what the cache knows.
  vusb::NewObject late = file(4, "late.mp3", 1);
  // Added on the device after folder 1 was found empty and without the library taking part, so an
  // answer from memory would still be 1.
  mtp().add_object(late);
  EXPECT_EQ(TARVO_Folder_Is_Empty(device, 1), 0);
  EXPECT_EQ(errors_of(device), Errors{});

  mtp().add_fault(refuse_always(PTP_OC_GetObjectHandles));
  // A failed listing is -1, distinct from 0 for a folder with contents and 1 for an empty one.
  EXPECT_EQ(TARVO_Folder_Is_Empty(device, 1), -1);
  EXPECT_EQ(errors_of(device),
            ptp_error(0x2002, "TARVO_Folder_Is_Empty(): could not list the folder's objects."));
  TARVO_Clear_Errorstack(device);
  // Compared at the end to show that the bad ids are turned down without a request to the device.
  size_t const sent = mtp().transactions().size();
  // As the parent in GetObjectHandles neither value names a folder: 0 asks for objects at all
  // levels and 0xFFFFFFFF for those in the root.
  for (uint32_t id : {0u, 0xFFFFFFFFu}) {
    EXPECT_EQ(TARVO_Folder_Is_Empty(device, id), -1);
    EXPECT_EQ(errors_of(device),
              (Errors{{TARVO_ERROR_GENERAL, "TARVO_Folder_Is_Empty(): Bad folder ID."}}));
    TARVO_Clear_Errorstack(device);
  }
  EXPECT_EQ(mtp().transactions().size(), sent);
}

}  // namespace
}  // namespace tarvo::test
