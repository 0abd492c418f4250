// Fetching objects into descriptors and files, deleting them, and the existence test, against
// the virtual device: progress and cancellation, what happens to the local file in every
// outcome, objects beyond 4 GiB, and the cache after deletes.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "transfer_support.h"
#include "session_support.h"
#include "tarvo-internal.h"
#include "object-cache.h"

// Counts the flushes the library asks for; the flush itself still happens. Defined in the test
// program, it takes the place of the C library's for the library under test too.
static int g_fsyncs = 0;
extern "C" int fsync(int fd) {
  g_fsyncs++;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

// Switches for systems where a new file cannot be made without a name (file systems and kernels
// without unnamed files), where a process may not link a file by its descriptor (older kernels
// without the right to search every directory), and where an unnamed file cannot be linked into
// place at all (no /proc either). Every other open and link passes unchanged.
static bool g_no_unnamed_files = false;
static int g_unnamed_files_errno = EOPNOTSUPP;  // how they are refused
static bool g_no_links_by_descriptor = false;
static bool g_no_unnamed_links = false;
static int g_links_by_descriptor = 0;  // links by descriptor asked for
extern "C" int open(char const *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (g_no_unnamed_files && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = g_unnamed_files_errno;
    return -1;
  }
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
extern "C" int linkat(int olddirfd, char const *oldpath, int newdirfd, char const *newpath,
                      int flags) {
  if ((flags & AT_EMPTY_PATH) != 0) g_links_by_descriptor++;
  if (g_no_unnamed_links || (g_no_links_by_descriptor && (flags & AT_EMPTY_PATH) != 0)) {
    errno = ENOENT;
    return -1;
  }
  return static_cast<int>(syscall(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags));
}

namespace tarvo::test {
namespace {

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

  // A later transfer without a callback reports nothing to the receiver of an earlier one.
  static void expect_no_later_reports(TARVO_mtpdevice_t *device, Progress const &p) {
    size_t const before = p.reports.size();
    int const fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    TARVO_Get_File_To_File_Descriptor(device, 5, fd, nullptr, nullptr);
    close(fd);
    EXPECT_EQ(p.reports.size(), before);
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
  EXPECT_EQ(errors_of(device), Errors{});
  expect_no_later_reports(device, p);
}

TEST_F(FetchTest, PathVariantCreatesAPrivateFile) {
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, kSize)}));
  ASSERT_NE(device, nullptr);
  std::string const target = path("song.mp3");
  // A new file is renamed into place without a flush: there is no old content to protect.
  g_fsyncs = 0;
  ASSERT_EQ(TARVO_Get_Track_To_File(device, 5, target.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(g_fsyncs, 0);
  std::string const got = read_file(target);
  EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()), vusb::digest_synthetic(5, kSize));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries_of(dir_), std::vector<std::string>{"song.mp3"});

  // An existing file is replaced whole, from a copy flushed to disk first; a symbolic link to
  // it stays a link.
  write_file(path("old"), std::string(kSize * 2, 'x'));
  ASSERT_EQ(symlink(path("old").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(TARVO_Get_File_To_File(device, 5, path("link").c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(g_fsyncs, 1);
  std::string const replaced = read_file(path("old"));
  EXPECT_EQ(vusb::digest_bytes(replaced.data(), replaced.size()), vusb::digest_synthetic(5, kSize));
  struct stat lst;
  ASSERT_EQ(lstat(path("link").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"link", "old", "song.mp3"}));
  EXPECT_EQ(errors_of(device), Errors{});
}

// A new file, however the system lets it be made: it appears at its path whole (or, failing,
// not at all), private to the owner and without a flush; a file that appears at the path during
// the fetch is replaced as an existing file is (flushed first), or stays when the fetch fails.
struct NewFileCase {
  char const *name;
  bool no_unnamed_files;
  bool no_links_by_descriptor;
  bool no_unnamed_links;
  bool appears_meanwhile;
  std::vector<std::string> seen_during;  // the directory while the data arrives
};

class NewFileTest : public FetchTest, public ::testing::WithParamInterface<NewFileCase> {
 protected:
  void TearDown() override {
    g_no_unnamed_files = g_no_links_by_descriptor = g_no_unnamed_links = false;
    g_unnamed_files_errno = EOPNOTSUPP;
    FetchTest::TearDown();
  }
};

struct Watch {
  FetchTest const *test;
  std::string target;
  bool appears;
  bool cancel;
  std::vector<std::string> seen;
  static int report(uint64_t, uint64_t, void const *data) {
    Watch *w = const_cast<Watch *>(static_cast<Watch const *>(data));
    if (w->seen.empty() && w->appears) write_file(w->target, "precious");
    w->seen = entries_of(w->target.substr(0, w->target.rfind('/')));
    return w->cancel ? 1 : 0;
  }
};

TEST_P(NewFileTest, AppearsWholeOrNotAtAll) {
  NewFileCase const &c = GetParam();
  g_no_unnamed_files = c.no_unnamed_files;
  g_no_links_by_descriptor = c.no_links_by_descriptor;
  g_no_unnamed_links = c.no_unnamed_links;
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, kSize)}));
  ASSERT_NE(device, nullptr);
  std::string const target = path("song.mp3");
  // A umask that takes the owner's write away does not make the new file read-only.
  mode_t const umask_before = umask(0277);
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "whole");
    unlink(target.c_str());
    g_fsyncs = 0;
    Watch w{this, target, c.appears_meanwhile, cancel, {}};
    int const ret = TARVO_Get_File_To_File(device, 5, target.c_str(), Watch::report, &w);
    if (!c.seen_during.empty() && c.seen_during[0] == "temporary") {
      ASSERT_EQ(w.seen.size(), c.appears_meanwhile ? 2u : 1u);
      EXPECT_EQ(w.seen[0].rfind(".song.mp3.", 0), 0u) << w.seen[0];
    } else {
      EXPECT_EQ(w.seen, c.seen_during);
    }
    if (cancel) {
      EXPECT_EQ(ret, -1);
      EXPECT_EQ(read_file(target), c.appears_meanwhile ? "precious" : "<missing>");
      TARVO_Clear_Errorstack(device);
    } else {
      EXPECT_EQ(ret, 0);
      std::string const got = read_file(target);
      EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()), vusb::digest_synthetic(5, kSize));
      struct stat st;
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(g_fsyncs, c.appears_meanwhile ? 1 : 0);
      EXPECT_EQ(errors_of(device), Errors{});
    }
    EXPECT_EQ(entries_of(dir_), c.appears_meanwhile || !cancel
                                    ? std::vector<std::string>{"song.mp3"}
                                    : std::vector<std::string>{});
  }
  umask(umask_before);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, NewFileTest,
    ::testing::Values(
        NewFileCase{"unnamed_file", false, false, false, false, {}},
        NewFileCase{"no_unnamed_files", true, false, false, false, {"temporary"}},
        NewFileCase{"no_links_by_descriptor", false, true, false, false, {}},
        NewFileCase{"no_unnamed_links", false, true, true, false, {}},
        NewFileCase{"appears_meanwhile", false, false, false, true, {"song.mp3"}},
        NewFileCase{"appears_linked_through_proc", false, true, false, true, {"song.mp3"}},
        NewFileCase{"appears_without_unnamed_files", true, false, false, true, {"temporary"}}),
    CaseName());

// Where the kernel refuses to link by descriptor, a device asks once; its later new files are
// linked through /proc straight away, whole and private as before.
TEST_F(NewFileTest, RefusedLinkByDescriptorIsAskedOnce) {
  g_no_links_by_descriptor = true;
  TARVO_mtpdevice_t *device =
      open(player({file(5, "a.mp3", 0, kSize), file(6, "b.mp3", 0, 1), file(7, "c.mp3", 0, 0)}));
  ASSERT_NE(device, nullptr);
  g_links_by_descriptor = 0;
  std::vector<std::pair<uint32_t, uint64_t>> const objects = {{5, kSize}, {6, 1}, {7, 0}};
  for (auto const &[id, size] : objects) {
    std::string const target = path(("f" + std::to_string(id)).c_str());
    ASSERT_EQ(TARVO_Get_File_To_File(device, id, target.c_str(), nullptr, nullptr), 0);
    std::string const got = read_file(target);
    EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()), vusb::digest_synthetic(id, size)) << id;
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(g_links_by_descriptor, 1);
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"f5", "f6", "f7"}));
  EXPECT_EQ(errors_of(device), Errors{});
}

// Once unnamed files were made, a small new file is made while the device prepares the object.
// Refused then, the fetch fails alone with nothing left behind; refused as by a file system
// without them, the object comes once more by a temporary name, and later ones straight away.
TEST_F(NewFileTest, SmallFileMadeAfterTheRequestFailsOrFallsBackCleanly) {
  TARVO_mtpdevice_t *device =
      open(player({file(5, "a.mp3", 0, kSize), file(6, "b.mp3", 0, 10), file(7, "c.mp3", 0, 0)}));
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(TARVO_Get_File_To_File(device, 5, path("f5").c_str(), nullptr, nullptr), 0);
  struct Step {
    int err;
    uint32_t id;
    int ret;
    size_t transfers;
  };
  for (Step const &step :
       {Step{ENOSPC, 6, -1, 1}, Step{EOPNOTSUPP, 6, 0, 2}, Step{EOPNOTSUPP, 7, 0, 1}}) {
    SCOPED_TRACE(step.err);
    g_no_unnamed_files = true;
    g_unnamed_files_errno = step.err;
    size_t const before = count_of(PTP_OC_GetObject);
    std::string const target = path(("f" + std::to_string(step.id)).c_str());
    EXPECT_EQ(TARVO_Get_File_To_File(device, step.id, target.c_str(), nullptr, nullptr), step.ret);
    EXPECT_EQ(count_of(PTP_OC_GetObject) - before, step.transfers);
    if (step.ret != 0) {
      EXPECT_EQ(
          errors_of(device),
          (Errors{{TARVO_ERROR_GENERAL, "TARVO_Get_File_To_File(): Could not create file."}}));
      EXPECT_EQ(read_file(target), "<missing>");
      TARVO_Clear_Errorstack(device);
      continue;
    }
    std::string const got = read_file(target);
    EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()),
              vusb::digest_synthetic(step.id, step.id == 6 ? 10 : 0));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"f5", "f6", "f7"}));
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

// Long enough for a data phase of several bulk calls, so that a cancel or a disconnect can come
// in the middle of it.
constexpr uint64_t kSeveralCalls = (3 << 20) + 100000;

TEST_P(FetchFailureTest, LeavesTheLocalFileAlone) {
  FailCase const &c = GetParam();
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing file" : "new file");
    vusb::reset();
    vusb::MtpConfig cfg = player({folder(1, "Music"), file(5, "song.mp3", 1, kSeveralCalls)});
    TARVO_mtpdevice_t *device = open(cfg);
    ASSERT_NE(device, nullptr);
    if (c.disconnect) vusb::device_of(mtp()).disconnect_after(kSeveralCalls / 2);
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
      EXPECT_EQ(p.reports.front(), (std::pair<uint64_t, uint64_t>{16, kSeveralCalls + 16}));
    }
    expect_no_later_reports(device, p);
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

// Devices differ in what they do after a Cancel Request. Whatever they do and wherever the
// cancel lands, the fetch fails as cancelled and leaves no file, and the session goes on: the
// next fetch is byte-exact, the listing and the storages work, and the release closes the session
// without a word on the terminal. A stop asked for when every byte had arrived sends no cancel.
struct CancelModel {
  char const *name;
  vusb::Quirks quirks;
};
void PrintTo(CancelModel const &c, std::ostream *os) {
  *os << c.name;
}

vusb::Quirks cancel_quirks(void (*set)(vusb::Quirks &)) {
  vusb::Quirks q;
  set(q);
  return q;
}

class CancelModelTest : public FetchTest, public testing::WithParamInterface<CancelModel> {};

// Asks to stop at report `at`, or at the report that says every byte arrived (SIZE_MAX).
struct StopAt {
  size_t at;
  size_t calls = 0;
  static int report(uint64_t done, uint64_t total, void const *data) {
    StopAt *s = const_cast<StopAt *>(static_cast<StopAt const *>(data));
    bool const stop = s->at == SIZE_MAX ? done == total : s->calls == s->at;
    s->calls++;
    return stop ? 1 : 0;
  }
};

size_t cancel_requests() {
  size_t n = 0;
  for (vusb::LogEntry const &e : vusb::log().entries(vusb::Call::control_msg))
    n += e.request == 0x64;
  return n;
}

// Lists the device's files and destroys the list: how many it held.
int count_files(TARVO_mtpdevice_t *device) {
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  int count = 0;
  while (files != nullptr) {
    TARVO_file_t *n = files->next;
    TARVO_destroy_file_t(files);
    files = n;
    count++;
  }
  return count;
}

TEST_P(CancelModelTest, CancelledFetchLeavesTheSessionInStep) {
  // Reports: the request, the first packet, then one per bulk call of 1 MiB; 5 is the last
  // but one, with more than a bulk call left.
  constexpr uint64_t kBig = 5 << 20;
  for (size_t at : {size_t(0), size_t(1), size_t(3), size_t(5), SIZE_MAX}) {
    SCOPED_TRACE(at == SIZE_MAX ? std::string("at the end") : std::to_string(at));
    restart();
    vusb::MtpConfig cfg =
        player({file(5, "big.mp3", 0, kBig), file(6, "next.mp3", 0, kSize), folder(7, "Music")});
    cfg.quirks = GetParam().quirks;
    TARVO_mtpdevice_t *device = open(cfg);
    ASSERT_NE(device, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    vusb::log().clear();
    StopAt stop{at};
    std::string const target = path("big.mp3");
    EXPECT_EQ(TARVO_Get_File_To_File(device, 5, target.c_str(), StopAt::report, &stop), -1);
    EXPECT_EQ(errors_of(device),
              (Errors{{TARVO_ERROR_CANCELLED,
                       "TARVO_Get_File_From_File_Descriptor(): Cancelled transfer."}}));
    EXPECT_EQ(entries_of(dir_), std::vector<std::string>{});
    EXPECT_EQ(cancel_requests(), at == SIZE_MAX ? 0u : 1u);
    TARVO_Clear_Errorstack(device);

    std::string const next = path("next.mp3");
    EXPECT_EQ(TARVO_Get_File_To_File(device, 6, next.c_str(), nullptr, nullptr), 0);
    std::string const got = read_file(next);
    EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()), vusb::digest_synthetic(6, kSize));
    unlink(next.c_str());
    int const count = count_files(device);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(TARVO_Get_Storage(device, 0), 0);
    EXPECT_EQ(errors_of(device), Errors{});
    release(device);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(mtp().session_open());
    std::vector<vusb::Transaction> const tx = mtp().transactions();
    ASSERT_FALSE(tx.empty());
    EXPECT_EQ(tx.back().code, PTP_OC_CloseSession);
    EXPECT_EQ(tx.back().response, vusb::rc::OK);
  }
}

// Rounds of (cancel a fetch at a random point, fetch another object byte-exact, list) against
// each model; TARVO_SOAK_ROUNDS sets how many (the goal is 1 000; CI runs 25), TARVO_SOAK_SEED
// the seed of the points (a new one each run when unset).
TEST_P(CancelModelTest, CancelSoak) {
  char const *env = getenv("TARVO_SOAK_ROUNDS");
  int const rounds = env != nullptr ? atoi(env) : 25;
  // Five reports: the request, the first packet, two whole bulk calls and the last one.
  constexpr uint64_t kBig = (2 << 20) + 600000;
  constexpr size_t kReports = 5;
  vusb::MtpConfig cfg = player({file(5, "big.mp3", 0, kBig), file(6, "next.mp3", 0, kSize)});
  cfg.quirks = GetParam().quirks;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  uint64_t const want = vusb::digest_synthetic(6, kSize);
  uint64_t const seed = soak_seed();
  std::mt19937_64 rng(seed);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int failed = -1;
  std::string const target = path("big.mp3"), next = path("next.mp3");
  for (int i = 0; i < rounds && failed < 0; i++) {
    StopAt stop{size_t(rng() % kReports)};
    bool ok = TARVO_Get_File_To_File(device, 5, target.c_str(), StopAt::report, &stop) == -1 &&
              access(target.c_str(), F_OK) != 0;
    TARVO_Clear_Errorstack(device);
    ok = ok && TARVO_Get_File_To_File(device, 6, next.c_str(), nullptr, nullptr) == 0;
    std::string const got = read_file(next);
    ok = ok && vusb::digest_bytes(got.data(), got.size()) == want;
    unlink(next.c_str());
    int const count = count_files(device);
    ok = ok && count == 2 && TARVO_Get_Errorstack(device) == nullptr;
    if (!ok) failed = i;
  }
  release(device);
  std::string const out = testing::internal::GetCapturedStdout();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, -1) << "seed " << seed << " (TARVO_SOAK_SEED=" << seed << " repeats it)";
  EXPECT_EQ(out, "") << "seed " << seed;
  EXPECT_EQ(err, "") << "seed " << seed;
  EXPECT_FALSE(mtp().session_open());
}

INSTANTIATE_TEST_SUITE_P(
    Models, CancelModelTest,
    testing::Values(
        CancelModel{"DropsEverything", vusb::Quirks()},
        CancelModel{"StallsIn", cancel_quirks([](vusb::Quirks &q) { q.cancel_stalls_in = true; })},
        CancelModel{"SendsTheQueuedPart",
                    cancel_quirks([](vusb::Quirks &q) { q.cancel_sends_queued = 65536; })},
        CancelModel{"SendsTheQueuedPartHeaderAlone", cancel_quirks([](vusb::Quirks &q) {
                      q.cancel_sends_queued = 40000;
                      q.split_header = true;
                    })},
        CancelModel{"BusyStatus", cancel_quirks([](vusb::Quirks &q) { q.cancel_status_busy = 3; })},
        CancelModel{"StallsInAndBusy", cancel_quirks([](vusb::Quirks &q) {
                      q.cancel_stalls_in = true;
                      q.cancel_status_busy = 2;
                    })},
        CancelModel{"FinishesTheWriteInProgress",
                    cancel_quirks([](vusb::Quirks &q) { q.cancel_finishes_write = 8192; })},
        CancelModel{"StuckAfterLateCancel",
                    cancel_quirks([](vusb::Quirks &q) { q.stuck_after_late_cancel = true; })},
        CancelModel{"StuckAfterLateCancelGlued", cancel_quirks([](vusb::Quirks &q) {
                      q.stuck_after_late_cancel = true;
                      q.glue_response_to_data = true;
                    })}),
    [](testing::TestParamInfo<CancelModel> const &info) { return std::string(info.param.name); });

// One bad container must not cost the rest of the session: after each of these faults, on
// either pipe and with or without data headers sent alone, the faulted call fails and the next
// ones work.
struct BadContainer {
  std::string name;
  vusb::Fault::Action action;
  uint8_t endpoint;  // kStall
  uint64_t bytes;    // kLongData: surplus bytes
  int payload;       // kRawData: 0 none, 1 shorter than a header, 2 length below 12,
                     // 3 a response in place of the data
  bool split_header;
  uint16_t operation;  // hit by the fault: GetObject (a fetch), GetStorageInfo (a storage
                       // read) or SendObjectInfo (a folder creation, data out)
};
void PrintTo(BadContainer const &c, std::ostream *os) {
  *os << c.name;
}

class BadContainerTest : public FetchTest, public testing::WithParamInterface<BadContainer> {};

TEST_P(BadContainerTest, NextOperationSucceeds) {
  BadContainer const &c = GetParam();
  // Object 5's bytes are held inline, so that a fault can lengthen its data phase.
  vusb::NewObject first = file(5, "first.mp3", 0, kSize);
  std::vector<uint8_t> bytes(kSize);
  vusb::synthetic_fill(5, 0, bytes.data(), bytes.size());
  first.content = vusb::Content::inline_bytes(bytes);
  vusb::MtpConfig cfg = player({first, file(6, "next.mp3", 0, kSize), folder(7, "Music")});
  cfg.quirks.split_header = c.split_header;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  uint32_t const tid = params_of(device)->transaction_id;
  vusb::Fault f;
  f.action = c.action;
  f.operation = c.operation;
  f.endpoint = c.endpoint;
  f.bytes = c.bytes;
  std::vector<uint8_t> header = {0, 0, 0, 0, 2, 0, 0x09, 0x10, 0, 0, 0, 0};
  for (int i = 0; i < 4; i++) header[8 + i] = uint8_t(tid >> (8 * i));
  if (c.payload == 1) f.payload = {0x10, 0, 0, 0, 2, 0, 0x09, 0x10};
  if (c.payload == 2) {
    f.payload = header;
    f.payload[0] = 4;
    f.payload.resize(600, 0xee);
  }
  if (c.payload == 3) {
    f.payload = header;
    f.payload[0] = 12;
    f.payload[4] = 3;
    f.payload[6] = 0x01;
    f.payload[7] = 0x20;
  }
  mtp().add_fault(f);
  testing::internal::CaptureStderr();
  // The faulted call may fail; what follows must not.
  if (c.operation == PTP_OC_SendObjectInfo) {
    char name[] = "New";
    TARVO_Create_Folder(device, name, 0, 0);
  } else if (c.operation == PTP_OC_GetStorageInfo) {
    TARVO_Get_Storage(device, 0);
  } else {
    int const fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    int const ret = TARVO_Get_File_To_File_Descriptor(device, 5, fd, nullptr, nullptr);
    if (c.action != vusb::Fault::kLongData) EXPECT_EQ(ret, -1);
    close(fd);
  }
  TARVO_Clear_Errorstack(device);

  std::string const next = path("next.mp3");
  EXPECT_EQ(TARVO_Get_File_To_File(device, 6, next.c_str(), nullptr, nullptr), 0);
  std::string const got = read_file(next);
  EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()), vusb::digest_synthetic(6, kSize));
  EXPECT_EQ(TARVO_Get_Storage(device, 0), 0);
  char name[] = "Later";
  EXPECT_NE(TARVO_Create_Folder(device, name, 0, 0), 0u);
  EXPECT_EQ(errors_of(device), Errors{});
  release(device);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(mtp().session_open());
}

std::vector<BadContainer> bad_containers() {
  std::vector<BadContainer> out;
  for (bool split : {false, true}) {
    auto add = [&](BadContainer c) {
      c.split_header = split;
      out.push_back(c);
    };
    // Names stay unique: the split-header half ends in "Split".
    auto nm = [&](char const *base) { return std::string(base) + (split ? "Split" : ""); };
    uint16_t const fetch = PTP_OC_GetObject, storage = PTP_OC_GetStorageInfo,
                   create = PTP_OC_SendObjectInfo;
    add({nm("StallIn"), vusb::Fault::kStall, 0x81, 0, 0, false, fetch});
    add({nm("StallOut"), vusb::Fault::kStall, 0x02, 0, 0, false, create});
    add({nm("ShorterThanAHeader"), vusb::Fault::kRawData, 0, 0, 1, false, fetch});
    add({nm("LengthBelowHeader"), vusb::Fault::kRawData, 0, 0, 2, false, fetch});
    add({nm("ResponseInPlaceOfData"), vusb::Fault::kRawData, 0, 0, 3, false, fetch});
    // The storage dataset fits in the first packet; the object takes many.
    add({nm("TwelveSurplusBytes"), vusb::Fault::kLongData, 0, 12, 0, false, storage});
    add({nm("ManySurplusBytes"), vusb::Fault::kLongData, 0, 600, 0, false, storage});
    add({nm("OneSurplusByte"), vusb::Fault::kLongData, 0, 1, 0, false, storage});
    add({nm("TwelveSurplusBytesMultiPacket"), vusb::Fault::kLongData, 0, 12, 0, false, fetch});
    add({nm("ManySurplusBytesMultiPacket"), vusb::Fault::kLongData, 0, 600, 0, false, fetch});
    add({nm("OneSurplusByteMultiPacket"), vusb::Fault::kLongData, 0, 1, 0, false, fetch});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Faults, BadContainerTest, testing::ValuesIn(bad_containers()),
                         [](testing::TestParamInfo<BadContainer> const &info) {
                           return info.param.name;
                         });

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

// A device that writes only the low 32 bits of a huge object's length (1012 here): the 64-bit
// ObjectSize says how much comes, so the data phase goes on past 1012 bytes. Cancelled after a
// few chunks (the whole 4 GiB is the Release benchmark's), the session stays in step.
TEST_F(FetchTest, WrappedLengthOfAHugeObjectIsReadByItsObjectSize) {
  vusb::MtpConfig cfg =
      player({file(5, "movie.avi", 0, kHuge, vusb::fmt::AVI), file(6, "next.mp3", 0, kSize)});
  cfg.quirks.wrapped_length = true;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  int const fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  Progress p;
  p.cancel_at = 5;
  EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, 5, fd, on_progress, &p), -1);
  close(fd);
  ASSERT_EQ(p.reports.size(), 6u);
  EXPECT_GT(p.reports.back().first, 16u + 1012u);
  EXPECT_EQ(p.reports.back().second, kHuge + 16);
  TARVO_Clear_Errorstack(device);
  std::string const next = path("next.mp3");
  EXPECT_EQ(TARVO_Get_File_To_File(device, 6, next.c_str(), nullptr, nullptr), 0);
  std::string const got = read_file(next);
  EXPECT_EQ(vusb::digest_bytes(got.data(), got.size()), vusb::digest_synthetic(6, kSize));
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

// Every folder id of a folder tree, depth first.
void collect_folders(TARVO_folder_t const *f, std::vector<uint32_t> *out) {
  for (; f != nullptr; f = f->sibling) {
    out->push_back(f->folder_id);
    collect_folders(f->child, out);
  }
}

// The device deletes a folder with everything below it; nothing of it stays in the cache, built
// from property lists or by walking the folders.
TEST_F(FetchTest, DeletedFolderTakesEverythingBelowItOutOfTheCache) {
  for (uint32_t flags : {0u, uint32_t(DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL)}) {
    SCOPED_TRACE(flags);
    restart();
    TARVO_mtpdevice_t *device =
        open(player({folder(1, "Music"), file(2, "a.mp3", 1), folder(3, "Sub", 1),
                     file(4, "b.mp3", 3), folder(5, "Deep", 3), file(6, "c.mp3", 5),
                     file(7, "top.mp3"), folder(8, "Other"), file(9, "d.mp3", 8)}),
             flags);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(TARVO_Delete_Object(device, 1), 0);
    EXPECT_EQ(mtp().handles(), (std::vector<uint32_t>{7, 8, 9}));
    EXPECT_EQ(cached_handles(device), (std::vector<uint32_t>{7, 8, 9}));
    for (uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u}) EXPECT_EQ(TARVO_Track_Exists(device, id), 0) << id;
    std::vector<uint32_t> listed;
    TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    while (files != nullptr) {
      listed.push_back(files->item_id);
      TARVO_file_t *next = files->next;
      TARVO_destroy_file_t(files);
      files = next;
    }
    EXPECT_EQ(listed, (std::vector<uint32_t>{7, 9}));
    std::vector<uint32_t> folders;
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    collect_folders(tree, &folders);
    TARVO_destroy_folder_t(tree);
    EXPECT_EQ(folders, (std::vector<uint32_t>{8}));
    EXPECT_EQ(errors_of(device), Errors{});
    size_t const transactions = mtp().transactions().size();
    EXPECT_EQ(TARVO_Get_Filemetadata(device, 4), nullptr);
    EXPECT_EQ(mtp().transactions().size(), transactions);
  }
}

std::string str_of(char const *s) {
  return s != nullptr ? s : "(null)";
}

std::vector<uint32_t> listed_ids(TARVO_mtpdevice_t *device) {
  std::vector<uint32_t> out;
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (files != nullptr) {
    out.push_back(files->item_id);
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  return out;
}

// A folder deleted with one DeleteObject: the cache forgets what was below it only once the
// device says the folder is gone (one more request); a device that refuses a folder that holds
// something changes nothing; one that answers OK but keeps the folder has the folder's contents
// read again and the delete fails; one that cannot say leaves the delete failed and the folder
// forgotten. Opened either way, the listings then show what the device holds.
TEST_F(FetchTest, FolderDeleteIsCheckedBeforeTheCacheForgetsTheSubtree) {
  struct Case {
    char const *name;
    bool refuses, keeps, check_fails;
    int result;
  };
  for (Case const c : {Case{"deletes what it holds", false, false, false, 0},
                       Case{"refuses a folder that holds objects", true, false, false, -1},
                       Case{"keeps the folder", false, true, false, -1},
                       Case{"cannot say", false, false, true, -1}}) {
    for (bool lazy : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (lazy ? ", lazy" : ""));
      restart();
      vusb::MtpConfig cfg = player({folder(1, "Music"), file(2, "a.mp3", 1), folder(3, "Sub", 1),
                                    file(4, "b.mp3", 3), file(7, "top.mp3")});
      cfg.quirks.refuses_full_folder_delete = c.refuses;
      cfg.quirks.folder_delete_keeps_folder = c.keeps;
      if (c.check_fails) {
        vusb::Fault f;
        f.operation = PTP_OC_GetObjectInfo;
        f.skip = lazy ? 1 : 0;  // a lazy device describes the folder first
        cfg.faults.push_back(f);
      }
      TARVO_mtpdevice_t *device = lazy ? open_lazy(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST)
                                       : open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL);
      ASSERT_NE(device, nullptr);
      if (lazy) EXPECT_EQ(TARVO_Track_Exists(device, 1), -1);
      size_t const before = mtp().transactions().size();
      EXPECT_EQ(TARVO_Delete_Object(device, 1), c.result);
      std::vector<uint16_t> asked;
      std::vector<vusb::Transaction> const tx = mtp().transactions();
      for (size_t i = before; i < tx.size(); i++) asked.push_back(tx[i].code);
      if (!c.refuses && !c.keeps)
        EXPECT_EQ(asked, (std::vector<uint16_t>{PTP_OC_DeleteObject, PTP_OC_GetObjectInfo}));
      if (c.refuses) EXPECT_EQ(asked, std::vector<uint16_t>{PTP_OC_DeleteObject});
      EXPECT_EQ(errors_of(device).empty(), c.result == 0);
      TARVO_Clear_Errorstack(device);
      // What the device holds, and what the listings say of it.
      std::vector<uint32_t> held;
      for (uint32_t h : mtp().handles())
        if (mtp().object(h)->format != vusb::fmt::ASSOCIATION) held.push_back(h);
      std::vector<uint32_t> listed = listed_ids(device);
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, held);
      EXPECT_EQ(TARVO_Track_Exists(device, 1) != 0, mtp().object(1) != nullptr && !c.check_fails);
      EXPECT_EQ(errors_of(device), Errors{});
    }
  }
}

// Deletes leave the listing order of the rest as it was, whatever runs between them: lookups,
// listings, metadata reads, a refreshed object, a new one; the last delete empties the cache,
// which is then built again from the device.
TEST_F(FetchTest, DeletesKeepTheListingOrder) {
  std::vector<vusb::NewObject> objects = {folder(1, "Music")};
  for (uint32_t h = 2; h <= 12; h++) objects.push_back(file(h, "f" + std::to_string(h), 1));
  for (bool per_folder : {false, true}) {
    SCOPED_TRACE(per_folder ? "property cache" : "no property cache");
    restart();
    TARVO_mtpdevice_t *device =
        open(player(objects), per_folder ? DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL
                                         : DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
    ASSERT_NE(device, nullptr);
    std::vector<uint32_t> want = listed_ids(device);
    ASSERT_EQ(want.size(), 11u);
    auto erase = [&](uint32_t id) {
      ASSERT_EQ(TARVO_Delete_Object(device, id), 0) << id;
      want.erase(std::find(want.begin(), want.end(), id));
      EXPECT_EQ(TARVO_Track_Exists(device, id), 0) << id;
    };
    erase(5);
    erase(2);
    EXPECT_EQ(TARVO_Track_Exists(device, 12), -1);
    TARVO_file_t *meta = TARVO_Get_Filemetadata(device, 6);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(str_of(meta->filename), "f6");
    TARVO_destroy_file_t(meta);
    erase(12);
    EXPECT_EQ(listed_ids(device), want);
    erase(7);
    // A refreshed object moves to the end, a new one comes after it.
    update_metadata_cache(device, 3);
    want.erase(std::find(want.begin(), want.end(), 3u));
    want.push_back(3);
    uint32_t const added = mtp().add_object(file(0, "new", 1));
    add_object_to_cache(device, added);
    want.push_back(added);
    erase(8);
    EXPECT_EQ(listed_ids(device), want);
    for (uint32_t id : std::vector<uint32_t>(want)) erase(id);
    EXPECT_EQ(TARVO_Track_Exists(device, 1), -1);
    EXPECT_EQ(TARVO_Delete_Object(device, 1), 0);
    EXPECT_EQ(TARVO_Track_Exists(device, 1), 0);
    EXPECT_EQ(listed_ids(device), std::vector<uint32_t>{});
    EXPECT_EQ(errors_of(device), Errors{});
  }
}

// A delete whose answer was lost: the device is asked about the object, and the cache follows
// what it says.
TEST_F(FetchTest, DeleteWithALostAnswerAsksTheDevice) {
  struct Case {
    char const *name;
    bool carried_out;  // the device deleted the object before the answer went missing
  };
  for (Case c : {Case{"carried_out", true}, Case{"not_carried_out", false}}) {
    SCOPED_TRACE(c.name);
    restart();
    TARVO_mtpdevice_t *device = open(player({folder(1, "Music"), file(2, "a.mp3", 1)}));
    ASSERT_NE(device, nullptr);
    vusb::Fault f;
    f.operation = PTP_OC_DeleteObject;
    if (c.carried_out) {
      f.action = vusb::Fault::kTimeout;  // the device did its work; its response never came
    } else {
      f.action = vusb::Fault::kStall;  // the request itself did not get through
      f.endpoint = 0x02;
    }
    mtp().add_fault(f);
    int const ret = TARVO_Delete_Object(device, 2);
    EXPECT_EQ(mtp().object(2) == nullptr, c.carried_out);
    EXPECT_EQ(ret, c.carried_out ? 0 : -1);
    EXPECT_EQ(TARVO_Track_Exists(device, 2), c.carried_out ? 0 : -1);
    if (c.carried_out) EXPECT_GT(count_of(PTP_OC_GetObjectInfo), 0u);
    EXPECT_FALSE(errors_of(device).empty());
  }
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

// A fetch whose local writes fail stops the transaction in step with the device: the next
// fetch and the next request of the session work.
TEST_F(FetchTest, FailedLocalWriteLeavesTheSessionInStep) {
  TARVO_mtpdevice_t *device =
      open(player({file(5, "big.mp3", 0, 100000), file(6, "small.mp3", 0, 100)}));
  ASSERT_NE(device, nullptr);
  int const read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, 5, read_only, nullptr, nullptr), -1);
  close(read_only);
  TARVO_Clear_Errorstack(device);

  EXPECT_EQ(fetch_size(device, 6), 100);
  EXPECT_EQ(TARVO_Get_Storage(device, 0), 0);
  EXPECT_EQ(errors_of(device), Errors{});
}

// An object of 4 GiB or more travels in a container of unknown length, which ends wherever the
// device stops. A transfer cut short of the 64-bit ObjectSize the library holds is a failure,
// though every byte that came was written.
TEST_F(FetchTest, ObjectBeyondFourGigabytesCutShortIsAFailure) {
  uint64_t const huge = (4ull << 30) + 1000;
  vusb::MtpConfig cfg = player({file(5, "movie.avi", 0, huge, vusb::fmt::AVI)});
  vusb::Fault f;
  f.action = vusb::Fault::kShortData;
  f.operation = PTP_OC_GetObject;
  f.short_by = 100000;
  cfg.faults.push_back(f);
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  uint64_t received = 0;
  std::thread drain([&] {
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) received += static_cast<uint64_t>(n);
  });
  int const r = TARVO_Get_File_To_File_Descriptor(device, 5, fds[1], nullptr, nullptr);
  close(fds[1]);
  drain.join();
  close(fds[0]);
  ASSERT_EQ(received, huge - 100000);
  EXPECT_EQ(r, -1);
}

// A fetch into a path that is a dangling symbolic link that fails or is cancelled leaves no new
// file where the link points, as a failed fetch into a path leaves no new file.
TEST_F(FetchTest, CancelledFetchThroughDanglingLinkLeavesNoNewFile) {
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, 100000)}));
  ASSERT_NE(device, nullptr);
  char dir[] = "/tmp/tarvo-fetch-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string const target = std::string(dir) + "/target.mp3";
  std::string const link = std::string(dir) + "/link.mp3";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto cancel = [](uint64_t, uint64_t, void const *) { return 1; };
  EXPECT_EQ(TARVO_Get_File_To_File(device, 5, link.c_str(), cancel, nullptr), -1);
  struct stat st;
  bool const target_left = stat(target.c_str(), &st) == 0;
  unlink(target.c_str());
  unlink(link.c_str());
  rmdir(dir);
  EXPECT_FALSE(target_left);
}

// A fetch into an existing file follows the permissions of that file and its directory: a file
// the user may not write is not replaced. A writable file in a directory the user may not write
// into cannot get the temporary copy beside it; it is refused and left exactly as it was, rather
// than overwritten in place, where a failed fetch would destroy it.
TEST_F(FetchTest, PathFetchFollowsTheFilesPermissions) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as an ordinary user";
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, 1000)}));
  ASSERT_NE(device, nullptr);
  char dir[] = "/tmp/tarvo-fetch-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string const locked = std::string(dir) + "/locked.mp3";  // 0444 in a writable dir
  std::string const sub = std::string(dir) + "/ro";             // 0555 dir
  std::string const open_file = sub + "/open.mp3";              // 0666 in the 0555 dir
  int fd = ::open(locked.c_str(), O_WRONLY | O_CREAT, 0444);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "keep", 4), 4);
  close(fd);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  fd = ::open(open_file.c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chmod(open_file.c_str(), 0666), 0);
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir, 0777), 0);
  ASSERT_EQ(chown(dir, 65534, 65534), 0);
  ASSERT_EQ(chown(locked.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0444), 0);

  pid_t const child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An ordinary user: root ignores file permissions.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    int const a = TARVO_Get_File_To_File(device, 5, locked.c_str(), nullptr, nullptr);
    int const b = TARVO_Get_File_To_File(device, 5, open_file.c_str(), nullptr, nullptr);
    _exit((a == -1 ? 0 : 1) | (b == 0 ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 90) << "could not act as an ordinary user";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a read-only file was replaced";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 2) << "a file in a read-only directory was written in place";
  struct stat st;
  ASSERT_EQ(stat(locked.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  chmod(sub.c_str(), 0755);
  unlink(open_file.c_str());
  rmdir(sub.c_str());
  unlink(locked.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tarvo::test
