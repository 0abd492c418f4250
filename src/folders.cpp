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

#include <unordered_map>
#include <vector>

#include "libusb-glue.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "unicode.h"

namespace {

PTPParams *params_of(TARVO_mtpdevice_t *device) {
  return static_cast<PTPParams *>(device->params);
}

// The folders with one parent, in cache order, and how far their extraction has come.
struct ChildList {
  std::vector<uint32_t> nodes;  // indexes into the folder array
  enum State : uint8_t { kPending, kActive, kDone } state = kPending;
};

struct Frame {
  ChildList *list;
  long pos;                // next entry of list->nodes to examine, counting down
  long owner;              // folder whose children this frame extracts; -1 for the top level
  TARVO_folder_t *result;  // chain extracted so far, front first
};

void free_nodes(std::vector<TARVO_folder_t *> &nodes) {
  for (TARVO_folder_t *node : nodes) {
    if (node == nullptr) continue;
    free(node->name);
    free(node);
  }
}

// The sibling chain of the folders below parent, each with its subtree; the folders it takes
// are marked in taken.
TARVO_folder_t *get_subfolders_for_folder(std::vector<TARVO_folder_t *> &nodes,
                                          std::vector<bool> &taken, uint32_t parent) {
  std::unordered_map<uint32_t, ChildList> children;
  children.reserve(nodes.size());
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (!taken[k]) children[nodes[k]->parent_id].nodes.push_back(static_cast<uint32_t>(k));
  }
  auto const top = children.find(parent);
  if (top == children.end()) return nullptr;

  std::vector<Frame> stack;
  top->second.state = ChildList::kActive;
  stack.push_back(
      Frame{&top->second, static_cast<long>(top->second.nodes.size()) - 1, -1, nullptr});
  TARVO_folder_t *tree = nullptr;

  while (!stack.empty()) {
    Frame &f = stack.back();
    if (f.pos < 0) {
      f.list->state = ChildList::kDone;
      Frame const done = f;
      stack.pop_back();
      if (stack.empty()) {
        tree = done.result;
        break;
      }
      Frame &up = stack.back();
      TARVO_folder_t *node = nodes[done.owner];
      taken[done.owner] = true;
      node->child = done.result;
      node->sibling = up.result;
      up.result = node;
      --up.pos;
      continue;
    }

    uint32_t const k = f.list->nodes[f.pos];
    TARVO_folder_t *node = nodes[k];
    auto const sub = children.find(node->folder_id);
    if (sub != children.end() && sub->second.state == ChildList::kActive) {
      --f.pos;  // would extract its own ancestors: left for the orphans
      continue;
    }
    if (sub != children.end() && sub->second.state == ChildList::kPending) {
      sub->second.state = ChildList::kActive;
      stack.push_back(
          Frame{&sub->second, static_cast<long>(sub->second.nodes.size()) - 1, k, nullptr});
      continue;
    }
    taken[k] = true;
    node->child = nullptr;
    node->sibling = f.result;
    f.result = node;
    --f.pos;
  }
  return tree;
}

}  // namespace

TARVO_folder_t *TARVO_Get_Folder_List(TARVO_mtpdevice_t *device) {
  PTPParams *params = params_of(device);
  if (params->handles.Handler == nullptr) flush_handles(device);

  std::vector<TARVO_folder_t *> nodes;
  for (uint32_t i = 0; i < params->handles.n; ++i) {
    PTPObjectInfo const *oi = &params->objectinfo[i];
    if (oi->ObjectFormat != PTP_OFC_Association) continue;
    if (oi->AssociationDesc != 0)
      printf("MTP extended association type 0x%08x encountered\n", oi->AssociationDesc);
    TARVO_folder_t *node = TARVO_new_folder_t();
    if (node == nullptr) {
      free_nodes(nodes);
      return nullptr;
    }
    node->folder_id = params->handles.Handler[i];
    node->parent_id = oi->ParentObject;
    node->storage_id = oi->StorageID;
    if (oi->Filename != nullptr) node->name = strdup(oi->Filename);
    nodes.push_back(node);
  }
  if (nodes.empty()) return nullptr;

  std::vector<bool> taken(nodes.size(), false);
  TARVO_folder_t *tree = get_subfolders_for_folder(nodes, taken, 0);

  for (size_t k = nodes.size(); k-- > 0;) {
    if (taken[k]) continue;
    TARVO_folder_t *node = nodes[k];
    printf("Orphan folder with ID: 0x%08x name: \"%s\" encountered.\n", node->folder_id,
           node->name != nullptr ? node->name : "(null)");
    free(node->name);
    free(node);
  }
  return tree;
}

TARVO_folder_t *TARVO_Find_Folder(TARVO_folder_t *folderlist, uint32_t id) {
  // Visits a node, then the rest of its sibling chain with their subtrees, then its own subtree:
  // every chain is checked whole before the subtrees of its members, the last member's first.
  std::vector<TARVO_folder_t *> pending;
  TARVO_folder_t *chain = folderlist;
  for (;;) {
    for (TARVO_folder_t *node = chain; node != nullptr; node = node->sibling) {
      if (node->folder_id == id) return node;
      if (node->child != nullptr) pending.push_back(node->child);
    }
    if (pending.empty()) return nullptr;
    chain = pending.back();
    pending.pop_back();
  }
}

uint32_t TARVO_Create_Folder(TARVO_mtpdevice_t *device, char *name, uint32_t parent_id,
                             uint32_t storage_id) {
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

  PTPObjectInfo new_folder;
  memset(&new_folder, 0, sizeof new_folder);
  new_folder.StorageID = store;
  new_folder.ObjectFormat = PTP_OFC_Association;
  new_folder.ProtectionStatus = 0;
  new_folder.ObjectCompressedSize = 1;
  new_folder.ParentObject = parenthandle;
  new_folder.AssociationType = PTP_AT_GenericFolder;
  new_folder.Filename = name;

  uint16_t const ret = ptp_sendobjectinfo(params, &store, &parenthandle, &new_id, &new_folder);
  if (ret != PTP_RC_OK) {
    add_ptp_error_to_errorstack(device, ret, "TARVO_Create_Folder: Could not send object info.");
    if (ret == PTP_RC_AccessDenied) add_ptp_error_to_errorstack(device, ret, "ACCESS DENIED.");
    return 0;
  }
  add_object_to_cache(device, new_id);
  return new_id;
}
