/* plshow: prints the tracks of one playlist of the first device. */
#include "common.h"

/* Fetches one playlist and looks up its track IDs one at a time, in playlist order, printing a
   line for each. Bad arguments end with status 1 before a device is opened; finding no device ends
   with 0. */
int main(int argc, char **argv) {
  TARVO_mtpdevice_t *device;
  TARVO_playlist_t *playlist;
  uint32_t id;

  tool_banner();
  if (argc != 2) {
    fprintf(stderr, "Just a playlist ID is required\n");
    return 1;
  }
  if (tool_read_id(argv[1], &id) != 0) return 1;
  if (id == 0) {
    fprintf(stderr, "bad playlist id %u\n", (unsigned)id);
    return 1;
  }

  device = tool_open_first();
  if (device == NULL) return 0;
  playlist = TARVO_Get_Playlist(device, id);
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
        /* A track without metadata still gets its line and the loop goes on, so the lines match
           the item count printed first. */
        printf("   %u: INVALID TRACK REFERENCE!\n", playlist->tracks[i]);
        tool_dump_errors(device);
      }
    }
  }
  TARVO_destroy_playlist_t(playlist);
  return tool_finish(device);
}
