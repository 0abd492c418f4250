// The object cache of an open device: how it is built (one whole-device property list, or a walk
// of the folders with the lists a device gives for a folder's children or for one object, or
// folder by folder on a device opened lazily), how it follows the changes the library makes, and
// the lookups every other part of the library reads it through. The arrays themselves, their
// indexes and their texts are the store's (cache-store.h).

#include "object-cache.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <new>

#include "cache-store.h"
#include "events.h"
#include "growable.h"
#include "handle-map.h"
#include "name-index.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "errorstack.h"
#include "device-link.h"

using tarvo::CacheStore;
using tarvo::Growable;
using tarvo::HandleMap;
using tarvo::NameIndex;

struct ObjectCache {
  explicit ObjectCache(PTPParams *params) : store(params) {}

  CacheStore store;
  // The cache was built without trouble: an empty cache then means an empty device, not a cache
  // still to build.
  bool built = false;
  // The cache was built from one list of every object's properties: every object the device has
  // is in it, also the children of a folder whose own description was missing.
  bool whole_list = false;
  // Opened lazily and not read whole: the cache holds what was asked for, and read_folders are
  // the folders read whole (storage << 32 | folder, 0 the root).
  bool lazy = false;
  Growable<uint64_t> read_folders;
  // Forms of property list the device refused during this session.
  bool children_lists_refused = false;
  bool object_lists_refused = false;
  // Folders whose children the build could not read (storage << 32 | folder, 0xFFFFFFFF the
  // root), and how many times the listings asked for the unread parts again. Objects whose info
  // could not be read are the cache elements of format 0.
  Growable<uint64_t> unread_folders;
  unsigned unread_retries = 0;
  // Read stamps: every read of objects into the cache takes the next value of clock. Objects
  // read on their own keep their stamp in stamps; the others have the build's.
  uint32_t clock = 0;
  uint32_t build_stamp = 0;
  HandleMap stamps;
  // Folders that events added, whose contents the cache has not read yet (storage << 32 |
  // folder).
  Growable<uint64_t> added_folders;
  // On a device opened lazily: objects that events named and the cache has not read, since the
  // folder they are in may not have been read yet; looked at when a folder read before is asked
  // for again.
  Growable<uint32_t> announced;
  // Folders the device made since the cache was built (copies) whose contents the next walk
  // over the cache reads (storage << 32 | folder).
  Growable<uint64_t> new_folders;
  // On a device opened lazily: the names of the children of folders asked about by name.
  NameIndex names;
  // Objects this library sent whole, and their sizes (an index into sent_sizes): the device
  // took that many bytes, so their size needs no question.
  HandleMap sent;
  Growable<uint64_t> sent_sizes;
  // Objects renamed whose new state is read from the device before the cache is next read
  // (settle_renames), so that a run of renames costs one request each.
  Growable<uint32_t> renamed;
  bool settling = false;
};

ObjectCache *new_object_cache(PTPParams *params) {
  void *mem = tarvo::lib_malloc(sizeof(ObjectCache));
  return mem != nullptr ? new (mem) ObjectCache(params) : nullptr;
}

void free_object_cache(ObjectCache *cache) {
  if (cache == nullptr) return;
  cache->~ObjectCache();
  free(cache);
}

namespace {

ObjectCache *cache_of(TARVO_mtpdevice_t const *device) {
  DeviceExtension const *ext = extension_of(device);
  return ext != nullptr ? ext->cache : nullptr;
}

uint64_t folder_key(uint32_t storage, uint32_t folder) {
  return static_cast<uint64_t>(storage) << 32 | folder;
}

bool listed(Growable<uint64_t> const &keys, uint64_t key) {
  for (size_t i = 0; i < keys.size(); i++)
    if (keys[i] == key) return true;
  return false;
}

// A new read stamp, later than every one before.
uint32_t next_stamp(ObjectCache *cache) {
  return ++cache->clock;
}

// Empties the cache and what it knew of how it was built (a device opened lazily keeps the
// folders it read whole).
void forget_what_was_read(ObjectCache *cache) {
  cache->store.clear();
  cache->built = false;
  cache->whole_list = false;
  cache->unread_folders.release();
  cache->unread_retries = 0;
  cache->added_folders.release();
  cache->new_folders.release();
  cache->announced.release();
  cache->stamps.clear();
  cache->names.clear();
  cache->renamed.release();
  cache->sent.clear();
  cache->sent_sizes.release();
}

// Gives an object read on its own its stamp. Out of memory it keeps the build's, which is older:
// an event about it is then followed once more than it needs to be.
void stamp_object(ObjectCache *cache, uint32_t handle, uint32_t stamp) {
  if (!cache->stamps.assign(handle, stamp)) cache->stamps.erase(handle);
}

// An integer property value by its own data type; 0 for texts and arrays.
uint64_t integer_value(MTPProperties const *prop) {
  uint64_t v = 0;
  ptp_integer_value(&prop->propval, prop->datatype, &v);
  return v;
}

// Frees a list whose texts may be the store's.
void drop_list(CacheStore *store, MTPProperties *props, int count) {
  if (props == nullptr) return;
  for (int i = 0; i < count; i++) store->free_value(&props[i]);
  free(props);
}

// Gives an info the name and keywords texts every cached object has.
void give_texts(CacheStore *store, PTPObjectInfo *oi) {
  if (oi->Filename == nullptr) oi->Filename = store->placeholder();
  if (oi->Keywords == nullptr) oi->Keywords = store->placeholder();
}

// ---- the whole-device property list ----

// One object per run of equal handles; the first element always starts one, whatever its
// handle.
uint32_t count_objects(MTPProperties const *props, int nrofprops) {
  uint32_t objects = 0;
  for (int i = 0; i < nrofprops; i++)
    if (i == 0 || props[i].ObjectHandle != props[i - 1].ObjectHandle) objects++;
  return objects;
}

// Fills the handles and infos of the objects of a whole-device list. An object whose run lacks
// its format, name, storage or parent is not described: it is kept as an object the device
// failed to describe (format 0, where it was listed), which the listings leave out, report and
// ask the device about again, rather than listed with made-up fields.
void describe_whole_list(TARVO_mtpdevice_t *device, CacheStore *store, MTPProperties const *props,
                         int nrofprops, uint32_t *handler, PTPObjectInfo *objectinfo) {
  constexpr unsigned kDescribed = 15;
  unsigned seen = 0;
  uint32_t undescribed = 0;
  auto close_run = [&](long at) {
    if (at < 0) return;
    if (seen != kDescribed) {
      objectinfo[at].ObjectFormat = 0;
      undescribed++;
    }
    if (objectinfo[at].Filename == nullptr) objectinfo[at].Filename = store->placeholder();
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
          store->free_text(&oi->Filename);
          // The list's text is the store's: the name shares it.
          oi->Filename = store->keep(prop->propval.str);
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
}

// Reads the whole-device property list; false with the reason on the error stack when the walk
// has to run instead. The list's texts go straight into the store, where the many equal ones
// (artists, albums, genres) are kept once.
bool read_whole_list(TARVO_mtpdevice_t *device, CacheStore *store, MTPProperties **props,
                     int *nrofprops) {
  PTPParams *params = params_of(device);
  // The whole-device list can take long on a full device.
  int const oldtimeout = device_usb_timeout(device);
  set_device_usb_timeout(device, 60000);
  int complete = 1;
  uint16_t const ret =
      ptp_mtp_getobjectproplist_all(params, props, nrofprops, &complete, store->text_sink());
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
  if (*props == nullptr && *nrofprops != 0) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "get_all_metadata_fast(): call to ptp_mtp_getobjectproplist() "
                            "returned inconsistent results.");
    return false;
  }
  if (!complete) {
    // Objects whose properties were cut off would be missing from the cache, and a folder
    // holding them would look empty: walk the folders instead.
    drop_list(store, *props, *nrofprops);
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "get_all_metadata_fast(): the property list of all objects was cut "
                            "short.");
    return false;
  }
  if (*props == nullptr || *nrofprops <= 0) {
    // Nothing delivered (a list cut short before its first element counts the same).
    drop_list(store, *props, 0);
    return false;
  }
  return true;
}

// Fills the cache from one whole-device property list. Returns false when the walk has to run
// instead (the cache then stays empty).
bool get_all_metadata_fast(TARVO_mtpdevice_t *device, CacheStore *store) {
  MTPProperties *props = nullptr;
  int nrofprops = 0;
  if (!read_whole_list(device, store, &props, &nrofprops)) return false;
  uint32_t const objects = count_objects(props, nrofprops);
  uint32_t *handler = static_cast<uint32_t *>(tarvo::lib_calloc(objects, sizeof(uint32_t)));
  PTPObjectInfo *objectinfo =
      static_cast<PTPObjectInfo *>(tarvo::lib_calloc(objects, sizeof(PTPObjectInfo)));
  if (handler == nullptr || objectinfo == nullptr) {
    free(handler);
    free(objectinfo);
    drop_list(store, props, nrofprops);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "get_all_metadata_fast(): out of memory.");
    return false;
  }
  describe_whole_list(device, store, props, nrofprops, handler, objectinfo);
  store->install(props, nrofprops, handler, objectinfo, objects);
  return true;
}

// ---- walking the folders ----

// The forms of GetObjectPropList the walk may use in place of GetObjectInfo. A form the device
// refuses outright is not asked for again.
struct ListForms {
  bool children_lists = false;  // one list per folder for the objects directly below it
  bool object_lists = false;    // one list per object
};

// The forms of property list this device may be asked for in the walk: not those it refused
// earlier in the session.
ListForms list_forms_of(TARVO_mtpdevice_t *device, ObjectCache const *cache) {
  ListForms forms;
  bool const lists = ptp_operation_issupported(params_of(device), PTP_OC_MTP_GetObjPropList) &&
                     (device_flags_of(device) & DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST) == 0;
  forms.children_lists = lists && !cache->children_lists_refused;
  forms.object_lists = lists && !cache->object_lists_refused;
  return forms;
}

// What a walk learnt stays for the rest of the session.
void remember_forms(TARVO_mtpdevice_t *device, ObjectCache *cache, ListForms const &forms) {
  ListForms const could = list_forms_of(device, cache);
  if (could.children_lists && !forms.children_lists) cache->children_lists_refused = true;
  if (could.object_lists && !forms.object_lists) cache->object_lists_refused = true;
}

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
bool objectinfo_from_run(CacheStore *store, MTPProperties const *begin, MTPProperties const *end,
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
        store->free_text(&oi->Filename);
        oi->Filename = store->keep(text);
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
      // The dates stay in the run, which the property cache keeps, and are read from there
      // when asked for: reading every object's at the walk would cost a look at the local time
      // zone each, for dates most listings never show.
      case PTP_OPC_Keywords:
        if (text == nullptr) break;
        store->free_text(&oi->Keywords);
        oi->Keywords = store->keep(text);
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

// Describes the object at pos from its run of a received list and moves the run into the
// property cache (or destroys it, out of memory: the object is then served from the device
// later). True when the run described the object whole; else its info is left empty.
bool take_run(CacheStore *store, uint32_t pos, MTPProperties *begin, MTPProperties *end) {
  PTPObjectInfo *oi = store->info(pos);
  bool const whole = objectinfo_from_run(store, begin, end, oi);
  store->append_run(begin, static_cast<size_t>(end - begin));
  // The run now belongs to the cache (or is destroyed); its slots must not be freed again.
  for (MTPProperties *p = begin; p < end; ++p) p->datatype = PTP_DTC_UNDEF;
  if (!whole) {
    store->free_info(oi);
    memset(oi, 0, sizeof(*oi));
  }
  return whole;
}

// An answer to the list of a folder's children that holds none of the objects the folder's
// handle list named: the device answers that form with nothing of use (umtp-responder gives
// the folder's own properties, or nothing), and it is not asked for again in this session.
// Only a folder with children teaches that: the empty answer of an empty folder is true, and
// such a folder is never asked (its handle list is empty).
void learn_children_lists_describe_nothing(ListForms *forms, uint32_t children) {
  if (children > 0) forms->children_lists = false;
}

// Describes the objects at [f.start, f.start + f.count) from one property list of the folder's
// children. Sets described[i] for each object whose ObjectInfo it filled; the others are left
// for the per-object walk. False when the device refused the list.
bool describe_from_children_list(ListForms *forms, PTPParams *params, CacheStore *store,
                                 Frame const &f, Growable<uint8_t> *described) {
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
    learn_children_lists_describe_nothing(forms, f.count);
    return true;
  }
  // A list cut short may lack the tail of its last object: that object is asked for itself.
  uint32_t const cut = complete ? 0xFFFFFFFFu : props[count - 1].ObjectHandle;
  uint32_t listed = 0;
  for (uint32_t k = 0; k < f.count; k++) {
    uint32_t const pos = f.start + k;
    uint32_t const handle = store->handle(pos);
    MTPProperties *begin = nullptr;
    MTPProperties *end = nullptr;
    run_of(props, count, handle, &begin, &end);
    if (begin == end) continue;
    listed++;
    if (handle == cut) continue;
    if (take_run(store, pos, begin, end)) (*described)[pos] = 1;
  }
  ptp_destroy_object_prop_list(props, count);
  if (listed == 0) learn_children_lists_describe_nothing(forms, f.count);
  return true;
}

// Describes one object from its own property list in place of its ObjectInfo. False when the
// caller must read the ObjectInfo.
bool describe_from_object_list(ListForms *forms, PTPParams *params, CacheStore *store,
                               uint32_t pos) {
  uint32_t const handle = store->handle(pos);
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
  bool const whole = begin != end && take_run(store, pos, begin, end);
  ptp_destroy_object_prop_list(props, count);
  return whole;
}

// Remembers a folder whose children could not be read, so that the listings can try it again
// and say that it is missing. Out of memory only loses the second try.
void remember_unread_folder(ObjectCache *cache, uint32_t storageid, uint32_t parent) {
  uint64_t const key = folder_key(storageid, parent);
  if (!listed(cache->unread_folders, key)) cache->unread_folders.push_back(key);
}

// True when the cache build (nor its second try) could not list the folder's children (0 the
// root): the cache holds none of them, or not all.
bool folder_left_unread(ObjectCache const *cache, uint32_t storage, uint32_t folder) {
  uint32_t const listed_as = folder == 0 ? 0xFFFFFFFFu : folder;
  for (size_t i = 0; i < cache->unread_folders.size(); i++) {
    uint32_t const in_storage = static_cast<uint32_t>(cache->unread_folders[i] >> 32);
    if (static_cast<uint32_t>(cache->unread_folders[i]) == listed_as &&
        (in_storage == storage || in_storage == 0xFFFFFFFFu))
      return true;
  }
  return false;
}

// Appends the handles below parent to the cache. Returns false when nothing was added.
bool append_children(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t storageid,
                     uint32_t parent, Frame *frame) {
  PTPObjectHandles found = {0, nullptr};
  uint16_t const ret = ptp_getobjecthandles(params_of(device), storageid, 0, parent, &found);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "get_handles_recursively(): could not get object handles.");
    remember_unread_folder(cache, storageid, parent);
    return false;
  }
  if (found.Handler == nullptr || found.n == 0) {
    free(found.Handler);
    return false;
  }
  uint32_t start = 0;
  bool const appended = cache->store.append_blank(found.Handler, found.n, &start);
  free(found.Handler);
  if (!appended) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "get_handles_recursively(): out of memory.");
    return false;
  }
  *frame = Frame{start, found.n, 0, parent};
  return true;
}

// Lists one folder's children into the cache and describes what a property list of the folder
// can describe. Returns false when nothing was added.
bool list_children(TARVO_mtpdevice_t *device, ObjectCache *cache, ListForms *forms,
                   uint32_t storageid, uint32_t parent, Frame *frame,
                   Growable<uint8_t> *described) {
  if (!append_children(device, cache, storageid, parent, frame)) return false;
  if (!described->resize_zeroed(cache->store.count())) {
    // Without the marks every object is described on its own.
    forms->children_lists = false;
    return true;
  }
  if (forms->children_lists)
    describe_from_children_list(forms, params_of(device), &cache->store, *frame, described);
  return true;
}

// Walks the folder tree below parent on the storage into the cache, describing each object from
// a property list where the device gives one, else from its ObjectInfo. Depth first with an
// explicit stack: a folder's contents follow all objects of the folder's own level, and no
// device-made depth can exhaust the call stack. Folders already walked are not walked again,
// which ends any cycle the device reports.
void walk_folders(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t storageid,
                  uint32_t parent, ListForms *forms) {
  CacheStore *store = &cache->store;
  PTPParams *params = params_of(device);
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
      PTPObjectInfo *unread = store->info(f.start + k);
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
  if (!list_children(device, cache, forms, storageid, parent, &first, &described)) return;
  if (!stack.push_back(first)) return give_up(&first);

  while (!stack.empty()) {
    Frame &top = stack.back();
    if (top.next == top.count) {
      stack.pop_back();
      continue;
    }
    uint32_t const idx = top.start + top.next++;
    uint32_t const handle = store->handle(idx);
    bool const from_list = idx < described.size() && described[idx] != 0;
    uint16_t const ret =
        from_list || (forms->object_lists && describe_from_object_list(forms, params, store, idx))
            ? PTP_RC_OK
            : ptp_getobjectinfo(params, handle, store->info(idx));
    PTPObjectInfo *oi = store->info(idx);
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
    int const added = walk_once(handle);
    if (added < 0) return give_up(nullptr);
    if (added == 0) continue;
    Frame child;
    if (!list_children(device, cache, forms, storageid, handle, &child, &described)) continue;
    if (!stack.push_back(child)) return give_up(&child);
  }
}

// Walks from a folder (the forms learnt are kept for the session).
void get_handles_recursively(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t storageid,
                             uint32_t parent) {
  ListForms forms = list_forms_of(device, cache);
  walk_folders(device, cache, storageid, parent, &forms);
  remember_forms(device, cache, forms);
}

// ---- default folders ----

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

// Sets the default folder field the cached object at pos is, when it is a root folder of the
// first storage of one of the names (never clears one).
void find_default_folder(TARVO_mtpdevice_t *device, CacheStore *store, uint32_t pos) {
  PTPObjectInfo const *oi = store->info(pos);
  if (oi->ObjectFormat != PTP_OFC_Association || oi->ParentObject != 0) return;
  if (device->storage != nullptr && oi->StorageID != device->storage->id) return;
  if (oi->Filename == nullptr) return;  // out of memory for its placeholder
  for (FolderName const &f : default_folders)
    if (ascii_case_equal(oi->Filename, f.name)) device->*f.field = store->handle(pos);
}

// Sets the default folder fields from the root folders of the first storage that the cache
// holds (never clears one), and gives every cached object a name and keywords text.
void normalise_and_find_folders(TARVO_mtpdevice_t *device, CacheStore *store) {
  for (uint32_t i = 0; i < store->count(); i++) {
    give_texts(store, store->info(i));
    find_default_folder(device, store, i);
  }
}

// ---- parts the build could not read ----

// Rounds of asking again for what the cache could not read, per cache build.
constexpr unsigned kUnreadRetries = 3;

// Objects of the cache without an ObjectInfo.
uint32_t count_unread_objects(CacheStore *store) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < store->count(); i++) n += object_unread(store->info(i));
  return n;
}

// With a property cache, an object read again whose properties the cache does not hold gets
// them (one property list); without them it would be listed without its metadata.
void read_missing_properties(TARVO_mtpdevice_t *device, CacheStore *store, uint32_t handle) {
  MTPProperties const *begin = nullptr;
  MTPProperties const *end = nullptr;
  if (!store->has_properties() || store->first_run(handle, &begin, &end)) return;
  MTPProperties *received = nullptr;
  int count = 0;
  if (ptp_mtp_getobjectproplist(params_of(device), handle, &received, &count) != PTP_RC_OK) {
    ptp_destroy_object_prop_list(received, count > 0 ? count : 0);
    return;
  }
  // The elements become the cache's (or are destroyed when it cannot grow).
  if (count > 0) store->append_run(received, static_cast<size_t>(count));
  free(received);
}

// Walks the folders the device made since the last walk (copies).
void read_new_folders(TARVO_mtpdevice_t *device, ObjectCache *cache) {
  if (cache->new_folders.empty()) return;
  // The walks do not touch the list.
  Growable<uint64_t> &folders = cache->new_folders;
  for (size_t i = 0; i < folders.size(); i++)
    get_handles_recursively(device, cache, static_cast<uint32_t>(folders[i] >> 32),
                            static_cast<uint32_t>(folders[i]));
  folders.release();
  for (uint32_t i = 0; i < cache->store.count(); i++)
    give_texts(&cache->store, cache->store.info(i));
}

// Asks the device again (a few times per cache build at most) for the objects and folders the
// cache could not read; what still fails stays unread.
void read_unread_parts(TARVO_mtpdevice_t *device, ObjectCache *cache) {
  CacheStore *store = &cache->store;
  if (store->unfilled()) return;
  if (cache->unread_folders.empty() && count_unread_objects(store) == 0) return;
  // A device that keeps failing the same parts is not asked forever.
  if (cache->unread_retries >= kUnreadRetries) return;
  cache->unread_retries++;

  PTPParams *params = params_of(device);
  // Objects first: one that turns out to be a folder has its children read below.
  for (uint32_t i = 0; i < store->count(); i++) {
    if (!object_unread(store->info(i))) continue;
    PTPObjectInfo oi;
    memset(&oi, 0, sizeof oi);
    if (ptp_getobjectinfo(params, store->handle(i), &oi) != PTP_RC_OK || object_unread(&oi)) {
      ptp_free_objectinfo(&oi);
      continue;
    }
    give_texts(store, &oi);
    store->free_info(store->info(i));
    *store->info(i) = oi;
    read_missing_properties(device, store, store->handle(i));
    // A whole-device list holds the folder's children already; a walk never read them.
    if (oi.ObjectFormat == PTP_OFC_Association && !cache->whole_list)
      remember_unread_folder(cache, oi.StorageID, store->handle(i));
  }
  Growable<uint64_t> folders;
  for (size_t i = 0; i < cache->unread_folders.size(); i++)
    if (!folders.push_back(cache->unread_folders[i])) break;
  cache->unread_folders.release();
  for (size_t i = 0; i < folders.size(); i++) {
    uint32_t const storage = static_cast<uint32_t>(folders[i] >> 32);
    uint32_t const folder = static_cast<uint32_t>(folders[i]);
    get_handles_recursively(device, cache, storage, folder);
  }
  for (uint32_t i = 0; i < store->count(); i++) give_texts(store, store->info(i));
}

// One entry saying how many objects and folders the cache could not read, when there are any.
void report_unread_parts(TARVO_mtpdevice_t *device, ObjectCache *cache) {
  uint32_t const objects = count_unread_objects(&cache->store);
  size_t const folders = cache->unread_folders.size();
  if (objects == 0 && folders == 0) return;
  char text[200];
  snprintf(text, sizeof text,
           "The object cache could not read every part of the device: %u objects and %zu folders "
           "are left out of this listing.",
           objects, folders);
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL, text);
}

int read_folder_into_cache(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t storageid,
                           uint32_t parent, char const *who);

// Reads the contents of the folders events added (and of the folders in them): a device may
// announce a folder without what was put into it at once. Objects the cache holds (announced
// on their own already) are not read again.
void read_added_folders(TARVO_mtpdevice_t *device, ObjectCache *cache) {
  CacheStore *store = &cache->store;
  for (size_t i = 0; i < cache->added_folders.size(); i++) {
    uint64_t const key = cache->added_folders[i];
    uint32_t const storage = static_cast<uint32_t>(key >> 32);
    uint32_t const folder = static_cast<uint32_t>(key);
    uint32_t const before = store->count();
    // A failure leaves its entry; the folder is not asked for again.
    read_folder_into_cache(device, cache, storage, folder, "TARVO_Read_Event()");
    for (uint32_t pos = before; pos < store->count(); pos++) {
      PTPObjectInfo const *oi = store->info(pos);
      uint64_t const child = folder_key(oi->StorageID, store->handle(pos));
      if (oi->ObjectFormat == PTP_OFC_Association && !listed(cache->added_folders, child))
        cache->added_folders.push_back(child);
    }
  }
  cache->added_folders.release();
}

// ---- renames ----

// Reads again the objects renamed since the cache was last read, in the order they were
// renamed (each moves to the end of the cache, as a re-read object does). The device took the
// new name, but it may keep it otherwise (a device that changes names it cannot hold): what it
// holds is read before anything of the cache is handed out.
void settle_renames(TARVO_mtpdevice_t *device, ObjectCache *cache) {
  if (cache->renamed.empty() || cache->settling) return;
  cache->settling = true;
  for (size_t i = 0; i < cache->renamed.size(); i++) {
    uint32_t const handle = cache->renamed[i];
    if (cache->store.position(handle) >= 0) update_metadata_cache(device, handle);
  }
  cache->renamed.release();
  cache->settling = false;
}

// Builds the cache where it is missing; holes left by deletes stay (lookups step over them).
void build_if_needed(TARVO_mtpdevice_t *device, ObjectCache *cache) {
  if (cache->lazy) {
    // What a lazily opened device read so far makes way for the whole device.
    cache->lazy = false;
    flush_handles(device);
    return;
  }
  if (cache->store.unfilled() && !cache->built) {
    flush_handles(device);
    report_unread_parts(device, cache);
    return;
  }
  read_new_folders(device, cache);
  read_unread_parts(device, cache);
  report_unread_parts(device, cache);
}

// ---- a device opened lazily ----

// Objects announced at most before the cache reads the device again instead.
constexpr size_t kAnnouncedLimit = 4096;

void drop_announced(ObjectCache *cache, uint32_t handle) {
  Growable<uint32_t> &a = cache->announced;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != handle) continue;
    a[i] = a.back();
    a.pop_back();
    return;
  }
}

// The handles of the objects directly below a folder (0 the storage's root), each once (a device
// may list one twice), in the device's order. False, with the device's answer and text on the
// error stack, when it would not list them.
bool list_folder_handles(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder,
                         char const *text, PTPObjectHandles *found) {
  *found = PTPObjectHandles{0, nullptr};
  uint16_t const ret = ptp_getobjecthandles(params_of(device), storage, 0,
                                            folder == 0 ? 0xFFFFFFFFu : folder, found);
  if (ret != PTP_RC_OK) {
    free(found->Handler);
    *found = PTPObjectHandles{0, nullptr};
    add_ptp_error_to_errorstack(device, ret, text);
    return false;
  }
  uint32_t n = 0;
  for (uint32_t k = 0; k < found->n; k++) {
    bool repeated = false;
    for (uint32_t j = 0; j < n && !repeated; j++) repeated = found->Handler[j] == found->Handler[k];
    if (!repeated) found->Handler[n++] = found->Handler[k];
  }
  found->n = n;
  return true;
}

// Appends the direct children of one folder (0 the storage's root) that the cache does not hold
// yet: one handle list, then one property list of the folder's children where the device gives
// that form, else one description per child. A child the device does not describe is left out
// with an entry, and the result is -1 (the folder is then not read whole); 0 when every child
// is in the cache.
int read_folder_into_cache(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t storageid,
                           uint32_t parent, char const *who) {
  PTPParams *params = params_of(device);
  CacheStore *store = &cache->store;
  char text[160];
  PTPObjectHandles found = {0, nullptr};
  snprintf(text, sizeof text, "%s: could not get object handles.", who);
  if (!list_folder_handles(device, storageid, parent, text, &found)) return -1;
  // The handles the cache does not hold yet.
  uint32_t unseen = 0;
  for (uint32_t k = 0; k < found.n; k++)
    if (store->position(found.Handler[k]) < 0) found.Handler[unseen++] = found.Handler[k];
  uint16_t ret = PTP_RC_OK;
  uint32_t start = 0;
  bool const appended = unseen == 0 || store->append_blank(found.Handler, unseen, &start);
  free(found.Handler);
  if (!appended) {
    snprintf(text, sizeof text, "%s: out of memory.", who);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION, text);
    return -1;
  }
  if (unseen == 0) return 0;
  uint32_t const stamp = next_stamp(cache);

  ListForms forms = list_forms_of(device, cache);
  Growable<uint8_t> described;
  if (!described.resize_zeroed(store->count())) forms.children_lists = false;
  if (forms.children_lists)
    describe_from_children_list(&forms, params, store, Frame{start, unseen, 0, parent}, &described);

  int result = 0;
  for (uint32_t pos = start; pos < store->count();) {
    bool const from_list = pos < described.size() && described[pos] != 0;
    ret = from_list || (forms.object_lists && describe_from_object_list(&forms, params, store, pos))
              ? PTP_RC_OK
              : ptp_getobjectinfo(params, store->handle(pos), store->info(pos));
    if (ret != PTP_RC_OK) {
      // Not listed with made-up fields: the folder is read again by the next call.
      snprintf(text, sizeof text, "%s: could not get object info.", who);
      add_ptp_error_to_errorstack(device, ret, text);
      store->drop_position(pos);
      if (pos < described.size())
        memmove(&described[pos], &described[pos + 1], described.size() - pos - 1);
      result = -1;
      continue;
    }
    give_texts(store, store->info(pos));
    stamp_object(cache, store->handle(pos), stamp);
    pos++;
  }
  cache->children_lists_refused = cache->children_lists_refused || !forms.children_lists;
  cache->object_lists_refused = cache->object_lists_refused || !forms.object_lists;
  return result;
}

// ---- lookups by name ----

// The name key of the folder an object lies in.
uint64_t name_key_of(PTPObjectInfo const *oi) {
  uint32_t const parent = oi->ParentObject == 0xFFFFFFFFu ? 0 : oi->ParentObject;
  return NameIndex::name_key(oi->StorageID, parent);
}

// Keeps the name index in step with an object the cache now holds as it is on the device.
void index_name(ObjectCache *cache, uint32_t handle) {
  if (!cache->lazy) return;
  long const pos = cache->store.position(handle);
  PTPObjectInfo const *oi = pos >= 0 ? cache->store.info(static_cast<uint32_t>(pos)) : nullptr;
  if (oi == nullptr || object_unread(oi)) {
    cache->names.remove(handle);
    return;
  }
  cache->names.place(handle, name_key_of(oi), oi->Filename);
}

long lazy_object_index(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t object_id);

// One child's name alone: its ObjectFileName, or, on a device that reads no single property,
// its ObjectInfo (which then describes it in the cache too). A new copy, or null with an entry.
char *ask_name(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t handle) {
  PTPParams *params = params_of(device);
  if (ptp_operation_issupported(params, PTP_OC_MTP_GetObjectPropValue)) {
    PTPPropertyValue value;
    memset(&value, 0, sizeof value);
    uint16_t const ret =
        ptp_mtp_getobjectpropvalue(params, handle, PTP_OPC_ObjectFileName, &value, PTP_DTC_STR);
    if (ret == PTP_RC_OK) {
      // A device that sends no text names the object with the empty name.
      char *name = value.str != nullptr ? value.str : tarvo::lib_strdup("");
      if (name == nullptr)
        add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                                "find_children_named(): out of memory.");
      return name;
    }
    free(value.str);
    add_ptp_error_to_errorstack(device, ret, "find_children_named(): could not get a name.");
    return nullptr;
  }
  long const pos = lazy_object_index(device, cache, handle);
  if (pos < 0) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "find_children_named(): the device did not describe an object.");
    return nullptr;
  }
  char *name = tarvo::lib_strdup(cache->store.info(static_cast<uint32_t>(pos))->Filename);
  if (name == nullptr)
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "find_children_named(): out of memory.");
  return name;
}

// Learns the names of a folder's children (0 the root) without describing them: one handle
// list; then, where the device may still list a folder's children at once, that one list
// (which describes them); the children it left out, and all of them on other devices, are
// asked their names one by one. The index then holds the folder. 0, or -1 with an entry.
int read_folder_names(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t storage,
                      uint32_t folder) {
  PTPParams *params = params_of(device);
  CacheStore *store = &cache->store;
  PTPObjectHandles found = {0, nullptr};
  if (!list_folder_handles(device, storage != 0 ? storage : 0xFFFFFFFFu, folder,
                           "find_children_named(): could not get object handles.", &found))
    return -1;
  uint32_t const n = found.n;
  Growable<uint32_t> unseen;
  bool ok = true;
  for (uint32_t k = 0; k < n && ok; k++)
    if (store->position(found.Handler[k]) < 0) ok = unseen.push_back(found.Handler[k]);

  ListForms forms = list_forms_of(device, cache);
  uint32_t start = 0;
  if (ok && forms.children_lists && !unseen.empty() &&
      store->append_blank(unseen.data(), static_cast<uint32_t>(unseen.size()), &start)) {
    Growable<uint8_t> described;
    if (described.resize_zeroed(store->count()))
      describe_from_children_list(&forms, params, store,
                                  Frame{start, static_cast<uint32_t>(unseen.size()), 0, folder},
                                  &described);
    // What the list did not describe is asked its name below, not made up.
    for (uint32_t pos = store->count(); pos-- > start;) {
      if (pos < described.size() && described[pos] != 0)
        give_texts(store, store->info(pos));
      else
        store->drop_position(pos);
    }
    cache->children_lists_refused = cache->children_lists_refused || !forms.children_lists;
  }

  Growable<char *> names;
  ok = ok && names.resize_zeroed(n);
  if (!ok) {
    free(found.Handler);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "find_children_named(): out of memory.");
    return -1;
  }
  bool all_described = true;
  for (uint32_t k = 0; k < n && ok; k++) {
    long const pos = store->position(found.Handler[k]);
    PTPObjectInfo const *oi = pos >= 0 ? store->info(static_cast<uint32_t>(pos)) : nullptr;
    if (oi != nullptr && !object_unread(oi)) {
      names[k] = tarvo::lib_strdup(oi->Filename != nullptr ? oi->Filename : "");
      if (names[k] == nullptr) {
        add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                                "find_children_named(): out of memory.");
        ok = false;
      }
      continue;
    }
    all_described = false;
    names[k] = ask_name(device, cache, found.Handler[k]);
    ok = names[k] != nullptr;
  }
  if (ok && !cache->names.set_folder(NameIndex::name_key(storage, folder), found.Handler,
                                     names.data(), n)) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "find_children_named(): out of memory.");
    ok = false;
  }
  // A folder whose children the cache now holds every one of is read whole.
  if (ok && all_described && storage != 0)
    cache->read_folders.push_back(folder_key(storage, folder));
  for (uint32_t k = 0; k < n; k++) free(names[k]);
  free(found.Handler);
  return ok ? 0 : -1;
}

// Appends one object described by its own property list where the device gives that form, as
// a folder's objects are described: its size and properties are cached with it, in one request.
// Its position, or -1 (nothing appended) when the caller is to read the ObjectInfo instead.
long append_described_by_list(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t object_id) {
  ListForms forms = list_forms_of(device, cache);
  if (!forms.object_lists) return -1;
  CacheStore *store = &cache->store;
  uint32_t pos = 0;
  if (!store->append_blank(&object_id, 1, &pos)) return -1;
  bool const described = describe_from_object_list(&forms, params_of(device), store, pos);
  cache->object_lists_refused = cache->object_lists_refused || !forms.object_lists;
  if (!described) {
    store->drop_position(pos);
    return -1;
  }
  give_texts(store, store->info(pos));
  return static_cast<long>(pos);
}

// On a device opened lazily that has not been read whole: reads one object's ObjectInfo and
// appends it, giving its position; -1, with nothing on the error stack, when the device has no
// such object (or on any other device), and with an entry when the device failed to answer.
long lazy_object_index(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t object_id) {
  if (!cache->lazy || object_id == 0 || object_id == 0xFFFFFFFFu) return -1;
  long const listed_pos = append_described_by_list(device, cache, object_id);
  if (listed_pos >= 0) return listed_pos;
  PTPObjectInfo oi;
  memset(&oi, 0, sizeof(oi));
  // A question about an object the device does not have is answered as for a full cache: the
  // object is not there, and nothing goes to the error stack. A device that fails to answer
  // says nothing about the object, and that is a failure.
  uint16_t const ret = ptp_getobjectinfo(params_of(device), object_id, &oi);
  if (ret != PTP_RC_OK) {
    ptp_free_objectinfo(&oi);
    if (ret != PTP_RC_InvalidObjectHandle)
      add_ptp_error_to_errorstack(device, ret,
                                  "lazy_object_index(): could not read the object's information.");
    return -1;
  }
  CacheStore *store = &cache->store;
  give_texts(store, &oi);
  if (!store->append(object_id, &oi)) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "lazy_object_index(): out of memory.");
    return -1;
  }
  stamp_object(cache, object_id, next_stamp(cache));
  drop_announced(cache, object_id);
  return static_cast<long>(store->count()) - 1;
}

// ---- deletes ----

// The cached objects below a folder (not the folder itself): the objects whose parent chain
// reaches it, found one level per pass, so a device that reports parent cycles cannot make it
// loop. Out of memory, what was found so far.
void collect_descendants(CacheStore *store, uint32_t folder, Growable<uint32_t> *found) {
  Growable<uint32_t> sorted;
  if (!found->push_back(folder)) return;
  for (;;) {
    // Membership in what is already found, by binary search on a sorted copy.
    size_t const before = found->size();
    if (!sorted.resize_zeroed(before)) break;
    memcpy(sorted.data(), found->data(), before * sizeof(uint32_t));
    std::sort(sorted.data(), sorted.data() + before);
    bool out_of_memory = false;
    for (uint32_t i = 0; i < store->count() && !out_of_memory; i++) {
      uint32_t const h = store->handle(i);
      uint32_t const parent = store->info(i)->ParentObject;
      if (parent == 0 || parent == h) continue;
      if (!std::binary_search(sorted.data(), sorted.data() + before, parent)) continue;
      if (std::binary_search(sorted.data(), sorted.data() + before, h)) continue;
      out_of_memory = !found->push_back(h);
    }
    // An object listed twice in the cache is found once.
    std::sort(found->data() + before, found->data() + found->size());
    size_t const unique = static_cast<size_t>(
        std::unique(found->data() + before, found->data() + found->size()) - found->data());
    while (found->size() > unique) found->pop_back();
    if (out_of_memory || found->size() == before) break;
  }
}

// On a device opened lazily, when a folder read before is asked for again: reads the objects
// events announced since, keeping those that lie in folders read whole.
void read_announced_objects(TARVO_mtpdevice_t *device, ObjectCache *cache) {
  Growable<uint32_t> handles;
  for (size_t i = 0; i < cache->announced.size(); i++)
    if (!handles.push_back(cache->announced[i])) break;
  cache->announced.release();
  for (size_t i = 0; i < handles.size(); i++) {
    if (cache->store.position(handles[i]) >= 0) continue;
    // A failure leaves its entry and has the cache read the device again.
    if (read_announced_object(device, handles[i]) < 0) return;
  }
}

}  // namespace

// Appends a new object described by its own property list; false (nothing added) when the device
// does not describe it that way.
bool add_described_by_list(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t object_id) {
  long const pos = append_described_by_list(device, cache, object_id);
  if (pos < 0) return false;
  index_name(cache, object_id);
  return true;
}

// ---- building ----

void flush_handles(TARVO_mtpdevice_t *device) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  DeviceExtension *ext = extension_of(device);
  TARVO_error_t const *const newest = ext->errorstack_tail;
  forget_what_was_read(cache);
  cache->build_stamp = next_stamp(cache);
  CacheStore *store = &cache->store;

  PTPParams *params = params_of(device);
  uint32_t const flags = device_flags_of(device);
  if (ptp_operation_issupported(params, PTP_OC_MTP_GetObjPropList) &&
      (flags & (DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST | DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL)) ==
          0)
    cache->whole_list = get_all_metadata_fast(device, store);

  if (!cache->whole_list) {
    // Devices that list properties per folder or per object are walked with those lists in
    // place of one ObjectInfo per object; the cache comes out as the plain walk's would.
    ListForms forms = list_forms_of(device, cache);
    if (device->storage != nullptr) {
      for (TARVO_devicestorage_t *s = device->storage; s != nullptr; s = s->next)
        walk_folders(device, cache, s->id, 0xFFFFFFFFu, &forms);
    } else {
      walk_folders(device, cache, 0xFFFFFFFFu, 0xFFFFFFFFu, &forms);
    }
    remember_forms(device, cache, forms);
  }
  normalise_and_find_folders(device, store);
  store->trim();
  // Every trouble leaves an entry; a build without one need not run again for an empty device.
  cache->built = ext->errorstack_tail == newest;
}

void ensure_object_cache(TARVO_mtpdevice_t *device) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  settle_renames(device, cache);
  cache->store.close_holes();
  build_if_needed(device, cache);
}

void prepare_object_lookup(TARVO_mtpdevice_t *device) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  settle_renames(device, cache);
  if (cache->lazy) return;
  build_if_needed(device, cache);
}

// ---- a device opened lazily ----

bool start_lazily(TARVO_mtpdevice_t *device) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return false;
  cache->lazy = true;
  return true;
}

void read_default_folders(TARVO_mtpdevice_t *device) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr || !cache->lazy || device->storage == nullptr) return;
  // The default folders lie in the first storage's root; reading it finds them.
  read_folder_once(device, device->storage->id, 0);
}

bool opened_lazily(TARVO_mtpdevice_t const *device) {
  ObjectCache const *cache = cache_of(device);
  return cache != nullptr && cache->lazy;
}

bool folder_read_whole(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder) {
  ObjectCache const *cache = cache_of(device);
  if (cache == nullptr || !cache->lazy) return true;
  return listed(cache->read_folders, folder_key(storage, folder));
}

int read_folder_once(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return 0;
  if (!cache->lazy) {
    if (!folder_left_unread(cache, storage, folder)) return 0;
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Get_Folder_Contents(): the device did not list the folder's "
                            "objects.");
    return -1;
  }
  uint64_t const key = folder_key(storage, folder);
  if (listed(cache->read_folders, key)) {
    // Objects announced since may be in this folder.
    read_announced_objects(device, cache);
    return 0;
  }
  int const result =
      read_folder_into_cache(device, cache, storage, folder, "TARVO_Get_Folder_Contents()");
  // A root holds the default folders: what it gave is looked at, even when a child is missing.
  if (folder == 0) normalise_and_find_folders(device, &cache->store);
  if (result != 0) return -1;
  // Out of memory only means the folder is read again next time.
  cache->read_folders.push_back(key);
  // Those of the announced objects that are in this folder came with it.
  for (size_t i = 0; i < cache->announced.size();) {
    if (cache->store.position(cache->announced[i]) >= 0) {
      cache->announced[i] = cache->announced.back();
      cache->announced.pop_back();
    } else {
      i++;
    }
  }
  // The cache holds the folder whole now; its names need no index.
  cache->names.forget_folder(NameIndex::name_key(storage, folder));
  return 0;
}

int find_children_named(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder,
                        char const *name, Growable<uint32_t> *found) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return 0;
  settle_renames(device, cache);
  CacheStore *store = &cache->store;
  uint64_t const key = NameIndex::name_key(storage, folder);
  bool out_of_memory = false;
  if (cache->lazy && !(storage != 0 && listed(cache->read_folders, folder_key(storage, folder)))) {
    if (!cache->names.holds(key) && read_folder_names(device, cache, storage, folder) != 0)
      return -1;
    cache->names.each_named(
        key, name, [&](uint32_t h) { out_of_memory = out_of_memory || !found->push_back(h); });
  } else {
    if (!cache->lazy && folder_left_unread(cache, storage, folder)) {
      add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                              "find_children_named(): the device did not list the folder's "
                              "objects.");
      return -1;
    }
    store->close_holes();
    for (uint32_t i = 0; i < store->count() && !out_of_memory; i++) {
      PTPObjectInfo const *oi = store->info(i);
      uint32_t const parent = oi->ParentObject == 0xFFFFFFFFu ? 0 : oi->ParentObject;
      if (parent != folder || (storage != 0 && oi->StorageID != storage)) continue;
      if (oi->Filename != nullptr && strcmp(oi->Filename, name) == 0)
        out_of_memory = !found->push_back(store->handle(i));
    }
  }
  if (out_of_memory) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "find_children_named(): out of memory.");
    return -1;
  }
  return 0;
}

// ---- lookups ----

long find_object_index(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *settle = cache_of(device);
  if (settle != nullptr) settle_renames(device, settle);
  long const i = cached_object_index(device, object_id);
  if (i >= 0) return i;
  ObjectCache *cache = cache_of(device);
  return cache != nullptr ? lazy_object_index(device, cache, object_id) : -1;
}

long cached_object_index(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  return cache != nullptr ? cache->store.position(object_id) : -1;
}

PTPObjectInfo *find_object_info(TARVO_mtpdevice_t *device, uint32_t object_id) {
  long const i = find_object_index(device, object_id);
  return i < 0 ? nullptr : cache_of(device)->store.info(static_cast<uint32_t>(i));
}

uint32_t cached_object_count(TARVO_mtpdevice_t *device) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return 0;
  cache->store.close_holes();
  return cache->store.count();
}

uint32_t cached_handle(TARVO_mtpdevice_t *device, uint32_t pos) {
  return cache_of(device)->store.handle(pos);
}

PTPObjectInfo *cached_info(TARVO_mtpdevice_t *device, uint32_t pos) {
  return cache_of(device)->store.info(pos);
}

int cached_object_size(TARVO_mtpdevice_t *device, uint32_t object_id, PTPObjectInfo const *oi,
                       uint64_t *size) {
  MTPProperties const *prop =
      ptp_find_object_prop_in_cache(params_of(device), object_id, PTP_OPC_ObjectSize);
  uint64_t value = 0;
  if (prop != nullptr && ptp_integer_value(&prop->propval, prop->datatype, &value)) {
    *size = value;
    return 2;
  }
  *size = oi->ObjectCompressedSize;
  return oi->ObjectCompressedSize != 0xFFFFFFFFu ? 1 : 0;
}

tarvo::CacheStore *object_cache_store(TARVO_mtpdevice_t *device) {
  ObjectCache *cache = cache_of(device);
  return cache != nullptr ? &cache->store : nullptr;
}

bool has_property_cache(TARVO_mtpdevice_t *device) {
  ObjectCache const *cache = cache_of(device);
  return cache != nullptr && cache->store.has_properties();
}

MTPProperties const *ptp_find_object_prop_in_cache(PTPParams *params, uint32_t const handle,
                                                   uint32_t const attribute_id) {
  DeviceExtension const *ext = params_extension(params);
  if (ext == nullptr || ext->cache == nullptr) return nullptr;
  return ext->cache->store.property(handle, attribute_id);
}

bool cached_properties(TARVO_mtpdevice_t *device, uint32_t handle, MTPProperties const **begin,
                       MTPProperties const **end) {
  ObjectCache *cache = cache_of(device);
  return cache != nullptr && cache->store.first_run(handle, begin, end);
}

// ---- changes ----

namespace {

// Forgets the name index's and the sent sizes' notes of an object that leaves the cache.
void forget_names_of(ObjectCache *cache, uint32_t handle) {
  cache->names.remove(handle);
  cache->names.forget_folder(NameIndex::name_key(0, handle));
  cache->sent.erase(handle);
}

// Takes an object out of the cache whatever it was: a folder with everything the cache holds
// below it.
void forget_with_contents(ObjectCache *cache, uint32_t object_id) {
  CacheStore *store = &cache->store;
  long const pos = store->position(object_id);
  drop_announced(cache, object_id);
  forget_names_of(cache, object_id);
  if (pos < 0 || store->info(static_cast<uint32_t>(pos))->ObjectFormat != PTP_OFC_Association) {
    store->remove(object_id);
    return;
  }
  // A device deletes a folder with everything below it; so does the cache.
  store->close_holes();
  Growable<uint32_t> gone;
  collect_descendants(store, object_id, &gone);
  if (gone.empty()) {
    store->remove(object_id);
  } else {
    for (size_t i = 0; i < gone.size(); i++) forget_names_of(cache, gone[i]);
    store->remove_all(gone.data(), gone.size());
  }
}

// Reads an object the library made and appends it (with its properties when the cache holds
// properties).
void read_new_object(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t object_id) {
  CacheStore *store = &cache->store;
  PTPParams *params = params_of(device);
  PTPObjectInfo oi;
  memset(&oi, 0, sizeof oi);
  // An object the device will not describe keeps a zeroed info.
  ptp_getobjectinfo(params, object_id, &oi);
  uint16_t ret = PTP_RC_OK;
  if (!store->append(object_id, &oi)) {
    ret = PTP_ERROR_NO_MEMORY;
  } else if (store->has_properties()) {
    MTPProperties *received = nullptr;
    int count = 0;
    ret = ptp_mtp_getobjectproplist(params, object_id, &received, &count);
    if (ret != PTP_RC_OK) {
      ptp_destroy_object_prop_list(received, count > 0 ? count : 0);
    } else {
      // The elements become the cache's (or are destroyed when it cannot grow).
      if (count > 0 && !store->append_run(received, static_cast<size_t>(count)))
        ret = PTP_ERROR_NO_MEMORY;
      free(received);
    }
  }
  if (ret != PTP_RC_OK)
    add_ptp_error_to_errorstack(device, ret, "add_object_to_cache(): couldn't add object to cache");
}

}  // namespace

void add_object_to_cache(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  // Objects renamed before take their place in the cache first, as they would have then.
  settle_renames(device, cache);
  CacheStore *store = &cache->store;
  // A device whose objects are files by name answers a new object of a name it holds with that
  // object's handle: the object is read again, never listed twice.
  if (store->position(object_id) >= 0) {
    update_metadata_cache(device, object_id);
    return;
  }
  uint32_t const stamp = next_stamp(cache);
  drop_announced(cache, object_id);
  // Where the cache describes objects by their property lists, the new one is described so too,
  // in one request that brings its properties with it.
  if (!((cache->lazy || store->has_properties()) &&
        add_described_by_list(device, cache, object_id))) {
    read_new_object(device, cache, object_id);
    index_name(cache, object_id);
  }
  if (store->position(object_id) >= 0) stamp_object(cache, object_id, stamp);
  // What the device said about the change (and anything before it) arrived before this read.
  take_device_events(device, stamp - 1);
}

void update_metadata_cache(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  // A re-read object keeps the size it was sent with: renames and metadata leave the data alone.
  cache->store.remove(object_id);
  add_object_to_cache(device, object_id);
}

void remove_object_from_cache(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  cache->store.remove(object_id);
  cache->names.remove(object_id);
  cache->sent.erase(object_id);
}

void remember_sent_size(TARVO_mtpdevice_t *device, uint32_t object_id, uint64_t size) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  // Out of memory the size is asked for as of any other object.
  if (cache->sent_sizes.push_back(size) &&
      !cache->sent.assign(object_id, static_cast<uint32_t>(cache->sent_sizes.size() - 1)))
    cache->sent_sizes.pop_back();
}

bool sent_size(TARVO_mtpdevice_t *device, uint32_t object_id, uint64_t *size) {
  ObjectCache *cache = cache_of(device);
  uint32_t const *at = cache != nullptr ? cache->sent.find(object_id) : nullptr;
  if (at == nullptr) return false;
  *size = cache->sent_sizes[*at];
  return true;
}

namespace {

// Whether a device keeps this name as it was given, whatever file system it holds its objects
// in: printable ASCII without the characters FAT names cannot hold, no leading space, no
// trailing space or dot, at most 255 characters. Devices change other names (FAT-backed ones
// replace what they cannot hold) and still answer OK.
bool name_kept_as_given(char const *name) {
  size_t const n = strlen(name);
  if (n == 0 || n > 255 || name[0] == ' ' || name[n - 1] == ' ' || name[n - 1] == '.') return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char const c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c >= 0x7f || strchr("\\/:*?\"<>|", c) != nullptr) return false;
  }
  return true;
}

// Gives a cached object the name the device took for it, as a read back would; false when the
// name must be read back instead (another object the cache holds in the folder has that name
// but for case, which a device whose objects are files by name may merge with it; out of
// memory).
bool take_new_name(TARVO_mtpdevice_t *device, ObjectCache *cache, uint32_t object_id,
                   char const *name) {
  CacheStore *store = &cache->store;
  store->close_holes();
  long const pos = store->position(object_id);
  if (pos < 0) return true;
  PTPObjectInfo *oi = store->info(static_cast<uint32_t>(pos));
  if (object_unread(oi)) return false;
  for (uint32_t i = 0; i < store->count(); i++) {
    PTPObjectInfo const *other = store->info(i);
    if (store->handle(i) != object_id && other->StorageID == oi->StorageID &&
        other->ParentObject == oi->ParentObject && other->Filename != nullptr &&
        strcasecmp(other->Filename, name) == 0)
      return false;
  }
  char *kept = store->keep(name);
  if (kept == nullptr) return false;
  store->free_text(&oi->Filename);
  oi->Filename = kept;
  store->set_text(object_id, PTP_OPC_ObjectFileName, name);
  uint32_t const stamp = next_stamp(cache);
  stamp_object(cache, object_id, stamp);
  index_name(cache, object_id);
  // What the device said about the rename arrived before now.
  take_device_events(device, stamp - 1);
  return true;
}

}  // namespace

void note_renamed(TARVO_mtpdevice_t *device, uint32_t object_id, char const *name) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  for (size_t i = 0; i < cache->renamed.size(); i++)
    if (cache->renamed[i] == object_id) return;
  if (name_kept_as_given(name) && take_new_name(device, cache, object_id, name)) return;
  // Out of memory the object is read again at once, as it would be without the list.
  if (!cache->renamed.push_back(object_id)) update_metadata_cache(device, object_id);
}

PTPObjectInfo const *find_object_to_rename(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return nullptr;
  if (!cache->lazy) build_if_needed(device, cache);
  long i = cache->store.position(object_id);
  if (i < 0) i = lazy_object_index(device, cache, object_id);
  return i < 0 ? nullptr : cache->store.info(static_cast<uint32_t>(i));
}

void forget_deleted_object(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  forget_with_contents(cache, object_id);
  // What the device said about the delete arrived before now.
  take_device_events(device, cache->clock);
}

void forget_removed_object(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  if (cache != nullptr) forget_with_contents(cache, object_id);
}

// ---- events ----

uint32_t current_read_stamp(TARVO_mtpdevice_t *device) {
  ObjectCache const *cache = cache_of(device);
  return cache != nullptr ? cache->clock : 0;
}

uint32_t object_read_stamp(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return 0;
  if (cache->store.position(object_id) < 0) {
    // A cache built whole saw that the device had no such object; a device opened lazily may
    // have it in a folder not read yet.
    bool const seen_whole = !cache->lazy && (!cache->store.unfilled() || cache->built);
    return seen_whole ? cache->build_stamp : 0;
  }
  uint32_t const *own = cache->stamps.find(object_id);
  return own != nullptr ? *own : cache->build_stamp;
}

void mark_cache_out_of_step(TARVO_mtpdevice_t *device) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  forget_what_was_read(cache);
  cache->read_folders.release();
}

int read_announced_object(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return 0;
  CacheStore *store = &cache->store;
  // A cache still to build reads the object with everything else.
  if (!cache->lazy && store->unfilled() && !cache->built) return 0;
  if (object_id == 0 || object_id == 0xFFFFFFFFu) return 1;
  drop_announced(cache, object_id);
  // A renamed object is read again before the cache is next read: that read takes this change.
  for (size_t i = 0; i < cache->renamed.size(); i++)
    if (cache->renamed[i] == object_id) return 0;
  PTPParams *params = params_of(device);
  uint32_t const stamp = next_stamp(cache);

  // The object's own property list where the cache is built from lists, else its ObjectInfo: one
  // transaction, two when the list does not describe the object whole.
  ListForms forms = list_forms_of(device, cache);
  PTPObjectInfo oi;
  memset(&oi, 0, sizeof oi);
  MTPProperties *props = nullptr;
  int count = 0;
  MTPProperties *begin = nullptr;
  MTPProperties *end = nullptr;
  uint16_t ret = PTP_RC_OK;
  bool whole = false;
  if (forms.object_lists) {
    int complete = 1;
    ret = ptp_mtp_getobjectproplist_checked(params, object_id, &props, &count, &complete);
    if (ret == PTP_RC_OK && props != nullptr && count > 0 && complete) {
      run_of(props, count, object_id, &begin, &end);
      whole = begin != end && objectinfo_from_run(store, begin, end, &oi);
    } else if (ret != PTP_RC_OK && refuses_form(ret)) {
      forms.object_lists = false;
    }
    if (!whole) {
      store->free_info(&oi);
      memset(&oi, 0, sizeof oi);
    }
    remember_forms(device, cache, forms);
  }
  // A device that says it has no such object is not asked a second time.
  if (!whole && ret != PTP_RC_InvalidObjectHandle) ret = ptp_getobjectinfo(params, object_id, &oi);
  auto drop_list = [&] { ptp_destroy_object_prop_list(props, count > 0 ? count : 0); };
  if (ret != PTP_RC_OK || object_unread(&oi)) {
    store->free_info(&oi);
    drop_list();
    if (ret == PTP_RC_OK || ret == PTP_RC_InvalidObjectHandle) {
      // Nothing to keep: no ghost of it stays either.
      forget_with_contents(cache, object_id);
      return 1;
    }
    add_ptp_error_to_errorstack(device, ret,
                                "read_announced_object(): could not read the object an event "
                                "names.");
    mark_cache_out_of_step(device);
    return -1;
  }
  give_texts(store, &oi);

  long const old = store->position(object_id);
  bool const was_folder =
      old >= 0 && store->info(static_cast<uint32_t>(old))->ObjectFormat == PTP_OFC_Association;
  uint32_t const old_storage = old >= 0 ? store->info(static_cast<uint32_t>(old))->StorageID : 0;
  uint32_t const parent = oi.ParentObject == 0xFFFFFFFFu ? 0 : oi.ParentObject;
  bool const folder = oi.ObjectFormat == PTP_OFC_Association;
  uint32_t const storage = oi.StorageID;
  store->remove(object_id);
  forget_names_of(cache, object_id);
  // On a device opened lazily an object in a folder not read yet comes with that folder (whose
  // names are asked again).
  if (cache->lazy && !listed(cache->read_folders, folder_key(storage, parent))) {
    cache->names.forget_folder(NameIndex::name_key(storage, parent));
    store->free_info(&oi);
    drop_list();
    return 0;
  }
  if (!store->append(object_id, &oi)) {
    drop_list();
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "read_announced_object(): out of memory.");
    mark_cache_out_of_step(device);
    return -1;
  }
  if (whole) {
    store->append_run(begin, static_cast<size_t>(end - begin));
    // The run now belongs to the cache (or is destroyed); its slots must not be freed again.
    for (MTPProperties *p = begin; p < end; ++p) p->datatype = PTP_DTC_UNDEF;
  }
  drop_list();
  stamp_object(cache, object_id, stamp);
  index_name(cache, object_id);
  find_default_folder(device, store, store->count() - 1);
  if (folder && old < 0 && !cache->lazy) {
    // What was put into a new folder may not have been announced: it is read with the folder.
    if (cache->added_folders.push_back(folder_key(storage, object_id)))
      read_added_folders(device, cache);
    else
      mark_cache_out_of_step(device);
  } else if (was_folder && old_storage != storage) {
    // Its contents went to the other storage with it.
    mark_cache_out_of_step(device);
  }
  return 0;
}

void note_announced_object(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr || !cache->lazy || object_id == 0 || object_id == 0xFFFFFFFFu) return;
  // The object may lie in a folder whose names were asked for.
  cache->names.clear();
  for (size_t i = 0; i < cache->announced.size(); i++)
    if (cache->announced[i] == object_id) return;
  if (cache->announced.size() >= kAnnouncedLimit || !cache->announced.push_back(object_id))
    mark_cache_out_of_step(device);
}

void forget_storage_objects(TARVO_mtpdevice_t *device, uint32_t storage_id) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  CacheStore *store = &cache->store;
  store->close_holes();
  Growable<uint32_t> gone;
  for (uint32_t i = 0; i < store->count(); i++) {
    if (store->info(i)->StorageID == storage_id && !gone.push_back(store->handle(i))) {
      mark_cache_out_of_step(device);
      return;
    }
  }
  if (!gone.empty()) store->remove_all(gone.data(), gone.size());
  cache->names.clear();
  for (Growable<uint64_t> *keys :
       {&cache->read_folders, &cache->unread_folders, &cache->added_folders}) {
    for (size_t i = 0; i < keys->size();) {
      if (static_cast<uint32_t>((*keys)[i] >> 32) == storage_id) {
        (*keys)[i] = keys->back();
        keys->pop_back();
      } else {
        i++;
      }
    }
  }
}

void read_new_storage(TARVO_mtpdevice_t *device, uint32_t storage_id) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr || cache->lazy) return;
  CacheStore *store = &cache->store;
  if (store->unfilled() && !cache->built) return;
  store->close_holes();
  for (uint32_t i = 0; i < store->count(); i++)
    if (store->info(i)->StorageID == storage_id) return;
  uint32_t const stamp = next_stamp(cache);
  uint32_t const before = store->count();
  get_handles_recursively(device, cache, storage_id, 0xFFFFFFFFu);
  for (uint32_t pos = before; pos < store->count(); pos++) {
    give_texts(store, store->info(pos));
    stamp_object(cache, store->handle(pos), stamp);
    find_default_folder(device, store, pos);
  }
}

namespace {

// A cached date property's text for a time of an ObjectInfo: UTC, marked as such, so that it
// reads back as the same time whatever the local zone.
void set_cached_date(CacheStore *store, uint32_t object_id, uint16_t code, time_t when) {
  if (when == 0 || when == static_cast<time_t>(-1)) return;
  struct tm utc;
  char text[32];
  if (gmtime_r(&when, &utc) == nullptr || strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc) == 0)
    return;
  store->set_text(object_id, code, text);
}

// Puts the folders of moved into storage in the record of what a lazily opened device has read.
void move_read_folders(ObjectCache *cache, Growable<uint32_t> const &moved, uint32_t storage) {
  for (size_t i = 0; i < cache->read_folders.size(); i++) {
    uint32_t const folder = static_cast<uint32_t>(cache->read_folders[i]);
    for (size_t k = 0; k < moved.size(); k++)
      if (moved[k] == folder) cache->read_folders[i] = folder_key(storage, folder);
  }
}

}  // namespace

namespace {

// Everything the cache holds below a folder that went to another storage goes along.
void move_below(ObjectCache *cache, uint32_t folder, uint32_t storage) {
  CacheStore *store = &cache->store;
  store->close_holes();
  Growable<uint32_t> moved;
  collect_descendants(store, folder, &moved);
  for (size_t i = 1; i < moved.size(); i++) {
    long const at = store->position(moved[i]);
    if (at >= 0) store->info(static_cast<uint32_t>(at))->StorageID = storage;
    store->set_integer(moved[i], PTP_OPC_StorageID, storage);
  }
  move_read_folders(cache, moved, storage);
}

// The object's cached info where the cache holds it, else null.
PTPObjectInfo *held_info(ObjectCache *cache, uint32_t object_id) {
  long const pos = cache != nullptr ? cache->store.position(object_id) : -1;
  return pos < 0 ? nullptr : cache->store.info(static_cast<uint32_t>(pos));
}

}  // namespace

bool replace_cached_info(TARVO_mtpdevice_t *device, uint32_t object_id, PTPObjectInfo *oi) {
  ObjectCache *cache = cache_of(device);
  PTPObjectInfo *cached = held_info(cache, object_id);
  if (cached == nullptr) {
    ptp_free_objectinfo(oi);
    return false;
  }
  CacheStore *store = &cache->store;
  uint32_t const old_storage = cached->StorageID;
  bool const named = oi->Filename != nullptr;
  give_texts(store, oi);
  store->free_info(cached);
  *cached = *oi;
  memset(oi, 0, sizeof *oi);
  store->set_integer(object_id, PTP_OPC_StorageID, cached->StorageID);
  store->set_integer(object_id, PTP_OPC_ParentObject, cached->ParentObject);
  if (named) store->set_text(object_id, PTP_OPC_ObjectFileName, cached->Filename);
  set_cached_date(store, object_id, PTP_OPC_DateModified, cached->ModificationDate);
  set_cached_date(store, object_id, PTP_OPC_DateCreated, cached->CaptureDate);
  if (cached->StorageID != old_storage && cached->ObjectFormat == PTP_OFC_Association)
    move_below(cache, object_id, cached->StorageID);
  // The device's description now says what the object holds.
  cache->sent.erase(object_id);
  index_name(cache, object_id);
  return true;
}

void move_cached_object(TARVO_mtpdevice_t *device, uint32_t object_id, uint32_t storage,
                        uint32_t parent) {
  ObjectCache *cache = cache_of(device);
  PTPObjectInfo *cached = held_info(cache, object_id);
  if (cached == nullptr) return;
  uint32_t const old_storage = cached->StorageID;
  cached->StorageID = storage;
  cached->ParentObject = parent;
  cache->store.set_integer(object_id, PTP_OPC_StorageID, storage);
  cache->store.set_integer(object_id, PTP_OPC_ParentObject, parent);
  if (storage != old_storage && cached->ObjectFormat == PTP_OFC_Association)
    move_below(cache, object_id, storage);
  index_name(cache, object_id);
}

void set_cached_size(TARVO_mtpdevice_t *device, uint32_t object_id, uint64_t size) {
  ObjectCache *cache = cache_of(device);
  PTPObjectInfo *cached = held_info(cache, object_id);
  if (cached == nullptr) return;
  cached->ObjectCompressedSize = size >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  cache->store.set_integer(object_id, PTP_OPC_ObjectSize, size);
  uint32_t const *at = cache->sent.find(object_id);
  if (at != nullptr) cache->sent_sizes[*at] = size;
}

uint16_t reread_object(TARVO_mtpdevice_t *device, uint32_t object_id, bool sized) {
  PTPParams *params = params_of(device);
  PTPObjectInfo oi;
  memset(&oi, 0, sizeof oi);
  uint16_t const ret = ptp_getobjectinfo(params, object_id, &oi);
  if (ret != PTP_RC_OK) {
    ptp_free_objectinfo(&oi);
    return ret;
  }
  uint64_t before = 0;
  long const pos = cached_object_index(device, object_id);
  if (pos >= 0) cached_object_size(device, object_id, cached_info(device, uint32_t(pos)), &before);
  uint32_t const size32 = oi.ObjectCompressedSize;
  if (!replace_cached_info(device, object_id, &oi) || !sized) return PTP_RC_OK;
  // The 32 bits of an ObjectInfo say nothing of an object of 4 GiB and more (some devices wrap
  // them), so such sizes come from the property.
  if (size32 != 0xFFFFFFFFu && before < 0xFFFFFFFFu) {
    set_cached_size(device, object_id, size32);
    return PTP_RC_OK;
  }
  if (!ptp_operation_issupported(params, PTP_OC_MTP_GetObjectPropValue)) return PTP_RC_OK;
  PTPPropertyValue value;
  memset(&value, 0, sizeof value);
  uint16_t const type = device->object_bitsize == 64 ? PTP_DTC_UINT64 : PTP_DTC_UINT32;
  uint16_t const got =
      ptp_mtp_getobjectpropvalue(params, object_id, PTP_OPC_ObjectSize, &value, type);
  if (got != PTP_RC_OK) return got;
  set_cached_size(device, object_id, type == PTP_DTC_UINT64 ? value.u64 : value.u32);
  return PTP_RC_OK;
}

bool expect_new_folder(TARVO_mtpdevice_t *device) {
  ObjectCache *cache = cache_of(device);
  return cache == nullptr || cache->new_folders.reserve(cache->new_folders.size() + 1);
}

void read_new_folder(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr || cache->lazy) return;
  cache->new_folders.push_back(folder_key(storage, folder));
}

void forget_object_info(TARVO_mtpdevice_t *device, uint32_t object_id) {
  ObjectCache *cache = cache_of(device);
  PTPObjectInfo *cached = held_info(cache, object_id);
  if (cached == nullptr) return;
  uint32_t const storage = cached->StorageID, parent = cached->ParentObject;
  cache->names.forget_folder(name_key_of(cached));
  forget_names_of(cache, object_id);
  if (cache->lazy) {
    // Read lazily, the object goes, and its folder is read again when it is listed.
    cache->store.remove(object_id);
    uint64_t const key = folder_key(storage, parent);
    for (size_t i = 0; i < cache->read_folders.size(); i++)
      if (cache->read_folders[i] == key) cache->read_folders[i] = ~0ull;
    return;
  }
  cache->store.free_info(cached);
  memset(cached, 0, sizeof *cached);
  cached->StorageID = storage;
  cached->ParentObject = parent;
  give_texts(&cache->store, cached);
  cache->store.remove_properties(object_id);
}

void read_new_children(TARVO_mtpdevice_t *device, uint32_t storage, uint32_t folder) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  uint32_t const before = cache->store.count();
  read_folder_into_cache(device, cache, storage, folder, "TARVO_Copy_Object()");
  // The walks below append what they read after the folder's children.
  uint32_t const after = cache->store.count();
  for (uint32_t i = before; i < after; i++) {
    index_name(cache, cache->store.handle(i));
    PTPObjectInfo const *oi = cache->store.info(i);
    if (oi->ObjectFormat == PTP_OFC_Association)
      read_new_folder(device, oi->StorageID, cache->store.handle(i));
  }
}

void reread_folder_contents(TARVO_mtpdevice_t *device, uint32_t folder) {
  ObjectCache *cache = cache_of(device);
  if (cache == nullptr) return;
  CacheStore *store = &cache->store;
  long const pos = store->position(folder);
  if (pos < 0) return;
  uint32_t const storage = store->info(static_cast<uint32_t>(pos))->StorageID;
  store->close_holes();
  Growable<uint32_t> below;
  collect_descendants(store, folder, &below);
  // The first is the folder itself, which stays.
  for (size_t i = 0; i < below.size(); i++) {
    cache->names.remove(below[i]);
    cache->names.forget_folder(NameIndex::name_key(0, below[i]));
    for (size_t k = cache->read_folders.size(); k-- > 0;) {
      if (static_cast<uint32_t>(cache->read_folders[k]) != below[i]) continue;
      cache->read_folders[k] = cache->read_folders.back();
      cache->read_folders.pop_back();
    }
  }
  if (below.size() > 1) store->remove_all(below.data() + 1, below.size() - 1);
  // A device opened lazily reads the folder again when it is next asked for; a whole cache
  // walks it now, so that the listings stay whole.
  if (!cache->lazy) get_handles_recursively(device, cache, storage, folder);
}
