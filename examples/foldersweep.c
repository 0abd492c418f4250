/* foldersweep: lists the folders of the first device that hold nothing; with -d deletes them. */
#include "common.h"

static int compare_ids(void const *a, void const *b) {
  uint32_t const x = *(uint32_t const *)a, y = *(uint32_t const *)b;
  return x < y ? -1 : x > y;
}

/* The parent ids of the listed files, sorted, so that each folder is looked up at once instead
   of by a pass over every file. NULL (and a count of 0) for an empty listing. */
static uint32_t *file_parents(TARVO_file_t const *files, size_t *count) {
  TARVO_file_t const *file;
  uint32_t *parents;
  size_t n = 0;
  for (file = files; file != NULL; file = file->next) n++;
  *count = 0;
  if (n == 0) return NULL;
  parents = malloc(n * sizeof *parents);
  if (parents == NULL) return NULL;
  for (file = files; file != NULL; file = file->next) parents[(*count)++] = file->parent_id;
  qsort(parents, n, sizeof *parents, compare_ids);
  return parents;
}

/* A folder is empty when it has no child folder and no file of the listing lies in it. */
static int folder_is_empty(TARVO_folder_t const *folder, uint32_t const *parents, size_t count) {
  if (folder->child != NULL) return 0;
  if (count == 0) return 1;
  return bsearch(&folder->folder_id, parents, count, sizeof *parents, compare_ids) == NULL;
}

/* True when the device's error stack says that objects are missing from the listing: a folder
   whose contents could not be listed, or memory that ran out while listing. Such a folder looks
   empty, and deleting a folder deletes what it holds. Other failures (a whole-device property
   list the device refused, say) are followed by a complete listing and do not count. */
static int listing_incomplete(TARVO_mtpdevice_t *device) {
  TARVO_error_t const *e;
  for (e = TARVO_Get_Errorstack(device); e != NULL; e = e->next) {
    if (e->errornumber == TARVO_ERROR_MEMORY_ALLOCATION) return 1;
    if (e->error_text != NULL && strstr(e->error_text, "get_handles_recursively(): ") != NULL)
      return 1;
    if (e->error_text != NULL &&
        strstr(e->error_text, "The object cache could not read every part") != NULL)
      return 1;
  }
  return 0;
}

/* Walks a sibling chain and the subtrees below it, each folder before its subtree and the
   subtree before the next sibling. Only folders empty at the start of the run are found: a
   parent emptied by this run is seen empty by the next one. The walk keeps its own stack of
   pending siblings, so a deep tree cannot exhaust the program's stack. */
static void sweep(TARVO_mtpdevice_t *device, uint32_t const *parents, size_t count,
                  TARVO_folder_t *folder, int delete_folders) {
  TARVO_folder_t **pending = NULL;
  size_t depth = 0, room = 0;

  for (;;) {
    if (folder == NULL) {
      if (depth == 0) break;
      folder = pending[--depth];
      continue;
    }
    if (folder_is_empty(folder, parents, count)) {
      printf("empty folder %u (%s)\n", folder->folder_id, tool_text(folder->name));
      if (delete_folders) {
        /* Deleting a folder deletes what it holds, so the device itself is asked once more
           whether the folder is empty; a folder it cannot vouch for stays. */
        int const empty = TARVO_Folder_Is_Empty(device, folder->folder_id);
        if (empty != 1) {
          printf("Folder %u is not known to be empty; not deleted\n", folder->folder_id);
          if (empty < 0) tool_dump_errors(device);
        } else if (TARVO_Delete_Object(device, folder->folder_id) != 0) {
          printf("Couldn't delete folder %u\n", folder->folder_id);
          tool_dump_errors(device);
        }
      }
    }
    if (folder->child == NULL) {
      folder = folder->sibling;
      continue;
    }
    if (depth == room) {
      size_t const grown = room != 0 ? room * 2 : 16;
      TARVO_folder_t **more = realloc(pending, grown * sizeof *more);
      if (more == NULL) {
        fprintf(stderr, "out of memory\n");
        break;
      }
      pending = more;
      room = grown;
    }
    pending[depth++] = folder->sibling;
    folder = folder->child;
  }
  free(pending);
}

int main(int argc, char **argv) {
  TARVO_mtpdevice_t *device;
  TARVO_file_t *files;
  TARVO_folder_t *folders;
  uint32_t *parents;
  size_t count;
  int delete_folders = 0;
  int opt;

  tool_banner();
  while ((opt = getopt(argc, argv, "d")) != -1) {
    if (opt == 'd') delete_folders = 1;
  }
  if (!delete_folders) {
    puts("This is a dummy run. No folders will be deleted.");
    puts("To delete folders, use the '-d' option.");
  }

  TARVO_Init();
  device = TARVO_Get_First_Device();
  if (device == NULL) {
    puts("No devices.");
    return 0;
  }

  files = TARVO_Get_Filelisting_With_Callback(device, NULL, NULL);
  folders = TARVO_Get_Folder_List(device);
  if (delete_folders && listing_incomplete(device)) {
    puts("The device could not list all of its objects; no folders will be deleted.");
    tool_dump_errors(device);
    delete_folders = 0;
  }
  parents = file_parents(files, &count);
  if (files != NULL && parents == NULL) {
    fprintf(stderr, "out of memory\n");
  } else if (folders == NULL) {
    puts("No folders found");
  } else {
    sweep(device, parents, count, folders, delete_folders);
  }
  free(parents);

  TARVO_destroy_folder_t(folders);
  while (files != NULL) {
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  return tool_finish(device);
}
