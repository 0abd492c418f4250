// Defects found by the hostile-input and failure-path review, each shown against the virtual
// device. The cases are disabled because the library still fails them; whoever fixes a defect
// enables its case (drop the DISABLED_ prefix) and keeps it as the regression test.
//
// Run them anyway with --gtest_also_run_disabled_tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "session_support.h"

namespace tarvo::test {
namespace {

class ReviewTest : public SessionTest {
 protected:
  // Fetches the object into an unlinked temporary file and returns its size, or -1.
  static long fetch_size(TARVO_mtpdevice_t *device, uint32_t id) {
    char path[] = "/tmp/tarvo-review-XXXXXX";
    int const fd = mkstemp(path);
    if (fd < 0) return -1;
    unlink(path);
    int const r = TARVO_Get_File_To_File_Descriptor(device, id, fd, nullptr, nullptr);
    long const size = lseek(fd, 0, SEEK_END);
    close(fd);
    return r == 0 ? size : -1;
  }

  // True when the file listing holds an object whose parent is the folder.
  static bool folder_holds_a_file(TARVO_mtpdevice_t *device, uint32_t folder) {
    bool found = false;
    TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
    while (files != nullptr) {
      TARVO_file_t *next = files->next;
      found = found || files->parent_id == folder;
      TARVO_destroy_file_t(files);
      files = next;
    }
    return found;
  }
};

// A fetch whose local writes fail stops reading the data phase and never reads the response: the
// rest of the object stays in the pipe and every later transaction of the session fails.
TEST_F(ReviewTest, FetchWhoseLocalWriteFailsLeavesTheSessionInStep) {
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

// Devices that misbehave once must not cost the rest of the session.
struct OneBadAnswer {
  char const *name;
  uint64_t object_size;  // of object 5, fetched first
  bool glue_response;    // the device glues every response to the end of its data
  vusb::Fault::Action action;
  uint64_t extra_bytes;  // kLongData, on the first StorageInfo read after open
};

void PrintTo(OneBadAnswer const &c, std::ostream *os) {
  *os << c.name;
}

class ReviewSessionTest : public ReviewTest, public ::testing::WithParamInterface<OneBadAnswer> {
 protected:
  void run_case(OneBadAnswer const &c) {
    vusb::MtpConfig cfg =
        player({file(5, "first.mp3", 0, c.object_size), file(6, "next.mp3", 0, 100)});
    cfg.quirks.glue_response_to_data = c.glue_response;
    TARVO_mtpdevice_t *device = open(cfg);
    ASSERT_NE(device, nullptr);
    if (c.action == vusb::Fault::kLongData) {
      vusb::Fault f;
      f.action = c.action;
      f.operation = PTP_OC_GetStorageInfo;
      f.bytes = c.extra_bytes;
      mtp().add_fault(f);
      TARVO_Get_Storage(device, 0);  // may fail; what follows must not
    } else {
      fetch_size(device, 5);  // may fail; what follows must not
    }
    TARVO_Clear_Errorstack(device);
    EXPECT_EQ(fetch_size(device, 6), 100);
    EXPECT_EQ(TARVO_Get_Storage(device, 0), 0);
  }
};

TEST_P(ReviewSessionTest, NextTransactionsStillWork) {
  run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReviewSessionTest,
    ::testing::Values(
        // Data container (500 bytes) and glued response (12) fill one 512-byte packet exactly;
        // the zero-length packet that ends that transfer must not stay in the pipe.
        OneBadAnswer{"glued_response_fills_the_packet", 488, true, vusb::Fault::kRefuse, 0}),
    [](auto const &info) { return std::string(info.param.name); });

// A device that sends more data than its container announced, beyond the first packet: the
// surplus is read to the end of its transfer and dropped, and the response found after it.
class ReviewKnownGapTest : public ReviewSessionTest {};
TEST_P(ReviewKnownGapTest, NextTransactionsStillWork) {
  run_case(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Cases, ReviewKnownGapTest,
                         ::testing::Values(OneBadAnswer{"data_longer_than_announced", 100000, false,
                                                        vusb::Fault::kLongData, 600}),
                         [](auto const &info) { return std::string(info.param.name); });

// A whole-device property list that carries fewer elements than its count is taken as the whole
// device: the objects it lost are missing from the cache, and a folder whose files were lost
// looks empty (foldersweep -d then deletes it together with its files).
TEST_F(ReviewTest, ShortWholeDevicePropertyListIsNotTakenAsTheWholeDevice) {
  vusb::MtpConfig cfg =
      player({folder(1, "Music"), file(2, "a.txt", 0, 1, vusb::fmt::TEXT),
              file(3, "b.txt", 0, 1, vusb::fmt::TEXT), file(4, "c.txt", 0, 1, vusb::fmt::TEXT),
              file(9, "precious.mp3", 1, 10)});
  cfg.quirks.proplist_all_short = true;
  TARVO_mtpdevice_t *device = open(cfg);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(folder_holds_a_file(device, 1));
  TARVO_file_t *precious = TARVO_Get_Filemetadata(device, 9);
  EXPECT_NE(precious, nullptr);
  TARVO_destroy_file_t(precious);
}

// A file whose ObjectInfo cannot be read is kept with a zeroed info, parent 0 included, although
// the walk knows which folder listed it; its folder then looks empty.
TEST_F(ReviewTest, UnreadableObjectInfoKeepsTheFolderItWasListedIn) {
  vusb::MtpConfig cfg = player({folder(1, "Music"), file(2, "precious.mp3", 1, 10)});
  vusb::Fault f;
  f.action = vusb::Fault::kRefuse;
  f.operation = PTP_OC_GetObjectInfo;
  f.skip = 1;  // the folder's own info is read first
  cfg.faults.push_back(f);
  TARVO_mtpdevice_t *device = open(cfg, DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(folder_holds_a_file(device, 1));
}

// An object of 4 GiB or more travels in a container of unknown length, which ends wherever the
// device stops. A transfer cut short is taken as the whole object: the fetch succeeds (and the
// path variant replaces the user's file with the truncated copy), although the 64-bit ObjectSize
// the library holds says how much should have come.
TEST_F(ReviewTest, TruncatedObjectBeyondFourGigabytesIsNoSuccess) {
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

// A fetch into a path that is a dangling symbolic link creates the file the link points to and
// writes into it directly; when the fetch fails or is cancelled, that new file stays behind,
// empty or partial, although a failed fetch into a path leaves no new file.
TEST_F(ReviewTest, FailedFetchThroughDanglingLinkLeavesNoNewFile) {
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, 100000)}));
  ASSERT_NE(device, nullptr);
  char dir[] = "/tmp/tarvo-review-XXXXXX";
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

// On a device served property by property, a refused ObjectSize read sets the listed size to the
// accessor's default 0, although a failed size lookup keeps the size the cache holds.
TEST_F(ReviewTest, RefusedSizeReadKeepsTheCachedSize) {
  TARVO_mtpdevice_t *device =
      open(player({file(5, "song.mp3", 0, 12345)}), DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST);
  ASSERT_NE(device, nullptr);
  mtp().add_fault(refuse_always(PTP_OC_MTP_GetObjectPropValue));
  TARVO_file_t *files = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->filesize, 12345u);
  TARVO_destroy_file_t(files);
  TARVO_track_t *track = TARVO_Get_Trackmetadata(device, 5);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->filesize, 12345u);
  TARVO_destroy_track_t(track);
}

// A fetch into an existing file follows the permissions of that file and its directory: a file
// the user may not write is not replaced. A writable file in a directory the user may not write
// into cannot get the temporary copy beside it; it is refused and left exactly as it was, rather
// than overwritten in place, where a failed fetch would destroy it.
TEST_F(ReviewTest, FetchIntoAPathFollowsTheFilesPermissions) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as an ordinary user";
  TARVO_mtpdevice_t *device = open(player({file(5, "song.mp3", 0, 1000)}));
  ASSERT_NE(device, nullptr);
  char dir[] = "/tmp/tarvo-review-XXXXXX";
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
