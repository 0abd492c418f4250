/* A short tour of the library through its public API. */
#include <stdio.h>
#include <string.h>

#include "tarvo.h"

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
    if (devices[i].device_flags & ~DEVICE_FLAG_RESERVED_2) flagged++;
  }
  printf("%d of them need workarounds; a few examples:\n", flagged);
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
  for (t = TARVO_FILETYPE_WAV; t <= TARVO_FILETYPE_UNKNOWN; t++) {
    const char *group = TARVO_FILETYPE_IS_AUDIO(t)        ? "music"
                        : TARVO_FILETYPE_IS_VIDEO(t)      ? "video"
                        : TARVO_FILETYPE_IS_AUDIOVIDEO(t) ? "audio+video"
                                                          : "";
    printf("  %2d  %-56s %s\n", t, TARVO_Get_Filetype_Description((TARVO_filetype_t)t), group);
  }
}

int main(int argc, char **argv) {
  int what = argc > 1 ? 1 : 0;
  TARVO_Init();
  if (!what || strcmp(argv[1], "devices") == 0) show_device_table();
  if (!what || strcmp(argv[1], "filetypes") == 0) show_filetypes();
  return 0;
}
