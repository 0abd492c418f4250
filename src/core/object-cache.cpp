// The object and metadata cache of an open device: the handles and ObjectInfo of every object
// (params->handles, params->objectinfo) and, where the device delivers its whole property list,
// every object property (params->props, kept by the PTP layer). Also the property accessors and
// setters every other part of the library reads and writes single properties through.
//
// Looking an object up by handle is what listings, fetches and the folder code do for every
// object, so an opened device keeps a hash index from handle to the first cache element with
// that handle (ObjectIndex below).

#include <malloc.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "growable.h"
#include "handle-map.h"
#include "ptp.h"
#include "tarvo-internal.h"

// The handle index of an opened device: handle -> position of its first cache element, kept in
// step by the code here that edits the cache arrays. It remembers the arrays and count it
// describes and rebuilds itself when they differ (the PTP layer's own edits).
//
// A delete leaves a hole at the object's position instead of moving every later element down:
// the hole keeps its handle slot and a marked, empty ObjectInfo, and the index forgets the
// handle. Holes are closed, in one pass that keeps the order of the rest, by
// ensure_object_cache, which every walk over the arrays calls first.
struct ObjectIndex {
  tarvo::HandleMap first;  // handle -> position
  bool valid = false;
  uint32_t const *handler = nullptr;  // the state the index describes
  uint32_t n = 0;
  uint32_t holes = 0;       // deleted elements not yet closed
  bool duplicates = false;  // some handle is in the cache more than once
};

namespace tarvo {
namespace {

// A hole's ObjectInfo: no text, and format, storage, parent and sequence number all ones, which
// no described object has together with a missing name. (Its format is not 0: a hole is no
// object the device failed to describe.)
void mark_hole(PTPParams *params, PTPObjectInfo *oi) {
  ptp_free_cached_objectinfo(params, oi);
  memset(oi, 0, sizeof(*oi));
  oi->ObjectFormat = 0xFFFFu;
  oi->StorageID = 0xFFFFFFFFu;
  oi->ParentObject = 0xFFFFFFFFu;
  oi->SequenceNumber = 0xFFFFFFFFu;
}

bool is_hole(PTPObjectInfo const *oi) {
  return oi->Filename == nullptr && oi->Keywords == nullptr && oi->ObjectFormat == 0xFFFFu &&
         oi->StorageID == 0xFFFFFFFFu && oi->ParentObject == 0xFFFFFFFFu &&
         oi->SequenceNumber == 0xFFFFFFFFu;
}

bool describes(ObjectIndex const *index, PTPParams const *params) {
  return index->valid && index->handler == params->handles.Handler && index->n == params->handles.n;
}

bool rebuild(ObjectIndex *index, PTPParams const *params) {
  index->valid = false;
  uint32_t const n = params->handles.n;
  index->first.clear();
  index->duplicates = false;
  if (!index->first.reserve(n)) return false;
  for (uint32_t i = 0; i < n; i++) {
    if (index->holes != 0 && is_hole(&params->objectinfo[i])) continue;
    // The first position wins, as a scan from the start would find it.
    bool added = true;
    index->first.insert(params->handles.Handler[i], i, &added);
    if (!added) index->duplicates = true;
  }
  index->handler = params->handles.Handler;
  index->n = n;
  index->valid = true;
  return true;
}

ObjectIndex *index_of(PTPParams const *params) {
  DeviceExtension *ext = params_extension(params);
  return ext != nullptr ? ext->object_index : nullptr;
}

void invalidate(PTPParams const *params) {
  ObjectIndex *index = index_of(params);
  if (index != nullptr) index->valid = false;
}

// Closes the holes deletes left, keeping the order of the other elements.
void close_holes(PTPParams *params, ObjectIndex *index) {
  if (index == nullptr || index->holes == 0) return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < params->handles.n; i++) {
    if (is_hole(&params->objectinfo[i])) continue;
    if (kept != i) {
      params->handles.Handler[kept] = params->handles.Handler[i];
      params->objectinfo[kept] = params->objectinfo[i];
    }
    kept++;
  }
  params->handles.n = kept;
  index->holes = 0;
  if (kept == 0) {
    // As after the last object's removal: no cache arrays, so the next listing rebuilds.
    free(params->handles.Handler);
    params->handles.Handler = nullptr;
    free(params->objectinfo);
    params->objectinfo = nullptr;
  }
  index->valid = false;
  ptp_reset_cache_index(params);
}

long scan_for(PTPParams const *params, uint32_t handle) {
  for (uint32_t i = 0; i < params->handles.n; i++)
    if (params->handles.Handler[i] == handle) return static_cast<long>(i);
  return -1;
}

bool is_pointer_type(uint16_t datatype) {
  return datatype == PTP_DTC_STR || (datatype & PTP_DTC_ARRAY_MASK) != 0;
}

// An integer property value by its own data type; 0 for texts and arrays.
uint64_t integer_value(MTPProperties const *prop) {
  uint64_t v = 0;
  ptp_integer_value(&prop->propval, prop->datatype, &v);
  return v;
}

template <typename T>
bool reserve(T **array, size_t count) {
  return reserve_array(array, count);
}

// The name and keywords text of an object info that has none; one stored copy serves them all.
char *placeholder(PTPParams *params) {
  return ptp_store_text(params, "<null>");
}

void drop_cache(PTPParams *params) {
  free(params->handles.Handler);
  if (params->objectinfo != nullptr) {
    for (uint32_t i = 0; i < params->handles.n; i++)
      ptp_free_cached_objectinfo(params, &params->objectinfo[i]);
    free(params->objectinfo);
  }
  ptp_destroy_object_prop_list(params->props, params->nrofprops);
  params->handles.n = 0;
  params->handles.Handler = nullptr;
  params->objectinfo = nullptr;
  params->props = nullptr;
  params->nrofprops = 0;
  ptp_release_cache_texts(params);
  ptp_reset_cache_index(params);
  invalidate(params);
  if (ObjectIndex *index = index_of(params)) index->holes = 0;
}

// Fills the object cache from one whole-device property list. Returns false when the slow path
// has to run instead (the property cache then stays null).
bool get_all_metadata_fast(TARVO_mtpdevice_t *device) {
  PTPParams *params = params_of(device);
  MTPProperties *props = nullptr;
  int nrofprops = 0;

  // The whole-device list can take long on a full device.
  int const oldtimeout = device_usb_timeout(device);
  set_device_usb_timeout(device, 60000);
  int complete = 1;
  uint16_t const ret = ptp_mtp_getobjectproplist_all(params, &props, &nrofprops, &complete);
  set_device_usb_timeout(device, oldtimeout);

  if (ret == PTP_RC_MTP_Specification_By_Group_Unsupported) {
    add_ptp_error_to_errorstack(
        device, ret,
        "get_all_metadata_fast(): cannot retrieve all metadata for an object on this device.");
    return false;
  }
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "get_all_metadata_fast(): could not get proplist of all objects.");
    return false;
  }
  if (props == nullptr && nrofprops != 0) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "get_all_metadata_fast(): call to ptp_mtp_getobjectproplist() "
                            "returned inconsistent results.");
    return false;
  }
  if (ret == PTP_RC_OK && !complete) {
    // Objects whose properties were cut off would be missing from the cache, and a folder
    // holding them would look empty: walk the folders instead.
    ptp_destroy_object_prop_list(props, nrofprops);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "get_all_metadata_fast(): the property list of all objects was cut "
                            "short.");
    return false;
  }
  if (props == nullptr || nrofprops <= 0) {
    // Nothing delivered (a list cut short before its first element counts the same).
    ptp_destroy_object_prop_list(props, 0);
    return false;
  }

  // The texts came into the session's store, where the many equal ones (artists, albums,
  // genres) are kept once and the names of the object infos share the properties' copies; those
  // the store had no room for move there now, or stay on the heap.
  ptp_store_cache_texts(params, props, 0, nrofprops);

  // One object per run of equal handles; the first element always starts one, whatever its
  // handle.
  uint32_t objects = 0;
  for (int i = 0; i < nrofprops; i++)
    if (i == 0 || props[i].ObjectHandle != props[i - 1].ObjectHandle) objects++;

  uint32_t *handler = static_cast<uint32_t *>(tarvo::lib_calloc(objects, sizeof(uint32_t)));
  PTPObjectInfo *objectinfo =
      static_cast<PTPObjectInfo *>(tarvo::lib_calloc(objects, sizeof(PTPObjectInfo)));
  if (handler == nullptr || objectinfo == nullptr) {
    free(handler);
    free(objectinfo);
    ptp_destroy_object_prop_list(props, nrofprops);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "get_all_metadata_fast(): out of memory.");
    return false;
  }

  // An object whose run lacks its format, name, storage or parent is not described: it is kept
  // as an object the device failed to describe (format 0, where it was listed), which the
  // listings leave out, report and ask the device about again, rather than listed with made-up
  // fields.
  constexpr unsigned kDescribed = 15;
  unsigned seen = 0;
  uint32_t undescribed = 0;
  auto close_run = [&](long at) {
    if (at < 0) return;
    if (seen != kDescribed) {
      objectinfo[at].ObjectFormat = 0;
      undescribed++;
    }
    if (objectinfo[at].Filename == nullptr) objectinfo[at].Filename = placeholder(params);
  };
  long slot = -1;
  for (int i = 0; i < nrofprops; i++) {
    MTPProperties const *prop = &props[i];
    if (i == 0 || prop->ObjectHandle != props[i - 1].ObjectHandle) {
      close_run(slot);
      if (undescribed > 0) {
        char text[160];
        snprintf(text, sizeof text,
                 "get_all_metadata_fast(): the property list of all objects does not describe %u "
                 "objects whole.",
                 undescribed);
        add_error_to_errorstack(device, TARVO_ERROR_GENERAL, text);
      }
      seen = 0;
      slot++;
      handler[slot] = prop->ObjectHandle;
    }
    PTPObjectInfo *oi = &objectinfo[slot];
    switch (prop->property) {
      case PTP_OPC_StorageID:
        oi->StorageID = static_cast<uint32_t>(integer_value(prop));
        seen |= 1;
        break;
      case PTP_OPC_ObjectFormat:
        oi->ObjectFormat = static_cast<uint16_t>(integer_value(prop));
        seen |= 2;
        break;
      case PTP_OPC_ObjectSize:
        // The ObjectInfo field is 32 bits wide; the whole size stays in the property cache.
        oi->ObjectCompressedSize = static_cast<uint32_t>(integer_value(prop));
        break;
      case PTP_OPC_ObjectFileName:
        if (prop->datatype == PTP_DTC_STR && prop->propval.str != nullptr) {
          ptp_free_text(oi->Filename);
          oi->Filename = ptp_store_text(params, prop->propval.str);
          seen |= 4;
        }
        break;
      case PTP_OPC_ParentObject:
        oi->ParentObject = static_cast<uint32_t>(integer_value(prop));
        seen |= 8;
        break;
      default:
        break;
    }
  }
  close_run(slot);

  params->props = props;
  params->nrofprops = nrofprops;
  params->handles.Handler = handler;
  params->handles.n = objects;
  params->objectinfo = objectinfo;
  ptp_reset_cache_index(params);
  invalidate(params);
  return true;
}

// The build is done: the cache arrays give back their spare room. The handle index follows
// arrays that only moved.
void trim_cache(PTPParams *params) {
  ObjectIndex *index = index_of(params);
  bool const described = index != nullptr && describes(index, params);
  ptp_trim_cache(params);
  if (described) index->handler = params->handles.Handler;
}

struct FolderName {
  char const *name;
  uint32_t TARVO_mtpdevice_t::*field;
};

constexpr FolderName default_folders[] = {
    {"My Music", &TARVO_mtpdevice_t::default_music_folder},
    {"Music", &TARVO_mtpdevice_t::default_music_folder},
    {"My Playlists", &TARVO_mtpdevice_t::default_playlist_folder},
    {"Playlists", &TARVO_mtpdevice_t::default_playlist_folder},
    {"My Pictures", &TARVO_mtpdevice_t::default_picture_folder},
    {"Pictures", &TARVO_mtpdevice_t::default_picture_folder},
    {"My Video", &TARVO_mtpdevice_t::default_video_folder},
    {"Video", &TARVO_mtpdevice_t::default_video_folder},
    {"My Organizer", &TARVO_mtpdevice_t::default_organizer_folder},
    {"ZENcast", &TARVO_mtpdevice_t::default_zencast_folder},
    {"Datacasts", &TARVO_mtpdevice_t::default_zencast_folder},
    {"My Albums", &TARVO_mtpdevice_t::default_album_folder},
    {"Albums", &TARVO_mtpdevice_t::default_album_folder},
    {"Text", &TARVO_mtpdevice_t::default_text_folder},
    {"Texts", &TARVO_mtpdevice_t::default_text_folder},
};

// Compares ignoring the case of ASCII letters only, whatever the locale.
bool ascii_case_equal(char const *a, char const *b) {
  for (;; a++, b++) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

void normalise_and_find_folders(TARVO_mtpdevice_t *device) {
  PTPParams *params = params_of(device);
  for (uint32_t i = 0; i < params->handles.n; i++) {
    PTPObjectInfo *oi = &params->objectinfo[i];
    if (oi->Filename == nullptr) oi->Filename = placeholder(params);
    if (oi->Keywords == nullptr) oi->Keywords = placeholder(params);
    if (oi->ObjectFormat != PTP_OFC_Association || oi->ParentObject != 0) continue;
    if (device->storage != nullptr && oi->StorageID != device->storage->id) continue;
    if (oi->Filename == nullptr) continue;
    for (FolderName const &f : default_folders)
      if (ascii_case_equal(oi->Filename, f.name)) device->*f.field = params->handles.Handler[i];
  }
}

// The forms of GetObjectPropList the walk may use in place of GetObjectInfo. A form the device
// refuses outright is not asked for again.
struct ListForms {
  bool children_lists = false;  // one list per folder for the objects directly below it
  bool object_lists = false;    // one list per object
};

// One folder being walked: its new handles sit at [start, start + count) of the cache.
struct Frame {
  uint32_t start;
  uint32_t count;
  uint32_t next;
  uint32_t parent;  // the folder these handles were listed under
};

// Answers that say a device does not know a form of GetObjectPropList at all, as opposed to
// failing it for one object.
bool refuses_form(uint16_t ret) {
  return ret == PTP_RC_OperationNotSupported || ret == PTP_RC_ParameterNotSupported ||
         ret == PTP_RC_MTP_Specification_By_Depth_Unsupported ||
         ret == PTP_RC_MTP_Specification_By_Group_Unsupported;
}

// Fills an ObjectInfo from an object's property run the way the device's own ObjectInfo would
// read: a size of 4 GiB or more reads 0xFFFFFFFF. False when the run lacks one of the fields
// every ObjectInfo carries (storage, format, parent, name); the caller then asks for the
// ObjectInfo itself.
bool objectinfo_from_run(PTPParams *params, MTPProperties const *begin, MTPProperties const *end,
                         PTPObjectInfo *oi) {
  unsigned seen = 0;
  bool association_type = false;
  for (MTPProperties const *p = begin; p < end; ++p) {
    char const *text = p->datatype == PTP_DTC_STR ? p->propval.str : nullptr;
    switch (p->property) {
      case PTP_OPC_StorageID:
        oi->StorageID = static_cast<uint32_t>(integer_value(p));
        seen |= 1;
        break;
      case PTP_OPC_ObjectFormat:
        oi->ObjectFormat = static_cast<uint16_t>(integer_value(p));
        seen |= 2;
        break;
      case PTP_OPC_ParentObject:
        oi->ParentObject = static_cast<uint32_t>(integer_value(p));
        seen |= 4;
        break;
      case PTP_OPC_ObjectFileName:
        if (p->datatype != PTP_DTC_STR) break;
        ptp_free_text(oi->Filename);
        oi->Filename = ptp_store_text(params, text);
        // Out of memory the name comes with the object's own ObjectInfo.
        if (text == nullptr || oi->Filename != nullptr) seen |= 8;
        break;
      case PTP_OPC_ProtectionStatus:
        oi->ProtectionStatus = static_cast<uint16_t>(integer_value(p));
        break;
      case PTP_OPC_ObjectSize: {
        uint64_t const v = integer_value(p);
        oi->ObjectCompressedSize = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
        break;
      }
      case PTP_OPC_AssociationType:
        oi->AssociationType = static_cast<uint16_t>(integer_value(p));
        association_type = true;
        break;
      case PTP_OPC_AssociationDesc:
        oi->AssociationDesc = static_cast<uint32_t>(integer_value(p));
        break;
      case PTP_OPC_DateCreated:
        if (text != nullptr) oi->CaptureDate = ptp_unpack_PTPTIME(text);
        break;
      case PTP_OPC_DateModified:
        if (text != nullptr) oi->ModificationDate = ptp_unpack_PTPTIME(text);
        break;
      case PTP_OPC_Keywords:
        if (text == nullptr) break;
        ptp_free_text(oi->Keywords);
        oi->Keywords = ptp_store_text(params, text);
        break;
      default:
        break;
    }
  }
  // Devices leave AssociationType out of a folder's list; every folder's ObjectInfo carries
  // the generic folder type.
  if (!association_type && oi->ObjectFormat == PTP_OFC_Association) oi->AssociationType = 1;
  return seen == 15;
}

// Moves an object's property run to the end of the session's property cache. False when the
// cache cannot grow (the run is then destroyed: the object is served from the device later).
bool keep_run(PTPParams *params, MTPProperties *begin, MTPProperties *end) {
  size_t const k = static_cast<size_t>(end - begin);
  size_t const total = static_cast<size_t>(params->nrofprops) + k;
  if (k == 0) return true;
  if (total > INT32_MAX || !reserve(&params->props, total)) {
    for (MTPProperties *p = begin; p < end; ++p) ptp_destroy_object_prop(p);
    return false;
  }
  memcpy(params->props + params->nrofprops, begin, k * sizeof(MTPProperties));
  ptp_store_cache_texts(params, params->props, params->nrofprops, static_cast<int>(total));
  params->nrofprops = static_cast<int>(total);
  return true;
}

// The run of handle in a list sorted by handle: [*begin, *end), empty when absent.
void run_of(MTPProperties *props, int count, uint32_t handle, MTPProperties **begin,
            MTPProperties **end) {
  MTPProperties *lo = props;
  MTPProperties *hi = props + count;
  while (lo < hi) {
    MTPProperties *mid = lo + (hi - lo) / 2;
    if (mid->ObjectHandle < handle)
      lo = mid + 1;
    else
      hi = mid;
  }
  MTPProperties *e = lo;
  while (e < props + count && e->ObjectHandle == handle) ++e;
  *begin = lo;
  *end = e;
}

// Describes the objects at [f.start, f.start + f.count) from one property list of the folder's
// children. Sets described[i] for each object whose ObjectInfo it filled; the others are left
// for the per-object walk. False when the device refused the list.
bool describe_from_children_list(ListForms *forms, PTPParams *params, Frame const &f,
                                 Growable<uint8_t> *described) {
  MTPProperties *props = nullptr;
  int count = 0;
  int complete = 1;
  uint32_t const folder = f.parent == 0xFFFFFFFFu ? 0 : f.parent;
  uint16_t const ret =
      ptp_mtp_getobjectproplist_children(params, folder, &props, &count, &complete);
  if (ret != PTP_RC_OK) {
    if (refuses_form(ret)) forms->children_lists = false;
    return false;
  }
  if (props == nullptr || count <= 0) {
    ptp_destroy_object_prop_list(props, 0);
    // An empty answer for a folder that has objects describes none of them.
    return true;
  }
  // A list cut short may lack the tail of its last object: that object is asked for itself.
  uint32_t const cut = complete ? 0xFFFFFFFFu : props[count - 1].ObjectHandle;
  for (uint32_t k = 0; k < f.count; k++) {
    uint32_t const pos = f.start + k;
    uint32_t const handle = params->handles.Handler[pos];
    MTPProperties *begin = nullptr;
    MTPProperties *end = nullptr;
    run_of(props, count, handle, &begin, &end);
    if (begin == end || handle == cut) continue;
    PTPObjectInfo *oi = &params->objectinfo[pos];
    bool const whole = objectinfo_from_run(params, begin, end, oi);
    keep_run(params, begin, end);
    // The run now belongs to the cache (or is destroyed); its slots must not be freed again.
    for (MTPProperties *p = begin; p < end; ++p) p->datatype = PTP_DTC_UNDEF;
    if (whole) {
      (*described)[pos] = 1;
    } else {
      ptp_free_objectinfo(oi);
      memset(oi, 0, sizeof(*oi));
    }
  }
  ptp_destroy_object_prop_list(props, count);
  return true;
}

// Describes one object from its own property list in place of its ObjectInfo. False when the
// caller must read the ObjectInfo.
bool describe_from_object_list(ListForms *forms, PTPParams *params, uint32_t pos) {
  uint32_t const handle = params->handles.Handler[pos];
  MTPProperties *props = nullptr;
  int count = 0;
  int complete = 1;
  uint16_t const ret = ptp_mtp_getobjectproplist_checked(params, handle, &props, &count, &complete);
  if (ret != PTP_RC_OK) {
    if (refuses_form(ret)) forms->object_lists = false;
    return false;
  }
  if (props == nullptr || count <= 0 || !complete) {
    ptp_destroy_object_prop_list(props, count > 0 ? count : 0);
    return false;
  }
  MTPProperties *begin = nullptr;
  MTPProperties *end = nullptr;
  run_of(props, count, handle, &begin, &end);
  PTPObjectInfo *oi = &params->objectinfo[pos];
  bool const whole = begin != end && objectinfo_from_run(params, begin, end, oi);
  if (begin != end) {
    keep_run(params, begin, end);
    for (MTPProperties *p = begin; p < end; ++p) p->datatype = PTP_DTC_UNDEF;
  }
  ptp_destroy_object_prop_list(props, count);
  if (!whole) {
    ptp_free_objectinfo(oi);
    memset(oi, 0, sizeof(*oi));
  }
  return whole;
}

// Appends the handles below parent to the cache. Returns false when nothing was added.
// Remembers a folder whose children could not be read, so that the listings can try it again
// and say that it is missing. Out of memory only loses the second try.
void remember_unread_folder(TARVO_mtpdevice_t *device, uint32_t storageid, uint32_t parent) {
  DeviceExtension *ext = extension_of(device);
  if (ext == nullptr) return;
  uint64_t const key = static_cast<uint64_t>(storageid) << 32 | parent;
  for (size_t i = 0; i < ext->unread_folders_n; i++)
    if (ext->unread_folders[i] == key) return;
  void *grown =
      tarvo::lib_realloc(ext->unread_folders, (ext->unread_folders_n + 1) * sizeof(uint64_t));
  if (grown == nullptr) return;
  ext->unread_folders = static_cast<uint64_t *>(grown);
  ext->unread_folders[ext->unread_folders_n++] = key;
}

bool append_children(TARVO_mtpdevice_t *device, PTPParams *params, PTPObjectHandles *handles,
                     uint32_t storageid, uint32_t parent, Frame *frame) {
  PTPObjectHandles found = {0, nullptr};
  uint16_t const ret = ptp_getobjecthandles(params, storageid, 0, parent, &found);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "get_handles_recursively(): could not get object handles.");
    remember_unread_folder(device, storageid, parent);
    return false;
  }
  if (found.Handler == nullptr || found.n == 0) {
    free(found.Handler);
    return false;
  }
  uint32_t const m = handles->n;
  size_t const total = static_cast<size_t>(m) + found.n;
  if (total > UINT32_MAX || !reserve(&handles->Handler, total) ||
      !reserve(&params->objectinfo, total)) {
    free(found.Handler);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "get_handles_recursively(): out of memory.");
    return false;
  }
  memcpy(handles->Handler + m, found.Handler, found.n * sizeof(uint32_t));
  memset(params->objectinfo + m, 0, found.n * sizeof(PTPObjectInfo));
  handles->n = static_cast<uint32_t>(total);
  free(found.Handler);
  *frame = Frame{m, static_cast<uint32_t>(total - m), 0, parent};
  return true;
}

// Lists one folder's children into the cache and describes what a property list of the folder
// can describe. Returns false when nothing was added.
bool list_children(TARVO_mtpdevice_t *device, ListForms *forms, PTPParams *params,
                   PTPObjectHandles *handles, uint32_t storageid, uint32_t parent, Frame *frame,
                   Growable<uint8_t> *described) {
  if (!append_children(device, params, handles, storageid, parent, frame)) return false;
  if (!described->resize_zeroed(params->handles.n)) {
    // Without the marks every object is described on its own.
    forms->children_lists = false;
    return true;
  }
  if (forms->children_lists) describe_from_children_list(forms, params, *frame, described);
  return true;
}

}  // namespace
}  // namespace tarvo

using namespace tarvo;

ObjectIndex *new_object_index() {
  void *mem = tarvo::lib_malloc(sizeof(ObjectIndex));
  return mem != nullptr ? new (mem) ObjectIndex() : nullptr;
}

void free_object_index(ObjectIndex *index) {
  if (index == nullptr) return;
  index->~ObjectIndex();
  free(index);
}

void remove_object_from_cache(TARVO_mtpdevice_t *device, uint32_t object_id) {
  PTPParams *params = params_of(device);
  ObjectIndex *index = index_of(params);
  long const pos = find_object_index(device, object_id);
  bool const current = index != nullptr && describes(index, params);
  // A cache that holds some handle more than once is changed the slow way, every element of the
  // handle at once.
  if (pos < 0 || !current || index->duplicates || params->handles.n <= 1) {
    close_holes(params, index);
    ptp_remove_object_from_cache(params, object_id);
    invalidate(params);
    return;
  }
  index->first.erase(object_id);
  ptp_remove_object_props_from_cache(params, object_id);
  mark_hole(params, &params->objectinfo[pos]);
  index->holes++;
}

void reset_object_index(TARVO_mtpdevice_t *device) {
  if (device != nullptr && device->params != nullptr) invalidate(params_of(device));
}

long find_object_index(TARVO_mtpdevice_t *device, uint32_t object_id) {
  long const i = cached_object_index(device, object_id);
  return i >= 0 ? i : lazy_object_index(device, object_id);
}

long cached_object_index(TARVO_mtpdevice_t *device, uint32_t object_id) {
  if (device == nullptr || device->params == nullptr) return -1;
  PTPParams *params = params_of(device);
  if (params->handles.Handler == nullptr || params->handles.n == 0) return -1;
  ObjectIndex *index = index_of(params);
  if (index == nullptr) return scan_for(params, object_id);
  if (!describes(index, params) && !rebuild(index, params)) {
    close_holes(params, index);
    return scan_for(params, object_id);
  }
  uint32_t const *pos = index->first.find(object_id);
  if (pos == nullptr) return -1;
  // Cheap insurance against a change made behind the index's back.
  if (*pos < params->handles.n && params->handles.Handler[*pos] == object_id) return *pos;
  index->valid = false;
  close_holes(params, index);
  return scan_for(params, object_id);
}

PTPObjectInfo *find_object_info(TARVO_mtpdevice_t *device, uint32_t object_id) {
  long const i = find_object_index(device, object_id);
  return i < 0 ? nullptr : &params_of(device)->objectinfo[i];
}

using tarvo::Growable;

namespace {

// The forms of property list this device may be asked for in the walk: not those it refused
// earlier in the session.
ListForms list_forms_of(TARVO_mtpdevice_t *device) {
  ListForms forms;
  bool const lists = ptp_operation_issupported(params_of(device), PTP_OC_MTP_GetObjPropList) &&
                     (device_flags_of(device) & DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST) == 0;
  DeviceExtension const *ext = extension_of(device);
  forms.children_lists = lists && (ext == nullptr || !ext->children_lists_refused);
  forms.object_lists = lists && (ext == nullptr || !ext->object_lists_refused);
  return forms;
}

// What the walk learnt stays for the rest of the session.
void remember_forms(TARVO_mtpdevice_t *device, ListForms const &forms) {
  DeviceExtension *ext = extension_of(device);
  ListForms const could = list_forms_of(device);
  if (ext == nullptr) return;
  if (could.children_lists && !forms.children_lists) ext->children_lists_refused = 1;
  if (could.object_lists && !forms.object_lists) ext->object_lists_refused = 1;
}

void walk_folders(TARVO_mtpdevice_t *device, PTPParams *params, PTPObjectHandles *handles,
                  uint32_t storageid, uint32_t parent, ListForms *forms) {
  // Depth first with an explicit stack: a folder's contents follow all objects of the folder's
  // own level, and no device-made depth can exhaust the call stack. Folders already walked are
  // not walked again, which ends any cycle the device reports.
  HandleMap walked;  // folders whose children are listed already
  // 1 when the folder was new, 0 when it was walked already, -1 when memory ran out.
  auto walk_once = [&walked](uint32_t folder) {
    bool added = false;
    if (!walked.insert(folder, 0, &added)) return -1;
    return added ? 1 : 0;
  };

  Growable<Frame> stack;
  Growable<uint8_t> described;  // by cache position: 1 when a property list filled the ObjectInfo

  // Objects listed but not yet described keep the folder and storage they were listed in, so
  // that no folder looks emptier than it is.
  auto keep_listing_place = [&](Frame const &f) {
    for (uint32_t k = f.next; k < f.count; k++) {
      PTPObjectInfo *unread = &params->objectinfo[f.start + k];
      unread->ParentObject = f.parent == 0xFFFFFFFFu ? 0 : f.parent;
      if (storageid != 0xFFFFFFFFu) unread->StorageID = storageid;
    }
  };
  // Out of memory: the walk stops, and says that the cache is incomplete.
  auto give_up = [&](Frame const *pending) {
    if (pending != nullptr) keep_listing_place(*pending);
    for (size_t d = 0; d < stack.size(); d++) keep_listing_place(stack[d]);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "get_handles_recursively(): out of memory.");
  };

  Frame first;
  if (walk_once(parent) < 0) return give_up(nullptr);
  if (!list_children(device, forms, params, handles, storageid, parent, &first, &described)) return;
  if (!stack.push_back(first)) return give_up(&first);

  while (!stack.empty()) {
    Frame &top = stack.back();
    if (top.next == top.count) {
      stack.pop_back();
      continue;
    }
    uint32_t const idx = top.start + top.next++;
    PTPObjectInfo *oi = &params->objectinfo[idx];
    bool const listed = idx < described.size() && described[idx] != 0;
    uint16_t const ret =
        listed || (forms->object_lists && describe_from_object_list(forms, params, idx))
            ? PTP_RC_OK
            : ptp_getobjectinfo(params, handles->Handler[idx], oi);
    if (ret != PTP_RC_OK) {
      memset(oi, 0, sizeof(*oi));
      // The walk still knows where the object was listed. Keeping that keeps its folder from
      // looking empty (a sweep of empty folders would delete the object with it).
      oi->ParentObject = top.parent == 0xFFFFFFFFu ? 0 : top.parent;
      if (storageid != 0xFFFFFFFFu) oi->StorageID = storageid;
      add_error_to_errorstack(device, TARVO_ERROR_CONNECTING,
                              "Found a bad handle, trying to ignore it.");
      continue;
    }
    if (oi->ObjectFormat != PTP_OFC_Association) continue;
    int const added = walk_once(handles->Handler[idx]);
    if (added < 0) return give_up(nullptr);
    if (added == 0) continue;
    Frame child;
    if (!list_children(device, forms, params, handles, storageid, handles->Handler[idx], &child,
                       &described))
      continue;
    if (!stack.push_back(child)) return give_up(&child);
  }
}

}  // namespace

void get_handles_recursively(TARVO_mtpdevice_t *device, PTPParams *params,
                             PTPObjectHandles *handles, uint32_t storageid, uint32_t parent) {
  ListForms forms = list_forms_of(device);
  walk_folders(device, params, handles, storageid, parent, &forms);
  remember_forms(device, forms);
  ptp_reset_cache_index(params);
}

void flush_handles(TARVO_mtpdevice_t *device) {
  PTPParams *params = params_of(device);
  DeviceExtension *ext = extension_of(device);
  TARVO_error_t const *const newest = ext != nullptr ? ext->errorstack_tail : nullptr;
  if (ext != nullptr) {
    ext->cache_built = false;
    free(ext->unread_folders);
    ext->unread_folders = nullptr;
    ext->unread_folders_n = 0;
    ext->unread_retries = 0;
    ext->whole_list = false;
  }
  drop_cache(params);

  uint32_t const flags = device_flags_of(device);
  if (ptp_operation_issupported(params, PTP_OC_MTP_GetObjPropList) &&
      (flags & (DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST | DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL)) ==
          0) {
    bool const whole = get_all_metadata_fast(device);
    if (ext != nullptr) ext->whole_list = whole;
  }

  if (params->props == nullptr) {
    // Devices that list properties per folder or per object are walked with those lists in
    // place of one ObjectInfo per object; the cache comes out as the plain walk's would.
    ListForms forms = list_forms_of(device);
    if (device->storage != nullptr) {
      for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next)
        walk_folders(device, params, &params->handles, s->id, 0xFFFFFFFFu, &forms);
    } else {
      walk_folders(device, params, &params->handles, 0xFFFFFFFFu, 0xFFFFFFFFu, &forms);
    }
    remember_forms(device, forms);
    ptp_reset_cache_index(params);
    invalidate(params);
  }
  normalise_and_find_folders(device);
  trim_cache(params);
  // Every trouble leaves an entry; a build without one need not run again for an empty device.
  if (ext != nullptr) ext->cache_built = ext->errorstack_tail == newest;
}

namespace {

// Builds the cache where it is missing; holes left by deletes stay (lookups step over them).
void build_if_needed(TARVO_mtpdevice_t *device) {
  DeviceExtension *ext = extension_of(device);
  if (ext != nullptr && ext->lazy_partial) {
    // What a lazily opened device read so far makes way for the whole device.
    ext->lazy_partial = 0;
    flush_handles(device);
    return;
  }
  if (params_of(device)->handles.Handler == nullptr && (ext == nullptr || !ext->cache_built)) {
    flush_handles(device);
    report_unread_parts(device);
    return;
  }
  read_unread_parts(device);
  report_unread_parts(device);
}

}  // namespace

namespace {

// Rounds of asking again for what the cache could not read, per cache build.
constexpr unsigned kUnreadRetries = 3;

// Objects of the cache without an ObjectInfo.
uint32_t count_unread_objects(PTPParams const *params) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < params->handles.n; i++) n += object_unread(&params->objectinfo[i]);
  return n;
}

}  // namespace

void read_unread_parts(TARVO_mtpdevice_t *device) {
  DeviceExtension *ext = extension_of(device);
  PTPParams *params = params_of(device);
  if (ext == nullptr || params->handles.Handler == nullptr) return;
  if (ext->unread_folders_n == 0 && count_unread_objects(params) == 0) return;
  // A device that keeps failing the same parts is not asked forever.
  if (ext->unread_retries >= kUnreadRetries) return;
  ext->unread_retries++;

  // Objects first: one that turns out to be a folder has its children read below.
  for (uint32_t i = 0; i < params->handles.n; i++) {
    if (!object_unread(&params->objectinfo[i])) continue;
    PTPObjectInfo oi;
    memset(&oi, 0, sizeof oi);
    if (ptp_getobjectinfo(params, params->handles.Handler[i], &oi) != PTP_RC_OK ||
        object_unread(&oi)) {
      ptp_free_objectinfo(&oi);
      continue;
    }
    if (oi.Filename == nullptr) oi.Filename = placeholder(params);
    if (oi.Keywords == nullptr) oi.Keywords = placeholder(params);
    ptp_free_objectinfo(&params->objectinfo[i]);
    params->objectinfo[i] = oi;
    // A whole-device list holds the folder's children already; a walk never read them.
    if (oi.ObjectFormat == PTP_OFC_Association && !ext->whole_list)
      remember_unread_folder(device, oi.StorageID, params->handles.Handler[i]);
  }
  uint64_t *folders = ext->unread_folders;
  size_t const n = ext->unread_folders_n;
  ext->unread_folders = nullptr;
  ext->unread_folders_n = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t const storage = static_cast<uint32_t>(folders[i] >> 32);
    uint32_t const folder = static_cast<uint32_t>(folders[i]);
    get_handles_recursively(device, params, &params->handles, storage, folder);
  }
  free(folders);
  for (uint32_t i = 0; i < params->handles.n; i++) {
    PTPObjectInfo *oi = &params->objectinfo[i];
    if (oi->Filename == nullptr) oi->Filename = placeholder(params);
    if (oi->Keywords == nullptr) oi->Keywords = placeholder(params);
  }
  ptp_reset_cache_index(params);
  invalidate(params);
}

void report_unread_parts(TARVO_mtpdevice_t *device) {
  DeviceExtension const *ext = extension_of(device);
  PTPParams const *params = params_of(device);
  uint32_t const objects = count_unread_objects(params);
  size_t const folders = ext != nullptr ? ext->unread_folders_n : 0;
  if (objects == 0 && folders == 0) return;
  char text[200];
  snprintf(text, sizeof text,
           "The object cache could not read every part of the device: %u objects and %zu folders "
           "are left out of this listing.",
           objects, folders);
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL, text);
}

void ensure_object_cache(TARVO_mtpdevice_t *device) {
  close_holes(params_of(device), index_of(params_of(device)));
  build_if_needed(device);
}

void add_object_to_cache(TARVO_mtpdevice_t *device, uint32_t object_id) {
  PTPParams *params = params_of(device);
  // A device whose objects are files by name answers a new object of a name it holds with that
  // object's handle: the object is read again, never listed twice.
  if (cached_object_index(device, object_id) >= 0) {
    update_metadata_cache(device, object_id);
    return;
  }
  ObjectIndex *index = index_of(params);
  bool const current = index != nullptr && describes(index, params);
  uint32_t const before = params->handles.n;
  uint16_t const ret = ptp_add_object_to_cache(params, object_id);
  if (ret != PTP_RC_OK)
    add_ptp_error_to_errorstack(device, ret, "add_object_to_cache(): couldn't add object to cache");
  if (index == nullptr) return;
  // An append keeps every earlier answer.
  bool added = true;
  if (current && params->handles.n == before + 1 &&
      index->first.insert(object_id, before, &added)) {
    if (!added) index->duplicates = true;
    index->handler = params->handles.Handler;
    index->n = params->handles.n;
  } else {
    index->valid = false;
  }
}

void update_metadata_cache(TARVO_mtpdevice_t *device, uint32_t object_id) {
  PTPParams *params = params_of(device);
  close_holes(params, index_of(params));
  ptp_remove_object_from_cache(params, object_id);
  invalidate(params);
  add_object_to_cache(device, object_id);
}

char *get_string_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id) {
  if (device == nullptr || object_id == 0) return nullptr;
  PTPParams *params = params_of(device);
  MTPProperties const *prop = ptp_find_object_prop_in_cache(params, object_id, attribute_id);
  if (prop != nullptr) {
    if (prop->datatype != PTP_DTC_STR || prop->propval.str == nullptr) return nullptr;
    char *copy = tarvo::lib_strdup(prop->propval.str);
    if (copy == nullptr)
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                              "get_string_from_object(): out of memory.");
    return copy;
  }
  PTPPropertyValue value;
  memset(&value, 0, sizeof(value));
  uint16_t const ret =
      ptp_mtp_getobjectpropvalue(params, object_id, attribute_id, &value, PTP_DTC_STR);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "get_string_from_object(): could not get object string.");
    return nullptr;
  }
  return value.str;  // already a malloc'ed copy, or null when the device sent none
}

namespace {

// Reads an integer property of the given width: from the cache, else from the device.
template <typename T>
T get_integer(TARVO_mtpdevice_t *device, uint32_t object_id, uint16_t attribute_id, T value_default,
              uint16_t datatype, char const *message) {
  if (device == nullptr) return value_default;
  PTPParams *params = params_of(device);
  MTPProperties const *prop = ptp_find_object_prop_in_cache(params, object_id, attribute_id);
  if (prop != nullptr) {
    // A text or array where a number belongs holds a pointer, not a value. Numbers are read
    // by their own width, so a narrower value never brings in stray upper bytes.
    if (is_pointer_type(prop->datatype)) return value_default;
    return static_cast<T>(integer_value(prop));
  }
  PTPPropertyValue value;
  memset(&value, 0, sizeof(value));
  uint16_t const ret =
      ptp_mtp_getobjectpropvalue(params, object_id, attribute_id, &value, datatype);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, message);
    return value_default;
  }
  switch (sizeof(T)) {
    case 2:
      return static_cast<T>(value.u16);
    case 4:
      return static_cast<T>(value.u32);
    default:
      return static_cast<T>(value.u64);
  }
}

int set_value(TARVO_mtpdevice_t *device, uint32_t object_id, uint16_t attribute_id,
              PTPPropertyValue *value, uint16_t datatype, char const *unsupported,
              char const *refused) {
  PTPParams *params = params_of(device);
  if (!ptp_operation_issupported(params, PTP_OC_MTP_SetObjectPropValue)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, unsupported);
    return -1;
  }
  uint16_t const ret = ptp_mtp_setobjectpropvalue(params, object_id, attribute_id, value, datatype);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, refused);
    return -1;
  }
  return 0;
}

}  // namespace

uint64_t get_u64_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint64_t const value_default) {
  return get_integer<uint64_t>(
      device, object_id, attribute_id, value_default, PTP_DTC_UINT64,
      "get_u64_from_object(): could not get unsigned 64bit integer from object.");
}

uint32_t get_u32_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint32_t const value_default) {
  return get_integer<uint32_t>(
      device, object_id, attribute_id, value_default, PTP_DTC_UINT32,
      "get_u32_from_object(): could not get unsigned 32bit integer from object.");
}

uint16_t get_u16_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint16_t const value_default) {
  return get_integer<uint16_t>(
      device, object_id, attribute_id, value_default, PTP_DTC_UINT16,
      "get_u16_from_object(): could not get unsigned 16bit integer from object.");
}

int set_object_string(TARVO_mtpdevice_t *device, uint32_t const object_id,
                      uint16_t const attribute_id, char const *const string) {
  if (device == nullptr || string == nullptr) return -1;
  PTPPropertyValue value;
  memset(&value, 0, sizeof(value));
  value.str = const_cast<char *>(string);
  return set_value(device, object_id, attribute_id, &value, PTP_DTC_STR,
                   "set_object_string(): could not set object string: "
                   "PTP_OC_MTP_SetObjectPropValue not supported.",
                   "set_object_string(): could not set object string.");
}

int set_object_u32(TARVO_mtpdevice_t *device, uint32_t const object_id, uint16_t const attribute_id,
                   uint32_t const value) {
  if (device == nullptr) return -1;
  PTPPropertyValue v;
  memset(&v, 0, sizeof(v));
  v.u32 = value;
  return set_value(device, object_id, attribute_id, &v, PTP_DTC_UINT32,
                   "set_object_u32(): could not set unsigned 32bit integer property: "
                   "PTP_OC_MTP_SetObjectPropValue not supported.",
                   "set_object_u32(): could not set unsigned 32bit integer property.");
}

int set_object_u16(TARVO_mtpdevice_t *device, uint32_t const object_id, uint16_t const attribute_id,
                   uint16_t const value) {
  if (device == nullptr) return -1;
  PTPPropertyValue v;
  memset(&v, 0, sizeof(v));
  v.u16 = value;
  return set_value(device, object_id, attribute_id, &v, PTP_DTC_UINT16,
                   "set_object_u16(): could not set unsigned 16bit integer property: "
                   "PTP_OC_MTP_SetObjectPropValue not supported.",
                   "set_object_u16(): could not set unsigned 16bit integer property.");
}

namespace {

// Appends handles that the cache does not hold yet; [*start, *start + *count) are the new ones.
bool append_unseen(TARVO_mtpdevice_t *device, PTPParams *params, PTPObjectHandles const &found,
                   uint32_t *start, uint32_t *count) {
  uint32_t const m = params->handles.n;
  size_t const total = static_cast<size_t>(m) + found.n;
  if (total > UINT32_MAX || !reserve(&params->handles.Handler, total) ||
      !reserve(&params->objectinfo, total))
    return false;
  uint32_t added = 0;
  for (uint32_t k = 0; k < found.n; k++) {
    uint32_t const h = found.Handler[k];
    if (cached_object_index(device, h) >= 0) continue;
    bool repeated = false;  // a device that lists one handle twice
    for (uint32_t j = m; j < m + added && !repeated; j++)
      repeated = params->handles.Handler[j] == h;
    if (repeated) continue;
    params->handles.Handler[m + added] = h;
    memset(&params->objectinfo[m + added], 0, sizeof(PTPObjectInfo));
    added++;
  }
  params->handles.n = m + added;
  *start = m;
  *count = added;
  return true;
}

// Takes the object at pos out of the cache arrays (it is among the newest, so order is kept).
void drop_position(PTPParams *params, uint32_t pos) {
  ptp_free_objectinfo(&params->objectinfo[pos]);
  uint32_t const n = params->handles.n;
  memmove(&params->handles.Handler[pos], &params->handles.Handler[pos + 1],
          (n - pos - 1) * sizeof(uint32_t));
  memmove(&params->objectinfo[pos], &params->objectinfo[pos + 1],
          (n - pos - 1) * sizeof(PTPObjectInfo));
  params->handles.n = n - 1;
}

}  // namespace

int read_folder_into_cache(TARVO_mtpdevice_t *device, uint32_t storageid, uint32_t parent) {
  PTPParams *params = params_of(device);
  PTPObjectHandles found = {0, nullptr};
  uint16_t ret =
      ptp_getobjecthandles(params, storageid, 0, parent == 0 ? 0xFFFFFFFFu : parent, &found);
  if (ret != PTP_RC_OK) {
    free(found.Handler);
    add_ptp_error_to_errorstack(device, ret,
                                "TARVO_Get_Folder_Contents(): could not get object handles.");
    return -1;
  }
  uint32_t start = 0;
  uint32_t count = 0;
  bool const appended = append_unseen(device, params, found, &start, &count);
  free(found.Handler);
  if (!appended) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Get_Folder_Contents(): out of memory.");
    return -1;
  }
  invalidate(params);
  if (count == 0) return 0;

  DeviceExtension *ext = extension_of(device);
  ListForms forms = list_forms_of(device);
  Growable<uint8_t> described;
  if (!described.resize_zeroed(params->handles.n)) forms.children_lists = false;
  if (forms.children_lists)
    describe_from_children_list(&forms, params, Frame{start, count, 0, parent}, &described);

  int result = 0;
  for (uint32_t pos = start; pos < params->handles.n;) {
    PTPObjectInfo *oi = &params->objectinfo[pos];
    bool const listed = pos < described.size() && described[pos] != 0;
    ret = listed || (forms.object_lists && describe_from_object_list(&forms, params, pos))
              ? PTP_RC_OK
              : ptp_getobjectinfo(params, params->handles.Handler[pos], oi);
    if (ret != PTP_RC_OK) {
      // Not listed with made-up fields: the folder is read again by the next call.
      add_ptp_error_to_errorstack(device, ret,
                                  "TARVO_Get_Folder_Contents(): could not get object info.");
      drop_position(params, pos);
      if (pos < described.size())
        memmove(&described[pos], &described[pos + 1], described.size() - pos - 1);
      result = -1;
      continue;
    }
    if (oi->Filename == nullptr) oi->Filename = placeholder(params);
    if (oi->Keywords == nullptr) oi->Keywords = placeholder(params);
    pos++;
  }
  if (ext != nullptr) {
    ext->children_lists_refused = ext->children_lists_refused || !forms.children_lists;
    ext->object_lists_refused = ext->object_lists_refused || !forms.object_lists;
  }
  ptp_reset_cache_index(params);
  invalidate(params);
  return result;
}

long lazy_object_index(TARVO_mtpdevice_t *device, uint32_t object_id) {
  DeviceExtension *ext = extension_of(device);
  if (ext == nullptr || !ext->lazy_partial || object_id == 0 || object_id == 0xFFFFFFFFu) return -1;
  PTPParams *params = params_of(device);
  PTPObjectInfo oi;
  memset(&oi, 0, sizeof(oi));
  // A question about an object the device does not have is answered as for a full cache: the
  // object is not there, and nothing goes to the error stack. A device that fails to answer
  // says nothing about the object, and that is a failure.
  uint16_t const ret = ptp_getobjectinfo(params, object_id, &oi);
  if (ret != PTP_RC_OK) {
    ptp_free_objectinfo(&oi);
    if (ret != PTP_RC_InvalidObjectHandle)
      add_ptp_error_to_errorstack(device, ret,
                                  "lazy_object_index(): could not read the object's information.");
    return -1;
  }
  uint32_t const n = params->handles.n;
  if (!reserve(&params->handles.Handler, static_cast<size_t>(n) + 1) ||
      !reserve(&params->objectinfo, static_cast<size_t>(n) + 1)) {
    ptp_free_objectinfo(&oi);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "lazy_object_index(): out of memory.");
    return -1;
  }
  if (oi.Filename == nullptr) oi.Filename = placeholder(params);
  if (oi.Keywords == nullptr) oi.Keywords = placeholder(params);
  params->handles.Handler[n] = object_id;
  params->objectinfo[n] = oi;
  params->handles.n = n + 1;
  ptp_reset_cache_index(params);
  invalidate(params);
  return n;
}

void find_default_folders(TARVO_mtpdevice_t *device) {
  normalise_and_find_folders(device);
}

void prepare_object_lookup(TARVO_mtpdevice_t *device) {
  DeviceExtension *ext = extension_of(device);
  if (ext != nullptr && ext->lazy_partial) return;
  build_if_needed(device);
}
