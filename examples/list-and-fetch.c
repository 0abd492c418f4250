/*
 * list-and-fetch: lists the files of the first MTP device, or copies one of them to a local
 * file with a progress display.
 *
 *   list-and-fetch              one line per file: ID, size, name
 *   list-and-fetch ID PATH      copies the object ID to PATH
 *
 * Build: cc -o list-and-fetch list-and-fetch.c $(pkg-config --cflags --libs tarvo)
 */
#include <stdio.h>
#include <stdlib.h>

#include <tarvo.h>

/* The library's own diagnostic lines (a device missing from its table, transport notes) are
   kept apart from this program's output: on standard error, marked as the library's. */
static void show_diagnostic(TARVO_diagnostic_kind_t kind, char const *line, void *data) {
  (void)kind;
  (void)data;
  fprintf(stderr, "libtarvo: %s\n", line);
}

/* Progress of the fetch. The total counts the protocol's containers too, so the percentage is
   taken from each call's own total; it reaches 100 at the end. A non-zero result would cancel
   the fetch. */
static int show_progress(uint64_t const done, uint64_t const total, void const *const data) {
  (void)data;
  fprintf(stderr, "\r%3u%%", total > 0 ? (unsigned)(done * 100 / total) : 0u);
  if (done == total) fputc('\n', stderr);
  return 0;
}

/* Prints what the library recorded about the failure, then forgets it. */
static void report(TARVO_mtpdevice_t *device, char const *what) {
  TARVO_error_t const *e;
  fprintf(stderr, "%s failed:\n", what);
  for (e = TARVO_Get_Errorstack(device); e != NULL; e = e->next) {
    fprintf(stderr, "  %s\n", e->error_text != NULL ? e->error_text : "(no text)");
  }
  TARVO_Clear_Errorstack(device);
}

int main(int argc, char **argv) {
  TARVO_mtpdevice_t *device;
  int status = 0;

  if (argc != 1 && argc != 3) {
    fprintf(stderr, "usage: list-and-fetch [ID PATH]\n");
    return 1;
  }
  TARVO_Set_Diagnostic_Handler(show_diagnostic, NULL);
  TARVO_Init();
  device = TARVO_Get_First_Device();
  if (device == NULL) {
    fprintf(stderr, "no MTP device found\n");
    return 2;
  }

  if (argc == 1) {
    /* The listing is a chain of records through next; each record is the caller's. */
    TARVO_file_t *file = TARVO_Get_Filelisting_With_Callback(device, NULL, NULL);
    while (file != NULL) {
      TARVO_file_t *next = file->next;
      printf("%u\t%llu\t%s\n", file->item_id, (unsigned long long)file->filesize,
             file->filename != NULL ? file->filename : "");
      TARVO_destroy_file_t(file);
      file = next;
    }
    if (TARVO_Get_Errorstack(device) != NULL) report(device, "listing");
  } else {
    uint32_t const id = (uint32_t)strtoul(argv[1], NULL, 0);
    /* On failure or cancellation no partial file is left at PATH. */
    if (TARVO_Get_File_To_File(device, id, argv[2], show_progress, NULL) != 0) {
      report(device, "fetch");
      status = 3;
    }
  }
  TARVO_Release_Device(device);
  return status;
}
