// Local files that take their target's place only once they are whole.

#include "local-file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "growable.h"
#include "util.h"

namespace tarvo {

namespace {

enum Kind {
  kDirect,     // the target itself, written in place
  kTemporary,  // a temporary file by name beside the target, renamed over it
  kUnnamed,    // a file without a name in the target's directory, linked at the target
};

void clear(LocalFile *file, PlacementHints *hints) {
  memset(file, 0, sizeof *file);
  file->fd = -1;
  file->hints = hints;
}

// Frees the texts the file holds and marks it done.
void release(LocalFile *file) {
  free(file->owned_target);
  free(file->temporary);
  free(file->dir);
  file->owned_target = nullptr;
  file->temporary = nullptr;
  file->dir = nullptr;
  file->target = nullptr;
  file->fd = -1;
}

// "/dev/stdout", "/dev/fd/3", "/proc/self/fd/3": a descriptor of this process. Writing through
// a descriptor of our own keeps the caller's file offset and never replaces the file behind it.
int own_descriptor(char const *path) {
  if (strcmp(path, "/dev/stdout") == 0) return STDOUT_FILENO;
  if (strcmp(path, "/dev/stderr") == 0) return STDERR_FILENO;
  char const *num = nullptr;
  if (strncmp(path, "/dev/fd/", 8) == 0)
    num = path + 8;
  else if (strncmp(path, "/proc/self/fd/", 14) == 0)
    num = path + 14;
  if (num == nullptr || *num < '0' || *num > '9') return -1;
  char *end = nullptr;
  errno = 0;
  long const fd = strtol(num, &end, 10);
  if (errno != 0 || *end != '\0' || fd > INT_MAX) return -1;
  return static_cast<int>(fd);
}

// "<directory of target>/.<name of target>.XXXXXX", a mkstemp template beside the target; a new
// malloc'ed text, or null when out of memory. The dot and the suffix add 8 bytes, so a long
// name is cut (on a character boundary) to keep the temporary name within the name limit.
char *temporary_template(char const *target) {
  char const *slash = strrchr(target, '/');
  char const *name = slash != nullptr ? slash + 1 : target;
  // "dir/name" -> "dir/.name.XXXXXX", "/name" -> "/.name.XXXXXX", "name" -> "./.name.XXXXXX"
  char const *dir = slash != nullptr ? target : ".";
  int const dir_len = slash != nullptr ? static_cast<int>(slash - target) : 1;
  size_t name_len = strlen(name);
  size_t const room = NAME_MAX - 8;
  if (name_len > room) {
    name_len = room;
    while (name_len > 0 && (static_cast<unsigned char>(name[name_len]) & 0xc0) == 0x80) name_len--;
  }
  size_t const len = static_cast<size_t>(dir_len) + name_len + 9;
  char *tmpl = static_cast<char *>(lib_malloc(len + 1));
  if (tmpl == nullptr) return nullptr;
  snprintf(tmpl, len + 1, "%.*s/.%.*s.XXXXXX", dir_len, dir, static_cast<int>(name_len), name);
  return tmpl;
}

// The missing file at the end of a chain of symbolic links (a new malloc'ed path), or null.
char *dangling_link_target(char const *path) {
  char *current = lib_strdup(path);
  for (int hop = 0; current != nullptr && hop < 40; hop++) {
    struct stat st;
    if (lstat(current, &st) != 0) return errno == ENOENT ? current : (free(current), nullptr);
    if (!S_ISLNK(st.st_mode)) break;
    char link[PATH_MAX];
    ssize_t const n = readlink(current, link, sizeof link - 1);
    if (n < 0) break;
    link[n] = '\0';
    char *next = nullptr;
    char const *slash = strrchr(current, '/');
    if (link[0] == '/' || slash == nullptr) {
      next = lib_strdup(link);
    } else {
      // Relative to the directory of the link.
      size_t const dir = static_cast<size_t>(slash - current) + 1;
      next = static_cast<char *>(lib_malloc(dir + static_cast<size_t>(n) + 1));
      if (next != nullptr) {
        memcpy(next, current, dir);
        memcpy(next + dir, link, static_cast<size_t>(n) + 1);
      }
    }
    free(current);
    current = next;
  }
  free(current);
  return nullptr;
}

// The directory part of target ("." for a bare name, "/" for a name in the root): a new
// malloc'ed text, or null when out of memory.
char *directory_of(char const *target) {
  char const *slash = strrchr(target, '/');
  if (slash == nullptr) return lib_strdup(".");
  size_t const len = slash == target ? 1 : static_cast<size_t>(slash - target);
  char *dir = static_cast<char *>(lib_malloc(len + 1));
  if (dir == nullptr) return nullptr;
  memcpy(dir, target, len);
  dir[len] = '\0';
  return dir;
}

// Kernels and file systems without unnamed files refuse to make one in one of these ways.
bool unnamed_files_refused(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// An unnamed file in dir, owner read and write only whatever the umask takes away; -1 (errno)
// when refused.
int make_unnamed(char const *dir) {
  int const fd = open(dir, O_RDWR | O_TMPFILE | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) fchmod(fd, S_IRUSR | S_IWUSR);
  return fd;
}

// Makes the file a temporary file beside its target (owner read and write only).
int open_temporary(LocalFile *file, bool replacing) {
  file->kind = kTemporary;
  file->whole_file = true;
  file->replacing = replacing;
  file->temporary = temporary_template(file->target);
  if (file->temporary == nullptr) return -1;
  file->fd = mkstemp(file->temporary);
  if (file->fd < 0) return -1;
  fchmod(file->fd, S_IRUSR | S_IWUSR);
  return 0;
}

// A new file at target: an unnamed file in its directory, made now or (small, where unnamed
// files worked before) deferred; a temporary file by name where the file system has none.
int open_new(LocalFile *file, bool small) {
  char const *target = file->target;
  char const *slash = strrchr(target, '/');
  if ((slash != nullptr ? slash[1] : target[0]) == '\0') return -1;
  file->dir = directory_of(target);
  if (file->dir == nullptr) return -1;
  file->kind = kUnnamed;
  file->whole_file = true;
  PlacementHints *hints = file->hints;
  // A directory we may not write to is found out before anything else happens.
  if (hints != nullptr && hints->unnamed_files_work && !hints->unnamed_files_refused && small) {
    if (faccessat(AT_FDCWD, file->dir, W_OK | X_OK, AT_EACCESS) != 0) return -1;
    file->deferred = true;
    return 0;
  }
  file->fd = make_unnamed(file->dir);
  free(file->dir);
  file->dir = nullptr;
  if (file->fd < 0) {
    if (!unnamed_files_refused(errno)) return -1;
    if (hints != nullptr) hints->unnamed_files_refused = true;
    return open_temporary(file, false);
  }
  if (hints != nullptr) hints->unnamed_files_work = true;
  return 0;
}

// Gives the unnamed file fd the name target: by descriptor where the kernel lets this process
// do that (newer kernels, or the right to search any directory; otherwise ENOENT), else through
// /proc. A refusal that /proc then gets past is remembered, so later files take one link call,
// not two. Fails with EEXIST when target exists.
int link_unnamed(PlacementHints *hints, int fd, char const *target) {
  bool refused = false;
  if (hints == nullptr || !hints->links_by_descriptor_refused) {
    if (linkat(fd, "", AT_FDCWD, target, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return -1;
    refused = errno == ENOENT;
  }
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, target, AT_SYMLINK_FOLLOW) != 0) return -1;
  if (refused && hints != nullptr) hints->links_by_descriptor_refused = true;
  return 0;
}

// Copies the unnamed file fd into a temporary file beside target and renames that into place,
// flushed first when it replaces a file: for an unnamed file that cannot be linked.
int place_copy(int fd, char const *target, bool replacing) {
  char *tmpl = temporary_template(target);
  if (tmpl == nullptr) return -1;
  int const out = mkstemp(tmpl);
  if (out < 0) {
    free(tmpl);
    return -1;
  }
  fchmod(out, S_IRUSR | S_IWUSR);
  bool ok = true;
  char buf[16384];
  for (off_t off = 0;;) {
    ssize_t const n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!write_all(out, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
    off += n;
  }
  if (ok && replacing && fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  if (ok && rename(tmpl, target) != 0) ok = false;
  if (!ok) unlink(tmpl);
  free(tmpl);
  return ok ? 0 : -1;
}

// The copy is on disk before it takes the old file's place, so that a crash right after the
// rename cannot leave an empty file where the user's file was; also where a file appeared at a
// new file's path meanwhile. A new file is not flushed, as cp does not flush: without old content
// there is nothing a crash could lose.
int commit_temporary(LocalFile *file) {
  struct stat st;
  bool replacing = file->replacing || lstat(file->target, &st) == 0;
  bool ok = !(replacing && fsync(file->fd) != 0);
  if (close(file->fd) != 0) ok = false;
  if (ok && rename(file->temporary, file->target) != 0) ok = false;
  if (!ok) unlink(file->temporary);
  return ok ? 0 : -1;
}

// Links the unnamed file at its target. A file that appeared at the target meanwhile is replaced
// as any existing file is; a link refused for another reason (no /proc, no right to link by
// descriptor) is a copy.
int commit_unnamed(LocalFile *file) {
  if (file->fd < 0) return -1;
  bool const linked = link_unnamed(file->hints, file->fd, file->target) == 0;
  bool ok = linked || place_copy(file->fd, file->target, errno == EEXIST) == 0;
  if (close(file->fd) != 0 && ok) {
    if (linked) unlink(file->target);
    ok = false;
  }
  return ok ? 0 : -1;
}

}  // namespace

int local_file_open(LocalFile *file, char const *path, bool small, PlacementHints *hints) {
  clear(file, hints);
  file->target = path;
  int const own = own_descriptor(path);
  if (own >= 0) {
    file->kind = kDirect;
    file->fd = dup(own);
    return file->fd >= 0 ? 0 : -1;
  }
  if (path[0] == '\0') return -1;
  // One lstat tells a new path from an existing one; only a symbolic link needs a second look.
  struct stat st;
  int ret = -1;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) ret = open_new(file, small);
  } else if (S_ISLNK(st.st_mode) && stat(path, &st) != 0) {
    // A dangling symbolic link: the new file appears where the link points, made like any new
    // file, so that a failed fetch leaves nothing there.
    if (errno == ENOENT) {
      file->owned_target = dangling_link_target(path);
      file->target = file->owned_target;
      if (file->target != nullptr) ret = open_new(file, small);
    }
  } else if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
    // A file we may not write stays as it is.
  } else if (!S_ISREG(st.st_mode)) {
    file->kind = kDirect;
    file->fd = open(path, O_WRONLY);
    ret = file->fd >= 0 ? 0 : -1;
  } else {
    // A regular file, perhaps behind symbolic links: the file itself is replaced, links stay.
    file->owned_target = realpath(path, nullptr);
    file->target = file->owned_target;
    if (file->target != nullptr) ret = open_temporary(file, true);
  }
  if (ret != 0) local_file_abandon(file);
  return ret;
}

void local_file_make_deferred(LocalFile *file) {
  int const fd = make_unnamed(file->dir);
  if (fd < 0) {
    file->deferred_error = errno != 0 ? errno : EIO;
    return;
  }
  file->fd = fd;
}

int local_file_redo(LocalFile *file) {
  bool const refused = file->deferred && unnamed_files_refused(file->deferred_error);
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
  free(file->dir);
  file->dir = nullptr;
  file->deferred = false;
  file->deferred_error = 0;
  if (refused) {
    if (file->hints != nullptr) file->hints->unnamed_files_refused = true;
    if (open_temporary(file, false) == 0) return 0;
  }
  local_file_abandon(file);
  return -1;
}

int local_file_commit(LocalFile *file) {
  int ret = 0;
  switch (file->kind) {
    case kDirect:
      close(file->fd);
      break;
    case kTemporary:
      ret = commit_temporary(file);
      break;
    default:
      ret = commit_unnamed(file);
      break;
  }
  release(file);
  return ret;
}

void local_file_abandon(LocalFile *file) {
  if (file->fd >= 0) close(file->fd);
  if (file->kind == kTemporary && file->temporary != nullptr && file->fd >= 0)
    unlink(file->temporary);
  release(file);
}

}  // namespace tarvo
