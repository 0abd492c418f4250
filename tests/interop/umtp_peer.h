// Debian's umtp-responder (umtprd) as the device side of a session: started on a store folder of
// its own with the FunctionFS stand-in preloaded, so that its endpoints travel over the virtual
// bus's bridge, and opened through the library like any device. The interop suite and the
// interop benchmark share it. Each peer keeps everything (store, configuration, socket, log)
// in one fresh directory under /tmp, removed at the end.
#ifndef TARVO_TESTS_UMTP_PEER_H
#define TARVO_TESTS_UMTP_PEER_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tarvo.h"
#include "vusb.h"

extern char **environ;

namespace tarvo::test {

constexpr char const *kResponder = "/usr/bin/umtprd";

inline bool responder_installed() {
  return access(kResponder, X_OK) == 0;
}

// n bytes of a fixed pseudo-random sequence chosen by seed.
inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

inline bool write_file(std::string const &path, std::string const &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  close(fd);
  return ok;
}

inline std::string read_file(std::string const &path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

inline void remove_tree(std::string const &path) {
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

class UmtpPeer {
 public:
  UmtpPeer() = default;
  UmtpPeer(UmtpPeer const &) = delete;
  UmtpPeer &operator=(UmtpPeer const &) = delete;
  ~UmtpPeer() { stop(); }

  // A fresh directory with an empty store folder in it (fill it before start); false when either
  // could not be made.
  bool make_store() {
    char tmpl[] = "/tmp/tarvo-interop-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    store_ = dir_ + "/store";
    socket_ = dir_ + "/bridge.sock";
    return mkdir(store_.c_str(), 0755) == 0;
  }

  // Writes the responder's configuration and starts it with the stand-in (a shared library)
  // preloaded; it ends itself after lifetime_s seconds at the latest. True once its bridge
  // socket is there; false when it did not start or never described itself (log() says why).
  bool start(std::string const &standin, int lifetime_s) {
    std::string const conf = dir_ + "/umtprd.conf";
    std::string text = "loop_on_disconnect 0\n";
    text += "storage \"" + store_ + "\" \"store\" \"rw\"\n";
    text +=
        "manufacturer \"Viveris Technologies\"\nproduct \"umtprd\"\nserial \"01234567\"\n"
        "firmware_version \"Rev A\"\ninterface \"MTP\"\nusb_vendor_id 0x1D6B\n"
        "usb_product_id 0x0100\nusb_class 0x6\nusb_subclass 0x1\nusb_protocol 0x1\n"
        "usb_dev_version 0x3008\nusb_functionfs_mode 0x1\nusb_max_packet_size 0x200\n";
    if (!watch_store_) text += "no_inotify 0x1\n";
    for (int i = 0; i < 4; i++) {
      char const *key[] = {"usb_dev_path", "usb_epin_path", "usb_epout_path", "usb_epint_path"};
      text += std::string(key[i]) + " \"" + dir_ + "/ep" + std::to_string(i) + "\"\n";
    }
    if (!write_file(conf, text)) return false;
    // A responder started again on the same directory makes a socket of its own.
    unlink(socket_.c_str());
    spawn(standin, conf, lifetime_s);
    if (pid_ <= 0) return false;
    // The socket appears once the responder has described itself.
    for (int i = 0; i < 10000 && access(socket_.c_str(), F_OK) != 0; i++) usleep(1000);
    return access(socket_.c_str(), F_OK) == 0;
  }

  // Plugs the responder into a fresh virtual bus and opens it through the library, with the
  // error stack cleared: the device, or null with *why saying what went wrong.
  TARVO_mtpdevice_t *open(std::string *why) {
    TARVO_raw_device_t *raw = detect(why);
    if (raw == nullptr) return nullptr;
    TARVO_mtpdevice_t *device = TARVO_Open_Raw_Device(&raw[0]);
    free(raw);
    if (device == nullptr) {
      *why = "the device did not open: " + log();
      return nullptr;
    }
    // The responder refuses the whole-device property list (0x2009), so the cache is built by
    // walking the folders; that refusal is on the stack.
    TARVO_Clear_Errorstack(device);
    return device;
  }

  // Plugs the responder into a fresh virtual bus and detects it: the raw device list of one
  // (free it), or null with *why saying what went wrong.
  TARVO_raw_device_t *detect(std::string *why) {
    tarvo::vusb::reset();
    TARVO_Init();
    tarvo::vusb::plug_bridge(0, socket_, 0, 3000);
    TARVO_raw_device_t *raw = nullptr;
    int n = 0;
    // The responder's ids are not in the device table, which the detection says on stderr.
    fflush(stderr);
    int const saved = dup(STDERR_FILENO);
    int const null = ::open("/dev/null", O_WRONLY);
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    TARVO_Detect_Raw_Devices(&raw, &n);
    fflush(stderr);
    if (saved >= 0) dup2(saved, STDERR_FILENO);
    if (saved >= 0) close(saved);
    if (null >= 0) close(null);
    if (n != 1) {
      free(raw);
      *why = std::to_string(n) + " devices detected";
      return nullptr;
    }
    return raw;
  }

  // Waits wait_ms for the responder to leave (after an unplug), then kills it.
  void stop(int wait_ms = 500) {
    if (pid_ <= 0) return;
    for (int i = 0; i < wait_ms / 10; i++) {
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

  // Stops the responder and removes the directory with everything in it.
  void remove() {
    stop();
    if (!dir_.empty()) remove_tree(dir_);
    dir_.clear();
    env_.clear();
  }

  // Whether the next start has the responder watch its store folder (inotify), so that it raises
  // events for files made or deleted there by others; off by default.
  void watch_store(bool on) { watch_store_ = on; }

  // A setting for the stand-in ("TARVO_FFS_SLOW_START=1"), for the next start.
  void add_env(std::string setting) { env_.push_back(std::move(setting)); }

  // What the responder (and, with TARVO_FFS_TRACE set, the stand-in) wrote.
  std::string log() const { return read_file(dir_ + "/log"); }
  std::string const &dir() const { return dir_; }
  std::string const &store() const { return store_; }
  std::string const &socket() const { return socket_; }
  pid_t pid() const { return pid_; }

 private:
  void spawn(std::string const &standin, std::string const &conf, int lifetime_s) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
      std::string const v = *e;
      if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("ASAN_OPTIONS=", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("LD_PRELOAD=" + standin);
    env.push_back("TARVO_FFS_DIR=" + dir_);
    env.push_back("TARVO_FFS_SOCKET=" + socket_);
    env.push_back("TARVO_FFS_LIFETIME=" + std::to_string(lifetime_s));
    if (getenv("TARVO_FFS_TRACE") != nullptr) env.push_back("TARVO_FFS_TRACE=1");
    env.insert(env.end(), env_.begin(), env_.end());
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

  std::string dir_, store_, socket_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool watch_store_ = false;
};

}  // namespace tarvo::test

#endif
