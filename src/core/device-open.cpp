// Opening a detected device into a device handle, the device lists, and release.

#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lazy-facts.h"
#include "libusb-glue.h"
#include "events.h"
#include "object-cache.h"
#include "ptp.h"
#include "tarvo-internal.h"
#include "errorstack.h"
#include "storage.h"
#include "device-open.h"
#include "metadata.h"
#include "growable.h"
#include "diagnostics.h"

namespace {

// The width of ObjectSize on this device, from its description for every playback format.
// Devices that disagree between formats, or use another type, are taken as 32-bit.
uint8_t object_size_width(PTPParams *params) {
  uint8_t width = 0;
  PTPDeviceInfo const *di = &params->deviceinfo;
  for (uint32_t i = 0; i < di->ImageFormats_len; i++) {
    PTPObjectPropDesc opd;
    memset(&opd, 0, sizeof(opd));
    uint16_t const ret =
        ptp_mtp_getobjectpropdesc(params, PTP_OPC_ObjectSize, di->ImageFormats[i], &opd);
    // A device that forgot the session answers every question alike; the open starts over.
    if (ret == PTP_RC_SessionNotOpen) break;
    if (ret != PTP_RC_OK) {
      diag_printf(DIAG_PANIC, stdout,
                  "TARVO PANIC: could not inspect object property descriptions!\n");
      continue;
    }
    uint16_t const type = opd.DataType;
    ptp_free_objectpropdesc(&opd);
    if (type == PTP_DTC_UINT32 || type == PTP_DTC_UINT64) {
      uint8_t const seen = type == PTP_DTC_UINT32 ? 32 : 64;
      if (width == 0) {
        width = seen;
      } else if (width != seen) {
        diag_printf(DIAG_PANIC, stdout,
                    "TARVO PANIC: different objects support different object sizes!\n");
        width = 32;
        break;
      }
    } else {
      diag_printf(DIAG_PANIC, stdout, "TARVO PANIC: awkward object size data type: %04x\n", type);
      width = 32;
      break;
    }
  }
  return width == 0 ? 32 : width;
}

// Replaces the maximum that open_device has already set, and only when the device reports a
// non-zero UINT8 range maximum. On every other path the earlier value stands, so the default must
// be assigned before this call. A failed read is put on the error stack and does not stop the
// opening.
void read_battery_maximum(TARVO_mtpdevice_t *device, PTPParams *params) {
  if (!ptp_property_issupported(params, PTP_DPC_BatteryLevel)) return;
  PTPDevicePropDesc dpd;
  memset(&dpd, 0, sizeof(dpd));
  if (ptp_getdevicepropdesc(params, PTP_DPC_BatteryLevel, &dpd) != PTP_RC_OK) {
    add_error_to_errorstack(device, TARVO_ERROR_CONNECTING,
                            "Unable to read Maximum Battery Level for this device even though the "
                            "device supposedly supports this functionality");
    return;
  }
  // Only a UINT8 description holds its maximum where it is read; one of another type counts
  // as unusable, like one without a range.
  if (dpd.DataType == PTP_DTC_UINT8 && dpd.FormFlag == PTP_DPFF_Range &&
      dpd.FORM.Range.MaximumValue.u8 != 0)
    device->maximum_battery_level = dpd.FORM.Range.MaximumValue.u8;
  ptp_free_devicepropdesc(&dpd);
}

}  // namespace

bool attach_extension(PTPParams *params) {
  if (params == nullptr) return false;
  if (params->core_extension != nullptr) return true;
  DeviceExtension *ext =
      static_cast<DeviceExtension *>(tarvo::lib_calloc(1, sizeof(DeviceExtension)));
  if (ext == nullptr) return false;
  ext->cache = new_object_cache(params);
  if (ext->cache == nullptr) {
    free(ext);
    return false;
  }
  params->core_extension = ext;
  return true;
}

void detach_extension(PTPParams *params) {
  DeviceExtension *ext = params_extension(params);
  if (ext == nullptr) return;
  free_object_cache(ext->cache);
  free_propdesc_cache(ext->propdescs);
  free_event_queue(ext->events);
  free(ext);
  params->core_extension = nullptr;
}

uint8_t object_size_bits(TARVO_mtpdevice_t *device) {
  if (device->object_bitsize == 0) device->object_bitsize = object_size_width(params_of(device));
  return device->object_bitsize;
}

uint8_t battery_maximum(TARVO_mtpdevice_t *device) {
  if (device->maximum_battery_level == 0) {
    device->maximum_battery_level = 100;
    read_battery_maximum(device, params_of(device));
  }
  return device->maximum_battery_level;
}

namespace {

// Frees the parameters record of a device that never opened, converters included.
void free_params(PTPParams *params) {
  // iconv_open reports failure as -1 rather than null, and one converter can fail while the other
  // opened, so each is tested on its own.
  if (params->cd_locale_to_ucs2 != reinterpret_cast<iconv_t>(-1))
    iconv_close(params->cd_locale_to_ucs2);
  if (params->cd_ucs2_to_locale != reinterpret_cast<iconv_t>(-1))
    iconv_close(params->cd_ucs2_to_locale);
  // The extension is reached through the parameters record, so it has to go before that record is
  // freed.
  detach_extension(params);
  ptp_free_params(params);
  free(params);
}

enum class ReadResult { kRead, kNoDeviceInfo, kSessionLost };

// Reads what an open device is: the device information, the object size width, the battery
// maximum and the storages; then builds the whole object cache. A lazy open reads the device
// information and the storages only: the rest waits until it is needed (lazy-facts.h,
// object-cache.h). Stops at the first sign that the device lost the session.
ReadResult read_device(TARVO_mtpdevice_t *device, bool lazy) {
  PTPParams *params = params_of(device);
  if (ptp_getdeviceinfo(params, &params->deviceinfo) != PTP_RC_OK)
    return params->session_lost ? ReadResult::kSessionLost : ReadResult::kNoDeviceInfo;

  uint8_t const width = lazy ? 0 : object_size_width(params);
  device->errorstack = nullptr;
  device->maximum_battery_level = lazy ? 0 : 100;
  device->object_bitsize = width;
  if (params->session_lost) return ReadResult::kSessionLost;
  if (!lazy) read_battery_maximum(device, params);

  device->default_music_folder = 0;
  device->default_playlist_folder = 0;
  device->default_picture_folder = 0;
  device->default_video_folder = 0;
  device->default_organizer_folder = 0;
  device->default_zencast_folder = 0;
  device->default_album_folder = 0;
  device->default_text_folder = 0;
  device->storage = nullptr;
  if (params->session_lost) return ReadResult::kSessionLost;

  if (TARVO_Get_Storage(device, 0) == -1)
    add_error_to_errorstack(device, TARVO_ERROR_GENERAL, "Get Storage information failed.");
  if (params->session_lost) return ReadResult::kSessionLost;

  if (!lazy || !start_lazily(device)) flush_handles(device);
  return params->session_lost ? ReadResult::kSessionLost : ReadResult::kRead;
}

// Drops what read_device read, with the entries it left: they describe a session that is gone.
// False when there is no memory for a fresh cache.
bool forget_device(TARVO_mtpdevice_t *device) {
  PTPParams *params = params_of(device);
  TARVO_Clear_Errorstack(device);
  free_storage_list(device);
  detach_extension(params);
  ptp_free_params(params);
  return attach_extension(params);
}

// Connects, opens the session and reads the device (read_device). A device that restarts its
// function while it is opened (umtp-responder may, after a light reset) forgets the session,
// and every answer after that is Session Not Open: nothing read from it has been handed out
// yet, so the session is opened once more and the device read again. A second loss fails the
// open. A session lost later is not opened again behind the caller's back: the device may
// number its objects anew, and the handles the caller holds would name other objects.
TARVO_mtpdevice_t *open_device(TARVO_raw_device_t *rawdevice, bool lazy) {
  if (rawdevice == nullptr) return nullptr;
  TARVO_mtpdevice_t *device =
      static_cast<TARVO_mtpdevice_t *>(tarvo::lib_calloc(1, sizeof(*device)));
  if (device == nullptr) {
    diag_printf(
        DIAG_PANIC, stderr,
        "TARVO PANIC: connect_usb_devices encountered a memory allocation error with device "
        "%d on bus %d, trying to continue",
        rawdevice->devnum, rawdevice->bus_location);
    return nullptr;
  }
  PTPParams *params = static_cast<PTPParams *>(tarvo::lib_calloc(1, sizeof(PTPParams)));
  if (params == nullptr) {
    free(device);
    return nullptr;
  }
  params->debug_func = TARVO_ptp_debug;
  params->error_func = TARVO_ptp_error;
  params->byteorder = PTP_DL_LE;
  params->cd_locale_to_ucs2 = iconv_open("UCS-2LE", "UTF-8");
  params->cd_ucs2_to_locale = iconv_open("UTF-8", "UCS-2LE");
  if (params->cd_locale_to_ucs2 == reinterpret_cast<iconv_t>(-1) ||
      params->cd_ucs2_to_locale == reinterpret_cast<iconv_t>(-1)) {
    diag_printf(DIAG_PANIC, stderr,
                "TARVO PANIC: Cannot open iconv() converters to/from UCS-2!\n"
                "Too old stdlibc, glibc and libiconv?\n");
    free_params(params);
    free(device);
    return nullptr;
  }
  device->params = params;
  if (!attach_extension(params)) {
    diag_printf(
        DIAG_PANIC, stderr,
        "TARVO PANIC: connect_usb_devices encountered a memory allocation error with device "
        "%d on bus %d, trying to continue",
        rawdevice->devnum, rawdevice->bus_location);
    free_params(params);
    free(device);
    return nullptr;
  }

  PTP_USB *ptp_usb = nullptr;
  if (configure_usb_device(rawdevice, params, &ptp_usb) != TARVO_ERROR_NONE) {
    free_params(params);
    free(device);
    return nullptr;
  }
  device->usbinfo = ptp_usb;
  ptp_usb->params = params;

  ReadResult read = read_device(device, lazy);
  if (read == ReadResult::kSessionLost) {
    diag_printf(DIAG_WARNING, stderr,
                "TARVO WARNING: The device lost the session while it was opened, opening it "
                "again\n");
    uint16_t const ret = forget_device(device) ? ptp_opensession(params, 1) : PTP_RC_GeneralError;
    read = ret == PTP_RC_OK || ret == PTP_RC_SessionAlreadyOpened ? read_device(device, lazy)
                                                                  : ReadResult::kSessionLost;
  }
  if (read == ReadResult::kRead) return device;

  if (read == ReadResult::kNoDeviceInfo)
    diag_printf(DIAG_PANIC, stderr,
                "TARVO PANIC: Unable to read device information on device %d on bus %d, trying to "
                "continue",
                rawdevice->devnum, rawdevice->bus_location);
  else
    diag_printf(DIAG_PANIC, stderr,
                "TARVO PANIC: The device lost the session again on device %d on bus %d\n",
                rawdevice->devnum, rawdevice->bus_location);
  // The session and the claimed interface would outlive the handle otherwise.
  TARVO_Release_Device(device);
  return nullptr;
}

}  // namespace

extern "C" {

// The caller owns the returned handle and gives it back through TARVO_Release_Device.
TARVO_mtpdevice_t *TARVO_Open_Raw_Device(TARVO_raw_device_t *rawdevice) {
  return open_device(rawdevice, false);
}

TARVO_mtpdevice_t *TARVO_Open_Raw_Device_Lazy(TARVO_raw_device_t *rawdevice) {
  return open_device(rawdevice, true);
}

// Opens every detected device it can and links the handles in detection order. The list pointer is
// written on every path except the null argument, and it is null whenever no device opened.
TARVO_error_number_t TARVO_Get_Connected_Devices(TARVO_mtpdevice_t **device_list) {
  if (device_list == nullptr) return TARVO_ERROR_GENERAL;
  TARVO_raw_device_t *devices = nullptr;
  int numdevs = 0;
  TARVO_error_number_t const ret = TARVO_Detect_Raw_Devices(&devices, &numdevs);
  if (ret != TARVO_ERROR_NONE) {
    free(devices);
    *device_list = nullptr;
    return ret;
  }
  if (devices == nullptr || numdevs <= 0) {
    free(devices);
    *device_list = nullptr;
    return TARVO_ERROR_NO_DEVICE_ATTACHED;
  }
  TARVO_mtpdevice_t *head = nullptr;
  // Points at the link to fill next: first head itself, then the next field of the last opened
  // device. If the second of three devices fails to open, head leads to the first and the first
  // leads straight to the third.
  TARVO_mtpdevice_t **tail = &head;
  for (int i = 0; i < numdevs; i++) {
    TARVO_mtpdevice_t *device = TARVO_Open_Raw_Device(&devices[i]);
    if (device == nullptr) continue;
    device->next = nullptr;
    *tail = device;
    tail = &device->next;
  }
  free(devices);
  *device_list = head;
  // One opened device is enough for success; the connecting error means that all of them failed.
  return head == nullptr ? TARVO_ERROR_CONNECTING : TARVO_ERROR_NONE;
}

TARVO_mtpdevice_t *TARVO_Get_First_Device(void) {
  TARVO_raw_device_t *devices = nullptr;
  int numdevs = 0;
  if (TARVO_Detect_Raw_Devices(&devices, &numdevs) != TARVO_ERROR_NONE || devices == nullptr ||
      numdevs <= 0) {
    free(devices);
    return nullptr;
  }
  // Only the first detected device is tried. If it does not open, the result is null even when
  // others are attached.
  TARVO_mtpdevice_t *device = TARVO_Open_Raw_Device(&devices[0]);
  free(devices);
  return device;
}

uint32_t TARVO_Number_Devices_In_List(TARVO_mtpdevice_t *device_list) {
  uint32_t count = 0;
  for (TARVO_mtpdevice_t *d = device_list; d != nullptr; d = d->next) count++;
  return count;
}

// Releases this one handle and does not follow its next link. The connection is closed first,
// while both the USB record and the parameters still exist; the handle goes last, because the
// error stack and storage list are reached through it.
void TARVO_Release_Device(TARVO_mtpdevice_t *device) {
  if (device == nullptr) return;
  PTPParams *params = static_cast<PTPParams *>(device->params);
  PTP_USB *ptp_usb = static_cast<PTP_USB *>(device->usbinfo);
  close_device(ptp_usb, params);
  TARVO_Clear_Errorstack(device);
  free(ptp_usb);
  free_params(params);
  free_storage_list(device);
  free(device);
}

void TARVO_Release_Device_List(TARVO_mtpdevice_t *device) {
  // Last to first, without recursion.
  uint32_t const count = TARVO_Number_Devices_In_List(device);
  if (count == 0) return;
  // The links can only be walked forwards, so the pointers are collected first and then released
  // from the highest index down.
  TARVO_mtpdevice_t **all =
      static_cast<TARVO_mtpdevice_t **>(tarvo::lib_malloc(count * sizeof(TARVO_mtpdevice_t *)));
  if (all == nullptr) {
    while (device != nullptr) {
      // Without memory for the array the order becomes first to last. The next link is read before
      // the release, which frees the device holding it.
      TARVO_mtpdevice_t *next = device->next;
      TARVO_Release_Device(device);
      device = next;
    }
    return;
  }
  uint32_t i = 0;
  // Leaves i equal to count, so with three devices the release loop visits indexes 2, 1 and 0.
  for (TARVO_mtpdevice_t *d = device; d != nullptr; d = d->next) all[i++] = d;
  while (i > 0) TARVO_Release_Device(all[--i]);
  free(all);
}

}  // extern "C"
