// Connection and teardown of a device: finding it on the buses, choosing endpoints and the
// configuration, claiming the interface, installing the transport and opening the session.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libusb-glue.h"
#include "growable.h"
#include "diagnostics.h"

namespace {

constexpr int kDefaultTimeout = 10000;

// Gives up a connection that could not be made: its handle closed, its record freed, and no
// pointer to it left behind in params.
void abandon_connection(PTPParams *params, PTP_USB *ptp_usb) {
  if (ptp_usb->handle != nullptr) usb_close(ptp_usb->handle);
  free(ptp_usb);
  params->data = nullptr;
}

// The configuration a connection uses: the first one that has interfaces, or the first one.
struct usb_config_descriptor const *connection_config(struct usb_device *dev) {
  if (dev->config == nullptr || dev->descriptor.bNumConfigurations == 0) return nullptr;
  for (int c = 0; c < dev->descriptor.bNumConfigurations; ++c)
    if (dev->config[c].bNumInterfaces != 0) return &dev->config[c];
  return &dev->config[0];
}

// Takes the endpoints from the first alternate setting of the first interface of the
// connection's configuration.
void find_endpoints(struct usb_device *dev, PTP_USB *ptp_usb) {
  struct usb_config_descriptor const *config = connection_config(dev);
  if (config == nullptr || config->bNumInterfaces == 0 || config->interface == nullptr ||
      config->interface[0].num_altsetting < 1 || config->interface[0].altsetting == nullptr)
    return;
  struct usb_interface_descriptor const &alt = config->interface[0].altsetting[0];
  ptp_usb->interface = alt.bInterfaceNumber;
  if (alt.endpoint == nullptr) return;
  for (int e = 0; e < alt.bNumEndpoints; ++e) {
    struct usb_endpoint_descriptor const &ep = alt.endpoint[e];
    bool const in = (ep.bEndpointAddress & USB_ENDPOINT_DIR_MASK) != 0;
    // Exactly the transfer type: attributes with further bits set are not taken.
    if (ep.bmAttributes == USB_ENDPOINT_TYPE_BULK) {
      if (in) {
        ptp_usb->inep = ep.bEndpointAddress;
        ptp_usb->inep_maxpacket = ep.wMaxPacketSize;
      } else {
        ptp_usb->outep = ep.bEndpointAddress;
        ptp_usb->outep_maxpacket = ep.wMaxPacketSize;
      }
    } else if (ep.bmAttributes == USB_ENDPOINT_TYPE_INTERRUPT && in) {
      ptp_usb->intep = ep.bEndpointAddress;
    }
  }
}

// The configuration the device is in (0: none), or -1 when it does not say.
int current_configuration(usb_dev_handle *handle, int timeout) {
  unsigned char value = 0;
  // GET_CONFIGURATION: device to host, standard, device.
  int const ret = usb_control_msg(handle, USB_ENDPOINT_IN, USB_REQ_GET_CONFIGURATION, 0, 0,
                                  reinterpret_cast<char *>(&value), 1, timeout);
  return ret == 1 ? value : -1;
}

void clear_stall(PTP_USB *ptp_usb, int ep, char const *status_error, char const *note) {
  uint16_t status = 0;
  if (usb_get_endpoint_status(ptp_usb, ep, &status) < 0) {
    diag_perror(status_error);
  } else if (status != 0) {
    diag_printf(DIAG_NOTE, stdout, "%s\n", note);
    if (usb_clear_stall_feature(ptp_usb, ep) < 0) diag_perror("usb_clear_stall_feature()");
  }
}

}  // namespace

namespace {

void install_transport(PTPParams *params, PTP_USB *ptp_usb) {
  params->transaction_id = 0;
  params->byteorder = PTP_DL_LE;
  params->sendreq_func = ptp_usb_sendreq;
  params->senddata_func = ptp_usb_senddata;
  params->getresp_func = ptp_usb_getresp;
  params->getdata_func = ptp_usb_getdata;
  params->cancelreq_func = ptp_usb_control_cancel_request;
  params->data = ptp_usb;
  ptp_usb->timeout = kDefaultTimeout;
}

// Opens dev, a record of the bus list whose lock the caller holds, and gives the value of the
// configuration to set: what the connection needs of the record, read before another thread's
// enumeration may free it.
bool open_record(struct usb_device *dev, PTP_USB *ptp_usb, int *configuration) {
  usb_dev_handle *handle = usb_open(dev);
  if (handle == nullptr) return false;
  ptp_usb->handle = handle;
  // The configuration whose interface is claimed; for a device whose first configuration has
  // interfaces (every real one) that is the first.
  struct usb_config_descriptor const *config = connection_config(dev);
  if (config == nullptr) return false;
  *configuration = config->bConfigurationValue;
  return true;
}

// Sets the configuration and claims the interface of the opened device, without the bus list.
// Setting the configuration the device is in already is no no-op on the wire: the device takes
// it as a light reset, disabling and enabling its function, and some lose a session opened
// meanwhile. A device that does not say which configuration it is in gets it set.
int claim_connection(PTP_USB *ptp_usb, int configuration) {
  if (current_configuration(ptp_usb->handle, ptp_usb->timeout) != configuration &&
      usb_set_configuration(ptp_usb->handle, configuration) != 0) {
    diag_perror("usb_set_configuration()");
    return -1;
  }
  if (usb_claim_interface(ptp_usb->handle, ptp_usb->interface) != 0) {
    diag_perror("usb_claim_interface()");
    return -1;
  }
  return 0;
}

}  // namespace

int init_ptp_usb(PTPParams *params, PTP_USB *ptp_usb) {
  install_transport(params, ptp_usb);
  int configuration = 0;
  bool opened;
  {
    tarvo::BusListLock lock;
    struct usb_device *dev = find_raw_device(usb_get_busses(), &ptp_usb->rawdevice);
    opened = dev != nullptr && open_record(dev, ptp_usb, &configuration);
  }
  if (!opened) return -1;
  return claim_connection(ptp_usb, configuration);
}

TARVO_error_number_t configure_usb_device(TARVO_raw_device_t *device, PTPParams *params,
                                          PTP_USB **usbinfo) {
  PTP_USB *ptp_usb = nullptr;
  int configuration = 0;
  bool opened;
  {
    // Everything read from libusb's records is read here; the session is opened without the
    // lock, so that other threads detect and open devices meanwhile.
    tarvo::BusListLock lock;
    struct usb_bus *busses = init_usb();
    if (busses == nullptr) return TARVO_ERROR_NO_DEVICE_ATTACHED;
    struct usb_device *dev = find_raw_device(busses, device);
    if (dev == nullptr) return TARVO_ERROR_NO_DEVICE_ATTACHED;

    ptp_usb = static_cast<PTP_USB *>(tarvo::lib_calloc(1, sizeof(PTP_USB)));
    if (ptp_usb == nullptr) return TARVO_ERROR_MEMORY_ALLOCATION;
    ptp_usb->rawdevice = *device;

    // Some devices of the table only come up once they have been asked for their OS
    // descriptors.
    if (has_flag(ptp_usb, DEVICE_FLAG_PROBE_OS_DESCRIPTOR)) probe_device_descriptor(dev, nullptr);
    find_endpoints(dev, ptp_usb);
    install_transport(params, ptp_usb);
    opened = open_record(dev, ptp_usb, &configuration);
  }

  if (!opened || claim_connection(ptp_usb, configuration) < 0) {
    diag_printf(DIAG_PANIC, stderr, "TARVO PANIC: Unable to initialize device\n");
    abandon_connection(params, ptp_usb);
    return TARVO_ERROR_CONNECTING;
  }

  uint16_t ret = ptp_opensession(params, 1);
  if (ret == PTP_ERROR_IO) {
    diag_printf(DIAG_NOTE, stderr,
                "PTP_ERROR_IO: Trying again after re-initializing USB interface\n");
    close_usb(ptp_usb);
    if (init_ptp_usb(params, ptp_usb) < 0) {
      diag_printf(DIAG_PANIC, stderr, "TARVO PANIC: Could not open session on device\n");
      abandon_connection(params, ptp_usb);
      return TARVO_ERROR_CONNECTING;
    }
    ret = ptp_opensession(params, 1);
  }
  if (ret == PTP_RC_InvalidTransactionID) {
    diag_printf(DIAG_WARNING, stderr,
                "TARVO WARNING: Transaction ID was invalid, increment and try again\n");
    // The refused request carried id 0; the retry carries the next one.
    ret = ptp_opensession_next_id(params, 1);
  }
  if (ret != PTP_RC_OK && ret != PTP_RC_SessionAlreadyOpened) {
    diag_printf(
        DIAG_PANIC, stderr,
        "TARVO PANIC: Could not open session! (Return code %d)\n  Try to reset the device.\n", ret);
    usb_release_interface(ptp_usb->handle, ptp_usb->interface);
    abandon_connection(params, ptp_usb);
    return TARVO_ERROR_CONNECTING;
  }
  *usbinfo = ptp_usb;
  return TARVO_ERROR_NONE;
}

int usb_get_endpoint_status(PTP_USB *ptp_usb, int ep, uint16_t *status) {
  unsigned char word[2] = {0, 0};
  // GET_STATUS: device to host, standard, endpoint.
  int const ret =
      usb_control_msg(ptp_usb->handle, USB_ENDPOINT_IN | USB_RECIP_ENDPOINT, USB_REQ_GET_STATUS, 0,
                      ep, reinterpret_cast<char *>(word), 2, ptp_usb->timeout);
  *status = static_cast<uint16_t>(word[0] | (word[1] << 8));
  return ret;
}

int usb_clear_stall_feature(PTP_USB *ptp_usb, int ep) {
  // CLEAR_FEATURE(ENDPOINT_HALT): host to device, standard, endpoint.
  return usb_control_msg(ptp_usb->handle, USB_RECIP_ENDPOINT, USB_REQ_CLEAR_FEATURE, 0, ep, nullptr,
                         0, ptp_usb->timeout);
}

void close_usb(PTP_USB *ptp_usb) {
  usb_dev_handle *handle = ptp_usb->handle;
  if (handle == nullptr) return;  // closed already
  if (!has_flag(ptp_usb, DEVICE_FLAG_KEEP_INTERFACE_CLAIMED)) {
    clear_stall(ptp_usb, ptp_usb->inep, "inep: usb_get_endpoint_status()",
                "Clearing stall on IN endpoint");
    clear_stall(ptp_usb, ptp_usb->outep, "outep: usb_get_endpoint_status()",
                "Clearing stall on OUT endpoint");
    if (usb_clear_halt(handle, ptp_usb->inep) < 0) diag_perror("usb_clear_halt() on IN endpoint");
    if (usb_clear_halt(handle, ptp_usb->outep) < 0) diag_perror("usb_clear_halt() on OUT endpoint");
    if (usb_clear_halt(handle, ptp_usb->intep) < 0)
      diag_perror("usb_clear_halt() on INTERRUPT endpoint");
    usb_resetep(handle, ptp_usb->outep);
    usb_release_interface(handle, ptp_usb->interface);
  }
  usb_reset(handle);
  usb_close(handle);
  ptp_usb->handle = nullptr;
}

void close_device(PTP_USB *ptp_usb, PTPParams *params) {
  if (ptp_closesession(params) != PTP_RC_OK)
    diag_printf(DIAG_WARNING, stderr, "ERROR: Could not close session!\n");
  close_usb(ptp_usb);
}

void set_usb_device_timeout(PTP_USB *ptp_usb, int timeout) {
  ptp_usb->timeout = timeout;
}

void get_usb_device_timeout(PTP_USB *ptp_usb, int *timeout) {
  *timeout = ptp_usb->timeout;
}

char const *get_playlist_extension(PTP_USB *ptp_usb) {
  // The connection found the device by this id; libusb's record of the handle may be gone.
  return ptp_usb->rawdevice.device_entry.vendor_id == 0x041e ? ".zpl" : ".pla";
}
