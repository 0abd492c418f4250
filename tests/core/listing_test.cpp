// File and track listings and single-object metadata against the virtual device: the three ways
// of finding sizes and metadata, the listing callbacks, the OGG rule, and failed queries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_support.h"
#include "tarvo-internal.h"
#include "listing.h"

namespace tarvo::test {
namespace {

// Checks listings and single-object answers by opening a simulated device whose objects, quirks
// and faults are set up beforehand, then comparing the records handed back with what was put in.
// The case tables vary the device flags to steer the library between properties cached at open,
// one property list per object, and one read per property. The tests own the records they get and
// free them, whole lists through destroy() and single answers with the library's destructor. Tests
// that count transactions or compare the error stack depend on the exact calls made earlier in the
// same test. Tests using record_report share g_reports and clear it first.
constexpr uint64_t kBig = 5ull << 30;  // 5 GiB

// The records of a listing, in order.
template <typename Record>
std::vector<Record *> records_of(Record *head) {
  // Collects plain pointers and owns nothing: the records stay valid only until the list is freed.
  // A null head gives an empty vector.
  std::vector<Record *> out;
  for (; head != nullptr; head = head->next) out.push_back(head);
  return out;
}

// Every link is followed before the first record is freed, so no next pointer is read from freed
// memory. A null list does nothing. The overload for tracks works the same way.
void destroy(TARVO_file_t *head) {
  for (TARVO_file_t *file : records_of(head)) TARVO_destroy_file_t(file);
}

void destroy(TARVO_track_t *head) {
  for (TARVO_track_t *track : records_of(head)) TARVO_destroy_track_t(track);
}

// Building a std::string from a null pointer is undefined, so a missing text becomes a visible
// marker that a comparison can report as an ordinary mismatch.
std::string str(char const *s) {
  return s != nullptr ? s : "(null)";
}

// A 4000-byte song with every property that expect_song checks. The numbers all differ from each
// other, as do the texts, so a value landing in the wrong field shows up. A change here needs the
// same change in expect_song.
vusb::NewObject song(uint32_t handle, uint32_t parent = 0) {
  vusb::NewObject o = file(handle, "song.mp3", parent, 4000);
  o.props = {{vusb::prop::NAME, vusb::Value::string("Title")},
             {vusb::prop::ARTIST, vusb::Value::string("Artist")},
             {vusb::prop::COMPOSER, vusb::Value::string("Composer")},
             {vusb::prop::GENRE, vusb::Value::string("Genre")},
             {vusb::prop::ALBUM_NAME, vusb::Value::string("Album")},
             {vusb::prop::ORIGINAL_RELEASE_DATE, vusb::Value::string("20070101T000000")},
             {vusb::prop::TRACK, vusb::Value::integer(vusb::dt::UINT16, 7)},
             {vusb::prop::DURATION, vusb::Value::integer(vusb::dt::UINT32, 183000)},
             {vusb::prop::RATING, vusb::Value::integer(vusb::dt::UINT16, 80)},
             {vusb::prop::USE_COUNT, vusb::Value::integer(vusb::dt::UINT32, 12)},
             {vusb::prop::SAMPLE_RATE, vusb::Value::integer(vusb::dt::UINT32, 44100)},
             {vusb::prop::NUMBER_OF_CHANNELS, vusb::Value::integer(vusb::dt::UINT16, 2)},
             {vusb::prop::AUDIO_WAVE_CODEC, vusb::Value::integer(vusb::dt::UINT32, 0x55)},
             {vusb::prop::AUDIO_BITRATE, vusb::Value::integer(vusb::dt::UINT32, 192000)},
             {vusb::prop::BITRATE_TYPE, vusb::Value::integer(vusb::dt::UINT16, 1)}};
  return o;
}

// Compares a track with what song() stores, including the name and size that come from the object
// itself. The item and parent ids are left to the caller, since they vary with the arguments given
// to song().
void expect_song(TARVO_track_t const *t) {
  EXPECT_EQ(str(t->title), "Title");
  EXPECT_EQ(str(t->artist), "Artist");
  EXPECT_EQ(str(t->composer), "Composer");
  EXPECT_EQ(str(t->genre), "Genre");
  EXPECT_EQ(str(t->album), "Album");
  EXPECT_EQ(str(t->date), "20070101T000000");
  EXPECT_EQ(str(t->filename), "song.mp3");
  EXPECT_EQ(t->tracknumber, 7);
  EXPECT_EQ(t->duration, 183000u);
  EXPECT_EQ(t->rating, 80);
  EXPECT_EQ(t->usecount, 12u);
  EXPECT_EQ(t->samplerate, 44100u);
  EXPECT_EQ(t->nochannels, 2);
  EXPECT_EQ(t->wavecodec, 0x55u);
  EXPECT_EQ(t->bitrate, 192000u);
  EXPECT_EQ(t->bitratetype, 1);
  EXPECT_EQ(t->filesize, 4000u);
  EXPECT_EQ(t->filetype, TARVO_FILETYPE_MP3);
}

// The ways sizes and metadata are found.
struct PathCase {
  char const *name;
  uint32_t flags;
  // Whether the library is expected to hold a property cache once the device is open. It also
  // decides which check on transactions ends the test: no new ones, or a minimum number of
  // per_object_query.
  bool property_cache;
  uint16_t per_object_query;           // the operation asked once per object, 0 for none
  uint32_t lists_refused_at_open = 0;  // property lists the device refuses first
};

class ListingPathTest : public SessionCaseTest<PathCase> {};

// Filled by record_report and shared by the tests in this file, so a test must clear it before a
// listing, or it would also see the reports of an earlier one.
std::vector<std::pair<uint64_t, uint64_t>> g_reports;
// The tests pass the address of g_reports as the callback's data, which lets this check that the
// listing hands that pointer through unchanged.
int record_report(uint64_t done, uint64_t total, void const *data) {
  g_reports.emplace_back(done, total);
  EXPECT_EQ(data, &g_reports);
  return 1;  // ignored by listings
}

TEST_P(ListingPathTest, ListsFilesAndTracksWithTheirMetadata) {
  PathCase const &c = GetParam();
  vusb::MtpConfig cfg =
      player({folder(1, "Music"), song(2, 1), file(3, "big.avi", 0, kBig, vusb::fmt::AVI),
              file(4, "notes.txt", 1, 10, vusb::fmt::TEXT)});
  // Refuses only the first lists_refused_at_open lists. With 6, the cache build at open fails,
  // while the lists asked for later, one per object, are answered again. Refusing them all would
  // leave no metadata to compare.
  if (c.lists_refused_at_open != 0) {
    vusb::Fault f = refuse_always(PTP_OC_MTP_GetObjPropList);
    f.times = c.lists_refused_at_open;
    cfg.faults.push_back(f);
  }
  TARVO_mtpdevice_t *device = open(cfg, c.flags);
  ASSERT_NE(device, nullptr);
  // kBig does not fit in 32 bits, so the size checks below make sense only with 64-bit object
  // sizes; the test stops here otherwise.
  ASSERT_EQ(device->object_bitsize, 64);
  EXPECT_EQ(params_of(device)->props != nullptr, c.property_cache);
  // The expected order of the listing is taken from the library's own cache, because the order in
  // which handles are cached may depend on how the device was read.
  std::vector<uint32_t> const order = cached_handles(device);
  // Counted after opening, so that the comparison at the end covers only the listings and single
  // answers, not the traffic of building the cache.
  size_t const transactions = mtp().transactions().size();

  g_reports.clear();
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, record_report, &g_reports);
  // Each report gives the number of objects already passed, so the last one is {3, 4} and {4, 4}
  // never comes. The total of 4 includes the folder, although only three files are listed.
  EXPECT_EQ(g_reports,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}}));
  std::vector<uint32_t> want;
  // Handle 1 is the folder. It counts towards progress but gives no file record; the other handles
  // must appear in cache order.
  for (uint32_t h : order)
    if (h != 1) want.push_back(h);
  std::vector<uint32_t> got;
  for (TARVO_file_t *f : records_of(files)) {
    got.push_back(f->item_id);
    // Object 3 proves that a size above 4 GiB survives. Its parent 0 means the root, while object
    // 4 shows the parent and storage of a file inside a folder.
    if (f->item_id == 3) {
      EXPECT_EQ(f->filesize, kBig);
      EXPECT_EQ(f->filetype, TARVO_FILETYPE_AVI);
      EXPECT_EQ(str(f->filename), "big.avi");
      EXPECT_EQ(f->parent_id, 0u);
    } else if (f->item_id == 4) {
      EXPECT_EQ(f->filesize, 10u);
      EXPECT_EQ(f->filetype, TARVO_FILETYPE_TEXT);
      EXPECT_EQ(f->parent_id, 1u);
      EXPECT_EQ(f->storage_id, mtp().storages()[0].id);
    }
  }
  EXPECT_EQ(got, want);
  destroy(files);

  // A listing also has to work without a callback, so both pointers are null here.
  TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
  std::vector<TARVO_track_t *> t = records_of(tracks);
  // The song and the AVI file count as tracks; the text file and the folder do not. The assertion
  // also guards the loop, which would pass without checking anything on an empty list.
  ASSERT_EQ(t.size(), 2u);
  for (TARVO_track_t *track : t) {
    if (track->item_id == 2) {
      expect_song(track);
      EXPECT_EQ(track->parent_id, 1u);
    } else {
      EXPECT_EQ(track->item_id, 3u);
      EXPECT_EQ(track->filesize, kBig);
    }
  }
  destroy(tracks);

  // The single answer must carry the same metadata as the listed track, whichever path the case
  // takes.
  TARVO_track_t *one = TARVO_Get_Trackmetadata(device, 2);
  ASSERT_NE(one, nullptr);
  expect_song(one);
  TARVO_destroy_track_t(one);
  TARVO_file_t *big = TARVO_Get_Filemetadata(device, 3);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->filesize, kBig);
  TARVO_destroy_file_t(big);

  // With a cache, the two listings and two single answers above must cause no traffic at all.
  // Without one, only a lower bound on the per-object operation is checked, so extra queries do
  // not fail the test.
  if (c.property_cache)
    EXPECT_EQ(mtp().transactions().size(), transactions);  // answered from memory
  else
    EXPECT_GE(count_of(c.per_object_query), 3u);
  // The stack must be empty even in the case whose lists were refused at open: falling back to
  // another path is not reported as an error.
  EXPECT_EQ(errors_of(device), Errors{});
}

// Both the first and second case end with a cache, the second despite its flag. The third has the
// same flag as the second, and only the refused lists push it to one list per object. The last
// flag rules out property lists altogether, so each object is first asked which properties it
// supports.
INSTANTIATE_TEST_SUITE_P(
    Paths, ListingPathTest,
    ::testing::Values(PathCase{"property_cache", 0, true, 0},
                      PathCase{"lists_per_folder", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, true,
                               0},
                      // The two folder lists and four object lists of the cache build refused.
                      PathCase{"one_list_per_object", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL,
                               false, PTP_OC_MTP_GetObjPropList, 6},
                      PathCase{"one_read_per_property", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST, false,
                               PTP_OC_MTP_GetObjectPropsSupported}),
    CaseName());

class ListingTest : public SessionTest {};

// An empty device gives a null list, and with no objects to count there is not even a {0, 0}
// report.
TEST_F(ListingTest, EmptyDeviceListsNothingAndNeverCallsBack) {
  TARVO_mtpdevice_t *device = open(player());
  ASSERT_NE(device, nullptr);
  g_reports.clear();
  EXPECT_EQ(TARVO_Get_Filelisting_With_Callback(device, record_report, &g_reports), nullptr);
  EXPECT_EQ(TARVO_Get_Tracklisting_With_Callback(device, record_report, &g_reports), nullptr);
  EXPECT_TRUE(g_reports.empty());
}

struct OggCase {
  char const *name;
  uint32_t flags;
  char const *filename;
  // The type expected from the file listing only. The single-file answer is checked against
  // TARVO_FILETYPE_UNKNOWN in every case.
  TARVO_filetype_t file_type;
  // Whether the object counts as a track, both in the track listing and as a single track.
  bool track;
};

class OggRuleTest : public SessionCaseTest<OggCase> {};

// The object's format is undefined in each case, so only its name and the device flags can make it
// OGG. The listing then shows the new type, and the track calls accept an object they would
// otherwise leave out.
TEST_P(OggRuleTest, UndefinedObjectsNamedOggAreOggOnFlaggedDevices) {
  OggCase const &c = GetParam();
  TARVO_mtpdevice_t *device =
      open(player({file(1, c.filename, 0, 50, vusb::fmt::UNDEFINED)}), c.flags);
  ASSERT_NE(device, nullptr);
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->filetype, c.file_type);
  destroy(files);
  TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
  EXPECT_EQ(tracks != nullptr, c.track);
  // Where the rule does not apply the list is null, so its type can be read only when there is
  // one.
  if (tracks != nullptr) {
    EXPECT_EQ(tracks->filetype, TARVO_FILETYPE_OGG);
  }
  destroy(tracks);
  TARVO_track_t *one = TARVO_Get_Trackmetadata(device, 1);
  EXPECT_EQ(one != nullptr, c.track);
  TARVO_destroy_track_t(one);
  // The single-file answer never applies the rule.
  TARVO_file_t *meta = TARVO_Get_Filemetadata(device, 1);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->filetype, TARVO_FILETYPE_UNKNOWN);
  TARVO_destroy_file_t(meta);
}

// Either flag turns the rule on. The name must end in ".ogg" in any mix of case, taken from the
// last dot: "a.b.Ogg" matches, while "songogg" has no dot, "song.oggx" goes on too long and
// "song.ogg.txt" ends in something else. Without a flag even "song.OGG" stays unknown.
INSTANTIATE_TEST_SUITE_P(
    Names, OggRuleTest,
    ::testing::Values(OggCase{"forgets_upper", DEVICE_FLAG_FORGETS_OGG_FORMAT, "song.OGG",
                              TARVO_FILETYPE_OGG, true},
                      OggCase{"undefined_flag", DEVICE_FLAG_SEND_OGG_AS_UNDEFINED, "a.b.Ogg",
                              TARVO_FILETYPE_OGG, true},
                      OggCase{"no_flag", 0, "song.OGG", TARVO_FILETYPE_UNKNOWN, false},
                      OggCase{"no_dot", DEVICE_FLAG_FORGETS_OGG_FORMAT, "songogg",
                              TARVO_FILETYPE_UNKNOWN, false},
                      OggCase{"longer_extension", DEVICE_FLAG_FORGETS_OGG_FORMAT, "song.oggx",
                              TARVO_FILETYPE_UNKNOWN, false},
                      OggCase{"ogg_not_last", DEVICE_FLAG_FORGETS_OGG_FORMAT, "song.ogg.txt",
                              TARVO_FILETYPE_UNKNOWN, false}),
    CaseName());

// A device that forgets the OGG format gives an OGG song format Undefined. Its metadata is read
// for that format, by the single track as by the listing, and the track only then becomes OGG.
class OggMetadataTest : public SessionTest, public ::testing::WithParamInterface<uint32_t> {};

// Two settings work together: the quirk makes the device forget the format given to the object,
// and the flag tells the library to go by the name. The parameter is added to that flag to choose
// how the metadata is read.
TEST_P(OggMetadataTest, ReadForTheFormatTheDeviceGives) {
  vusb::NewObject o = song(1);
  // song() names its object "song.mp3", which the OGG rule would not match.
  o.name = "song.ogg";
  o.format = vusb::fmt::OGG;
  vusb::MtpConfig cfg = player({o});
  cfg.quirks.no_ogg_format = true;
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_FORGETS_OGG_FORMAT | GetParam());
  ASSERT_NE(device, nullptr);
  TARVO_track_t *listed = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
  TARVO_track_t *one = TARVO_Get_Trackmetadata(device, 1);
  // Checks one text and one number on both tracks, so that metadata lost for either route shows
  // up. An assertion that fails here leaves the test at once.
  for (TARVO_track_t *t : {listed, one}) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->filetype, TARVO_FILETYPE_OGG);
    EXPECT_EQ(str(t->title), "Title");
    EXPECT_EQ(t->samplerate, 44100u);
  }
  EXPECT_EQ(errors_of(device), Errors{});
  destroy(listed);
  TARVO_destroy_track_t(one);
}

// The three values lead to properties served from the cache at open, the path without one list for
// the whole device, and reads of one property at a time.
INSTANTIATE_TEST_SUITE_P(Paths, OggMetadataTest,
                         ::testing::Values(0u, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL,
                                           DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST));

// The file listing recognises the format and gives it a type of its own, but neither the track
// listing nor the single-track answer accepts it.
TEST_F(ListingTest, AudibleIsAFileButNeverATrack) {
  TARVO_mtpdevice_t *device = open(player({file(1, "book.aa", 0, 10, 0xb904)}));
  ASSERT_NE(device, nullptr);
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->filetype, TARVO_FILETYPE_AUDIBLE);
  destroy(files);
  EXPECT_EQ(TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr), nullptr);
  EXPECT_EQ(TARVO_Get_Trackmetadata(device, 1), nullptr);
}

// Unlike the file listing, which leaves folders out, the single-file answer returns a record for a
// folder, with its name and an unknown type. A handle that does not exist gives null and adds
// nothing to the error stack, so a caller can tell it only by the null.
TEST_F(ListingTest, SingleObjectAnswers) {
  TARVO_mtpdevice_t *device = open(player({folder(1, "Music"), song(2, 1)}));
  ASSERT_NE(device, nullptr);
  TARVO_file_t *dir = TARVO_Get_Filemetadata(device, 1);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->filetype, TARVO_FILETYPE_UNKNOWN);
  EXPECT_EQ(str(dir->filename), "Music");
  TARVO_destroy_file_t(dir);
  EXPECT_EQ(TARVO_Get_Trackmetadata(device, 1), nullptr);  // a folder is no track
  EXPECT_EQ(TARVO_Get_Filemetadata(device, 99), nullptr);
  EXPECT_EQ(TARVO_Get_Trackmetadata(device, 99), nullptr);
  EXPECT_EQ(errors_of(device), Errors{});
}

struct FailCase {
  char const *name;
  uint32_t flags;
  uint16_t refused;
  uint16_t code;
  // The whole stack expected after the three calls of the test, in order; a missing, extra or
  // reordered entry fails.
  Errors errors;
};

class FailedQueryTest : public SessionCaseTest<FailCase> {};

// A refused query costs only the details it would have brought. The objects stay in both listings
// with the name and size from their ObjectInfo, and the fields that needed the query stay unset.
TEST_P(FailedQueryTest, KeepTheObjectsWithWhatTheCacheKnows) {
  FailCase const &c = GetParam();
  // The code comes in place of the data phase; the error stack shows it. The device refuses
  // from the start, so the cache build cannot learn the properties either.
  vusb::MtpConfig cfg = player({song(1)});
  cfg.faults.push_back(refuse_always(c.refused, c.code));
  TARVO_mtpdevice_t *device = open(cfg, c.flags);
  ASSERT_NE(device, nullptr);

  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->filesize, 4000u);  // from the ObjectInfo
  destroy(files);
  TARVO_file_t *meta = TARVO_Get_Filemetadata(device, 1);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->filesize, 4000u);
  TARVO_destroy_file_t(meta);
  TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
  ASSERT_NE(tracks, nullptr);
  // The device does hold a title for this song, so null shows that the refused read left the field
  // unset instead of dropping the track.
  EXPECT_EQ(tracks->title, nullptr);
  EXPECT_EQ(str(tracks->filename), "song.mp3");
  destroy(tracks);
  // Two entries are expected for three calls: one from the single-file answer and one from the
  // track listing. The file listing adds none, since a size of 4000 needs no query.
  EXPECT_EQ(errors_of(device), c.errors);
}

// Compared word for word with the stack. In the property_list case this is the text of the entry
// that the single-file answer leaves.
constexpr char kListFailed[] =
    "TARVO_Get_Filelisting_With_Callback(): call to ptp_mtp_getobjectproplist() failed.";

// Each flag is paired with the operation its path depends on: the object's property list, or the
// question of which properties are supported. The two codes differ, which shows that the entry
// carries the code the device sent.
INSTANTIATE_TEST_SUITE_P(
    Queries, FailedQueryTest,
    ::testing::Values(
        FailCase{"property_list", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL,
                 PTP_OC_MTP_GetObjPropList, 0x2009,
                 ptp_error(0x2009, kListFailed) +
                     ptp_error(0x2009,
                               "get_track_metadata(): call to ptp_mtp_getobjectproplist() "
                               "failed.")},
        FailCase{"supported_properties", DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST,
                 PTP_OC_MTP_GetObjectPropsSupported, 0x2002,
                 ptp_error(0x2002,
                           "TARVO_Get_Filemetadata(): call to "
                           "ptp_mtp_getobjectpropssupported() failed.") +
                     ptp_error(0x2002,
                               "get_track_metadata(): call to "
                               "ptp_mtp_getobjectpropssupported() failed.")}),
    CaseName());

// Answers that carry no value: an empty or cut property value, an object's property list without
// any of its properties, and one cut short. Each is a failed read: an entry on the stack and the
// fields as the cache knows them, never a size of 0 or a blank text taken for the device's word.
struct BadAnswerCase {
  char const *name;
  uint32_t flags;
  uint16_t operation;  // answered with `payload` as its data (0: none)
  std::vector<uint8_t> payload;
  bool broken_lists;  // every property list carries half its elements
  // When false, the title is not checked at all, because half a list may still include it.
  bool title_lost;    // the track's title cannot have come
};

class BadAnswerTest : public SessionCaseTest<BadAnswerCase> {};

// The three reads are checked separately, with the stack cleared in between, so that an entry from
// one cannot hide a silent failure in the next.
TEST_P(BadAnswerTest, IsAFailedReadWithAnEntry) {
  BadAnswerCase const &c = GetParam();
  vusb::MtpConfig cfg = player({song(1)});
  cfg.quirks.proplist_broken = c.broken_lists;
  // The device answers so from the start: the cache build cannot learn the properties either.
  if (c.operation != 0) {
    // Replaces the data of the operation instead of refusing it, so the library has to notice the
    // bad content itself. Zero times sets no limit: the answer stays bad both while the cache is
    // built and for the reads below.
    vusb::Fault f;
    f.operation = c.operation;
    f.action = vusb::Fault::kMalformed;
    f.payload = c.payload;
    f.times = 0;
    cfg.faults.push_back(f);
  }
  TARVO_mtpdevice_t *device = open(cfg, c.flags);
  ASSERT_NE(device, nullptr);
  // Entries left by opening would make the check for an empty stack fail, and would satisfy the
  // later checks that expect an entry.
  TARVO_Clear_Errorstack(device);

  // The file listing asks nothing: the ObjectInfo carries a size under 4 GiB.
  size_t const before = mtp().transactions().size();
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->filesize, 4000u);  // from the ObjectInfo
  destroy(files);
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_EQ(errors_of(device), Errors{});

  TARVO_file_t *meta = TARVO_Get_Filemetadata(device, 1);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->filesize, 4000u);
  TARVO_destroy_file_t(meta);
  // Only the presence of an entry is checked, not its text, because the cases fail in different
  // operations.
  EXPECT_FALSE(errors_of(device).empty()) << "file metadata";
  TARVO_Clear_Errorstack(device);

  TARVO_track_t *tracks = TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr);
  ASSERT_NE(tracks, nullptr);
  EXPECT_EQ(str(tracks->filename), "song.mp3");
  EXPECT_EQ(tracks->filesize, 4000u);
  if (c.title_lost) EXPECT_EQ(tracks->title, nullptr);
  destroy(tracks);
  EXPECT_FALSE(errors_of(device).empty()) << "track listing";
}

// The first two cases damage single values, so they use the flag for reads of one property. The
// other two use the flag that leads to a list per object: one list counts no elements, the other
// is cut short by the quirk, and its operation of 0 means no fault is added.
INSTANTIATE_TEST_SUITE_P(Answers, BadAnswerTest,
                         ::testing::Values(BadAnswerCase{"empty_value",
                                                         DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST,
                                                         PTP_OC_MTP_GetObjectPropValue,
                                                         {},
                                                         false,
                                                         true},
                                           BadAnswerCase{"one_byte_value",
                                                         DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST,
                                                         PTP_OC_MTP_GetObjectPropValue,
                                                         {1},
                                                         false,
                                                         true},
                                           BadAnswerCase{"empty_object_list",
                                                         DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL,
                                                         PTP_OC_MTP_GetObjPropList,
                                                         {0, 0, 0, 0},
                                                         false,
                                                         true},
                                           BadAnswerCase{"object_list_cut_short",
                                                         DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL,
                                                         0,
                                                         {},
                                                         true,
                                                         false}),
                         CaseName());

TEST_F(ListingTest, MistypedPropertiesAreIgnored) {
  // A device that sends a text property as a number, and a number as a text.
  vusb::NewObject o = file(1, "x.mp3");
  // Each value has the type the other property should have. The track must still be returned, with
  // the title left null and the number left at 0, rather than a number read as text or the
  // reverse.
  o.props = {{vusb::prop::NAME, vusb::Value::integer(vusb::dt::UINT32, 0x41414141)},
             {vusb::prop::TRACK, vusb::Value::string("seven")}};
  TARVO_mtpdevice_t *device = open(player({o}));
  ASSERT_NE(device, nullptr);
  TARVO_track_t *t = TARVO_Get_Trackmetadata(device, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, nullptr);
  EXPECT_EQ(t->tracknumber, 0);
  TARVO_destroy_track_t(t);
}

TEST_F(ListingTest, DeprecatedListingsWarnOnEveryCall) {
  TARVO_mtpdevice_t *device = open(player({song(1)}));
  ASSERT_NE(device, nullptr);
  // The text is compared exactly, line breaks included, and the device is opened before capturing
  // starts so that nothing printed by opening it gets mixed in.
  std::string const file_warning =
      "WARNING: TARVO_Get_Filelisting() is deprecated.\n"
      "WARNING: please update your code to use TARVO_Get_Filelisting_With_Callback()\n";
  std::string const track_warning =
      "WARNING: TARVO_Get_Tracklisting() is deprecated.\n"
      "WARNING: please update your code to use TARVO_Get_Tracklisting_With_Callback()\n";
  ::testing::internal::CaptureStdout();
  // Two rounds show that the warning is repeated rather than given once per process; the expected
  // output therefore alternates file and track warnings twice.
  for (int i = 0; i < 2; i++) {
    destroy(TARVO_Get_Filelisting(device));
    destroy(TARVO_Get_Tracklisting(device));
  }
  fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            file_warning + track_warning + file_warning + track_warning);
}

// On a device served property by property, a refused ObjectSize read keeps the size the cache
// holds, in the file listing and in a single track.
TEST_F(ListingTest, RefusedSizeReadKeepsTheCachedSize) {
  TARVO_mtpdevice_t *device =
      open(player({file(5, "song.mp3", 0, 12345)}), DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  // Added after opening, unlike the faults set in a configuration, so the cache is built from good
  // answers and only the later reads of single properties are refused.
  mtp().add_fault(refuse_always(PTP_OC_MTP_GetObjectPropValue));
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->filesize, 12345u);
  // The device holds one file, so the list is a single record and one destructor call frees it
  // all.
  TARVO_destroy_file_t(files);
  TARVO_track_t *track = TARVO_Get_Trackmetadata(device, 5);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->filesize, 12345u);
  TARVO_destroy_track_t(track);
}

}  // namespace
}  // namespace tarvo::test
