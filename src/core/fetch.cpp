// Fetching objects into descriptors and files, deleting objects, and the existence test.
//
// A fetch into a path never destroys what is there: a regular file is written into a temporary
// file beside it that replaces the target only once the whole object arrived; a new file is
// written into a file without a name that gets the target's name at the end.
// Targets that are not regular files (FIFOs, terminals, the process's own standard output) are
// written directly and never unlinked.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lazy-facts.h"
#include "libusb-glue.h"
#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "growable.h"
#include "util.h"

namespace {

// A folder the device answered deleted. Devices delete a folder with what it holds, and the
// cache forgets the folder with everything below it, but only once the device says the folder
// is gone: one that keeps it (having deleted some of what it held, or nothing) has the folder's
// contents read again, and the delete fails. 0, or -1 with an entry.
int confirm_folder_deleted(TARVO_mtpdevice_t *device, uint32_t folder) {
  PTPObjectInfo oi;
  memset(&oi, 0, sizeof oi);
  uint16_t const ret = ptp_getobjectinfo(params_of(device), folder, &oi);
  ptp_free_objectinfo(&oi);
  if (ret == PTP_RC_InvalidObjectHandle) {
    forget_deleted_object(device, folder);
    return 0;
  }
  if (ret == PTP_RC_OK) {
    reread_folder_contents(device, folder);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Delete_Object(): the device answered the delete of a folder "
                            "but keeps the folder.");
    return -1;
  }
  // The device took the delete, so the folder is taken for gone; that it is cannot be told.
  forget_deleted_object(device, folder);
  add_ptp_error_to_errorstack(device, ret,
                              "TARVO_Delete_Object(): could not tell whether the device removed "
                              "the folder.");
  return -1;
}

// The cached info of an object that can be fetched, or null with the reason on the error stack.
PTPObjectInfo *fetchable_object(TARVO_mtpdevice_t *device, uint32_t id) {
  PTPObjectInfo *oi = find_object_info(device, id);
  // An object the device could not describe has no size to check the data against.
  if (oi == nullptr || object_unread(oi)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_File_To_File_Descriptor(): Could not get object info.");
    return nullptr;
  }
  if (oi->ObjectFormat == PTP_OFC_Association) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_File_To_File_Descriptor(): Bad object format.");
    return nullptr;
  }
  return oi;
}

// The object's full size for the progress total. ObjectInfo carries only 32 bits (0xFFFFFFFF for
// objects of 4 GiB and more), so the ObjectSize property wins where the cache has it; for a
// 32-bit size of all ones the device is asked quietly, since a failed query must not turn a
// successful fetch into one with error entries. *from_property tells whether the size came from
// the ObjectSize property rather than from the ObjectInfo.
uint64_t object_size_for_progress(TARVO_mtpdevice_t *device, uint32_t id, PTPObjectInfo const *oi,
                                  bool *from_property) {
  PTPParams *params = params_of(device);
  uint64_t size = oi->ObjectCompressedSize;
  *from_property = false;
  MTPProperties const *prop = ptp_find_object_prop_in_cache(params, id, PTP_OPC_ObjectSize);
  if (prop != nullptr) {
    if (prop->datatype == PTP_DTC_UINT64 || prop->datatype == PTP_DTC_INT64) {
      *from_property = true;
      return prop->propval.u64;
    }
    if (prop->datatype == PTP_DTC_UINT32 || prop->datatype == PTP_DTC_INT32) {
      *from_property = true;
      return prop->propval.u32;
    }
    return size;
  }
  if (oi->ObjectCompressedSize == 0xffffffffu && object_size_bits(device) == 64 &&
      ptp_operation_issupported(params, PTP_OC_MTP_GetObjectPropValue)) {
    PTPPropertyValue value;
    memset(&value, 0, sizeof value);
    if (ptp_mtp_getobjectpropvalue(params, id, PTP_OPC_ObjectSize, &value, PTP_DTC_UINT64) ==
        PTP_RC_OK) {
      size = value.u64;
      *from_property = true;
    }
  }
  return size;
}

// Objects up to this size that go into a file of our own are gathered in memory and reach the
// file in one write: a small file then costs one write instead of one per piece of the transfer.
constexpr uint64_t kGatherLimit = 1 << 20;

// A descriptor sink that counts what it stored. With a gather buffer it holds the pieces until
// the whole object is in and writes it at once; a piece beyond the buffer (a device that sends
// more than the object) first writes what was held, then goes straight to the descriptor.
struct CountingSink {
  PTPDataHandler fd;
  uint64_t stored;
  unsigned char *gather;  // null: each piece is written as it arrives
  unsigned long gather_len;
  unsigned long gathered;
  struct LateFile *late;  // a file made once the request went out, or null
};

// An unnamed file in dir, made once the request has gone out (while the device prepares the
// object) and before the data arrive; err is what refused it, and its bytes are then dropped.
struct LateFile {
  char const *dir;
  int fd;
  int err;
};

void open_late(PTPParams *, void *priv) {
  CountingSink *sink = static_cast<CountingSink *>(priv);
  LateFile *late = sink->late;
  int const fd = open(late->dir, O_RDWR | O_TMPFILE | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    late->err = errno != 0 ? errno : EIO;
    return;
  }
  // Owner read and write only, whatever the umask takes away.
  fchmod(fd, S_IRUSR | S_IWUSR);
  late->fd = fd;
  static_cast<PTPFDHandlerPrivate *>(sink->fd.priv)->fd = fd;
}

uint16_t write_gathered(PTPParams *params, CountingSink *sink) {
  unsigned long put = 0;
  uint16_t const ret = sink->fd.putfunc(params, sink->fd.priv, sink->gathered, sink->gather, &put);
  free(sink->gather);
  sink->gather = nullptr;
  if (ret != PTP_RC_OK) return ret;
  return put == sink->gathered ? PTP_RC_OK : PTP_RC_GeneralError;
}

uint16_t counting_putfunc(PTPParams *params, void *priv, unsigned long sendlen, unsigned char *data,
                          unsigned long *putlen) {
  CountingSink *sink = static_cast<CountingSink *>(priv);
  if (sink->late != nullptr && sink->late->err != 0) {
    // No file to take the bytes: the transfer runs to its end and the fetch fails after it.
    sink->stored += sendlen;
    *putlen = sendlen;
    return PTP_RC_OK;
  }
  if (sink->gather != nullptr && sendlen <= sink->gather_len - sink->gathered) {
    memcpy(sink->gather + sink->gathered, data, sendlen);
    sink->gathered += sendlen;
    sink->stored += sendlen;
    *putlen = sendlen;
    return sink->gathered < sink->gather_len ? PTP_RC_OK : write_gathered(params, sink);
  }
  *putlen = 0;
  if (sink->gather != nullptr && write_gathered(params, sink) != PTP_RC_OK)
    return PTP_RC_GeneralError;
  uint16_t const ret = sink->fd.putfunc(params, sink->fd.priv, sendlen, data, putlen);
  if (ret == PTP_RC_OK) sink->stored += *putlen;
  return ret;
}

// Fetches an object already checked by fetchable_object. With gather, a small object of known
// size reaches fd in one write (for files of our own, which a failed fetch discards whole).
// With late, fd is made by open_late once the request went out; -2 (no entry) when it could
// not be made.
int fetch_to_descriptor(TARVO_mtpdevice_t *device, uint32_t id, PTPObjectInfo *oi, int fd,
                        TARVO_progressfunc_t callback, void const *data, bool gather = false,
                        LateFile *late = nullptr) {
  PTPParams *params = params_of(device);
  PTP_USB *ptp_usb = static_cast<PTP_USB *>(device->usbinfo);

  CountingSink sink;
  memset(&sink, 0, sizeof sink);
  if (ptp_init_fd_handler(&sink.fd, fd) != PTP_RC_OK) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Get_File_To_File_Descriptor(): out of memory.");
    return -1;
  }
  PTPDataHandler handler;
  memset(&handler, 0, sizeof handler);
  handler.putfunc = counting_putfunc;
  handler.priv = &sink;

  // Sized before arming: asking the device for the size is a transaction of its own. The request
  // container (12 + 4 bytes) passes the same counters as the data.
  bool size_from_property = false;
  uint64_t const size = object_size_for_progress(device, id, oi, &size_from_property);
  // A 32-bit size of all ones without the 64-bit property is unknown.
  bool const size_known = size_from_property || oi->ObjectCompressedSize != 0xffffffffu;
  if (gather && size_known && size > 0 && size <= kGatherLimit) {
    // Without the memory the pieces are written as they come.
    sink.gather = static_cast<unsigned char *>(tarvo::lib_malloc(static_cast<size_t>(size)));
    sink.gather_len = static_cast<unsigned long>(size);
  }
  arm_progress(ptp_usb, size + 16, callback, data);
  if (size_from_property) expect_object_size(ptp_usb, size);
  if (late != nullptr) {
    sink.late = late;
    params->request_sent_func = open_late;
    params->request_sent_priv = &sink;
  }
  uint16_t const ret = ptp_getobject_to_handler(params, id, &handler);
  params->request_sent_func = nullptr;
  disarm_progress(ptp_usb);
  ptp_exit_fd_handler(&sink.fd);
  // Held pieces of an object that did not arrive whole are dropped with the failed fetch.
  free(sink.gather);

  if (ret == PTP_ERROR_TRANSFER_CANCELLED) {
    add_error_to_errorstack(device, TARVO_ERROR_CANCELLED,
                            "TARVO_Get_File_From_File_Descriptor(): Cancelled transfer.");
    return -1;
  }
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(
        device, ret, "TARVO_Get_File_To_File_Descriptor(): Could not get file from device.");
    return -1;
  }
  if (late != nullptr && late->err != 0) return -2;
  // A container may be well formed and still carry less (or more) than the object, and one of
  // unknown length ends wherever the device stops sending: only the known size tells whether
  // the object arrived whole.
  if (size_known && sink.stored < size) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_File_To_File_Descriptor(): the device sent less than the "
                            "whole object.");
    return -1;
  }
  if (size_known && sink.stored > size) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_File_To_File_Descriptor(): the device sent more than the "
                            "object's size.");
    return -1;
  }
  return 0;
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
  char *tmpl = static_cast<char *>(tarvo::lib_malloc(len + 1));
  if (tmpl == nullptr) return nullptr;
  snprintf(tmpl, len + 1, "%.*s/.%.*s.XXXXXX", dir_len, dir, static_cast<int>(name_len), name);
  return tmpl;
}

// The missing file at the end of a chain of symbolic links (a new malloc'ed path), or null.
char *dangling_link_target(char const *path) {
  char *current = tarvo::lib_strdup(path);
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
      next = tarvo::lib_strdup(link);
    } else {
      // Relative to the directory of the link.
      size_t const dir = static_cast<size_t>(slash - current) + 1;
      next = static_cast<char *>(tarvo::lib_malloc(dir + static_cast<size_t>(n) + 1));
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

int create_failed(TARVO_mtpdevice_t *device) {
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                          "TARVO_Get_File_To_File(): Could not create file.");
  return -1;
}

// Writes the object straight into a target that is not a regular file.
int fetch_direct(TARVO_mtpdevice_t *device, uint32_t id, PTPObjectInfo *oi, int fd,
                 TARVO_progressfunc_t callback, void const *data) {
  int const ret = fetch_to_descriptor(device, id, oi, fd, callback, data);
  close(fd);
  return ret;
}

// Fetches into a temporary file beside target and renames it over target on success. A target
// that exists (replacing) is flushed to disk first, so that the old content survives a crash;
// a new one (where the file system has no unnamed files) is not.
int fetch_replacing(TARVO_mtpdevice_t *device, uint32_t id, PTPObjectInfo *oi, char const *target,
                    bool replacing, TARVO_progressfunc_t callback, void const *data) {
  char *tmpl = temporary_template(target);
  if (tmpl == nullptr) return create_failed(device);
  int const fd = mkstemp(tmpl);  // owner read and write only
  if (fd < 0) {
    free(tmpl);
    return create_failed(device);
  }
  fchmod(fd, S_IRUSR | S_IWUSR);

  int ret = fetch_to_descriptor(device, id, oi, fd, callback, data, true);
  // The copy is on disk before it takes the old file's place, so that a crash right after the
  // rename cannot leave an empty file where the user's file was; also where a file appeared at
  // a new file's path during the fetch.
  struct stat st;
  if (ret == 0 && !replacing) replacing = lstat(target, &st) == 0;
  if (ret == 0 && replacing && fsync(fd) != 0) ret = create_failed(device);
  if (close(fd) != 0 && ret == 0) ret = create_failed(device);
  if (ret == 0 && rename(tmpl, target) != 0) ret = create_failed(device);
  if (ret != 0) unlink(tmpl);
  free(tmpl);
  return ret;
}

// The directory part of target ("." for a bare name, "/" for a name in the root): a new
// malloc'ed text, or null when out of memory.
char *directory_of(char const *target) {
  char const *slash = strrchr(target, '/');
  if (slash == nullptr) return tarvo::lib_strdup(".");
  size_t const len = slash == target ? 1 : static_cast<size_t>(slash - target);
  char *dir = static_cast<char *>(tarvo::lib_malloc(len + 1));
  if (dir == nullptr) return nullptr;
  memcpy(dir, target, len);
  dir[len] = '\0';
  return dir;
}

// Gives the unnamed file fd the name target: by descriptor where the kernel lets this process
// do that (newer kernels, or the right to search any directory; otherwise ENOENT), else through
// /proc. A refusal that /proc then gets past is remembered for the device, so later files take
// one link call, not two. Fails with EEXIST when target exists.
int link_unnamed(TARVO_mtpdevice_t *device, int fd, char const *target) {
  DeviceExtension *ext = extension_of(device);
  bool refused = false;
  if (ext == nullptr || !ext->links_by_descriptor_refused) {
    if (linkat(fd, "", AT_FDCWD, target, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return -1;
    refused = errno == ENOENT;
  }
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, target, AT_SYMLINK_FOLLOW) != 0) return -1;
  if (refused && ext != nullptr) ext->links_by_descriptor_refused = true;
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

// Kernels and file systems without unnamed files refuse to make one in one of these ways.
bool unnamed_files_refused(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// Links a fetched unnamed file into place (ret: the fetch's result) and closes it.
int place_new(TARVO_mtpdevice_t *device, int fd, int ret, char const *target) {
  bool linked = false;
  if (ret == 0) {
    linked = link_unnamed(device, fd, target) == 0;
    // A file that appeared at target during the fetch is replaced as any existing file is; a
    // link refused for another reason (no /proc, no right to link by descriptor) is a copy.
    if (!linked && place_copy(fd, target, errno == EEXIST) != 0) ret = create_failed(device);
  }
  if (close(fd) != 0 && ret == 0) {
    if (linked) unlink(target);
    ret = create_failed(device);
  }
  return ret;
}

// Fetches a new file into a file without a name in target's directory and links it at target
// once the whole object arrived: a failed fetch leaves nothing, with no temporary name to clean
// up and no rename. It is not flushed, as cp does not flush: without old content there is
// nothing a crash could lose. File systems without unnamed files take the temporary name.
int fetch_new(TARVO_mtpdevice_t *device, uint32_t id, PTPObjectInfo *oi, char const *target,
              TARVO_progressfunc_t callback, void const *data) {
  char const *slash = strrchr(target, '/');
  if ((slash != nullptr ? slash[1] : target[0]) == '\0') return create_failed(device);
  char *dir = directory_of(target);
  if (dir == nullptr) return create_failed(device);
  DeviceExtension *ext = extension_of(device);
  // A small file goes where unnamed files were made before: it is made while the device
  // prepares the object. A directory we may not write to costs no transaction.
  if (ext != nullptr && ext->unnamed_files_work && !ext->unnamed_files_refused &&
      oi->ObjectCompressedSize <= kGatherLimit) {
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0) {
      free(dir);
      return create_failed(device);
    }
    LateFile late = {dir, -1, 0};
    int const ret = fetch_to_descriptor(device, id, oi, -1, callback, data, true, &late);
    free(dir);
    if (ret == -2 && unnamed_files_refused(late.err)) {
      // A file system without them: this object once more, by a temporary name.
      ext->unnamed_files_refused = true;
      return fetch_replacing(device, id, oi, target, false, callback, data);
    }
    if (ret == -2) return create_failed(device);
    if (late.fd < 0) return ret == 0 ? create_failed(device) : ret;
    return place_new(device, late.fd, ret, target);
  }
  int const fd = open(dir, O_RDWR | O_TMPFILE | O_CLOEXEC, S_IRUSR | S_IWUSR);
  free(dir);
  if (fd < 0) {
    if (unnamed_files_refused(errno)) {
      if (ext != nullptr) ext->unnamed_files_refused = true;
      return fetch_replacing(device, id, oi, target, false, callback, data);
    }
    return create_failed(device);
  }
  if (ext != nullptr) ext->unnamed_files_work = true;
  // Owner read and write only, whatever the umask takes away, as for a replaced file.
  fchmod(fd, S_IRUSR | S_IWUSR);
  return place_new(device, fd, fetch_to_descriptor(device, id, oi, fd, callback, data, true),
                   target);
}

}  // namespace

int TARVO_Get_File_To_File_Descriptor(TARVO_mtpdevice_t *device, uint32_t const id, int const fd,
                                      TARVO_progressfunc_t const callback, void const *const data) {
  if (device == nullptr) return -1;
  PTPObjectInfo *oi = fetchable_object(device, id);
  if (oi == nullptr) return -1;
  // An empty object writes nothing, so a descriptor that cannot take the bytes would pass
  // unnoticed: it is checked before anything is asked of the device.
  int const flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_File_To_File_Descriptor(): Bad file descriptor.");
    return -1;
  }
  return fetch_to_descriptor(device, id, oi, fd, callback, data);
}

int TARVO_Get_File_To_File(TARVO_mtpdevice_t *device, uint32_t const id, char const *const path,
                           TARVO_progressfunc_t const callback, void const *const data) {
  if (device == nullptr) return -1;
  if (path == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_File_To_File(): Bad arguments, path was NULL.");
    return -1;
  }
  PTPObjectInfo *oi = fetchable_object(device, id);
  if (oi == nullptr) return -1;

  int const own = own_descriptor(path);
  if (own >= 0) {
    int const fd = dup(own);
    if (fd < 0) return create_failed(device);
    return fetch_direct(device, id, oi, fd, callback, data);
  }

  if (path[0] == '\0') return create_failed(device);
  // One lstat tells a new path from an existing one; only a symbolic link needs a second look.
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT) return create_failed(device);
    return fetch_new(device, id, oi, path, callback, data);
  }
  if (S_ISLNK(st.st_mode) && stat(path, &st) != 0) {
    if (errno != ENOENT) return create_failed(device);
    // A dangling symbolic link: the new file appears where the link points, made like any new
    // file, so that a failed fetch leaves nothing there.
    char *target = dangling_link_target(path);
    if (target == nullptr) return create_failed(device);
    int const ret = fetch_new(device, id, oi, target, callback, data);
    free(target);
    return ret;
  }
  // A file we may not write stays as it is.
  if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return create_failed(device);
  if (!S_ISREG(st.st_mode)) {
    int const fd = open(path, O_WRONLY);
    if (fd < 0) return create_failed(device);
    return fetch_direct(device, id, oi, fd, callback, data);
  }
  // A regular file, perhaps behind symbolic links: the file itself is replaced, links stay.
  char *real = realpath(path, nullptr);
  if (real == nullptr) return create_failed(device);
  int const ret = fetch_replacing(device, id, oi, real, true, callback, data);
  free(real);
  return ret;
}

int TARVO_Get_Track_To_File(TARVO_mtpdevice_t *device, uint32_t const id, char const *const path,
                            TARVO_progressfunc_t const callback, void const *const data) {
  return TARVO_Get_File_To_File(device, id, path, callback, data);
}

int TARVO_Get_Track_To_File_Descriptor(TARVO_mtpdevice_t *device, uint32_t const id, int const fd,
                                       TARVO_progressfunc_t const callback,
                                       void const *const data) {
  return TARVO_Get_File_To_File_Descriptor(device, id, fd, callback, data);
}

int TARVO_Delete_Object(TARVO_mtpdevice_t *device, uint32_t object_id) {
  if (device == nullptr) return -1;
  // 0 names no object, and 0xFFFFFFFF asks the device to delete every object it has.
  if (object_id == 0 || object_id == 0xffffffffu) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, "TARVO_Delete_Object(): Bad object ID.");
    return -1;
  }
  PTPParams *params = params_of(device);
  // A lazily opened device learns of an object it has not read yet before the delete, so that a
  // folder takes what the cache holds of its contents with it.
  if (opened_lazily(device)) find_object_info(device, object_id);
  long const pos = cached_object_index(device, object_id);
  bool const folder = pos >= 0 && cached_info(device, static_cast<uint32_t>(pos))->ObjectFormat ==
                                      PTP_OFC_Association;
  uint16_t const ret = ptp_deleteobject(params, object_id, 0);
  if (ret == PTP_RC_OK && folder) return confirm_folder_deleted(device, object_id);
  if (ret == PTP_RC_OK) {
    // Any object but a folder leaves the cache in constant time.
    forget_deleted_object(device, object_id);
    return 0;
  }
  add_ptp_error_to_errorstack(device, ret, "TARVO_Delete_Object(): could not delete object.");
  if (!answer_lost(ret)) return -1;
  // The answer was lost, not refused: the device may have carried the delete out. It is asked
  // about the object before the cache is changed; an object it no longer knows is gone, and
  // the delete counts as done.
  PTPObjectInfo oi;
  memset(&oi, 0, sizeof oi);
  uint16_t const check = ptp_getobjectinfo(params, object_id, &oi);
  ptp_free_objectinfo(&oi);
  if (check != PTP_RC_InvalidObjectHandle) return -1;
  forget_deleted_object(device, object_id);
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                          "TARVO_Delete_Object(): the answer was lost, but the device no longer "
                          "has the object.");
  return 0;
}

int TARVO_Track_Exists(TARVO_mtpdevice_t *device, uint32_t const id) {
  if (device == nullptr) return 0;
  return find_object_index(device, id) >= 0 ? -1 : 0;
}
