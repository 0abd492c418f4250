/*
 * Checks that PTP and MTP codes turn into the right text, by running fixed tables of expectations
 * through the functions of ptp.h. Each case builds its own zeroed device record in which the
 * vendor id alone is set, so that id is the only thing that can change the names found. The
 * renderers write into a caller's buffer and return a length, the description and event lookups
 * return a pointer or null, and ptp_perror reports through a callback stored in the record. Most
 * tests are parameterised: a new expectation is a new row, and the printing operators make a
 * failing row recognisable.
 */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "ptp.h"

namespace {

// A vendor id of zero is also what a zeroed PTPParams holds. In the cases below it gets the
// standard names and no vendor names.
constexpr uint32_t kNone = 0;
constexpr uint32_t kKodak = PTP_VENDOR_EASTMAN_KODAK;
constexpr uint32_t kMtp = PTP_VENDOR_MICROSOFT;
constexpr uint32_t kNikon = PTP_VENDOR_NIKON;
constexpr uint32_t kCanon = PTP_VENDOR_CANON;

enum class Kind { Opcode, Ofc, Propname };

// The text labels a case in failure output and plays no part in a check. As the switch has no
// default label, compilers can warn when a new Kind lacks its case; the final return serves values
// outside the enumeration.
const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::Opcode:
      return "ptp_render_opcode";
    case Kind::Ofc:
      return "ptp_render_ofc";
    case Kind::Propname:
      return "ptp_render_mtp_propname";
  }
  return "?";
}

// Gives the three renderers one signature so that a single test body can drive them. The property
// renderer takes no device record, so for Kind::Propname the vendor of a case has no effect. The
// trailing -1 equals no expected result, so a Kind without a case here fails its rows.
int render(Kind kind, PTPParams *params, uint16_t code, int spaceleft, char *txt) {
  switch (kind) {
    case Kind::Opcode:
      return ptp_render_opcode(params, code, spaceleft, txt);
    case Kind::Ofc:
      return ptp_render_ofc(params, code, spaceleft, txt);
    case Kind::Propname:
      return ptp_render_mtp_propname(code, spaceleft, txt);
  }
  return -1;
}

// The empty braces zero every other field, callbacks and lists included, so nothing but the vendor
// id influences a lookup. The record is returned by value; callers keep it in a local variable
// because the library takes its address.
PTPParams params_for(uint32_t vendor) {
  PTPParams params{};
  params.deviceinfo.VendorExtensionID = vendor;
  return params;
}

// ---- renderers: vendor selection, unknown forms, truncation ----

struct RenderCase {
  Kind kind;
  uint32_t vendor;
  uint16_t code;
  int spaceleft;
  const char *text;  // contents of txt afterwards; unused when spaceleft <= 0
  // The length of the whole text without its terminating zero, even if less was written: "Get
  // object" gives 10 with a spaceleft of 4, and also with 0 or -1.
  int result;
};

// GoogleTest finds this operator when it prints a parameter; without it a failing case would
// appear as raw bytes. Four hex digits and the terminating zero need 5 of the 8 bytes in the
// buffer.
std::ostream &operator<<(std::ostream &os, const RenderCase &c) {
  char code[8];
  snprintf(code, sizeof(code), "%04x", c.code);
  return os << kind_name(c.kind) << " vendor " << c.vendor << " code " << code << " spaceleft "
            << c.spaceleft;
}

class Render : public testing::TestWithParam<RenderCase> {};

TEST_P(Render, WritesTheTextAndNothingPastSpaceleft) {
  const RenderCase &c = GetParam();
  PTPParams params = params_for(c.vendor);
  char txt[64];
  // The marker bytes make stray writes visible. Without them, the check at the end would compare
  // uninitialised memory.
  memset(txt, '#', sizeof(txt));
  EXPECT_EQ(render(c.kind, &params, c.code, c.spaceleft, txt), c.result);
  // Stays 0 when spaceleft is zero or negative, so the loop below then demands that the whole
  // buffer is untouched, and the null text of such a case is never read.
  size_t written = 0;
  if (c.spaceleft > 0) {
    EXPECT_STREQ(txt, c.text);
    written = strlen(c.text) + 1;
  }
  // Starts right after the terminating zero, not at spaceleft, so padding the rest of the
  // permitted space would fail too. With "Get" and a spaceleft of 4, bytes 4 to 63 must still hold
  // the marker. ASSERT stops at the first bad byte instead of reporting up to 64 of them.
  for (size_t i = written; i < sizeof(txt); ++i) ASSERT_EQ(txt[i], '#') << "byte " << i;
}

// Keep spaceleft at 64 or below, the size of the buffer in the test. The fallback texts differ by
// renderer: "Unknown (9805)" has a space and 14 characters, "Unknown(b002)" has 13, and the
// property form starts with a small letter. Spaceleft 10 and 11 for "Get object" mark the
// boundary: its 10 characters fit only when there is an eleventh byte for the zero.
const RenderCase kRenderCases[] = {
    // Operations: the vendor half is named only for MTP devices.
    {Kind::Opcode, kMtp, 0x9805, 64, "Get object property list", 24},
    {Kind::Opcode, kCanon, 0x9805, 64, "Unknown (9805)", 14},
    {Kind::Opcode, kNone, 0x9805, 64, "Unknown (9805)", 14},
    {Kind::Opcode, kCanon, 0x1009, 64, "Get object", 10},
    {Kind::Opcode, kMtp, 0x95C1, 64, "Get partial object (64-bit offset)", 34},
    {Kind::Opcode, kMtp, 0x95C5, 64, "End edit object", 15},
    {Kind::Opcode, kNone, 0x95C4, 64, "Unknown (95c4)", 14},
    {Kind::Opcode, kMtp, 0x101D, 64, "Unknown (101d)", 14},
    {Kind::Opcode, kMtp, 0x9800, 64, "Unknown (9800)", 14},
    {Kind::Opcode, kMtp, 0x0000, 64, "Unknown (0000)", 14},
    {Kind::Opcode, kMtp, 0x2001, 64, "Unknown (2001)", 14},
    // Truncation keeps the terminating zero inside spaceleft and reports the full length.
    {Kind::Opcode, kMtp, 0x1009, 4, "Get", 10},
    {Kind::Opcode, kMtp, 0x1009, 10, "Get objec", 10},
    {Kind::Opcode, kMtp, 0x1009, 11, "Get object", 10},
    {Kind::Opcode, kMtp, 0x1009, 1, "", 10},
    {Kind::Opcode, kMtp, 0x1009, 0, nullptr, 10},
    {Kind::Opcode, kMtp, 0x1009, -1, nullptr, 10},
    {Kind::Opcode, kCanon, 0x9805, 8, "Unknown", 14},
    // Object formats: MTP, Kodak and Canon each know their own vendor half.
    {Kind::Ofc, kNone, 0x3009, 64, "MP3", 3},
    {Kind::Ofc, kKodak, 0x3009, 64, "MP3", 3},
    {Kind::Ofc, kMtp, 0x3009, 64, "MP3", 3},
    {Kind::Ofc, kCanon, 0x3009, 64, "MP3", 3},
    {Kind::Ofc, kKodak, 0xB002, 64, "M3U", 3},
    {Kind::Ofc, kMtp, 0xB002, 64, "Unknown(b002)", 13},
    {Kind::Ofc, kCanon, 0xB002, 64, "Unknown(b002)", 13},
    {Kind::Ofc, kNone, 0xB002, 64, "Unknown(b002)", 13},
    {Kind::Ofc, kCanon, 0xB101, 64, "CRW", 3},
    {Kind::Ofc, kKodak, 0xB101, 64, "Unknown(b101)", 13},
    {Kind::Ofc, kMtp, 0xB901, 64, "WMA", 3},
    {Kind::Ofc, kNikon, 0xB901, 64, "Unknown(b901)", 13},
    {Kind::Ofc, kKodak, 0xB901, 64, "Unknown(b901)", 13},
    {Kind::Ofc, kMtp, 0x3806, 64, "Unknown(3806)", 13},
    {Kind::Ofc, kKodak, 0xB002, 3, "M3", 3},
    {Kind::Ofc, kMtp, 0xB002, 6, "Unkno", 13},
    // Object properties: one table whatever the vendor.
    {Kind::Propname, kNone, 0xDC44, 64, "Name", 4},
    {Kind::Propname, kNone, 0xDD53, 64, "unknown(dd53)", 13},
    {Kind::Propname, kNone, 0x5001, 64, "unknown(5001)", 13},
    {Kind::Propname, kNone, 0xDC44, 2, "N", 4},
    {Kind::Propname, kNone, 0xDD53, 0, nullptr, 13},
};

// The body of a TEST_P runs only through an instantiation like this one, which makes one test of
// each row in the array.
INSTANTIATE_TEST_SUITE_P(Cases, Render, testing::ValuesIn(kRenderCases));

// ---- every table: rows from its start, middle and end ----

enum class Lookup { Opcode, Ofc, Propname, PropertyDescription, Event };

struct TableRow {
  // A label for failure output only; lookup and vendor decide which table is really consulted.
  const char *table;
  Lookup lookup;
  uint32_t vendor;
  uint16_t code;
  const char *text;
};

std::ostream &operator<<(std::ostream &os, const TableRow &r) {
  char code[8];
  snprintf(code, sizeof(code), "%04x", r.code);
  return os << r.table << " " << code;
}

// Brings both styles of lookup to one string. Renderers fill the local buffer and leave the switch
// by break, so their length is checked at the end. The pointer lookups return at once, with null
// turned into "(null)", because a std::string must not be built from a null pointer.
std::string look_up(const TableRow &r) {
  PTPParams params = params_for(r.vendor);
  char txt[64];
  int n = 0;
  switch (r.lookup) {
    case Lookup::Opcode:
      n = ptp_render_opcode(&params, r.code, sizeof(txt), txt);
      break;
    case Lookup::Ofc:
      n = ptp_render_ofc(&params, r.code, sizeof(txt), txt);
      break;
    case Lookup::Propname:
      n = ptp_render_mtp_propname(r.code, sizeof(txt), txt);
      break;
    case Lookup::PropertyDescription: {
      const char *d = ptp_get_property_description(&params, r.code);
      return d != nullptr ? d : "(null)";
    }
    case Lookup::Event: {
      const char *d = ptp_get_event_name(&params, r.code);
      return d != nullptr ? d : "(null)";
    }
  }
  // Holds only while the text fits into the 64 bytes, since a truncated text still reports its
  // full length. A negative result becomes a huge unsigned number and fails as well.
  EXPECT_EQ(static_cast<size_t>(n), strlen(txt));
  return txt;
}

class Table : public testing::TestWithParam<TableRow> {};

TEST_P(Table, NamesTheCode) {
  EXPECT_EQ(look_up(GetParam()), GetParam().text);
}

// Rows expecting "(null)" probe just past the named codes, as 0x400F after 0x400E and 0xC804 after
// 0xC803. Code 0xD001 appears for Kodak and for Canon with different texts, which shows that the
// vendor picks the table.
const TableRow kTableRows[] = {
    {"operations", Lookup::Opcode, kNone, 0x1000, "Undefined"},
    {"operations", Lookup::Opcode, kNone, 0x1001, "get device info"},
    {"operations", Lookup::Opcode, kNone, 0x100E, "Initiate capture"},
    {"operations", Lookup::Opcode, kNone, 0x101C, "Initiate open capture"},
    {"MTP operations", Lookup::Opcode, kMtp, 0x9801, "Get object properties supported"},
    {"MTP operations", Lookup::Opcode, kMtp, 0x910A, "Send WMDRM-PD Command"},
    {"MTP operations", Lookup::Opcode, kMtp, 0x9122, "Process WFC Object"},
    {"formats", Lookup::Ofc, kNone, 0x3000, "Undefined Type"},
    {"formats", Lookup::Ofc, kNone, 0x3801, "JPEG"},
    {"formats", Lookup::Ofc, kNone, 0x3811, "DNG"},
    {"MTP formats", Lookup::Ofc, kMtp, 0xB211, "Media Card"},
    {"MTP formats", Lookup::Ofc, kMtp, 0xB904, "Audible.com Codec"},
    {"MTP formats", Lookup::Ofc, kMtp, 0xBA09, "Abstract Audio Playlist"},
    {"MTP formats", Lookup::Ofc, kMtp, 0xBE82, "Section"},
    {"object properties", Lookup::Propname, kNone, 0xDC01, "StorageID"},
    {"object properties", Lookup::Propname, kNone, 0xDD0C, "EmailOthers"},
    {"object properties", Lookup::Propname, kNone, 0xD901, "BuyFlag"},
    {"device properties", Lookup::PropertyDescription, kNone, 0x5000, "Undefined PTP Property"},
    {"device properties", Lookup::PropertyDescription, kNone, 0x5011, "Date & Time"},
    {"device properties", Lookup::PropertyDescription, kNone, 0x501F, "Copyright Info"},
    {"Kodak properties", Lookup::PropertyDescription, kKodak, 0xD001, "Color Temperature"},
    {"Kodak properties", Lookup::PropertyDescription, kKodak, 0xD004, "Video Out"},
    {"Kodak properties", Lookup::PropertyDescription, kKodak, 0xD006, "UI Language"},
    {"Canon properties", Lookup::PropertyDescription, kCanon, 0xD001, "Beep Mode"},
    {"Canon properties", Lookup::PropertyDescription, kCanon, 0xD026, "Focal Length Tele"},
    {"Canon properties", Lookup::PropertyDescription, kCanon, 0xD049, "Model ID"},
    {"Nikon properties", Lookup::PropertyDescription, kNikon, 0xD010, "Shooting Bank"},
    {"Nikon properties", Lookup::PropertyDescription, kNikon, 0xD079, "Manual Mode Bracketing"},
    {"Nikon properties", Lookup::PropertyDescription, kNikon, 0xD1C1, "Flash Charged"},
    {"MTP properties", Lookup::PropertyDescription, kMtp, 0xD101, "Secure Time"},
    {"MTP properties", Lookup::PropertyDescription, kMtp, 0xD410, "Playback Rate"},
    {"MTP properties", Lookup::PropertyDescription, kMtp, 0xD131, "PlaysForSure ID"},
    {"events", Lookup::Event, kNone, 0x4000, "Undefined"},
    {"events", Lookup::Event, kNone, 0x4007, "Object info changed"},
    {"events", Lookup::Event, kCanon, 0x400E, "Unreported status"},
    {"events", Lookup::Event, kNone, 0x400F, "(null)"},
    {"MTP events", Lookup::Event, kMtp, 0xC801, "Object property changed"},
    {"MTP events", Lookup::Event, kMtp, 0xC803, "Object references changed"},
    {"MTP events", Lookup::Event, kMtp, 0xC804, "(null)"},
    // The vendor half means other things to other vendors.
    {"MTP events", Lookup::Event, kCanon, 0xC801, "(null)"},
};

INSTANTIATE_TEST_SUITE_P(Rows, Table, testing::ValuesIn(kTableRows));

// ---- device property descriptions: the standard table first, then the vendor's own ----

struct DescriptionCase {
  uint32_t vendor;
  uint16_t code;
  const char *text;  // null: no table knows the code
};

std::ostream &operator<<(std::ostream &os, const DescriptionCase &c) {
  char code[8];
  snprintf(code, sizeof(code), "%04x", c.code);
  return os << "vendor " << c.vendor << " code " << code;
}

class PropertyDescription : public testing::TestWithParam<DescriptionCase> {};

TEST_P(PropertyDescription, ComesFromTheStandardOrTheVendorTable) {
  const DescriptionCase &c = GetParam();
  PTPParams params = params_for(c.vendor);
  const char *got = ptp_get_property_description(&params, c.code);
  if (c.text == nullptr) {
    // The message is evaluated only when the comparison fails, and then got is not null, so
    // streaming it is valid.
    EXPECT_EQ(got, nullptr) << got;
  } else {
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.text);
  }
}

// The same code can have several meanings: 0xD101 is "Secure Time" for MTP and "AC Power" for
// Nikon. The row that adds 0x10000 to the Microsoft id would find a name if the id were cut to 16
// bits before the comparison.
const DescriptionCase kDescriptionCases[] = {
    {kNone, 0x5001, "Battery Level"},
    {kKodak, 0x5001, "Battery Level"},
    {kMtp, 0x5001, "Battery Level"},
    {kNikon, 0x5001, "Battery Level"},
    {kCanon, 0x5001, "Battery Level"},
    {kMtp, 0xD402, "Friendly Device Name"},
    {kNone, 0xD402, nullptr},
    {kKodak, 0xD402, nullptr},
    {kKodak, 0xD001, "Color Temperature"},
    {kCanon, 0xD001, "Beep Mode"},
    {kMtp, 0xD001, nullptr},
    {kNikon, 0xD001, nullptr},
    {kMtp, 0xD101, "Secure Time"},
    {kNikon, 0xD101, "AC Power"},
    {kMtp, 0xD103, "Revocation Info"},
    {kNikon, 0xD103, "Maximum Shots"},
    {kMtp, 0x5020, nullptr},
    {kKodak, 0xD007, nullptr},
    // Only the exact vendor id selects a table.
    {PTP_VENDOR_MICROSOFT | 0x10000, 0xD402, nullptr},
    {PTP_VENDOR_SEIKO_EPSON, 0xD001, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, PropertyDescription, testing::ValuesIn(kDescriptionCases));

// A null record is a legal argument for these four functions and acts like a device without a
// known vendor: 0x1009 and 0x5001 keep their standard names, while codes from the vendor half end
// in the unknown text or in null.
TEST(Names, RecordWithoutDeviceInfoGetsTheStandardNamesOnly) {
  char txt[32];
  EXPECT_EQ(ptp_render_opcode(nullptr, 0x1009, sizeof(txt), txt), 10);
  EXPECT_STREQ(txt, "Get object");
  EXPECT_EQ(ptp_render_opcode(nullptr, 0x9805, sizeof(txt), txt), 14);
  EXPECT_STREQ(txt, "Unknown (9805)");
  EXPECT_EQ(ptp_render_ofc(nullptr, 0xB002, sizeof(txt), txt), 13);
  EXPECT_STREQ(txt, "Unknown(b002)");
  EXPECT_STREQ(ptp_get_property_description(nullptr, 0x5001), "Battery Level");
  EXPECT_EQ(ptp_get_property_description(nullptr, 0xD402), nullptr);
  EXPECT_STREQ(ptp_get_event_name(nullptr, 0x4002), "Object added");
  EXPECT_EQ(ptp_get_event_name(nullptr, 0xC801), nullptr);
}

// ---- ptp_perror: the texts of the result codes, through the record's error receiver ----

void collect(void *data, const char *fmt, va_list args) {
  char line[256];
  vsnprintf(line, sizeof(line), fmt, args);
  static_cast<std::vector<std::string> *>(data)->push_back(line);
}

struct PerrorCase {
  uint16_t code;
  // An empty list means that the callback is not called at all; a call with an empty text would
  // add an entry and fail the comparison.
  std::vector<std::string> messages;
};

std::ostream &operator<<(std::ostream &os, const PerrorCase &c) {
  char code[8];
  snprintf(code, sizeof(code), "%04x", c.code);
  return os << "code " << code;
}

class Perror : public testing::TestWithParam<PerrorCase> {};

TEST_P(Perror, ReportsTheTextOfTheCode) {
  std::vector<std::string> messages;
  PTPParams params{};
  params.error_func = collect;
  // The receiver and its target have to be in place before ptp_perror runs, as the messages arrive
  // during that call.
  params.data = &messages;
  ptp_perror(&params, GetParam().code);
  EXPECT_EQ(messages, GetParam().messages);
}

// The text for 0x2020 is two adjacent literals that the language joins into one message. A comma
// between them would make it two expected messages.
const PerrorCase kPerrorCases[] = {
    {0xA001, {"PTP: EK Filename Required"}},
    {0x2001, {"PTP: OK!"}},
    {0x2000, {"PTP: Undefined Error"}},
    {0x2020,
     {"PTP: Speci"
      "fication Of Destination Unsupported"}},
    {0x02FF, {"PTP: I/O error"}},
    // The library's own failures of memory and decoding read as I/O errors.
    {PTP_ERROR_NO_MEMORY, {"PTP: I/O error"}},
    {PTP_ERROR_DECODE, {"PTP: I/O error"}},
    {0x02FD, {"PTP: Protocol error, response expected"}},
    {0x02FB, {}},  // a transfer cancelled by the caller has no text
    {0x0000, {}},  // the end row of the table is not a row
    {0xA800, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Perror, testing::ValuesIn(kPerrorCases));

}  // namespace
