// Fetching objects into descriptors and files, deleting them, and the existence test, against
// the virtual device: progress and cancellation, what happens to the local file in every
// outcome, objects beyond 4 GiB, and the cache after deletes.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "libusb-glue.h"
#include "session_support.h"
#include "tarvo-internal.h"

namespace tarvo::test {
namespace {

using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

struct Progress {
  Reports reports;
  size_t cancel_at = SIZE_MAX;  // report index whose callback asks to stop
};

int on_progress(uint64_t done, uint64_t total, void const *data) {
  Progress *p = const_cast<Progress *>(static_cast<Progress const *>(data));
  p->reports.emplace_back(done, total);
  return p->reports.size() - 1 == p->cancel_at ? 1 : 0;
}

std::string read_file(std::string const &path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void write_file(std::string const &path, std::string const &text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

std::vector<std::string> entries_of(std::string const &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    std::string const name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Digests everything that arrives on a descriptor until its writer closes.
class DrainThread {
 public:
  explicit DrainThread(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~DrainThread() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  uint64_t digest() const { return digest_.value(); }
  uint64_t size() const { return digest_.size(); }

 private:
  void run() {
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = read(fd_, buf.data(), buf.size())) > 0) digest_.update(buf.data(), n);
    close(fd_);
  }
  int fd_;
  vusb::Digest digest_;
  std::thread thread_;
};

class FetchTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    char tmpl[] = "/tmp/tarvo-fetch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (std::string const &e : entries_of(dir_)) unlink((dir_ + "/" + e).c_str());
    rmdir(dir_.c_str());
    SessionTest::TearDown();
  }
  std::string path(char const *name) const { return dir_ + "/" + name; }

  static PTP_USB *usb_of(TARVO_mtpdevice_t *device) {
    return static_cast<PTP_USB *>(device->usbinfo);
  }
  static void expect_disarmed(TARVO_mtpdevice_t *device) {
    EXPECT_EQ(usb_of(device)->callback_active, 0);
    EXPECT_EQ(usb_of(device)->current_transfer_callback, nullptr);
    EXPECT_EQ(usb_of(device)->current_transfer_callback_data, nullptr);
  }

  std::string dir_;
};

constexpr uint64_t kSize = 100000;

TEST_F(FetchTest, DescriptorGetsEveryByteWithProgressFromTheRequestOn) {
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, kSize)}));
  ASSERT_NE(device, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  DrainThread drain(fds[0]);
  ASSERT_EQ(write(fds[1], "hdr", 3), 3);  // the fetch writes on from the current position
  Progress p;
  EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, 5, fds[1], on_progress, &p), 0);
  close(fds[1]);
  drain.join();
  vusb::Digest want;
  want.update("hdr", 3);
  std::vector<uint8_t> bytes(kSize);
  vusb::synthetic_fill(5, 0, bytes.data(), bytes.size());
  want.update(bytes.data(), bytes.size());
  EXPECT_EQ(drain.size(), kSize + 3);
  EXPECT_EQ(drain.digest(), want.value());

  ASSERT_FALSE(p.reports.empty());
  EXPECT_EQ(p.reports.front(), (std::pair<uint64_t, uint64_t>{16, kSize + 16}));
  EXPECT_EQ(p.reports.back(), (std::pair<uint64_t, uint64_t>{kSize + 16, kSize + 16}));
  for (size_t i = 1; i < p.reports.size(); i++)
    EXPECT_GT(p.reports[i].first, p.reports[i - 1].first);
  expect_disarmed(device);
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(FetchTest, PathVariantCreatesAPrivateFile) {
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, kSize)}));
  ASSERT_NE(device, nullptr);
  std::string const target = path("song.mp3");
  ASSERT_EQ(TARVO_Get_Track_To_File(device, 5, target.c_str(), nullptr, nullptr), 0);
  std::string const got = read_file(target);
  EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()), vusb::digest_synthetic(5, kSize));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries_of(dir_), std::vector<std::string>{"song.mp3"});

  // An existing file is replaced whole; a symbolic link to it stays a link.
  write_file(path("old"), std::string(kSize * 2, 'x'));
  ASSERT_EQ(symlink(path("old").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(TARVO_Get_File_To_File(device, 5, path("link").c_str(), nullptr, nullptr), 0);
  std::string const replaced = read_file(path("old"));
  EXPECT_EQ(vusb::digest_bytes(replaced.data(), replaced.size()), vusb::digest_synthetic(5, kSize));
  struct stat lst;
  ASSERT_EQ(lstat(path("link").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"link", "old", "song.mp3"}));
  EXPECT_EQ(errors_of(device), Errors{});
}

// Failed fetches into a path: an existing file stays exactly as it was, no new or temporary file
// remains, and nothing is asked of the device for objects that cannot be fetched.
struct FailCase {
  char const *name;
  uint32_t id;
  int cancel_at;    // -1: no cancellation
  bool disconnect;  // the device goes away halfway through the data
  Errors errors;    // empty: only the two PTP entries of a failed GetObject are checked
  bool asks_device;
};

class FetchFailureTest : public FetchTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FetchFailureTest, LeavesTheLocalFileAlone) {
  FailCase const &c = GetParam();
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing file" : "new file");
    vusb::reset();
    vusb::MtpConfig cfg = player({folder(1, "Music"), file(5, "song.mp3", 1, kSize)});
    TARVO_mtpdevice_t *device = open(cfg);
    ASSERT_NE(device, nullptr);
    if (c.disconnect) vusb::device_of(mtp()).disconnect_after(kSize / 2);
    std::string const target = path("song.mp3");
    unlink(target.c_str());
    if (existing) write_file(target, "precious");

    Progress p;
    p.cancel_at = c.cancel_at < 0 ? SIZE_MAX : static_cast<size_t>(c.cancel_at);
    EXPECT_EQ(TARVO_Get_File_To_File(device, c.id, target.c_str(), on_progress, &p), -1);
    EXPECT_EQ(read_file(target), existing ? "precious" : "<missing>");
    EXPECT_EQ(entries_of(dir_),
              existing ? std::vector<std::string>{"song.mp3"} : std::vector<std::string>{});
    EXPECT_EQ(count_of(PTP_OC_GetObject) > 0, c.asks_device);
    Errors const errors = errors_of(device);
    if (!c.errors.empty()) {
      EXPECT_EQ(errors, c.errors);
    } else {
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_NE(errors[0].second.find(
                    "TARVO_Get_File_To_File_Descriptor(): Could not get file from device."),
                std::string::npos);
    }
    if (c.cancel_at >= 0) {
      EXPECT_EQ(p.reports.size(), static_cast<size_t>(c.cancel_at) + 1);
      EXPECT_EQ(p.reports.front(), (std::pair<uint64_t, uint64_t>{16, kSize + 16}));
    }
    expect_disarmed(device);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FetchFailureTest,
    ::testing::Values(
        FailCase{"folder",
                 1,
                 -1,
                 false,
                 {{TARVO_ERROR_GENERAL, "TARVO_Get_File_To_File_Descriptor(): Bad object format."}},
                 false},
        FailCase{"unknown_id",
                 99,
                 -1,
                 false,
                 {{TARVO_ERROR_GENERAL,
                   "TARVO_Get_File_To_File_Descriptor(): Could not get object info."}},
                 false},
        FailCase{
            "cancel_at_request",
            5,
            0,
            false,
            {{TARVO_ERROR_CANCELLED, "TARVO_Get_File_From_File_Descriptor(): Cancelled transfer."}},
            true},
        FailCase{
            "cancel_in_data",
            5,
            3,
            false,
            {{TARVO_ERROR_CANCELLED, "TARVO_Get_File_From_File_Descriptor(): Cancelled transfer."}},
            true},
        FailCase{"device_gone", 5, -1, true, {}, true}),
    CaseName());

// A data phase that does not carry the object's size: a well-formed container shorter or longer
// than the object, and a container of unknown length that ends early. The fetch fails and the
// user's file stays as it was.
struct SizeCase {
  char const *name;
  vusb::Fault::Action action;
  std::vector<uint8_t> (*payload)(uint32_t transaction_id);
  char const *error;
};

constexpr uint32_t kSmall = 70000;

class FetchSizeTest : public FetchTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FetchSizeTest, FailsKeepingTheLocalFile) {
  SizeCase const &c = GetParam();
  for (bool property_cache : {true, false}) {
    SCOPED_TRACE(property_cache ? "property cache" : "object info only");
    vusb::reset();
    TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, kSmall)}),
                                     property_cache ? 0 : DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
    ASSERT_NE(device, nullptr);
    std::string const target = path("song.mp3");
    write_file(target, "precious");
    vusb::Fault f;
    f.operation = PTP_OC_GetObject;
    f.action = c.action;
    f.payload = c.payload(params_of(device)->transaction_id);
    mtp().add_fault(f);
    EXPECT_EQ(TARVO_Get_File_To_File(device, 5, target.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(entries_of(dir_), std::vector<std::string>{"song.mp3"});
    EXPECT_EQ(errors_of(device), (Errors{{TARVO_ERROR_GENERAL, c.error}}));
    // The next fetch works: the session is in step.
    TARVO_Clear_Errorstack(device);
    EXPECT_EQ(TARVO_Get_File_To_File(device, 5, target.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(read_file(target).size(), kSmall);
  }
}

std::vector<uint8_t> container(uint32_t length, uint32_t tid, size_t payload) {
  std::vector<uint8_t> b = {uint8_t(length),
                            uint8_t(length >> 8),
                            uint8_t(length >> 16),
                            uint8_t(length >> 24),
                            2,
                            0,
                            0x09,
                            0x10,
                            uint8_t(tid),
                            uint8_t(tid >> 8),
                            uint8_t(tid >> 16),
                            uint8_t(tid >> 24)};
  b.resize(12 + payload, 0x5a);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    DataPhases, FetchSizeTest,
    ::testing::Values(
        SizeCase{"short_container", vusb::Fault::kMalformed,
                 [](uint32_t) { return std::vector<uint8_t>(16, 0x5a); },
                 "TARVO_Get_File_To_File_Descriptor(): the device sent less than the whole "
                 "object."},
        SizeCase{"unknown_length_four_bytes", vusb::Fault::kRawData,
                 [](uint32_t tid) { return container(0xffffffffu, tid, 4); },
                 "TARVO_Get_File_To_File_Descriptor(): the device sent less than the whole "
                 "object."},
        SizeCase{"long_container", vusb::Fault::kMalformed,
                 [](uint32_t) { return std::vector<uint8_t>(kSmall + 3, 0x5a); },
                 "TARVO_Get_File_To_File_Descriptor(): the device sent more than the object's "
                 "size."}),
    CaseName());

TEST_F(FetchTest, LongNamesGetATemporaryNameThatFits) {
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, kSize)}));
  ASSERT_NE(device, nullptr);
  // 248 to 255 bytes, and a long name of two-byte characters whose cut falls inside one.
  std::vector<std::string> names;
  for (size_t len : {248u, 250u, 255u}) names.push_back(std::string(len, 'n'));
  std::string wide = "xx";
  while (wide.size() + 2 <= 255) wide += "\xc3\xa9";
  names.push_back(wide);
  for (std::string const &name : names) {
    SCOPED_TRACE(name.size());
    std::string const target = path(name.c_str());
    ASSERT_EQ(TARVO_Get_File_To_File(device, 5, target.c_str(), nullptr, nullptr), 0);
    std::string const got = read_file(target);
    EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()), vusb::digest_synthetic(5, kSize));
    EXPECT_EQ(entries_of(dir_), std::vector<std::string>{name});
    unlink(target.c_str());
  }
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(FetchTest, BadDescriptorsFail) {
  // An empty object writes nothing, so only a check of the descriptor itself can tell.
  TARVO_mtpdevice_t *device = open(player({file(5, "empty.txt", 0, 0, vusb::fmt::TEXT)}));
  ASSERT_NE(device, nullptr);
  int const read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  for (int fd : {-1, 12345, read_only}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, 5, fd, nullptr, nullptr), -1);
    EXPECT_EQ(errors_of(device),
              (Errors{{TARVO_ERROR_GENERAL,
                       "TARVO_Get_File_To_File_Descriptor(): Bad file descriptor."}}));
    TARVO_Clear_Errorstack(device);
  }
  close(read_only);
  EXPECT_EQ(count_of(PTP_OC_GetObject), 0u);
  int const null = ::open("/dev/null", O_WRONLY);
  EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, 5, null, nullptr, nullptr), 0);
  close(null);
}

TEST_F(FetchTest, BadPaths) {
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, 10)}));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(TARVO_Get_File_To_File(device, 5, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(TARVO_Get_File_To_File(device, 5, path("no/such/dir").c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(TARVO_Get_File_To_File(device, 5, dir_.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(
      errors_of(device),
      (Errors{{TARVO_ERROR_GENERAL, "TARVO_Get_File_To_File(): Bad arguments, path was NULL."},
              {TARVO_ERROR_GENERAL, "TARVO_Get_File_To_File(): Could not create file."},
              {TARVO_ERROR_GENERAL, "TARVO_Get_File_To_File(): Could not create file."}}));
  EXPECT_EQ(count_of(PTP_OC_GetObject), 0u);
}

TEST_F(FetchTest, TargetsThatAreNoRegularFilesAreWrittenDirectly) {
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, kSize)}));
  ASSERT_NE(device, nullptr);

  std::string const fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::thread reader([&] {
      int fd = ::open(fifo.c_str(), O_RDONLY);
      DrainThread drain(fd);
      drain.join();
      EXPECT_EQ(drain.digest(), vusb::digest_synthetic(5, kSize));
    });
    EXPECT_EQ(TARVO_Get_File_To_File(device, 5, fifo.c_str(), nullptr, nullptr), 0);
    reader.join();
  }
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A descriptor of the process named as a path, as /dev/stdout is.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  DrainThread drain(fds[0]);
  std::string const own = "/dev/fd/" + std::to_string(fds[1]);
  EXPECT_EQ(TARVO_Get_File_To_File(device, 5, own.c_str(), nullptr, nullptr), 0);
  close(fds[1]);
  drain.join();
  EXPECT_EQ(drain.digest(), vusb::digest_synthetic(5, kSize));
  EXPECT_EQ(entries_of(dir_), std::vector<std::string>{"fifo"});
  EXPECT_EQ(errors_of(device), Errors{});
}

constexpr uint64_t kHuge = (4ull << 30) + 1000;

TEST_F(FetchTest, ObjectsBeyondFourGigabytesArriveWhole) {
  TARVO_mtpdevice_t *device = open(player({file(5, "movie.avi", 0, kHuge, vusb::fmt::AVI)}));
  ASSERT_NE(device, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  DrainThread drain(fds[0]);
  Progress p;
  EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, 5, fds[1], on_progress, &p), 0);
  close(fds[1]);
  drain.join();
  EXPECT_EQ(drain.size(), kHuge);
  EXPECT_EQ(drain.digest(), vusb::digest_synthetic(5, kHuge));
  ASSERT_FALSE(p.reports.empty());
  EXPECT_EQ(p.reports.front(), (std::pair<uint64_t, uint64_t>{16, kHuge + 16}));
  EXPECT_EQ(p.reports.back(), (std::pair<uint64_t, uint64_t>{kHuge + 16, kHuge + 16}));
  EXPECT_EQ(errors_of(device), Errors{});
}

TEST_F(FetchTest, ProgressTotalOfHugeObjectsWithoutPropertyCache) {
  // The folder walk knows only the 32-bit ObjectInfo size; the total still has all 64 bits.
  TARVO_mtpdevice_t *device = open(player({file(5, "movie.avi", 0, kHuge, vusb::fmt::AVI)}),
                                   DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(params_of(device)->props, nullptr);
  int const fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  Progress p;
  p.cancel_at = 2;  // the first chunk after the first packet
  EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, 5, fd, on_progress, &p), -1);
  close(fd);
  ASSERT_EQ(p.reports.size(), 3u);
  EXPECT_EQ(p.reports.front(), (std::pair<uint64_t, uint64_t>{16, kHuge + 16}));
  EXPECT_EQ(errors_of(device),
            (Errors{{TARVO_ERROR_CANCELLED,
                     "TARVO_Get_File_From_File_Descriptor(): Cancelled transfer."}}));
}

TEST_F(FetchTest, DeleteAndExistence) {
  vusb::NewObject list;
  list.handle = 3;
  list.format = vusb::fmt::PLAYLIST;
  list.name = "mix.pla";
  list.references = {2};
  TARVO_mtpdevice_t *device = open(player({folder(1, "Music"), file(2, "a.mp3", 1), list}));
  ASSERT_NE(device, nullptr);
  for (uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(TARVO_Track_Exists(device, id), -1) << id;
  EXPECT_EQ(TARVO_Track_Exists(device, 99), 0);
  size_t const transactions = mtp().transactions().size();
  EXPECT_EQ(TARVO_Track_Exists(device, 2), -1);
  EXPECT_EQ(mtp().transactions().size(), transactions);

  EXPECT_EQ(TARVO_Delete_Object(device, 2), 0);
  EXPECT_EQ(mtp().object(2), nullptr);
  EXPECT_EQ(TARVO_Track_Exists(device, 2), 0);
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->item_id, 3u);
  EXPECT_EQ(files->next, nullptr);
  TARVO_destroy_file_t(files);
  EXPECT_EQ(errors_of(device), Errors{});

  vusb::Fault f;
  f.operation = PTP_OC_DeleteObject;
  f.code = 0x200d;
  mtp().add_fault(f);
  EXPECT_EQ(TARVO_Delete_Object(device, 1), -1);
  EXPECT_EQ(TARVO_Track_Exists(device, 1), -1);
  EXPECT_NE(mtp().object(1), nullptr);
  EXPECT_EQ(errors_of(device),
            ptp_error(0x200d, "TARVO_Delete_Object(): could not delete object."));
}

TEST_F(FetchTest, DeleteRefusesIdsThatNameNoObject) {
  // 0xFFFFFFFF would ask the device to delete everything.
  TARVO_mtpdevice_t *device = open(player({folder(1, "Music"), file(2, "a.mp3", 1)}));
  ASSERT_NE(device, nullptr);
  for (uint32_t id : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(TARVO_Delete_Object(device, id), -1);
    EXPECT_EQ(errors_of(device),
              (Errors{{TARVO_ERROR_GENERAL, "TARVO_Delete_Object(): Bad object ID."}}));
    TARVO_Clear_Errorstack(device);
  }
  EXPECT_EQ(count_of(PTP_OC_DeleteObject), 0u);
  EXPECT_EQ(mtp().handles(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace tarvo::test
