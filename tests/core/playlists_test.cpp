// Playlists and albums against the virtual device: listing and reading from the cache (one
// reference read per list object), creation through property lists and through object infos
// with every failure path (no stub left on the device), file names and suffixes, updates by
// property list and property by property.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "list_support.h"
#include "session_support.h"
#include "object-properties.h"
#include "playlists.h"

namespace tarvo::test {
namespace {

using vusb::Value;
namespace fmt = vusb::fmt;
namespace prop = vusb::prop;

// MTP operation codes, used to count requests, to refuse them and to declare them unsupported.
constexpr uint16_t kSendObjectInfo = 0x100c, kSendObject = 0x100d, kDeleteObject = 0x100b,
                   kSetObjectPropValue = 0x9804, kSetObjPropList = 0x9806,
                   kSendObjectPropList = 0x9808, kGetObjectReferences = 0x9810,
                   kSetObjectReferences = 0x9811;

// The file name and the Name property are separate on the device, and tests need them to differ.
// An empty name leaves the property out altogether instead of setting an empty text, which is what
// sends a reader to the file name.
vusb::NewObject playlist(uint32_t handle, std::string file, std::string name,
                         std::vector<uint32_t> refs, uint32_t parent = 0) {
  vusb::NewObject o;
  o.handle = handle;
  o.parent = parent;
  o.format = fmt::PLAYLIST;
  o.name = std::move(file);
  if (!name.empty()) o.props.emplace_back(prop::NAME, Value::string(name));
  o.references = std::move(refs);
  return o;
}

// The texts are pairs of property code and value, so a test can set Artist without AlbumArtist or
// the reverse.
vusb::NewObject album(uint32_t handle, std::string name, std::vector<uint32_t> refs,
                      std::vector<std::pair<uint16_t, std::string>> texts = {}) {
  vusb::NewObject o;
  o.handle = handle;
  o.format = fmt::ALBUM;
  o.name = name + ".alb";
  o.props.emplace_back(prop::NAME, Value::string(name));
  for (auto &t : texts) o.props.emplace_back(t.first, Value::string(t.second));
  o.references = std::move(refs);
  return o;
}

// Takes a bare pointer and count so that it serves playlists and albums alike. A null pointer with
// a count of 0 gives an empty vector.
std::vector<uint32_t> tracks_of(uint32_t const *tracks, uint32_t n) {
  return std::vector<uint32_t>(tracks, tracks + n);
}

// The objects of a format on the device, by handle.
std::vector<uint32_t> objects_of(vusb::MtpDevice &m, uint16_t format) {
  // Asks the virtual device itself, not the library's cache, so it also reveals objects the
  // library has lost track of.
  std::vector<uint32_t> out;
  for (uint32_t h : m.handles())
    if (m.object(h)->format == format) out.push_back(h);
  return out;
}

class PlaylistsTest : public SessionTest {
 protected:
  // Music (1) with three tracks (2, 3, 4), a Playlists folder (5) and an Albums folder (6).
  static vusb::MtpConfig library(std::vector<vusb::NewObject> extra = {}) {
    // Handles 1 to 6 are taken, so extra objects start at 10 in these tests. Folders 5 and 6 are
    // where new playlists and albums land when the record names no parent.
    std::vector<vusb::NewObject> objects = {folder(1, "Music"),     file(2, "a.mp3", 1),
                                            file(3, "b.mp3", 1),    file(4, "c.mp3", 1),
                                            folder(5, "Playlists"), folder(6, "Albums")};
    for (auto &o : extra) objects.push_back(std::move(o));
    return player(std::move(objects));
  }
};

// ---- reading ----

TEST_F(PlaylistsTest, ListsReadEachPlaylistAndAlbumOnceAndNothingElse) {
  TARVO_mtpdevice_t *device = open(library(
      {playlist(10, "one.pla", "One", {3, 2}), playlist(11, "nameless.pla", "", {}),
       album(12, "Tides", {4}, {{prop::ALBUM_ARTIST, "The Lanterns"}, {prop::GENRE, "Folk"}}),
       album(13, "Solo", {}, {{prop::ARTIST, "Only Artist"}, {prop::COMPOSER, "C"}})}));
  ASSERT_NE(device, nullptr);
  // Opening the device may send requests of its own, so the reads are counted from here.
  size_t const before = count_of(kGetObjectReferences);

  TARVO_playlist_t *pls = TARVO_Get_Playlist_List(device);
  ASSERT_NE(pls, nullptr);
  ASSERT_NE(pls->next, nullptr);
  EXPECT_EQ(pls->next->next, nullptr);
  EXPECT_EQ(pls->playlist_id, 10u);
  EXPECT_STREQ(pls->name, "One");
  // The order of the references on the device is kept, not sorted by handle: 3 comes before 2.
  EXPECT_EQ(tracks_of(pls->tracks, pls->no_tracks), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(pls->storage_id, mtp().storages()[0].id);
  // Without a Name the file name stands in.
  EXPECT_STREQ(pls->next->name, "nameless.pla");
  EXPECT_EQ(pls->next->no_tracks, 0u);
  // A list without tracks has a null array, so callers must go by no_tracks before touching it.
  EXPECT_EQ(pls->next->tracks, nullptr);
  for (TARVO_playlist_t *p = pls; p != nullptr;) {
    // The next pointer is saved first, because destroying a record frees that record alone and
    // makes its fields unreadable.
    TARVO_playlist_t *next = p->next;
    TARVO_destroy_playlist_t(p);
    p = next;
  }

  TARVO_album_t *albs = TARVO_Get_Album_List(device);
  ASSERT_NE(albs, nullptr);
  ASSERT_NE(albs->next, nullptr);
  EXPECT_STREQ(albs->name, "Tides");
  // AlbumArtist supplies the artist field when it is set; the second album below shows the
  // fallback.
  EXPECT_STREQ(albs->artist, "The Lanterns");
  EXPECT_STREQ(albs->genre, "Folk");
  EXPECT_EQ(tracks_of(albs->tracks, albs->no_tracks), (std::vector<uint32_t>{4}));
  // AlbumArtist unset: Artist stands in.
  EXPECT_STREQ(albs->next->artist, "Only Artist");
  EXPECT_STREQ(albs->next->composer, "C");
  TARVO_destroy_album_t(albs->next);
  TARVO_destroy_album_t(albs);

  // Two playlists and two albums make four reads. The empty lists cost one read as well, and
  // listing one kind must not read the references of the other.
  EXPECT_EQ(count_of(kGetObjectReferences) - before, 4u);
}

TEST_F(PlaylistsTest, SingleReadsKnowTheirKind) {
  TARVO_mtpdevice_t *device =
      open(library({playlist(10, "one.pla", "One", {2}), album(12, "Tides", {4})}));
  ASSERT_NE(device, nullptr);
  // Asking for the wrong kind, for a plain track (2) or for an unknown handle (99) gives null.
  // None of these is an error, so the error stack has to be empty at the end.
  EXPECT_EQ(TARVO_Get_Album(device, 10), nullptr);
  EXPECT_EQ(TARVO_Get_Playlist(device, 12), nullptr);
  EXPECT_EQ(TARVO_Get_Playlist(device, 2), nullptr);
  EXPECT_EQ(TARVO_Get_Playlist(device, 99), nullptr);
  TARVO_playlist_t *pl = TARVO_Get_Playlist(device, 10);
  ASSERT_NE(pl, nullptr);
  EXPECT_EQ(tracks_of(pl->tracks, pl->no_tracks), (std::vector<uint32_t>{2}));
  EXPECT_EQ(pl->parent_id, 0u);
  TARVO_destroy_playlist_t(pl);
  TARVO_album_t *alb = TARVO_Get_Album(device, 12);
  ASSERT_NE(alb, nullptr);
  EXPECT_STREQ(alb->name, "Tides");
  TARVO_destroy_album_t(alb);
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(PlaylistsTest, RefusedReferencesGiveARecordWithoutTracks) {
  struct Case {
    char const *what;
    Errors expected;
  };
  vusb::MtpConfig cfg = library({playlist(10, "one.pla", "One", {2}), album(12, "Tides", {4})});
  // A fault placed in the configuration is in force from the moment the device is opened, unlike
  // one added later through add_fault().
  cfg.faults.push_back(refuse_always(kGetObjectReferences));
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);

  TARVO_playlist_t *pl = TARVO_Get_Playlist(device, 10);
  // A refused reference read still gives a usable record with its name; the caller learns of the
  // problem from the error stack alone.
  ASSERT_NE(pl, nullptr);
  EXPECT_EQ(pl->no_tracks, 0u);
  EXPECT_EQ(pl->tracks, nullptr);
  TARVO_destroy_playlist_t(pl);
  // The library holds one playlist and one album here, so destroying the head frees the whole
  // list.
  TARVO_destroy_playlist_t(TARVO_Get_Playlist_List(device));
  TARVO_destroy_album_t(TARVO_Get_Album(device, 12));
  TARVO_destroy_album_t(TARVO_Get_Album_List(device));
  // The four errors stand in the order of the four calls above, one for each read that was
  // refused.
  EXPECT_EQ(errors_of(device),
            ptp_error(0x2002, "TARVO_Get_Playlist(): Could not get object references.") +
                ptp_error(0x2002, "TARVO_Get_Playlist_List(): could not get object references.") +
                ptp_error(0x2002, "TARVO_Get_Album: Could not get object references.") +
                ptp_error(0x2002, "TARVO_Get_Album_List(): Could not get object references."));
}

// ---- creation ----

struct NameCase {
  char const *name;
  uint16_t vendor;
  std::string given;
  std::string file;
  std::string name_sent;
};

class FileNameTest : public SessionCaseTest<NameCase> {};

TEST_P(FileNameTest, FileNamesEndInTheSuffixAndStayWithin255Bytes) {
  NameCase const &c = GetParam();
  vusb::MtpConfig cfg = player({file(2, "a.mp3")});
  // The product ID stays the same in these cases, so a different suffix can come from the vendor
  // ID alone.
  cfg.usb = vusb::mtp_descriptors(c.vendor, 0x4123);
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_playlist_t *pl = TARVO_new_playlist_t();
  // The name is allocated with strdup because TARVO_destroy_playlist_t() frees it.
  pl->name = strdup(c.given.c_str());
  ASSERT_EQ(TARVO_Create_New_Playlist(device, pl), 0) << errors_of(device).size();
  vusb::Object const *o = mtp().object(pl->playlist_id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->name_utf8(), c.file);
  EXPECT_EQ(o->text(prop::NAME), c.name_sent);
  TARVO_destroy_playlist_t(pl);
}

// A PTP string holds 254 characters: file names and texts are cut to fit (sent whole they
// would arrive empty), file names also to 255 bytes, never inside a character.
std::string const k300(300, 'x');
// 250 ASCII bytes, then two-byte characters: a cut at 251 would split the first of them.
std::string const kAccented = std::string(250, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9";

// A suffix counts when something stands before it, so ".pla" becomes ".pla.pla". For the vendor
// that uses .zpl, an existing .pla is ordinary text. With 300 characters the file name keeps 250
// and the suffix, 254 together. The accented text has 253 characters but 256 bytes: its Name is
// sent whole, while the file name has 255 - 4 = 251 bytes for the stem, and as byte 251 is the
// first half of an accented letter, the cut falls back to 250.
INSTANTIATE_TEST_SUITE_P(
    Names, FileNameTest,
    ::testing::Values(
        NameCase{"keeps_suffix", 0x0b20, "Mix.pla", "Mix.pla", "Mix.pla"},
        NameCase{"adds_suffix", 0x0b20, "Mix", "Mix.pla", "Mix"},
        NameCase{"suffix_alone", 0x0b20, ".pla", ".pla.pla", ".pla"},
        NameCase{"creative_suffix", 0x041e, "Mix", "Mix.zpl", "Mix"},
        NameCase{"creative_keeps_pla", 0x041e, "Mix.pla", "Mix.pla.zpl", "Mix.pla"},
        NameCase{"cut_ascii", 0x0b20, k300, std::string(250, 'x') + ".pla", std::string(254, 'x')},
        NameCase{"cut_at_character", 0x0b20, kAccented, std::string(250, 'x') + ".pla", kAccented},
        NameCase{"keeps_suffix_cut", 0x0b20, k300 + ".pla", std::string(254, 'x'),
                 std::string(254, 'x')}),
    CaseName());

TEST_F(PlaylistsTest, CreatesPlaylistsWithTracksInOrder) {
  // Both ways of creating an object must end in the same state on the device, so the checks below
  // do not depend on proplist.
  for (bool proplist : {true, false}) {
    SCOPED_TRACE(proplist ? "SendObjectPropList" : "SendObjectInfo");
    restart();
    TARVO_Init();
    vusb::MtpConfig cfg = library();
    // Declaring SendObjectPropList unsupported is what drives the library onto the SendObjectInfo
    // path.
    if (!proplist) cfg.quirks.unsupported_operations = {kSendObjectPropList};
    TARVO_mtpdevice_t *device = open(cfg);
    ASSERT_NE(device, nullptr);
    // The tracks are deliberately out of handle order, so sorting them anywhere on the way would
    // show.
    TARVO_playlist_t *pl = new_playlist("Road Trip", {4, 2, 3});
    ASSERT_EQ(TARVO_Create_New_Playlist(device, pl), 0);
    EXPECT_EQ(errors_of(device), Errors{});
    EXPECT_EQ(pl->parent_id, 5u);  // the default playlist folder
    vusb::Object const *o = mtp().object(pl->playlist_id);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->parent, 5u);
    // The suffix belongs to the file name alone; the Name property keeps the text as the caller
    // gave it.
    EXPECT_EQ(o->name_utf8(), "Road Trip.pla");
    EXPECT_EQ(o->text(prop::NAME), "Road Trip");
    EXPECT_NE(o->property(prop::DATE_MODIFIED), nullptr);
    EXPECT_EQ(o->references, (std::vector<uint32_t>{4, 2, 3}));
    EXPECT_TRUE(o->complete);
    // The new playlist is in the cache at once.
    TARVO_playlist_t *back = TARVO_Get_Playlist(device, pl->playlist_id);
    ASSERT_NE(back, nullptr);
    // Reading back through the library checks the cache and the references together, not just what
    // the device stored.
    EXPECT_EQ(tracks_of(back->tracks, back->no_tracks), (std::vector<uint32_t>{4, 2, 3}));
    TARVO_destroy_playlist_t(back);
    TARVO_destroy_playlist_t(pl);
  }
}

TEST_F(PlaylistsTest, CreatesAlbumsWithTheirTexts) {
  for (bool proplist : {true, false}) {
    SCOPED_TRACE(proplist ? "SendObjectPropList" : "SendObjectInfo");
    restart();
    TARVO_Init();
    vusb::MtpConfig cfg = library();
    if (!proplist) cfg.quirks.unsupported_operations = {kSendObjectPropList};
    // With this flag no DateModified may be sent, neither in the property list nor as a separate
    // property; its absence is checked below.
    TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_NO_DATE_MODIFIED);
    ASSERT_NE(device, nullptr);
    TARVO_album_t *alb = TARVO_new_album_t();
    alb->name = strdup("Tides");
    alb->artist = strdup("The Lanterns");
    alb->genre = strdup("Folk");
    alb->composer = strdup("M. Lantern");
    ASSERT_EQ(TARVO_Create_New_Album(device, alb), 0);
    EXPECT_EQ(alb->parent_id, 6u);
    vusb::Object const *o = mtp().object(alb->album_id);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->name_utf8(), "Tides.alb");
    // The record has a single artist field, and its text goes into both Artist and AlbumArtist.
    EXPECT_EQ(o->text(prop::ARTIST), "The Lanterns");
    EXPECT_EQ(o->text(prop::ALBUM_ARTIST), "The Lanterns");
    EXPECT_EQ(o->text(prop::GENRE), "Folk");
    EXPECT_EQ(o->text(prop::COMPOSER), "M. Lantern");
    EXPECT_EQ(o->property(prop::DATE_MODIFIED), nullptr);
    // The record has no tracks, so creation must leave the object's references empty.
    EXPECT_TRUE(o->references.empty());
    TARVO_destroy_album_t(alb);
  }
}

TEST_F(PlaylistsTest, AnEmptyNewPlaylistSetsNoReferences) {
  TARVO_mtpdevice_t *device = open(library());
  ASSERT_NE(device, nullptr);
  TARVO_playlist_t *pl = new_playlist("Empty", {});
  // A fresh object has no references, so there is nothing to clear and the request is spared.
  ASSERT_EQ(TARVO_Create_New_Playlist(device, pl), 0);
  EXPECT_EQ(count_of(kSetObjectReferences), 0u);
  // An update with no tracks does clear them.
  ASSERT_EQ(TARVO_Update_Playlist(device, pl), 0);
  // The count covers the whole test, so this one request is the update's. An update cannot skip
  // it, since the existing object may still hold references from before.
  EXPECT_EQ(count_of(kSetObjectReferences), 1u);
  TARVO_destroy_playlist_t(pl);
}

TEST_F(PlaylistsTest, NamelessRecordsAreRefusedBeforeAnythingIsSent) {
  TARVO_mtpdevice_t *device = open(library());
  ASSERT_NE(device, nullptr);
  size_t const before = mtp().transactions().size();
  TARVO_playlist_t *pl = new_playlist(nullptr, {2});
  EXPECT_EQ(TARVO_Create_New_Playlist(device, pl), -1);
  // The default folder is filled in before the name is checked, so the record changes even though
  // the creation is refused.
  EXPECT_EQ(pl->parent_id, 5u);
  // An ID is set so that the update is refused for the missing name and not for want of an object.
  pl->playlist_id = 10;
  EXPECT_EQ(TARVO_Update_Playlist(device, pl), -1);
  TARVO_album_t *alb = TARVO_new_album_t();
  EXPECT_EQ(TARVO_Create_New_Album(device, alb), -1);
  TARVO_destroy_album_t(alb);
  TARVO_destroy_playlist_t(pl);
  // The three refusals together must not have sent a single request.
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL, "create_new_abstract_list(): the list has no name."},
                    {TARVO_ERROR_GENERAL, "update_abstract_list(): the list has no name."},
                    {TARVO_ERROR_GENERAL, "create_new_abstract_list(): the list has no name."}}));
}

// The note is U+1F3B5, four bytes in UTF-8 and above 0xffff, so it does not fit one 16-bit
// character. The whole call is refused instead of sending a damaged name.
TEST_F(PlaylistsTest, TextsThatCannotTravelAreRefusedBeforeAnythingIsSent) {
  TARVO_mtpdevice_t *device = open(library({playlist(10, "one.pla", "One", {2})}));
  ASSERT_NE(device, nullptr);
  size_t const before = mtp().transactions().size();
  // Characters beyond 16 bits have no place in a PTP string: the name would arrive empty.
  TARVO_playlist_t *pl = new_playlist("Mix \xf0\x9f\x8e\xb5", {2});
  EXPECT_EQ(TARVO_Create_New_Playlist(device, pl), -1);
  pl->playlist_id = 10;
  EXPECT_EQ(TARVO_Update_Playlist(device, pl), -1);
  EXPECT_EQ(mtp().transactions().size(), before);
  // The refused update must leave the old name in place, which shows that the texts are checked
  // before the first property is set.
  EXPECT_EQ(mtp().object(10)->text(prop::NAME), "One");
  EXPECT_EQ(errors_of(device), (Errors{{TARVO_ERROR_GENERAL,
                                        "create_new_abstract_list(): a text of the list cannot "
                                        "be sent to the device."},
                                       {TARVO_ERROR_GENERAL,
                                        "update_abstract_list(): a text of the list cannot be "
                                        "sent to the device."}}));
  TARVO_destroy_playlist_t(pl);
}

TEST_F(PlaylistsTest, DefaultFolderIsWrittenEvenWhenCreationIsRefused) {
  for (bool proplist : {true, false}) {
    SCOPED_TRACE(proplist ? "SendObjectPropList" : "SendObjectInfo");
    restart();
    TARVO_Init();
    vusb::MtpConfig cfg = library();
    if (!proplist) cfg.quirks.unsupported_operations = {kSendObjectPropList};
    // The refusal hits whichever request announces the object on the chosen path, so in both
    // rounds the device never makes one.
    cfg.faults.push_back(
        refuse_always(proplist ? kSendObjectPropList : kSendObjectInfo, vusb::rc::ACCESS_DENIED));
    TARVO_mtpdevice_t *device = open(cfg);
    ASSERT_NE(device, nullptr);
    TARVO_Clear_Errorstack(device);
    TARVO_playlist_t *pl = new_playlist("Mix", {2});
    // A leftover ID has to be reset to 0 on failure, or the caller could take object 77 for the
    // new playlist.
    pl->playlist_id = 77;
    EXPECT_EQ(TARVO_Create_New_Playlist(device, pl), -1);
    EXPECT_EQ(pl->parent_id, 5u);
    EXPECT_EQ(pl->playlist_id, 0u);
    // With no object made, there is nothing the tracks could be attached to, so no reference
    // request may go out.
    EXPECT_EQ(count_of(kSetObjectReferences), 0u);
    std::string const what = proplist ? "Could not send object property list."
                                      : "Could not send object info (the playlist itself).";
    // The library reports its own message and then a second one for the access error, both with
    // response code 0x200f.
    EXPECT_EQ(errors_of(device), ptp_error(0x200f, "create_new_abstract_list(): " + what) +
                                     ptp_error(0x200f, "ACCESS DENIED."));
    TARVO_destroy_playlist_t(pl);
  }
}

// A refusal after the device announced the object takes the object away again.
struct LateFailure {
  char const *name;
  bool proplist;
  uint16_t operation;
  uint32_t skip;
  Errors expected;
};

class LateFailureTest : public SessionCaseTest<LateFailure> {};

TEST_P(LateFailureTest, LeavesNoObjectAndNoId) {
  LateFailure const &c = GetParam();
  vusb::MtpConfig cfg = player({folder(1, "Music"), file(2, "a.mp3", 1), folder(5, "Playlists")});
  if (!c.proplist) cfg.quirks.unsupported_operations = {kSendObjectPropList};
  vusb::Fault f = refuse_always(c.operation);
  f.skip = c.skip;
  cfg.faults.push_back(f);
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  // The number of cached objects is taken before the attempt, so that an entry left behind for the
  // deleted object would show as one too many.
  size_t const cached = cached_handles(device).size();
  TARVO_playlist_t *pl = TARVO_new_playlist_t();
  pl->name = strdup("Mix");
  // The array comes from malloc because the record owns it and it is released together with the
  // record.
  pl->tracks = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
  pl->tracks[0] = 2;
  pl->no_tracks = 1;
  EXPECT_EQ(TARVO_Create_New_Playlist(device, pl), -1);
  EXPECT_EQ(pl->playlist_id, 0u);
  EXPECT_EQ(objects_of(mtp(), fmt::PLAYLIST), std::vector<uint32_t>{});
  // The cleanup is a single deletion: the half-made object goes, and nothing else is touched.
  EXPECT_EQ(count_of(kDeleteObject), 1u);
  EXPECT_EQ(cached_handles(device).size(), cached);
  EXPECT_EQ(errors_of(device), c.expected);
  TARVO_destroy_playlist_t(pl);
}

// Creation goes through the announcement, the blank data, the properties and the references, in
// this order. With a property list the texts travel in the announcement, so just the data and the
// references can fail later. With object info the properties are set one by one, which adds a
// third place to fail; there the helper that sets a text reports first and the creation adds its
// own error.
INSTANTIATE_TEST_SUITE_P(
    Cases, LateFailureTest,
    ::testing::Values(
        LateFailure{
            "blank_data_after_proplist", true, kSendObject, 0,
            ptp_error(0x2002, "create_new_abstract_list(): Could not send blank object data.")},
        LateFailure{"references_after_proplist", true, kSetObjectReferences, 0,
                    ptp_error(0x2002,
                              "create_new_abstract_list(): could not add tracks as "
                              "object references.")},
        LateFailure{
            "blank_data_after_info", false, kSendObject, 0,
            ptp_error(0x2002, "create_new_abstract_list(): Could not send blank object data.")},
        // DateModified is the first settable text property of the playlist format.
        LateFailure{"property_after_info", false, kSetObjectPropValue, 0,
                    ptp_error(0x2002, "set_object_string(): could not set object string.") +
                        Errors{{TARVO_ERROR_GENERAL,
                                "create_new_abstract_list(): could not set date modified."}}},
        LateFailure{"references_after_info", false, kSetObjectReferences, 0,
                    ptp_error(0x2002,
                              "create_new_abstract_list(): could not add tracks as "
                              "object references.")}),
    CaseName());

// A creation whose answer went missing: a list announced without its data is taken away again,
// and one whose blank data arrived goes on to its references.
TEST_F(PlaylistsTest, LostAnswersAreSettledWithTheDevice) {
  // The on_data field picks which answer is lost: that to the blank data, or that to the
  // announcement before it.
  struct Lost {
    char const *name;
    bool proplist;
    bool on_data;
  };
  for (Lost const c :
       {Lost{"announcement_proplist", true, false}, Lost{"announcement_info", false, false},
        Lost{"data_proplist", true, true}, Lost{"data_info", false, true}}) {
    SCOPED_TRACE(c.name);
    restart();
    TARVO_Init();
    vusb::MtpConfig cfg = library();
    if (!c.proplist) cfg.quirks.unsupported_operations = {kSendObjectPropList};
    vusb::Fault f;
    // The announcement differs by path, whereas the blank data goes through SendObject on both.
    f.operation = c.on_data ? kSendObject : c.proplist ? kSendObjectPropList : kSendObjectInfo;
    // A timeout differs from a refusal: the device may have done the work, so the library has to
    // look at what is there before it decides to go on or to clean up.
    f.action = vusb::Fault::kTimeout;
    cfg.faults.push_back(f);
    TARVO_mtpdevice_t *device = open(cfg);
    ASSERT_NE(device, nullptr);
    TARVO_Clear_Errorstack(device);
    size_t const cached = cached_handles(device).size();
    TARVO_playlist_t *pl = new_playlist("Mix", {3, 2});
    // The result is kept and judged later, because the right value depends on which answer was
    // lost.
    int const ret = TARVO_Create_New_Playlist(device, pl);
    Errors const errors = errors_of(device);
    ASSERT_FALSE(errors.empty());
    if (c.on_data) {
      EXPECT_EQ(ret, 0);
      // The lost answer itself may leave errors of its own, so just the last one, which states the
      // outcome, is compared.
      EXPECT_EQ(errors.back().second,
                "create_new_abstract_list(): the device's answer to the object's data was lost, "
                "but the device holds the whole object.");
      vusb::Object const *o = mtp().object(pl->playlist_id);
      ASSERT_NE(o, nullptr);
      // Success has to mean a finished playlist: the references are set after the lost answer, in
      // the caller's order.
      EXPECT_EQ(o->references, (std::vector<uint32_t>{3, 2}));
      EXPECT_EQ(o->text(prop::NAME), "Mix");
      TARVO_playlist_t *back = TARVO_Get_Playlist(device, pl->playlist_id);
      ASSERT_NE(back, nullptr);
      TARVO_destroy_playlist_t(back);
    } else {
      EXPECT_EQ(ret, -1);
      EXPECT_EQ(pl->playlist_id, 0u);
      EXPECT_EQ(errors.back().second,
                "create_new_abstract_list(): the device's answer to the announcement was lost; the "
                "object it made was deleted again.");
      EXPECT_EQ(objects_of(mtp(), fmt::PLAYLIST), std::vector<uint32_t>{});
      // Neither the device nor the cache may keep the announced object once the call has failed.
      EXPECT_EQ(cached_handles(device).size(), cached);
    }
    TARVO_destroy_playlist_t(pl);
  }
}

TEST_F(PlaylistsTest, AnObjectThatCannotBeTakenAwayIsNamed) {
  vusb::MtpConfig cfg = library();
  // Two faults are needed: the first makes the creation fail after the object exists, the second
  // blocks the cleanup that follows.
  cfg.faults.push_back(refuse_always(kSetObjectReferences));
  cfg.faults.push_back(refuse_always(kDeleteObject, vusb::rc::OBJECT_WRITE_PROTECTED));
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_playlist_t *pl = new_playlist("Mix", {2});
  EXPECT_EQ(TARVO_Create_New_Playlist(device, pl), -1);
  // The ID is reset although the object is still there, so the error text is the one place where
  // the caller can find its handle.
  EXPECT_EQ(pl->playlist_id, 0u);
  std::vector<uint32_t> const left = objects_of(mtp(), fmt::PLAYLIST);
  // This has to be an ASSERT, since left[0] is read below and an empty vector would make that
  // undefined.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(
      errors_of(device),
      ptp_error(0x2002, "create_new_abstract_list(): could not add tracks as object references.") +
          ptp_error(0x200d,
                    "create_new_abstract_list(): could not delete the incomplete "
                    "object " +
                        std::to_string(left[0]) + "."));
  TARVO_destroy_playlist_t(pl);
}

TEST_F(PlaylistsTest, DeviceWithoutPropListsAndReferencesLeavesNothingBehind) {
  vusb::MtpConfig cfg = library();
  // Without property lists the object is made through object info, and the missing operation comes
  // to light at the last step, when the object already exists and has to be removed.
  cfg.quirks.unsupported_operations = {kSendObjectPropList, kSetObjectReferences};
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_playlist_t *pl = new_playlist("Mix", {2, 3});
  EXPECT_EQ(TARVO_Create_New_Playlist(device, pl), -1);
  EXPECT_EQ(pl->playlist_id, 0u);
  EXPECT_EQ(objects_of(mtp(), fmt::PLAYLIST), std::vector<uint32_t>{});
  EXPECT_EQ(
      errors_of(device),
      ptp_error(0x2005, "create_new_abstract_list(): could not add tracks as object references."));
  // The library holds no other playlist, so a null list shows that the cache dropped the object
  // too.
  EXPECT_EQ(TARVO_Get_Playlist_List(device), nullptr);
  TARVO_destroy_playlist_t(pl);
}

TEST_F(PlaylistsTest, DeviceThatCannotCreateObjectsRefusesAtOnce) {
  vusb::MtpConfig cfg = library();
  // With both announcing operations gone there is no path left, and the library must say so
  // without trying either.
  cfg.quirks.unsupported_operations = {kSendObjectPropList, kSendObjectInfo};
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_playlist_t *pl = new_playlist("Mix", {2});
  pl->playlist_id = 3;  // an earlier object's ID must not receive the references
  EXPECT_EQ(TARVO_Create_New_Playlist(device, pl), -1);
  EXPECT_EQ(pl->playlist_id, 0u);
  EXPECT_EQ(count_of(kSetObjectReferences), 0u);
  // Track 3 is a real object on the device, so references sent to the stale ID would have landed
  // on it.
  EXPECT_TRUE(mtp().object(3)->references.empty());
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL,
                     "create_new_abstract_list(): the device cannot create objects."}}));
  TARVO_destroy_playlist_t(pl);
}

TEST_F(PlaylistsTest, UnsupportedAlbumTypeIsRefusedWithItsFormat) {
  vusb::MtpConfig cfg = library();
  // The album format is missing from this list, while the playlist format stays, so it is the type
  // of list that is refused and not lists in general.
  cfg.playback_formats = {fmt::MP3, fmt::PLAYLIST, fmt::ASSOCIATION};
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  TARVO_album_t *alb = TARVO_new_album_t();
  alb->name = strdup("Tides");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(TARVO_Create_New_Album(device, alb), -1);
  fflush(stdout);
  // The printed number is the album format in hexadecimal, without a 0x prefix.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unsupported abstract list type: ba03\n");
  // As with nameless records, the default folder is written into the record before the refusal.
  EXPECT_EQ(alb->parent_id, 6u);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL,
                     "create_new_abstract_list(): player does not support this abstract type."}}));
  TARVO_destroy_album_t(alb);
}

TEST_F(PlaylistsTest, AsciiDevicesGetSevenBitFileNames) {
  vusb::MtpConfig cfg = library();
  cfg.quirks.ascii_names_only = true;
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_ASCII_FILENAMES);
  ASSERT_NE(device, nullptr);
  // The last letter is an e with an acute accent, stored as the two UTF-8 bytes c3 a9.
  TARVO_playlist_t *pl = new_playlist("Caf\xc3\xa9", {2});
  ASSERT_EQ(TARVO_Create_New_Playlist(device, pl), 0);
  vusb::Object const *o = mtp().object(pl->playlist_id);
  ASSERT_NE(o, nullptr);
  // The seven-bit limit applies to the file name alone: the byte c3 must be gone from it, while
  // the Name property below keeps the accent.
  EXPECT_EQ(o->name_utf8().find('\xc3'), std::string::npos);
  EXPECT_EQ(o->text(prop::NAME), "Caf\xc3\xa9");
  TARVO_destroy_playlist_t(pl);
}

// ---- updates ----

TEST_F(PlaylistsTest, UpdatesRewriteNameAndReferences) {
  // The proplists field is the number of SetObjectPropList requests expected from the playlist
  // update: one when property lists may be used, none when the flag forbids them and each property
  // is set by itself.
  struct Case {
    char const *name;
    uint32_t flags;
    size_t proplists;
  };
  for (Case const c :
       {Case{"proplist", 0, 1}, Case{"no_setobjproplist", DEVICE_FLAG_NO_SETOBJPROPLIST, 0}}) {
    SCOPED_TRACE(c.name);
    restart();
    TARVO_Init();
    TARVO_mtpdevice_t *device =
        open(library({playlist(10, "one.pla", "One", {2}), album(12, "Tides", {4})}), c.flags);
    ASSERT_NE(device, nullptr);
    TARVO_Clear_Errorstack(device);
    TARVO_playlist_t *pl = TARVO_Get_Playlist(device, 10);
    ASSERT_NE(pl, nullptr);
    // The record owns its name and its track array, so both old blocks are freed before new ones
    // are put in, and the new ones must come from malloc or strdup.
    free(pl->name);
    pl->name = strdup("Renamed");
    free(pl->tracks);
    pl->tracks = static_cast<uint32_t *>(malloc(2 * sizeof(uint32_t)));
    pl->tracks[0] = 4;
    pl->tracks[1] = 3;
    // The count has to be changed along with the array; the record came with one track and now has
    // two.
    pl->no_tracks = 2;
    ASSERT_EQ(TARVO_Update_Playlist(device, pl), 0);
    // This is checked before the album is updated, since that update may send a property list of
    // its own.
    EXPECT_EQ(count_of(kSetObjPropList), c.proplists);
    EXPECT_EQ(mtp().object(10)->text(prop::NAME), "Renamed");
    EXPECT_EQ(mtp().object(10)->references, (std::vector<uint32_t>{4, 3}));
    TARVO_destroy_playlist_t(pl);
    // The cached copy follows.
    pl = TARVO_Get_Playlist(device, 10);
    ASSERT_NE(pl, nullptr);
    EXPECT_STREQ(pl->name, "Renamed");
    TARVO_destroy_playlist_t(pl);

    TARVO_album_t *alb = TARVO_Get_Album(device, 12);
    ASSERT_NE(alb, nullptr);
    alb->artist = strdup("Someone");
    ASSERT_EQ(TARVO_Update_Album(device, alb), 0);
    // As on creation, one artist text is written to both properties.
    EXPECT_EQ(mtp().object(12)->text(prop::ARTIST), "Someone");
    EXPECT_EQ(mtp().object(12)->text(prop::ALBUM_ARTIST), "Someone");
    TARVO_destroy_album_t(alb);
    // With the flag there are four errors: the first two come from the playlist update and the
    // last two from the album update. The album's artist was set, so it is missing from the
    // reports, and both updates still return 0.
    if (c.flags == 0) {
      EXPECT_EQ(errors_of(device), Errors{});
    } else {
      // Property by property, the playlist's absent Artist and Genre texts are each reported.
      EXPECT_EQ(
          errors_of(device),
          (Errors{{TARVO_ERROR_GENERAL, "update_abstract_list(): could not set artist name."},
                  {TARVO_ERROR_GENERAL, "update_abstract_list(): could not set genre."},
                  {TARVO_ERROR_GENERAL, "update_abstract_list(): could not set genre."},
                  {TARVO_ERROR_GENERAL, "update_abstract_list(): could not set composer name."}}));
    }
  }
}

TEST_F(PlaylistsTest, UpdateFailures) {
  // The two lists mean different things: an unsupported operation is one the device does not
  // offer, which the library can know before sending, whereas a fault refuses a request that it
  // does offer.
  struct Case {
    char const *name;
    std::vector<uint16_t> unsupported;
    std::vector<vusb::Fault> faults;
    Errors expected;
  };
  // Request 0x9801 asks which properties a format supports, and without that answer the update
  // stops. Taking away both SetObjectPropList and SetObjectPropValue leaves no way to set a text.
  // A refused property list is final: there is no second try property by property. In the last
  // case the texts are accepted and the update still fails, because the references come after
  // them.
  std::vector<Case> const cases = {
      {"no_supported_properties",
       {},
       {refuse_always(0x9801)},
       {{TARVO_ERROR_GENERAL,
         "update_abstract_list(): could not retrieve supported object properties."}}},
      {"no_way_to_set",
       {kSetObjPropList, kSetObjectPropValue},
       {},
       {{TARVO_ERROR_GENERAL,
         "update_abstract_list(): Your device doesn't seem to support any "
         "known way of setting metadata."}}},
      {"proplist_refused",
       {},
       {refuse_always(kSetObjPropList)},
       {{TARVO_ERROR_GENERAL, "update_abstract_list(): could not set object property list."}}},
      {"references_refused",
       {},
       {refuse_always(kSetObjectReferences)},
       ptp_error(0x2002, "update_abstract_list(): could not add tracks as object references.")},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    TARVO_Init();
    vusb::MtpConfig cfg = library({playlist(10, "one.pla", "One", {2})});
    cfg.quirks.unsupported_operations = c.unsupported;
    cfg.faults = c.faults;
    TARVO_mtpdevice_t *device = open(cfg);
    ASSERT_NE(device, nullptr);
    // The faults are already active while the device opens, so whatever that reported is cleared
    // before the update is judged.
    TARVO_Clear_Errorstack(device);
    // Name and tracks both differ from those of object 10, so the update has something to send at
    // each step where a case makes it fail.
    TARVO_playlist_t *pl = new_playlist("New", {3});
    pl->playlist_id = 10;
    EXPECT_EQ(TARVO_Update_Playlist(device, pl), -1);
    EXPECT_EQ(errors_of(device), c.expected);
    TARVO_destroy_playlist_t(pl);
  }
}

}  // namespace
}  // namespace tarvo::test
