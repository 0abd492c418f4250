// tarvo against an independent device-side MTP stack: Debian's umtp-responder (umtprd), run with
// the FunctionFS stand-in preloaded, so its endpoints travel over the virtual bus's bridge. Each
// test gets its own directory (store, configuration, socket) and its own responder, bounded in
// time and killed at the end.
//
// TARVO_INTEROP_ROUNDS sets the rounds of the cancel soak (default 40) and TARVO_SOAK_SEED the
// seed of its cancel points (a new one each run when unset), TARVO_INTEROP_OPENS and
// TARVO_INTEROP_LOAD the cold opens of the soak under load and its load.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tarvo.h"
#include "tool_runner.h"
#include "transfer_support.h"
#include "umtp_peer.h"
#include "vusb.h"

namespace {

namespace vusb = tarvo::vusb;
using tarvo::test::pattern;
using tarvo::test::read_file;
using tarvo::test::write_file;

// The fixed store: relative path -> content (folders end in '/').
std::map<std::string, std::string> store_tree() {
  // The same map serves to fill the store and to state what the tests expect. Its content is
  // reproducible because pattern() depends only on length and seed. Folder keys must end in '/'
  // and have empty content, since SetUp() picks mkdir by the last character and disk_view() takes
  // the content length as the size. The 500-byte file plus the 12-byte MTP container header makes
  // 512 bytes, exactly the configured packet size.
  return {
      {"a.txt", "hello\n"},
      {"empty.bin", ""},
      {"Music/", ""},
      {"Music/b.bin", pattern(100000, 1)},
      {"Music/fills-a-packet.bin", pattern(500, 2)},
      {"Music/p511.bin", pattern(511, 3)},
      {"Music/Deep/", ""},
      {"Music/Deep/c.bin", pattern((1 << 20) + 7, 4)},
      {"Photos/", ""},
      {"\xc3\x9c"
       "n\xc3\xaf"
       "c\xc3\xb8"
       "d\xc3\xa9 name.txt",
       pattern(33, 5)},
  };
}

class Umtp : public testing::Test {
 protected:
  void SetUp() override {
    if (!tarvo::test::responder_installed()) GTEST_SKIP() << "umtp-responder is not installed";
    ASSERT_TRUE(start());
    std::string why;
    device_ = peer_.open(&why);
    ASSERT_NE(device_, nullptr) << why;
  }

  void TearDown() override { finish(); }

  // What a suite puts into the store beside the fixed tree before the responder starts.
  virtual bool fill_store() { return true; }

  // A fresh store holding the fixed tree, and a responder on it with these settings of the
  // stand-in.
  ::testing::AssertionResult start(std::vector<std::string> const &settings = {}) {
    if (!peer_.make_store()) return ::testing::AssertionFailure() << "no store";
    dir_ = peer_.dir();
    store_ = peer_.store();
    for (auto const &[path, bytes] : store_tree()) {
      bool const made = path.back() == '/' ? mkdir((store_ + "/" + path).c_str(), 0755) == 0
                                           : write_file(store_ + "/" + path, bytes);
      if (!made) return ::testing::AssertionFailure() << "could not make " << path;
    }
    if (!fill_store()) return ::testing::AssertionFailure() << "could not fill the store";
    for (std::string const &s : settings) peer_.add_env(s);
    if (!peer_.start(TARVO_FFS_STANDIN, 240))
      return ::testing::AssertionFailure() << "the responder did not start: " << peer_.log();
    return ::testing::AssertionSuccess();
  }

  // Releases the device, unplugs it (the responder does not leave by itself: it is stopped
  // after wait_ms) and removes the responder's directory.
  void finish(int wait_ms = 500) {
    if (device_ != nullptr) TARVO_Release_Device(device_);
    device_ = nullptr;
    vusb::reset();
    peer_.stop(wait_ms);
    if (getenv("TARVO_FFS_TRACE") != nullptr) fprintf(stderr, "%s", peer_.log().c_str());
    peer_.remove();
  }

  struct Listed {
    uint32_t id, parent;
    std::string name;
    uint64_t size;
  };
  // Copies the library's linked list into values and frees it node by node, so callers own nothing
  // that needs releasing.
  std::vector<Listed> files() {
    std::vector<Listed> out;
    TARVO_file_t *f = TARVO_Get_Filelisting_With_Callback(device_, nullptr, nullptr);
    while (f != nullptr) {
      out.push_back({f->item_id, f->parent_id, f->filename ? f->filename : "", f->filesize});
      // The link has to be read before the node that holds it is destroyed.
      TARVO_file_t *next = f->next;
      TARVO_destroy_file_t(f);
      f = next;
    }
    return out;
  }

  // Folder paths ("Music/Deep/") by id, from the folder tree.
  static void folder_paths(TARVO_folder_t const *f, std::string const &prefix,
                           std::map<uint32_t, std::string> *out) {
    // Siblings are taken by the loop and children by recursion with the longer prefix: Deep, found
    // below "Music/", is entered as "Music/Deep/".
    for (; f != nullptr; f = f->sibling) {
      std::string const p = prefix + (f->name ? f->name : "") + "/";
      (*out)[f->folder_id] = p;
      folder_paths(f->child, p, out);
    }
  }
  std::map<uint32_t, std::string> folders() {
    std::map<uint32_t, std::string> out;
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device_);
    folder_paths(tree, "", &out);
    // The paths in the map are copies, so they outlive the tree.
    TARVO_destroy_folder_t(tree);
    return out;
  }

  // The store as the device shows it: relative path -> size (folders end in '/', size 0).
  std::map<std::string, uint64_t> device_view() {
    std::map<uint32_t, std::string> dirs = folders();
    std::map<std::string, uint64_t> out;
    for (auto const &[id, p] : dirs) out[p] = 0;
    // Parent 0 means the root and adds no prefix. A file whose parent is not among the folders
    // would also get an empty prefix, and then shows up as a difference from disk_view().
    for (Listed const &f : files()) out[(f.parent ? dirs[f.parent] : "") + f.name] = f.size;
    return out;
  }

  // Matches the bare name without its folder and returns the first hit, so it suits only names
  // that occur once in the store. 0 means not found.
  uint32_t id_of(std::string const &name) {
    for (Listed const &f : files())
      if (f.name == name) return f.id;
    return 0;
  }

  std::string fetch(uint32_t id) {
    std::string const target = dir_ + "/fetched";
    // Removing an earlier result first keeps old bytes from passing as this fetch. If the call
    // reports success without writing a file, read_file() returns "<missing>", which fails the
    // comparison as well.
    unlink(target.c_str());
    if (TARVO_Get_File_To_File(device_, id, target.c_str(), nullptr, nullptr) != 0)
      return "<failed>";
    std::string out = read_file(target);
    unlink(target.c_str());
    return out;
  }

  tarvo::test::UmtpPeer peer_;
  std::string dir_, store_;
  // A test that releases the device itself must set this to null, or TearDown() would release it a
  // second time.
  TARVO_mtpdevice_t *device_ = nullptr;
};

// The error stack as text, one entry a line.
std::string errors(TARVO_mtpdevice_t *device) {
  // Reads the stack without clearing it. An empty string means no entries, which is why tests
  // compare with "".
  std::string out;
  for (TARVO_error_t *e = TARVO_Get_Errorstack(device); e != nullptr; e = e->next)
    out += std::to_string(e->errornumber) + " " + (e->error_text ? e->error_text : "") + "\n";
  return out;
}

// The expected value for device_view(). Folders have empty content in store_tree(), which gives
// them the size 0 they have there.
std::map<std::string, uint64_t> disk_view() {
  std::map<std::string, uint64_t> out;
  for (auto const &[path, bytes] : store_tree()) out[path] = bytes.size();
  return out;
}

TEST_F(Umtp, ListingAndTreeShowTheStore) {
  // Comparing whole maps catches missing, surplus, misplaced and wrongly sized entries alike.
  EXPECT_EQ(device_view(), disk_view());
  EXPECT_EQ(TARVO_Get_Storage(device_, 0), 0);
  EXPECT_EQ(errors(device_), "");
}

TEST_F(Umtp, EveryFileArrivesByteExact) {
  std::map<std::string, std::string> const tree = store_tree();
  std::map<uint32_t, std::string> dirs = folders();
  for (Listed const &f : files()) {
    std::string const path = (f.parent ? dirs[f.parent] : "") + f.name;
    SCOPED_TRACE(path);
    ASSERT_TRUE(tree.count(path));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to a megabyte of binary
    // content.
    EXPECT_TRUE(fetch(f.id) == tree.at(path));
  }
  EXPECT_EQ(errors(device_), "");
}

// With TARVO_FFS_TRACE set, the last bulk and control calls, for a failure message.
std::string wire_log() {
  if (getenv("TARVO_FFS_TRACE") == nullptr) return "";
  std::string out;
  std::vector<vusb::LogEntry> const all = vusb::log().entries();
  // Starts at most 40 entries from the end, so 100 entries begin at 60. The test before the
  // subtraction keeps the unsigned index from wrapping when there are fewer.
  for (size_t i = all.size() > 40 ? all.size() - 40 : 0; i < all.size(); i++) {
    vusb::LogEntry const &e = all[i];
    char line[160];
    int n = snprintf(
        line, sizeof line, "call %d ep %x req %02x/%02x len %d timeout %d -> %d :", int(e.call),
        unsigned(e.endpoint), e.request_type, e.request, e.requested, e.timeout, e.result);
    // Each byte adds three characters, so stopping once n reaches 150 leaves room for the last one
    // and its terminator in the 160-byte line.
    for (size_t k = 0; k < e.data.size() && k < 12 && n < 150; k++)
      n += snprintf(line + n, sizeof line - size_t(n), " %02x", e.data[k]);
    out += std::string(line) + "\n";
  }
  return out;
}

struct StopAt {
  uint64_t at;  // bytes done at which to stop
  static int report(uint64_t done, uint64_t, void const *data) {
    // The count advances in steps and may jump over the chosen point, hence >= and not ==. The
    // nonzero result asks the library to cancel.
    return done >= static_cast<StopAt const *>(data)->at ? 1 : 0;
  }
};

// Cancels a fetch of the 1 MiB file when `at` bytes are done, then checks the session: another
// file byte-exact and the listing. False on the first thing that went wrong.
::testing::AssertionResult cancel_round(TARVO_mtpdevice_t *device, std::string const &dir,
                                        uint32_t big, uint32_t other, std::string const &want,
                                        uint64_t at, size_t listed) {
  std::string const target = dir + "/cancelled";
  StopAt stop{at};
  if (TARVO_Get_File_To_File(device, big, target.c_str(), StopAt::report, &stop) != -1)
    return ::testing::AssertionFailure() << "the cancelled fetch succeeded";
  TARVO_error_t *e = TARVO_Get_Errorstack(device);
  // Exactly one entry is allowed: a cancel that also pushed a transport error would fail here.
  if (e == nullptr || e->errornumber != TARVO_ERROR_CANCELLED || e->next != nullptr)
    return ::testing::AssertionFailure() << "not one cancellation entry";
  // Emptied so that errors reported further down belong to the steps after the cancel.
  TARVO_Clear_Errorstack(device);
  if (access(target.c_str(), F_OK) == 0)
    return ::testing::AssertionFailure() << "the cancelled fetch left a file";
  std::string const next = dir + "/next";
  // Left-over data or a stale response from the cancelled transfer would surface in this next
  // transaction.
  if (TARVO_Get_File_To_File(device, other, next.c_str(), nullptr, nullptr) != 0)
    return ::testing::AssertionFailure()
           << "the next fetch failed: " << errors(device) << wire_log();
  bool const same = read_file(next) == want;
  // Removed before the result is judged, so a mismatch leaves no file behind either.
  unlink(next.c_str());
  if (!same) return ::testing::AssertionFailure() << "the next fetch is not byte-exact";
  size_t n = 0;
  TARVO_file_t *f = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (f != nullptr) {
    TARVO_file_t *next_file = f->next;
    TARVO_destroy_file_t(f);
    f = next_file;
    n++;
  }
  if (n != listed) return ::testing::AssertionFailure() << "the listing has " << n << " files";
  if (TARVO_Get_Storage(device, 0) != 0 || TARVO_Get_Errorstack(device) != nullptr)
    return ::testing::AssertionFailure() << "the storages could not be read";
  return ::testing::AssertionSuccess();
}

TEST_F(Umtp, CancelledFetchLeavesTheSessionInStep) {
  uint32_t const big = id_of("c.bin"), other = id_of("b.bin");
  std::string const want = store_tree().at("Music/b.bin");
  size_t const listed = files().size();
  testing::internal::CaptureStderr();
  // The points run from the first byte to past the content: c.bin has 1048583 bytes and the last
  // point is 1048599. That round passes only if the reported count gets that far and a stop at the
  // very end still counts as a cancel.
  for (uint64_t at : {uint64_t(1), uint64_t(16), uint64_t(600), uint64_t(40000), uint64_t(700000),
                      uint64_t((1 << 20) + 7 + 16)}) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(cancel_round(device_, dir_, big, other, want, at, listed));
  }
  // Released before the capture is collected, so anything printed while closing the session counts
  // too.
  TARVO_Release_Device(device_);
  device_ = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The goal is 1 000 rounds (TARVO_INTEROP_ROUNDS=1000); CI runs fewer.
TEST_F(Umtp, CancelSoak) {
  char const *env = getenv("TARVO_INTEROP_ROUNDS");
  int const rounds = env != nullptr ? atoi(env) : 40;
  uint32_t const big = id_of("c.bin"), other = id_of("b.bin");
  std::string const want = store_tree().at("Music/b.bin");
  size_t const listed = files().size();
  uint64_t const seed = tarvo::test::soak_seed();
  std::mt19937_64 rng(seed);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int failed = -1;
  std::string why;
  for (int i = 0; i < rounds && failed < 0; i++) {
    uint64_t const at = 1 + rng() % ((1 << 20) + 7 + 16);
    ::testing::AssertionResult r = cancel_round(device_, dir_, big, other, want, at, listed);
    if (!r) {
      failed = i;
      why = "at " + std::to_string(at) + ": " + r.message();
    }
  }
  TARVO_Release_Device(device_);
  device_ = nullptr;
  std::string const out = testing::internal::GetCapturedStdout();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, -1) << why << " (seed " << seed << "; TARVO_SOAK_SEED=" << seed
                        << " repeats it)";
  EXPECT_EQ(out, "") << "seed " << seed;
  EXPECT_EQ(err, "") << "seed " << seed;
}

TEST_F(Umtp, FolderCreateAndRecursiveDeleteKeepTheCacheInStep) {
  char name[] = "New";
  uint32_t const id = TARVO_Create_Folder(device_, name, 0, 0);
  ASSERT_NE(id, 0u);
  struct stat st;
  EXPECT_EQ(stat((store_ + "/New").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::map<uint32_t, std::string> dirs = folders();
  EXPECT_EQ(dirs[id], "New/");

  uint32_t music = 0;
  for (auto const &[fid, p] : dirs)
    if (p == "Music/") music = fid;
  ASSERT_NE(music, 0u);
  std::vector<uint32_t> below;
  std::map<uint32_t, std::string> const before = folders();
  // Takes in files at any depth, since "Music/Deep/" starts with "Music/" too. The four are b.bin,
  // fills-a-packet.bin and p511.bin, plus c.bin one level down. Files in the root have no entry in
  // the folder map and are passed over.
  for (Listed const &f : files())
    if (before.count(f.parent) && before.at(f.parent).rfind("Music/", 0) == 0)
      below.push_back(f.id);
  ASSERT_EQ(below.size(), 4u);
  ASSERT_EQ(TARVO_Delete_Object(device_, music), 0);
  EXPECT_NE(stat((store_ + "/Music").c_str(), &st), 0);
  // One delete of the folder has to drop every file below it from the library's cache, not just
  // the folder's own entry.
  for (uint32_t f : below) EXPECT_EQ(TARVO_Track_Exists(device_, f), 0) << f;
  std::map<std::string, uint64_t> want = disk_view();
  // erase() returns the following iterator, so the loop advances itself in both branches.
  for (auto it = want.begin(); it != want.end();)
    it = it->first.rfind("Music/", 0) == 0 ? want.erase(it) : std::next(it);
  want["New/"] = 0;
  EXPECT_EQ(device_view(), want);
  EXPECT_EQ(errors(device_), "");
}

TEST_F(Umtp, SentFileComesBackByteExact) {
  std::string const local = dir_ + "/upload.bin";
  std::string const bytes = pattern(70000, 9);
  ASSERT_TRUE(write_file(local, bytes));
  uint32_t photos = 0;
  for (auto const &[fid, p] : folders())
    if (p == "Photos/") photos = fid;
  ASSERT_NE(photos, 0u);
  TARVO_file_t *meta = TARVO_new_file_t();
  meta->filename = strdup("upload.bin");
  meta->filesize = bytes.size();
  meta->filetype = TARVO_FILETYPE_UNKNOWN;
  meta->parent_id = photos;
  ASSERT_EQ(TARVO_Send_File_From_File(device_, local.c_str(), meta, nullptr, nullptr), 0);
  // The send fills in the new object's id, which must be read before the record is destroyed.
  uint32_t const id = meta->item_id;
  TARVO_destroy_file_t(meta);
  // Checked on the responder's disk and again through a fetch, so an error that sending and
  // fetching both make cannot cancel itself out.
  EXPECT_TRUE(read_file(store_ + "/Photos/upload.bin") == bytes);
  EXPECT_TRUE(fetch(id) == bytes);
  EXPECT_EQ(errors(device_), "");
}

// The responder keeps its objects as files by name: a replacement leaves the store's file with
// the new bytes, and nothing else beside it.
TEST_F(Umtp, ReplacedFileHoldsTheNewBytes) {
  std::string const local = dir_ + "/new-a.txt";
  std::string const bytes = pattern(30000, 11);
  ASSERT_TRUE(write_file(local, bytes));
  int const fd = ::open(local.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  TARVO_file_t *meta = TARVO_new_file_t();
  meta->filesize = bytes.size();
  meta->filetype = TARVO_FILETYPE_TEXT;
  ASSERT_EQ(
      TARVO_Replace_File_From_File_Descriptor(device_, id_of("a.txt"), fd, meta, nullptr, nullptr),
      0)
      << errors(device_);
  close(fd);
  uint32_t const id = meta->item_id;
  TARVO_destroy_file_t(meta);
  EXPECT_TRUE(read_file(store_ + "/a.txt") == bytes);
  EXPECT_TRUE(fetch(id) == bytes);
  std::map<std::string, uint64_t> want = disk_view();
  want["a.txt"] = bytes.size();
  EXPECT_EQ(device_view(), want);
  EXPECT_EQ(errors(device_), "");
}

// The programs for people against the responder, one responder per run on the same store.
class UmtpTools : public testing::Test {
 protected:
  void SetUp() override {
    if (!tarvo::test::responder_installed()) GTEST_SKIP() << "umtp-responder is not installed";
    ASSERT_TRUE(peer_.make_store());
    store_ = peer_.store();
    scenario_ = peer_.dir() + "/bridge.json";
    ASSERT_TRUE(write_file(scenario_, R"({"devices": [{"kind": "bridge", "socket": ")" +
                                          peer_.socket() + R"(", "wait_ms": 3000}]})"));
  }
  void TearDown() override {
    mount_.unmount();
    peer_.remove();
  }
  void start() { ASSERT_TRUE(peer_.start(TARVO_FFS_STANDIN, 120)) << peer_.log(); }
  tool_runner::Result tarvo(std::vector<std::string> const &args) {
    start();
    tool_runner::Result r =
        tool_runner::run_piped(peer_.dir(), tool_runner::under_vusb(scenario_, TARVO_CLI, args));
    peer_.stop();
    return r;
  }
  // The store's files whose names begin with a dot: what a replacement left behind.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    if (DIR *d = opendir(store_.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] == '.' && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
          out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }

  tarvo::test::UmtpPeer peer_;
  std::string store_, scenario_;
  tool_runner::FuseMount mount_;
};

TEST_F(UmtpTools, PutOverAFileKeepsTheNewData) {
  ASSERT_TRUE(write_file(store_ + "/c.txt", "version one\n"));
  ASSERT_EQ(mkdir((peer_.dir() + "/v2").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(peer_.dir() + "/v2/c.txt", "version two, longer\n"));
  tool_runner::Result const r = tarvo({"put", peer_.dir() + "/v2/c.txt", "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(store_ + "/c.txt"), "version two, longer\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  tool_runner::Result const ls = tarvo({"ls", "-l", "/"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("c.txt"), std::string::npos) << ls.out;
}

// The responder refuses the list of every object's properties; the listings that read the whole
// device walk it folder by folder, and it keeps neither tracks nor lists.
TEST_F(UmtpTools, WholeDeviceListingsWalkTheFolders) {
  ASSERT_TRUE(write_file(store_ + "/song.mp3", "not really music"));
  for (char const *what : {"tracks", "playlists", "albums"}) {
    tool_runner::Result const r = tarvo({what, "--json"});
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, "[]\n") << what;
  }
}

// Dates: put sends the local file's time, ls --json shows what the responder keeps, and get
// gives the local copy that time.
TEST_F(UmtpTools, DatesRoundTrip) {
  std::string const local = peer_.dir() + "/dated.txt";
  ASSERT_TRUE(write_file(local, "dated\n"));
  struct timespec const times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
  tool_runner::Result r = tarvo({"put", local, "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tarvo({"ls", "--json", "/dated.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json const j = nlohmann::json::parse(r.out);
  ASSERT_TRUE(j[0]["modified"].is_number()) << r.out;
  long long const modified = j[0]["modified"].get<long long>();
  // The responder keeps the time of its file on disk.
  struct stat st;
  ASSERT_EQ(stat((store_ + "/dated.txt").c_str(), &st), 0);
  EXPECT_EQ(modified, static_cast<long long>(st.st_mtime));
  ASSERT_EQ(mkdir((peer_.dir() + "/back").c_str(), 0755), 0);
  r = tarvo({"get", "/dated.txt", peer_.dir() + "/back"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat((peer_.dir() + "/back/dated.txt").c_str(), &st), 0);
  EXPECT_EQ(static_cast<long long>(st.st_mtime), modified);
}

// put -r of a tree with a type the responder lists and ones it does not: all of them arrive (as
// Undefined where not listed), byte for byte.
TEST_F(UmtpTools, PutRecursiveSendsTypesItDoesNotList) {
  std::string const tree = peer_.dir() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
  std::map<std::string, std::string> const files = {
      {"notes.txt", "notes\n"},           {"page.html", "<p>page</p>"},
      {"sub/song.m4a", pattern(5000, 8)}, {"sub/clip.avi", pattern(7000, 9)},
      {"sub/data.xyz", pattern(300, 10)},
  };
  for (auto const &f : files) ASSERT_TRUE(write_file(tree + "/" + f.first, f.second));
  tool_runner::Result const r = tarvo({"put", "-r", tree, "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (auto const &f : files)
    EXPECT_TRUE(read_file(store_ + "/tree/" + f.first) == f.second) << f.first;
}

// get -r goes on past a file it cannot write (a directory is in its way) and ends with what it
// did not copy.
TEST_F(UmtpTools, GetRecursiveGoesOnPastAFailure) {
  ASSERT_EQ(mkdir((store_ + "/Music").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((store_ + "/Music/Deep").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(store_ + "/Music/b.bin", pattern(100000, 1)));
  ASSERT_TRUE(write_file(store_ + "/Music/fills-a-packet.bin", pattern(500, 2)));
  ASSERT_TRUE(write_file(store_ + "/Music/p511.bin", pattern(511, 3)));
  ASSERT_TRUE(write_file(store_ + "/Music/Deep/c.bin", pattern((1 << 20) + 7, 4)));
  std::string const dest = peer_.dir() + "/out";
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dest + "/Music").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dest + "/Music/fills-a-packet.bin").c_str(), 0755), 0);
  tool_runner::Result const r = tarvo({"get", "-r", "/Music", dest});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("1 of 4 files was not copied:\n  /Music/fills-a-packet.bin\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(read_file(dest + "/Music/b.bin") == pattern(100000, 1));
  EXPECT_TRUE(read_file(dest + "/Music/p511.bin") == pattern(511, 3));
  EXPECT_TRUE(read_file(dest + "/Music/Deep/c.bin") == pattern((1 << 20) + 7, 4));
}

// The responder has no MoveObject or CopyObject: mv copies through the host, then deletes the
// original, a folder object by object.
TEST_F(UmtpTools, MvMovesThroughTheHost) {
  ASSERT_EQ(mkdir((store_ + "/Photos").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((store_ + "/Box").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(store_ + "/a.bin", pattern(70000, 11)));
  ASSERT_TRUE(write_file(store_ + "/Box/b.txt", "bee\n"));
  tool_runner::Result const r = tarvo({"mv", "/a.bin", "/Photos/", "/Box", "/Photos/Crate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(store_ + "/Photos/a.bin") == pattern(70000, 11));
  EXPECT_EQ(read_file(store_ + "/Photos/Crate/b.txt"), "bee\n");
  EXPECT_EQ(access((store_ + "/a.bin").c_str(), F_OK), -1);
  EXPECT_EQ(access((store_ + "/Box").c_str(), F_OK), -1);
}

// watch shows a file that another program writes into the responder's store.
TEST_F(UmtpTools, WatchSeesAFileWrittenIntoTheStore) {
  ASSERT_EQ(mkdir((store_ + "/Music").c_str(), 0755), 0);
  peer_.watch_store(true);
  start();
  std::string const outside = peer_.dir() + "/outside.txt";
  ASSERT_TRUE(write_file(outside, "from elsewhere\n"));
  tool_runner::Result const r = tool_runner::run_on_terminal(
      tool_runner::under_vusb(scenario_, TARVO_CLI, {"watch", "--count", "1", "/Music"}),
      "watching", [&](pid_t) { link(outside.c_str(), (store_ + "/Music/outside.txt").c_str()); },
      60);
  peer_.stop();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Object added             /Music/outside.txt  id:"), std::string::npos)
      << r.out;
}

// Rewrites through the mount: cp over a file, truncating and appending redirections, and a
// rename onto a file's name; the store's file has the bytes each time.
TEST_F(UmtpTools, RewritesThroughTheMountKeepTheNewData) {
  std::string why;
  if (!tool_runner::fuse_usable(&why)) GTEST_SKIP() << why;
  std::string lsan = "suppressions=" TARVO_FUSE_LEAKS;
  if (char const *given = getenv("LSAN_OPTIONS")) lsan = std::string(given) + ":" + lsan;
  setenv("LSAN_OPTIONS", lsan.c_str(), 1);
  ASSERT_TRUE(write_file(store_ + "/f.txt", "first\n"));
  ASSERT_TRUE(write_file(peer_.dir() + "/local.txt", "copied in\n"));
  std::string const mnt = peer_.dir() + "/mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  start();
  mount_.mount(TARVO_FS, scenario_, mnt, peer_.dir() + "/fs.log");
  struct {
    char const *change, *bytes;
  } const steps[] = {
      {"cp \"$L/local.txt\" \"$F\"", "copied in\n"},
      {"echo x > \"$F\"", "x\n"},
      {"echo y >> \"$F\"", "x\ny\n"},
      {"printf moved > \"$M/other.txt\" && mv \"$M/other.txt\" \"$F\"", "moved"},
  };
  for (auto const &s : steps) {
    std::string const line =
        "M='" + mnt + "'; L='" + peer_.dir() + "'; F=\"$M/f.txt\"; " + s.change + " && cat \"$F\"";
    tool_runner::Result const r =
        tool_runner::run_piped(peer_.dir(), {"/usr/bin/timeout", "60", "/bin/sh", "-c", line});
    EXPECT_EQ(r.status, 0) << s.change << ": " << r.err << read_file(peer_.dir() + "/fs.log");
    EXPECT_EQ(r.out, s.bytes) << s.change;
    EXPECT_EQ(read_file(store_ + "/f.txt"), s.bytes) << s.change;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << s.change;
  }
  EXPECT_EQ(mount_.unmount(), 0) << read_file(peer_.dir() + "/fs.log");
  peer_.stop();
  EXPECT_EQ(access((store_ + "/other.txt").c_str(), F_OK), -1);
}

// The mount against the responder: a mount of its own for each test, commands run in a shell.
class UmtpMount : public UmtpTools {
 protected:
  void SetUp() override {
    UmtpTools::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!tool_runner::fuse_usable(&why)) GTEST_SKIP() << why;
    std::string lsan = "suppressions=" TARVO_FUSE_LEAKS;
    if (char const *given = getenv("LSAN_OPTIONS")) lsan = std::string(given) + ":" + lsan;
    setenv("LSAN_OPTIONS", lsan.c_str(), 1);
    mnt_ = peer_.dir() + "/mnt";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0700), 0);
  }
  void mount() {
    start();
    mount_.mount(TARVO_FS, scenario_, mnt_, peer_.dir() + "/fs.log");
  }
  int unmount() {
    int const rc = mount_.unmount();
    peer_.stop();
    return rc;
  }
  // Runs a shell command line with $M the mount point, $S the store and $L a local folder.
  tool_runner::Result sh(std::string const &line) {
    std::string const script =
        "M='" + mnt_ + "'; S='" + store_ + "'; L='" + peer_.dir() + "'; " + line;
    return tool_runner::run_piped(peer_.dir(),
                                  {"/usr/bin/timeout", "120", "/bin/sh", "-c", script});
  }
  std::string fs_log() { return read_file(peer_.dir() + "/fs.log"); }

  std::string mnt_;
};

// A 5 GiB object (a sparse file in the store) read at its first, middle and last bytes: each
// read fetches only its part, so none waits for what lies before it.
TEST_F(UmtpMount, RandomReadsOfAHugeObject) {
  uint64_t const size = 5ull << 30;
  int fd = open((store_ + "/huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  struct {
    uint64_t at;
    std::string bytes;
  } const marks[] = {{0, "first bytes"}, {size / 2, "the middle"}, {size - 1, "Z"}};
  for (auto const &m : marks) {
    ASSERT_EQ(pwrite(fd, m.bytes.data(), m.bytes.size(), static_cast<off_t>(m.at)),
              static_cast<ssize_t>(m.bytes.size()));
  }
  close(fd);
  mount();
  tool_runner::Result r = sh("stat -c %s \"$M/huge.bin\"");
  EXPECT_EQ(r.out, std::to_string(size) + "\n") << r.err;
  for (auto const &m : marks) {
    r = sh("dd if=\"$M/huge.bin\" bs=1 skip=" + std::to_string(m.at) +
           " count=" + std::to_string(m.bytes.size()) + " iflag=skip_bytes status=none");
    EXPECT_EQ(r.status, 0) << r.err << fs_log();
    EXPECT_EQ(r.out, m.bytes) << m.at;
  }
  // Around the middle mark: the zeros before it and the mark, in one read across a block end.
  r = sh("dd if=\"$M/huge.bin\" bs=16 skip=" + std::to_string(size / 2 - 6) +
         " count=1 iflag=skip_bytes status=none");
  EXPECT_EQ(r.out, std::string(6, '\0') + "the middle");
  EXPECT_EQ(unmount(), 0) << fs_log();
}

// Copies out and in through the mount: out in order (the read window grows), in streamed to the
// responder's file as it is written, with nothing left beside it.
TEST_F(UmtpMount, CopiesOutAndInKeepEveryByte) {
  std::string const out = pattern((24 << 20) + 1234, 7), in = pattern((20 << 20) + 99, 8);
  ASSERT_TRUE(write_file(store_ + "/out.bin", out));
  ASSERT_TRUE(write_file(peer_.dir() + "/in.bin", in));
  mount();
  tool_runner::Result const r =
      sh("cp \"$M/out.bin\" \"$L/got.bin\" && cp \"$L/in.bin\" \"$M/\" && "
         "stat -c %s \"$M/in.bin\"");
  ASSERT_EQ(r.status, 0) << r.err << fs_log();
  EXPECT_EQ(r.out, std::to_string(in.size()) + "\n");
  EXPECT_TRUE(read_file(peer_.dir() + "/got.bin") == out);
  EXPECT_EQ(unmount(), 0) << fs_log();
  EXPECT_TRUE(read_file(store_ + "/in.bin") == in);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// An editor's save (the new text written to a temporary file, renamed over the file) and the
// changes made in place: touch, append, truncate; the store's file has the bytes each time.
TEST_F(UmtpMount, EditorSavesAndEditsInPlace) {
  ASSERT_TRUE(write_file(store_ + "/notes.txt", "first draft\n"));
  mount();
  struct {
    char const *change, *file, *bytes;
  } const steps[] = {
      {"printf 'second draft\\n' > \"$M/.notes.txt.swp\" && "
       "mv \"$M/.notes.txt.swp\" \"$M/notes.txt\"",
       "notes.txt", "second draft\n"},
      {"echo 'more' >> \"$M/notes.txt\"", "notes.txt", "second draft\nmore\n"},
      {"truncate -s 6 \"$M/notes.txt\"", "notes.txt", "second"},
      {"printf 'S' | dd of=\"$M/notes.txt\" conv=notrunc status=none", "notes.txt", "Second"},
      {"touch \"$M/notes.txt\"", "notes.txt", "Second"},
      {"touch \"$M/new.txt\"", "new.txt", ""},
      {"echo 'filled' >> \"$M/new.txt\"", "new.txt", "filled\n"},
  };
  for (auto const &step : steps) {
    tool_runner::Result const r = sh(std::string(step.change) + " && cat \"$M/" + step.file + "\"");
    EXPECT_EQ(r.status, 0) << step.change << ": " << r.err << fs_log();
    EXPECT_EQ(r.out, step.bytes) << step.change;
    EXPECT_EQ(read_file(store_ + "/" + step.file), step.bytes) << step.change;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << step.change;
  }
  EXPECT_EQ(unmount(), 0) << fs_log();
}

// The mount shows the responder's modification times; a file copied in with cp -p carries the
// local file's time where the responder takes one.
TEST_F(UmtpMount, TimesRoundTrip) {
  ASSERT_TRUE(write_file(store_ + "/dated.txt", "dated"));
  timespec const when[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (store_ + "/dated.txt").c_str(), when, 0), 0);
  ASSERT_TRUE(write_file(peer_.dir() + "/local.txt", "local"));
  ASSERT_EQ(utimensat(AT_FDCWD, (peer_.dir() + "/local.txt").c_str(), when, 0), 0);
  mount();
  tool_runner::Result r =
      sh("stat -c %Y \"$M/dated.txt\" && cp -p \"$L/local.txt\" \"$M/\" && "
         "stat -c %Y \"$M/local.txt\"");
  ASSERT_EQ(r.status, 0) << r.err << fs_log();
  std::string const first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(first, "1500000000");
  EXPECT_EQ(unmount(), 0) << fs_log();
  struct stat st;
  ASSERT_EQ(stat((store_ + "/local.txt").c_str(), &st), 0);
  EXPECT_EQ(read_file(store_ + "/local.txt"), "local");
  // Where the responder keeps the time it was given, the store's file has it too.
  if (r.out == "1500000000\n1500000000\n") EXPECT_EQ(st.st_mtime, 1500000000);
}

// A file written into the responder's store folder by another program shows in the mount's
// listing within a second (the responder raises an event for it), and goes again when removed.
TEST_F(UmtpMount, FilesMadeOnTheDeviceShowInTheListing) {
  peer_.watch_store(true);
  mount();
  ASSERT_EQ(sh("ls \"$M\"").out, "");
  ASSERT_TRUE(write_file(store_ + "/from-phone.txt", "made on the phone"));
  tool_runner::Result r = sh(
      "for i in $(seq 20); do [ \"$(ls \"$M\")\" = from-phone.txt ] && exit 0; sleep 0.05; done; "
      "exit 1");
  EXPECT_EQ(r.status, 0) << sh("ls \"$M\"").out << fs_log();
  EXPECT_EQ(sh("cat \"$M/from-phone.txt\"").out, "made on the phone");
  ASSERT_EQ(unlink((store_ + "/from-phone.txt").c_str()), 0);
  r = sh("for i in $(seq 20); do [ -z \"$(ls \"$M\")\" ] && exit 0; sleep 0.05; done; exit 1");
  EXPECT_EQ(r.status, 0) << sh("ls \"$M\"").out << fs_log();
  EXPECT_EQ(unmount(), 0) << fs_log();
}

// Fork-heavy load on every core: per core `per_core` shells that start short-lived processes
// without pause (the scheduling this brings, not plain spinning, delays a responder's threads).
// Each shell dies with the thread that started it, and is killed when the load goes out of
// scope.
class MachineLoad {
 public:
  explicit MachineLoad(int per_core) {
    long const cores = sysconf(_SC_NPROCESSORS_ONLN);
    pid_t const parent = getpid();
    for (long i = 0; i < (cores > 0 ? cores : 2) * per_core; i++) {
      pid_t const pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        execl("/bin/sh", "sh", "-c", "while :; do /bin/true; done", static_cast<char *>(nullptr));
        _exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  MachineLoad(MachineLoad const &) = delete;
  MachineLoad &operator=(MachineLoad const &) = delete;
  ~MachineLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Cold opens: each test starts its own responders.
class UmtpColdOpen : public Umtp {
 protected:
  void SetUp() override {
    if (!tarvo::test::responder_installed()) GTEST_SKIP() << "umtp-responder is not installed";
  }

  // Starts a responder with these stand-in settings, opens it and lists it; then releases it.
  // Success when the device opened with the whole store, and nothing went wrong on the way:
  // no entry after the open's, no message (with messages given, what the library wrote on
  // standard error is stored there instead).
  ::testing::AssertionResult cold_open(std::vector<std::string> const &settings,
                                       std::string *messages = nullptr) {
    ::testing::AssertionResult started = start(settings);
    if (!started) return started;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string why;
    device_ = peer_.open(&why);
    std::map<std::string, uint64_t> const seen =
        device_ != nullptr ? device_view() : std::map<std::string, uint64_t>{};
    bool const storage = device_ != nullptr && TARVO_Get_Storage(device_, 0) == 0;
    std::string const entries = device_ != nullptr ? errors(device_) : "";
    finish(0);
    std::string const out = testing::internal::GetCapturedStdout();
    std::string const err = testing::internal::GetCapturedStderr();
    if (!why.empty()) return ::testing::AssertionFailure() << why << "; " << err;
    if (seen != disk_view())
      return ::testing::AssertionFailure() << seen.size() << " of " << disk_view().size()
                                           << " objects listed; " << entries << err;
    if (!storage || !entries.empty())
      return ::testing::AssertionFailure() << "entries: " << entries << err;
    if (messages != nullptr) *messages = err;
    if (out != "" || (messages == nullptr && err != ""))
      return ::testing::AssertionFailure() << "messages: " << out << err;
    return ::testing::AssertionSuccess();
  }
};

constexpr char const *kSlowStart = "TARVO_FFS_SLOW_START=1";
std::string const kLostWarning =
    "TARVO WARNING: The device lost the session while it was opened, opening it again\n";

// The responder's first read comes after the host's first command (as on a loaded machine). A
// configuration set on the open would be a light reset the responder answers by restarting its
// function, the thread that answered OpenSession stopped late: the configuration it is in is
// not set again.
TEST_F(UmtpColdOpen, SlowStartIsNoReset) {
  for (int i = 0; i < 5; i++) EXPECT_TRUE(cold_open({kSlowStart})) << i;
}

// A host that cannot learn the configuration sets it, and the responder may forget the session
// while the device is opened (it does unless its restart catches its late reader first): the
// open opens the session again and reads the whole store.
TEST_F(UmtpColdOpen, LostSessionIsOpenedAgain) {
  int reopened = 0;
  for (int i = 0; i < 10; i++) {
    std::string messages;
    EXPECT_TRUE(cold_open({kSlowStart, "TARVO_FFS_GET_CONFIGURATION_STALLS=1"}, &messages)) << i;
    if (messages == kLostWarning)
      reopened++;
    else
      EXPECT_EQ(messages, "") << i;
  }
  EXPECT_GT(reopened, 0) << "the responder never lost the session";
}

// Cold opens and listings while the machine is loaded; TARVO_INTEROP_OPENS sets how many (CI
// runs 50; scripts/soak-opens runs a long one), TARVO_INTEROP_LOAD the load processes per core
// (default 2).
TEST_F(UmtpColdOpen, OpensUnderLoad) {
  char const *env = getenv("TARVO_INTEROP_OPENS");
  int const rounds = env != nullptr ? atoi(env) : 50;
  char const *per_core = getenv("TARVO_INTEROP_LOAD");
  MachineLoad load(per_core != nullptr ? atoi(per_core) : 2);
  ASSERT_GT(load.size(), 0u);
  int failed = 0;
  std::string first;
  for (int i = 0; i < rounds; i++) {
    ::testing::AssertionResult r = cold_open({});
    if (r) continue;
    if (failed++ < 5) first += "open " + std::to_string(i) + ": " + r.message() + "\n";
  }
  EXPECT_EQ(failed, 0) << failed << " of " << rounds << " opens failed:\n" << first;
  printf("%d of %d opens under load with %zu load processes failed\n", failed, rounds, load.size());
}

}  // namespace
namespace {

struct StopSend {
  uint64_t at;     // bytes done at which to stop
  useconds_t lag;  // pause per report: a host slower than the responder
  static int report(uint64_t done, uint64_t, void const *data) {
    StopSend const *s = static_cast<StopSend const *>(data);
    if (s->lag > 0) usleep(s->lag);
    return done >= s->at ? 1 : 0;
  }
};

// A send cancelled half way: the responder keeps the part it took in as a file, and, when it
// was behind the host, takes the rest for commands; the cancelled transfer left open would
// swallow the next command. The cleanup deletes the partial file, and the session is in step.
// Cancelled at several points, with the responder behind the host (it is, by the stand-in's
// socket buffers) and with a host slower than the responder.
TEST_F(Umtp, CancelledSendLeavesNothing) {
  std::string const local = dir_ + "/upload.bin";
  std::string const bytes = pattern(1000000, 9);
  ASSERT_TRUE(write_file(local, bytes));
  std::map<std::string, uint64_t> const before = device_view();
  struct Point {
    uint64_t at;
    useconds_t lag;
  } const points[] = {{1, 0},      {600, 0},    {40000, 0},     {300000, 0},
                      {750000, 0}, {999000, 0}, {100000, 5000}, {750000, 5000}};
  for (Point const &pt : points) {
    SCOPED_TRACE(std::to_string(pt.at) + (pt.lag != 0 ? " slow" : ""));
    TARVO_file_t *meta = TARVO_new_file_t();
    meta->filename = strdup("upload.bin");
    meta->filesize = bytes.size();
    meta->filetype = TARVO_FILETYPE_UNKNOWN;
    StopSend stop{pt.at, pt.lag};
    EXPECT_EQ(TARVO_Send_File_From_File(device_, local.c_str(), meta, StopSend::report, &stop), -1);
    EXPECT_EQ(meta->item_id, 0u);
    TARVO_destroy_file_t(meta);
    EXPECT_EQ(errors(device_), "8 TARVO_Send_File_From_File_Descriptor(): Cancelled transfer.\n");
    TARVO_Clear_Errorstack(device_);
    struct stat st;
    EXPECT_NE(stat((store_ + "/upload.bin").c_str(), &st), 0) << st.st_size;
    EXPECT_EQ(device_view(), before);
  }
  // In step: a send and a fetch come through whole.
  TARVO_file_t *meta = TARVO_new_file_t();
  meta->filename = strdup("upload.bin");
  meta->filesize = bytes.size();
  meta->filetype = TARVO_FILETYPE_UNKNOWN;
  ASSERT_EQ(TARVO_Send_File_From_File(device_, local.c_str(), meta, nullptr, nullptr), 0)
      << errors(device_);
  uint32_t const id = meta->item_id;
  TARVO_destroy_file_t(meta);
  EXPECT_TRUE(read_file(store_ + "/upload.bin") == bytes);
  EXPECT_TRUE(fetch(id) == bytes);
  EXPECT_EQ(errors(device_), "");
}

}  // namespace
namespace {

// The responder watches its store folder (inotify) and raises events for what changes there,
// also for the files it writes itself.
class UmtpEvents : public Umtp {
 protected:
  void SetUp() override {
    peer_.watch_store(true);
    Umtp::SetUp();
    if (device_ == nullptr) return;
    TARVO_event_t e;
    // The library takes the device's events from now on; there are none yet.
    ASSERT_EQ(TARVO_Read_Event(device_, 0, &e), 1) << errors(device_);
  }

  // The transactions the host began so far (request containers on the wire).
  size_t transactions() { return vusb::request_containers(vusb::log().entries()); }

  // The events that come within wait_ms of each other, as "code object".
  std::vector<std::string> events(int wait_ms = 3000) {
    std::vector<std::string> out;
    TARVO_event_t e;
    while (TARVO_Read_Event(device_, wait_ms, &e) == 0) {
      char line[32];
      snprintf(line, sizeof line, "%04x %u", e.code, e.param1);
      out.push_back(line);
      wait_ms = 500;
    }
    return out;
  }
};

std::string event(uint16_t code, uint32_t object) {
  char line[32];
  snprintf(line, sizeof line, "%04x %u", code, object);
  return line;
}

// A file written into the store from outside is seen through the events and then listed,
// without the listing reading the device again; so is one deleted there.
TEST_F(UmtpEvents, FilesMadeAndDeletedInTheStoreAreSeen) {
  std::map<std::string, uint64_t> want = disk_view();
  // Written whole beside the store and linked in: the responder takes a file's size when it
  // first sees it and keeps that for the session (it does not follow a file that grows), and it
  // does not see files moved in.
  ASSERT_TRUE(write_file(dir_ + "/outside.txt", "written by another program\n"));
  ASSERT_EQ(link((dir_ + "/outside.txt").c_str(), (store_ + "/outside.txt").c_str()), 0);
  std::vector<std::string> got = events();
  ASSERT_FALSE(got.empty()) << errors(device_);
  uint32_t const id = static_cast<uint32_t>(strtoul(got[0].c_str() + 5, nullptr, 10));
  EXPECT_EQ(got[0], event(TARVO_EVENT_OBJECT_ADDED, id));
  for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i], event(0x4007, id));
  size_t at = transactions();
  want["outside.txt"] = 27;
  EXPECT_EQ(device_view(), want);
  EXPECT_EQ(transactions(), at) << "the listing read the device again";

  ASSERT_EQ(unlink((store_ + "/Music/b.bin").c_str()), 0);
  uint32_t const gone = id_of("b.bin");
  EXPECT_EQ(events(), std::vector<std::string>{event(TARVO_EVENT_OBJECT_REMOVED, gone)});
  at = transactions();
  want.erase("Music/b.bin");
  EXPECT_EQ(device_view(), want);
  EXPECT_EQ(transactions(), at) << "the listing read the device again";
  EXPECT_EQ(errors(device_), "");
}

// A folder made in the store with a file in it at once: the responder announces the folder (and
// the file only when it watches the new folder in time); the library reads what is in it with
// the folder.
TEST_F(UmtpEvents, AFolderMadeWithAFileInItIsReadWhole) {
  ASSERT_TRUE(write_file(dir_ + "/photo.jpg", pattern(3000, 7)));
  ASSERT_EQ(mkdir((store_ + "/Camera").c_str(), 0755), 0);
  ASSERT_EQ(link((dir_ + "/photo.jpg").c_str(), (store_ + "/Camera/photo.jpg").c_str()), 0);
  ASSERT_FALSE(events().empty()) << errors(device_);
  size_t const at = transactions();
  std::map<std::string, uint64_t> want = disk_view();
  want["Camera/"] = 0;
  want["Camera/photo.jpg"] = 3000;
  EXPECT_EQ(device_view(), want);
  EXPECT_EQ(transactions(), at);
  EXPECT_TRUE(fetch(id_of("photo.jpg")) == pattern(3000, 7));
  EXPECT_EQ(errors(device_), "");
}

// The responder raises Object info changed for each file the library sends, from the thread
// that watches its store, so the events come at about the time the library reads the new object
// back. What arrived by the end of that read (taken from the pipe during the send) needs no
// second read; an event the responder's thread sent later (under load it may) has the object read
// once more.
TEST_F(UmtpEvents, ASendsEventsReadNothingAgain) {
  std::string const local = dir_ + "/upload.bin";
  ASSERT_TRUE(write_file(local, pattern(70000, 9)));
  // Events that came over the interrupt pipe in these log entries.
  auto events_in = [](std::vector<vusb::LogEntry> const &log, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; i++)
      n += log[i].call == vusb::Call::interrupt_read && log[i].result >= 12;
    return n;
  };
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    std::string const name = "upload" + std::to_string(round) + ".bin";
    size_t const before = vusb::log().size();
    TARVO_file_t *meta = TARVO_new_file_t();
    meta->filename = strdup(name.c_str());
    meta->filesize = 70000;
    meta->filetype = TARVO_FILETYPE_UNKNOWN;
    ASSERT_EQ(TARVO_Send_File_From_File(device_, local.c_str(), meta, nullptr, nullptr), 0);
    uint32_t const id = meta->item_id;
    TARVO_destroy_file_t(meta);
    size_t const sent = vusb::log().size();
    size_t const at = transactions();
    std::vector<std::string> const got = events(500);
    std::vector<vusb::LogEntry> const log = vusb::log().entries();
    size_t const early = events_in(log, before, sent), late = events_in(log, sent, log.size());
    ASSERT_EQ(got.size(), early + late);
    ASSERT_FALSE(got.empty());
    for (std::string const &e : got) EXPECT_EQ(e, event(TARVO_EVENT_OBJECT_INFO_CHANGED, id));
    if (late == 0) EXPECT_EQ(transactions(), at) << "the sent object was read again";
    EXPECT_LE(transactions() - at, late);
  }
  std::map<std::string, uint64_t> want = disk_view();
  for (int round = 0; round < 5; round++) want["upload" + std::to_string(round) + ".bin"] = 70000;
  size_t const at = transactions();
  EXPECT_EQ(device_view(), want);
  EXPECT_EQ(transactions(), at);
  EXPECT_EQ(errors(device_), "");
}

}  // namespace

// ---- phone extensions: partial reads, edits, empty files, dates ----
namespace {

// Bulk requests the library sent since the log was last cleared.
size_t requests_sent() {
  return vusb::request_containers(vusb::log().entries());
}

// A store that also holds a sparse file of 5 GiB with marker bytes at known offsets.
class UmtpPhone : public Umtp {
 protected:
  static constexpr uint64_t kBigSize = 5ull << 30;
  static constexpr uint64_t kMiddle = (5ull << 29) + 12345;  // 2.5 GiB and a bit
  bool fill_store() override {
    int const fd = ::open((store_ + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, off_t(kBigSize)) == 0;
    for (auto const &[at, bytes] : markers())
      ok = ok && pwrite(fd, bytes.data(), bytes.size(), off_t(at)) == ssize_t(bytes.size());
    return close(fd) == 0 && ok;
  }
  static std::map<uint64_t, std::string> markers() {
    return {{0, "first bytes"}, {kMiddle, "middle marker"}, {kBigSize - 4, "last"}};
  }
  // Reads size bytes at offset through TARVO_Get_Partial_Object; "<failed>" on failure.
  std::string part(uint32_t id, uint64_t offset, uint32_t size) {
    unsigned char *data = nullptr;
    unsigned int got = 0;
    if (TARVO_Get_Partial_Object(device_, id, offset, size, &data, &got) != 0) return "<failed>";
    std::string out(reinterpret_cast<char *>(data), got);
    free(data);
    return out;
  }
};

TEST_F(UmtpPhone, PartialReadsOfAFiveGigabyteObjectAtItsStartMiddleAndLastByte) {
  ASSERT_EQ(TARVO_Device_Offers(device_, TARVO_OFFERS_LARGE_PARTIAL_READS), 1);
  uint32_t const id = id_of("big.bin");
  ASSERT_NE(id, 0u);
  for (auto const &[at, bytes] : markers()) {
    SCOPED_TRACE(at);
    vusb::log().clear();
    EXPECT_EQ(part(id, at, uint32_t(bytes.size())), bytes);
    // One transaction for an object the cache knows.
    EXPECT_EQ(requests_sent(), 1u);
  }
  // The last byte alone, a read across the end (short, not padded), and one past the end.
  EXPECT_EQ(part(id, kBigSize - 1, 1), "t");
  EXPECT_EQ(part(id, kBigSize - 2, 100), "st");
  EXPECT_EQ(errors(device_), "");
  vusb::log().clear();
  EXPECT_EQ(part(id, kBigSize, 1), "<failed>");
  EXPECT_EQ(requests_sent(), 0u);
  EXPECT_NE(errors(device_).find("past the end"), std::string::npos) << errors(device_);
  TARVO_Clear_Errorstack(device_);
  // Into a buffer of the caller's, which nothing writes past.
  unsigned char buf[16];
  memset(buf, '#', sizeof buf);
  unsigned int got = 0;
  ASSERT_EQ(TARVO_Get_Partial_Object_To_Buffer(device_, id, kMiddle, 6, buf, &got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), got), "middle");
  EXPECT_EQ(buf[6], '#');
}

// An edit that appends, overwrites and truncates: the store's file is byte-exact afterwards,
// and the listing gives the size the responder reports.
TEST_F(UmtpPhone, EditAppendsOverwritesAndTruncates) {
  ASSERT_EQ(TARVO_Device_Offers(device_, TARVO_OFFERS_EDITS), 1);
  uint32_t const id = id_of("b.bin");
  ASSERT_NE(id, 0u);
  std::string want = pattern(100000, 1);
  std::string const tail = pattern(30000, 21);
  std::string const patch = pattern(777, 22);
  ASSERT_EQ(TARVO_Begin_Edit_Object(device_, id), 0) << errors(device_);
  auto send = [&](uint64_t at, std::string const &bytes) {
    return TARVO_Send_Partial_Object(device_, id, at,
                                     reinterpret_cast<unsigned char const *>(bytes.data()),
                                     unsigned(bytes.size()));
  };
  ASSERT_EQ(send(want.size(), tail), 0) << errors(device_);
  want += tail;
  ASSERT_EQ(send(5000, patch), 0) << errors(device_);
  want.replace(5000, patch.size(), patch);
  ASSERT_EQ(TARVO_Truncate_Object(device_, id, 110000), 0) << errors(device_);
  want.resize(110000);
  ASSERT_EQ(TARVO_End_Edit_Object(device_, id), 0) << errors(device_);
  EXPECT_TRUE(read_file(store_ + "/Music/b.bin") == want);
  for (Listed const &f : files())
    if (f.id == id) EXPECT_EQ(f.size, want.size());
  EXPECT_TRUE(fetch(id) == want);
  EXPECT_EQ(errors(device_), "");
}

// A file of 0 bytes, then written through an edit: a program that does not know the size
// beforehand.
TEST_F(UmtpPhone, EmptyFileWrittenThroughAnEdit) {
  TARVO_file_t *meta = TARVO_new_file_t();
  meta->filename = strdup("grown.bin");
  meta->filetype = TARVO_FILETYPE_UNKNOWN;
  ASSERT_EQ(TARVO_Send_Empty_File(device_, meta), 0) << errors(device_);
  uint32_t const id = meta->item_id;
  TARVO_destroy_file_t(meta);
  ASSERT_NE(id, 0u);
  struct stat st;
  ASSERT_EQ(stat((store_ + "/grown.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  std::string const bytes = pattern(200000, 23);
  ASSERT_EQ(TARVO_Begin_Edit_Object(device_, id), 0) << errors(device_);
  for (size_t at = 0; at < bytes.size(); at += 65536) {
    size_t const n = std::min<size_t>(65536, bytes.size() - at);
    ASSERT_EQ(TARVO_Send_Partial_Object(device_, id, at,
                                        reinterpret_cast<unsigned char const *>(bytes.data() + at),
                                        unsigned(n)),
              0)
        << errors(device_);
  }
  ASSERT_EQ(TARVO_End_Edit_Object(device_, id), 0) << errors(device_);
  EXPECT_TRUE(read_file(store_ + "/grown.bin") == bytes);
  EXPECT_EQ(id_of("grown.bin"), id);
  for (Listed const &f : files())
    if (f.id == id) EXPECT_EQ(f.size, bytes.size());
  EXPECT_EQ(errors(device_), "");
}

// The times of an object are those of the store's file (the responder gives them in local time
// without a zone); a new modification time, moves and copies, which the responder does not
// take, fail at once.
TEST_F(UmtpPhone, TimesAreTheFilesAndMovesFailAtOnce) {
  struct stat st;
  ASSERT_EQ(stat((store_ + "/a.txt").c_str(), &st), 0);
  uint32_t const id = id_of("a.txt");
  time_t modified = 0;
  ASSERT_EQ(TARVO_Get_Object_Times(device_, id, &modified, nullptr), 0) << errors(device_);
  EXPECT_LE(std::abs(static_cast<long>(modified - st.st_mtime)), 1L);
  // The responder describes DateModified as read-only: setting it fails before anything is
  // written.
  EXPECT_EQ(TARVO_Set_Object_Modified(device_, id, 1700000000), -1);
  EXPECT_EQ(errors(device_),
            "1 TARVO_Set_Object_Modified(): the device does not let the modification time be "
            "set.\n");
  TARVO_Clear_Errorstack(device_);
  ASSERT_EQ(TARVO_Get_Object_Times(device_, id, &modified, nullptr), 0);
  EXPECT_LE(std::abs(static_cast<long>(modified - st.st_mtime)), 1L);
  EXPECT_EQ(TARVO_Device_Offers(device_, TARVO_OFFERS_MOVES), 0);
  EXPECT_EQ(TARVO_Device_Offers(device_, TARVO_OFFERS_COPIES), 0);
  vusb::log().clear();
  uint32_t copy = 1;
  EXPECT_EQ(TARVO_Move_Object(device_, id, 0, 0), -1);
  EXPECT_EQ(TARVO_Copy_Object(device_, id, 0, 0, &copy), -1);
  EXPECT_EQ(copy, 0u);
  EXPECT_EQ(requests_sent(), 0u);
  EXPECT_EQ(errors(device_),
            "1 TARVO_Move_Object(): the device offers no moves.\n"
            "1 TARVO_Copy_Object(): the device offers no copies.\n");
}

}  // namespace
