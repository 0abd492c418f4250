/* plmake: creates a playlist on the first device from track IDs given on the command line. */
#include <stdint.h>

#include "common.h"

/* Collects track IDs and a name from the command line, checks that both are present before looking
   for a device, then has the library create the playlist. The ID array and the name are heap
   blocks, freed on each early exit until the playlist object takes them over. */
static void usage(void) {
  puts("Usage: plmake -i <fileid/trackid> -n <playlistname>");
}

int main(int argc, char **argv) {
  TARVO_mtpdevice_t *device;
  TARVO_playlist_t *playlist;
  uint32_t *ids = NULL;
  uint32_t n = 0;
  char *name = NULL;
  int opt;

  tool_banner();
  while ((opt = getopt(argc, argv, "hn:i:")) != -1) {
    switch (opt) {
      case 'i': {
        /* A failed realloc leaves the old block allocated, so the result goes into a separate
           pointer and ids can still be freed. Each -i adds one slot: -i 5 -i 9 gives ids {5, 9}
           and n = 2. */
        uint32_t *grown = realloc(ids, (n + 1) * sizeof *ids);
        if (grown == NULL) {
          puts("realloc failed");
          free(ids);
          free(name);
          return 1;
        }
        ids = grown;
        /* Decimal, 0x hexadecimal or leading-0 octal. */
        ids[n++] = (uint32_t)strtoul(optarg, NULL, 0);
        break;
      }
      case 'n':
        /* A repeated -n replaces the earlier name; the first time, name is NULL, which free
           ignores. */
        free(name);
        name = strdup(optarg);
        break;
      default: /* -h, or an option getopt has complained about */
        usage();
        free(ids);
        free(name);
        return 0;
    }
  }
  if (name == NULL) {
    puts("You need to supply a playlist name.");
    usage();
    free(ids);
    return 0;
  }
  if (n == 0) {
    puts("You need to supply one or more track IDs");
    usage();
    free(name);
    return 0;
  }

  TARVO_Init();
  device = TARVO_Get_First_Device();
  if (device == NULL) {
    puts("No devices.");
    free(ids);
    free(name);
    return 0;
  }
  playlist = TARVO_new_playlist_t();
  if (playlist == NULL) {
    puts("Couldn't create playlist object");
    free(ids);
    free(name);
    return tool_finish(device);
  }
  /* The library chooses folder and storage. */
  playlist->name = name;
  /* The playlist now holds both heap pointers, so main must not free them separately. */
  playlist->tracks = ids;
  playlist->no_tracks = n;
  playlist->parent_id = 0;
  playlist->storage_id = 0;
  if (TARVO_Create_New_Playlist(device, playlist) != 0) {
    puts("Couldn't create playlist object");
    tool_dump_errors(device);
  } else {
    printf("Created new playlist: %u\n", playlist->playlist_id);
  }
  TARVO_destroy_playlist_t(playlist);
  return tool_finish(device);
}
