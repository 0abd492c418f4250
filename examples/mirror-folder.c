/*
 * mirror-folder: copies a folder of the first MTP device, with everything below it, into a
 * local directory. Files already there with the same size are left as they are, so a second
 * run copies only what is new.
 *
 *   mirror-folder FOLDER DIR     FOLDER is a path of folder names from the top of a storage,
 *                                such as Music/Nordlys
 *
 * Build: cc -o mirror-folder mirror-folder.c $(pkg-config --cflags --libs tarvo)
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <tarvo.h>

static int copied, kept, failed;

/* A name from the device becomes one local file name: no separators, no "." or "..". */
static int usable(char const *name) {
  return name != NULL && name[0] != '\0' && strchr(name, '/') == NULL && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

static void mirror(TARVO_mtpdevice_t *device, TARVO_folder_t const *folder,
                   TARVO_file_t const *files, char const *dir) {
  TARVO_file_t const *f;
  TARVO_folder_t const *sub;
  char path[PATH_MAX];

  if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: %s\n", dir, strerror(errno));
    failed++;
    return;
  }
  for (f = files; f != NULL; f = f->next) {
    struct stat st;
    if (f->parent_id != folder->folder_id || f->storage_id != folder->storage_id) continue;
    if (!usable(f->filename) ||
        snprintf(path, sizeof path, "%s/%s", dir, f->filename) >= (int)sizeof path) {
      fprintf(stderr, "skipped object %u: its name cannot be a local file name\n", f->item_id);
      continue;
    }
    if (stat(path, &st) == 0 && (uint64_t)st.st_size == f->filesize) {
      kept++;
      continue;
    }
    /* The local file is replaced only once the whole object has arrived. */
    if (TARVO_Get_File_To_File(device, f->item_id, path, NULL, NULL) == 0) {
      printf("%s\n", path);
      copied++;
    } else {
      TARVO_error_t const *e = TARVO_Get_Errorstack(device);
      fprintf(stderr, "%s: %s\n", path, e != NULL && e->error_text != NULL ? e->error_text : "?");
      TARVO_Clear_Errorstack(device);
      failed++;
    }
  }
  for (sub = folder->child; sub != NULL; sub = sub->sibling) {
    if (!usable(sub->name) ||
        snprintf(path, sizeof path, "%s/%s", dir, sub->name) >= (int)sizeof path)
      continue;
    mirror(device, sub, files, path);
  }
}

/* The folder at path (names joined by '/') in the tree, or NULL. */
static TARVO_folder_t const *find(TARVO_folder_t const *level, char *path) {
  char *name = strtok(path, "/");
  TARVO_folder_t const *found = NULL;
  while (name != NULL) {
    for (found = level; found != NULL; found = found->sibling) {
      if (found->name != NULL && strcmp(found->name, name) == 0) break;
    }
    if (found == NULL) return NULL;
    level = found->child;
    name = strtok(NULL, "/");
  }
  return found;
}

int main(int argc, char **argv) {
  TARVO_mtpdevice_t *device;
  TARVO_folder_t *tree;
  TARVO_file_t *files;
  TARVO_folder_t const *folder;
  char *wanted;

  if (argc != 3) {
    fprintf(stderr, "usage: mirror-folder FOLDER DIR\n");
    return 1;
  }
  TARVO_Init();
  device = TARVO_Get_First_Device();
  if (device == NULL) {
    fprintf(stderr, "no MTP device found\n");
    return 2;
  }
  tree = TARVO_Get_Folder_List(device);
  files = TARVO_Get_Filelisting_With_Callback(device, NULL, NULL);
  wanted = strdup(argv[1]);
  folder = wanted != NULL ? find(tree, wanted) : NULL;
  if (folder == NULL) {
    fprintf(stderr, "no folder %s on the device\n", argv[1]);
    failed++;
  } else {
    mirror(device, folder, files, argv[2]);
    printf("%d copied, %d already there, %d failed\n", copied, kept, failed);
  }
  free(wanted);
  TARVO_destroy_folder_t(tree); /* the whole tree goes with its first node */
  while (files != NULL) {
    TARVO_file_t *next = files->next;
    TARVO_destroy_file_t(files);
    files = next;
  }
  TARVO_Release_Device(device);
  return failed == 0 ? 0 : 3;
}
