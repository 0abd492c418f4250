// An application's test program built against the installed library and virtual device: it
// plugs a player into the virtual bus and opens it through the library.
#include <stdlib.h>
#include <string.h>
#include <tarvo.h>
#include <vusb.h>

int main() {
  tarvo::vusb::MtpConfig cfg;
  cfg.model = "Installed Player";
  tarvo::vusb::plug_mtp(0, cfg);
  TARVO_Init();
  TARVO_raw_device_t *raw = nullptr;
  int n = 0;
  if (TARVO_Detect_Raw_Devices(&raw, &n) != TARVO_ERROR_NONE || n != 1) return 1;
  TARVO_mtpdevice_t *device = TARVO_Open_Raw_Device(&raw[0]);
  free(raw);
  if (device == nullptr) return 2;
  char *model = TARVO_Get_Modelname(device);
  bool const ok = model != nullptr && strcmp(model, "Installed Player") == 0;
  free(model);
  TARVO_Release_Device(device);
  return ok ? 0 : 3;
}
