// The folder tree of a device, built from its object cache; folder search and creation.
//
// Tree order: every sibling chain lists its folders in cache order. The tree is built as a
// depth-first extraction over the folders in reverse cache order: a folder's children are
// extracted before the folder itself is taken, so when a device reports a folder handle twice,
// the copy that comes later in the cache receives the children. The extraction runs on an explicit
// stack over a parent index, so it costs time linear in the number of folders and no recursion
// depth, however deep the tree.
//
// Folders that cannot be reached from the top level (parent missing, a file, 0xFFFFFFFF, a
// cycle) are reported as orphans and dropped. A folder whose handle equals a folder being
// extracted above it (handle 0, whose children would be the top level, or a handle repeated
// further down its own subtree) would make the extraction revisit its own ancestors forever;
// such a folder is left out and reported as an orphan too.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "growable.h"

#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "records.h"
#include "errorstack.h"
#include "lost-answers.h"
#include "storage.h"
#include "device-link.h"
#include "unicode.h"
#include "diagnostics.h"

namespace {

using tarvo::Growable;

// The folders not yet taken, grouped by parent: order holds their indexes sorted by parent id,
// cache order within a parent. A group is the range of one parent id; its extraction state is
// kept at the group's first position.
enum GroupState : uint8_t { kPending, kActive, kDone };

struct Groups {
  Growable<uint32_t> order;
  Growable<uint8_t> state;
  Growable<TARVO_folder_t *> *nodes;

  uint32_t parent_at(size_t i) const { return (*nodes)[order[i]]->parent_id; }

  // The range [*begin, *end) of the folders below parent; false when there are none.
  bool find(uint32_t parent, size_t *begin, size_t *end) const {
    size_t const b = first_above(parent, false);
    if (b == order.size() || parent_at(b) != parent) return false;
    *begin = b;
    *end = first_above(parent, true);
    return true;
  }

  // The first position whose parent id is at least (or, with past, above) the given one.
  size_t first_above(uint32_t parent, bool past) const {
    size_t lo = 0, hi = order.size();
    while (lo < hi) {
      size_t const mid = lo + (hi - lo) / 2;
      uint32_t const p = parent_at(mid);
      if (p < parent || (past && p == parent)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
};

struct Frame {
  size_t begin;            // the group this frame extracts
  long pos;                // next position of the group to examine, counting down
  long owner;              // folder whose children this frame extracts; -1 for the top level
  TARVO_folder_t *result;  // chain extracted so far, front first
};

void free_nodes(Growable<TARVO_folder_t *> &nodes) {
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (nodes[k] == nullptr) continue;
    free(nodes[k]->name);
    free(nodes[k]);
  }
}

// The sibling chain of the folders below parent, each with its subtree; the folders it takes
// are marked in taken. False when memory ran out (nothing is taken then).
bool get_subfolders_for_folder(Growable<TARVO_folder_t *> &nodes, Growable<uint8_t> &taken,
                               uint32_t parent, TARVO_folder_t **tree) {
  *tree = nullptr;
  Groups groups;
  groups.nodes = &nodes;
  if (!groups.order.reserve(nodes.size())) return false;
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (!taken[k]) groups.order.push_back(static_cast<uint32_t>(k));
  }
  // Stable: cache order within a parent. The sort never throws; it merges in place when it
  // cannot get a buffer.
  std::stable_sort(
      groups.order.data(), groups.order.data() + groups.order.size(),
      [&nodes](uint32_t x, uint32_t y) { return nodes[x]->parent_id < nodes[y]->parent_id; });
  if (!groups.state.resize_zeroed(groups.order.size())) return false;

  size_t top_begin = 0, top_end = 0;
  if (!groups.find(parent, &top_begin, &top_end)) return true;

  Growable<Frame> stack;
  groups.state[top_begin] = kActive;
  if (!stack.push_back(Frame{top_begin, static_cast<long>(top_end) - 1, -1, nullptr})) return false;

  // Nothing is marked taken before the extraction has finished, so that running out of memory
  // half way leaves every folder to the caller, which frees them.
  Growable<uint32_t> extracted;
  if (!extracted.reserve(groups.order.size())) return false;

  while (!stack.empty()) {
    Frame &f = stack.back();
    if (f.pos < static_cast<long>(f.begin)) {
      groups.state[f.begin] = kDone;
      Frame const done = f;
      stack.pop_back();
      if (stack.empty()) {
        *tree = done.result;
        break;
      }
      Frame &up = stack.back();
      TARVO_folder_t *node = nodes[done.owner];
      extracted.push_back(static_cast<uint32_t>(done.owner));
      node->child = done.result;
      node->sibling = up.result;
      up.result = node;
      --up.pos;
      continue;
    }

    uint32_t const k = groups.order[f.pos];
    TARVO_folder_t *node = nodes[k];
    size_t sub_begin = 0, sub_end = 0;
    bool const has_children = groups.find(node->folder_id, &sub_begin, &sub_end);
    if (has_children && groups.state[sub_begin] == kActive) {
      --f.pos;  // would extract its own ancestors: left for the orphans
      continue;
    }
    if (has_children && groups.state[sub_begin] == kPending) {
      groups.state[sub_begin] = kActive;
      if (!stack.push_back(Frame{sub_begin, static_cast<long>(sub_end) - 1, k, nullptr})) {
        return false;
      }
      continue;
    }
    extracted.push_back(k);
    node->child = nullptr;
    node->sibling = f.result;
    f.result = node;
    --f.pos;
  }
  for (size_t i = 0; i < extracted.size(); ++i) taken[extracted[i]] = 1;
  return true;
}

// Caches a folder the device made. When the device cannot describe it, the cache holds what
// the library sent (name, parent, storage, format) rather than a nameless file.
void cache_created_folder(TARVO_mtpdevice_t *device, uint32_t id, PTPObjectInfo const *sent) {
  add_object_to_cache(device, id);
  PTPObjectInfo *oi = find_object_info(device, id);
  if (oi == nullptr || oi->ObjectFormat != 0) return;
  char *name = tarvo::lib_strdup(sent->Filename != nullptr ? sent->Filename : "");
  if (name == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Create_Folder: out of memory.");
    return;
  }
  ptp_free_objectinfo(oi);
  *oi = *sent;
  oi->Filename = name;
  oi->Keywords = nullptr;
  add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                          "TARVO_Create_Folder: the device could not describe the new folder; "
                          "it is cached as it was sent.");
}

// The folder of that name and parent that the device holds and the cache does not, or 0.
uint32_t find_created_folder(TARVO_mtpdevice_t *device, uint32_t store, uint32_t parent,
                             char const *name) {
  PTPParams *params = params_of(device);
  PTPObjectHandles found = {0, nullptr};
  uint16_t ret = ptp_getobjecthandles(params, store != 0 ? store : 0xffffffffu, 0,
                                      parent != 0 ? parent : 0xffffffffu, &found);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "TARVO_Create_Folder: could not look for the new folder.");
    return 0;
  }
  uint32_t id = 0;
  for (uint32_t i = 0; i < found.n && id == 0; i++) {
    if (find_object_index(device, found.Handler[i]) >= 0) continue;
    PTPObjectInfo oi;
    memset(&oi, 0, sizeof oi);
    ret = ptp_getobjectinfo(params, found.Handler[i], &oi);
    if (ret == PTP_RC_OK && oi.ObjectFormat == PTP_OFC_Association && oi.Filename != nullptr &&
        strcmp(oi.Filename, name) == 0)
      id = found.Handler[i];
    ptp_free_objectinfo(&oi);
  }
  free(found.Handler);
  return id;
}

}  // namespace

TARVO_folder_t *TARVO_Get_Folder_List(TARVO_mtpdevice_t *device) {
  if (device == nullptr) return nullptr;
  ensure_object_cache(device);

  Growable<TARVO_folder_t *> nodes;
  uint32_t const n = cached_object_count(device);
  for (uint32_t i = 0; i < n; ++i) {
    PTPObjectInfo const *oi = cached_info(device, i);
    if (oi->ObjectFormat != PTP_OFC_Association) continue;
    if (oi->AssociationDesc != 0)
      diag_printf(DIAG_NOTE, stdout, "MTP extended association type 0x%08x encountered\n",
                  oi->AssociationDesc);
    TARVO_folder_t *node = TARVO_new_folder_t();
    if (node == nullptr || !nodes.push_back(node)) {
      free(node);
      free_nodes(nodes);
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                              "TARVO_Get_Folder_List(): out of memory.");
      return nullptr;
    }
    node->folder_id = cached_handle(device, i);
    node->parent_id = oi->ParentObject;
    node->storage_id = oi->StorageID;
    if (oi->Filename != nullptr) node->name = tarvo::lib_strdup(oi->Filename);
    if (oi->Filename != nullptr && node->name == nullptr) {
      // A folder without its name would be handed out as if the device had given none.
      free_nodes(nodes);
      add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                              "TARVO_Get_Folder_List(): out of memory.");
      return nullptr;
    }
  }
  if (nodes.empty()) return nullptr;

  Growable<uint8_t> taken;
  TARVO_folder_t *tree = nullptr;
  if (!taken.resize_zeroed(nodes.size()) || !get_subfolders_for_folder(nodes, taken, 0, &tree)) {
    free_nodes(nodes);
    add_error_to_errorstack(device, TARVO_ERROR_MEMORY_ALLOCATION,
                            "TARVO_Get_Folder_List(): out of memory.");
    return nullptr;
  }

  for (size_t k = nodes.size(); k-- > 0;) {
    if (taken[k]) continue;
    TARVO_folder_t *node = nodes[k];
    diag_printf(DIAG_NOTE, stdout, "Orphan folder with ID: 0x%08x name: \"%s\" encountered.\n",
                node->folder_id, node->name != nullptr ? node->name : "(null)");
    free(node->name);
    free(node);
  }
  if (tree != nullptr) register_folder_tree(tree);
  return tree;
}

TARVO_folder_t *TARVO_Find_Folder(TARVO_folder_t *folderlist, uint32_t id) {
  if (folderlist == nullptr) return nullptr;
  TARVO_folder_t *indexed = nullptr;
  if (find_indexed_folder(folderlist, id, &indexed) == 1) return indexed;
  // Visits a node, then the rest of its sibling chain with their subtrees, then its own subtree:
  // every chain is checked whole before the subtrees of its members, the last member's first.
  Growable<TARVO_folder_t *> pending;
  TARVO_folder_t *chain = folderlist;
  for (;;) {
    for (TARVO_folder_t *node = chain; node != nullptr; node = node->sibling) {
      if (node->folder_id == id) return node;
      if (node->child != nullptr && !pending.push_back(node->child)) return nullptr;
    }
    if (pending.empty()) return nullptr;
    chain = pending.back();
    pending.pop_back();
  }
}

uint32_t TARVO_Create_Folder(TARVO_mtpdevice_t *device, char *name, uint32_t parent_id,
                             uint32_t storage_id) {
  if (device == nullptr) return 0;
  PTPParams *params = params_of(device);
  if (name == nullptr) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Create_Folder: Bad arguments, name was NULL.");
    return 0;
  }
  uint32_t store = storage_id != 0 ? storage_id : get_writeable_storageid(device, 512);
  uint32_t parenthandle = parent_id;
  uint32_t new_id = 0;

  if (device_flags_of(device) & DEVICE_FLAG_ASCII_FILENAMES) strip_7bit_from_utf8(name);
  // A name that cannot travel (a character outside 16 bits, 255 units or more) would go out
  // empty, and the device would make a folder without a name.
  if (!ptp_string_encodes_whole(params, name)) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Create_Folder: the folder name cannot be sent to the device.");
    return 0;
  }

  PTPObjectInfo new_folder;
  memset(&new_folder, 0, sizeof new_folder);
  new_folder.StorageID = store;
  new_folder.ObjectFormat = PTP_OFC_Association;
  new_folder.ProtectionStatus = 0;
  new_folder.ObjectCompressedSize = 1;
  new_folder.ParentObject = parenthandle;
  new_folder.AssociationType = PTP_AT_GenericFolder;
  new_folder.Filename = name;

  uint32_t const sent_store = store;
  uint16_t const ret = ptp_sendobjectinfo(params, &store, &parenthandle, &new_id, &new_folder);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, "TARVO_Create_Folder: Could not send object info.");
    if (ret == PTP_RC_AccessDenied) add_ptp_error_to_errorstack(device, ret, "ACCESS DENIED.");
    // A lost answer may hide a folder the device made: it is looked for among the parent's
    // objects, so that the cache holds what the device holds.
    if (answer_lost(ret)) {
      new_id = find_created_folder(device, sent_store, parent_id, name);
      if (new_id != 0) cache_created_folder(device, new_id, &new_folder);
      return new_id;
    }
    return 0;
  }
  if (new_id == 0 || new_id == 0xffffffffu) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL,
                            "TARVO_Create_Folder: the device did not say which object it made.");
    return 0;
  }
  new_folder.StorageID = store != 0 ? store : sent_store;
  cache_created_folder(device, new_id, &new_folder);
  return new_id;
}

int TARVO_Folder_Is_Empty(TARVO_mtpdevice_t *device, uint32_t folder_id) {
  if (device == nullptr) return -1;
  if (folder_id == 0 || folder_id == 0xffffffffu) {
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, "TARVO_Folder_Is_Empty(): Bad folder ID.");
    return -1;
  }
  // The folder's own storage where the cache knows it; any storage otherwise.
  PTPObjectInfo const *oi = find_object_info(device, folder_id);
  uint32_t const storage = oi != nullptr ? oi->StorageID : 0xffffffffu;
  PTPObjectHandles handles = {0, nullptr};
  uint16_t const ret = ptp_getobjecthandles(params_of(device), storage, 0, folder_id, &handles);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret,
                                "TARVO_Folder_Is_Empty(): could not list the folder's objects.");
    return -1;
  }
  free(handles.Handler);
  return handles.n == 0 ? 1 : 0;
}
