// What an application can learn about the library's messages: the handler that takes its
// diagnostic lines, and the texts of PTP result codes.

#include "diagnostics.h"
#include "ptp.h"
#include "tarvo.h"

namespace {

// Calls the application's handler, of the public type, for a line of the support layer.
void call_public_handler(int kind, char const *line, void *handler, void *data) {
  reinterpret_cast<TARVO_diagnostic_handler_t>(handler)(static_cast<TARVO_diagnostic_kind_t>(kind),
                                                        line, data);
}

struct CodeText {
  uint16_t code;  // wire value
  char const *text;
};

// The MTP response codes, which the PTP layer's table leaves out.
constexpr CodeText kMtpCodes[] = {
    {PTP_RC_MTP_Undefined, "MTP: Undefined"},
    {PTP_RC_MTP_Invalid_ObjectPropCode, "MTP: Invalid Object Property Code"},
    {PTP_RC_MTP_Invalid_ObjectProp_Format, "MTP: Invalid Object Property Format"},
    {PTP_RC_MTP_Invalid_ObjectProp_Value, "MTP: Invalid Object Property Value"},
    {PTP_RC_MTP_Invalid_ObjectReference, "MTP: Invalid Object Reference"},
    {PTP_RC_MTP_Invalid_Dataset, "MTP: Invalid Dataset"},
    {PTP_RC_MTP_Specification_By_Group_Unsupported, "MTP: Selection By Group Unsupported"},
    {PTP_RC_MTP_Specification_By_Depth_Unsupported, "MTP: Selection By Depth Unsupported"},
    {PTP_RC_MTP_Object_Too_Large, "MTP: Object Too Large"},
    {PTP_RC_MTP_ObjectProp_Not_Supported, "MTP: Object Property Not Supported"},
    {PTP_ERROR_CANCELLED_AFTER_DATA, "PTP: Cancel asked for after the data was sent"},
};

}  // namespace

extern "C" {

void TARVO_Set_Diagnostic_Handler(TARVO_diagnostic_handler_t handler, void *data) {
  diag_set_sink(handler != nullptr ? call_public_handler : nullptr,
                reinterpret_cast<void *>(handler), data);
}

char const *TARVO_Get_PTP_Error_Text(uint16_t code) {
  for (ptp_error_text const *row = ptp_errors; row->txt != nullptr; ++row) {
    if (row->n == code) return row->txt;
  }
  for (CodeText const &row : kMtpCodes) {
    if (row.code == code) return row.text;
  }
  return nullptr;
}

}  // extern "C"
