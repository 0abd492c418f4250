// The built tools foldersweep, trackprobe, plmake and plshow, run against scenarios through
// tarvo-vusb-run: every message on its stream and every exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_files.h"

// Starts built command-line programs as child processes against a simulated device described in
// JSON, and checks their exit status and what they print. A test passes scenario text, a program
// path and arguments to the shared fixture's run(), which writes the scenario into the test's
// temporary directory, spawns the wrapper script and reads both output streams back from files
// there. Most expectations sit in tables, with one parameterised fixture and one test body per
// program. The separate tests cover exact error-stack text, runs without a device, and a playlist
// that has to survive from one program run to the next.
extern char **environ;

namespace {

// What one finished child process left behind, with the two streams kept apart so that a test can
// tell a message on standard error from one on standard output.
struct Result {
  std::string out, err;
  // Stays -1 when the child could not be started. No case expects that value, so such a run cannot
  // pass for a normal exit.
  int status = -1;
};

using test_files::slurp;

// Gives each test a directory of its own, so tests running at the same time in separate processes
// do not overwrite each other's scenario or output. Several run() calls within one test share that
// directory and replace these files in turn.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tarvo-tools-XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no program is started
    // without a directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Results are ignored because a test that never reached run() has none of these files.
    for (char const *f : {"/scenario.json", "/out", "/err"}) unlink((dir_ + f).c_str());
    // rmdir removes an empty directory only. A test that puts anything else in dir_ has to delete
    // it before it ends, as the plmake and plshow round trip does.
    rmdir(dir_.c_str());
  }

  // Runs tool (a path) with args against the device described by the JSON text.
  Result run(std::string const &scenario, std::string const &tool,
             std::vector<std::string> const &args) {
    std::string const file = dir_ + "/scenario.json";
    // O_TRUNC matters for a second run() in the same test: without it a shorter scenario would
    // keep the tail of the longer one and no longer be valid JSON.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // A short write counts as a failure too, since the child would then read a cut-off scenario.
    EXPECT_EQ(write(fd, scenario.data(), scenario.size()), static_cast<ssize_t>(scenario.size()));
    close(fd);

    // Through sh, so that the wrapper needs no execute bit.
    std::vector<std::string> argv = {"/bin/sh", TARVO_VUSB_RUN, file, "--", tool};
    // The tool's own arguments follow its path unchanged. No shell parses them again here, so a
    // caller does not quote them.
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    // These pointers refer to the characters inside argv's strings. Adding to argv after this loop
    // could move the strings and leave cargv dangling, so argv must be complete by now.
    for (std::string &a : argv) cargv.push_back(&a[0]);
    // The argument array has to end in a null pointer; that is how the new process finds its
    // length.
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An empty standard input keeps a program from waiting for keys or taking input meant for the
    // test runner.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files rather than pipes, so the parent can simply wait: a child that prints a
    // lot never blocks on a full pipe that nobody is reading.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Result r;
    // posix_spawn does no PATH search, which suits the absolute /bin/sh. It returns the error
    // number itself, so rc is compared with 0 and errno is not consulted. Passing environ hands
    // the test's own environment to the child.
    int const rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    // Without a child there is nothing to wait for, and waitpid with pid still 0 would wait for
    // any child of this process group.
    if (rc != 0) return r;
    int status = 0;
    // The wait has to come before the files are read; otherwise the comparison could see half of
    // the output.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Follows the shell's convention: exit(1) gives 1, while death by signal 11 gives 128 + 11 =
    // 139, so a crash differs from the 0 and 1 that the cases expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(dir_ + "/out");
    r.err = slurp(dir_ + "/err");
    return r;
  }

  std::string dir_;
};

// Expected at the start of standard output in every case, wrong arguments and missing devices
// included. A change of version number therefore needs an edit here and not in the tables.
std::string const kBanner = "tarvo version: 0.3.5\n\n";
// Follows the banner when foldersweep runs without -d, and is absent from the expected text once
// -d is given.
std::string const kDummy =
    "This is a dummy run. No folders will be deleted.\n"
    "To delete folders, use the '-d' option.\n";

// One device with the given objects (a JSON array) and optional faults.
std::string device(std::string const &objects, std::string const &faults = "[]") {
  // Both arguments are pasted in as they are, so each must be a complete JSON array. For example,
  // device("[]") gives {"devices": [{"objects": [], "faults": []}]}.
  return R"({"devices": [{"objects": )" + objects + R"(, "faults": )" + faults + "}]}";
}

// Root: an empty folder A (1), a folder Music (2) holding a track (3).
std::string const kOneEmpty = device(R"([
  {"handle": 1, "name": "A", "format": "folder"},
  {"handle": 2, "name": "Music", "format": "folder", "children": [
    {"handle": 3, "name": "x.mp3", "format": "mp3", "size": 10}]}])");

// Has no exit status field because foldersweep is expected to exit with 0 in each case, even when
// a delete is refused or no device is found. The text on standard output is what tells the
// outcomes apart.
struct SweepCase {
  char const *name;
  std::string scenario;
  std::vector<std::string> args;
  std::string out;
  bool stderr_empty;
};

// Takes run() from ToolsTest and GetParam() from WithParamInterface. TestWithParam would not do
// here, since it derives from ::testing::Test as well and would bring in a second copy of that
// base.
class FoldersweepTest : public ToolsTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(FoldersweepTest, PrintsAndExitsAsExpected) {
  SweepCase const &c = GetParam();
  Result const r = run(c.scenario, FOLDERSWEEP, c.args);
  // Standard error is added to the failure message, as it is the likeliest place to find why a run
  // ended badly.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, c.out);
  // The table records only whether standard error has text, which leaves the wording of getopt's
  // complaint out of the comparison. The false branch still catches a failure that goes
  // unreported.
  if (c.stderr_empty) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err, "");
  }
}

// Each run starts from the scenario text, so deletions do not carry over: nested_second_run spells
// out what the first run would have left. In walk_order, folders 1 and 3 hold other folders and
// are not reported, which leaves 2, 4 and 5. A fault with "skip": 1 lets the first matching
// operation through and hits the next one. The first member of each case becomes part of the
// test's name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, FoldersweepTest,
    ::testing::Values(
        SweepCase{"dry_run", kOneEmpty, {}, kBanner + kDummy + "empty folder 1 (A)\nOK.\n", true},
        SweepCase{"delete", kOneEmpty, {"-d"}, kBanner + "empty folder 1 (A)\nOK.\n", true},
        SweepCase{
            "delete_twice", kOneEmpty, {"-d", "-d"}, kBanner + "empty folder 1 (A)\nOK.\n", true},
        // getopt complains about -x on standard error; the run stays a dry run.
        SweepCase{"unknown_option",
                  kOneEmpty,
                  {"-x"},
                  kBanner + kDummy + "empty folder 1 (A)\nOK.\n",
                  false},
        // Only the inner folder is empty now; the outer one is found by a later run.
        SweepCase{"nested_first_run",
                  device(R"([{"handle": 1, "name": "A", "format": "folder", "children": [
                      {"handle": 2, "name": "B", "format": "folder"}]}])"),
                  {"-d"},
                  kBanner + "empty folder 2 (B)\nOK.\n",
                  true},
        SweepCase{"nested_second_run",
                  device(R"([{"handle": 1, "name": "A", "format": "folder"}])"),
                  {"-d"},
                  kBanner + "empty folder 1 (A)\nOK.\n",
                  true},
        // The file listing holds every object but folders, playlists too: a folder holding
        // only a playlist is not empty, and deleting it would take the playlist with it.
        SweepCase{"playlist_only",
                  device(R"([
                    {"handle": 1, "name": "Music", "format": "folder", "children": [
                      {"handle": 2, "name": "x.mp3", "format": "mp3", "size": 10}]},
                    {"handle": 3, "name": "Playlists", "format": "folder", "children": [
                      {"handle": 4, "name": "mix.pla", "format": "playlist",
                       "references": [2]}]}])"),
                  {},
                  kBanner + kDummy + "OK.\n",
                  true},
        SweepCase{"delete_refused",
                  device(R"([{"handle": 1, "name": "A", "format": "folder"}])",
                         R"([{"action": "refuse", "operation": "0x100b", "code": "0x2002"}])"),
                  {"-d"},
                  kBanner + "empty folder 1 (A)\nCouldn't delete folder 1\nOK.\n",
                  false},
        // Each folder before its subtree, the subtree before the next sibling.
        SweepCase{
            "walk_order",
            device(R"([
                    {"handle": 1, "name": "A", "format": "folder", "children": [
                      {"handle": 2, "name": "B", "format": "folder"},
                      {"handle": 3, "name": "C", "format": "folder", "children": [
                        {"handle": 4, "name": "D", "format": "folder"}]}]},
                    {"handle": 5, "name": "E", "format": "folder"}])"),
            {},
            kBanner + kDummy + "empty folder 2 (B)\nempty folder 4 (D)\nempty folder 5 (E)\nOK.\n",
            true},
        // Folder A's contents could not be listed at open; deleting it would delete them. The
        // listing asks for them again and finds B, and the run deletes nothing.
        SweepCase{"listing_incomplete",
                  device(R"([
                    {"handle": 1, "name": "A", "format": "folder", "children": [
                      {"handle": 2, "name": "B", "format": "folder", "children": [
                        {"handle": 3, "name": "x.mp3", "format": "mp3", "size": 10}]}]}])",
                         R"([{"action": "refuse", "operation": "0x9805", "always": true},
                             {"action": "refuse", "operation": "0x1007", "skip": 1}])"),
                  {"-d"},
                  kBanner + "The device could not list all of its objects; no folders will be "
                            "deleted.\nOK.\n",
                  false},
        // An empty data phase for Music's handles is no empty folder: deleting "Music" would
        // delete its album and tracks. The listing asks for them again and finds the album.
        SweepCase{"empty_handle_list",
                  device(R"([
                    {"handle": 1, "name": "Music", "format": "folder", "children": [
                      {"handle": 2, "name": "Album", "format": "folder", "children": [
                        {"handle": 3, "name": "x.mp3", "format": "mp3", "size": 10}]}]}])",
                         R"([{"action": "refuse", "operation": "0x9805", "always": true},
                             {"action": "malformed", "operation": "0x1007", "skip": 1,
                              "payload": ""}])"),
                  {"-d"},
                  kBanner + "The device could not list all of its objects; no folders will be "
                            "deleted.\nOK.\n",
                  false},
        // Before a delete the device is asked once more; a folder it cannot vouch for stays.
        SweepCase{"recheck_refused",
                  device(R"([{"handle": 1, "name": "A", "format": "folder"}])",
                         R"([{"action": "refuse", "operation": "0x1007", "code": "0x2002"}])"),
                  {"-d"},
                  kBanner + "empty folder 1 (A)\nFolder 1 is not known to be empty; not "
                            "deleted\nOK.\n",
                  false},
        SweepCase{"no_folders",
                  device(R"([{"handle": 1, "name": "x.mp3", "format": "mp3", "size": 1}])"),
                  {},
                  kBanner + kDummy + "No folders found\nOK.\n",
                  true},
        SweepCase{"no_device", R"({"devices": []})", {"-d"}, kBanner + "No devices.\n", true}),
    [](auto const &info) { return std::string(info.param.name); });

// Uses the same device and fault as the delete_refused case, but pins the full text. The fault's
// code 0x2002 comes back in hexadecimal without its prefix, and a second entry with the lookup
// hint follows it.
TEST_F(ToolsTest, FoldersweepDumpsTheErrorStackOfAFailedDelete) {
  Result const r = run(device(R"([{"handle": 1, "name": "A", "format": "folder"}])",
                              R"([{"action": "refuse", "operation": "0x100b", "code": "0x2002"}])"),
                       FOLDERSWEEP, {"-d"});
  EXPECT_EQ(r.err,
            "Error 2: PTP Layer error 2002: TARVO_Delete_Object(): could not delete object.\n"
            "Error 2: (Look this up in ptp.h for an explanation.)\n");
}

// Here the exit status and both streams are compared exactly, because wrong arguments end with
// status 1 and a message on standard error.
struct ProbeCase {
  char const *name;
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

// All cases share one device, so a case differs from the others in its arguments and expected
// results alone.
class TrackprobeTest : public ToolsTest, public ::testing::WithParamInterface<ProbeCase> {};

// A folder (1) holding a track (2), and a playlist (3) of it.
std::string const kProbeDevice = device(R"([
  {"handle": 1, "name": "Music", "format": "folder", "children": [
    {"handle": 2, "name": "x.mp3", "format": "mp3", "size": 10}]},
  {"handle": 3, "name": "mix.pla", "format": "playlist", "references": [2]}])");

TEST_P(TrackprobeTest, PrintsAndExitsAsExpected) {
  ProbeCase const &c = GetParam();
  Result const r = run(kProbeDevice, TRACKPROBE, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// An absent object is an answer and not a failure: it prints "No" with status 0, so a calling
// script has to read the output. Status 1 is kept for arguments that are unusable. Those cases
// print the banner but no "OK.", and "12abc" is rejected whole instead of being read as 12.
INSTANTIATE_TEST_SUITE_P(
    Runs, TrackprobeTest,
    ::testing::Values(
        ProbeCase{"track", {"2"}, 0, kBanner + "Yes\nOK.\n", ""},
        ProbeCase{"folder", {"1"}, 0, kBanner + "Yes\nOK.\n", ""},
        ProbeCase{"playlist", {"3"}, 0, kBanner + "Yes\nOK.\n", ""},
        ProbeCase{"absent", {"99"}, 0, kBanner + "No\nOK.\n", ""},
        ProbeCase{"no_argument", {}, 1, kBanner, "trackprobe <trackid>\n"},
        ProbeCase{"two_arguments", {"1", "2"}, 1, kBanner, "trackprobe <trackid>\n"},
        ProbeCase{"trailing", {"12abc"}, 1, kBanner, "illegal value 12abc\n"},
        ProbeCase{"zero", {"0"}, 1, kBanner, "bad song id 0\n"},
        // 2^32 + 2 would otherwise be probed as object 2.
        ProbeCase{"beyond_32_bits", {"4294967298"}, 1, kBanner, "illegal value 4294967298\n"}),
    [](auto const &info) { return std::string(info.param.name); });

// A missing device is not treated as an error: the status is 0, the advice goes to standard
// output, and no closing "OK." follows.
TEST_F(ToolsTest, TrackprobeWithoutDevice) {
  Result const r = run(R"({"devices": []})", TRACKPROBE, {"2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "No devices. Connect/replug device and try again.\n");
}

// ---- plmake and plshow ----

std::string const kUsage = "Usage: plmake -i <fileid/trackid> -n <playlistname>\n";

// Tracks 15 and 16 in Music (1), a Playlists folder (2). The device refuses references to
// objects it does not have, so a created playlist shows which IDs arrived.
std::string const kPlDevice = device(R"([
  {"handle": 1, "name": "Music", "format": "folder", "children": [
    {"handle": 15, "name": "a.mp3", "format": "mp3", "size": 10, "title": "A", "artist": "X"},
    {"handle": 16, "name": "b.mp3", "format": "mp3", "size": 10, "title": "B", "artist": "Y"}]},
  {"handle": 2, "name": "Playlists", "format": "folder"}])");

// Carries its own scenario, unlike the trackprobe cases, because one case needs a bus without
// devices.
struct PlmakeCase {
  char const *name;
  std::string scenario;
  std::vector<std::string> args;
  int status;
  std::string out;
  bool stderr_empty;
};

class PlmakeTest : public ToolsTest, public ::testing::WithParamInterface<PlmakeCase> {};

TEST_P(PlmakeTest, PrintsAndExitsAsExpected) {
  PlmakeCase const &c = GetParam();
  Result const r = run(c.scenario, PLMAKE, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  // As with foldersweep, the table says only whether something was reported; the exact error stack
  // has a test of its own.
  if (c.stderr_empty) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err, "");
  }
}

// The new playlist gets ID 17, one above the highest handle, 16, in kPlDevice. Two cases can both
// expect 17 because each run starts with a fresh device. plmake exits with 0 throughout, and its
// usage text goes to standard output, where trackprobe puts its own on standard error. In the help
// case -h wins although a name and a track are given too, so nothing is created.
INSTANTIATE_TEST_SUITE_P(
    Runs, PlmakeTest,
    ::testing::Values(
        // 0x10 is 16 and 017 is 15: references to anything else are refused by this device.
        PlmakeCase{"created",
                   kPlDevice,
                   {"-i", "0x10", "-i", "017", "-n", "Mix"},
                   0,
                   kBanner + "Created new playlist: 17\nOK.\n",
                   true},
        PlmakeCase{"last_name_wins",
                   kPlDevice,
                   {"-n", "A", "-i", "15", "-n", "B"},
                   0,
                   kBanner + "Created new playlist: 17\nOK.\n",
                   true},
        PlmakeCase{"unknown_track",
                   kPlDevice,
                   {"-i", "99", "-n", "Mix"},
                   0,
                   kBanner + "Couldn't create playlist object\nOK.\n",
                   false},
        PlmakeCase{"no_name",
                   kPlDevice,
                   {"-i", "15"},
                   0,
                   kBanner + "You need to supply a playlist name.\n" + kUsage,
                   true},
        // The name is looked for first.
        PlmakeCase{"nothing",
                   kPlDevice,
                   {},
                   0,
                   kBanner + "You need to supply a playlist name.\n" + kUsage,
                   true},
        PlmakeCase{"no_tracks",
                   kPlDevice,
                   {"-n", "Mix"},
                   0,
                   kBanner + "You need to supply one or more track IDs\n" + kUsage,
                   true},
        PlmakeCase{"help", kPlDevice, {"-h", "-n", "Mix", "-i", "15"}, 0, kBanner + kUsage, true},
        // getopt complains about -x on standard error.
        PlmakeCase{"unknown_option", kPlDevice, {"-x"}, 0, kBanner + kUsage, false},
        PlmakeCase{"no_device",
                   R"({"devices": []})",
                   {"-n", "Mix", "-i", "15"},
                   0,
                   kBanner + "No devices.\n",
                   true}),
    [](auto const &info) { return std::string(info.param.name); });

// The track exists here, so the failure comes from the refused operation and not from a bad
// reference. The fault names no code, and the expected 2002 shows what a refusal answers by
// default. "always" keeps it in force, so a repeated attempt would be refused as well.
TEST_F(ToolsTest, PlmakeDumpsTheErrorStackOfAFailedCreation) {
  Result const r = run(device(R"([{"handle": 15, "name": "a.mp3", "format": "mp3", "size": 1}])",
                              R"([{"action": "refuse", "operation": "0x9808", "always": true}])"),
                       PLMAKE, {"-n", "Mix", "-i", "15"});
  EXPECT_EQ(r.status, 0);
  // Standard output says only that creation failed and still ends in "OK."; the reason is found on
  // standard error alone.
  EXPECT_EQ(r.out, kBanner + "Couldn't create playlist object\nOK.\n");
  EXPECT_EQ(r.err,
            "Error 2: PTP Layer error 2002: create_new_abstract_list(): Could not send object "
            "property list.\n"
            "Error 2: (Look this up in ptp.h for an explanation.)\n");
}

// Both streams are compared exactly, which is possible because no case here makes the C library
// print a message.
struct PlshowCase {
  char const *name;
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

class PlshowTest : public ToolsTest, public ::testing::WithParamInterface<PlshowCase> {};

// Tracks 15 and 16, a playlist (20) of 16, a track that is gone (99) and 15, and an empty one
// (21).
std::string const kShowDevice = device(R"([
  {"handle": 1, "name": "Music", "format": "folder", "children": [
    {"handle": 15, "name": "a.mp3", "format": "mp3", "size": 10, "title": "A", "artist": "X"},
    {"handle": 16, "name": "b.mp3", "format": "mp3", "size": 10, "title": "B"}]},
  {"handle": 20, "name": "mix.pla", "format": "playlist", "references": [16, 99, 15]},
  {"handle": 21, "name": "empty.pla", "format": "playlist"}])");

TEST_P(PlshowTest, PrintsAndExitsAsExpected) {
  PlshowCase const &c = GetParam();
  Result const r = run(kShowDevice, PLSHOW, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// The playlist is shown in stored order, 16, 99, 15. The lost track 99 keeps its place and counts
// towards the 3 items, and track 16, which has no artist, prints "(null)". An ID that exists but
// is no playlist gives neither a count nor a message. 4294967316 is 2^32 + 20, so cutting it to 32
// bits would show playlist 20 instead of rejecting the argument.
INSTANTIATE_TEST_SUITE_P(
    Runs, PlshowTest,
    ::testing::Values(
        PlshowCase{"playlist",
                   {"20"},
                   0,
                   kBanner + "Number of items: 3\n   16: (null) - B\n"
                             "   99: INVALID TRACK REFERENCE!\n   15: X - A\nOK.\n",
                   ""},
        PlshowCase{"empty", {"21"}, 0, kBanner + "Number of items: 0\nOK.\n", ""},
        PlshowCase{"not_a_playlist", {"15"}, 0, kBanner + "OK.\n", ""},
        PlshowCase{"no_argument", {}, 1, kBanner, "Just a playlist ID is required\n"},
        PlshowCase{"two_arguments", {"20", "21"}, 1, kBanner, "Just a playlist ID is required\n"},
        PlshowCase{"trailing", {"12abc"}, 1, kBanner, "illegal value 12abc\n"},
        PlshowCase{"zero", {"0"}, 1, kBanner, "bad playlist id 0\n"},
        PlshowCase{"beyond_32_bits", {"4294967316"}, 1, kBanner, "illegal value 4294967316\n"}),
    [](auto const &info) { return std::string(info.param.name); });

// On a device whose storage lives in a folder, what plmake made is there for plshow: the IDs
// arrive converted and in command-line order.
TEST_F(ToolsTest, PlmakeSendsTheTracksInOrderForPlshowToFind) {
  // Lies inside the test's directory but is not among the files TearDown removes, so this test has
  // to delete it.
  std::string const store = dir_ + "/internal";
  // The same text serves both runs. It lists no playlist, so plshow can find one only through what
  // the first run left in the folder.
  std::string const scenario =
      R"({"devices": [{"storages": [{"id": "0x00010001", "folder": ")" + store + R"(", "objects": [
    {"handle": 15, "name": "a.mp3", "format": "mp3", "size": 10, "title": "A", "artist": "X"},
    {"handle": 16, "name": "b.mp3", "format": "mp3", "size": 10, "title": "B", "artist": "Y"},
    {"handle": 2, "name": "Playlists", "format": "folder"}]}]}]})";
  // The arguments stand for 16, 15 and 16. The order is not ascending and one track is repeated,
  // so sorting the IDs or dropping duplicates would change the result.
  Result const made = run(scenario, PLMAKE, {"-i", "0x10", "-i", "017", "-i", "16", "-n", "Mix"});
  // The next run relies on this ID: with 15 and 16 taken, the new playlist becomes 17.
  EXPECT_EQ(made.out, kBanner + "Created new playlist: 17\nOK.\n") << made.err;
  // This call rewrites the scenario file and both output files, but leaves the store folder alone.
  // The first run's output is already held in made.
  Result const shown = run(scenario, PLSHOW, {"17"});
  EXPECT_EQ(shown.status, 0);
  // Three items, with 16 at both ends, show that the octal and hexadecimal IDs were converted and
  // that the repeated track was kept.
  EXPECT_EQ(shown.out,
            kBanner + "Number of items: 3\n   16: Y - B\n   15: X - A\n   16: Y - B\nOK.\n")
      << shown.err;
  // The device's state is kept in a file beside the folder, so both have to go before TearDown can
  // remove the directory. The checks above are not fatal, so this clean-up runs even when one of
  // them fails.
  std::string const rm = "rm -rf '" + store + "' '" + store + ".vusb-state.json'";
  EXPECT_EQ(system(rm.c_str()), 0);
}

// Expects the same advice and status 0 as trackprobe gives without a device, where foldersweep and
// plmake print the shorter "No devices."
TEST_F(ToolsTest, PlshowWithoutDevice) {
  Result const r = run(R"({"devices": []})", PLSHOW, {"20"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "No devices. Connect/replug device and try again.\n");
}

}  // namespace
