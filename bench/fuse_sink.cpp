// fuse-sink: a FUSE 3 file system whose files take every write and keep nothing. It carries
// writes the way tarvo-fs does (requests of up to 1 MiB, a 1 MiB block size, write-only files
// not cached by the kernel), so a copy into it costs what the kernel and libfuse cost alone:
// the floor under any copy into a tarvo-fs mount. tools_bench copies into it.
//
//   fuse-sink -f MOUNTPOINT

#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

std::mutex g_mu;
std::set<std::string> g_files;  // names created, all empty

int sink_getattr(char const *path, struct stat *st, fuse_file_info *) {
  memset(st, 0, sizeof *st);
  st->st_blksize = 1 << 20;
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_files.count(path) == 0) return -ENOENT;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  return 0;
}

int sink_open(char const *path, fuse_file_info *fi) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_files.count(path) == 0) return -ENOENT;
  }
  fi->direct_io = (fi->flags & O_ACCMODE) == O_WRONLY;
  return 0;
}

int sink_create(char const *path, mode_t, fuse_file_info *fi) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_files.insert(path);
  }
  fi->direct_io = (fi->flags & O_ACCMODE) == O_WRONLY;
  return 0;
}

int sink_write(char const *, char const *, size_t size, off_t, fuse_file_info *) {
  return static_cast<int>(size);
}

int sink_truncate(char const *, off_t, fuse_file_info *) {
  return 0;
}

int sink_unlink(char const *path) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_files.erase(path) == 1 ? 0 : -ENOENT;
}

void *sink_init(fuse_conn_info *conn, fuse_config *cfg) {
  conn->max_write = 1u << 20;
  cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  fuse_operations ops;
  memset(&ops, 0, sizeof ops);
  ops.init = sink_init;
  ops.getattr = sink_getattr;
  ops.open = sink_open;
  ops.create = sink_create;
  ops.write = sink_write;
  ops.truncate = sink_truncate;
  ops.unlink = sink_unlink;
  std::vector<char *> args(argv, argv + argc);
  char threads[] = "-omax_idle_threads=10";  // as tarvo-fs runs
  args.push_back(threads);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
