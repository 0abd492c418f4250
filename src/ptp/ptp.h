/*
 * The PTP protocol layer: PTP/MTP transactions, datasets, property values, standard and MTP
 * operations and the code-name tables. It knows nothing about USB; it reaches the device only
 * through the five phase functions in PTPParams. This header gathers the layer's parts:
 * ptp-codes.h (the wire codes and the internal result codes), ptp-engine.h (the records, the
 * transaction engine and the codecs), ptp-operations.h (the operations) and ptp-names.h (the
 * code names). The camera vendor operations are a layer of their own above it (ptp-vendor.h).
 *
 * Conventions
 * - Every function that talks to a device returns a uint16_t result code: the device's response
 *   code (PTP_RC_OK is success) or one of the internal PTP_ERROR_* codes, which no device sends.
 * - Output records are supplied by the caller and written only when the result is PTP_RC_OK,
 *   unless the function's comment says otherwise. Texts and arrays put into them are malloc'ed
 *   and belong to the caller afterwards (free(), or the ptp_free_* function named).
 * - Device data is untrusted. Every decoder reads through a bounded reader: a dataset that is
 *   shorter than its own counts and lengths claim is never read past its end, and no count is
 *   trusted for an allocation before the bytes it claims are there. Operations whose dataset
 *   (DeviceInfo, StorageInfo, ObjectInfo, handle, storage, reference and code lists) does not
 *   decode return PTP_ERROR_DECODE and leave their outputs untouched. Property values and
 *   descriptions are the exception: their operations return the response code, and what did
 *   not decode shows only in the value or description (see each function).
 * - Allocation failures end in a non-OK code (PTP_ERROR_NO_MEMORY where no other code is named)
 *   with every record consistent: no count is ever larger than its array.
 * - PTP_ERROR_IO, PTP_ERROR_DATA_MISSING, PTP_ERROR_RESPONSE_MISSING and a response of another
 *   transaction (PTP_ERROR_BAD_PARAMETER) are failures of the exchange with the device; the other
 *   internal codes are the library's own and say nothing about what reached the device.
 * - Multi-byte fields follow params->byteorder: PTP_DL_LE (0x0F) is little-endian, anything else
 *   big-endian.
 * - One PTPParams is used by one thread at a time.
 *
 * The records keep plain C layout; the header is included by the C++ sources of the library.
 */
#ifndef TARVO_PTP_H
#define TARVO_PTP_H

#include "ptp-codes.h"
#include "ptp-engine.h"
#include "ptp-names.h"
#include "ptp-operations.h"

#endif /* TARVO_PTP_H */
