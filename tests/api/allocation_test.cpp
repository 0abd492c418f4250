// Running out of memory anywhere in open, listings, the folder tree and a fetch: the n-th
// allocation of the library fails, for every n, on a small device. No crash, no leak (the suite
// runs under LeakSanitizer), a failure result with an entry once the device is open, and the
// local file kept whenever the fetch fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "growable.h"
#include "session_support.h"

namespace tarvo::test {
namespace {

std::string read_file(std::string const &path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

template <typename Record>
size_t count_and_destroy(Record *head, void (*destroy)(Record *)) {
  size_t n = 0;
  while (head != nullptr) {
    Record *next = head->next;
    destroy(head);
    head = next;
    n++;
  }
  return n;
}

class AllocationTest : public SessionTest {
 protected:
  void TearDown() override {
    alloc_failure_countdown = 0;
    for (TARVO_mtpdevice_t *d : opened_) TARVO_Release_Device(d);
    SessionTest::TearDown();
  }
  void release_all() {
    for (TARVO_mtpdevice_t *d : opened_) TARVO_Release_Device(d);
    opened_.clear();
  }
  std::vector<TARVO_mtpdevice_t *> opened_;
};

TEST_F(AllocationTest, EveryFailedAllocationHasADefinedOutcome) {
  char dir_template[] = "/tmp/tarvo-alloc-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string const target = std::string(dir_template) + "/song.mp3";
  std::vector<vusb::NewObject> objects = {folder(1, "Music"), file(2, "song.mp3", 1, 3000),
                                          folder(3, "Empty"),
                                          file(4, "notes.txt", 0, 10, vusb::fmt::TEXT)};
  long n = 1;
  for (; n < 100000; n++) {
    SCOPED_TRACE(n);
    release_all();
    restart();
    TARVO_Init();
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("precious", f);
    fclose(f);
    // The virtual device allocates on its own heap; only the library's allocations count.
    vusb::plug_mtp(0, player(objects));
    alloc_failure_countdown = n;
    TARVO_raw_device_t *raw = nullptr;
    int count = 0;
    TARVO_mtpdevice_t *device = nullptr;
    TARVO_error_number_t const detected = TARVO_Detect_Raw_Devices(&raw, &count);
    // Out of memory is said as such, never as a device that is not there.
    EXPECT_TRUE(detected == TARVO_ERROR_NONE || detected == TARVO_ERROR_MEMORY_ALLOCATION)
        << detected;
    if (detected == TARVO_ERROR_NONE && count == 1) {
      raw[0].device_entry.device_flags |= DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST;
      device = TARVO_Open_Raw_Device(&raw[0]);
    }
    free(raw);
    opened_.push_back(device);
    if (device == nullptr) {
      // Detection or open failed; nothing was handed out.
      EXPECT_EQ(alloc_failure_countdown, 0) << "open failed without a failed allocation";
      continue;
    }
    size_t const files = count_and_destroy(
        TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr), TARVO_destroy_file_t);
    size_t const tracks = count_and_destroy(
        TARVO_Get_Tracklisting_With_Callback(device, nullptr, nullptr), TARVO_destroy_track_t);
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    bool const tree_whole =
        tree != nullptr && tree->sibling != nullptr && tree->sibling->sibling == nullptr;
    TARVO_destroy_folder_t(tree);
    int const fetched = TARVO_Get_File_To_File(device, 2, target.c_str(), nullptr, nullptr);
    std::string const local = read_file(target);
    if (fetched == 0)
      EXPECT_EQ(local.size(), 3000u);
    else
      EXPECT_EQ(local, "precious");
    bool const failure_happened = alloc_failure_countdown == 0;
    alloc_failure_countdown = 0;
    if (!failure_happened) break;  // the whole scenario ran: every allocation has been failed
    bool const complete = files == 2 && tracks == 1 && tree_whole && fetched == 0;
    if (!complete) {
      // Something came out short or failed: the error stack says so. A failure with a
      // fallback that costs only speed (an index) needs no entry.
      EXPECT_FALSE(errors_of(device).empty()) << "files " << files << " tracks " << tracks
                                              << " tree " << tree_whole << " fetch " << fetched;
    }
  }
  printf("swept %ld allocations\n", n);
  EXPECT_GT(n, 20) << "the scenario allocates";
  EXPECT_LT(n, 100000) << "the sweep ended";
  unlink(target.c_str());
  rmdir(dir_template);
}

}  // namespace
}  // namespace tarvo::test
