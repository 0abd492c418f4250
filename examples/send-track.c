/*
 * send-track: sends a local music file to the first MTP device as a track with its metadata,
 * into the device's music folder.
 *
 *   send-track FILE TITLE ARTIST ALBUM [TRACKNUMBER]
 *
 * Build: cc -o send-track send-track.c $(pkg-config --cflags --libs tarvo)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <tarvo.h>

/* The file type from the name's extension; the device stores the track in that format. */
static TARVO_filetype_t type_of(char const *name) {
  char const *dot = strrchr(name, '.');
  if (dot == NULL) return TARVO_FILETYPE_UNKNOWN;
  if (strcmp(dot, ".mp3") == 0) return TARVO_FILETYPE_MP3;
  if (strcmp(dot, ".ogg") == 0) return TARVO_FILETYPE_OGG;
  if (strcmp(dot, ".flac") == 0) return TARVO_FILETYPE_FLAC;
  if (strcmp(dot, ".wma") == 0) return TARVO_FILETYPE_WMA;
  if (strcmp(dot, ".wav") == 0) return TARVO_FILETYPE_WAV;
  if (strcmp(dot, ".m4a") == 0) return TARVO_FILETYPE_M4A;
  return TARVO_FILETYPE_UNKNOWN;
}

static int show_progress(uint64_t const done, uint64_t const total, void const *const data) {
  (void)data;
  /* A send's total changes once, after its first call: take the total of each call. */
  fprintf(stderr, "\r%3u%%", total > 0 ? (unsigned)(done * 100 / total) : 0u);
  if (done == total && total > 100) fputc('\n', stderr);
  return 0;
}

int main(int argc, char **argv) {
  TARVO_mtpdevice_t *device;
  TARVO_track_t *track;
  struct stat st;
  char const *base;
  int status = 0;

  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: send-track FILE TITLE ARTIST ALBUM [TRACKNUMBER]\n");
    return 1;
  }
  if (stat(argv[1], &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    fprintf(stderr, "%s: not a file with data\n", argv[1]);
    return 1;
  }
  TARVO_Init();
  device = TARVO_Get_First_Device();
  if (device == NULL) {
    fprintf(stderr, "no MTP device found\n");
    return 2;
  }

  /* The record's texts are freed by TARVO_destroy_track_t, so they come from strdup. The send
     reads filename, filesize and filetype; parent_id and storage_id 0 let the library choose
     (the music folder of a storage with room). */
  track = TARVO_new_track_t();
  if (track == NULL) return 3;
  base = strrchr(argv[1], '/');
  track->filename = strdup(base != NULL ? base + 1 : argv[1]);
  track->filesize = (uint64_t)st.st_size;
  track->filetype = type_of(argv[1]);
  track->title = strdup(argv[2]);
  track->artist = strdup(argv[3]);
  track->album = strdup(argv[4]);
  if (argc == 6) track->tracknumber = (uint16_t)atoi(argv[5]);

  if (TARVO_Send_Track_From_File(device, argv[1], track, show_progress, NULL) == 0) {
    printf("sent as object %u in folder %u\n", track->item_id, track->parent_id);
  } else {
    TARVO_error_t const *e;
    fprintf(stderr, "send failed:\n");
    for (e = TARVO_Get_Errorstack(device); e != NULL; e = e->next)
      fprintf(stderr, "  %s\n", e->error_text != NULL ? e->error_text : "(no text)");
    status = 3;
  }
  TARVO_destroy_track_t(track);
  TARVO_Release_Device(device);
  return status;
}
