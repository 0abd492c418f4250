// Sending files and tracks against the virtual device, on both ways of announcing an object
// (a property list, or an ObjectInfo) and on a device that offers neither: where objects land,
// what the device is told, progress and cancellation, and that a failed send leaves nothing
// behind on the device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "libusb-glue.h"
#include "transfer_support.h"
#include "session_support.h"

namespace tarvo::test {
namespace {

// Used to aim faults, to withdraw operations from the device and to count or find calls in its
// log.
constexpr uint16_t kSendObjectInfo = 0x100c, kSendObject = 0x100d, kDeleteObject = 0x100b,
                   kSendObjectPropList = 0x9808, kGetObjectPropsSupported = 0x9801,
                   kGetObjectPropDesc = 0x9802;

// Error entries of the file send begin with this name, also when the call came in through one of
// the track functions.
char const kWho[] = "TARVO_Send_File_From_File_Descriptor()";

// Builds the usual shape of an entry, the function's name, a colon and a space. The entry for a
// refused property list has no space after the colon, so the tests spell that one out.
std::string msg(char const *what) {
  return std::string(kWho) + ": " + what;
}

// The two ways of announcing an object, and a device that has neither.
enum class Announce { kPropList, kObjectInfo, kNeither };

// The result becomes part of a test's name, so it has to stay within letters, digits and
// underscores.
char const *name_of(Announce a) {
  switch (a) {
    case Announce::kPropList:
      return "PropList";
    case Announce::kObjectInfo:
      return "ObjectInfo";
    default:
      return "Neither";
  }
}

// Takes operations away from a device that otherwise offers both: kObjectInfo loses the property
// list, kNeither loses the property list and the ObjectInfo.
vusb::MtpConfig with_announce(vusb::MtpConfig cfg, Announce a) {
  if (a != Announce::kPropList) cfg.quirks.unsupported_operations.push_back(kSendObjectPropList);
  if (a == Announce::kNeither) cfg.quirks.unsupported_operations.push_back(kSendObjectInfo);
  return cfg;
}

// A player with the standard folders in the root of its first storage and a second storage.
vusb::MtpConfig standard_player(Announce a) {
  vusb::MtpConfig cfg;
  vusb::Storage second;
  second.id = 0x00020001;
  second.description = "Card";
  // The first storage keeps its default values; the tests expect its id to be 0x00010001.
  cfg.storages = {vusb::Storage(), second};
  cfg.formats = vusb::default_formats();
  // Adds four more formats, each with the default properties for its code, to those the device
  // lists already.
  for (uint16_t more : {0xbb83, 0xbe03, 0x300c, 0xb904})
    cfg.formats[more] = vusb::default_object_props(more);
  // The handles 10 to 15 are written out in the expectations, both as parents of sent files and as
  // the full content of the cache after a failed send. A folder added here has to be added there
  // too.
  cfg.objects = {folder(10, "Music"),        folder(11, "Video"), folder(12, "Pictures"),
                 folder(13, "My Organizer"), folder(14, "Text"),  folder(15, "Misc")};
  return with_announce(std::move(cfg), a);
}

class SendTest : public SessionTest {
 protected:
  // Gives each test a directory of its own on top of the virtual device of the base class.
  void SetUp() override {
    SessionTest::SetUp();
    // A send that stops early leaves the feeding thread writing into a closed pipe.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp() replaces the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tarvo-send-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The file goes first because rmdir() removes an empty directory only. In tests that made no
    // source the unlink() fails without effect. A test that puts another file there has to remove
    // it itself.
    unlink(path().c_str());
    rmdir(dir_.c_str());
    SessionTest::TearDown();
  }

  // A local file of `size` synthetic bytes of `seed`.
  std::string make_source(uint64_t seed, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    // Starts at offset 0 of the seed's byte stream, so the content can later be checked by
    // comparing with digest_synthetic() of the same seed and size.
    vusb::synthetic_fill(seed, 0, bytes.data(), bytes.size());
    // O_TRUNC matters because a test may call this again: the path is the same each time, and a
    // shorter file would otherwise keep the tail of a longer one.
    int const fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path();
  }
  std::string path() const { return dir_ + "/source"; }

  // Describes a file to be sent. A parent and storage of 0 leave the choice to the library. The
  // name is not copied, so the caller's text has to live as long as the record is used.
  static TARVO_file_t record(char const *name, uint64_t size, TARVO_filetype_t type,
                             uint32_t parent = 0, uint32_t storage = 0) {
    TARVO_file_t f;
    memset(&f, 0, sizeof f);
    f.item_id = 0xdeadbeef;  // ignored on input
    f.parent_id = parent;
    f.storage_id = storage;
    f.filename = const_cast<char *>(name);
    f.filesize = size;
    f.filetype = type;
    return f;
  }

  // Handles of objects that are not folders, on the device.
  std::vector<uint32_t> files_on_device() {
    // Leaves out the folders that the device starts with, so an empty result means that a failed
    // send left nothing behind.
    std::vector<uint32_t> out;
    for (uint32_t h : mtp().handles())
      if (mtp().object(h)->format != vusb::fmt::ASSOCIATION) out.push_back(h);
    return out;
  }

  // Finds the newest call with this code, as later matches overwrite earlier ones. With no match
  // the result is a default transaction, so callers read its parameters with at(), which throws
  // when they are absent.
  vusb::Transaction last(uint16_t code) {
    vusb::Transaction t;
    for (vusb::Transaction const &x : mtp().transactions())
      if (x.code == code) t = x;
    return t;
  }

  // Holds the source file and, for a while, the file read back; made in SetUp() and removed in
  // TearDown().
  std::string dir_;
};

// ---- where objects land ----

struct FolderCase {
  char const *name;
  TARVO_filetype_t type;
  char const *filename;
  uint32_t folder;  // expected parent handle (0: the root)
};

// Each folder case runs once for each way of announcing: 12 cases and 2 ways make 24 tests.
class SendFolderTest : public SendTest,
                       public ::testing::WithParamInterface<std::tuple<FolderCase, Announce>> {};

// The record names neither parent nor storage, so the library has to choose both. The test checks
// the choice twice: where the object is on the device, and what was written back into the caller's
// record.
TEST_P(SendFolderTest, DefaultFolderByTypeThenFormatOnThePrimaryStorage) {
  FolderCase const &c = std::get<0>(GetParam());
  Announce const a = std::get<1>(GetParam());
  TARVO_mtpdevice_t *device = open(standard_player(a));
  ASSERT_NE(device, nullptr);
  FeedThread feed(1, 1000);
  TARVO_file_t f = record(c.filename, 1000, c.type);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr), 0)
      << ::testing::PrintToString(errors_of(device));
  vusb::Object const *o = mtp().object(f.item_id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->parent, c.folder);
  EXPECT_EQ(o->name_utf8(), c.filename);
  EXPECT_TRUE(o->complete);
  EXPECT_EQ(f.parent_id, c.folder);
  EXPECT_EQ(f.storage_id, 0x00010001u);
  EXPECT_EQ(errors_of(device), Errors{});
}

// The expected numbers are folder handles of standard_player(). MP4, ASF and Audible files go to
// the root although there are folders for music and video, as does a file of unknown type.
FolderCase const kFolderCases[] = {
    {"Mp3ToMusic", TARVO_FILETYPE_MP3, "a.mp3", 10},
    {"WmaToMusic", TARVO_FILETYPE_WMA, "a.wma", 10},
    {"WmvToVideo", TARVO_FILETYPE_WMV, "a.wmv", 11},
    {"JpegToPictures", TARVO_FILETYPE_JPEG, "a.jpg", 12},
    {"PngToPictures", TARVO_FILETYPE_PNG, "a.png", 12},
    {"VcardToOrganizer", TARVO_FILETYPE_VCARD3, "a.vcf", 13},
    {"VcalendarToOrganizer", TARVO_FILETYPE_VCALENDAR2, "a.ics", 13},
    {"TextToText", TARVO_FILETYPE_TEXT, "a.txt", 14},
    {"Mp4ToRoot", TARVO_FILETYPE_MP4, "a.mp4", 0},
    {"AsfToRoot", TARVO_FILETYPE_ASF, "a.asf", 0},
    {"AudibleToRoot", TARVO_FILETYPE_AUDIBLE, "a.aa", 0},
    {"UnknownToRoot", TARVO_FILETYPE_UNKNOWN, "a.bin", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SendFolderTest,
                         ::testing::Combine(::testing::ValuesIn(kFolderCases),
                                            ::testing::Values(Announce::kPropList,
                                                              Announce::kObjectInfo)),
                         [](auto const &info) {
                           // Joins both parameters, as in Mp3ToMusic_PropList. The names have to
                           // be unique within the suite, which the case name alone would not be.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  name_of(std::get<1>(info.param));
                         });

// For behaviour that has to be the same on both ways of announcing; where the two differ, a test
// branches on GetParam().
class SendPathTest : public SendTest, public ::testing::WithParamInterface<Announce> {};

INSTANTIATE_TEST_SUITE_P(Paths, SendPathTest,
                         ::testing::Values(Announce::kPropList, Announce::kObjectInfo),
                         [](auto const &info) { return std::string(name_of(info.param)); });

TEST_P(SendPathTest, SecondStorageAndExplicitParentsAreTakenAsGiven) {
  Announce const a = GetParam();
  TARVO_mtpdevice_t *device = open(standard_player(a));
  ASSERT_NE(device, nullptr);
  uint16_t const announce = a == Announce::kPropList ? kSendObjectPropList : kSendObjectInfo;

  // An MP3 for the card goes to the card's root: the root is 0xFFFFFFFF in a property list's
  // announcement and 0 in an ObjectInfo's.
  FeedThread feed(1, 100);
  // The music folder 10 is on the first storage, so it is no place for a file meant for the card,
  // and the root is taken instead.
  TARVO_file_t f = record("card.mp3", 100, TARVO_FILETYPE_MP3, 0, 0x00020001);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr), 0);
  // Both announcements carry the storage as their first parameter and the parent as their second.
  EXPECT_EQ(last(announce).params.at(0), 0x00020001u);
  EXPECT_EQ(last(announce).params.at(1), a == Announce::kPropList ? 0xffffffffu : 0u);
  EXPECT_EQ(mtp().object(f.item_id)->storage, 0x00020001u);
  // However the root was written in the request, the device's object and the caller's record both
  // give it as 0.
  EXPECT_EQ(mtp().object(f.item_id)->parent, 0u);
  EXPECT_EQ(f.storage_id, 0x00020001u);
  EXPECT_EQ(f.parent_id, 0u);

  // An explicit parent wins over the music folder.
  FeedThread feed2(2, 100);
  // Folder 15 is given and the storage is left at 0. Going by the type alone, this file would land
  // in folder 10.
  TARVO_file_t g = record("misc.mp3", 100, TARVO_FILETYPE_MP3, 15);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed2.fd(), &g, nullptr, nullptr), 0);
  EXPECT_EQ(mtp().object(g.item_id)->parent, 15u);
  EXPECT_EQ(g.parent_id, 15u);
  EXPECT_EQ(errors_of(device), Errors{});
}

// The flag changes the format that the device is told. The folder still follows the caller's file
// type; going by the undefined format, the file would not be known as music.
TEST_P(SendPathTest, OggAsUndefinedStillGoesToTheMusicFolder) {
  TARVO_mtpdevice_t *device = open(standard_player(GetParam()), DEVICE_FLAG_SEND_OGG_AS_UNDEFINED);
  ASSERT_NE(device, nullptr);
  FeedThread feed(1, 100);
  TARVO_file_t f = record("a.ogg", 100, TARVO_FILETYPE_OGG);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr), 0);
  EXPECT_EQ(mtp().object(f.item_id)->format, vusb::fmt::UNDEFINED);
  EXPECT_EQ(mtp().object(f.item_id)->parent, 10u);
}

// ---- what the device is told ----

TEST_P(SendPathTest, AsciiOnlyDevices) {
  Announce const a = GetParam();
  vusb::MtpConfig cfg = standard_player(a);
  cfg.quirks.ascii_names_only = true;
  TARVO_mtpdevice_t *device = open(std::move(cfg), DEVICE_FLAG_ASCII_FILENAMES);
  ASSERT_NE(device, nullptr);
  // A writable array, because on the ObjectInfo way the replacement is made in the caller's own
  // text. The two bytes of the UTF-8 character become a single underscore: replacement goes by
  // character and not by byte.
  char name[] = "Bj\xc3\xb6rk.mp3";
  FeedThread feed(1, 100);
  TARVO_file_t f = record(name, 100, TARVO_FILETYPE_MP3);
  f.filename = name;
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr), 0)
      << ::testing::PrintToString(errors_of(device));
  vusb::Object const *o = mtp().object(f.item_id);
  EXPECT_EQ(o->name_utf8(), "Bj_rk.mp3");
  if (a == Announce::kPropList) {
    // The display name keeps its characters, and so does the caller's text.
    EXPECT_EQ(o->text(vusb::prop::NAME), "Bj\xc3\xb6rk.mp3");
    EXPECT_STREQ(name, "Bj\xc3\xb6rk.mp3");
  } else {
    // An ObjectInfo has no separate display name, and here the caller sees the changed file name
    // in the text passed in.
    EXPECT_STREQ(name, "Bj_rk.mp3");
  }
}

// Sends the same kind of file twice: first with one property missing and one not settable, then
// with the flag against modification dates. What the object holds afterwards shows what the list
// contained.
TEST_F(SendTest, PropertyListCarriesTheSettableSupportedProperties) {
  // No DateModified under NO_DATE_MODIFIED; no Name where the format has none; nothing for a
  // property the device describes as not settable.
  vusb::MtpConfig cfg = standard_player(Announce::kPropList);
  std::vector<vusb::PropDesc> mp3;
  // Copies each description, since one of them is changed before it is kept.
  for (vusb::PropDesc d : vusb::default_object_props(vusb::fmt::MP3)) {
    if (d.code == vusb::prop::NAME) continue;
    if (d.code == vusb::prop::NON_CONSUMABLE) d.settable = false;
    mp3.push_back(d);
  }
  cfg.formats[vusb::fmt::MP3] = mp3;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  FeedThread feed(1, 100);
  TARVO_file_t f = record("a.mp3", 100, TARVO_FILETYPE_MP3);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr), 0);
  vusb::Object const *o = mtp().object(f.item_id);
  EXPECT_EQ(o->name_utf8(), "a.mp3");
  // property() gives null for a property that was never set, which is how the test sees that the
  // list left it out.
  EXPECT_EQ(o->property(vusb::prop::NAME), nullptr);
  EXPECT_EQ(o->property(vusb::prop::NON_CONSUMABLE), nullptr);
  // The date is present without the flag; without this check its absence in the second half would
  // prove nothing.
  EXPECT_NE(o->property(vusb::prop::DATE_MODIFIED), nullptr);

  restart();
  device = open(cfg, DEVICE_FLAG_NO_DATE_MODIFIED);
  ASSERT_NE(device, nullptr);
  FeedThread feed2(1, 100);
  f = record("b.mp3", 100, TARVO_FILETYPE_MP3);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed2.fd(), &f, nullptr, nullptr), 0);
  EXPECT_EQ(mtp().object(f.item_id)->property(vusb::prop::DATE_MODIFIED), nullptr);
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(SendTest, ZeroSizeIsRefusedBeforeAnyExchange) {
  TARVO_mtpdevice_t *device = open(standard_player(Announce::kPropList));
  ASSERT_NE(device, nullptr);
  size_t const before = mtp().transactions().size();
  // Three types with different default folders, to show that the refusal does not depend on the
  // type.
  for (TARVO_filetype_t type : {TARVO_FILETYPE_MP3, TARVO_FILETYPE_JPEG, TARVO_FILETYPE_UNKNOWN}) {
    // Each round expects exactly one entry, so the one from the round before has to go.
    TARVO_Clear_Errorstack(device);
    TARVO_file_t f = record("empty", 0, type);
    // Descriptor 0 serves as a mere placeholder: the call has to fail before it reads from the
    // source.
    EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, 0, &f, nullptr, nullptr), -1);
    EXPECT_EQ(errors_of(device), (Errors{{TARVO_ERROR_GENERAL, msg("File of zero size.")}}));
  }
  EXPECT_EQ(mtp().transactions().size(), before);
}

// Without a property list the name has to travel in the ObjectInfo, so a missing one is refused at
// once, before even the storage is asked about.
TEST_F(SendTest, NamelessFileIsRefusedBeforeAnyExchangeWithoutPropertyLists) {
  TARVO_mtpdevice_t *device = open(standard_player(Announce::kObjectInfo));
  ASSERT_NE(device, nullptr);
  size_t const before = mtp().transactions().size();
  TARVO_file_t f = record(nullptr, 100, TARVO_FILETYPE_MP3);
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, 0, &f, nullptr, nullptr), -1);
  EXPECT_EQ(
      errors_of(device),
      (Errors{{TARVO_ERROR_GENERAL, msg("a file without a name cannot be sent to this device.")}}));
  EXPECT_EQ(mtp().transactions().size(), before);
}

TEST_P(SendPathTest, NameThatCannotTravelIsRefusedBeforeAnyExchange) {
  TARVO_mtpdevice_t *device = open(standard_player(GetParam()));
  ASSERT_NE(device, nullptr);
  size_t const before = mtp().transactions().size();
  // A PTP string begins with a one-byte count of its characters, the closing null included, so it
  // ends at 255. This name would need 301.
  std::string const long_name(300, 'x');
  TARVO_file_t f = record(long_name.c_str(), 100, TARVO_FILETYPE_MP3);
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, 0, &f, nullptr, nullptr), -1);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL, msg("the file name cannot be sent to the device.")}}));
  EXPECT_EQ(mtp().transactions().size(), before);
}

// ---- the data phase ----

TEST_P(SendPathTest, ProgressCountsTheRequestThenTheDataContainer) {
  TARVO_mtpdevice_t *device = open(standard_player(GetParam()));
  ASSERT_NE(device, nullptr);
  constexpr uint64_t kSize = 100000;
  FeedThread feed(1, kSize);
  TARVO_file_t f = record("a.mp3", kSize, TARVO_FILETYPE_MP3);
  Progress p;
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, on_progress, &p), 0);
  ASSERT_GE(p.reports.size(), 2u);
  EXPECT_EQ(p.reports.front(), (std::pair<uint64_t, uint64_t>{12, kSize + 24}));
  for (size_t i = 1; i < p.reports.size(); ++i) EXPECT_EQ(p.reports[i].second, kSize + 12);
  EXPECT_EQ(p.reports.back().first, kSize + 12);
  EXPECT_EQ(mtp().object(f.item_id)->digest(), vusb::digest_synthetic(1, kSize));
  // A later send without a callback reports nothing to this one's receiver.
  size_t const reports = p.reports.size();
  FeedThread again(2, 1000);
  TARVO_file_t g = record("b.mp3", 1000, TARVO_FILETYPE_MP3);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, again.fd(), &g, nullptr, nullptr), 0);
  EXPECT_EQ(p.reports.size(), reports);
}

TEST_P(SendPathTest, SentFilesComeBackByteForByte) {
  TARVO_mtpdevice_t *device = open(standard_player(GetParam()));
  ASSERT_NE(device, nullptr);
  uint64_t seed = 1;
  // The sizes cover a single byte, the lengths on and beside 512, the packet size of high speed
  // USB bulk transfers, and two larger transfers of 16384 and 3145728 bytes.
  for (uint64_t size : {1ull, 511ull, 512ull, 513ull, 16384ull, 3ull << 20}) {
    SCOPED_TRACE(size);
    // The seed is raised before use, so the first file has seed 2 and no two files share their
    // content. A read that returned an earlier file would be noticed even by its digest.
    std::string const src = make_source(++seed, size);
    TARVO_file_t f = record("blob.bin", size, TARVO_FILETYPE_UNKNOWN);
    ASSERT_EQ(TARVO_Send_File_From_File(device, src.c_str(), &f, nullptr, nullptr), 0)
        << ::testing::PrintToString(errors_of(device));
    // Checked on the device before reading back, so a failure tells whether the send or the read
    // went wrong.
    EXPECT_EQ(mtp().object(f.item_id)->digest(), vusb::digest_synthetic(seed, size));
    std::string const back = dir_ + "/back";
    ASSERT_EQ(TARVO_Get_File_To_File(device, f.item_id, back.c_str(), nullptr, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(back.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    std::vector<uint8_t> got(size);
    int const fd = ::open(back.c_str(), O_RDONLY);
    ASSERT_EQ(read(fd, got.data(), got.size()), static_cast<ssize_t>(size));
    close(fd);
    // Removed in each round, because TearDown() knows only the source file and could not remove
    // the directory with this one in it.
    unlink(back.c_str());
    EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()), vusb::digest_synthetic(seed, size));
  }
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_P(SendPathTest, NewObjectIsKnownRightAfterTheSend) {
  TARVO_mtpdevice_t *device = open(standard_player(GetParam()));
  ASSERT_NE(device, nullptr);
  FeedThread feed(1, 100);
  TARVO_file_t f = record("a.mp3", 100, TARVO_FILETYPE_MP3);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr), 0);
  // The id has to be the one the device gave, neither 0 nor the placeholder that record() put in.
  EXPECT_NE(f.item_id, 0u);
  EXPECT_NE(f.item_id, 0xdeadbeefu);
  size_t const before = mtp().transactions().size();
  // This function answers -1 for an object it knows and 0 for one it does not. The unchanged log
  // shows that the answer came from the cache, which the send has therefore updated.
  EXPECT_EQ(TARVO_Track_Exists(device, f.item_id), -1);
  EXPECT_EQ(mtp().transactions().size(), before);
  TARVO_file_t *meta = TARVO_Get_Filemetadata(device, f.item_id);
  ASSERT_NE(meta, nullptr);
  EXPECT_STREQ(meta->filename, "a.mp3");
  EXPECT_EQ(meta->filesize, 100u);
  TARVO_destroy_file_t(meta);
}

// ---- transfer boundaries ----

// How devices frame their transfers: packets of 512 or 64 bytes; no zero-length packet after a
// transfer of whole packets, with one padding byte instead or with nothing (the device flag
// tells the library); data headers in a transfer of their own (the library then sends its own
// alone too); the response in the same transfer as the end of the data.
struct Framing {
  char const *name;
  uint16_t packet;
  uint32_t flags;
  vusb::Quirks quirks;
};
void PrintTo(Framing const &f, std::ostream *os) {
  *os << f.name;
}

constexpr uint64_t kCall = PTP_USB_TRANSFER_LEN;  // the largest bulk call of a data phase

// Sizes one byte either side of every boundary of a data container: its first packet (500 data
// bytes beside the 12-byte header), whole packets, whole bulk calls after the first packet, and
// whole bulk calls of the container.
std::vector<uint64_t> boundary_sizes(uint64_t packet) {
  std::set<uint64_t> sizes = {1};
  for (uint64_t edge : {packet - 12, 2 * packet - 12, uint64_t(500), 500 + packet, kCall - 12,
                        500 + kCall, 2 * kCall - 12, 500 + 2 * kCall})
    for (uint64_t near : {edge - 1, edge, edge + 1}) sizes.insert(near);
  return {sizes.begin(), sizes.end()};
}

class BoundaryTest : public SendTest, public ::testing::WithParamInterface<Framing> {
 protected:
  TARVO_mtpdevice_t *open_device() {
    Framing const &f = GetParam();
    vusb::MtpConfig cfg = standard_player(Announce::kPropList);
    cfg.usb = vusb::mtp_descriptors(0x0b20, 0xddee, f.packet);
    cfg.quirks = f.quirks;
    return open(std::move(cfg), f.flags);
  }

  // Reports come at least once per bulk call's worth of bytes, against one total each phase,
  // and the last one says the whole.
  static void expect_reports(Reports const &reports) {
    ASSERT_FALSE(reports.empty());
    for (size_t i = 1; i < reports.size(); i++) {
      if (reports[i].second != reports[i - 1].second) continue;  // a send's data phase begins
      EXPECT_LE(reports[i].first - reports[i - 1].first, kCall) << i;
    }
    EXPECT_EQ(reports.back().first, reports.back().second);
  }

  // Sends `size` bytes of `seed` and checks what landed; the new object's id.
  uint32_t send(TARVO_mtpdevice_t *device, uint64_t seed, uint64_t size) {
    FeedThread feed(seed, size);
    TARVO_file_t f = record("edge.bin", size, TARVO_FILETYPE_UNKNOWN);
    Progress p;
    EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, on_progress, &p), 0)
        << ::testing::PrintToString(errors_of(device));
    vusb::Object const *o = mtp().object(f.item_id);
    if (o == nullptr) {
      ADD_FAILURE() << "nothing landed";
      return 0;
    }
    EXPECT_TRUE(o->complete);
    EXPECT_EQ(o->size, size);
    EXPECT_EQ(o->digest(), vusb::digest_synthetic(seed, size));
    expect_reports(p.reports);
    return f.item_id;
  }

  // Fetches `id` into a file and checks every byte against `seed`.
  void fetch(TARVO_mtpdevice_t *device, uint32_t id, uint64_t seed, uint64_t size) {
    std::string const back = dir_ + "/back";
    int const fd = ::open(back.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    Progress p;
    vusb::log().clear();
    EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, id, fd, on_progress, &p), 0)
        << ::testing::PrintToString(errors_of(device));
    // The first packet, whole bulk calls up to the last one, which also takes what ends the
    // transfer, and the response: nothing is left for the response phase to skip.
    uint64_t const rest =
        GetParam().quirks.split_header ? size : size - std::min<uint64_t>(size, 500);
    uint64_t const calls = std::max<uint64_t>(1, (rest + kCall - 1) / kCall);
    EXPECT_LE(vusb::log().count(vusb::Call::bulk_read), 2 + calls);
    std::vector<uint8_t> got(size + 1);
    EXPECT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(size));
    close(fd);
    unlink(back.c_str());
    got.resize(size);
    EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()), vusb::digest_synthetic(seed, size));
    expect_reports(p.reports);
  }
};

vusb::Quirks with(void (*set)(vusb::Quirks &)) {
  vusb::Quirks q;
  set(q);
  return q;
}

INSTANTIATE_TEST_SUITE_P(
    Framings, BoundaryTest,
    ::testing::Values(
        Framing{"HighSpeed", 512, 0, vusb::Quirks()}, Framing{"FullSpeed", 64, 0, vusb::Quirks()},
        Framing{"PaddingByte", 512, DEVICE_FLAG_SKIP_ZERO_PACKET_READ,
                with([](vusb::Quirks &q) { q.no_zero_length_packet_pad_byte = true; })},
        Framing{"PaddingByte64", 64, DEVICE_FLAG_SKIP_ZERO_PACKET_READ,
                with([](vusb::Quirks &q) { q.no_zero_length_packet_pad_byte = true; })},
        Framing{"NoZeroLengthPacket", 512, DEVICE_FLAG_SKIP_ZERO_PACKET_READ,
                with([](vusb::Quirks &q) { q.no_zero_length_packet = true; })},
        Framing{"SplitHeader", 512, 0, with([](vusb::Quirks &q) { q.split_header = true; })},
        Framing{"SplitHeader64", 64, 0, with([](vusb::Quirks &q) { q.split_header = true; })},
        Framing{"GluedResponse", 512, 0,
                with([](vusb::Quirks &q) { q.glue_response_to_data = true; })}),
    [](auto const &info) { return std::string(info.param.name); });

TEST_P(BoundaryTest, EveryBoundaryIsByteExactBothWays) {
  TARVO_mtpdevice_t *device = open_device();
  ASSERT_NE(device, nullptr);
  uint64_t seed = 100;
  for (uint64_t size : boundary_sizes(GetParam().packet)) {
    SCOPED_TRACE(size);
    uint32_t const id = send(device, ++seed, size);
    if (id == 0) break;
    fetch(device, id, seed, size);
    ASSERT_EQ(TARVO_Delete_Object(device, id), 0);
  }
  EXPECT_EQ(errors_of(device), Errors{});
}

// On the link model of the device's speed, a transfer of several MiB costs its bytes at the
// link's rate and little more: its bulk calls are whole MiB, not thousands of small ones.
TEST_P(BoundaryTest, LargeTransfersTakeFewBulkCallsOnTheLinkModel) {
  TARVO_mtpdevice_t *device = open_device();
  ASSERT_NE(device, nullptr);
  bool const high = GetParam().packet == 512;
  vusb::Device &usb = vusb::device_of(mtp());
  usb.set_link(high ? vusb::LinkSpeed::kHighSpeed : vusb::LinkSpeed::kFullSpeed);
  // The payload a frame carries at most: 13 packets of 512 bytes per 125 us, 19 of 64 per 1 ms.
  double const bytes_per_s = high ? 13 * 512 / 125e-6 : 19 * 64 / 1e-3;
  constexpr uint64_t kSize = 4 * kCall + 1000;
  uint32_t id = 0;
  for (bool sends : {true, false}) {
    SCOPED_TRACE(sends ? "send" : "fetch");
    mtp().reset_counters();
    vusb::log().clear();
    if (sends) {
      id = send(device, 7, kSize);
      ASSERT_NE(id, 0u);
    } else {
      fetch(device, id, 7, kSize);
    }
    uint64_t const calls =
        vusb::log().count(vusb::Call::bulk_read) + vusb::log().count(vusb::Call::bulk_write);
    uint64_t const transactions = mtp().transaction_count();
    // A few calls per transaction, one per MiB of data.
    EXPECT_LE(calls, 4 * transactions + kSize / kCall + 2);
    double const link_s = static_cast<double>(mtp().virtual_time_ns()) / 1e9;
    double const least = static_cast<double>(kSize) / bytes_per_s;
    EXPECT_GE(link_s, least);
    EXPECT_LE(link_s, least * 1.25 + 0.004 * static_cast<double>(transactions));
  }
}

// A cancel in the middle of a data phase of several bulk calls, each way: the transfer fails as
// cancelled, nothing is left of a send, and the next transfers are byte-exact.
TEST_P(BoundaryTest, CancelInTheMiddleLeavesTheNextTransfersByteExact) {
  TARVO_mtpdevice_t *device = open_device();
  ASSERT_NE(device, nullptr);
  constexpr uint64_t kSize = 3 * kCall + 1000;
  uint32_t const kept = send(device, 1, kSize);
  ASSERT_NE(kept, 0u);
  size_t const files = files_on_device().size();
  for (size_t at : {size_t(2), size_t(3)}) {
    SCOPED_TRACE(at);
    // Reports: the request, the first packet, then one per bulk call.
    FeedThread feed(2, kSize);
    TARVO_file_t f = record("cut.bin", kSize, TARVO_FILETYPE_UNKNOWN);
    Progress sent;
    sent.cancel_at = at;
    EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, on_progress, &sent), -1);
    EXPECT_EQ(errors_of(device), (Errors{{TARVO_ERROR_CANCELLED, msg("Cancelled transfer.")}}));
    TARVO_Clear_Errorstack(device);
    EXPECT_EQ(files_on_device().size(), files);

    std::string const cut = dir_ + "/cut";
    int const fd = ::open(cut.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    Progress got;
    got.cancel_at = at;
    EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, kept, fd, on_progress, &got), -1);
    close(fd);
    unlink(cut.c_str());
    EXPECT_EQ(errors_of(device),
              (Errors{{TARVO_ERROR_CANCELLED,
                       "TARVO_Get_File_From_File_Descriptor(): Cancelled transfer."}}));
    TARVO_Clear_Errorstack(device);

    fetch(device, kept, 1, kSize);
    uint32_t const again = send(device, 3, kCall + 500);
    ASSERT_NE(again, 0u);
    fetch(device, again, 3, kCall + 500);
    ASSERT_EQ(TARVO_Delete_Object(device, again), 0);
  }
  EXPECT_EQ(errors_of(device), Errors{});
}

// An empty file: the announcement says size 0 and the data phase is a bare header; the design's
// sends keep refusing size 0, and TARVO_Send_Empty_File any other.
TEST_P(SendPathTest, AnEmptyFileIsAnnouncedAndSentWithoutData) {
  TARVO_mtpdevice_t *device = open(standard_player(GetParam()));
  ASSERT_NE(device, nullptr);
  TARVO_Clear_Errorstack(device);
  TARVO_file_t f = record("empty.txt", 0, TARVO_FILETYPE_TEXT);
  ASSERT_EQ(TARVO_Send_Empty_File(device, &f), 0);
  EXPECT_EQ(f.parent_id, 14u);  // the text folder, as for any text file
  vusb::Object const *o = mtp().object(f.item_id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->size, 0u);
  EXPECT_TRUE(o->complete);
  EXPECT_EQ(last(kSendObject).data_out, 0u);
  TARVO_file_t *meta = TARVO_Get_Filemetadata(device, f.item_id);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->filesize, 0u);
  TARVO_destroy_file_t(meta);
  EXPECT_TRUE(errors_of(device).empty());

  size_t const before = mtp().transactions().size();
  TARVO_file_t one = record("one.txt", 1, TARVO_FILETYPE_TEXT);
  EXPECT_EQ(TARVO_Send_Empty_File(device, &one), -1);
  EXPECT_EQ(TARVO_Send_Empty_File(device, nullptr), -1);
  TARVO_file_t none = record("none.txt", 0, TARVO_FILETYPE_TEXT);
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, 0, &none, nullptr, nullptr), -1);
  EXPECT_EQ(mtp().transactions().size(), before);
  EXPECT_EQ(
      errors_of(device),
      (Errors{{TARVO_ERROR_GENERAL, "TARVO_Send_Empty_File(): the file's size is not 0."},
              {TARVO_ERROR_GENERAL, "TARVO_Send_Empty_File(): Bad arguments, filedata was NULL."},
              {TARVO_ERROR_GENERAL, msg("File of zero size.")}}));
}

// ---- failures leave nothing on the device ----

struct FailureCase {
  char const *name;
  size_t cancel_at;          // progress report that cancels (SIZE_MAX: none)
  uint64_t source_short_by;  // bytes the source lacks
  std::vector<vusb::Fault> faults;
  // A function and not a value, because some texts contain the handle, which is known only once
  // the device has answered the announcement.
  Errors (*expected)(uint32_t handle);
  bool deleted;  // the announced object is gone afterwards
};

// Shorthand for the tables below. The code matters to a refusal, the byte count to a fault that
// strikes partway through the data.
vusb::Fault fault(vusb::Fault::Action action, uint16_t operation, uint16_t code = 0x2002,
                  uint64_t bytes = 0) {
  vusb::Fault f;
  f.action = action;
  f.operation = operation;
  f.code = code;
  f.bytes = bytes;
  return f;
}

std::string undeleted(uint32_t handle) {
  char text[160];
  // The handle is always written with eight hexadecimal digits, so the text has a fixed length,
  // about 116 characters, and fits the buffer.
  snprintf(text, sizeof text,
           "%s: could not delete the incomplete object 0x%08x; it remains on the device.", kWho,
           handle);
  return text;
}

FailureCase const kFailureCases[] = {
    {"CancelledInTheFirstReport",
     0,
     0,
     {},
     [](uint32_t) {
       return Errors{{TARVO_ERROR_CANCELLED, msg("Cancelled transfer.")}};
     },
     true},
    {"CancelledInTheData",
     2,
     0,
     {},
     [](uint32_t) {
       return Errors{{TARVO_ERROR_CANCELLED, msg("Cancelled transfer.")}};
     },
     true},
    {"SourceShorterThanAnnounced",
     SIZE_MAX,
     1000,
     {},
     [](uint32_t) { return ptp_error(PTP_ERROR_IO, msg("Could not send object.")); },
     true},
    {"SourceEmpty",
     SIZE_MAX,
     100000,
     {},
     [](uint32_t) { return ptp_error(0x2002, msg("Could not send object.")); },
     true},
    {"DeviceRefusesTheData",
     SIZE_MAX,
     0,
     {fault(vusb::Fault::kRefuse, kSendObject, 0x200c)},
     [](uint32_t) { return ptp_error(0x200c, msg("Could not send object.")); },
     true},
    {"DeleteRefusedToo",
     SIZE_MAX,
     0,
     {fault(vusb::Fault::kRefuse, kSendObject), fault(vusb::Fault::kRefuse, kDeleteObject)},
     [](uint32_t h) {
       // The order matters in the comparison: first the failed send, then the failed delete.
       return ptp_error(0x2002, msg("Could not send object.")) + ptp_error(0x2002, undeleted(h));
     },
     false},
    {"Unplugged",
     SIZE_MAX,
     0,
     {fault(vusb::Fault::kDisconnect, kSendObject, 0x2002, 30000)},
     [](uint32_t h) {
       // The connection breaks after 30000 of the 100000 bytes, and it stays broken, so the delete
       // fails with the same error.
       return ptp_error(PTP_ERROR_IO, msg("Could not send object.")) +
              ptp_error(PTP_ERROR_IO, undeleted(h));
     },
     false},
};

class SendFailureTest : public SendTest,
                        public ::testing::WithParamInterface<std::tuple<FailureCase, Announce>> {};

TEST_P(SendFailureTest, LeavesNoIncompleteObjectAndNoItemId) {
  FailureCase const &c = std::get<0>(GetParam());
  vusb::MtpConfig cfg = standard_player(std::get<1>(GetParam()));
  // The faults are there from the start. They aim at SendObject and DeleteObject, so opening the
  // session is not what meets them.
  cfg.faults = c.faults;
  TARVO_mtpdevice_t *device = open(std::move(cfg));
  ASSERT_NE(device, nullptr);
  constexpr uint64_t kSize = 100000;
  // The source holds what the case leaves of the announced size: 99000 bytes when it is short by
  // 1000, none when it is short by 100000.
  FeedThread feed(1, kSize - c.source_short_by);
  TARVO_file_t f = record("a.mp3", kSize, TARVO_FILETYPE_MP3);
  Progress p;
  p.cancel_at = c.cancel_at;
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, on_progress, &p), -1);
  // The record starts with a placeholder id, so 0 shows that the failed send has reset it.
  EXPECT_EQ(f.item_id, 0u);
  // Both announcements answer with storage, parent and new handle, so the handle is the third
  // response parameter.
  uint32_t const announced =
      last(std::get<1>(GetParam()) == Announce::kPropList ? kSendObjectPropList : kSendObjectInfo)
          .response_params.at(2);
  EXPECT_EQ(errors_of(device), c.expected(announced));
  if (c.deleted) {
    EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});
    // The cache must not list the object either, or later calls would work on a handle that the
    // device no longer has.
    EXPECT_EQ(TARVO_Track_Exists(device, announced), 0);
    // The session is in step: the next send works.
    FeedThread again(2, 100);
    TARVO_file_t g = record("b.mp3", 100, TARVO_FILETYPE_MP3);
    EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, again.fd(), &g, nullptr, nullptr), 0);
    EXPECT_EQ(files_on_device(), std::vector<uint32_t>{g.item_id});
  } else {
    EXPECT_EQ(files_on_device(), std::vector<uint32_t>{announced});
    // The object is still on the device here, but the library does not count it as known, because
    // its content is not whole.
    EXPECT_EQ(TARVO_Track_Exists(device, announced), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SendFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kFailureCases),
                                            ::testing::Values(Announce::kPropList,
                                                              Announce::kObjectInfo)),
                         [](auto const &info) {
                           // Gives names such as SourceEmpty_ObjectInfo, one for each pair of case
                           // and announcement.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  name_of(std::get<1>(info.param));
                         });

// A device that takes in the data late and, after the cancel, takes the rest for commands
// (umtp-responder): the transfer the cancel cut is ended before the cleanup's delete, the answers
// to the rest are not taken for the delete's, and the incomplete object goes. Cancelled at
// several points, with data headers sent alone (as the session learns at the open's first data
// phase) or not.
TEST_P(SendPathTest, CancelOnADeviceThatTakesTheRestForCommands) {
  for (bool split : {false, true}) {
    for (size_t cancel_at : {size_t(1), size_t(2), size_t(4), size_t(6)}) {
      SCOPED_TRACE(std::to_string(cancel_at) + (split ? " split" : ""));
      restart();
      vusb::MtpConfig cfg = standard_player(GetParam());
      cfg.quirks.cancel_takes_rest_as_commands = 20000;
      cfg.quirks.split_header = split;
      TARVO_mtpdevice_t *device = open(std::move(cfg));
      ASSERT_NE(device, nullptr);
      // Reports: the request, the first packet, then one per bulk call of 1 MiB.
      constexpr uint64_t kSize = (5 << 20) + 120000;
      FeedThread feed(1, kSize);
      TARVO_file_t f = record("a.mp3", kSize, TARVO_FILETYPE_MP3);
      Progress p;
      p.cancel_at = cancel_at;
      EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, on_progress, &p), -1);
      EXPECT_EQ(f.item_id, 0u);
      EXPECT_EQ(errors_of(device), (Errors{{TARVO_ERROR_CANCELLED, msg("Cancelled transfer.")}}));
      EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});
      // In step: the next send and a listing work.
      TARVO_Clear_Errorstack(device);
      FeedThread again(2, 70000);
      TARVO_file_t g = record("b.mp3", 70000, TARVO_FILETYPE_MP3);
      EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, again.fd(), &g, nullptr, nullptr), 0);
      EXPECT_EQ(files_on_device(), std::vector<uint32_t>{g.item_id});
      EXPECT_TRUE(folder_holds_a_file(device, g.parent_id));
      EXPECT_EQ(errors_of(device), Errors{});
    }
  }
}

TEST_P(SendPathTest, RefusedAnnouncementLeavesNothing) {
  Announce const a = GetParam();
  uint16_t const announce = a == Announce::kPropList ? kSendObjectPropList : kSendObjectInfo;
  vusb::MtpConfig cfg = standard_player(a);
  // The announcement itself is refused, so no object comes into being: unlike the failures above,
  // there is no handle to delete and no data may be sent.
  cfg.faults = {fault(vusb::Fault::kRefuse, announce, 0x200f)};
  TARVO_mtpdevice_t *device = open(std::move(cfg));
  ASSERT_NE(device, nullptr);
  TARVO_file_t f = record("a.mp3", 100, TARVO_FILETYPE_MP3);
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, 0, &f, nullptr, nullptr), -1);
  // The two ways differ in wording and also in the space after the colon, and the comparison is
  // exact.
  std::string const text = a == Announce::kPropList
                               ? std::string(kWho) + ":Could not send object property list."
                               : msg("Could not send object info.");
  // For this code the library adds a second entry in plain words, under the same error code.
  EXPECT_EQ(errors_of(device), ptp_error(0x200f, text) + ptp_error(0x200f, "ACCESS DENIED."));
  EXPECT_EQ(f.item_id, 0u);
  EXPECT_EQ(count_of(kSendObject), 0u);
  EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});
}

// With neither announcement on offer the library goes straight to the data, and the device's
// refusal of that is what the caller sees. No handle was ever given out, so no delete may follow.
TEST_F(SendTest, DeviceWithoutAnnouncementsRefusesTheData) {
  TARVO_mtpdevice_t *device = open(standard_player(Announce::kNeither));
  ASSERT_NE(device, nullptr);
  FeedThread feed(1, 100);
  TARVO_file_t f = record("a.mp3", 100, TARVO_FILETYPE_MP3);
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr), -1);
  EXPECT_EQ(errors_of(device), ptp_error(0x2015, msg("Could not send object.")));
  EXPECT_EQ(f.item_id, 0u);
  EXPECT_EQ(count_of(kSendObject), 1u);
  EXPECT_EQ(count_of(kDeleteObject), 0u);
  EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});
}

// Neither call gets as far as the device. Both entries stay on the stack in the order of the
// calls, and the test reads them together.
TEST_F(SendTest, BadPaths) {
  TARVO_mtpdevice_t *device = open(standard_player(Announce::kPropList));
  ASSERT_NE(device, nullptr);
  TARVO_file_t f = record("a.mp3", 100, TARVO_FILETYPE_MP3);
  EXPECT_EQ(TARVO_Send_File_From_File(device, nullptr, &f, nullptr, nullptr), -1);
  EXPECT_EQ(TARVO_Send_File_From_File(device, "/nonexistent/x", &f, nullptr, nullptr), -1);
  EXPECT_EQ(
      errors_of(device),
      (Errors{{TARVO_ERROR_GENERAL, "TARVO_Send_File_From_File(): Bad arguments, path was NULL."},
              {TARVO_ERROR_GENERAL, "TARVO_Send_File_From_File(): Could not open source file."}}));
  EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

// ---- tracks ----

struct TrackRecord {
  // Its strings point at literals and at the caller's name, so it must not be given to a function
  // that frees a track.
  TARVO_track_t t;
  explicit TrackRecord(char const *name, uint64_t size, TARVO_filetype_t type) {
    memset(&t, 0, sizeof t);
    t.filename = const_cast<char *>(name);
    t.filesize = size;
    t.filetype = type;
    t.title = const_cast<char *>("Polar Night");
    t.artist = const_cast<char *>("Aurora");
    t.album = const_cast<char *>("North");
    t.tracknumber = 3;
    t.duration = 241000;
  }
};

// The title and the file name differ on purpose: the object has to be stored under the file name,
// while its Name property takes the title.
TEST_P(SendPathTest, TrackArrivesWithItsMetadata) {
  TARVO_mtpdevice_t *device = open(standard_player(GetParam()));
  ASSERT_NE(device, nullptr);
  FeedThread feed(1, 1000);
  TrackRecord r("01 Polar Night.mp3", 1000, TARVO_FILETYPE_MP3);
  ASSERT_EQ(TARVO_Send_Track_From_File_Descriptor(device, feed.fd(), &r.t, nullptr, nullptr), 0)
      << ::testing::PrintToString(errors_of(device));
  vusb::Object const *o = mtp().object(r.t.item_id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(r.t.parent_id, 10u);
  EXPECT_EQ(r.t.storage_id, 0x00010001u);
  EXPECT_EQ(o->name_utf8(), "01 Polar Night.mp3");
  EXPECT_EQ(o->text(vusb::prop::NAME), "Polar Night");
  EXPECT_EQ(o->text(vusb::prop::ARTIST), "Aurora");
  EXPECT_EQ(o->property(vusb::prop::TRACK)->u, 3u);
  // As with plain files, -1 means that the track is known to the cache right after the send.
  EXPECT_EQ(TARVO_Track_Exists(device, r.t.item_id), -1);
  // Reads the metadata back through the library too, so the test covers both what the device holds
  // and what a caller gets.
  TARVO_track_t *back = TARVO_Get_Trackmetadata(device, r.t.item_id);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->title, "Polar Night");
  EXPECT_STREQ(back->album, "North");
  TARVO_destroy_track_t(back);
  EXPECT_EQ(errors_of(device), Errors{});
}

// The type draws a warning but does not stop the send: it returns 0, the picture lands in the
// picture folder 12, and its Name becomes the track's title.
TEST_F(SendTest, PictureSentAsATrackIsWarnedAboutAndGetsItsMetadata) {
  TARVO_mtpdevice_t *device = open(standard_player(Announce::kPropList));
  ASSERT_NE(device, nullptr);
  FeedThread feed(1, 1000);
  TrackRecord r("cover.jpg", 1000, TARVO_FILETYPE_JPEG);
  ASSERT_EQ(TARVO_Send_Track_From_File_Descriptor(device, feed.fd(), &r.t, nullptr, nullptr), 0);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL,
                     "TARVO_Send_Track_From_File_Descriptor(): I don't think this is actually a "
                     "track, strange filetype..."}}));
  vusb::Object const *o = mtp().object(r.t.item_id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->parent, 12u);
  EXPECT_EQ(o->text(vusb::prop::NAME), "Polar Night");
}

TEST_F(SendTest, TrackFailures) {
  TARVO_mtpdevice_t *device = open(standard_player(Announce::kPropList));
  ASSERT_NE(device, nullptr);
  TrackRecord empty("empty.mp3", 0, TARVO_FILETYPE_MP3);
  // Leaves two entries, one from the file send underneath and one from the track function that
  // called it.
  EXPECT_EQ(TARVO_Send_Track_From_File_Descriptor(device, 0, &empty.t, nullptr, nullptr), -1);
  TrackRecord r("a.mp3", 100, TARVO_FILETYPE_MP3);
  EXPECT_EQ(TARVO_Send_Track_From_File(device, nullptr, &r.t, nullptr, nullptr), -1);
  ::testing::internal::CaptureStdout();
  // This path is reported twice, as an entry without the path and as a line on standard output
  // with it. The output is captured so that it can be compared.
  EXPECT_EQ(TARVO_Send_Track_From_File(device, "/nonexistent/a.mp3", &r.t, nullptr, nullptr), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "TARVO_Send_Track_From_File(): Could not open source file \"/nonexistent/a.mp3\"\n");
  EXPECT_EQ(
      errors_of(device),
      (Errors{{TARVO_ERROR_GENERAL, msg("File of zero size.")},
              {TARVO_ERROR_GENERAL,
               "TARVO_Send_Track_From_File_Descriptor(): subcall to "
               "TARVO_Send_File_From_File_Descriptor failed."},
              {TARVO_ERROR_GENERAL, "TARVO_Send_Track_From_File(): Bad arguments, path was NULL."},
              {TARVO_ERROR_GENERAL, "TARVO_Send_Track_From_File(): Could not open source file."}}));
  EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});

  // A track whose data did not arrive is deleted, and its record says so.
  TARVO_Clear_Errorstack(device);
  mtp().add_fault(fault(vusb::Fault::kRefuse, kSendObject));
  FeedThread feed(1, 100);
  // An id left over from earlier use; after the failure it has to be 0, so that the caller does
  // not take 77 for the new track.
  r.t.item_id = 77;
  EXPECT_EQ(TARVO_Send_Track_From_File_Descriptor(device, feed.fd(), &r.t, nullptr, nullptr), -1);
  EXPECT_EQ(r.t.item_id, 0u);
  EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

TEST_P(SendPathTest, FilesOfFourGigabytesAndMoreArriveWhole) {
  // The ObjectInfo's 32-bit size is all ones for such a file; only an object that received
  // every byte of a data phase longer than that is complete on the device.
  TARVO_mtpdevice_t *device = open(standard_player(GetParam()));
  ASSERT_NE(device, nullptr);
  // 4294967296 + 1000 = 4294968296 bytes. Cut down to 32 bits this would be 1000, so a size that
  // lost its upper half could not pass the checks below.
  constexpr uint64_t kHuge = (4ull << 30) + 1000;
  // The bytes come from a thread through a pipe, so no file of this size has to exist on disk.
  FeedThread feed(7, kHuge);
  TARVO_file_t f = record("movie.bin", kHuge, TARVO_FILETYPE_UNKNOWN);
  Progress p;
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, on_progress, &p), 0)
      << ::testing::PrintToString(errors_of(device));
  vusb::Object const *o = mtp().object(f.item_id);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->complete);
  EXPECT_EQ(o->size, kHuge);
  // Compares digests, as neither side has to keep the content for that.
  EXPECT_EQ(o->content.digest, vusb::digest_synthetic(7, kHuge));
  ASSERT_FALSE(p.reports.empty());
  // The totals have to be counted in 64 bits too: the first one is 4294968320, the last one
  // 4294968308.
  EXPECT_EQ(p.reports.front(), (std::pair<uint64_t, uint64_t>{12, kHuge + 24}));
  EXPECT_EQ(p.reports.back(), (std::pair<uint64_t, uint64_t>{kHuge + 12, kHuge + 12}));
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(SendTest, LaterSendsOfAFormatAskNoDescriptions) {
  TARVO_mtpdevice_t *device = open(standard_player(Announce::kPropList));
  ASSERT_NE(device, nullptr);
  FeedThread first(1, 100);
  TARVO_file_t f = record("a.mp3", 100, TARVO_FILETYPE_MP3);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, first.fd(), &f, nullptr, nullptr), 0);
  // The first send may ask what the MP3 format supports. The counts are taken after it, so a
  // second send that asked again would raise them.
  size_t const supported = count_of(kGetObjectPropsSupported);
  size_t const descs = count_of(kGetObjectPropDesc);
  size_t const before = mtp().transactions().size();
  FeedThread second(2, 100);
  TARVO_file_t g = record("b.mp3", 100, TARVO_FILETYPE_MP3);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, second.fd(), &g, nullptr, nullptr), 0);
  EXPECT_EQ(count_of(kGetObjectPropsSupported), supported);
  EXPECT_EQ(count_of(kGetObjectPropDesc), descs);
  // Storage check, announcement, data and the cache update.
  EXPECT_LE(mtp().transactions().size() - before, 5u);
  EXPECT_EQ(mtp().object(g.item_id)->name_utf8(), "b.mp3");
}

// A file sent into a folder the caller names costs its announcement, its data and one
// description, on a device opened either way, whichever way it describes objects; its record is
// then known without asking: by its property list, or by the size the device took.
TEST_P(SendPathTest, ASentFileCostsThreeRequestsAndIsKnownAfterwards) {
  for (uint32_t flags : {0u, uint32_t(DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST)}) {
    for (bool lazy : {false, true}) {
      SCOPED_TRACE(std::to_string(flags) + (lazy ? " lazy" : ""));
      restart();
      TARVO_mtpdevice_t *device = lazy ? open_lazy(standard_player(GetParam()), flags)
                                       : open(standard_player(GetParam()), flags);
      ASSERT_NE(device, nullptr);
      if (lazy) EXPECT_EQ(TARVO_Track_Exists(device, 15), -1);
      for (uint64_t seed : {1u, 2u}) {
        FeedThread feed(seed, 100 + seed);
        std::string const name = "f" + std::to_string(seed) + ".bin";
        TARVO_file_t f = record(name.c_str(), 100 + seed, TARVO_FILETYPE_UNKNOWN, 15, 0x00010001);
        size_t const before = mtp().transactions().size();
        ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr), 0);
        // The first send of a format asks for its descriptions.
        if (seed == 2) EXPECT_EQ(mtp().transactions().size(), before + 3);
        size_t const sent = mtp().transactions().size();
        TARVO_file_t *meta = TARVO_Get_Filemetadata(device, f.item_id);
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(meta->filesize, 100 + seed);
        EXPECT_EQ(std::string(meta->filename), name);
        EXPECT_EQ(meta->parent_id, 15u);
        TARVO_destroy_file_t(meta);
        EXPECT_EQ(mtp().transactions().size(), sent);
      }
      EXPECT_EQ(errors_of(device), Errors{});
    }
  }
}

TEST_F(SendTest, HugeSourceShorterThanAnnouncedLeavesNothing) {
  // Announced by ObjectInfo, the device cannot tell a short object from a whole one: the
  // library must not end the data phase as if it were complete.
  TARVO_mtpdevice_t *device = open(standard_player(Announce::kObjectInfo));
  ASSERT_NE(device, nullptr);
  constexpr uint64_t kHuge = (4ull << 30) + 1000;
  // The source ends 2000 bytes early, at 4294966296 bytes. Ending the transfer there would look to
  // the device like a normal end of the data.
  FeedThread feed(7, kHuge - 2000);
  TARVO_file_t f = record("movie.bin", kHuge, TARVO_FILETYPE_UNKNOWN);
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr), -1);
  EXPECT_EQ(f.item_id, 0u);
  EXPECT_EQ(count_of(kSendObject), 1u);
  // Exactly one delete, for the object that the announcement made.
  EXPECT_EQ(count_of(kDeleteObject), 1u);
  EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

TEST_F(SendTest, MissingArgumentsFailBeforeAnyExchange) {
  TARVO_file_t f = record("a.mp3", 100, TARVO_FILETYPE_MP3);
  TARVO_track_t t;
  memset(&t, 0, sizeof t);
  // Without a device there is no error stack to write to, so the return value is the whole answer.
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(nullptr, 0, &f, nullptr, nullptr), -1);
  EXPECT_EQ(TARVO_Send_File_From_File(nullptr, "/dev/null", &f, nullptr, nullptr), -1);
  EXPECT_EQ(TARVO_Send_Track_From_File_Descriptor(nullptr, 0, &t, nullptr, nullptr), -1);
  EXPECT_EQ(TARVO_Send_Track_From_File(nullptr, "/dev/null", &t, nullptr, nullptr), -1);

  TARVO_mtpdevice_t *device = open(standard_player(Announce::kPropList));
  ASSERT_NE(device, nullptr);
  size_t const before = mtp().transactions().size();
  // With a device each function reports the missing record under its own name. The entries show
  // that the check is made in the outer function, before it calls the next one.
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(TARVO_Send_File_From_File(device, "/dev/null", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(TARVO_Send_Track_From_File_Descriptor(device, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(TARVO_Send_Track_From_File(device, "/dev/null", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_GENERAL, msg("Bad arguments, filedata was NULL.")},
                    {TARVO_ERROR_GENERAL,
                     "TARVO_Send_File_From_File(): Bad arguments, filedata was NULL."},
                    {TARVO_ERROR_GENERAL,
                     "TARVO_Send_Track_From_File_Descriptor(): Bad arguments, metadata was NULL."},
                    {TARVO_ERROR_GENERAL,
                     "TARVO_Send_Track_From_File(): Bad arguments, metadata was NULL."}}));
  EXPECT_EQ(mtp().transactions().size(), before);
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

TEST_F(SendTest, FullDeviceLeavesTheStorageEntryAndTheDevicesAnswer) {
  vusb::MtpConfig cfg = standard_player(Announce::kPropList);
  // Removes the card as well, so the library has no second storage to turn to. The one that
  // remains has 50 bytes free for a file of 100.
  cfg.storages.resize(1);
  cfg.storages[0].free_space = 50;
  TARVO_mtpdevice_t *device = open(std::move(cfg));
  ASSERT_NE(device, nullptr);
  TARVO_file_t f = record("a.mp3", 100, TARVO_FILETYPE_MP3);
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, 0, &f, nullptr, nullptr), -1);
  // The library notes the full storage but still sends the announcement. The device's own refusal
  // then follows as a second entry, and no data is sent.
  Errors const full = {{TARVO_ERROR_STORAGE_FULL, msg("all device storage is full or corrupt.")}};
  EXPECT_EQ(errors_of(device),
            full + ptp_error(0x2008, std::string(kWho) + ":Could not send object property list."));
  EXPECT_EQ(f.item_id, 0u);
  EXPECT_EQ(count_of(kSendObject), 0u);
  EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

// ---- answers that went missing ----

// Where a send's answer goes missing, and what the device did before it did.
struct LostCase {
  char const *name;
  // Decides which exchange loses its answer, and with it what the library has to find out: whether
  // an object was made, or whether the object is whole.
  bool on_data;  // the fault hits SendObject, else the announcement
  vusb::Fault::Action action;
  // Where this is true the send counts as successful and returns 0, although an answer was lost on
  // the way.
  bool kept;          // the object, whole, is on the device and in the cache afterwards
  char const *entry;  // the entry that says what happened (null: none beyond the failure)
};

// A response that is no container at all.
vusb::Fault garbled(uint16_t operation) {
  vusb::Fault f = fault(vusb::Fault::kRawResponse, operation);
  // Three bytes are fewer than the 12 of a container's header, so neither a code nor parameters
  // can be read from them.
  f.payload = {1, 2, 3};
  return f;
}

// The outcome follows from what the device did and not from the kind of fault: a timeout and a
// garbled answer give the same result at the same place. A stall differs, as the request itself
// did not arrive.
LostCase const kLostCases[] = {
    // The device made the object, and its answer went missing.
    {"AnnouncementTimedOut", false, vusb::Fault::kTimeout, false,
     "the device's answer to the announcement was lost; the object it made was deleted again."},
    {"AnnouncementGarbled", false, vusb::Fault::kRawResponse, false,
     "the device's answer to the announcement was lost; the object it made was deleted again."},
    // The request never got through.
    {"AnnouncementStalled", false, vusb::Fault::kStall, false,
     "the device's answer to the announcement was lost; the device made no new object."},
    // The device took every byte, and its answer went missing.
    {"DataTimedOut", true, vusb::Fault::kTimeout, true,
     "the device's answer to the object's data was lost, but the device holds the whole "
     "object."},
    {"DataGarbled", true, vusb::Fault::kRawResponse, true,
     "the device's answer to the object's data was lost, but the device holds the whole "
     "object."},
    // The data never went out: nothing to ask, the stub goes.
    {"DataStalled", true, vusb::Fault::kStall, false, nullptr},
};

class SendLostTest : public SendTest,
                     public ::testing::WithParamInterface<std::tuple<LostCase, Announce>> {};

INSTANTIATE_TEST_SUITE_P(Cases, SendLostTest,
                         ::testing::Combine(::testing::ValuesIn(kLostCases),
                                            ::testing::Values(Announce::kPropList,
                                                              Announce::kObjectInfo)),
                         [](auto const &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  name_of(std::get<1>(info.param));
                         });

// Looks for the text anywhere among the entries, because the lost answer adds entries of its own
// that these tests do not spell out.
bool has_entry(Errors const &errors, std::string const &text) {
  for (auto const &e : errors)
    if (e.second == text) return true;
  return false;
}

// When an answer is lost, the library cannot tell from the failure what became of the object. It
// has to look at the device, then either keep the object as sent or remove what is left, and the
// cache has to agree with the result.
TEST_P(SendLostTest, TheDeviceIsAskedWhatItHolds) {
  LostCase const &c = std::get<0>(GetParam());
  Announce const a = std::get<1>(GetParam());
  // Picks the operation to disturb: the data phase is the same for both ways, while the
  // announcement depends on the parameter.
  uint16_t const op = c.on_data                  ? kSendObject
                      : a == Announce::kPropList ? kSendObjectPropList
                                                 : kSendObjectInfo;
  TARVO_mtpdevice_t *device = open(standard_player(a));
  ASSERT_NE(device, nullptr);
  vusb::Fault f = c.action == vusb::Fault::kRawResponse ? garbled(op) : fault(c.action, op);
  if (c.action == vusb::Fault::kStall) f.endpoint = 0x02;  // the request does not get through
  // Added after opening, so the session itself starts undisturbed.
  mtp().add_fault(f);
  constexpr uint64_t kSize = 3000;
  FeedThread feed(5, kSize);
  TARVO_file_t r = record("a.mp3", kSize, TARVO_FILETYPE_MP3);
  int const ret = TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &r, nullptr, nullptr);
  Errors const errors = errors_of(device);
  EXPECT_FALSE(errors.empty());
  if (c.entry != nullptr)
    EXPECT_TRUE(has_entry(errors, msg(c.entry))) << testing::PrintToString(errors);
  if (c.kept) {
    EXPECT_EQ(ret, 0);
    // The handle in the record has to be the one of the single file on the device. In the cases
    // with a lost data answer the announcement had already supplied it.
    ASSERT_EQ(files_on_device(), std::vector<uint32_t>{r.item_id});
    vusb::Object const *o = mtp().object(r.item_id);
    EXPECT_TRUE(o->complete);
    EXPECT_EQ(o->content.digest, vusb::digest_synthetic(5, kSize));
    EXPECT_EQ(r.parent_id, 10u);
    EXPECT_EQ(TARVO_Track_Exists(device, r.item_id), -1);
  } else {
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(r.item_id, 0u);
    // No stub is left, and the cache holds no new object.
    EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});
    // Just the folders that the device started with: an object made and deleted again must not
    // remain in the cache.
    EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15}));
  }
  // The session is in step: the next send works.
  TARVO_Clear_Errorstack(device);
  // A late or half-read answer would be taken for the reply to a later request, so a further send
  // checks that requests and answers still match.
  FeedThread again(6, 100);
  TARVO_file_t g = record("b.mp3", 100, TARVO_FILETYPE_MP3);
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, again.fd(), &g, nullptr, nullptr), 0)
      << testing::PrintToString(errors_of(device));
}

// On a device opened lazily, a folder not read whole may hold objects the cache does not know:
// none of them is taken for the one a lost announcement made.
TEST_F(SendTest, LostAnnouncementIntoAFolderNotReadTakesNothingAway) {
  vusb::MtpConfig cfg = standard_player(Announce::kObjectInfo);
  // Stands in the target folder with the same name and size as the file about to be sent. Taken
  // for the lost object, it would be deleted.
  cfg.objects.push_back(file(20, "a.mp3", 10, 100));
  TARVO_mtpdevice_t *device = open_lazy(std::move(cfg));
  ASSERT_NE(device, nullptr);
  mtp().add_fault(fault(vusb::Fault::kTimeout, kSendObjectInfo));
  FeedThread feed(5, 100);
  TARVO_file_t r = record("a.mp3", 100, TARVO_FILETYPE_MP3, 10);
  EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &r, nullptr, nullptr), -1);
  // The older file has to survive even at the price of leaving a stray object behind, and the
  // entry tells the caller about that possibility.
  EXPECT_NE(mtp().object(20), nullptr);
  EXPECT_EQ(errors_of(device).back().second,
            msg("the device's answer to the announcement was lost; an object it may have made "
                "cannot be told from the folder's others and may remain on the device."));
}

// An object of 4 GiB and more whose data answer was lost: its ObjectInfo only says "4 GiB or
// more", so the whole size is asked as its property before the send counts.
TEST_F(SendTest, LostAnswerToAHugeObjectAsksItsWholeSize) {
  TARVO_mtpdevice_t *device = open(standard_player(Announce::kObjectInfo));
  ASSERT_NE(device, nullptr);
  // The device takes the whole content and only its answer is lost, so the send can still succeed
  // if the object proves to be whole.
  mtp().add_fault(fault(vusb::Fault::kTimeout, kSendObject));
  constexpr uint64_t kHuge = (4ull << 30) + 1000;
  FeedThread feed(7, kHuge);
  TARVO_file_t f = record("movie.bin", kHuge, TARVO_FILETYPE_UNKNOWN);
  ASSERT_EQ(TARVO_Send_File_From_File_Descriptor(device, feed.fd(), &f, nullptr, nullptr), 0)
      << ::testing::PrintToString(errors_of(device));
  EXPECT_EQ(errors_of(device).back().second,
            msg("the device's answer to the object's data was lost, but the device holds the "
                "whole object."));
  // At least one property was read. An ObjectInfo size of all ones would fit an object that is too
  // short as well as this one.
  EXPECT_GT(count_of(0x9803), 0u);  // GetObjectPropValue
  EXPECT_EQ(mtp().object(f.item_id)->size, kHuge);
  EXPECT_EQ(TARVO_Track_Exists(device, f.item_id), -1);
}

// A track whose data arrived keeps its metadata write; one whose announcement was lost leaves
// nothing.
TEST_F(SendTest, TrackWithALostAnswer) {
  for (bool on_data : {true, false}) {
    SCOPED_TRACE(on_data ? "data" : "announcement");
    // The two rounds lose different answers and expect opposite results, so each needs a device
    // without the other's track.
    restart();
    TARVO_mtpdevice_t *device = open(standard_player(Announce::kPropList));
    ASSERT_NE(device, nullptr);
    mtp().add_fault(fault(vusb::Fault::kTimeout, on_data ? kSendObject : kSendObjectPropList));
    FeedThread feed(1, 1000);
    TrackRecord r("01 Polar Night.mp3", 1000, TARVO_FILETYPE_MP3);
    int const ret =
        TARVO_Send_Track_From_File_Descriptor(device, feed.fd(), &r.t, nullptr, nullptr);
    EXPECT_FALSE(errors_of(device).empty());
    if (on_data) {
      // The call goes on after the lost answer as after a normal one: the artist below is there
      // because the metadata was still written.
      ASSERT_EQ(ret, 0);
      vusb::Object const *o = mtp().object(r.t.item_id);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->text(vusb::prop::ARTIST), "Aurora");
      EXPECT_EQ(TARVO_Track_Exists(device, r.t.item_id), -1);
    } else {
      EXPECT_EQ(ret, -1);
      // With no object there is nothing to attach metadata to, so the call fails and the record
      // keeps no id.
      EXPECT_EQ(r.t.item_id, 0u);
      EXPECT_EQ(files_on_device(), std::vector<uint32_t>{});
    }
  }
}

}  // namespace
}  // namespace tarvo::test
