/*
 * The process-wide file type map, and the registry of folder trees handed out (records.cpp).
 */
#ifndef TARVO_RECORDS_H
#define TARVO_RECORDS_H

#include <stdint.h>

#include "tarvo.h"

/* One entry of the process-wide file type map. */
typedef struct filemap_struct {
  char *description;
  TARVO_filetype_t id;
  uint16_t ptp_id;
  struct filemap_struct *next;
} filemap_t;

/* Head of the file type map: empty until TARVO_Init, never freed. */
extern filemap_t *filemap;

/* Adds a file type, or replaces the entry of the same type in place. 0 on success, 1 when out
   of memory (the map is then unchanged). */
int register_filetype(char const *const description, TARVO_filetype_t const id,
                      uint16_t const ptp_id);
/* The PTP object format of a file type, 0x3000 (Undefined) when it has none. */
uint16_t map_tarvo_type_to_ptp_type(TARVO_filetype_t intype);
/* The file type of a PTP object format, TARVO_FILETYPE_UNKNOWN when it has none. */
TARVO_filetype_t map_ptp_type_to_tarvo_type(uint16_t intype);

/* The folder trees TARVO_Get_Folder_List hands out, with an index of their ids made at the first
   search. register_folder_tree adds a tree (out of memory it stays unindexed);
   find_indexed_folder gives 1 with *node the node a search from root would find when root is a
   registered tree that had a node of that id, else 0 (the caller then searches);
   forget_folder_tree, called by TARVO_destroy_folder_t before it frees nodes, drops the tree of a
   root, and every tree for any other node (it may be part of any of them). */
void register_folder_tree(TARVO_folder_t *root);
int find_indexed_folder(TARVO_folder_t *root, uint32_t id, TARVO_folder_t **node);
void forget_folder_tree(TARVO_folder_t *folder);

#endif /* TARVO_RECORDS_H */
