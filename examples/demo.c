/* A short tour of the library through its public API. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tarvo.h"

/* Tours the library in sections picked by the first program argument; without one, the device
   table and the first device are shown. The library is started once in main, and each section that
   needs a device opens the first one itself and releases it before returning. Linked lists from
   the library are freed here node by node, with the next pointer saved first, while the folder
   tree goes in one call. The sending and playlist sections leave new objects on the device, so
   running them again adds more. */
static void show_flags(uint32_t flags) {
  static const struct {
    uint32_t bit;
    const char *name;
  } names[] = {
      {DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST_ALL, "no whole-device property list"},
      {DEVICE_FLAG_BROKEN_MTPGETOBJPROPLIST, "no property lists"},
      {DEVICE_FLAG_SKIP_ZERO_PACKET_READ, "pads instead of zero-length packets"},
      {DEVICE_FLAG_FORGETS_OGG_FORMAT, "forgets OGG"},
      {DEVICE_FLAG_ASCII_FILENAMES, "ASCII names"},
      {DEVICE_FLAG_KEEP_INTERFACE_CLAIMED, "keep interface claimed"},
      {DEVICE_FLAG_TOLERATE_BAD_HEADERS, "bad headers"},
      {DEVICE_FLAG_NO_SETOBJPROPLIST, "no SetObjectPropList"},
      {DEVICE_FLAG_SEND_OGG_AS_UNDEFINED, "OGG as undefined"},
      {DEVICE_FLAG_NO_SAMPLE_DIMENSIONS, "no sample dimensions"},
      {DEVICE_FLAG_PROBE_OS_DESCRIPTOR, "probe OS descriptor"},
      {DEVICE_FLAG_SPL_PLAYLISTS_V1, "SPL playlists v1"},
      {DEVICE_FLAG_SPL_PLAYLISTS_V2, "SPL playlists v2"},
      {DEVICE_FLAG_NO_DATE_MODIFIED, "no DateModified"},
  };
  /* Empty until a name has been printed, so commas fall only between names. A set bit that has no
     row in the table prints nothing. */
  const char *sep = "";
  size_t i;
  for (i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
    if (flags & names[i].bit) {
      printf("%s%s", sep, names[i].name);
      sep = ", ";
    }
  }
}

static void show_device_table(void) {
  TARVO_device_entry_t *devices = NULL;
  int numdevs = 0;
  int i;
  int flagged = 0;

  TARVO_Get_Supported_Devices_List(&devices, &numdevs);
  printf("Supported devices: %d\n", numdevs);
  for (i = 0; i < numdevs; i++) {
    /* The reserved bit is masked out, so an entry with no other flag does not count as needing a
       workaround. The same mask decides below whether brackets are printed. */
    if (devices[i].device_flags & ~DEVICE_FLAG_RESERVED_2) flagged++;
  }
  printf("%d of them need workarounds; a few examples:\n", flagged);
  /* Steps through the table as a sample: 50 entries would show numbers 0, 23 and 46. */
  for (i = 0; i < numdevs; i += 23) {
    printf("  %04x:%04x  %s %s", devices[i].vendor_id, devices[i].product_id, devices[i].vendor,
           devices[i].product);
    if (devices[i].device_flags & ~DEVICE_FLAG_RESERVED_2) {
      printf("  [");
      show_flags(devices[i].device_flags);
      printf("]");
    }
    printf("\n");
  }
}

static void show_filetypes(void) {
  int t;
  printf("\nFile types:\n");
  /* Relies on the file type values being consecutive, with WAV the lowest and UNKNOWN the highest;
     a type outside that range would not be listed. */
  for (t = TARVO_FILETYPE_WAV; t <= TARVO_FILETYPE_UNKNOWN; t++) {
    const char *group = TARVO_FILETYPE_IS_AUDIO(t)        ? "music"
                        : TARVO_FILETYPE_IS_VIDEO(t)      ? "video"
                        : TARVO_FILETYPE_IS_AUDIOVIDEO(t) ? "audio+video"
                                                          : "";
    printf("  %2d  %-56s %s\n", t, TARVO_Get_Filetype_Description((TARVO_filetype_t)t), group);
  }
}

/* Walks siblings in a loop and children by recursion, so the stack grows with nesting depth and
   not with the number of folders. A null folder prints nothing, which ends the recursion and
   covers an empty tree. At depth 2 the empty string is padded to 4 spaces. */
static void show_folders(TARVO_folder_t const *folder, int depth) {
  for (; folder != NULL; folder = folder->sibling) {
    printf("  %*s%s/  (folder %u)\n", depth * 2, "", folder->name ? folder->name : "",
           folder->folder_id);
    show_folders(folder->child, depth + 1);
  }
}

static void show_first_device(void) {
  TARVO_mtpdevice_t *device;
  TARVO_devicestorage_t *storage;
  TARVO_folder_t *folders;
  TARVO_file_t *files;
  TARVO_track_t *tracks;
  int nfiles = 0;

  printf("\nThe first device:\n");
  device = TARVO_Get_First_Device();
  if (device == NULL) {
    printf("  none found (run this under tarvo-vusb-run to see the virtual player)\n");
    return;
  }
  {
    char *name = TARVO_Get_Friendlyname(device);
    uint8_t max = 0, now = 0;
    printf("  %s", name ? name : "(no name)");
    /* A maximum of 0 would divide by zero, so the battery is then left out. A level of 3 with a
       maximum of 4 prints 75%. */
    if (TARVO_Get_Batterylevel(device, &max, &now) == 0 && max > 0)
      printf(", battery at %d%%", now * 100 / max);
    printf("\n");
    free(name);
  }
  /* This list is part of the device and is only read here, unlike the lists below that are fetched
     and freed. */
  for (storage = device->storage; storage != NULL; storage = storage->next) {
    printf("  storage %08x  %-16s %8llu MiB free of %llu MiB\n", storage->id,
           storage->StorageDescription ? storage->StorageDescription : "",
           (unsigned long long)(storage->FreeSpaceInBytes >> 20),
           (unsigned long long)(storage->MaxCapacity >> 20));
  }

  printf("\nFolders:\n");
  folders = TARVO_Get_Folder_List(device);
  show_folders(folders, 0);
  TARVO_destroy_folder_t(folders);

  printf("\nTracks:\n");
  tracks = TARVO_Get_Tracklisting_With_Callback(device, NULL, NULL);
  while (tracks != NULL) {
    TARVO_track_t *next = tracks->next;
    /* Durations are in milliseconds: 214000 / 60000 gives 3 minutes and 214000 / 1000 % 60 gives
       34 seconds, printed as 3:34. */
    printf("  %4u  %-14s %-16s %-14s %3u:%02u  %s\n", tracks->item_id,
           tracks->artist ? tracks->artist : "-", tracks->title ? tracks->title : "-",
           tracks->album ? tracks->album : "-", tracks->duration / 60000,
           tracks->duration / 1000 % 60, TARVO_Get_Filetype_Description(tracks->filetype));
    TARVO_destroy_track_t(tracks);
    tracks = next;
  }

  printf("\nOther files:\n");
  files = TARVO_Get_Filelisting_With_Callback(device, NULL, NULL);
  while (files != NULL) {
    TARVO_file_t *next = files->next;
    /* Counted before the filter, so the total at the end includes the tracks that this section
       does not print. */
    nfiles++;
    if (!TARVO_FILETYPE_IS_TRACK(files->filetype)) {
      printf("  %4u  %-32s %10llu bytes  %s\n", files->item_id,
             files->filename ? files->filename : "", (unsigned long long)files->filesize,
             TARVO_Get_Filetype_Description(files->filetype));
    }
    TARVO_destroy_file_t(files);
    files = next;
  }
  printf("  (%d files in all)\n", nfiles);
  TARVO_Release_Device(device);
}

static void dump_first_device(void) {
  TARVO_mtpdevice_t *device = TARVO_Get_First_Device();
  if (device == NULL) {
    printf("No device found.\n");
    return;
  }
  TARVO_Dump_Device_Info(device);
  TARVO_Release_Device(device);
}

/* Writes a small local file to send; 0 on success. */
static int write_local(char const *path, char const *text, size_t repeat) {
  FILE *f = fopen(path, "wb");
  size_t i;
  if (f == NULL) return -1;
  for (i = 0; i < repeat; i++) fputs(text, f);
  /* Closing flushes the buffered text, so a failure to write it out at this point is returned as
     well. */
  return fclose(f);
}

static int show_progress(uint64_t const sent, uint64_t const total, void const *const data) {
  (void)data;
  /* Keeps quiet until the transfer is complete, so the intermediate calls print nothing. */
  if (sent == total)
    printf("  ... %llu of %llu bytes\n", (unsigned long long)sent, (unsigned long long)total);
  return 0;
}

/* Sends a note and a track, renames the note, rewrites the track's metadata and shows both. */
static void send_to_first_device(void) {
  char const note_path[] = "/tmp/tarvo-demo-note.txt";
  char const song_path[] = "/tmp/tarvo-demo-song.mp3";
  TARVO_mtpdevice_t *device = TARVO_Get_First_Device();
  TARVO_file_t *note = TARVO_new_file_t();
  TARVO_track_t *song = TARVO_new_track_t();
  TARVO_file_t *meta;
  TARVO_track_t *back;

  /* The tests run left to right, so the local files are written only once a device and both
     structures exist. */
  if (device == NULL || note == NULL || song == NULL ||
      write_local(note_path, "Buy new headphones.\n", 1) != 0 ||
      write_local(song_path, "not really an mp3 ", 2000) != 0) {
    printf("No device found.\n");
    goto out;
  }
  note->filename = strdup("note.txt");
  /* Must equal the length of the text written above: "Buy new headphones." and its newline make 20
     bytes. */
  note->filesize = 20;
  note->filetype = TARVO_FILETYPE_TEXT;
  printf("Sending %s as %s:\n", note_path, note->filename);
  if (TARVO_Send_File_From_File(device, note_path, note, show_progress, NULL) != 0) goto fail;
  printf("  object %u in folder %u on storage %08x\n", note->item_id, note->parent_id,
         note->storage_id);

  song->filename = strdup("Midnight Ferry.mp3");
  song->title = strdup("Midnight Ferry");
  song->artist = strdup("Harbour Lights");
  song->album = strdup("Night Crossings");
  song->genre = strdup("Ambient");
  song->tracknumber = 1;
  song->duration = 214000;
  /* The 18 characters written 2000 times make 36000 bytes; changing the text or the count means
     changing this too. */
  song->filesize = 36000;
  song->filetype = TARVO_FILETYPE_MP3;
  printf("Sending %s as a track:\n", song_path);
  if (TARVO_Send_Track_From_File(device, song_path, song, show_progress, NULL) != 0) goto fail;
  printf("  object %u in folder %u (the music folder)\n", song->item_id, song->parent_id);

  printf("Renaming the note to shopping.txt, and rating the track:\n");
  if (TARVO_Set_File_Name(device, note, "shopping.txt") != 0) goto fail;
  song->rating = 80;
  /* The old title is a heap copy and must be freed before its pointer is replaced. */
  free(song->title);
  song->title = strdup("Midnight Ferry (Live)");
  if (TARVO_Update_Track_Metadata(device, song) != 0) goto fail;

  /* Both objects are read back by the IDs their sends filled in, so what is printed comes from the
     device and not from the local structures. */
  meta = TARVO_Get_Filemetadata(device, note->item_id);
  back = TARVO_Get_Trackmetadata(device, song->item_id);
  if (meta != NULL)
    printf("  %4u  %-24s %llu bytes\n", meta->item_id, meta->filename,
           (unsigned long long)meta->filesize);
  if (back != NULL)
    printf("  %4u  %-24s %s / %s, track %u, rating %u\n", back->item_id,
           back->title ? back->title : "-", back->artist ? back->artist : "-",
           back->album ? back->album : "-", back->tracknumber, back->rating);
  TARVO_destroy_file_t(meta);
  TARVO_destroy_track_t(back);
  goto out;
/* Reached only by goto, with a device open; it prints the errors and falls through to the shared
   cleanup. */
fail:
  TARVO_Dump_Errorstack(device);
out:
  /* Every path ends here, even those that never created the local files; the result of remove is
     ignored for that reason. */
  remove(note_path);
  remove(song_path);
  TARVO_destroy_file_t(note);
  TARVO_destroy_track_t(song);
  if (device != NULL) TARVO_Release_Device(device);
}

/* The tracks of a list, by title. */
static void show_tracks(TARVO_mtpdevice_t *device, uint32_t const *tracks, uint32_t n) {
  uint32_t i;
  for (i = 0; i < n; i++) {
    /* One metadata request per track. An ID that yields no track or no title prints "?" and the
       list goes on. */
    TARVO_track_t *t = TARVO_Get_Trackmetadata(device, tracks[i]);
    printf("      %4u  %s\n", tracks[i], t != NULL && t->title != NULL ? t->title : "?");
    TARVO_destroy_track_t(t);
  }
}

/* The bytes of an object, read through a temporary file; NULL when it cannot be fetched. */
static char *fetch_bytes(TARVO_mtpdevice_t *device, uint32_t id, uint64_t *size) {
  FILE *tmp = tmpfile();
  char *bytes = NULL;
  long n;
  if (tmp == NULL) return NULL;
  /* The library writes to the descriptor and nothing goes through the stream, so ftell reports
     where the transfer stopped: 300 bytes received give n = 300. The descriptor is then rewound as
     well, because the bytes are read from it directly. */
  if (TARVO_Get_File_To_File_Descriptor(device, id, fileno(tmp), NULL, NULL) == 0 &&
      (n = ftell(tmp)) >= 0 && fseek(tmp, 0, SEEK_SET) == 0) {
    lseek(fileno(tmp), 0, SEEK_SET);
    /* An empty object still gets one byte, so that NULL means failure only. The caller owns the
       buffer. */
    bytes = malloc(n > 0 ? (size_t)n : 1);
    if (bytes != NULL && read(fileno(tmp), bytes, (size_t)n) != n) {
      free(bytes);
      bytes = NULL;
    }
    *size = (uint64_t)n;
  }
  fclose(tmp);
  return bytes;
}

/* Creates a playlist and an album with cover art from the first device's tracks, then lists the
   device's playlists and albums. */
static void make_playlists(void) {
  TARVO_mtpdevice_t *device = TARVO_Get_First_Device();
  TARVO_track_t *tracks, *t;
  TARVO_file_t *files, *f;
  TARVO_playlist_t *pl, *pls;
  TARVO_album_t *alb, *albs;
  uint32_t mix[16], kalde[16], nmix = 0, nkalde = 0, cover = 0;
  if (device == NULL) {
    printf("No device found.\n");
    return;
  }
  tracks = TARVO_Get_Tracklisting_With_Callback(device, NULL, NULL);
  for (t = tracks; t != NULL; t = t->next) {
    /* A track of this album goes to the album's list while there is room. Once that holds 16, the
       next one fails the first test and lands in the mix if it has an artist and the mix has room.
       Only IDs are kept, since the tracks are freed right after. */
    if (t->album != NULL && strcmp(t->album, "Kalde Netter") == 0 && nkalde < 16)
      kalde[nkalde++] = t->item_id;
    else if (t->artist != NULL && nmix < 16)
      mix[nmix++] = t->item_id;
  }
  while (tracks != NULL) {
    t = tracks->next;
    TARVO_destroy_track_t(tracks);
    tracks = t;
  }
  files = TARVO_Get_Filelisting_With_Callback(device, NULL, NULL);
  /* The search does not stop at a match, so the last file with this name wins; a cover of 0 means
     none was found. */
  for (f = files; f != NULL; f = f->next)
    if (f->filename != NULL && strcmp(f->filename, "cover-kalde-netter.jpg") == 0)
      cover = f->item_id;
  while (files != NULL) {
    f = files->next;
    TARVO_destroy_file_t(files);
    files = f;
  }

  pl = TARVO_new_playlist_t();
  pl->name = strdup("Road Trip");
  pl->tracks = malloc(sizeof mix);
  /* All 16 slots are copied, 64 bytes, but no_tracks tells how many count: with 5 tracks the other
     11 mean nothing. */
  memcpy(pl->tracks, mix, sizeof mix);
  pl->no_tracks = nmix;
  if (TARVO_Create_New_Playlist(device, pl) == 0)
    printf("Created playlist %u \"%s\" in folder %u\n", pl->playlist_id, pl->name, pl->parent_id);
  else
    TARVO_Dump_Errorstack(device);
  TARVO_destroy_playlist_t(pl);

  alb = TARVO_new_album_t();
  alb->name = strdup("Kalde Netter");
  alb->artist = strdup("Nordlys");
  alb->genre = strdup("Ambient");
  alb->tracks = malloc(sizeof kalde);
  memcpy(alb->tracks, kalde, sizeof kalde);
  alb->no_tracks = nkalde;
  /* The album has to exist first, because the cover is attached to the ID that creating it filled
     in. */
  if (TARVO_Create_New_Album(device, alb) == 0) {
    TARVO_filesampledata_t *art = TARVO_new_filesampledata_t();
    printf("Created album %u \"%s\" by %s\n", alb->album_id, alb->name, alb->artist);
    /* Also sets the sample's size. Without a cover file, or when fetching it fails, data is NULL
       and nothing is sent. */
    art->data = cover != 0 ? fetch_bytes(device, cover, &art->size) : NULL;
    art->filetype = TARVO_FILETYPE_JPEG;
    art->width = art->height = 300;
    if (art->data != NULL && TARVO_Send_Representative_Sample(device, alb->album_id, art) == 0)
      printf("  with cover art from object %u (%llu bytes)\n", cover,
             (unsigned long long)art->size);
    TARVO_destroy_filesampledata_t(art);
  }
  TARVO_destroy_album_t(alb);
  /* Drops whatever errors the creation steps left, so they do not linger into the listings. */
  TARVO_Clear_Errorstack(device);

  printf("\nPlaylists:\n");
  /* Here pl only holds the next node, saved before the current one is destroyed; the album loop
     uses alb the same way. */
  for (pls = TARVO_Get_Playlist_List(device); pls != NULL; pls = pl) {
    pl = pls->next;
    printf("  %4u  %s (%u tracks)\n", pls->playlist_id, pls->name, pls->no_tracks);
    show_tracks(device, pls->tracks, pls->no_tracks);
    TARVO_destroy_playlist_t(pls);
  }
  printf("Albums:\n");
  for (albs = TARVO_Get_Album_List(device); albs != NULL; albs = alb) {
    TARVO_filesampledata_t *art = TARVO_new_filesampledata_t();
    alb = albs->next;
    printf("  %4u  %s by %s, %s (%u tracks)", albs->album_id, albs->name,
           albs->artist != NULL ? albs->artist : "?", albs->genre != NULL ? albs->genre : "?",
           albs->no_tracks);
    /* The album's line is still open, so the cover goes on its end; without a sample the line just
       closes. */
    if (TARVO_Get_Representative_Sample(device, albs->album_id, art) == 0 && art->size > 0)
      printf(", cover %ux%u %s of %llu bytes", art->width, art->height,
             TARVO_Get_Filetype_Description(art->filetype), (unsigned long long)art->size);
    printf("\n");
    show_tracks(device, albs->tracks, albs->no_tracks);
    TARVO_destroy_filesampledata_t(art);
    TARVO_destroy_album_t(albs);
  }
  TARVO_Release_Device(device);
}

int main(int argc, char **argv) {
  /* A missing argument becomes an empty string, so the tests below need no null check. An unknown
     word matches no section and still exits with 0. */
  char const *what = argc > 1 ? argv[1] : "";
  TARVO_Init();
  if (!*what || strcmp(what, "devices") == 0) show_device_table();
  if (strcmp(what, "filetypes") == 0) show_filetypes();
  if (!*what || strcmp(what, "device") == 0) show_first_device();
  if (strcmp(what, "dump") == 0) dump_first_device();
  if (strcmp(what, "send") == 0) send_to_first_device();
  if (strcmp(what, "playlists") == 0) make_playlists();
  return 0;
}
