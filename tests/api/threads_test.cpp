// Several devices on several threads through the public API: eight devices, each used by a
// thread of its own (open, listings, the folder tree, fetch, send, rename, delete, the error
// stack, device properties, release), while two more threads detect the bus over and over and
// open and release a device that a third thread unplugs and plugs in again. Detection runs
// meanwhile on a bus whose records the enumerations relink and free, so a walk of libusb's list
// outside the library's lock reads freed memory (AddressSanitizer) or races (ThreadSanitizer).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvo.h"
#include "vusb.h"

namespace {

namespace vusb = tarvo::vusb;

constexpr int kWorkers = 8;
constexpr int kRounds = 3;
constexpr uint64_t kSongSize = 200000;
constexpr uint16_t kWorkerVendor = 0x0b20, kWorkerProduct = 0xddee;  // in the device table
constexpr uint16_t kSpareVendor = 0x041e, kSpareProduct = 0x4128;    // the device re-plugged
constexpr uint16_t kHelperVendor = 0x041e, kHelperProduct = 0x4130;  // worker 0's second device

// Lets every thread start its work at once, so that the opens overlap.
class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--waiting_ == 0) cv_.notify_all();
    cv_.wait(lock, [&] { return waiting_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_;
};

vusb::NewObject object(uint32_t handle, std::string name, uint16_t format, uint32_t parent = 0,
                       uint64_t seed = 0, uint64_t size = 0) {
  vusb::NewObject o;
  o.handle = handle;
  o.parent = parent;
  o.format = format;
  o.name = std::move(name);
  if (format != vusb::fmt::ASSOCIATION) o.content = vusb::Content::synthetic(seed, size);
  return o;
}

vusb::MtpConfig player(uint16_t vendor, uint16_t product, std::string const &name, int n) {
  vusb::MtpConfig cfg;
  cfg.usb = vusb::mtp_descriptors(vendor, product);
  cfg.serial = "serial-" + name;
  cfg.device_props = vusb::default_device_props(name, 4, static_cast<uint8_t>(n % 4));
  cfg.objects = {object(1, "Music", vusb::fmt::ASSOCIATION),
                 object(2, "song.mp3", vusb::fmt::MP3, 1, 1000 + n, kSongSize),
                 object(3, "notes.txt", vusb::fmt::TEXT, 0, 2000 + n, 100),
                 object(4, "Empty", vusb::fmt::ASSOCIATION)};
  return cfg;
}

// An unlinked local file holding text, positioned at its start.
int local_file(std::string const &text) {
  char path[] = "/tmp/tarvo-threads-XXXXXX";
  int const fd = mkstemp(path);
  if (fd < 0) return -1;
  unlink(path);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> listed_names(TARVO_mtpdevice_t *device) {
  std::vector<std::string> names;
  TARVO_file_t *f = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (f != nullptr) {
    TARVO_file_t *next = f->next;
    names.push_back(f->filename != nullptr ? f->filename : "");
    TARVO_destroy_file_t(f);
    f = next;
  }
  return names;
}

bool has(std::vector<std::string> const &names, std::string const &name) {
  for (std::string const &n : names)
    if (n == name) return true;
  return false;
}

// A file or track record to send text as name into the folder "Music".
template <typename Record>
void describe(Record *r, std::string const &name, std::string const &text, TARVO_filetype_t type) {
  r->filename = strdup(name.c_str());
  r->filesize = text.size();
  r->filetype = type;
  r->parent_id = 1;
}

// What a fetch's progress callback sees; worker 0's also reads its second device, which a
// callback may do.
struct FetchWatch {
  int calls = 0;
  TARVO_mtpdevice_t *other = nullptr;
  int other_reads = 0;
};

int watch_fetch(uint64_t sent, uint64_t total, void const *data) {
  FetchWatch *w = static_cast<FetchWatch *>(const_cast<void *>(data));
  w->calls++;
  if (w->other != nullptr && w->other_reads == 0) {
    uint8_t max = 0, now = 0;
    if (TARVO_Get_Batterylevel(w->other, &max, &now) == 0 && max == 4) w->other_reads++;
  }
  return 0;
}

// Opens the device at bus:devnum from a fresh detection, or null.
TARVO_mtpdevice_t *open_at(uint32_t bus, uint8_t devnum) {
  TARVO_raw_device_t *raw = nullptr;
  int n = 0;
  TARVO_mtpdevice_t *device = nullptr;
  if (TARVO_Detect_Raw_Devices(&raw, &n) == TARVO_ERROR_NONE) {
    for (int i = 0; i < n; i++)
      if (raw[i].bus_location == bus && raw[i].devnum == devnum)
        device = TARVO_Open_Raw_Device(&raw[i]);
  }
  free(raw);
  return device;
}

// One worker's rounds on its own device.
void work(int n, uint32_t bus, uint8_t devnum, TARVO_mtpdevice_t *other, StartLine *start) {
  SCOPED_TRACE("worker " + std::to_string(n));
  start->arrive();
  TARVO_mtpdevice_t *device = open_at(bus, devnum);
  ASSERT_NE(device, nullptr);
  std::string const name = "player-" + std::to_string(n);
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> names = listed_names(device);
    EXPECT_TRUE(has(names, "song.mp3"));
    EXPECT_TRUE(has(names, "notes.txt"));

    // The folder tree, and a search in it through its index.
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device);
    ASSERT_NE(tree, nullptr);
    TARVO_folder_t *music = TARVO_Find_Folder(tree, 1);
    TARVO_folder_t *empty = TARVO_Find_Folder(tree, 4);
    EXPECT_TRUE(music != nullptr && strcmp(music->name, "Music") == 0);
    EXPECT_TRUE(empty != nullptr && strcmp(empty->name, "Empty") == 0);
    TARVO_destroy_folder_t(tree);

    // A fetch, every byte checked.
    FetchWatch watch;
    watch.other = other;
    int const fd = local_file("");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(TARVO_Get_File_To_File_Descriptor(device, 2, fd, watch_fetch, &watch), 0);
    std::vector<uint8_t> got(kSongSize + 1);
    EXPECT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(kSongSize));
    close(fd);
    EXPECT_EQ(vusb::digest_bytes(got.data(), kSongSize),
              vusb::digest_synthetic(1000 + n, kSongSize));
    EXPECT_GT(watch.calls, 1);
    if (other != nullptr) EXPECT_EQ(watch.other_reads, 1);

    // A file and a track sent, the track's metadata rewritten, the file renamed, then deleted.
    std::string const file_name = "t" + std::to_string(n) + "-" + std::to_string(round) + ".txt";
    std::string const text = "sent by " + name + " in round " + std::to_string(round);
    TARVO_file_t *f = TARVO_new_file_t();
    describe(f, file_name, text, TARVO_FILETYPE_TEXT);
    int fd_out = local_file(text);
    EXPECT_EQ(TARVO_Send_File_From_File_Descriptor(device, fd_out, f, nullptr, nullptr), 0);
    close(fd_out);
    uint32_t const sent = f->item_id;
    EXPECT_NE(sent, 0u);
    std::string const renamed = "r" + file_name;
    EXPECT_EQ(TARVO_Set_File_Name(device, f, renamed.c_str()), 0);
    TARVO_destroy_file_t(f);

    std::string const track_name = "track" + std::to_string(round) + ".mp3";
    TARVO_track_t *t = TARVO_new_track_t();
    describe(t, track_name, text, TARVO_FILETYPE_MP3);
    t->title = strdup("Title");
    t->artist = strdup(name.c_str());
    fd_out = local_file(text);
    EXPECT_EQ(TARVO_Send_Track_From_File_Descriptor(device, fd_out, t, nullptr, nullptr), 0);
    close(fd_out);
    free(t->title);
    t->title = strdup("Retitled");
    t->tracknumber = static_cast<uint16_t>(round + 1);
    EXPECT_EQ(TARVO_Update_Track_Metadata(device, t), 0);
    uint32_t const track = t->item_id;
    TARVO_destroy_track_t(t);

    names = listed_names(device);
    EXPECT_TRUE(has(names, renamed));
    EXPECT_TRUE(has(names, track_name));
    EXPECT_EQ(TARVO_Delete_Object(device, sent), 0);
    EXPECT_EQ(TARVO_Delete_Object(device, track), 0);
    names = listed_names(device);
    EXPECT_FALSE(has(names, renamed));
    EXPECT_FALSE(has(names, track_name));

    // The error stack: a failure leaves its entries, and clearing empties it.
    EXPECT_EQ(TARVO_Get_Errorstack(device), nullptr);
    int const bad = local_file("");
    EXPECT_NE(TARVO_Get_File_To_File_Descriptor(device, 0xdead, bad, nullptr, nullptr), 0);
    close(bad);
    EXPECT_NE(TARVO_Get_Errorstack(device), nullptr);
    TARVO_Clear_Errorstack(device);
    EXPECT_EQ(TARVO_Get_Errorstack(device), nullptr);

    // Device properties.
    char *serial = TARVO_Get_Serialnumber(device);
    EXPECT_STREQ(serial, ("serial-" + name).c_str());
    free(serial);
    std::string const friendly = name + " round " + std::to_string(round);
    EXPECT_EQ(TARVO_Set_Friendlyname(device, friendly.c_str()), 0);
    char *now = TARVO_Get_Friendlyname(device);
    EXPECT_STREQ(now, friendly.c_str());
    free(now);
    uint8_t max = 0, level = 0;
    EXPECT_EQ(TARVO_Get_Batterylevel(device, &max, &level), 0);
    EXPECT_EQ(max, 4);
    EXPECT_EQ(level, n % 4);
    EXPECT_EQ(TARVO_Get_Errorstack(device), nullptr);
  }
  TARVO_Release_Device(device);
}

TEST(Threads, EightDevicesOnEightThreadsWhileOthersDetectAndReplug) {
  vusb::reset();
  TARVO_Init();
  std::vector<vusb::MtpDevice *> players;
  for (int n = 0; n < kWorkers; n++) {
    // Two buses, four players each.
    players.push_back(&vusb::plug_mtp(
        1 + n % 2, player(kWorkerVendor, kWorkerProduct, "player-" + std::to_string(n), n)));
  }
  vusb::MtpDevice &helper = vusb::plug_mtp(2, player(kHelperVendor, kHelperProduct, "helper", 0));
  vusb::MtpDevice &spare = vusb::plug_mtp(1, player(kSpareVendor, kSpareProduct, "spare", 0));
  // A device outside the table that is no MTP device: every detection opens it to probe it.
  vusb::Device &mouse = vusb::plug(2, vusb::mouse_descriptors());

  // Worker 0 also holds the helper, which its fetch callbacks read.
  vusb::Device &h = vusb::device_of(helper);
  TARVO_mtpdevice_t *helper_device = open_at(h.bus(), h.devnum());
  ASSERT_NE(helper_device, nullptr);

  std::atomic<int> working{kWorkers};
  std::atomic<int> spare_opens{0}, spare_tries{0}, detections{0}, replugs{0};
  StartLine start(kWorkers + 3);
  std::vector<std::thread> threads;
  for (int n = 0; n < kWorkers; n++) {
    vusb::Device &d = vusb::device_of(*players[n]);
    uint32_t const bus = d.bus();
    uint8_t const devnum = d.devnum();
    threads.emplace_back([&, n, bus, devnum] {
      work(n, bus, devnum, n == 0 ? helper_device : nullptr, &start);
      working--;
    });
  }
  for (int k = 0; k < 2; k++) {
    threads.emplace_back([&, k] {
      start.arrive();
      for (int i = 0; working > 0 || i < 20; i++) {
        TARVO_raw_device_t *raw = nullptr;
        int n = 0;
        EXPECT_EQ(TARVO_Detect_Raw_Devices(&raw, &n), TARVO_ERROR_NONE);
        // The workers' devices and the helper always; the spare when it is plugged.
        EXPECT_GE(n, kWorkers + 1);
        EXPECT_LE(n, kWorkers + 2);
        detections++;
        for (int r = 0; r < n && (i + k) % 4 == 0; r++) {
          if (raw[r].device_entry.product_id != kSpareProduct) continue;
          // It may be gone before the open or during its session; a failed open is no fault.
          spare_tries++;
          TARVO_mtpdevice_t *d = TARVO_Open_Raw_Device(&raw[r]);
          if (d != nullptr) {
            spare_opens++;
            free(TARVO_Get_Serialnumber(d));
            TARVO_Release_Device(d);
          }
        }
        free(raw);
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive();
    vusb::Device &s = vusb::device_of(spare);
    // The mouse comes and goes all the time; the spare stays long enough now and then for an
    // open to get through.
    for (int i = 0; working > 0 || i < 20; i++) {
      vusb::Device &d = i % 8 == 0 ? s : mouse;
      vusb::unplug(d);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      vusb::replug(d);
      replugs++;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  for (std::thread &t : threads) t.join();
  TARVO_Release_Device(helper_device);

  EXPECT_GE(detections.load(), 40);
  EXPECT_GE(replugs.load(), 20);
  // What the workers sent is gone again; the names they gave stayed with their own devices.
  for (int n = 0; n < kWorkers; n++) {
    EXPECT_NE(players[n]->find("song.mp3"), nullptr);
    EXPECT_EQ(players[n]->handles().size(), 4u) << "player " << n;
    vusb::DeviceProp const *friendly = players[n]->device_prop(vusb::prop::FRIENDLY_NAME);
    ASSERT_NE(friendly, nullptr);
    EXPECT_EQ(friendly->current.text(),
              "player-" + std::to_string(n) + " round " + std::to_string(kRounds - 1));
  }
  printf("%d detections, %d re-plugs, %d of %d opens of the re-plugged device\n", detections.load(),
         replugs.load(), spare_opens.load(), spare_tries.load());
  vusb::reset();
}

}  // namespace
