/*
 * make-playlist: makes a playlist on the first MTP device of every track by one artist, in the
 * order of their album and track numbers.
 *
 *   make-playlist NAME ARTIST
 *
 * Build: cc -o make-playlist make-playlist.c $(pkg-config --cflags --libs tarvo)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tarvo.h>

struct entry {
  uint32_t id;
  char const *album;
  uint16_t number;
};

static int by_album_and_number(void const *a, void const *b) {
  struct entry const *x = a, *y = b;
  int const c = strcmp(x->album, y->album);
  if (c != 0) return c;
  return (x->number > y->number) - (x->number < y->number);
}

int main(int argc, char **argv) {
  TARVO_mtpdevice_t *device;
  TARVO_track_t *tracks, *t;
  TARVO_playlist_t *playlist;
  struct entry *entries;
  uint32_t n = 0, i;
  int status = 0;

  if (argc != 3) {
    fprintf(stderr, "usage: make-playlist NAME ARTIST\n");
    return 1;
  }
  TARVO_Init();
  device = TARVO_Get_First_Device();
  if (device == NULL) {
    fprintf(stderr, "no MTP device found\n");
    return 2;
  }

  tracks = TARVO_Get_Tracklisting_With_Callback(device, NULL, NULL);
  for (t = tracks; t != NULL; t = t->next) n++;
  entries = calloc(n > 0 ? n : 1, sizeof *entries);
  n = 0;
  for (t = tracks; t != NULL && entries != NULL; t = t->next) {
    if (t->artist == NULL || strcmp(t->artist, argv[2]) != 0) continue;
    entries[n].id = t->item_id;
    entries[n].album = t->album != NULL ? t->album : "";
    entries[n].number = t->tracknumber;
    n++;
  }
  if (n == 0) {
    fprintf(stderr, "no tracks by %s\n", argv[2]);
    status = 3;
  } else {
    qsort(entries, n, sizeof *entries, by_album_and_number);
    /* The playlist record owns its name and its array of track IDs (both from malloc, freed
       by TARVO_destroy_playlist_t). parent_id 0 puts it in the device's playlist folder. */
    playlist = TARVO_new_playlist_t();
    if (playlist == NULL) return 3;
    playlist->name = strdup(argv[1]);
    playlist->tracks = malloc(n * sizeof *playlist->tracks);
    if (playlist->name != NULL && playlist->tracks != NULL) {
      for (i = 0; i < n; i++) playlist->tracks[i] = entries[i].id;
      playlist->no_tracks = n;
    }
    if (playlist->no_tracks == n && TARVO_Create_New_Playlist(device, playlist) == 0) {
      printf("playlist %u with %u tracks\n", playlist->playlist_id, n);
    } else {
      TARVO_error_t const *e;
      fprintf(stderr, "could not make the playlist:\n");
      for (e = TARVO_Get_Errorstack(device); e != NULL; e = e->next)
        fprintf(stderr, "  %s\n", e->error_text != NULL ? e->error_text : "(no text)");
      status = 3;
    }
    TARVO_destroy_playlist_t(playlist);
  }
  /* The album texts of entries point into the track records: free those last. */
  free(entries);
  while (tracks != NULL) {
    t = tracks->next;
    TARVO_destroy_track_t(tracks);
    tracks = t;
  }
  TARVO_Release_Device(device);
  return status;
}
