// Fetching objects into descriptors and files, deleting objects, and the existence test.
//
// A fetch into a path never destroys what is there: it writes into a local file (local-file.h)
// that takes the target's place only once the whole object arrived.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "growable.h"
#include "lazy-facts.h"
#include "local-file.h"
#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "errorstack.h"
#include "lost-answers.h"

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
  uint64_t size = 0;
  int const from = cached_object_size(device, id, oi, &size);
  *from_property = from == 2;
  if (from == 0 && object_size_bits(device) == 64 &&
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
  // A file made once the request went out (while the device prepares the object), or null; when
  // it could not be made, the bytes are dropped.
  tarvo::LocalFile *late;
};

// The progress receiver of a fetch into a late file. The first report comes when the request has
// gone out, before any data: it makes the file. Every report goes on to the caller's receiver.
struct LateStart {
  TARVO_progressfunc_t callback;
  void const *data;
  CountingSink *sink;
  bool made;
};

int start_late_file(uint64_t done, uint64_t total, void const *priv) {
  LateStart *start = static_cast<LateStart *>(const_cast<void *>(priv));
  if (!start->made) {
    start->made = true;
    tarvo::LocalFile *late = start->sink->late;
    tarvo::local_file_make_deferred(late);
    static_cast<PTPFDHandlerPrivate *>(start->sink->fd.priv)->fd = late->fd;
  }
  return start->callback != nullptr ? start->callback(done, total, start->data) : 0;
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
  if (sink->late != nullptr && sink->late->deferred_error != 0) {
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
// With late, a deferred local file, fd is made once the request went out; -2 (no entry) when it
// could not be made.
int fetch_to_descriptor(TARVO_mtpdevice_t *device, uint32_t id, PTPObjectInfo *oi, int fd,
                        TARVO_progressfunc_t callback, void const *data, bool gather = false,
                        tarvo::LocalFile *late = nullptr) {
  PTPParams *params = params_of(device);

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

  // Sized before the transfer: asking the device for the size is a transaction of its own.
  bool size_from_property = false;
  uint64_t const size = object_size_for_progress(device, id, oi, &size_from_property);
  // A 32-bit size of all ones without the 64-bit property is unknown.
  bool const size_known = size_from_property || oi->ObjectCompressedSize != 0xffffffffu;
  if (gather && size_known && size > 0 && size <= kGatherLimit) {
    // Without the memory the pieces are written as they come.
    sink.gather = static_cast<unsigned char *>(tarvo::lib_malloc(static_cast<size_t>(size)));
    sink.gather_len = static_cast<unsigned long>(size);
  }
  PTPTransfer transfer;
  memset(&transfer, 0, sizeof transfer);
  transfer.callback = callback;
  transfer.callback_data = data;
  // The request container (12 + 4 bytes) is reported against the object's size too.
  transfer.total = size + 16;
  if (size_from_property) transfer.expected_size = size;
  LateStart start = {callback, data, &sink, false};
  if (late != nullptr) {
    sink.late = late;
    transfer.callback = start_late_file;
    transfer.callback_data = &start;
  }
  uint16_t const ret = ptp_getobject_to_handler(params, id, &handler, &transfer);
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
  if (late != nullptr && late->deferred_error != 0) return -2;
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

int create_failed(TARVO_mtpdevice_t *device) {
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                          "TARVO_Get_File_To_File(): Could not create file.");
  return -1;
}

// Fetches into a local file opened for the object and commits or abandons it.
int fetch_to_file(TARVO_mtpdevice_t *device, uint32_t id, PTPObjectInfo *oi, tarvo::LocalFile *file,
                  TARVO_progressfunc_t callback, void const *data) {
  int ret = fetch_to_descriptor(device, id, oi, file->fd, callback, data, file->whole_file,
                                file->deferred ? file : nullptr);
  if (ret == -2) {
    // The late file could not be made; on a file system without unnamed files the object comes
    // once more, into a file by a temporary name.
    if (tarvo::local_file_redo(file) != 0) return create_failed(device);
    ret = fetch_to_descriptor(device, id, oi, file->fd, callback, data, file->whole_file);
  }
  if (ret != 0) {
    tarvo::local_file_abandon(file);
    return ret;
  }
  return tarvo::local_file_commit(file) == 0 ? 0 : create_failed(device);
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
  // A small new file is made while the device prepares the object, where that worked before.
  DeviceExtension *ext = extension_of(device);
  tarvo::LocalFile file;
  if (tarvo::local_file_open(&file, path, oi->ObjectCompressedSize <= kGatherLimit,
                             ext != nullptr ? &ext->placement : nullptr) != 0)
    return create_failed(device);
  return fetch_to_file(device, id, oi, &file, callback, data);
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
