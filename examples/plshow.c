/* plshow: prints the tracks of one playlist of the first device. */
#include <errno.h>
#include <stdint.h>

#include "common.h"

int main(int argc, char **argv) {
  TARVO_mtpdevice_t *device;
  TARVO_playlist_t *playlist;
  unsigned long id;
  char *end = NULL;

  tool_banner();
  if (argc != 2) {
    fprintf(stderr, "Just a playlist ID is required\n");
    return 1;
  }
  errno = 0;
  id = strtoul(argv[1], &end, 10);
  /* An ID must be all digits and fit the 32 bits of an object handle. */
  if (*end != '\0' || errno == ERANGE || id > UINT32_MAX) {
    fprintf(stderr, "illegal value %s\n", argv[1]);
    return 1;
  }
  if (id == 0) {
    fprintf(stderr, "bad playlist id %u\n", (unsigned)id);
    return 1;
  }

  TARVO_Init();
  device = TARVO_Get_First_Device();
  if (device == NULL) {
    puts("No devices. Connect/replug device and try again.");
    return 0;
  }
  playlist = TARVO_Get_Playlist(device, (uint32_t)id);
  if (playlist != NULL) {
    uint32_t i;
    printf("Number of items: %u\n", playlist->no_tracks);
    for (i = 0; i < playlist->no_tracks; i++) {
      TARVO_track_t *track = TARVO_Get_Trackmetadata(device, playlist->tracks[i]);
      if (track != NULL) {
        printf("   %u: %s - %s\n", playlist->tracks[i], tool_text(track->artist),
               tool_text(track->title));
        TARVO_destroy_track_t(track);
      } else {
        printf("   %u: INVALID TRACK REFERENCE!\n", playlist->tracks[i]);
        tool_dump_errors(device);
      }
    }
  }
  TARVO_destroy_playlist_t(playlist);
  return tool_finish(device);
}
