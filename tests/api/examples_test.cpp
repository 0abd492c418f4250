// The example programs a new user starts from, as built, against the virtual device: what they
// print, what they leave locally, and (read back with the tarvo command from a storage kept in
// a folder) what they leave on the device.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using json = nlohmann::json;
using tool_runner::Result;
using tool_runner::TempDir;

// These tests run the built example programs as separate processes against a virtual player and
// check exit status, output, local files and device contents. SetUp writes a scenario whose
// storage sits in a folder under the test's own temporary directory. A track sent or a playlist
// made by one process is therefore still there when tarvo_json starts the next one to read it
// back. googletest builds a new fixture for each test, so no test sees another's changes.
class ExamplesTest : public ::testing::Test {
 protected:
  // A player whose storage lives in a folder of the test, so that what one program changes
  // is there for the next.
  void SetUp() override {
    scenario_ = dir_ / "scenario.json";
    // The data is arranged so that a wrong order or filter shows. Handle 3 is track 2 and handle 4
    // is track 1, one track has another artist, and one Nordlys track lies outside the Nordlys
    // folder. The tests compare against these handles and texts, so a change here must be carried
    // into them.
    tool_runner::spit(scenario_, R"({"devices": [{
      "storages": [{"id": "0x00010001", "description": "Internal", "capacity": 1073741824,
                    "folder": ")" + dir_ / "internal" +
                                     R"("}],
      "objects": [
        {"handle": 1, "name": "Music", "format": "folder", "children": [
          {"handle": 2, "name": "Nordlys", "format": "folder", "children": [
            {"handle": 3, "name": "02 Aurora.mp3", "format": "mp3",
             "content": {"text": "aurora bytes"}, "title": "Aurora", "artist": "Nordlys",
             "album": "Kalde Netter", "track": 2},
            {"handle": 4, "name": "01 Polar Night.mp3", "format": "mp3",
             "content": {"text": "polar night bytes"}, "title": "Polar Night",
             "artist": "Nordlys", "album": "Kalde Netter", "track": 1},
            {"handle": 5, "name": "Empty", "format": "folder"}]},
          {"handle": 6, "name": "Vise.mp3", "format": "mp3", "content": {"text": "vise"},
           "title": "Vise", "artist": "Øre", "album": "Sånger", "track": 1},
          {"handle": 7, "name": "Early.mp3", "format": "mp3", "content": {"text": "early"},
           "title": "Early", "artist": "Nordlys", "album": "Demo", "track": 9}]},
        {"handle": 8, "name": "Playlists", "format": "folder"},
        {"handle": 9, "name": "readme.txt", "format": "text", "content": {"text": "hello\n"}}]
    }]})");
  }

  Result run(char const *program, std::vector<std::string> const &args) {
    return tool_runner::run_piped(dir_.path(), tool_runner::under_vusb(scenario_, program, args));
  }
  // Takes args by value because it appends to them. The status check is an EXPECT since
  // googletest's ASSERT macros need a function returning void; output that is not JSON then makes
  // parse throw, which also fails the test.
  json tarvo_json(std::vector<std::string> args) {
    args.push_back("--json");
    Result const r = run(TARVO_CLI, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }

  TempDir dir_;
  std::string scenario_;
};

TEST_F(ExamplesTest, ListAndFetchListsFilesAndFetchesOneWithProgress) {
  Result const list = run(EXAMPLE_LIST_AND_FETCH, {});
  ASSERT_EQ(list.status, 0) << list.err;
  // The columns are object ID, size in bytes and name: "hello\n" is 6 bytes, and "polar night
  // bytes" below is 17.
  EXPECT_NE(list.out.find("9\t6\treadme.txt\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("4\t17\t01 Polar Night.mp3\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.err, "");

  Result const fetch = run(EXAMPLE_LIST_AND_FETCH, {"9", dir_ / "copy.txt"});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_EQ(tool_runner::slurp(dir_ / "copy.txt"), "hello\n");
  // Progress goes to standard error even on a pipe, which keeps standard output free for results.
  EXPECT_NE(fetch.err.find("100%\n"), std::string::npos) << fetch.err;

  // A missing object: the error stack is shown and no file is left.
  Result const missing = run(EXAMPLE_LIST_AND_FETCH, {"999", dir_ / "none.txt"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("fetch failed:\n  "), std::string::npos) << missing.err;
  EXPECT_FALSE(tool_runner::exists(dir_ / "none.txt"));
}

TEST_F(ExamplesTest, SendTrackLeavesATrackWithItsMetadata) {
  tool_runner::spit(dir_ / "Harbour Lights.mp3", std::string(70000, 'h'));
  Result const sent = run(EXAMPLE_SEND_TRACK, {dir_ / "Harbour Lights.mp3", "Harbour Lights",
                                               "The Lanterns", "Tides", "5"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("sent as object "), std::string::npos) << sent.out;
  EXPECT_NE(sent.err.find("100%\n"), std::string::npos) << sent.err;

  // Without this flag the loop would pass when the track is missing, as every check sits behind
  // the name test.
  bool found = false;
  for (json const &t : tarvo_json({"tracks"})) {
    if (t["filename"] != "Harbour Lights.mp3") continue;
    found = true;
    EXPECT_EQ(t["title"], "Harbour Lights");
    EXPECT_EQ(t["artist"], "The Lanterns");
    EXPECT_EQ(t["album"], "Tides");
    EXPECT_EQ(t["tracknumber"], 5);
    EXPECT_EQ(t["size"], 70000);
    EXPECT_EQ(t["parent"], 1);  // the music folder
  }
  EXPECT_TRUE(found);

  // The track number is left out here, and the local file does not exist: status 1, where an
  // object missing on the device gives 3.
  Result const bad = run(EXAMPLE_SEND_TRACK, {dir_ / "absent.mp3", "T", "A", "B"});
  EXPECT_EQ(bad.status, 1);
}

TEST_F(ExamplesTest, MakePlaylistOrdersAnArtistsTracksByAlbumAndNumber) {
  Result const made = run(EXAMPLE_MAKE_PLAYLIST, {"All Nordlys", "Nordlys"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Handles 3, 4 and 7 are by Nordlys; handle 6, by another artist, must stay out.
  EXPECT_NE(made.out.find("with 3 tracks"), std::string::npos) << made.out;
  json const lists = tarvo_json({"playlists"});
  ASSERT_EQ(lists.size(), 1u) << lists.dump();
  EXPECT_EQ(lists[0]["name"], "All Nordlys");
  EXPECT_EQ(lists[0]["parent"], 8);
  // Array comparison is order-sensitive. Handle order would give 3, 4, 7 and track number alone 4,
  // 3, 7, so only sorting by album first passes.
  EXPECT_EQ(lists[0]["tracks"], json::array({7, 4, 3}));  // Demo 9, Kalde Netter 1, 2

  Result const none = run(EXAMPLE_MAKE_PLAYLIST, {"Nobody", "Nobody"});
  EXPECT_EQ(none.status, 3);
  EXPECT_NE(none.err.find("no tracks by Nobody"), std::string::npos);
}

TEST_F(ExamplesTest, MirrorFolderCopiesATreeAndThenOnlyWhatIsNew) {
  std::string const local = dir_ / "mirror";
  Result const first = run(EXAMPLE_MIRROR_FOLDER, {"Music", local});
  ASSERT_EQ(first.status, 0) << first.err;
  // Only files count: two in Nordlys plus Vise and Early make 4, while the folders made on the way
  // are not included.
  EXPECT_NE(first.out.find("4 copied, 0 already there, 0 failed"), std::string::npos) << first.out;
  EXPECT_EQ(tool_runner::slurp(local + "/Nordlys/01 Polar Night.mp3"), "polar night bytes");
  EXPECT_EQ(tool_runner::slurp(local + "/Nordlys/02 Aurora.mp3"), "aurora bytes");
  EXPECT_EQ(tool_runner::slurp(local + "/Vise.mp3"), "vise");
  struct stat st;
  // An empty folder yields no file that would force its creation, so it is checked separately.
  EXPECT_EQ(stat((local + "/Nordlys/Empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Starting at a nested folder, with the matching local one, finds the first run's two files; the
  // count of 2 also shows that Vise and Early are outside this walk.
  Result const again = run(EXAMPLE_MIRROR_FOLDER, {"Music/Nordlys", local + "/Nordlys"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("0 copied, 2 already there, 0 failed"), std::string::npos) << again.out;

  Result const missing = run(EXAMPLE_MIRROR_FOLDER, {"Music/Nothing", local});
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("no folder Music/Nothing"), std::string::npos);
}

}  // namespace
