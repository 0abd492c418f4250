// tarvo against an independent device-side MTP stack: Debian's umtp-responder (umtprd), run with
// the FunctionFS stand-in preloaded, so its endpoints travel over the virtual bus's bridge. Each
// test gets its own directory (store, configuration, socket) and its own responder, bounded in
// time and killed at the end.
//
// TARVO_INTEROP_ROUNDS sets the rounds of the cancel soak (default 40).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tarvo.h"
#include "vusb.h"

extern char **environ;

namespace {

namespace vusb = tarvo::vusb;

constexpr char const *kResponder = "/usr/bin/umtprd";

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

bool write_file(std::string const &path, std::string const &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  close(fd);
  return ok;
}

std::string read_file(std::string const &path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

void remove_tree(std::string const &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = opendir(path.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string const n = e->d_name;
        if (n != "." && n != "..") remove_tree(path + "/" + n);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// The fixed store: relative path -> content (folders end in '/').
std::map<std::string, std::string> store_tree() {
  return {
      {"a.txt", "hello\n"},
      {"empty.bin", ""},
      {"Music/", ""},
      {"Music/b.bin", pattern(100000, 1)},
      {"Music/fills-a-packet.bin", pattern(500, 2)},
      {"Music/p511.bin", pattern(511, 3)},
      {"Music/Deep/", ""},
      {"Music/Deep/c.bin", pattern((1 << 20) + 7, 4)},
      {"Photos/", ""},
      {"\xc3\x9c"
       "n\xc3\xaf"
       "c\xc3\xb8"
       "d\xc3\xa9 name.txt",
       pattern(33, 5)},
  };
}

class Umtp : public testing::Test {
 protected:
  void SetUp() override {
    if (access(kResponder, X_OK) != 0) GTEST_SKIP() << "umtp-responder is not installed";
    char tmpl[] = "/tmp/tarvo-interop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = dir_ + "/store";
    ASSERT_EQ(mkdir(store_.c_str(), 0755), 0);
    for (auto const &[path, bytes] : store_tree()) {
      if (path.back() == '/')
        ASSERT_EQ(mkdir((store_ + "/" + path).c_str(), 0755), 0);
      else
        ASSERT_TRUE(write_file(store_ + "/" + path, bytes));
    }
    socket_ = dir_ + "/bridge.sock";
    std::string const conf = dir_ + "/umtprd.conf";
    std::string text = "loop_on_disconnect 0\n";
    text += "storage \"" + store_ + "\" \"store\" \"rw\"\n";
    text +=
        "manufacturer \"Viveris Technologies\"\nproduct \"umtprd\"\nserial \"01234567\"\n"
        "firmware_version \"Rev A\"\ninterface \"MTP\"\nusb_vendor_id 0x1D6B\n"
        "usb_product_id 0x0100\nusb_class 0x6\nusb_subclass 0x1\nusb_protocol 0x1\n"
        "usb_dev_version 0x3008\nusb_functionfs_mode 0x1\nusb_max_packet_size 0x200\n"
        "no_inotify 0x1\n";
    for (int i = 0; i < 4; i++) {
      char const *key[] = {"usb_dev_path", "usb_epin_path", "usb_epout_path", "usb_epint_path"};
      text += std::string(key[i]) + " \"" + dir_ + "/ep" + std::to_string(i) + "\"\n";
    }
    ASSERT_TRUE(write_file(conf, text));
    start_responder(conf);
    ASSERT_GT(pid_, 0);
    // The socket appears once the responder has described itself.
    for (int i = 0; i < 1000 && access(socket_.c_str(), F_OK) != 0; i++) usleep(10000);
    ASSERT_EQ(access(socket_.c_str(), F_OK), 0) << read_file(dir_ + "/log");

    vusb::reset();
    TARVO_Init();
    vusb::plug_bridge(0, socket_, 0, 3000);
    TARVO_raw_device_t *raw = nullptr;
    int n = 0;
    testing::internal::CaptureStderr();  // the responder's ids are not in the device table
    TARVO_Detect_Raw_Devices(&raw, &n);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(n, 1);
    device_ = TARVO_Open_Raw_Device(&raw[0]);
    free(raw);
    ASSERT_NE(device_, nullptr) << read_file(dir_ + "/log");
    // The responder refuses the whole-device property list (0x2009), so the cache is built by
    // walking the folders; that refusal is on the stack.
    TARVO_Clear_Errorstack(device_);
  }

  void TearDown() override {
    if (device_ != nullptr) TARVO_Release_Device(device_);
    device_ = nullptr;
    vusb::reset();  // an unplug: the responder leaves
    stop_responder();
    if (getenv("TARVO_FFS_TRACE") != nullptr)
      fprintf(stderr, "%s", read_file(dir_ + "/log").c_str());
    if (!dir_.empty()) remove_tree(dir_);
  }

  void start_responder(std::string const &conf) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
      std::string const v = *e;
      if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("ASAN_OPTIONS=", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back(std::string("LD_PRELOAD=") + TARVO_FFS_STANDIN);
    env.push_back("TARVO_FFS_DIR=" + dir_);
    env.push_back("TARVO_FFS_SOCKET=" + socket_);
    env.push_back("TARVO_FFS_LIFETIME=240");
    if (getenv("TARVO_FFS_TRACE") != nullptr) env.push_back("TARVO_FFS_TRACE=1");
    std::vector<char *> envp;
    for (std::string &v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string const log = dir_ + "/log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string const flag = "-conf";
    std::vector<char *> argv = {const_cast<char *>(kResponder), const_cast<char *>(flag.c_str()),
                                const_cast<char *>(conf.c_str()), nullptr};
    if (posix_spawn(&pid_, kResponder, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  void stop_responder() {
    if (pid_ <= 0) return;
    for (int i = 0; i < 50; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  struct Listed {
    uint32_t id, parent;
    std::string name;
    uint64_t size;
  };
  std::vector<Listed> files() {
    std::vector<Listed> out;
    TARVO_file_t *f = TARVO_Get_Filelisting_With_Callback(device_, nullptr, nullptr);
    while (f != nullptr) {
      out.push_back({f->item_id, f->parent_id, f->filename ? f->filename : "", f->filesize});
      TARVO_file_t *next = f->next;
      TARVO_destroy_file_t(f);
      f = next;
    }
    return out;
  }

  // Folder paths ("Music/Deep/") by id, from the folder tree.
  static void folder_paths(TARVO_folder_t const *f, std::string const &prefix,
                           std::map<uint32_t, std::string> *out) {
    for (; f != nullptr; f = f->sibling) {
      std::string const p = prefix + (f->name ? f->name : "") + "/";
      (*out)[f->folder_id] = p;
      folder_paths(f->child, p, out);
    }
  }
  std::map<uint32_t, std::string> folders() {
    std::map<uint32_t, std::string> out;
    TARVO_folder_t *tree = TARVO_Get_Folder_List(device_);
    folder_paths(tree, "", &out);
    TARVO_destroy_folder_t(tree);
    return out;
  }

  // The store as the device shows it: relative path -> size (folders end in '/', size 0).
  std::map<std::string, uint64_t> device_view() {
    std::map<uint32_t, std::string> dirs = folders();
    std::map<std::string, uint64_t> out;
    for (auto const &[id, p] : dirs) out[p] = 0;
    for (Listed const &f : files()) out[(f.parent ? dirs[f.parent] : "") + f.name] = f.size;
    return out;
  }

  uint32_t id_of(std::string const &name) {
    for (Listed const &f : files())
      if (f.name == name) return f.id;
    return 0;
  }

  std::string fetch(uint32_t id) {
    std::string const target = dir_ + "/fetched";
    unlink(target.c_str());
    if (TARVO_Get_File_To_File(device_, id, target.c_str(), nullptr, nullptr) != 0)
      return "<failed>";
    std::string out = read_file(target);
    unlink(target.c_str());
    return out;
  }

  std::string dir_, store_, socket_;
  pid_t pid_ = -1;
  TARVO_mtpdevice_t *device_ = nullptr;
};

// The error stack as text, one entry a line.
std::string errors(TARVO_mtpdevice_t *device) {
  std::string out;
  for (TARVO_error_t *e = TARVO_Get_Errorstack(device); e != nullptr; e = e->next)
    out += std::to_string(e->errornumber) + " " + (e->error_text ? e->error_text : "") + "\n";
  return out;
}

std::map<std::string, uint64_t> disk_view() {
  std::map<std::string, uint64_t> out;
  for (auto const &[path, bytes] : store_tree()) out[path] = bytes.size();
  return out;
}

TEST_F(Umtp, ListingAndTreeShowTheStore) {
  EXPECT_EQ(device_view(), disk_view());
  EXPECT_EQ(TARVO_Get_Storage(device_, 0), 0);
  EXPECT_EQ(errors(device_), "");
}

TEST_F(Umtp, EveryFileArrivesByteExact) {
  std::map<std::string, std::string> const tree = store_tree();
  std::map<uint32_t, std::string> dirs = folders();
  for (Listed const &f : files()) {
    std::string const path = (f.parent ? dirs[f.parent] : "") + f.name;
    SCOPED_TRACE(path);
    ASSERT_TRUE(tree.count(path));
    EXPECT_TRUE(fetch(f.id) == tree.at(path));
  }
  EXPECT_EQ(errors(device_), "");
}

// With TARVO_FFS_TRACE set, the last bulk and control calls, for a failure message.
std::string wire_log() {
  if (getenv("TARVO_FFS_TRACE") == nullptr) return "";
  std::string out;
  std::vector<vusb::LogEntry> const all = vusb::log().entries();
  for (size_t i = all.size() > 40 ? all.size() - 40 : 0; i < all.size(); i++) {
    vusb::LogEntry const &e = all[i];
    char line[160];
    int n = snprintf(
        line, sizeof line, "call %d ep %x req %02x/%02x len %d timeout %d -> %d :", int(e.call),
        unsigned(e.endpoint), e.request_type, e.request, e.requested, e.timeout, e.result);
    for (size_t k = 0; k < e.data.size() && k < 12 && n < 150; k++)
      n += snprintf(line + n, sizeof line - size_t(n), " %02x", e.data[k]);
    out += std::string(line) + "\n";
  }
  return out;
}

struct StopAt {
  uint64_t at;  // bytes done at which to stop
  static int report(uint64_t done, uint64_t, void const *data) {
    return done >= static_cast<StopAt const *>(data)->at ? 1 : 0;
  }
};

// Cancels a fetch of the 1 MiB file when `at` bytes are done, then checks the session: another
// file byte-exact and the listing. False on the first thing that went wrong.
::testing::AssertionResult cancel_round(TARVO_mtpdevice_t *device, std::string const &dir,
                                        uint32_t big, uint32_t other, std::string const &want,
                                        uint64_t at, size_t listed) {
  std::string const target = dir + "/cancelled";
  StopAt stop{at};
  if (TARVO_Get_File_To_File(device, big, target.c_str(), StopAt::report, &stop) != -1)
    return ::testing::AssertionFailure() << "the cancelled fetch succeeded";
  TARVO_error_t *e = TARVO_Get_Errorstack(device);
  if (e == nullptr || e->errornumber != TARVO_ERROR_CANCELLED || e->next != nullptr)
    return ::testing::AssertionFailure() << "not one cancellation entry";
  TARVO_Clear_Errorstack(device);
  if (access(target.c_str(), F_OK) == 0)
    return ::testing::AssertionFailure() << "the cancelled fetch left a file";
  std::string const next = dir + "/next";
  if (TARVO_Get_File_To_File(device, other, next.c_str(), nullptr, nullptr) != 0)
    return ::testing::AssertionFailure()
           << "the next fetch failed: " << errors(device) << wire_log();
  bool const same = read_file(next) == want;
  unlink(next.c_str());
  if (!same) return ::testing::AssertionFailure() << "the next fetch is not byte-exact";
  size_t n = 0;
  TARVO_file_t *f = TARVO_Get_Filelisting_With_Callback(device, nullptr, nullptr);
  while (f != nullptr) {
    TARVO_file_t *next_file = f->next;
    TARVO_destroy_file_t(f);
    f = next_file;
    n++;
  }
  if (n != listed) return ::testing::AssertionFailure() << "the listing has " << n << " files";
  if (TARVO_Get_Storage(device, 0) != 0 || TARVO_Get_Errorstack(device) != nullptr)
    return ::testing::AssertionFailure() << "the storages could not be read";
  return ::testing::AssertionSuccess();
}

TEST_F(Umtp, CancelledFetchLeavesTheSessionInStep) {
  uint32_t const big = id_of("c.bin"), other = id_of("b.bin");
  std::string const want = store_tree().at("Music/b.bin");
  size_t const listed = files().size();
  testing::internal::CaptureStderr();
  for (uint64_t at : {uint64_t(1), uint64_t(16), uint64_t(600), uint64_t(40000), uint64_t(700000),
                      uint64_t((1 << 20) + 7 + 16)}) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(cancel_round(device_, dir_, big, other, want, at, listed));
  }
  TARVO_Release_Device(device_);
  device_ = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The goal is 1 000 rounds (TARVO_INTEROP_ROUNDS=1000); CI runs fewer.
TEST_F(Umtp, CancelSoak) {
  char const *env = getenv("TARVO_INTEROP_ROUNDS");
  int const rounds = env != nullptr ? atoi(env) : 40;
  uint32_t const big = id_of("c.bin"), other = id_of("b.bin");
  std::string const want = store_tree().at("Music/b.bin");
  size_t const listed = files().size();
  std::mt19937_64 rng(13);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int failed = -1;
  std::string why;
  for (int i = 0; i < rounds && failed < 0; i++) {
    uint64_t const at = 1 + rng() % ((1 << 20) + 7 + 16);
    ::testing::AssertionResult r = cancel_round(device_, dir_, big, other, want, at, listed);
    if (!r) {
      failed = i;
      why = "at " + std::to_string(at) + ": " + r.message();
    }
  }
  TARVO_Release_Device(device_);
  device_ = nullptr;
  std::string const out = testing::internal::GetCapturedStdout();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, -1) << why;
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(Umtp, FolderCreateAndRecursiveDeleteKeepTheCacheInStep) {
  char name[] = "New";
  uint32_t const id = TARVO_Create_Folder(device_, name, 0, 0);
  ASSERT_NE(id, 0u);
  struct stat st;
  EXPECT_EQ(stat((store_ + "/New").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::map<uint32_t, std::string> dirs = folders();
  EXPECT_EQ(dirs[id], "New/");

  uint32_t music = 0;
  for (auto const &[fid, p] : dirs)
    if (p == "Music/") music = fid;
  ASSERT_NE(music, 0u);
  std::vector<uint32_t> below;
  std::map<uint32_t, std::string> const before = folders();
  for (Listed const &f : files())
    if (before.count(f.parent) && before.at(f.parent).rfind("Music/", 0) == 0)
      below.push_back(f.id);
  ASSERT_EQ(below.size(), 4u);
  ASSERT_EQ(TARVO_Delete_Object(device_, music), 0);
  EXPECT_NE(stat((store_ + "/Music").c_str(), &st), 0);
  for (uint32_t f : below) EXPECT_EQ(TARVO_Track_Exists(device_, f), 0) << f;
  std::map<std::string, uint64_t> want = disk_view();
  for (auto it = want.begin(); it != want.end();)
    it = it->first.rfind("Music/", 0) == 0 ? want.erase(it) : std::next(it);
  want["New/"] = 0;
  EXPECT_EQ(device_view(), want);
  EXPECT_EQ(errors(device_), "");
}

TEST_F(Umtp, SentFileComesBackByteExact) {
  std::string const local = dir_ + "/upload.bin";
  std::string const bytes = pattern(70000, 9);
  ASSERT_TRUE(write_file(local, bytes));
  uint32_t photos = 0;
  for (auto const &[fid, p] : folders())
    if (p == "Photos/") photos = fid;
  ASSERT_NE(photos, 0u);
  TARVO_file_t *meta = TARVO_new_file_t();
  meta->filename = strdup("upload.bin");
  meta->filesize = bytes.size();
  meta->filetype = TARVO_FILETYPE_UNKNOWN;
  meta->parent_id = photos;
  ASSERT_EQ(TARVO_Send_File_From_File(device_, local.c_str(), meta, nullptr, nullptr), 0);
  uint32_t const id = meta->item_id;
  TARVO_destroy_file_t(meta);
  EXPECT_TRUE(read_file(store_ + "/Photos/upload.bin") == bytes);
  EXPECT_TRUE(fetch(id) == bytes);
  EXPECT_EQ(errors(device_), "");
}

}  // namespace
