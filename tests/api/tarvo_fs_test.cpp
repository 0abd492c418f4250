// tarvo-fs as built, mounted over scenarios of the virtual device and checked with ordinary
// commands (ls, cat, cp, stat, df, mkdir, rmdir, rm, mv). Every mount has its own temporary
// mount point, is bounded in time and is always unmounted. Needs /dev/fuse and fusermount3.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "hostile_names.h"
#include "tool_runner.h"

namespace {

using json = nlohmann::json;
using tool_runner::Result;
using tool_runner::TempDir;

using tool_runner::mounted_at;

// Devices without Android's operations (scenario lines of a device): one that reads objects
// only whole, one that takes new objects only whole.
std::string const kNoPartialReads =
    R"("quirks": {"unsupported_operations": ["0x101b", "0x95c1"]}, )";
std::string const kNoEdits =
    R"("quirks": {"unsupported_operations": ["0x95c2", "0x95c3", "0x95c4", "0x95c5"]}, )";

class TarvoFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!tool_runner::fuse_usable(&why)) GTEST_SKIP() << why;
    mnt_ = dir_ / "mnt";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0700), 0);
    // The mounted program is checked for leaks of its own, not for those of libfuse.
    std::string lsan = "suppressions=" TARVO_FUSE_LEAKS;
    if (char const *given = getenv("LSAN_OPTIONS")) lsan = std::string(given) + ":" + lsan;
    setenv("LSAN_OPTIONS", lsan.c_str(), 1);
  }

  void TearDown() override { unmount(); }

  // Mounts the scenario's device; fails the test when the mount does not come up in time.
  void mount(std::string const &scenario, std::vector<std::string> extra = {}) {
    scenario_ = dir_ / "scenario.json";
    tool_runner::spit(scenario_, scenario);
    mount_.mount(TARVO_FS, scenario_, mnt_, dir_ / "fs.log", std::move(extra));
  }

  // Unmounts and waits for tarvo-fs to end; returns its exit status (-1 when it had to be
  // killed).
  int unmount() { return mount_.unmount(); }

  // Runs a shell command line (with $M the mount point), bounded in time.
  Result sh(std::string const &line) {
    std::string const script = "M='" + mnt_ + "'; L='" + dir_.path() + "'; " + line;
    return tool_runner::run_piped(dir_.path(), {"/usr/bin/timeout", "60", "/bin/sh", "-c", script});
  }

  // Runs the tarvo command against the same scenario (a new process, a new device).
  Result tarvo(std::vector<std::string> const &args) {
    return tool_runner::run_piped(dir_.path(), tool_runner::under_vusb(scenario_, TARVO_CLI, args));
  }

  // The bytes of object id as the tarvo command fetches them (empty when it could not).
  std::string object_bytes(uint32_t id) {
    Result const got = tarvo({"get", "id:" + std::to_string(id), dir_ / "got"});
    EXPECT_EQ(got.status, 0) << got.err;
    return got.status == 0 ? tool_runner::slurp(dir_ / "got") : std::string();
  }

  TempDir dir_;
  std::string mnt_, scenario_;
  tool_runner::FuseMount mount_;
};

std::string const kPlayer = R"({"devices": [{
  "storages": [
    {"id": "0x00010001", "description": "Internal", "capacity": 1073741824},
    {"id": "0x00020001", "description": "SD Card", "capacity": 536870912}],
  "objects": [
    {"handle": 1, "name": "Music", "format": "folder", "children": [
      {"handle": 2, "name": "Nordlys", "format": "folder", "children": [
        {"handle": 3, "name": "01 Polar Night.mp3", "format": "mp3",
         "content": {"text": "polar night bytes"}},
        {"handle": 4, "name": "02 Aurora.mp3", "format": "mp3", "size": 300000}]},
      {"handle": 5, "name": "Ærø", "format": "folder"}]},
    {"handle": 7, "name": "dup.txt", "format": "text", "content": {"text": "first"}},
    {"handle": 8, "name": "dup.txt", "format": "text", "content": {"text": "second"}},
    {"handle": 9, "name": "read me.txt", "format": "text", "content": {"text": "hello\n"}},
    {"handle": 20, "name": "Backup", "format": "folder", "storage": "0x00020001",
     "children": [
       {"handle": 21, "name": "old.mp3", "format": "mp3", "content": {"hex": "00ff10"}}]}]}]})";

TEST_F(TarvoFsTest, ListingMatchesTheDevicesTree) {
  mount(kPlayer);
  Result r = sh("cd \"$M\" && ls -R");
  ASSERT_EQ(r.status, 0) << r.err;
  // ls sorts; a second object of a name shows with its ID.
  EXPECT_EQ(r.out,
            ".:\nInternal\nSD Card\n\n"
            "./Internal:\nMusic\ndup.txt\ndup~8.txt\nread me.txt\n\n"
            "./Internal/Music:\nNordlys\nÆrø\n\n"
            "./Internal/Music/Nordlys:\n01 Polar Night.mp3\n02 Aurora.mp3\n\n"
            "./Internal/Music/Ærø:\n\n"
            "./SD Card:\nBackup\n\n"
            "./SD Card/Backup:\nold.mp3\n");
  // The same objects as the command's listing.
  Result const listing = tarvo({"ls", "-R", "--json"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::vector<std::string> paths;
  std::function<void(json const &)> walk = [&](json const &list) {
    for (auto const &e : list) {
      std::string p = e["path"];
      if (p != "/Internal/dup.txt" || e["id"] == 7) paths.push_back(p);
      if (e.contains("children")) walk(e["children"]);
    }
  };
  walk(json::parse(listing.out));
  std::sort(paths.begin(), paths.end());
  std::string expected;
  for (std::string const &p : paths) expected += p + "\n";
  r = sh("cd \"$M\" && find . -mindepth 1 ! -name 'dup~8.txt' | sed 's|^\\.||' | LC_ALL=C sort");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(unmount(), 0);
}

// The library's own diagnostics (here about a device missing from its device table) are shown
// with -v only.
TEST_F(TarvoFsTest, LibraryDiagnosticsOnlyWithVerbose) {
  std::string const unknown = R"({"devices": [{
    "usb": {"vendor_id": "0x1234", "product_id": "0x5678", "interface_name": "MTP"},
    "objects": [{"handle": 1, "name": "a.txt", "format": "text", "content": {"text": "a"}}]}]})";
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "quiet");
    mount(unknown, verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
    Result const r = sh("cat \"$M/a.txt\"");
    EXPECT_EQ(r.out, "a");
    EXPECT_EQ(unmount(), 0);
    std::string const log = tool_runner::slurp(dir_ / "fs.log");
    bool const shown = log.find("(VID=1234 and PID=5678) is UNKNOWN.") != std::string::npos;
    EXPECT_EQ(shown, verbose) << log;
  }
}

TEST_F(TarvoFsTest, ReadsAreByteExactAndStatShowsSizes) {
  mount(kPlayer);
  Result r = sh("cat \"$M/Internal/Music/Nordlys/01 Polar Night.mp3\" \"$M/Internal/dup~8.txt\"");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "polar night bytessecond");
  r = sh("cp \"$M/SD Card/Backup/old.mp3\" \"$L/old.mp3\" && od -An -tx1 \"$L/old.mp3\"");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " 00 ff 10\n");
  r = sh("stat -c '%s %F' \"$M/Internal/Music/Nordlys/02 Aurora.mp3\" \"$M/Internal/Music\"");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "300000 regular file\n0 directory\n");
  // The same bytes as the command fetches.
  r = sh("cp \"$M/Internal/Music/Nordlys/02 Aurora.mp3\" \"$L/fs.mp3\"");
  ASSERT_EQ(r.status, 0) << r.err;
  Result const got = tarvo({"get", "id:4", dir_ / "cli.mp3"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(tool_runner::slurp(dir_ / "fs.mp3"), tool_runner::slurp(dir_ / "cli.mp3"));
  r = sh("cat \"$M/Internal/nothing\"");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
  EXPECT_EQ(unmount(), 0);
}

TEST_F(TarvoFsTest, DfShowsEachStorage) {
  mount(kPlayer);
  Result const info = tarvo({"info", "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  json const j = json::parse(info.out);
  for (int i = 0; i < 2; i++) {
    json const &s = j["storages"][i];
    Result const r = sh("df -B1 --output=size,avail \"$M/" + s["description"].get<std::string>() +
                        "\" | tail -n 1");
    ASSERT_EQ(r.status, 0) << r.err;
    uint64_t size = 0, avail = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%lu %lu", &size, &avail), 2) << r.out;
    EXPECT_EQ(size, s["capacity"].get<uint64_t>() / 4096 * 4096);
    EXPECT_EQ(avail, s["free"].get<uint64_t>() / 4096 * 4096);
  }
  EXPECT_EQ(unmount(), 0);
}

TEST_F(TarvoFsTest, FoldersAndDeletesChangeTheDevice) {
  mount(kPlayer);
  Result r =
      sh("mkdir \"$M/Internal/Music/New Folder\" && mkdir \"$M/SD Card/Backup/deep\" && "
         "rm \"$M/Internal/read me.txt\" && rmdir \"$M/Internal/Music/Ærø\" && "
         "ls \"$M/Internal\" \"$M/Internal/Music\" \"$M/SD Card/Backup\"");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, mnt_ + "/Internal:\nMusic\ndup.txt\ndup~8.txt\n\n" + mnt_ +
                       "/Internal/Music:\nNew Folder\nNordlys\n\n" + mnt_ +
                       "/SD Card/Backup:\ndeep\nold.mp3\n");
  // Refusals: a folder that is not empty, a file by rmdir, a folder by rm, the top.
  struct {
    char const *line, *message;
  } const refusals[] = {
      {"rmdir \"$M/Internal/Music\"", "not empty"},
      {"rmdir \"$M/Internal/dup.txt\"", "Not a directory"},
      {"rm \"$M/Internal/Music\"", "Is a directory"},
      {"mkdir \"$M/Loose\"", "Permission denied"},
      {"mkdir \"$M/Internal/Music\"", "File exists"},
  };
  for (auto const &c : refusals) {
    r = sh(c.line);
    EXPECT_NE(r.status, 0) << c.line;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << ": " << r.err;
  }
  EXPECT_EQ(unmount(), 0);
}

// Every object shows under a distinct name that a local file system takes, and a duplicate's
// name stays its own when the object that had the plain name goes.
TEST_F(TarvoFsTest, HostileNamesShowDistinctAndStay) {
  mount(hostile_names::kScenario);
  // ls -a in byte order, and every file's bytes in the order of their paths.
  std::vector<std::string> top = {".", ".."};
  for (auto const &f : hostile_names::kFiles) {
    std::string const first = f.first.substr(0, f.first.find('/'));
    if (std::find(top.begin(), top.end(), first) == top.end()) top.push_back(first);
  }
  std::sort(top.begin(), top.end());
  std::string listing, quoted, contents;
  for (std::string const &t : top) listing += t + "\n";
  std::vector<std::pair<std::string, std::string>> files = hostile_names::kFiles;
  std::sort(files.begin(), files.end());
  for (auto const &f : files) {
    quoted += " '" + f.first + "'";
    contents += f.second;
  }
  Result r = sh("cd \"$M/Hostile\" && ls -a | LC_ALL=C sort");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing);
  r = sh("cd \"$M/Hostile\" && cat" + quoted);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, contents);

  // The object that had the plain name goes; the duplicate keeps its own, so a second rm of the
  // plain name finds nothing instead of deleting it too.
  for (std::string const name : {"a_b", "same"}) {
    r = sh("rm \"$M/Hostile/" + name + ".txt\"");
    EXPECT_EQ(r.status, 0) << r.err;
    r = sh("rm \"$M/Hostile/" + name + ".txt\"");
    EXPECT_NE(r.status, 0) << name;
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
  }
  r = sh("cd \"$M/Hostile\" && ls | grep -c . && ls a_b* same* && cat a_b~3.txt same~6.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(top.size() - 4) + "\na_b~3.txt\nsame~6.txt\nslashsix");
  // A duplicate renamed through the mount takes its new name.
  r = sh("cd \"$M/Hostile\" && mv same~6.txt same.txt && ls | grep same");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "same.txt\n");
  EXPECT_EQ(unmount(), 0);
}

// The cache holds fetched objects up to its size; the least recently used go first.
TEST_F(TarvoFsTest, TheReadCacheStaysWithinItsSize) {
  std::string objects;
  for (int i = 1; i <= 4; i++) {
    objects += std::string(i > 1 ? "," : "") + R"({"handle": )" + std::to_string(i) +
               R"(, "name": "f)" + std::to_string(i) +
               R"(.bin", "format": "undefined", "size": 1400000})";
  }
  TempDir cache;
  mount(R"({"devices": [{"objects": [)" + objects + "]}]}",
        {"--cache-size=2", "--cache-dir=" + cache.path()});
  for (int round = 0; round < 2; round++) {
    for (int i = 1; i <= 4; i++) {
      Result const r = sh("cat \"$M/f" + std::to_string(i) + ".bin\" | wc -c");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "1400000\n");
      Result const du = sh("find '" + cache.path() +
                           "' -type f -printf '%s\\n' | "
                           "awk '{s += $1} END {print s + 0}'");
      EXPECT_LE(std::stoul(du.out), 2u << 20) << "round " << round << " file " << i;
    }
  }
  EXPECT_EQ(unmount(), 0);
  // The cache directory of the mount is gone with it.
  Result const left = sh("find '" + cache.path() + "' -mindepth 1 | wc -l");
  EXPECT_EQ(left.out, "0\n");
}

// A small file is fetched at once into memory when it is opened, with no local file, and read
// from there afterwards; a large one streams into a local file of the cache on a device that
// reads no part of an object.
TEST_F(TarvoFsTest, SmallFilesAreHeldInMemory) {
  TempDir cache;
  std::string const log = dir_ / "commands";
  mount(R"({"log": {"commands_file": ")" + log + R"("}, "devices": [{)" + kNoPartialReads +
            R"("objects": [
    {"handle": 1, "name": "small.txt", "format": "text", "content": {"text": "small bytes"}},
    {"handle": 3, "name": "tiny.txt", "format": "text", "content": {"text": "ab"}},
    {"handle": 2, "name": "large.bin", "format": "undefined", "size": 3000000}]}]})",
        {"--cache-dir=" + cache.path()});
  for (int i = 0; i < 3; i++) {
    Result const r = sh("cat \"$M/small.txt\"; dd if=\"$M/small.txt\" bs=1 skip=6 status=none");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "small bytesbytes");
  }
  // A smaller one after it has its own bytes only.
  EXPECT_EQ(sh("cat \"$M/tiny.txt\"").out, "ab");
  EXPECT_EQ(sh("find '" + cache.path() + "' -type f | wc -l").out, "0\n");
  EXPECT_EQ(sh("cat \"$M/large.bin\" | wc -c").out, "3000000\n");
  EXPECT_EQ(sh("find '" + cache.path() + "' -type f | wc -l").out, "1\n");
  EXPECT_EQ(unmount(), 0);
  std::string const sent = tool_runner::slurp(log);
  size_t fetches = 0;
  for (size_t at = sent.find("1009"); at != std::string::npos; at = sent.find("1009", at + 1))
    fetches++;
  EXPECT_EQ(fetches, 3u);
}

// The kernel keeps names and attributes: a second listing of the whole tree, and a stat of what
// it listed, ask the mount for no name, and for attributes of the folders it reads again only.
TEST_F(TarvoFsTest, TheKernelKeepsNamesAndAttributes) {
  mount(kPlayer, {"-d"});
  ASSERT_EQ(sh("ls -lR \"$M\" > /dev/null").status, 0);
  size_t const before = tool_runner::slurp(dir_ / "fs.log").size();
  ASSERT_EQ(sh("ls -lR \"$M\" > /dev/null && stat \"$M/Internal/read me.txt\" > /dev/null").status,
            0);
  std::string const later = tool_runner::slurp(dir_ / "fs.log").substr(before);
  auto count = [&later](char const *what) {
    size_t n = 0;
    for (size_t at = later.find(what); at != std::string::npos; at = later.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("opcode: LOOKUP"), 0u) << later;
  EXPECT_GT(count("opcode: OPENDIR"), 3u) << later;
  EXPECT_LE(count("opcode: GETATTR"), count("opcode: OPENDIR")) << later;
  EXPECT_EQ(unmount(), 0);
}

// Reads are served as the fetch goes: readers that start together (one from the start, ones
// that seek far ahead) all get the device's bytes, from the one fetch.
TEST_F(TarvoFsTest, ReadersOfOneFetchGetItsBytes) {
  mount(R"({"devices": [{"objects": [
    {"handle": 1, "name": "big.bin", "format": "undefined", "size": 20000000}]}]})");
  Result const r =
      sh("cat \"$M/big.bin\" > \"$L/whole\" & "
         "tail -c 1000 \"$M/big.bin\" > \"$L/tail\" & "
         "dd if=\"$M/big.bin\" of=\"$L/middle\" bs=4096 skip=2000 count=10 status=none & "
         "wait");
  ASSERT_EQ(r.status, 0) << r.err << tool_runner::slurp(dir_ / "fs.log");
  EXPECT_EQ(unmount(), 0);
  std::string const bytes = object_bytes(1);
  ASSERT_EQ(bytes.size(), 20000000u);
  EXPECT_TRUE(tool_runner::slurp(dir_ / "whole") == bytes);
  EXPECT_TRUE(tool_runner::slurp(dir_ / "tail") == bytes.substr(bytes.size() - 1000));
  EXPECT_TRUE(tool_runner::slurp(dir_ / "middle") == bytes.substr(2000 * 4096, 10 * 4096));
}

// A device that goes away mid-read gives errors, not a hang, and the mount still ends cleanly.
TEST_F(TarvoFsTest, UnpluggedDeviceGivesEio) {
  mount(R"({"devices": [{"objects": [
    {"handle": 1, "name": "a.bin", "format": "undefined", "size": 100000},
    {"handle": 2, "name": "b.bin", "format": "undefined", "size": 100000}],
    "faults": [{"action": "disconnect", "operation": "0x1009", "bytes": 2048}]}]})");
  Result r = sh("cat \"$M/a.bin\" > /dev/null");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  r = sh("cat \"$M/b.bin\" > /dev/null; mkdir \"$M/new\"");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  r = sh("df \"$M\"");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(unmount(), 0);
}

// A device whose storage lives in a folder, so that what the mount changed can be checked by
// the tarvo command afterwards, in processes of its own.
std::string backed(std::string const &folder, std::string const &extra = "",
                   uint64_t capacity = 1ull << 30) {
  return R"({"devices": [{)" + extra + R"("storages": [{"id": "0x00010001",
    "description": "Internal", "capacity": )" +
         std::to_string(capacity) + R"(, "folder": ")" + folder + R"(", "objects": [
    {"handle": 1, "name": "Music", "format": "folder", "children": [
      {"handle": 2, "name": "old.mp3", "format": "mp3", "content": {"text": "old"}},
      {"handle": 3, "name": "Empty", "format": "folder"}]},
    {"handle": 4, "name": "Inbox", "format": "folder"},
    {"handle": 5, "name": "note.txt", "format": "text", "content": {"text": "note"}}]}]}]})";
}

// A file written through the mount shows its new size and bytes at once, also when it is
// written again: the kernel is told that what it kept of the file is old.
TEST_F(TarvoFsTest, AFileWrittenAgainShowsItsNewSizeAtOnce) {
  mount(backed(dir_ / "player"));
  Result r = sh("printf abc > \"$M/new.txt\" && stat -c %s \"$M/new.txt\" && cat \"$M/new.txt\"");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3\nabc");
  r =
      sh("printf abcdefgh > \"$L/local\" && cp \"$L/local\" \"$M/new.txt\" && "
         "stat -c %s \"$M/new.txt\" && cat \"$M/new.txt\"");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "8\nabcdefgh");
  EXPECT_EQ(unmount(), 0);
}

TEST_F(TarvoFsTest, CopiesInAndChangesLandOnTheDevice) {
  mount(backed(dir_ / "player"));
  std::string big;
  for (int i = 0; i < 300000; i++) big += char('a' + i % 26);
  tool_runner::spit(dir_ / "big.txt", big);
  Result r =
      sh("cp \"$L/big.txt\" \"$M/Music/\" && "        // cp in
         "printf 'fresh' > \"$M/Music/old.mp3\" && "  // rewrite a file
         "mkdir \"$M/Music/New\" && rmdir \"$M/Music/Empty\" && "
         "rm \"$M/note.txt\" && "
         "mv \"$M/Music/big.txt\" \"$M/Music/big2.txt\" && "  // rename within a folder
         "mv \"$M/Music/old.mp3\" \"$M/Inbox/\" && "          // across folders: copy and delete
         "cat \"$M/Inbox/old.mp3\"");
  ASSERT_EQ(r.status, 0) << r.err << tool_runner::slurp(dir_ / "fs.log");
  EXPECT_EQ(r.out, "fresh");
  // Renaming onto an existing name replaces it, as rename(2) does.
  r = sh("printf 'x' > \"$M/Music/x.txt\" && mv \"$M/Music/x.txt\" \"$M/Music/big2.txt\"");
  ASSERT_EQ(r.status, 0) << r.err;
  r = sh("printf 'y' > \"$M/Music/y.txt\" && mv \"$M/Music/y.txt\" \"$M/Music/big3.txt\"");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(unmount(), 0);

  Result const tree = tarvo({"tree"});
  ASSERT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(tree.out,
            "/\n|-- Music/\n|   |-- New/\n|   |-- big2.txt\n|   `-- big3.txt\n"
            "`-- Inbox/\n    `-- old.mp3\n");
  Result const got = tarvo({"get", "/Music/big3.txt", "/Inbox/old.mp3", dir_.path()});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(tool_runner::slurp(dir_ / "big3.txt"), "y");
  EXPECT_EQ(tool_runner::slurp(dir_ / "old.mp3"), "fresh");

  // cp in, then the command fetches the same bytes.
  mount(backed(dir_ / "player"));
  r = sh("cp \"$L/big.txt\" \"$M/Inbox/copy.txt\"");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(unmount(), 0);
  Result const copy = tarvo({"get", "/Inbox/copy.txt", dir_ / "back.txt"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(tool_runner::slurp(dir_ / "back.txt"), big);
}

// A send the device refuses, or that does not fit, fails the close; nothing is left behind.
TEST_F(TarvoFsTest, AFailedSendFailsTheClose) {
  tool_runner::spit(dir_ / "big.txt", std::string(300000, 'b'));
  struct {
    char const *name;
    std::string extra;
    uint64_t capacity;
    char const *message;
  } const cases[] = {
      {"refused", R"("faults": [{"action": "refuse", "operation": "0x100d", "always": true}], )",
       1 << 30, "Input/output error"},
      {"full", "", 100000, "No space left on device"},
  };
  for (auto const &c : cases) {
    std::string const folder = dir_ / (std::string("player-") + c.name);
    mount(backed(folder, c.extra, c.capacity));
    Result r = sh("cp \"$L/big.txt\" \"$M/Inbox/\"");
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    r = sh("ls \"$M/Inbox\"");
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(unmount(), 0);
    Result const ls = tarvo({"ls", "/Inbox"});
    EXPECT_EQ(ls.out, "") << c.name;
  }
}

// On a device that takes new objects only whole, a file whose bytes cannot all be kept locally
// (its temporary folder is full) fails its write or its close, and nothing of it is sent; the
// next file that fits goes as usual.
TEST_F(TarvoFsTest, AFileThatCannotBeKeptLocallyIsNotSent) {
  TempDir small;
  std::string const tmpfs = "mount -t tmpfs -o size=1m tmpfs '" + small.path() + "' 2>/dev/null";
  if (system(tmpfs.c_str()) != 0) GTEST_SKIP() << "cannot mount a small tmpfs";
  struct Unmount {
    std::string dir;
    ~Unmount() {
      std::string const cmd = "umount -l '" + dir + "'";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not unmount " << dir;
    }
  } const unmount_small{small.path()};
  mount(backed(dir_ / "player", kNoEdits), {"--cache-dir=" + small.path()});
  tool_runner::spit(dir_ / "big.txt", std::string(3 << 20, 'b'));
  Result r = sh("cp \"$L/big.txt\" \"$M/Inbox/\"");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  r = sh("ls \"$M/Inbox\" && printf 'small' > \"$M/Inbox/small.txt\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(unmount(), 0);
  Result const ls = tarvo({"ls", "/Inbox"});
  EXPECT_EQ(ls.out, "small.txt\n");
  Result const got = tarvo({"cat", "/Inbox/small.txt"});
  EXPECT_EQ(got.out, "small");
}

// A file read once (its pages in the kernel's cache) and then changed through the mount in
// each way programs write reads back its new bytes, there and on the device: on a device that
// keeps objects apart, and on one whose objects are files by name, where a rewrite sent under
// the old name would be the old file itself.
TEST_F(TarvoFsTest, ChangedFilesReadBackTheirNewBytes) {
  struct {
    char const *change, *bytes;
  } const cases[] = {
      {"printf 'NO' | dd of=\"$F\" conv=notrunc status=none", "NOte"},  // in place, same size
      {"echo ' more' >> \"$F\"", "NOte more\n"},                        // appended
      {"printf 'AB' | dd of=\"$F\" bs=1 seek=1 conv=notrunc status=none", "NABe more\n"},
      {"printf 'zz' > \"$F\"", "zz"},  // replaced, shorter
      {"printf 'moved' > \"$M/other.txt\" && mv \"$M/other.txt\" \"$F\"", "moved"},  // renamed over
      {"cp \"$L/long.txt\" \"$F\"", "a longer text than before\n"},
  };
  tool_runner::spit(dir_ / "long.txt", "a longer text than before\n");
  for (char const *device : {"", R"("quirks": {"files_by_name": true}, )"}) {
    SCOPED_TRACE(device);
    mount(backed(dir_ / (*device != 0 ? "by-name" : "apart"), device));
    ASSERT_EQ(sh("cat \"$M/note.txt\"").out, "note");
    for (auto const &c : cases) {
      Result const r = sh(std::string("F=\"$M/note.txt\"; ") + c.change + " && cat \"$F\"");
      ASSERT_EQ(r.status, 0) << c.change << ": " << r.err << tool_runner::slurp(dir_ / "fs.log");
      EXPECT_EQ(r.out, c.bytes) << c.change;
    }
    EXPECT_EQ(sh("ls -A \"$M\"").out, "Inbox\nMusic\nnote.txt\n");
    EXPECT_EQ(unmount(), 0);
    Result const got = tarvo({"cat", "/note.txt"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "a longer text than before\n");
    EXPECT_EQ(tarvo({"ls"}).out, "Music/\nInbox/\nnote.txt\n");
  }
}

// How many of the operations in codes a commands file holds from line from on.
size_t count_commands(std::string const &file, std::vector<std::string> const &codes,
                      size_t from = 0) {
  std::string const all = tool_runner::slurp(file);
  size_t n = 0, line = 0;
  for (size_t at = 0; at < all.size(); line++) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string const code = all.substr(at, end - at);
    if (line >= from && std::find(codes.begin(), codes.end(), code) != codes.end()) n++;
    at = end + 1;
  }
  return n;
}

size_t count_lines(std::string const &file) {
  std::string const all = tool_runner::slurp(file);
  return static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
}

std::vector<std::string> const kPartialReads = {"101b", "95c1"};

// On a device that reads parts of objects, opening a large file fetches nothing and a read at
// any offset costs one partial read; a sequential copy grows its window, so that it takes a
// handful of them; a device that caps its answers is asked again for the rest.
TEST_F(TarvoFsTest, ReadsFetchOnlyWhatTheyRead) {
  for (std::string const quirks : {"", R"("quirks": {"partial_read_limit": 300000}, )"}) {
    SCOPED_TRACE(quirks);
    std::string const log = dir_ / ("commands" + std::to_string(quirks.size()));
    mount(R"({"log": {"commands_file": ")" + log + R"("}, "devices": [{)" + quirks +
          R"("objects": [
      {"handle": 1, "name": "big.bin", "format": "undefined", "size": 20000000}]}]})");
    ASSERT_EQ(sh("ls -l \"$M\" > /dev/null").status, 0);
    size_t const start = count_lines(log);
    Result r = sh("dd if=\"$M/big.bin\" of=\"$L/middle\" bs=4096 skip=3000 count=1 status=none");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t const parts = count_commands(log, kPartialReads, start);
    // 1 MiB from its block on, or 300000 bytes at a time up to the end of the read.
    EXPECT_EQ(parts, quirks.empty() ? 1u : 3u);
    EXPECT_EQ(count_commands(log, {"1009"}, start), 0u);
    size_t const before_copy = count_lines(log);
    r = sh("cat \"$M/big.bin\" > \"$L/whole\"");
    ASSERT_EQ(r.status, 0) << r.err;
    // A handful (1, 2, 4, 8 MiB, ...), not one for each of the 20 reads of 1 MiB.
    if (quirks.empty()) EXPECT_LE(count_commands(log, kPartialReads, before_copy), 10u);
    EXPECT_EQ(unmount(), 0);
    std::string const bytes = object_bytes(1);
    ASSERT_EQ(bytes.size(), 20000000u);
    EXPECT_TRUE(tool_runner::slurp(dir_ / "whole") == bytes);
    EXPECT_TRUE(tool_runner::slurp(dir_ / "middle") == bytes.substr(3000 * 4096, 4096));
  }
}

// Ranges read here and there are kept within the cache's size while the file stays open, and
// the least recently used go; what is read again comes from the cache, not the device.
TEST_F(TarvoFsTest, TheRangeCacheStaysWithinItsSizeWhileOpen) {
  TempDir cache;
  std::string const log = dir_ / "commands";
  mount(R"({"log": {"commands_file": ")" + log + R"("}, "devices": [{"objects": [
    {"handle": 1, "name": "big.bin", "format": "undefined", "size": 60000000}]}]})",
        {"--cache-size=3", "--cache-dir=" + cache.path()});
  std::string reads;
  for (int i = 0; i < 12; i++) {
    reads += "dd if=\"$M/big.bin\" bs=4096 skip=" + std::to_string(i * 1200) +
             " count=1 status=none >> \"$L/parts\"; ";
  }
  std::string const used = "find '" + cache.path() +
                           "' -type f -printf '%b\\n' | awk '{s += $1 * 512} END {print s + 0}'";
  Result r = sh("exec 3< \"$M/big.bin\"; " + reads + used);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LE(std::stoul(r.out), 3u << 20);
  // The last block read is still held: read again, the device is not asked.
  size_t const before = count_lines(log);
  r = sh("dd if=\"$M/big.bin\" bs=4096 skip=13201 count=1 status=none > /dev/null");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_commands(log, kPartialReads, before), 0u);
  EXPECT_EQ(unmount(), 0);
  std::string const bytes = object_bytes(1);
  std::string expected;
  for (int i = 0; i < 12; i++) expected += bytes.substr(static_cast<size_t>(i) * 1200 * 4096, 4096);
  EXPECT_TRUE(tool_runner::slurp(dir_ / "parts") == expected);
}

// A new file goes to the device as it is written, in transfers of a few MiB, with no local copy;
// its bytes land whole.
TEST_F(TarvoFsTest, NewFilesStreamToTheDevice) {
  TempDir cache;
  std::string const log = dir_ / "commands";
  std::string const player = dir_ / "player";
  std::string big;
  for (int i = 0; i < (10 << 20) + 12345; i++) big += char('a' + (i * 7) % 26);
  tool_runner::spit(dir_ / "big.txt", big);
  mount(R"({"log": {"commands_file": ")" + log + R"("}, )" + backed(player).substr(1),
        {"--cache-dir=" + cache.path()});
  Result r = sh("cp \"$L/big.txt\" \"$M/Inbox/\" && find '" + cache.path() +
                "' -type f | wc -l && stat -c %s \"$M/Inbox/big.txt\"");
  ASSERT_EQ(r.status, 0) << r.err << tool_runner::slurp(dir_ / "fs.log");
  EXPECT_EQ(r.out, "0\n" + std::to_string(big.size()) + "\n");
  EXPECT_EQ(count_commands(log, {"95c2"}), 3u);  // 4 + 4 + 2 MiB
  EXPECT_EQ(count_commands(log, {"100d"}), 1u);  // the empty object the edits write
  EXPECT_EQ(unmount(), 0);
  EXPECT_TRUE(tool_runner::slurp(player + "/Inbox/big.txt") == big);
}

// A device that edits objects only up to a size of its own (here the virtual device's memory of
// 6 MiB) still takes a larger new file: what it holds is read back, and the file goes whole at
// its close.
TEST_F(TarvoFsTest, ANewFileTheDeviceWillNotGrowGoesWhole) {
  std::string const log = dir_ / "commands";
  mount(R"({"log": {"commands_file": ")" + log + R"("}, "devices": [{
    "keep_received_limit": 6291456, "objects": [
    {"handle": 1, "name": "Inbox", "format": "folder"}]}]})");
  tool_runner::spit(dir_ / "big.txt", std::string(7 << 20, 'q'));
  Result const r =
      sh("cp \"$L/big.txt\" \"$M/Inbox/\" && ls \"$M/Inbox\" && stat -c %s \"$M/Inbox/big.txt\"");
  ASSERT_EQ(r.status, 0) << r.err << tool_runner::slurp(dir_ / "fs.log");
  EXPECT_EQ(r.out, "big.txt\n" + std::to_string(7 << 20) + "\n");
  EXPECT_EQ(unmount(), 0);
  EXPECT_NE(tool_runner::slurp(dir_ / "fs.log")
                .find("takes no more of 'big.txt' in place; it goes whole when it is closed"),
            std::string::npos)
      << tool_runner::slurp(dir_ / "fs.log");
  EXPECT_EQ(count_commands(log, {"95c2"}), 2u);  // the first batch, and the one refused
  EXPECT_EQ(count_commands(log, {"100b"}), 1u);  // the object that was grown goes
  EXPECT_EQ(count_commands(log, {"100d"}), 2u);  // the empty object, then the whole file
}

// A batch the device refuses after one it took: what the device holds, the refused bytes and
// those written after them all come to the whole file that goes at the close: the device holds
// every byte.
TEST_F(TarvoFsTest, ABatchRefusedAfterOneTakenLosesNothing) {
  std::string const player = dir_ / "player";
  mount(backed(player,
               R"("faults": [{"action": "refuse", "operation": "0x95c2", "skip": 1,
                              "always": true}], )"));
  std::string bytes(9u << 20, 'q');
  for (size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>('a' + i % 23);
  tool_runner::spit(dir_ / "big.txt", bytes);
  Result const r = sh("cp \"$L/big.txt\" \"$M/Inbox/\" && stat -c %s \"$M/Inbox/big.txt\"");
  ASSERT_EQ(r.status, 0) << r.err << tool_runner::slurp(dir_ / "fs.log");
  EXPECT_EQ(r.out, std::to_string(bytes.size()) + "\n");
  EXPECT_EQ(unmount(), 0);
  EXPECT_NE(tool_runner::slurp(dir_ / "fs.log").find("takes no more of 'big.txt' in place"),
            std::string::npos)
      << tool_runner::slurp(dir_ / "fs.log");
  EXPECT_TRUE(tool_runner::slurp(player + "/Inbox/big.txt") == bytes);
}

// Changes to a file that is not written from its start are made in place: the object stays the
// same one, and the store holds the changed bytes. touch makes an empty file, on devices that
// take new objects only whole too.
TEST_F(TarvoFsTest, EditsChangeTheObjectInPlace) {
  std::string const player = dir_ / "player";
  mount(backed(player));
  std::string const cut("nNO\0\0", 5);
  struct {
    char const *change;
    std::string bytes;
  } const cases[] = {
      {"echo ' more' >> \"$F\"", "note more\n"},
      {"printf 'NO' | dd of=\"$F\" bs=1 seek=1 conv=notrunc status=none", "nNOe more\n"},
      {"truncate -s 3 \"$F\"", "nNO"},
      {"truncate -s 5 \"$F\"", cut},
      {"touch \"$F\"", cut},
  };
  for (auto const &c : cases) {
    Result const r = sh(std::string("F=\"$M/note.txt\"; ") + c.change + " && cat \"$F\"");
    ASSERT_EQ(r.status, 0) << c.change << ": " << r.err << tool_runner::slurp(dir_ / "fs.log");
    EXPECT_EQ(r.out, c.bytes) << c.change;
  }
  EXPECT_EQ(unmount(), 0);
  EXPECT_EQ(tool_runner::slurp(player + "/note.txt"), std::string("nNO\0\0", 5));
  Result const ls = tarvo({"ls", "--json", "/"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  for (auto const &e : json::parse(ls.out))
    if (e["name"] == "note.txt") EXPECT_EQ(e["id"], 5);
  for (std::string const device : {std::string(), kNoEdits}) {
    SCOPED_TRACE(device);
    mount(backed(dir_ / ("empty" + std::to_string(device.size())), device));
    Result const r = sh("touch \"$M/Inbox/empty.txt\" && stat -c %s \"$M/Inbox/empty.txt\"");
    ASSERT_EQ(r.status, 0) << r.err << tool_runner::slurp(dir_ / "fs.log");
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(unmount(), 0);
    Result const listed = tarvo({"ls", "/Inbox"});
    EXPECT_EQ(listed.out, "empty.txt\n");
  }
}

// A new file the device takes neither in place nor whole (it does not fit) fails its close and
// leaves nothing; a failed edit of an existing one leaves the object as the device holds it, and
// the mount's log says so.
TEST_F(TarvoFsTest, AFailedStreamedWriteSaysWhatIsLeft) {
  tool_runner::spit(dir_ / "big.txt", std::string(300000, 'b'));
  std::string const player = dir_ / "player";
  mount(backed(player,
               R"("faults": [{"action": "refuse", "operation": "0x95c2", "always": true}], )",
               200000));
  Result r = sh("cp \"$L/big.txt\" \"$M/Inbox/\"");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(sh("ls \"$M/Inbox\"").out, "");
  // dd reports a failed close, as cp does (a shell's redirection does not).
  r = sh("printf more | dd of=\"$M/note.txt\" oflag=append conv=notrunc status=none");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(sh("cat \"$M/note.txt\"").out, "note");
  EXPECT_EQ(unmount(), 0);
  std::string const log = tool_runner::slurp(dir_ / "fs.log");
  EXPECT_NE(log.find("takes no more of 'big.txt' in place; it goes whole"), std::string::npos)
      << log;
  EXPECT_NE(log.find("could not send 'big.txt'"), std::string::npos) << log;
  EXPECT_NE(log.find("'note.txt' at byte 4; it stays as the device holds it"), std::string::npos)
      << log;
  EXPECT_EQ(tarvo({"ls", "/Inbox"}).out, "");
  EXPECT_EQ(tool_runner::slurp(player + "/note.txt"), "note");
}

// The mount shows the device's modification times, and touch and cp -p set them, on files
// written through the mount too; they are the device's after a remount.
TEST_F(TarvoFsTest, TimesAreTheDevices) {
  std::string const player = dir_ / "player";
  mount(backed(player));
  tool_runner::spit(dir_ / "old.txt", "old bytes");
  Result r =
      sh("touch -m -d @1600000000 \"$L/old.txt\" && cp -p \"$L/old.txt\" \"$M/Inbox/\" && "
         "touch -m -d @1500000000 \"$M/note.txt\" && "
         "stat -c %Y \"$M/Inbox/old.txt\" \"$M/note.txt\"");
  ASSERT_EQ(r.status, 0) << r.err << tool_runner::slurp(dir_ / "fs.log");
  EXPECT_EQ(r.out, "1600000000\n1500000000\n");
  EXPECT_EQ(unmount(), 0);
  mount(backed(player));
  r = sh("stat -c %Y \"$M/Inbox/old.txt\" \"$M/note.txt\"");
  EXPECT_EQ(r.out, "1600000000\n1500000000\n");
  EXPECT_EQ(unmount(), 0);
}

// mv into another folder or storage moves the object where the device can (the track keeps its
// ID and tags), copies it on the device and deletes the original where it only copies, and
// copies it through the host (with the track's metadata) where it can do neither: the copy
// keeps the tags. A file in the way is replaced.
TEST_F(TarvoFsTest, MovesKeepTheTrack) {
  struct {
    char const *name, *device;
    bool same_id, tags;
  } const cases[] = {
      {"moves", "", true, true},
      {"copies", R"("quirks": {"unsupported_operations": ["0x1019"]}, )", false, true},
      {"neither", R"("quirks": {"unsupported_operations": ["0x1019", "0x101a"]}, )", false, true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    std::string const folder = dir_ / c.name;
    mount(R"({"devices": [{)" + std::string(c.device) + R"("storages": [
      {"id": "0x00010001", "description": "Internal", "folder": ")" +
          folder + R"(", "objects": [
        {"handle": 1, "name": "Music", "format": "folder", "children": [
          {"handle": 2, "name": "song.mp3", "format": "mp3", "content": {"text": "la la"},
           "title": "Polar Night", "artist": "Nordlys", "track": 3},
          {"handle": 3, "name": "b.txt", "format": "text", "content": {"text": "bee"}}]},
        {"handle": 4, "name": "Inbox", "format": "folder", "children": [
          {"handle": 5, "name": "b.txt", "format": "text", "content": {"text": "old"}}]}]},
      {"id": "0x00020001", "description": "Card", "folder": ")" +
          folder + R"(-card"}]}]})");
    Result r =
        sh("mv \"$M/Internal/Music/song.mp3\" \"$M/Card/moved.mp3\" && "
           "mv \"$M/Internal/Music/b.txt\" \"$M/Internal/Inbox/\" && "
           "ls \"$M/Internal/Music\" \"$M/Internal/Inbox\" \"$M/Card\" && "
           "cat \"$M/Card/moved.mp3\" \"$M/Internal/Inbox/b.txt\"");
    ASSERT_EQ(r.status, 0) << r.err << tool_runner::slurp(dir_ / "fs.log");
    std::string const m = mnt_;
    EXPECT_EQ(r.out, m + "/Card:\nmoved.mp3\n\n" + m + "/Internal/Inbox:\nb.txt\n\n" + m +
                         "/Internal/Music:\nla labee");
    EXPECT_EQ(unmount(), 0);
    Result const tracks = tarvo({"tracks", "--json"});
    ASSERT_EQ(tracks.status, 0) << tracks.err;
    json const list = json::parse(tracks.out);
    ASSERT_EQ(list.size(), 1u) << tracks.out;
    EXPECT_EQ(list[0]["filename"], "moved.mp3");
    EXPECT_EQ(list[0]["storage"], 0x00020001);
    EXPECT_EQ(list[0]["id"] == 2, c.same_id) << list[0];
    EXPECT_EQ(list[0]["title"] == "Polar Night" && list[0]["artist"] == "Nordlys" &&
                  list[0]["tracknumber"] == 3,
              c.tags)
        << list[0];
  }
}

// Files added, changed and removed on the device itself (here: in the folder its storage lives
// in) show in the mount within a second, without a remount, also where the kernel kept what it
// was shown before.
TEST_F(TarvoFsTest, ChangesOnTheDeviceShowWithinASecond) {
  std::string const player = dir_ / "player";
  mount(backed(player));
  ASSERT_EQ(sh("ls -l \"$M/Inbox\" && stat -c %s \"$M/note.txt\"").out, "total 0\n4\n");
  // Waits up to a second (from the change on) for a command's output to be want.
  auto within_a_second = [this](std::string const &line, std::string const &want) {
    return sh("for i in $(seq 20); do [ \"$(" + line + ")\" = '" + want +
              "' ] && exit 0; sleep 0.05; done; exit 1")
               .status == 0;
  };
  tool_runner::spit(player + "/Inbox/from-phone.txt", "made on the phone");
  EXPECT_TRUE(within_a_second("ls \"$M/Inbox\"", "from-phone.txt"));
  EXPECT_EQ(sh("cat \"$M/Inbox/from-phone.txt\"").out, "made on the phone");
  tool_runner::spit(player + "/note.txt", "a longer note");
  EXPECT_TRUE(within_a_second("stat -c %s \"$M/note.txt\"", "13"));
  EXPECT_EQ(sh("cat \"$M/note.txt\"").out, "a longer note");
  ASSERT_EQ(unlink((player + "/Inbox/from-phone.txt").c_str()), 0);
  EXPECT_TRUE(within_a_second("ls \"$M/Inbox\"", ""));
  EXPECT_NE(sh("stat \"$M/Inbox/from-phone.txt\"").status, 0);
  EXPECT_EQ(unmount(), 0);
}

TEST_F(TarvoFsTest, NoDeviceMeansNoMount) {
  tool_runner::spit(dir_ / "none.json", R"({"devices": []})");
  Result const r = tool_runner::run_piped(
      dir_.path(), tool_runner::under_vusb(dir_ / "none.json", TARVO_FS, {"-f", mnt_}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no device found"), std::string::npos) << r.err;
  EXPECT_FALSE(mounted_at(mnt_));
}

}  // namespace
