/* foldersweep: lists the folders of the first device that hold nothing; with -d deletes them. */
#include "common.h"

/* A folder is empty when it has no child folder and no file of the listing lies in it. */
static int folder_is_empty(TARVO_folder_t const *folder, TARVO_file_t const *files) {
  TARVO_file_t const *file;
  if (folder->child != NULL) return 0;
  for (file = files; file != NULL; file = file->next) {
    if (file->parent_id == folder->folder_id) return 0;
  }
  return 1;
}

/* Walks a sibling chain and the subtrees below it, each folder before its subtree and the
   subtree before the next sibling. Only folders empty at the start of the run are found: a
   parent emptied by this run is seen empty by the next one. The walk keeps its own stack of
   pending siblings, so a deep tree cannot exhaust the program's stack. */
static void sweep(TARVO_mtpdevice_t *device, TARVO_file_t const *files, TARVO_folder_t *folder,
                  int delete_folders) {
  TARVO_folder_t **pending = NULL;
  size_t depth = 0, room = 0;

  for (;;) {
    if (folder == NULL) {
      if (depth == 0) break;
      folder = pending[--depth];
      continue;
    }
    if (folder_is_empty(folder, files)) {
      printf("empty folder %u (%s)\n", folder->folder_id, tool_text(folder->name));
      if (delete_folders && TARVO_Delete_Object(device, folder->folder_id) != 0) {
        printf("Couldn't delete folder %u\n", folder->folder_id);
        tool_dump_errors(device);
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
  if (folders == NULL)
    puts("No folders found");
  else
    sweep(device, files, folders, delete_folders);

  TARVO_destroy_folder_t(folders);
  while (files != NULL) {
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  return tool_finish(device);
}
