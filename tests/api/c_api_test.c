/* The public header compiles as plain C, and a C program links and runs against the library. */
#include <stdlib.h>
#include <string.h>

#include "tarvo.h"

int main(void) {
  TARVO_device_entry_t *devices = NULL;
  int numdevs = 0;
  TARVO_track_t *track;

  TARVO_Init();
  if (strcmp(TARVO_Get_Filetype_Description(TARVO_FILETYPE_MP3), "ISO MPEG-1 Audio Layer 3") != 0)
    return 1;
  if (TARVO_Get_Supported_Devices_List(&devices, &numdevs) != 0 || numdevs != 199) return 2;
  track = TARVO_new_track_t();
  if (track == NULL || track->filetype != TARVO_FILETYPE_UNKNOWN) return 3;
  track->title = strdup("A title");
  TARVO_destroy_track_t(track);
  /* The phone extensions take their plain C types (time_t among them). */
  {
    time_t modified = 0;
    unsigned char *data = NULL;
    unsigned int size = 0;
    if (TARVO_Get_Object_Times(NULL, 1, &modified, NULL) != -1) return 4;
    if (TARVO_Get_Partial_Object(NULL, 1, 0, 1, &data, &size) != -1 || data != NULL) return 5;
    if (TARVO_Device_Offers(NULL, TARVO_OFFERS_EDITS) != -1) return 6;
  }
  return 0;
}
