// Playlists of devices that keep them as .spl files, against the virtual device: recognising
// the files, reading them (path resolution, unresolved and malformed lines), writing them byte
// for byte for both versions, and updates that rename or rewrite.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "list_support.h"
#include "session_support.h"
#include "playlist-spl.h"

namespace tarvo::test {
namespace {

namespace fmt = vusb::fmt;

using Bytes = std::vector<uint8_t>;

// PTP operation codes, used here to refuse a download or a deletion and to count the deletions
// sent.
constexpr uint16_t kGetObject = 0x1009, kDeleteObject = 0x100b;

// UTF-16LE bytes of each line followed by the given line end; a byte order mark first.
Bytes spl_bytes(std::vector<std::string> const &lines, std::string const &end = "\r\n",
                bool last_end = true) {
  // 0xff 0xfe is the UTF-16LE byte order mark. It is written even when there are no lines, so a
  // file with no bytes has to be given as an empty Bytes instead.
  Bytes b = {0xff, 0xfe};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string l = lines[i];
    // With last_end false the final line stays without its terminator, while the lines before it
    // keep theirs.
    if (last_end || i + 1 < lines.size()) l += end;
    for (char16_t c : vusb::utf16(l)) {
      // The low byte goes first: 'S' (0x0053) becomes 53 00, and the default line end becomes 0d
      // 00 0a 00.
      b.push_back(static_cast<uint8_t>(c & 0xff));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  return b;
}

// Serves both as input and as expected output. Its two track lines match the tree of spl_player(),
// so reading it gives {2, 3}, and writing those tracks under the version 1 flag must give these
// same bytes. The empty strings stand for lines holding nothing but a line end.
Bytes favourites_v1() {
  return spl_bytes(
      {"SPL PLAYLIST", "VERSION 1.00", "", "\\Music\\a.mp3", "\\b.mp3", "", "END PLAYLIST"});
}

// The format has to be UNDEFINED, because is_spl_playlist() accepts no other format even when the
// name ends in .spl. A parent of 0 puts the file at the top level.
vusb::NewObject spl_file(uint32_t handle, std::string name, Bytes content, uint32_t parent = 0) {
  vusb::NewObject o;
  o.handle = handle;
  o.parent = parent;
  o.format = fmt::UNDEFINED;
  o.name = std::move(name);
  o.content = vusb::Content::inline_bytes(std::move(content));
  return o;
}

// Copies the IDs out, so the result stays usable after the playlist is destroyed. A count of zero
// gives an empty vector even if the tracks pointer is null.
std::vector<uint32_t> tracks_of(TARVO_playlist_t const *pl) {
  return std::vector<uint32_t>(pl->tracks, pl->tracks + pl->no_tracks);
}

class PlaylistSplTest : public SessionTest {
 protected:
  // Music (1) holding a.mp3 (2); b.mp3 (3) and a folder Playlists (4) at the top level.
  static vusb::MtpConfig spl_player(std::vector<vusb::NewObject> extra = {}, int version = 1) {
    // The handles are fixed because the tests name them directly: tracks 2 and 3 sit at different
    // depths, which makes the paths \Music\a.mp3 and \b.mp3 differ in form. Objects passed in
    // extra need handles other than 1 to 4.
    std::vector<vusb::NewObject> objects = {folder(1, "Music"), file(2, "a.mp3", 1),
                                            file(3, "b.mp3"), folder(4, "Playlists")};
    for (auto &o : extra) objects.push_back(std::move(o));
    vusb::MtpConfig cfg = player(std::move(objects));
    cfg.quirks.spl_playlists = true;
    cfg.quirks.spl_version = version;
    return cfg;
  }

  // Reads the playlist, returning its tracks and what the conversion printed.
  std::pair<std::vector<uint32_t>, std::string> read(TARVO_mtpdevice_t *device, uint32_t id) {
    ::testing::internal::CaptureStdout();
    TARVO_playlist_t *pl = TARVO_Get_Playlist(device, id);
    fflush(stdout);
    std::string const out = ::testing::internal::GetCapturedStdout();
    // ASSERT_NE cannot be used in a function that returns a value, so a null playlist is recorded
    // as a failure here and then left through an explicit return. The capture has ended by then,
    // so the early return leaves stdout restored.
    EXPECT_NE(pl, nullptr);
    if (pl == nullptr) return {{}, out};
    // The IDs are copied before the playlist that owns the array is destroyed.
    std::vector<uint32_t> const t = tracks_of(pl);
    TARVO_destroy_playlist_t(pl);
    return {t, out};
  }
};

TEST(SplRecognition, OnlyUndefinedObjectsNamedStarDotSpl) {
  struct Case {
    uint16_t format;
    char const *name;
    int expected;
  };
  // The name needs at least one character before the suffix, so "x.spl" counts and ".spl" does
  // not. The suffix is compared with case, an object of the playlist format 0xba05 is left to the
  // ordinary path, and a missing name gives 0 rather than a crash.
  for (Case const c : {Case{0x3000, "Favourites.spl", 1}, Case{0x3000, ".spl", 0},
                       Case{0x3000, "x.spl", 1}, Case{0x3000, "Favourites.SPL", 0},
                       Case{0xba05, "Favourites.spl", 0}, Case{0x3000, nullptr, 0}}) {
    PTPObjectInfo oi;
    memset(&oi, 0, sizeof oi);
    oi.ObjectFormat = c.format;
    // The field is a plain char pointer, so the cast drops const from a string literal; the
    // function under test must not write through it.
    oi.Filename = const_cast<char *>(c.name);
    // A null char pointer must not be streamed, so the message puts a text in its place.
    EXPECT_EQ(is_spl_playlist(&oi), c.expected) << (c.name ? c.name : "(null)");
  }
}

TEST_F(PlaylistSplTest, ReadsTracksInFileOrder) {
  TARVO_mtpdevice_t *device = open(spl_player({spl_file(10, "Favourites.spl", favourites_v1(), 4)}),
                                   DEVICE_FLAG_SPL_PLAYLISTS_V1);
  ASSERT_NE(device, nullptr);
  TARVO_playlist_t *pl = TARVO_Get_Playlist(device, 10);
  ASSERT_NE(pl, nullptr);
  // The name comes from the file name with .spl taken off, as the file itself holds no name.
  EXPECT_STREQ(pl->name, "Favourites");
  EXPECT_EQ(pl->parent_id, 4u);
  EXPECT_EQ(pl->playlist_id, 10u);
  EXPECT_EQ(tracks_of(pl), (std::vector<uint32_t>{2, 3}));
  TARVO_destroy_playlist_t(pl);
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(PlaylistSplTest, SplFilesStandBesideOrdinaryPlaylists) {
  vusb::MtpConfig cfg = spl_player({spl_file(10, "Favourites.spl", favourites_v1())});
  cfg.quirks.spl_playlists = false;  // the device also knows the playlist format
  // This object gets no Name property, so its file name has to stand in when it is read below.
  vusb::NewObject pla;
  pla.handle = 11;
  pla.format = fmt::PLAYLIST;
  pla.name = "Other.pla";
  pla.references = {3};
  cfg.objects.push_back(pla);
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_SPL_PLAYLISTS_V2);
  ASSERT_NE(device, nullptr);
  TARVO_playlist_t *list = TARVO_Get_Playlist_List(device);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->next, nullptr);
  // Both kinds come back in one linked list, here in the order 10, 11.
  EXPECT_EQ(list->playlist_id, 10u);
  EXPECT_EQ(tracks_of(list), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(list->next->playlist_id, 11u);
  EXPECT_EQ(tracks_of(list->next), (std::vector<uint32_t>{3}));
  EXPECT_EQ(list->next->next, nullptr);
  // The second record goes first, because list->next can no longer be read once list is destroyed.
  TARVO_destroy_playlist_t(list->next);
  TARVO_destroy_playlist_t(list);
  TARVO_playlist_t *one = TARVO_Get_Playlist(device, 11);
  ASSERT_NE(one, nullptr);
  // An ordinary playlist keeps the suffix in the name taken from its file, unlike a .spl file,
  // whose suffix is removed.
  EXPECT_STREQ(one->name, "Other.pla");
  TARVO_destroy_playlist_t(one);
}

// The content is the whole file as the device stores it; printed is the exact text expected on
// stdout, so an empty string demands silence.
struct ReadCase {
  char const *name;
  Bytes content;
  std::vector<uint32_t> tracks;
  std::string printed;
};

class SplReadTest : public SessionCaseTest<ReadCase> {};

TEST_P(SplReadTest, ResolvesWhatItCan) {
  ReadCase const &c = GetParam();
  // Two files are called a.mp3, handle 2 in Music and handle 6 in Music\Deep. A reader that
  // matched on the file name alone would mix them up.
  std::vector<vusb::NewObject> objects = {folder(1, "Music"),  file(2, "a.mp3", 1),
                                          file(3, "b.mp3"),    folder(5, "Deep", 1),
                                          file(6, "a.mp3", 5), spl_file(10, "P.spl", c.content)};
  vusb::MtpConfig cfg = player(std::move(objects));
  cfg.quirks.spl_playlists = true;
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_SPL_PLAYLISTS_V1);
  ASSERT_NE(device, nullptr);
  ::testing::internal::CaptureStdout();
  TARVO_playlist_t *pl = TARVO_Get_Playlist(device, 10);
  fflush(stdout);
  std::string const printed = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(pl, nullptr);
  EXPECT_EQ(tracks_of(pl), c.tracks);
  EXPECT_EQ(pl->no_tracks, c.tracks.size());
  EXPECT_EQ(printed, c.printed);
  TARVO_destroy_playlist_t(pl);
}

// None of these files has the "SPL PLAYLIST" header, so the reader must find tracks without it. A
// carriage return or a line feed alone also ends a line. Text after the last line end is not taken
// as a line, which is why last_line_without_end gives {3} and not {3, 2}. A track line has to
// start with a backslash, so "b.mp3" and " \b.mp3" are passed over. The "empty" case lacks even
// the byte order mark.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplReadTest,
    ::testing::Values(
        ReadCase{"nested", spl_bytes({"\\Music\\Deep\\a.mp3", "\\Music\\a.mp3"}), {6, 2}, ""},
        ReadCase{"cr_separators", spl_bytes({"\\b.mp3", "\\Music\\a.mp3"}, "\r"), {3, 2}, ""},
        ReadCase{"lf_separators", spl_bytes({"\\b.mp3", "\\Music\\a.mp3"}, "\n"), {3, 2}, ""},
        // Lines that name no file are left out; the count is of the tracks found.
        ReadCase{"unresolved",
                 spl_bytes({"\\Music\\zz.mp3", "\\b.mp3", "\\Music", "\\Music\\Deep\\"}),
                 {3},
                 ""},
        // A folder that is not there sends the search back to the top level.
        ReadCase{"missing_folder", spl_bytes({"\\Nope\\b.mp3"}), {3}, ""},
        ReadCase{"last_line_without_end",
                 spl_bytes({"\\b.mp3", "\\Music\\a.mp3"}, "\r\n", false),
                 {3},
                 ""},
        ReadCase{"not_a_track_line", spl_bytes({"b.mp3", " \\b.mp3", "\\b.mp3"}), {3}, ""},
        ReadCase{"empty", {}, {}, ""}),
    CaseName());

TEST_F(PlaylistSplTest, OverlongLinesAreReportedAndDropped) {
  // The line has 1 + 1600 + 6 = 1607 characters, 3214 bytes in UTF-16, which is more than the 3073
  // bytes named in the message. Its end matters too: an unknown folder sends the search back to
  // the top level, so if the line or its tail were still used, \b.mp3 would add track 3.
  std::string const long_line = "\\" + std::string(1600, 'x') + "\\b.mp3";
  TARVO_mtpdevice_t *device =
      open(spl_player({spl_file(10, "P.spl", spl_bytes({long_line, "\\Music\\a.mp3"}))}),
           DEVICE_FLAG_SPL_PLAYLISTS_V1);
  ASSERT_NE(device, nullptr);
  auto const [tracks, printed] = read(device, 10);
  EXPECT_EQ(tracks, (std::vector<uint32_t>{2}));
  // A position of 0 means the output starts with this text. The source line number that follows it
  // is not compared, which is why the message is checked in two parts.
  EXPECT_EQ(printed.rfind("ERROR playlist-spl.cpp:", 0), 0u) << printed;
  EXPECT_NE(printed.find(":read_into_spl_text_t(): buffer overflow! .spl line too long @ 3073B\n"),
            std::string::npos)
      << printed;
}

TEST_F(PlaylistSplTest, AFailedDownloadGivesNoTracks) {
  TARVO_mtpdevice_t *device = open(spl_player({spl_file(10, "Favourites.spl", favourites_v1())}),
                                   DEVICE_FLAG_SPL_PLAYLISTS_V1);
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  // The refusal is added after opening and after clearing the error stack, so the errors checked
  // below come from the read itself.
  mtp().add_fault(refuse_always(kGetObject));
  auto const [tracks, printed] = read(device, 10);
  // The failure does not make the call return null: read() expects a record, and here it comes
  // back with no tracks.
  EXPECT_EQ(tracks, std::vector<uint32_t>{});
  EXPECT_EQ(printed, "FIXME closed\n");
  EXPECT_FALSE(errors_of(device).empty());
}

// ---- writing ----

TEST_F(PlaylistSplTest, WritesFilesByteForByte) {
  struct Case {
    char const *name;
    uint32_t flags;
    Bytes expected;
  };
  // Version 2 adds the myDNSe block after END PLAYLIST, and with both flags set version 2 is the
  // one written.
  std::vector<Case> const cases = {
      {"v1", DEVICE_FLAG_SPL_PLAYLISTS_V1, favourites_v1()},
      {"v2", DEVICE_FLAG_SPL_PLAYLISTS_V2,
       spl_bytes({"SPL PLAYLIST", "VERSION 2.00", "", "\\Music\\a.mp3", "\\b.mp3", "",
                  "END PLAYLIST", "", "myDNSe DATA", "", "", "END myDNSe"})},
      {"both_flags", DEVICE_FLAG_SPL_PLAYLISTS_V1 | DEVICE_FLAG_SPL_PLAYLISTS_V2,
       spl_bytes({"SPL PLAYLIST", "VERSION 2.00", "", "\\Music\\a.mp3", "\\b.mp3", "",
                  "END PLAYLIST", "", "myDNSe DATA", "", "", "END myDNSe"})},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    TARVO_Init();
    TARVO_mtpdevice_t *device = open(spl_player(), c.flags);
    ASSERT_NE(device, nullptr);
    TARVO_playlist_t *pl = new_playlist("Favourites", {2, 3});
    ASSERT_EQ(TARVO_Create_New_Playlist(device, pl), 0);
    // Creation writes the folder it chose into the caller's record: 4 is the Playlists folder.
    EXPECT_EQ(pl->parent_id, 4u);
    vusb::Object const *o = mtp().object(pl->playlist_id);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->name_utf8(), "Favourites.spl");
    EXPECT_EQ(o->format, fmt::UNDEFINED);
    EXPECT_EQ(o->parent, 4u);
    // Comparing the full stored size also catches stray bytes after the last line end, not just
    // wrong text.
    EXPECT_EQ(o->read(0, static_cast<size_t>(o->size)), c.expected);
    // And back.
    TARVO_playlist_t *back = TARVO_Get_Playlist(device, pl->playlist_id);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name, "Favourites");
    EXPECT_EQ(tracks_of(back), (std::vector<uint32_t>{2, 3}));
    TARVO_destroy_playlist_t(back);
    TARVO_destroy_playlist_t(pl);
  }
}

TEST_F(PlaylistSplTest, TracksWithoutAPathAreLeftOutOfTheFile) {
  std::string const deep(250, 'd');
  // The folders nest 1, 20, 21, 22, 23, 25, with file 24 in the innermost. Its path has 6 + 5 *
  // 251 + 8 = 1269 characters.
  std::vector<vusb::NewObject> extra = {folder(20, deep, 1),  folder(21, deep, 20),
                                        folder(22, deep, 21), folder(23, deep, 22),
                                        folder(25, deep, 23), file(24, "far.mp3", 25)};
  TARVO_mtpdevice_t *device = open(spl_player(std::move(extra)), DEVICE_FLAG_SPL_PLAYLISTS_V1);
  ASSERT_NE(device, nullptr);
  // 4 is a folder, 99 is nothing; 24 lies more than 1024 bytes deep and is written whole.
  TARVO_playlist_t *pl = new_playlist("Mixed", {4, 3, 99, 24});
  ::testing::internal::CaptureStdout();
  // Tracks without a path do not make the creation fail; they are reported on stdout in list order
  // and skipped.
  ASSERT_EQ(TARVO_Create_New_Playlist(device, pl), 0);
  fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "failed to find filepath for track=4\nfailed to find filepath for track=99\n");
  vusb::Object const *o = mtp().object(pl->playlist_id);
  ASSERT_NE(o, nullptr);
  std::string far = "\\Music";
  // Five rounds, one for each of the folders 20, 21, 22, 23 and 25.
  for (int k = 0; k < 5; ++k) far += "\\" + deep;
  far += "\\far.mp3";
  EXPECT_EQ(o->read(0, static_cast<size_t>(o->size)),
            spl_bytes({"SPL PLAYLIST", "VERSION 1.00", "", "\\b.mp3", far, "", "END PLAYLIST"}));
  TARVO_destroy_playlist_t(pl);
}

TEST_F(PlaylistSplTest, NamelessPlaylistsAreRefused) {
  TARVO_mtpdevice_t *device = open(spl_player(), DEVICE_FLAG_SPL_PLAYLISTS_V1);
  ASSERT_NE(device, nullptr);
  // An unchanged transaction count proves that the refusal happened before anything was sent to
  // the device.
  size_t const before = mtp().transactions().size();
  TARVO_playlist_t *pl = new_playlist(nullptr, {2});
  EXPECT_EQ(TARVO_Create_New_Playlist(device, pl), -1);
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL, "playlist_t_to_spl(): the playlist has no name."}}));
  TARVO_destroy_playlist_t(pl);
}

// ---- updates ----

TEST_F(PlaylistSplTest, SameTracksNewNameRenames) {
  TARVO_mtpdevice_t *device = open(spl_player({spl_file(10, "Favourites.spl", favourites_v1())}),
                                   DEVICE_FLAG_SPL_PLAYLISTS_V1);
  ASSERT_NE(device, nullptr);
  // The tracks equal those in file 10 and just the name differs, so the update can rename the
  // object in place and keep its handle.
  TARVO_playlist_t *pl = new_playlist("Best", {2, 3});
  pl->playlist_id = 10;
  ASSERT_EQ(TARVO_Update_Playlist(device, pl), 0);
  EXPECT_EQ(pl->playlist_id, 10u);
  EXPECT_EQ(mtp().object(10)->name_utf8(), "Best.spl");
  // The record keeps the playlist's name, so a second update changes nothing.
  EXPECT_STREQ(pl->name, "Best");
  size_t const before = mtp().transactions().size();
  ASSERT_EQ(TARVO_Update_Playlist(device, pl), 0);
  EXPECT_EQ(mtp().object(10)->name_utf8(), "Best.spl");
  EXPECT_EQ(count_of(kDeleteObject), 0u);
  EXPECT_GT(mtp().transactions().size(), before);  // the file was read again
  TARVO_destroy_playlist_t(pl);
}

TEST_F(PlaylistSplTest, ChangedTracksWriteANewFile) {
  TARVO_mtpdevice_t *device = open(spl_player({spl_file(10, "Favourites.spl", favourites_v1())}),
                                   DEVICE_FLAG_SPL_PLAYLISTS_V1);
  ASSERT_NE(device, nullptr);
  // One track is listed twice. The repeat counts as a change, and it has to survive both writing
  // and reading back.
  TARVO_playlist_t *pl = new_playlist("Favourites", {2, 3, 2});
  pl->playlist_id = 10;
  ASSERT_EQ(TARVO_Update_Playlist(device, pl), 0);
  // A changed track list is stored as a new object, so the record must take over the new ID while
  // the old file disappears.
  EXPECT_NE(pl->playlist_id, 10u);
  EXPECT_EQ(mtp().object(10), nullptr);
  TARVO_playlist_t *back = TARVO_Get_Playlist(device, pl->playlist_id);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(tracks_of(back), (std::vector<uint32_t>{2, 3, 2}));
  TARVO_destroy_playlist_t(back);
  TARVO_destroy_playlist_t(pl);
}

TEST_F(PlaylistSplTest, AnUpdateThatCannotFinishKeepsTheOldFile) {
  for (bool upload_refused : {true, false}) {
    SCOPED_TRACE(upload_refused ? "upload refused" : "delete refused");
    restart();
    TARVO_Init();
    TARVO_mtpdevice_t *device = open(spl_player({spl_file(10, "Favourites.spl", favourites_v1())}),
                                     DEVICE_FLAG_SPL_PLAYLISTS_V1);
    ASSERT_NE(device, nullptr);
    if (upload_refused) {
      // An upload can be announced by property list (0x9808) or by object info (0x100c), so both
      // are refused to close the fallback as well.
      mtp().add_fault(refuse_always(0x9808));
      mtp().add_fault(refuse_always(0x100c));
    } else {
      vusb::Fault f = refuse_always(kDeleteObject);
      // The refusal is limited to one deletion. The first is that of the old file, and a second
      // has to succeed so that the newly written file can be removed again; otherwise two .spl
      // files would remain.
      f.times = 1;
      mtp().add_fault(f);
    }
    TARVO_playlist_t *pl = new_playlist("Favourites", {3});
    pl->playlist_id = 10;
    EXPECT_EQ(TARVO_Update_Playlist(device, pl), -1);
    // The record must still point at the surviving file, or a later update would address an object
    // that is gone.
    EXPECT_EQ(pl->playlist_id, 10u);
    ASSERT_NE(mtp().object(10), nullptr);
    EXPECT_EQ(mtp().object(10)->read(0, static_cast<size_t>(mtp().object(10)->size)),
              favourites_v1());
    size_t spl_files = 0;
    // The comparison adds 1 for each object of undefined format, so a leftover new file beside
    // number 10 would make the count 2.
    for (uint32_t h : mtp().handles()) spl_files += mtp().object(h)->format == fmt::UNDEFINED;
    EXPECT_EQ(spl_files, 1u);
    TARVO_destroy_playlist_t(pl);
  }
}

}  // namespace
}  // namespace tarvo::test
