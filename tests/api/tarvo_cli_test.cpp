// The tarvo command as built, run against scenarios of the virtual device through
// tarvo-vusb-run: every subcommand's main paths and failures, paths with spaces, non-ASCII and
// duplicate names, JSON read back, the progress bar on a terminal and not on a pipe, and
// Ctrl-C during a transfer.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "hostile_names.h"
#include "tool_runner.h"

namespace {

using json = nlohmann::json;
using tool_runner::Result;
using tool_runner::TempDir;

// Two storages. Internal: Music (folder "Nordlys" with two tracks, "Ærø Sånger" with a track),
// two files named "dup.txt", a text file with spaces; Card: Backup with one file.
std::string const kPlayer = R"({"devices": [{
  "device_info": {"manufacturer": "Tarvo", "model": "Test Player", "device_version": "2.0",
                  "serial": "TP-42"},
  "friendly_name": "Kitchen", "battery": {"max": 4, "level": 3},
  "storages": [
    {"id": "0x00010001", "description": "Internal", "capacity": 1073741824},
    {"id": "0x00020001", "description": "Card", "capacity": 536870912}],
  "objects": [
    {"handle": 1, "name": "Music", "format": "folder", "children": [
      {"handle": 2, "name": "Nordlys", "format": "folder", "children": [
        {"handle": 3, "name": "01 Polar Night.mp3", "format": "mp3",
         "content": {"text": "polar night bytes"}, "title": "Polar Night", "artist": "Nordlys",
         "album": "Kalde Netter", "track": 1, "duration": 241000},
        {"handle": 4, "name": "02 Aurora.mp3", "format": "mp3", "size": 3000,
         "title": "Aurora", "artist": "Nordlys", "track": 2, "duration": 62000}]},
      {"handle": 5, "name": "Ærø Sånger", "format": "folder", "children": [
        {"handle": 6, "name": "Vise.mp3", "format": "mp3", "content": {"text": "vise"},
         "title": "Vise", "artist": "Øre"}]}]},
    {"handle": 7, "name": "dup.txt", "format": "text", "content": {"text": "first"}},
    {"handle": 8, "name": "dup.txt", "format": "text", "content": {"text": "second"}},
    {"handle": 9, "name": "read me.txt", "format": "text", "content": {"text": "hello\n"}},
    {"handle": 10, "name": "Empty", "format": "folder"},
    {"handle": 20, "name": "Backup", "format": "folder", "storage": "0x00020001",
     "children": [
       {"handle": 21, "name": "old.mp3", "format": "mp3", "content": {"hex": "00ff10"}}]}]}]})";

// One storage, whose top is "/".
std::string const kSmall = R"({"devices": [{
  "storages": [{"id": "0x00010001", "description": "Only", "capacity": 1048576}],
  "objects": [
    {"handle": 1, "name": "Music", "format": "folder", "children": [
      {"handle": 2, "name": "a.mp3", "format": "mp3", "content": {"text": "aaa"}}]},
    {"handle": 3, "name": "notes.txt", "format": "text", "content": {"text": "notes"}}]}]})";

// An empty bus. The subcommands run against it (ls, info, devices) end with status 2, apart from
// the 3 used for operations that fail on a device that was found.
std::string const kNoDevice = R"({"devices": []})";

// A device that refuses the whole-device property list, as umtp-responder does, with no track,
// playlist or album: it is walked folder by folder, and the lists are empty.
std::string const kNoWholeList = R"({"devices": [{
  "quirks": {"proplist_all_refused": true, "proplist_all_refused_code": "0x2009"},
  "objects": [{"handle": 1, "name": "notes.txt", "format": "text", "content": {"text": "n"}}]}]})";

// Two tracks, a playlist of both (one reference to an object that is no track) and an album.
std::string const kLists = R"({"devices": [{"objects": [
  {"handle": 1, "name": "a.mp3", "format": "mp3", "size": 10, "title": "Alpha", "artist": "Ann"},
  {"handle": 2, "name": "b.mp3", "format": "mp3", "size": 10, "title": "Beta"},
  {"handle": 3, "name": "notes.txt", "format": "text", "content": {"text": "n"}},
  {"handle": 4, "name": "Mix.pla", "format": "playlist", "title": "Mix",
   "references": [2, 1, 3]},
  {"handle": 5, "name": "Best.alb", "format": "album", "title": "Best", "artist": "Ann",
   "references": [1]}]}]})";

// Every folder listing after the first (the top's, read at open) is refused: only what lies on
// the way to a path is read, so paths outside Music still work.
std::string const kMusicUnreadable = R"({"devices": [{"objects": [
  {"handle": 1, "name": "Music", "format": "folder", "children": [
    {"handle": 2, "name": "a.mp3", "format": "mp3", "content": {"text": "aaa"}}]},
  {"handle": 3, "name": "readme.txt", "format": "text", "content": {"text": "hi"}}],
  "faults": [{"action": "refuse", "operation": "0x1007", "skip": 1, "always": true}]}]})";

// Shared ground for the tests in this file: a scenario text goes into a file, and the tool is
// started on it as a separate process. Nothing is kept between two runs except what lies on disk,
// so a test that wants one run to see an earlier run's changes must use a scenario with a backing
// folder (see backed).
class TarvoCliTest : public ::testing::Test {
 protected:
  // Runs tarvo with args against the scenario text, on pipes.
  Result tarvo(std::string const &scenario, std::vector<std::string> const &args,
               std::string const &cwd = "") {
    // Each run overwrites the same scenario file, which works because the runs of a test follow
    // one another. Two runs at once in one fixture would read each other's scenario.
    std::string const file = dir_ / "scenario.json";
    tool_runner::spit(file, scenario);
    // Standard input is /dev/null, so the tool can't wait for a keyboard. Output and errors come
    // back separately in Result, which lets tests check that one of them is empty.
    return tool_runner::run_piped(dir_.path(), tool_runner::under_vusb(file, TARVO_CLI, args),
                                  "/dev/null", cwd);
  }
  // Only prepares the scenario and the command line; nothing is started here. The caller hands the
  // result to run_on_terminal, where it can also pass a text to wait for and an action to take on
  // the process.
  std::vector<std::string> on_terminal(std::string const &scenario,
                                       std::vector<std::string> const &args) {
    std::string const file = dir_ / "scenario.json";
    tool_runner::spit(file, scenario);
    return tool_runner::under_vusb(file, TARVO_CLI, args);
  }

  // GoogleTest builds a new fixture for each test, so this directory is not shared between tests.
  // Backing folders of virtual devices go here too, and must outlast all the runs of their test.
  TempDir dir_;
};

// One run of the tool and what it must give back. The rows of the tables below fill the members by
// position, so a new member belongs at the end and needs a default, as out_has has.
struct Case {
  // Becomes part of the GoogleTest test name: use letters, digits and underscores, and no name
  // twice within one suite.
  char const *name;
  std::string scenario;
  std::vector<std::string> args;
  int status;
  std::string out;  // expected standard output exactly, unless out_has is set
  // A part of the expected standard error. Empty is not "don't care": it demands that nothing at
  // all was written there.
  std::string err_has;
  // Set for output that is long or has parts a test shouldn't pin down, such as the exact free
  // space in info or the text after the bus and device number in devices.
  bool out_has = false;
};

// The fixture's way of running the tool joined with a table row as parameter, so that a new case
// needs a row and no code.
class TarvoRunTest : public TarvoCliTest, public ::testing::WithParamInterface<Case> {};

// The three checks are EXPECTs, so a wrong status doesn't hide what is wrong with the output or
// the error text.
TEST_P(TarvoRunTest, PrintsAndExitsAsExpected) {
  Case const &c = GetParam();
  Result const r = tarvo(c.scenario, c.args);
  // Both streams are printed on a mismatch, since the reason for an unexpected status is often in
  // the error text.
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (c.out_has) {
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out, c.out);
  }
  // A case that should succeed silently thus also fails when the tool prints a stray warning.
  if (c.err_has.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Listing, TarvoRunTest,
    ::testing::Values(
        Case{"top_shows_storages", kPlayer, {"ls"}, 0, "Internal/\nCard/\n", ""},
        Case{
            "storage_folder", kPlayer, {"ls", "/Internal/Music"}, 0, "Nordlys/\nÆrø Sånger/\n", ""},
        // Both objects of one name are shown, each with the ID that reaches it.
        Case{"duplicates_show_ids",
             kPlayer,
             {"ls", "/Internal"},
             0,
             "Music/\ndup.txt  [id:7]\ndup.txt  [id:8]\nread me.txt\nEmpty/\n",
             ""},
        Case{"long",
             kPlayer,
             {"ls", "-l", "/Internal/Music/Nordlys"},
             0,
             "file               17  -                 id:3          01 Polar Night.mp3\n"
             "file             3000  -                 id:4          02 Aurora.mp3\n",
             ""},
        Case{"non_ascii_path", kPlayer, {"ls", "/Internal/Music/Ærø Sånger"}, 0, "Vise.mp3\n", ""},
        Case{"by_id", kPlayer, {"ls", "id:2"}, 0, "01 Polar Night.mp3\n02 Aurora.mp3\n", ""},
        Case{"recursive",
             kPlayer,
             {"ls", "-R", "/Card"},
             0,
             "/Card:\nBackup/\n\n/Card/Backup:\nold.mp3\n",
             ""},
        Case{"one_storage_top", kSmall, {"ls"}, 0, "Music/\nnotes.txt\n", ""},
        // The storage may still be named on a one-storage device.
        Case{"one_storage_named", kSmall, {"ls", "/Only/Music"}, 0, "a.mp3\n", ""},
        Case{"empty_folder", kPlayer, {"ls", "/Internal/Empty"}, 0, "", ""},
        Case{"tree", kSmall, {"tree"}, 0, "/\n|-- Music/\n|   `-- a.mp3\n`-- notes.txt\n", ""},
        Case{"tracks",
             kPlayer,
             {"tracks"},
             0,
             "id:3        4:01  Nordlys               Polar Night               Kalde Netter\n",
             "",
             true},
        Case{"info",
             kPlayer,
             {"info"},
             0,
             "Model:         Test Player\nSerial number: TP-42\nVersion:       2.0\n"
             "Name:          Kitchen\nBattery:       75%\nStorages:\n"
             "  Internal             1.0 GiB of 1.0 GiB free",
             "",
             true},
        Case{"devices", kPlayer, {"devices"}, 0, "001:002  ", "", true},
        // Named as the device names itself, not as the device table does.
        Case{"devices_named_as_they_report",
             kPlayer,
             {"devices"},
             0,
             "  Tarvo Test Player \"Kitchen\"\n",
             "",
             true},
        // Storages are found whatever the case of their names, where that is unambiguous.
        Case{"storage_name_in_any_case",
             kPlayer,
             {"ls", "/CARD/backup"},
             3,
             "",
             "no 'backup' in /Card"},
        Case{"storage_name_folded", kPlayer, {"ls", "/card"}, 0, "Backup/\n", ""},
        // -h is ls(1)'s human sizes; help stays --help.
        Case{"long_human",
             kPlayer,
             {"ls", "-lh", "/Internal/Music/Nordlys"},
             0,
             "file               17  -                 id:3          01 Polar Night.mp3\n"
             "file             3.0K  -                 id:4          02 Aurora.mp3\n",
             ""},
        Case{"long_human_storages",
             kPlayer,
             {"ls", "-lh", "/"},
             0,
             "storage          1.0G                    0x00010001    Internal/\n"
             "storage          512M                    0x00020001    Card/\n",
             ""},
        Case{"playlists",
             kLists,
             {"playlists"},
             0,
             "id:4       Mix (3 tracks)\n    id:2       Beta\n    id:1       Ann - Alpha\n"
             "    id:3       (not a track on the device)\n",
             ""},
        Case{"albums",
             kLists,
             {"albums"},
             0,
             "id:5       Best by Ann (1 tracks)\n    id:1       Ann - Alpha\n",
             ""},
        Case{"no_playlists", kSmall, {"playlists"}, 0, "", ""},
        Case{"no_tracks_walked", kNoWholeList, {"tracks"}, 0, "", ""},
        Case{"no_playlists_walked", kNoWholeList, {"playlists"}, 0, "", ""},
        Case{"no_albums_walked", kNoWholeList, {"albums", "--json"}, 0, "[]\n", ""},
        Case{"cat", kPlayer, {"cat", "/Internal/read me.txt", "id:8"}, 0, "hello\nsecond", ""},
        Case{"cat_bytes",
             kPlayer,
             {"cat", "/Card/Backup/old.mp3"},
             0,
             std::string("\0\xff\x10", 3),
             ""}),
    [](auto const &info) { return std::string(info.param.name); });

// The status tells scripts the kind of failure: 1 for a wrong command line, 2 when no matching
// device is found, 3 when the device was opened but the request failed. A few rows with status 0
// sit here as counterparts, such as the right serial number beside a wrong one. In
// folders_read_as_reached, id:2 lies in the unreadable Music folder but is still reached by its
// ID, so "hi" and "aaa" are printed together. A refusal without a code of its own shows as 2002,
// as in unreadable_folder.
INSTANTIATE_TEST_SUITE_P(
    Failures, TarvoRunTest,
    ::testing::Values(
        Case{"unknown_path",
             kPlayer,
             {"ls", "/Internal/Nothing"},
             3,
             "",
             "no 'Nothing' in /Internal"},
        Case{"unknown_storage", kPlayer, {"ls", "/Elsewhere"}, 3, "", "no 'Elsewhere' in /"},
        Case{"ambiguous", kPlayer, {"cat", "/Internal/dup.txt"}, 3, "", "ambiguous"},
        Case{"unknown_id", kPlayer, {"ls", "id:999"}, 3, "", "no object with ID 999"},
        Case{"bad_id", kPlayer, {"ls", "id:x"}, 3, "", "not an object ID"},
        Case{"below_a_file", kPlayer, {"ls", "/Internal/read me.txt/x"}, 3, "", "is not a folder"},
        Case{"get_folder", kPlayer, {"get", "/Internal/Music"}, 3, "", "is a folder (use -r"},
        Case{"cat_folder", kPlayer, {"cat", "/Internal/Music"}, 3, "", "is a folder"},
        Case{"rm_full_folder", kPlayer, {"rm", "/Internal/Music"}, 3, "", "not empty (use -r)"},
        Case{"rm_storage", kPlayer, {"rm", "-r", "/Card"}, 3, "", "a whole storage"},
        Case{"mkdir_exists", kPlayer, {"mkdir", "/Internal/Music"}, 3, "", "exists already"},
        Case{"mkdir_in_file", kPlayer, {"mkdir", "/Internal/read me.txt/x"}, 3, "", "not a folder"},
        Case{"mkdir_at_top", kPlayer, {"mkdir", "/Loose"}, 3, "", "inside a storage"},
        // The device refuses GetObject: its answer is shown from the error stack.
        Case{"refused_read",
             R"({"devices": [{"objects": [
               {"handle": 1, "name": "a.txt", "format": "text", "content": {"text": "a"}}],
               "faults": [{"action": "refuse", "operation": "0x1009", "code": "0x2002"}]}]})",
             {"cat", "/a.txt"},
             3,
             "",
             "  protocol: PTP Layer error 2002"},
        Case{"refused_delete",
             R"({"devices": [{"objects": [
               {"handle": 1, "name": "a.txt", "format": "text", "content": {"text": "a"}}],
               "faults": [{"action": "refuse", "operation": "0x100b", "code": "0x200f"}]}]})",
             {"rm", "/a.txt"},
             3,
             "",
             "could not delete '/a.txt'\n  protocol: PTP Layer error 200f"},
        Case{"folders_read_as_reached",
             kMusicUnreadable,
             {"cat", "/readme.txt", "id:2"},
             0,
             "hiaaa",
             ""},
        Case{"unreadable_folder",
             kMusicUnreadable,
             {"ls", "/Music"},
             3,
             "",
             "could not read the contents of '/Music'\n  protocol: PTP Layer error 2002"},
        Case{"no_device_ls", kNoDevice, {"ls"}, 2, "", "no device found"},
        Case{"no_device_info", kNoDevice, {"info"}, 2, "", "no device found"},
        Case{"no_device_devices", kNoDevice, {"devices"}, 2, "", "no device found"},
        Case{"no_device_at", kPlayer, {"-d", "9:9", "ls"}, 2, "", "no device at 9:9"},
        Case{"no_device_serial", kPlayer, {"--serial", "nope", "ls"}, 2, "", "serial number nope"},
        Case{"device_by_number", kPlayer, {"-d", "001:002", "ls"}, 0, "Internal/\nCard/\n", ""},
        Case{"device_by_serial", kPlayer, {"--serial", "TP-42", "ls"}, 0, "Internal/\nCard/\n", ""},
        Case{"bad_device_number", kPlayer, {"-d", "one", "ls"}, 1, "", "BUS:DEV"},
        Case{"no_subcommand", kPlayer, {}, 1, "", "subcommand"},
        Case{"unknown_subcommand",
             kPlayer,
             {"frobnicate"},
             1,
             "",
             "tarvo: 'frobnicate' is not a subcommand; see 'tarvo --help'"},
        Case{"unknown_after_options",
             kPlayer,
             {"-q", "--serial", "TP-42", "lss", "/"},
             1,
             "",
             "'lss' is not a subcommand"},
        Case{"missing_argument", kPlayer, {"cat"}, 1, "", "PATH is required"},
        Case{"help", kPlayer, {"--help"}, 0, "Subcommands:", "", true},
        Case{"subcommand_help", kPlayer, {"ls", "--help"}, 0, "long listing", "", true}),
    [](auto const &info) { return std::string(info.param.name); });

// ---- the library's own diagnostics ----

// A device missing from the library's device table, found by its interface name.
std::string const kUnknownDevice = R"({"devices": [{
  "usb": {"vendor_id": "0x1234", "product_id": "0x5678", "interface_name": "MTP"},
  "objects": [{"handle": 1, "name": "a.txt", "format": "text", "content": {"text": "a"}}]}]})";

TEST_F(TarvoCliTest, LibraryDiagnosticsOnlyWithVerbose) {
  Result const quiet = tarvo(kUnknownDevice, {"ls"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "a.txt\n");
  EXPECT_EQ(quiet.err, "");
  for (char const *flag : {"-v", "--verbose"}) {
    Result const verbose = tarvo(kUnknownDevice, {flag, "ls"});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, quiet.out);
    EXPECT_EQ(verbose.err,
              "Device 0 (VID=1234 and PID=5678) is UNKNOWN.\n"
              "Please report this VID/PID and the device model to the tarvo development team\n");
  }
  Result const version = tarvo(kUnknownDevice, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarvo " TARVO_VERSION_TEXT " (library " TARVO_VERSION_TEXT ")\n");
}

// ---- JSON for scripts ----

TEST_F(TarvoCliTest, JsonListingsParseBack) {
  // r and j are reused for every subcommand in this test. The status is asserted before each parse
  // of a successful run, so a failed run stops the test with its error text instead of a parse
  // exception.
  Result r = tarvo(kPlayer, {"ls", "--json", "/Internal"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  ASSERT_TRUE(j.is_array());
  // Music, the two dup.txt, "read me.txt" and Empty. The size is asserted because the indexes
  // below rely on it.
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[1]["name"], "dup.txt");
  // IDs are plain numbers in JSON, without the "id:" prefix of the text listing, and they are what
  // tells the two dup.txt apart.
  EXPECT_EQ(j[1]["id"], 7);
  EXPECT_EQ(j[2]["id"], 8);
  // "hello\n" is 6 bytes, counting the line end.
  EXPECT_EQ(j[3]["size"], 6);
  EXPECT_EQ(j[3]["path"], "/Internal/read me.txt");
  EXPECT_EQ(j[4]["type"], "folder");

  // Unlike ls, tree gives one object for the folder itself, with its contents nested under
  // "children" at each level.
  r = tarvo(kPlayer, {"tree", "--json", "/Internal/Music"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = json::parse(r.out);
  EXPECT_EQ(j["path"], "/Internal/Music");
  ASSERT_EQ(j["children"].size(), 2u);
  EXPECT_EQ(j["children"][1]["name"], "Ærø Sånger");
  EXPECT_EQ(j["children"][1]["children"][0]["name"], "Vise.mp3");

  r = tarvo(kPlayer, {"tracks", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = json::parse(r.out);
  std::set<std::string> titles;
  for (auto const &t : j) titles.insert(t["title"].get<std::string>());
  // The empty title belongs to old.mp3 on the card, which has no metadata: a track without a title
  // is still listed, with an empty string and not a missing key. Comparing sets leaves the order
  // of the tracks open, but the two checks below do need Polar Night first.
  EXPECT_EQ(titles, (std::set<std::string>{"Polar Night", "Aurora", "Vise", ""}));
  EXPECT_EQ(j[0]["artist"], "Nordlys");
  // The device's milliseconds unchanged, where the text listing shows 4:01.
  EXPECT_EQ(j[0]["duration_ms"], 241000);

  r = tarvo(kPlayer, {"info", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = json::parse(r.out);
  EXPECT_EQ(j["serial"], "TP-42");
  // Level 3 of a maximum of 4, already turned into a percentage.
  EXPECT_EQ(j["battery_percent"], 75);
  ASSERT_EQ(j["storages"].size(), 2u);
  EXPECT_EQ(j["storages"][1]["description"], "Card");
  // Bytes as a number, not the rounded GiB of the text output.
  EXPECT_EQ(j["storages"][1]["capacity"], 536870912);

  r = tarvo(kPlayer, {"devices", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = json::parse(r.out);
  ASSERT_EQ(j.size(), 1u);
  // The same bus that the text form prints as 001, here a number without padding.
  EXPECT_EQ(j[0]["bus"], 1);

  r = tarvo(kLists, {"playlists", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = json::parse(r.out);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["name"], "Mix");
  // The references come out as the device holds them, in playlist order and with object 3, which
  // the text form marks as not a track.
  EXPECT_EQ(j[0]["tracks"], json::parse("[2, 1, 3]"));

  r = tarvo(kLists, {"albums", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = json::parse(r.out);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["artist"], "Ann");
  EXPECT_EQ(j[0]["tracks"], json::parse("[1]"));

  r = tarvo(kNoDevice, {"devices", "--json"});
  EXPECT_EQ(r.status, 2);
  // With no device the status is 2, yet standard output is still an empty array, so a script can
  // parse it before looking at the status.
  EXPECT_EQ(json::parse(r.out), json::array());
}

// ---- copying out ----

TEST_F(TarvoCliTest, GetCopiesFilesAndFoldersByteExact) {
  TempDir local;
  Result r = tarvo(kPlayer, {"get", "/Internal/Music/Nordlys/01 Polar Night.mp3"}, local.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no bar on a pipe
  EXPECT_EQ(tool_runner::slurp(local / "01 Polar Night.mp3"), "polar night bytes");

  r = tarvo(kPlayer, {"get", "id:8", local / "renamed.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tool_runner::slurp(local / "renamed.txt"), "second");

  r = tarvo(kPlayer, {"get", "-r", "/Internal/Music", "/Card/Backup/old.mp3", local.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tool_runner::slurp(local / "Music/Ærø Sånger/Vise.mp3"), "vise");
  EXPECT_EQ(tool_runner::slurp(local / "Music/Nordlys/02 Aurora.mp3").size(), 3000u);
  EXPECT_EQ(tool_runner::slurp(local / "old.mp3"), std::string("\0\xff\x10", 3));

  // Several sources need a directory to go into.
  r = tarvo(kPlayer, {"get", "id:7", "id:8", local / "nowhere"});
  EXPECT_EQ(r.status, 1);

  // What is not a regular file is written into, not replaced, and keeps its time.
  struct stat before;
  ASSERT_EQ(stat("/dev/null", &before), 0);
  r = tarvo(kPlayer, {"get", "id:8", "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("replaced"), std::string::npos) << r.err;
  struct stat after;
  ASSERT_EQ(stat("/dev/null", &after), 0);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
}

// Names are the device's to choose: they never reach outside the destination directory.
TEST_F(TarvoCliTest, HostileNamesStayInsideTheDestination) {
  // Three kinds of bad name: one that is the parent directory itself, one with slashes that climb,
  // and one with a control character.
  std::string const scenario = R"({"devices": [{"objects": [
    {"handle": 1, "name": "..", "format": "folder", "children": [
      {"handle": 2, "name": "../../escaped.txt", "format": "text", "content": {"text": "x"}},
      {"handle": 3, "name": "a\u0001b", "format": "text", "content": {"text": "y"}}]}]}]})";
  TempDir local;
  // The destination is one level below local, so that a name climbing out of it would still land
  // where the test can look.
  ASSERT_EQ(mkdir((local / "in").c_str(), 0700), 0);
  Result const r = tarvo(scenario, {"get", "-r", "id:1", local / "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The folder ".." is stored as "_..", which no longer means the parent. In the file's name each
  // slash becomes an underscore, so "../../escaped.txt" turns into the single name
  // ".._.._escaped.txt".
  EXPECT_EQ(tool_runner::slurp(local / "in/_../.._.._escaped.txt"), "x");
  // The control character is replaced by an underscore as well.
  EXPECT_EQ(tool_runner::slurp(local / "in/_../a_b"), "y");
  // Where the file would land if only the folder's name were changed: from in/_.. the two steps up
  // lead to local.
  EXPECT_FALSE(tool_runner::exists(local / "escaped.txt"));
  EXPECT_FALSE(tool_runner::exists("/tmp/escaped.txt"));
}

// Every object gets a distinct local name that can be made, nothing overwrites anything, and
// what was renamed is listed, printed safely.
TEST_F(TarvoCliTest, HostileNamesBecomeDistinctLocalNames) {
  TempDir local;
  Result r = tarvo(hostile_names::kScenario, {"get", "-r", "/Hostile", local.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (auto const &f : hostile_names::kFiles)
    EXPECT_EQ(tool_runner::slurp(local / ("Hostile/" + f.first)), f.second) << f.first;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tarvo: 7 names were changed to make local names:\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  /Hostile/a/b.txt (id:3) -> " + local.path() + "/Hostile/a_b~3.txt\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  /Hostile/same.txt (id:6) -> " + local.path() + "/Hostile/same~6.txt\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  /Hostile/\\x1b[31mred\\x1b[0m.txt (id:8) -> "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  /Hostile/line1\\nfake.txt\\r (id:9) -> "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("replaced"), std::string::npos) << r.err;

  // Again into the same place: the same names, and the files there before are said to be
  // replaced.
  r = tarvo(hostile_names::kScenario, {"get", "-r", "/Hostile", local.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("tarvo: 10 files that were there before are replaced:\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  " + local.path() + "/Hostile/same~6.txt\n"), std::string::npos) << r.err;
  for (auto const &f : hostile_names::kFiles)
    EXPECT_EQ(tool_runner::slurp(local / ("Hostile/" + f.first)), f.second) << f.first;

  // Two sources of one name into one directory do not meet either.
  TempDir flat;
  r = tarvo(hostile_names::kScenario, {"get", "id:5", "id:6", flat.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tool_runner::slurp(flat / "same.txt"), "five");
  EXPECT_EQ(tool_runner::slurp(flat / "same~6.txt"), "six");
}

// How names meet and are cut: one folder per case, all copied in one run.
TEST_F(TarvoCliTest, LocalNamesAreCutAndTaggedByRule) {
  struct Object {
    uint32_t id;
    std::string name;
    bool folder;
  };
  struct Case {
    char const *what;
    std::vector<Object> objects;
    std::vector<std::string> local;  // in the order of objects
  };
  // A PTP string holds at most 254 characters; in UTF-8 they may take more than 255 bytes.
  std::string const a250(250, 'a');
  std::string o200;
  for (int i = 0; i < 200; i++) o200 += "\xc3\xb8";
  Case const cases[] = {
      {"a device name that looks tagged keeps it; the tag then takes a count",
       {{109, "x~103.txt", false}, {101, "x.txt", false}, {103, "x.txt", false}},
       {"x~103.txt", "x.txt", "x~103-2.txt"}},
      {"a leading dot is no extension",
       {{111, ".profile", false}, {112, ".profile", false}},
       {".profile", ".profile~112"}},
      {"only the last extension",
       {{121, "a.tar.gz", false}, {122, "a.tar.gz", false}},
       {"a.tar.gz", "a.tar~122.gz"}},
      {"a folder has no extension",
       {{131, "Music.old", true}, {132, "Music.old", false}},
       {"Music.old", "Music~132.old"}},
      {"a tag makes room for itself before the extension",
       {{141, a250 + ".mp3", false}, {142, a250 + ".mp3", false}},
       {a250 + ".mp3", std::string(247, 'a') + "~142.mp3"}},
      {"long names are cut at a character boundary before the extension",
       {{151, o200.substr(0, 260) + ".txt", false}},
       {o200.substr(0, 250) + ".txt"}},
      {"a long extension is none", {{161, "a." + o200, false}}, {"a." + o200.substr(0, 252)}},
      {"a dot name meets the name it maps to",
       {{171, ".", false}, {172, "_.", false}},
       {"_.~171", "_."}},
  };
  json objects = json::array();
  for (size_t c = 0; c < std::size(cases); c++) {
    json children = json::array();
    for (Object const &o : cases[c].objects) {
      json j = {{"handle", o.id}, {"name", o.name}, {"format", o.folder ? "folder" : "text"}};
      if (!o.folder) j["content"] = {{"text", std::to_string(o.id)}};
      children.push_back(j);
    }
    objects.push_back({{"handle", 1 + c},
                       {"name", "case" + std::to_string(c)},
                       {"format", "folder"},
                       {"children", children}});
  }
  json const scenario = {{"devices", {{{"objects", objects}}}}};
  TempDir local;
  Result const r = tarvo(scenario.dump(), {"get", "-r", "/", local / "all"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t c = 0; c < std::size(cases); c++) {
    SCOPED_TRACE(cases[c].what);
    for (size_t k = 0; k < cases[c].objects.size(); k++) {
      std::string const path = local / ("all/case" + std::to_string(c) + "/" + cases[c].local[k]);
      EXPECT_LE(cases[c].local[k].size(), 255u);
      if (cases[c].objects[k].folder) {
        EXPECT_TRUE(tool_runner::exists(path)) << path;
      } else {
        EXPECT_EQ(tool_runner::slurp(path), std::to_string(cases[c].objects[k].id)) << path;
      }
    }
  }
}

// A name that cannot be made locally is reported, and the copy goes on with everything else.
TEST_F(TarvoCliTest, GetGoesOnPastANameItCannotMake) {
  TempDir local;
  ASSERT_EQ(mkdir((local / "Hostile").c_str(), 0700), 0);
  // A directory stands where a file goes, and a file where a directory goes.
  ASSERT_EQ(mkdir((local / "Hostile/same.txt").c_str(), 0700), 0);
  tool_runner::spit(local / "Hostile/_..", "in the way");
  Result const r = tarvo(hostile_names::kScenario, {"get", "-r", "/Hostile", local.path()});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(
      r.err.find("cannot make directory '" + local.path() + "/Hostile/_..' for '/Hostile/..'"),
      std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find("could not copy '/Hostile/same.txt' to '" + local.path() + "/Hostile/same.txt'"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tarvo: 2 of 10 files were not copied:\n"), std::string::npos) << r.err;
  EXPECT_EQ(tool_runner::slurp(local / "Hostile/_.."), "in the way");
  for (auto const &f : hostile_names::kFiles) {
    if (f.first == "same.txt" || f.first == "_../inside.txt") continue;
    EXPECT_EQ(tool_runner::slurp(local / ("Hostile/" + f.first)), f.second) << f.first;
  }
}

// Listings print what the device named, with nothing that reaches the terminal as a control.
TEST_F(TarvoCliTest, ListingsPrintNamesSafely) {
  std::string long_name;
  for (int i = 0; i < 100; i++) long_name += "\xe6\x97\xa5";
  long_name += ".txt";
  std::string const listing =
      "../  [id:1]\n..  [id:2]\na/b.txt\na_b.txt\nsame.txt  [id:5]\nsame.txt  [id:6]\n" +
      long_name + "\n\\x1b[31mred\\x1b[0m.txt\nline1\\nfake.txt\\r\n\\u202etxt.exe\n";
  Result r = tarvo(hostile_names::kScenario, {"ls", "/Hostile"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing);
  r = tarvo(hostile_names::kScenario, {"tree", "/Hostile"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|-- line1\\nfake.txt\\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("`-- \\u202etxt.exe\n"), std::string::npos) << r.out;
  // One line per object: the root, eleven objects.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 12) << r.out;
  // A path in a message is printed the same way.
  r = tarvo(hostile_names::kScenario, {"cat", "/Hostile/\x1b[31mred\x1b[0m.txt/x"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\\x1b[31mred"), std::string::npos) << r.err;
}

// ---- progress and cancelling ----

// A 64 MiB object: big enough for a bar, small enough to be quick.
std::string const kBig = R"({"devices": [{"objects": [
  {"handle": 1, "name": "big.txt", "format": "undefined", "size": 67108864},
  {"handle": 2, "name": "small.txt", "format": "undefined", "size": 1000}]}]})";

TEST_F(TarvoCliTest, ProgressBarOnATerminalOnly) {
  TempDir local;
  Result r = tool_runner::run_on_terminal(on_terminal(kBig, {"get", "id:1", local / "big.txt"}));
  ASSERT_EQ(r.status, 0) << r.out;
  // The last drawing of the bar: name, full bar, percent, bytes, rate and time.
  EXPECT_NE(r.out.find("[####################] 100% 64.0 MiB / 64.0 MiB"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("/s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" done"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("big.txt"), std::string::npos) << r.out;

  // Several files get a total line.
  r = tool_runner::run_on_terminal(on_terminal(kBig, {"get", "id:1", "id:2", local.path()}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("total 2/2 files"), std::string::npos) << r.out;
  // Every drawing fits the terminal's 100 columns, the last total line too, with its label.
  std::string line;
  std::vector<std::string> lines;
  for (size_t i = 0; i < r.out.size(); i++) {
    if (r.out[i] == '\r' || r.out[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (r.out[i] == '\033') {
      while (i < r.out.size() && !isalpha(static_cast<unsigned char>(r.out[i]))) i++;
    } else {
      line += r.out[i];
    }
  }
  for (std::string const &l : lines) EXPECT_LT(l.size(), 100u) << l;
  auto last_total = std::find_if(lines.rbegin(), lines.rend(), [](std::string const &l) {
    return l.compare(0, 5, "total") == 0;
  });
  ASSERT_NE(last_total, lines.rend());
  EXPECT_EQ(last_total->compare(0, 16, "total 2/2 files "), 0) << *last_total;
  EXPECT_NE(last_total->find(" done"), std::string::npos) << *last_total;

  // -q: nothing on the terminal.
  r = tool_runner::run_on_terminal(on_terminal(kBig, {"-q", "get", "id:1", local / "q.bin"}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");

  // A pipe: nothing either.
  r = tarvo(kBig, {"get", "id:1", local / "p.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

TEST_F(TarvoCliTest, CtrlCCancelsAGetAndLeavesNoFile) {
  // 4 GiB of synthetic content: far longer than it takes to notice the bar and interrupt.
  std::string const scenario = R"({"devices": [{"storages": [{"id": "0x00010001",
    "capacity": 17179869184}], "objects": [
    {"handle": 1, "name": "huge.bin", "format": "undefined", "size": 4294967296}]}]})";
  TempDir local;
  // The interrupt waits for a text that appears only with the bar, so the transfer has begun and
  // the tool is handling it. A fixed delay could strike before the start or after the end.
  Result const r = tool_runner::run_on_terminal(
      on_terminal(scenario, {"get", "id:1", local / "huge.bin"}), "MiB / 4.0 GiB", [](pid_t pid) {
        // The tool runs under the wrapper's exec, so the pid is the tool's.
        kill(pid, SIGINT);
      });
  // The tool must exit by itself with 3. Being killed by the signal would leave it no chance to
  // tidy up.
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("cancelled"), std::string::npos) << r.out;
  // The two leading spaces mark an entry of the library's error stack, as in the "  protocol:"
  // lines of the failure cases. The cancel must therefore have passed through the library.
  EXPECT_NE(r.out.find("  cancelled: "), std::string::npos) << r.out;
  EXPECT_FALSE(tool_runner::exists(local / "huge.bin"));
  // Nothing else was left behind either (no temporary file).
  EXPECT_EQ(system(("test -z \"$(ls -A '" + local.path() + "')\"").c_str()), 0);
}

// ---- changing the device, seen by the next process ----

// A device whose storage lives in folder (so that one run's changes are there for the next);
// objects seed it on the first run.
std::string backed(std::string const &folder, std::string const &objects,
                   std::string const &extra = "", uint64_t capacity = 1ull << 30) {
  // The parts are pasted into the JSON as they are. extra stands before "storages", so unless
  // empty it must be whole members ending in a comma; objects must be a complete array; folder
  // must hold no quote or backslash.
  return R"({"devices": [{)" + extra + R"("storages": [{"id": "0x00010001",
    "description": "Internal", "capacity": )" +
         std::to_string(capacity) + R"(, "folder": ")" + folder + R"(", "objects": )" + objects +
         "}]}]}";
}

// Handles 1 to 3 are taken, so an object created later gets another one; the test that cancels a
// put looks for 4.
std::string const kMusic = R"([
  {"handle": 1, "name": "Music", "format": "folder", "children": [
    {"handle": 2, "name": "old.mp3", "format": "mp3", "content": {"text": "old"}}]},
  {"handle": 3, "name": "Empty", "format": "folder"}])";

TEST_F(TarvoCliTest, PutSendsFilesAndTracksThatTheNextRunSees) {
  // The same dev text is used for all the runs below. What carries over is the content of the
  // player folder, not anything in the scenario.
  std::string const dev = backed(dir_ / "player", kMusic);
  TempDir local;
  // The name has the form "number artist - title", from which put has to derive the metadata
  // checked further down.
  tool_runner::spit(local / "07 Nordlys - Snow.mp3", std::string(70000, 's'));
  tool_runner::spit(local / "notes.txt", "some notes");
  ASSERT_EQ(mkdir((local / "album").c_str(), 0700), 0);
  tool_runner::spit(local / "album/01 Intro.mp3", "intro");
  tool_runner::spit(local / "album/cover.jpg", "jpeg");

  // The last argument is the destination folder on the device, those before it are local sources.
  // A track and a plain file are sent in one run.
  Result r = tarvo(dev, {"put", local / "07 Nordlys - Snow.mp3", local / "notes.txt", "/Music"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The directory itself is created below /Music, so its files end up in /Music/album.
  r = tarvo(dev, {"put", "-r", local / "album", "/Music"});
  ASSERT_EQ(r.status, 0) << r.err;

  r = tarvo(dev, {"ls", "-R", "/Music"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole text is compared, so the order counts too: what was there first, then the new
  // objects in the order they were sent.
  EXPECT_EQ(r.out,
            "/Music:\nold.mp3\n07 Nordlys - Snow.mp3\nnotes.txt\nalbum/\n\n"
            "/Music/album:\n01 Intro.mp3\ncover.jpg\n");
  // Tracks carry metadata from their names.
  r = tarvo(dev, {"tracks", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without these flags the loop would pass when a track is missing from the listing, since its
  // checks would never run.
  bool snow = false, intro = false;
  for (auto const &t : json::parse(r.out)) {
    if (t["filename"] == "07 Nordlys - Snow.mp3") {
      snow = true;
      // "07 Nordlys - Snow.mp3" is split into track number 7, artist Nordlys and title Snow; the
      // extension is dropped.
      EXPECT_EQ(t["title"], "Snow");
      EXPECT_EQ(t["artist"], "Nordlys");
      EXPECT_EQ(t["tracknumber"], 7);
      EXPECT_EQ(t["size"], 70000);
    }
    if (t["filename"] == "01 Intro.mp3") {
      intro = true;
      // "01 Intro.mp3" has no " - " part, so after the number all the rest is the title.
      EXPECT_EQ(t["title"], "Intro");
      EXPECT_EQ(t["tracknumber"], 1);
    }
  }
  EXPECT_TRUE(snow && intro) << r.out;
  r = tarvo(dev, {"get", "/Music/07 Nordlys - Snow.mp3", "/Music/notes.txt", local.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tool_runner::slurp(local / "notes.txt"), "some notes");

  // Sending a file of a name that is there replaces it, once the new one is complete.
  tool_runner::spit(local / "old.mp3", "new contents");
  r = tarvo(dev, {"put", local / "old.mp3", "/Music"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Reading by path also proves that the old object is gone: with two objects named old.mp3 the
  // path would be ambiguous and end with status 3.
  r = tarvo(dev, {"cat", "/Music/old.mp3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "new contents");
}

// On a device whose objects are files by name, a file sent under the name of the one it
// replaces would be that file itself: the replacement goes under a free name first, and the
// replaced track keeps its tags.
TEST_F(TarvoCliTest, PutOverAFileKeepsTheNewDataWhereObjectsAreFilesByName) {
  std::string const dev = backed(dir_ / "player", R"([
    {"handle": 1, "name": "Music", "format": "folder", "children": [
      {"handle": 2, "name": "old.mp3", "format": "mp3", "content": {"text": "old"},
       "title": "Old Song", "artist": "Someone", "track": 4},
      {"handle": 3, "name": "notes.txt", "format": "text", "content": {"text": "notes"}}]}])",
                                 R"("quirks": {"files_by_name": true}, )");
  TempDir local;
  tool_runner::spit(local / "old.mp3", "new contents");
  tool_runner::spit(local / "notes.txt", "new notes");
  Result r = tarvo(dev, {"put", local / "old.mp3", local / "notes.txt", "/Music"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tarvo(dev, {"ls", "/Music"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "old.mp3\nnotes.txt\n");
  EXPECT_EQ(tarvo(dev, {"cat", "/Music/old.mp3"}).out, "new contents");
  EXPECT_EQ(tarvo(dev, {"cat", "/Music/notes.txt"}).out, "new notes");
  r = tarvo(dev, {"tracks", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json const tracks = json::parse(r.out);
  ASSERT_EQ(tracks.size(), 1u) << r.out;
  EXPECT_EQ(tracks[0]["title"], "Old Song");
  EXPECT_EQ(tracks[0]["artist"], "Someone");
  EXPECT_EQ(tracks[0]["tracknumber"], 4);
  EXPECT_EQ(tracks[0]["size"], 12);
}

TEST_F(TarvoCliTest, MkdirRmAndMvChangeTheDevice) {
  std::string const dev = backed(dir_ / "player", kMusic);
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string err_has;
  } const steps[] = {
      {{"mkdir", "-p", "/Music/A/B/C"}, 0, ""},
      {{"mkdir", "-p", "/Music/A/B"}, 0, ""},  // there already: fine with -p
      {{"mkdir", "/Music/A/B"}, 3, "exists already"},
      {{"mkdir", "/Music/X/Y"}, 3, "no 'X' in /Music"},
      {{"mv", "/Music/old.mp3", "Ærø.mp3"}, 0, ""},
      {{"mv", "/Music/A", "Empty"}, 0, ""},  // a name used in another folder only
      {{"mv", "/Music/Empty", "Ærø.mp3"}, 3, "exists already in /Music"},
      {{"mv", "/Music/Empty", "../x"}, 3, "no '..' in /"},
      {{"rm", "/Music/Empty"}, 3, "not empty (use -r)"},
      {{"rm", "/Empty"}, 0, ""},  // an empty folder needs no -r
      {{"rm", "-r", "/Music/Empty/B"}, 0, ""},
  };
  for (auto const &st : steps) {
    Result const r = tarvo(dev, st.args);
    EXPECT_EQ(r.status, st.status) << st.args[0] << " " << st.args.back() << ": " << r.err;
    if (!st.err_has.empty()) EXPECT_NE(r.err.find(st.err_has), std::string::npos) << r.err;
  }
  Result const r = tarvo(dev, {"tree"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/\n`-- Music/\n    |-- Ærø.mp3\n    `-- Empty/\n");
}

// The scenario with every command the device is sent noted in file (one operation code a line).
std::string counted(std::string const &scenario, std::string const &file) {
  std::string out = scenario;
  out.replace(0, 1, R"({"log": {"commands_file": ")" + file + R"("}, )");
  return out;
}

// The operation codes the device was sent (and the file emptied for the next run).
std::vector<std::string> commands_in(std::string const &file) {
  std::vector<std::string> out;
  std::string const text = tool_runner::slurp(file);
  for (size_t i = 0; i + 4 <= text.size(); i += 5) out.push_back(text.substr(i, 4));
  unlink(file.c_str());
  return out;
}

size_t count_in(std::vector<std::string> const &commands, char const *code) {
  return static_cast<size_t>(std::count(commands.begin(), commands.end(), code));
}

// mv takes several pairs in one session, in order (a name an earlier pair frees may be given
// again); every pair is checked before anything is renamed.
TEST_F(TarvoCliTest, MvRenamesSeveralPairsCheckedFirst) {
  std::string const log = dir_ / "commands";
  std::string const dev = counted(backed(dir_ / "player", R"([
    {"handle": 1, "name": "Music", "format": "folder", "children": [
      {"handle": 2, "name": "a.mp3", "format": "mp3", "content": {"text": "a"}},
      {"handle": 3, "name": "b.mp3", "format": "mp3", "content": {"text": "b"}},
      {"handle": 4, "name": "c.mp3", "format": "mp3", "content": {"text": "c"}}]}])"),
                                  log);
  // A taken name, or two pairs giving one name, renames nothing.
  for (std::vector<std::string> const &args :
       {std::vector<std::string>{"mv", "/Music/a.mp3", "x.mp3", "/Music/b.mp3", "c.mp3"},
        std::vector<std::string>{"mv", "/Music/a.mp3", "x.mp3", "/Music/b.mp3", "x.mp3"}}) {
    Result const r = tarvo(dev, args);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("exists already in /Music"), std::string::npos) << r.err;
    EXPECT_EQ(count_in(commands_in(log), "9804") + count_in(commands_in(log), "9806"), 0u);
  }
  EXPECT_EQ(tarvo(dev, {"mv", "/Music/a.mp3", "x.mp3", "/Music/b.mp3"}).status, 1);
  Result r =
      tarvo(dev, {"mv", "/Music/a.mp3", "x.mp3", "/Music/b.mp3", "y.mp3", "/Music/c.mp3", "a.mp3"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> const sent = commands_in(log);
  EXPECT_EQ(count_in(sent, "1002"), 1u);
  EXPECT_EQ(count_in(sent, "9804") + count_in(sent, "9806"), 3u);
  // Nothing is read back: the next command reads what the device holds.
  EXPECT_EQ(count_in(sent, "1008"), 0u);
  r = tarvo(dev, {"ls", "/Music"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "x.mp3\ny.mp3\na.mp3\n");
}

// mv to another folder or storage: the device's move where it offers one, else its copy, else a
// copy through the host; the track keeps its tags and time, the bytes are the same, and the
// source goes only once the copy is whole.
TEST_F(TarvoCliTest, MvMovesAcrossFoldersAndStoragesKeepingTags) {
  struct Way {
    char const *name;
    char const *quirks;
    char const *used;  // the operation that carried the track, as the commands log shows it
    size_t deletes;    // sources deleted (the track, then the folder with what it holds)
  } const ways[] = {
      {"move", "{}", "1019", 0},
      {"device_copy", R"({"unsupported_operations": ["0x1019"]})", "101a", 2},
      {"host_copy", R"({"unsupported_operations": ["0x1019", "0x101a"]})", "1009", 3},
      // A device that says it moved the object and left it where it was: it is copied.
      {"move_left_in_place", R"({"move_leaves_object": true})", "101a", 2},
      // A device that offers copies and refuses them: the copy goes through the host.
      {"copy_refused",
       R"({"unsupported_operations": ["0x1019"]},
          "faults": [{"action": "refuse", "operation": "0x101a", "code": "0x2002", "always": true}])",
       "1009", 3},
  };
  for (Way const &w : ways) {
    SCOPED_TRACE(w.name);
    std::string const log = dir_ / "commands";
    std::string const dev = counted(R"({"devices": [{"quirks": )" + std::string(w.quirks) + R"(,
      "storages": [{"id": "0x00010001", "description": "Internal", "capacity": 1048576},
                   {"id": "0x00020001", "description": "Card", "capacity": 1048576}],
      "objects": [
        {"handle": 1, "name": "Music", "format": "folder", "children": [
          {"handle": 2, "name": "a.mp3", "format": "mp3", "content": {"text": "alpha bytes"},
           "title": "Alpha", "artist": "Ann", "album": "First", "track": 3,
           "date_modified": "20190301T120000Z"},
          {"handle": 5, "name": "Sub", "format": "folder", "children": [
            {"handle": 6, "name": "n.txt", "format": "text", "content": {"text": "nn"}}]}]},
        {"handle": 3, "name": "Other", "format": "folder"},
        {"handle": 7, "name": "Mix.pla", "format": "playlist", "title": "Mix",
         "references": [2]}]}]})",
                                    log);
    tool_runner::spit(dir_ / "steps.txt",
                      "mv /Internal/Music/a.mp3 /Card/ /Internal/Music/Sub /Internal/Other/Moved\n"
                      "ls -R /\ntracks --json\ncat /Card/a.mp3 /Internal/Other/Moved/n.txt\n"
                      "ls --json /Card\nplaylists --json\n");
    Result const r = tarvo(dev, {"batch", dir_ / "steps.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string const tree =
        "/:\nInternal/\nCard/\n\n/Internal:\nMusic/\nOther/\nMix.pla\n\n/Internal/Music:\n\n"
        "/Internal/Other:\nMoved/\n\n/Internal/Other/Moved:\nn.txt\n\n/Card:\na.mp3\n";
    ASSERT_EQ(r.out.compare(0, tree.size(), tree), 0) << r.out;
    size_t const tracks_end = r.out.find("]\n", tree.size());
    ASSERT_NE(tracks_end, std::string::npos) << r.out;
    json const tracks = json::parse(r.out.substr(tree.size(), tracks_end + 2 - tree.size()));
    ASSERT_EQ(tracks.size(), 1u) << r.out;
    EXPECT_EQ(tracks[0]["title"], "Alpha");
    EXPECT_EQ(tracks[0]["artist"], "Ann");
    EXPECT_EQ(tracks[0]["album"], "First");
    EXPECT_EQ(tracks[0]["tracknumber"], 3);
    std::string const rest = r.out.substr(tracks_end + 2);
    ASSERT_EQ(rest.compare(0, 13, "alpha bytesnn"), 0) << rest;
    size_t const card_end = rest.find("]\n", 13);
    ASSERT_NE(card_end, std::string::npos) << rest;
    json const card = json::parse(rest.substr(13, card_end + 2 - 13));
    EXPECT_EQ(card[0]["modified"], 1551441600) << card.dump();
    // The playlist holds the track where it went.
    json const lists = json::parse(rest.substr(card_end + 2));
    ASSERT_EQ(lists.size(), 1u) << rest;
    EXPECT_EQ(lists[0]["tracks"], json::array({tracks[0]["id"]})) << rest;
    std::vector<std::string> const sent = commands_in(log);
    EXPECT_GE(count_in(sent, w.used), 1u);
    EXPECT_EQ(count_in(sent, "100b"), w.deletes);
  }
}

// A move that cannot be done keeps the source: a copy the device would not take, a folder into
// itself, a name that is taken where it goes.
TEST_F(TarvoCliTest, MvThatCannotCopyKeepsTheSource) {
  std::string const dev =
      R"({"devices": [{"quirks": {"unsupported_operations": ["0x1019", "0x101a"]},
    "objects": [
      {"handle": 1, "name": "Music", "format": "folder", "children": [
        {"handle": 2, "name": "a.mp3", "format": "mp3", "content": {"text": "alpha"}},
        {"handle": 4, "name": "Sub", "format": "folder"}]},
      {"handle": 3, "name": "Other", "format": "folder", "children": [
        {"handle": 5, "name": "a.mp3", "format": "mp3", "content": {"text": "other"}}]}],
    "faults": [{"action": "refuse", "operation": "0x100d", "code": "0x200c", "always": true}]}]})";
  struct Step {
    std::vector<std::string> args;
    std::string err_has;
  } const steps[] = {
      {{"mv", "/Music/a.mp3", "/Music/Sub/"}, "it is kept"},
      // Renamed first (its name is taken where it goes), and given its name back.
      {{"mv", "/Music/a.mp3", "/Other/b.mp3"}, "it is kept"},
      {{"mv", "/Music", "/Music/Sub/In"}, "cannot go inside itself"},
      {{"mv", "/Music/a.mp3", "/Other"}, "'a.mp3' exists already in /Other"},
      {{"mv", "/Music/a.mp3", "/Other/a.mp3"}, "'/Other/a.mp3' exists already"},
      {{"mv", "/Music/a.mp3", "/Nowhere/b.mp3"}, "no 'Nowhere' in /"},
  };
  for (Step const &st : steps) {
    std::string const file = dir_ / "steps.txt";
    std::string line;
    for (std::string const &a : st.args) line += "'" + a + "' ";
    tool_runner::spit(file, line + "\nls -R /\n");
    Result const r = tarvo(dev, {"batch", file});
    EXPECT_EQ(r.status, 3) << line;
    EXPECT_NE(r.err.find(st.err_has), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << line;
    Result const after = tarvo(dev, {"ls", "-R", "/Music"});
    EXPECT_EQ(after.out, "/Music:\na.mp3\nSub/\n\n/Music/Sub:\n") << line;
  }
}

// watch prints the device's changes as they come: here files another program writes into and
// deletes from the folder a storage lives in. With a PATH, changes elsewhere are left out; what
// goes is named by the path it had.
TEST_F(TarvoCliTest, WatchPrintsChangesAsTheyCome) {
  std::string const store = dir_ / "player";
  std::string const dev = backed(store, kMusic);
  ASSERT_EQ(tarvo(dev, {"ls"}).status, 0);  // the folder is made and seeded
  std::string const file = dir_ / "scenario.json";
  tool_runner::spit(file, dev);
  Result r = tool_runner::run_on_terminal(
      tool_runner::under_vusb(file, TARVO_CLI, {"watch", "--count", "2", "/Music"}), "watching",
      [&](pid_t) {
        tool_runner::spit(store + "/Empty/elsewhere.txt", "x");
        tool_runner::spit(store + "/Music/new.txt", "new");
        unlink((store + "/Music/old.mp3").c_str());
      },
      60);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("tarvo: watching /Music (Ctrl-C ends)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Object added             /Music/new.txt  id:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Object removed           /Music/old.mp3  id:2"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("elsewhere"), std::string::npos) << r.out;

  // --json: one object a line.
  r = tool_runner::run_on_terminal(
      tool_runner::under_vusb(file, TARVO_CLI, {"watch", "--json", "--count", "1"}), "watching",
      [&](pid_t) { unlink((store + "/Music/new.txt").c_str()); }, 60);
  EXPECT_EQ(r.status, 0) << r.out;
  size_t const brace = r.out.find('{');
  ASSERT_NE(brace, std::string::npos) << r.out;
  json const j = json::parse(r.out.substr(brace, r.out.find('\n', brace) - brace));
  EXPECT_EQ(j["event"], "Object removed");
  EXPECT_EQ(j["code"], 0x4003);
  EXPECT_EQ(j["path"], "/Music/new.txt");
}

// Playlists and albums are made and changed by name or ID, their tracks named by path or ID.
TEST_F(TarvoCliTest, PlaylistsAndAlbumsAreMadeAndChanged) {
  tool_runner::spit(dir_ / "steps.txt",
                    "playlist new Road /a.mp3 id:2\n"
                    "playlist add Mix /b.mp3\n"
                    "playlist rm id:4 id:1\n"
                    "playlist rename Road Trip\n"
                    "album new Fresh --artist Bo /b.mp3\n"
                    "album add Best id:2\n"
                    "album rename Best Better\n"
                    "playlists\nalbums\n");
  Result r = tarvo(kLists, {"batch", dir_ / "steps.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "id:6\nid:7\n"
      "id:4       Mix (3 tracks)\n    id:2       Beta\n"
      "    id:3       (not a track on the device)\n    id:2       Beta\n"
      "id:6       Trip (2 tracks)\n    id:1       Ann - Alpha\n    id:2       Beta\n"
      "id:7       Fresh by Bo (1 tracks)\n    id:2       Beta\n"
      "id:5       Better by Ann (2 tracks)\n    id:1       Ann - Alpha\n    id:2       Beta\n");
  struct Refusal {
    std::vector<std::string> args;
    int status;
    char const *err_has;
  } const refusals[] = {
      {{"playlist", "add", "Nothing", "id:1"}, 3, "no playlist 'Nothing' on the device"},
      {{"playlist", "rm", "Mix", "id:5"}, 3, "id:5 is not in playlist 'Mix'"},
      {{"playlist", "add", "Mix", "/nowhere.mp3"}, 3, "no 'nowhere.mp3' in /"},
      {{"album", "rename", "Best"}, 1, "album rename: see"},
      {{"playlist"}, 1, "A subcommand is required"},
  };
  for (Refusal const &f : refusals) {
    r = tarvo(kLists, f.args);
    EXPECT_EQ(r.status, f.status) << f.args[1];
    EXPECT_NE(r.err.find(f.err_has), std::string::npos) << r.err;
  }
}

// A batch runs its commands in one session and stops at the first that fails, with its status.
TEST_F(TarvoCliTest, BatchRunsCommandsInOneSession) {
  std::string const log = dir_ / "commands";
  std::string const dev = counted(backed(dir_ / "player", kMusic), log);
  tool_runner::spit(dir_ / "commands.txt",
                    "# a comment, then a blank line\n\n"
                    "mkdir '/Music/New Folder'\n"
                    "mv \"/Music/New Folder\" \"Renamed \\\"one\\\"\"   # renamed\n"
                    "ls /Music\n"
                    "rm -r /Empty\n"
                    "ls /\n");
  Result r = tarvo(dev, {"batch", dir_ / "commands.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "old.mp3\nRenamed \"one\"/\nMusic/\n");
  std::vector<std::string> const sent = commands_in(log);
  EXPECT_EQ(count_in(sent, "1002"), 1u);
  EXPECT_EQ(count_in(sent, "1003"), 1u);
  // A failing command ends the batch; what follows it does not run.
  tool_runner::spit(dir_ / "commands.txt", "ls /Music\nls /Nowhere\nmkdir /Later\n");
  r = tarvo(dev, {"batch", dir_ / "commands.txt"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("no 'Nowhere'"), std::string::npos) << r.err;
  EXPECT_EQ(tarvo(dev, {"ls", "/Later"}).status, 3);
  // Standard input, and what a batch line may not do.
  std::string const file = dir_ / "scenario.json";
  tool_runner::spit(dir_ / "in.txt", "ls /\n");
  r = tool_runner::run_piped(dir_.path(), tool_runner::under_vusb(file, TARVO_CLI, {"batch"}),
                             dir_ / "in.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Music/\n");
  for (std::string const &line : {"batch x\n", "-d 001:002 ls\n", "ls '/Music\n"}) {
    tool_runner::spit(dir_ / "commands.txt", line);
    r = tarvo(dev, {"batch", dir_ / "commands.txt"});
    EXPECT_EQ(r.status, 1) << line << r.err;
  }
}

// A device that keeps other names than it is given: a batch shows what it holds.
TEST_F(TarvoCliTest, BatchShowsTheNamesADeviceKeeps) {
  std::string const dev =
      backed(dir_ / "player", kMusic, R"("quirks": {"renames_alter_names": true}, )");
  tool_runner::spit(dir_ / "commands.txt", "mv /Music/old.mp3 a:b.mp3\nls /Music\n");
  Result const r = tarvo(dev, {"batch", dir_ / "commands.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a_b.mp3\n");
}

// rm -r deletes a folder with one request where the device deletes what it holds; a device
// that refuses a folder that holds objects has it emptied first, bottom-up, and the rest of the
// session empties folders before it asks.
TEST_F(TarvoCliTest, RmRecursiveDeletesAFolderWithOneRequest) {
  std::string const tree = R"([
    {"handle": 1, "name": "A", "format": "folder", "children": [
      {"handle": 2, "name": "B", "format": "folder", "children": [
        {"handle": 3, "name": "x.mp3", "format": "mp3", "content": {"text": "x"}}]},
      {"handle": 4, "name": "y.mp3", "format": "mp3", "content": {"text": "y"}}]},
    {"handle": 5, "name": "C", "format": "folder", "children": [
      {"handle": 6, "name": "z.mp3", "format": "mp3", "content": {"text": "z"}}]},
    {"handle": 7, "name": "keep.txt", "format": "text", "content": {"text": "k"}}])";
  for (bool refuses : {false, true}) {
    SCOPED_TRACE(refuses ? "refuses a folder that holds objects" : "deletes what it holds");
    TempDir player;
    std::string const log = dir_ / "commands";
    std::string const dev =
        counted(backed(player / "store", tree,
                       refuses ? R"("quirks": {"refuses_full_folder_delete": true}, )" : ""),
                log);
    Result r = tarvo(dev, {"rm", "-r", "/A", "/C"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> const sent = commands_in(log);
    // Refused: A whole once, then B whole once; then x, B, y, A, and C's z and C.
    EXPECT_EQ(count_in(sent, "100b"), refuses ? 8u : 2u);
    r = tarvo(dev, {"ls", "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "keep.txt\n");
  }
}

// A path is walked by the names of the objects on the way: on a device that gives no list of a
// folder's objects at once, only the object the path leads to is described, and the open reads
// nothing that a copy of one file does not need.
TEST_F(TarvoCliTest, AFileIsReachedByNames) {
  std::string const log = dir_ / "commands";
  std::string scenario = kPlayer;
  scenario.replace(scenario.find(R"("friendly_name")"), 0,
                   R"("quirks": {"proplist_all_refused": true, "proplist_depth_ignored": true}, )");
  Result r = tarvo(counted(scenario, log),
                   {"get", "/Internal/Music/Nordlys/02 Aurora.mp3", dir_ / "aurora.mp3"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> const sent = commands_in(log);
  for (char const *asked : {"9802", "1014", "1008"}) EXPECT_EQ(count_in(sent, asked), 0u) << asked;
  // The storages once; a handle list per folder on the way; one list of a folder's objects
  // that teaches the device gives none; the names; the file's description; the file.
  EXPECT_EQ(count_in(sent, "1005"), 2u);
  EXPECT_EQ(count_in(sent, "1007"), 3u);
  EXPECT_EQ(count_in(sent, "9803"), 5u + 2u + 2u);
  EXPECT_EQ(count_in(sent, "9805"), 2u);
  EXPECT_EQ(count_in(sent, "1009"), 1u);
  // Two objects of one name are still both seen.
  r = tarvo(counted(scenario, log), {"cat", "/Internal/dup.txt"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("ambiguous (2 objects have that name); name one by ID: id:7 id:8"),
            std::string::npos)
      << r.err;
}

// Any file goes: a type the device does not list as Undefined, where the device takes that; a
// device that does not refuses it with a message that says so, and put -r goes on with the rest,
// then says what was not sent.
TEST_F(TarvoCliTest, PutSendsAnyTypeAsUndefinedAndGoesOnPastARefusal) {
  TempDir local;
  ASSERT_EQ(mkdir((local / "tree").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((local / "tree/sub").c_str(), 0700), 0);
  tool_runner::spit(local / "tree/a.bin", "binary");
  tool_runner::spit(local / "tree/b.txt", "text");
  tool_runner::spit(local / "tree/sub/c.html", "<p>");
  tool_runner::spit(local / "tree/sub/d.mp3", "song");
  struct Device {
    char const *name;
    char const *settings;
    int status;
    char const *listing;
    std::string err_has;
  } const devices[] = {
      {"lists_undefined", R"("device_info": {"playback_formats": ["undefined", "mp3", "text"]}, )",
       0, "/tree:\nsub/\na.bin\nb.txt\n\n/tree/sub:\nc.html\nd.mp3\n", ""},
      {"takes_no_undefined",
       R"("device_info": {"playback_formats": ["mp3", "text"]}, "formats": {"undefined": null}, )",
       3, "/tree:\nsub/\nb.txt\n\n/tree/sub:\nd.mp3\n",
       "could not send '" + local / "tree/a.bin" +
           "': the device takes no files of this type ('.bin')\n"},
  };
  for (Device const &d : devices) {
    SCOPED_TRACE(d.name);
    std::string const dev = backed(dir_ / d.name, "[]", d.settings);
    Result r = tarvo(dev, {"put", "-r", local / "tree", "/"});
    EXPECT_EQ(r.status, d.status) << r.err;
    if (d.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(d.err_has), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("(PTP: Invalid Object Format Code)"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Look this up"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("tarvo: 2 of 4 files were not sent:\n  " + local / "tree/a.bin" +
                           "\n  " + local / "tree/sub/c.html" + "\n"),
                std::string::npos)
          << r.err;
    }
    r = tarvo(dev, {"ls", "-R", "/tree"});
    EXPECT_EQ(r.out, d.listing);
    if (d.status == 0) {
      r = tarvo(dev, {"ls", "--json", "/tree/sub"});
      json const j = json::parse(r.out);
      EXPECT_EQ(j[0]["filetype"], "Undefined filetype");
      EXPECT_EQ(tarvo(dev, {"cat", "/tree/sub/c.html"}).out, "<p>");
    }
  }
}

// get -r goes on past a file the device fails to give, and ends with what it did not copy.
TEST_F(TarvoCliTest, GetRecursiveGoesOnPastAFailedTransfer) {
  std::string const dev = R"({"devices": [{"objects": [
    {"handle": 1, "name": "Box", "format": "folder", "children": [
      {"handle": 2, "name": "a.txt", "format": "text", "content": {"text": "a"}},
      {"handle": 3, "name": "b.txt", "format": "text", "content": {"text": "b"}},
      {"handle": 4, "name": "c.txt", "format": "text", "content": {"text": "c"}}]}],
    "faults": [{"action": "refuse", "operation": "0x1009", "code": "0x2002", "skip": 1}]}]})";
  TempDir local;
  // A destination given with a slash at its end: paths are joined with one.
  Result const r = tarvo(dev, {"get", "-r", "/Box", local.path() + "/"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("could not copy '/Box/b.txt' to '" + local / "Box/b.txt" + "'"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tarvo: 1 of 3 files was not copied:\n  /Box/b.txt\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(tool_runner::slurp(local / "Box/a.txt"), "a");
  EXPECT_FALSE(tool_runner::exists(local / "Box/b.txt"));
  EXPECT_EQ(tool_runner::slurp(local / "Box/c.txt"), "c");
}

// A device that will not say which properties it keeps for a track's type (umtp-responder, for
// the audio and video types it lists) still takes the file: it goes as a plain file of its type.
TEST_F(TarvoCliTest, PutSendsATrackAsAPlainFileWhereTheDeviceDescribesNoTags) {
  std::string const dev = R"({"devices": [{"objects": [],
    "faults": [{"action": "refuse", "operation": "0x9801", "code": "0x2005"}]}]})";
  TempDir local;
  tool_runner::spit(local / "Ann - Song.mp3", "song");
  tool_runner::spit(dir_ / "steps.txt", "put '" + local / "Ann - Song.mp3" +
                                            "' /\ncat '/Ann - Song.mp3'\nls --json /\n");
  Result const r = tarvo(dev, {"batch", dir_ / "steps.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.compare(0, 4, "song"), 0) << r.out;
  json const j = json::parse(r.out.substr(4));
  EXPECT_EQ(j[0]["filetype"], "ISO MPEG-1 Audio Layer 3");
}

// Dates: ls -l and --json show the device's modification time, get gives it to the local
// file, put sends the local file's time.
TEST_F(TarvoCliTest, TimesGoBothWays) {
  std::string const dev = backed(dir_ / "player", R"([
    {"handle": 1, "name": "old.txt", "format": "text", "content": {"text": "old"},
     "date_modified": "20190301T120000Z"},
    {"handle": 2, "name": "undated.txt", "format": "text", "content": {"text": "u"}}])");
  Result r = tarvo(dev, {"ls", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json const j = json::parse(r.out);
  EXPECT_EQ(j[0]["modified"], 1551441600);
  r = tarvo(dev, {"ls", "-l", "/old.txt"});
  EXPECT_NE(r.out.find("  2019-03-0"), std::string::npos) << r.out;
  TempDir local;
  r = tarvo(dev, {"get", "/old.txt", local.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((local / "old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1551441600);

  tool_runner::spit(local / "new.txt", "new");
  struct timespec const times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (local / "new.txt").c_str(), times, 0), 0);
  r = tarvo(dev, {"put", local / "new.txt", "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tarvo(dev, {"ls", "--json", "/new.txt"});
  EXPECT_EQ(json::parse(r.out)[0]["modified"], 1500000000) << r.out;
}

// An empty file goes as an empty object.
TEST_F(TarvoCliTest, PutSendsAnEmptyFile) {
  std::string const dev = backed(dir_ / "player", kMusic);
  TempDir local;
  tool_runner::spit(local / "empty.txt", "");
  Result r = tarvo(dev, {"put", local / "empty.txt", "/Music"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tarvo(dev, {"ls", "--json", "/Music/empty.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)[0]["size"], 0);
  EXPECT_EQ(tool_runner::slurp(dir_ / "player/Music/empty.txt"), "");
}

// put says which files it replaced; with --no-clobber it keeps them.
TEST_F(TarvoCliTest, PutSaysWhatItReplacesAndNoClobberKeepsIt) {
  std::string const dev = backed(dir_ / "player", kMusic);
  TempDir local;
  tool_runner::spit(local / "old.mp3", "newer");
  tool_runner::spit(local / "fresh.txt", "fresh");
  Result r = tarvo(dev, {"put", "--no-clobber", local / "old.mp3", local / "fresh.txt", "/Music"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "tarvo: '/Music/old.mp3' exists already; left as it is\n");
  EXPECT_EQ(tarvo(dev, {"cat", "/Music/old.mp3"}).out, "old");
  EXPECT_EQ(tarvo(dev, {"cat", "/Music/fresh.txt"}).out, "fresh");
  r = tarvo(dev, {"put", local / "old.mp3", "/Music/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "tarvo: 1 file that was on the device is replaced:\n  /Music/old.mp3\n");
  EXPECT_EQ(tarvo(dev, {"cat", "/Music/old.mp3"}).out, "newer");
}

TEST_F(TarvoCliTest, PutFailuresLeaveNothingOnTheDevice) {
  TempDir local;
  tool_runner::spit(local / "big.txt", std::string(300000, 'b'));
  tool_runner::spit(local / "small.txt", "small");
  tool_runner::spit(local / "old.mp3", "");
  ASSERT_EQ(mkdir((local / "dir").c_str(), 0700), 0);
  struct Failure {
    char const *name;
    std::string extra;  // device settings
    uint64_t capacity;
    std::vector<std::string> args;
    int status;
    std::string err_has;
  } const failures[] = {
      // The storage has less room than the file needs.
      {"full", "", 200000, {"put", local / "big.txt", "/Music"}, 3, "PTP Layer error 200c"},
      // The device refuses the object, before or after its data.
      {"refused_announce",
       R"("faults": [{"action": "refuse", "operation": "0x9808", "code": "0x2002"}], )",
       1 << 30,
       {"put", local / "small.txt", "/Music"},
       3,
       "could not send '" + local / "small.txt" + "'\n  protocol: PTP Layer error 2002"},
      {"refused_data",
       R"("faults": [{"action": "refuse", "operation": "0x100d", "code": "0x2002"}], )",
       1 << 30,
       {"put", local / "small.txt", "/Music"},
       3,
       "PTP Layer error 2002"},
      // An empty file is sent as one, but does not replace a file of its name.
      {"empty_replacement",
       "",
       1 << 30,
       {"put", local / "old.mp3", "/Music"},
       3,
       "is empty; it does not replace '/Music/old.mp3'"},
      {"directory", "", 1 << 30, {"put", local / "dir", "/Music"}, 3, "use -r"},
      {"missing_file", "", 1 << 30, {"put", local / "nothing", "/Music"}, 3, "cannot read"},
      {"into_a_file",
       "",
       1 << 30,
       {"put", local / "small.txt", "/Music/old.mp3"},
       3,
       "not a folder"},
      {"unknown_folder", "", 1 << 30, {"put", local / "small.txt", "/Nowhere"}, 3, "no 'Nowhere'"},
  };
  for (auto const &f : failures) {
    std::string const folder = dir_ / (std::string("player-") + f.name);
    std::string const dev = backed(folder, kMusic, f.extra, f.capacity);
    Result r = tarvo(dev, f.args);
    EXPECT_EQ(r.status, f.status) << f.name << ": " << r.err;
    EXPECT_NE(r.err.find(f.err_has), std::string::npos) << f.name << ": " << r.err;
    r = tarvo(dev, {"ls", "-R"});
    EXPECT_EQ(r.out, "/:\nMusic/\nEmpty/\n\n/Music:\nold.mp3\n\n/Empty:\n") << f.name;
  }
}

TEST_F(TarvoCliTest, CtrlCCancelsAPutAndLeavesNoObject) {
  std::string const folder = dir_ / "player";
  // 8 GiB of room, because the file is 3 GiB. With the default of 1 GiB the send would fail for
  // lack of space before it could be interrupted.
  std::string const dev = backed(folder, kMusic, "", 8ull << 30);
  TempDir local;
  // 3 GiB that take no room: the send reads zeros.
  int fd = open((local / "huge.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Extends the empty file without writing data, so the file system only records the length.
  ASSERT_EQ(ftruncate(fd, 3ll << 30), 0);
  close(fd);
  // Interrupted once the bar shows data on its way.
  Result r = tool_runner::run_on_terminal(on_terminal(dev, {"put", local / "huge.txt", "/Music"}),
                                          "MiB / 3.0 GiB", [](pid_t pid) { kill(pid, SIGINT); });
  // The same status as for other failed operations, reached after the tool has dealt with the
  // unfinished object.
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("cancelled: nothing of 'huge.txt' is on the device"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  cancelled: "), std::string::npos) << r.out;  // the library's own entry
  // A new process is asked, so the answer comes from what the device stored and not from the state
  // of the interrupted one.
  r = tarvo(dev, {"ls", "/Music"});
  EXPECT_EQ(r.out, "old.mp3\n");
  // Looks past the tool into the backing folder, where a partial file could lie even if the
  // listing didn't show it.
  EXPECT_FALSE(tool_runner::exists(folder + "/Music/huge.txt"));
  // This name is beside the folder, not in it, so neither the listing nor the check above would
  // notice such a leftover of a half-received object.
  EXPECT_FALSE(tool_runner::exists(folder + ".vusb-receiving-4"));
}

}  // namespace
