// Device-side wire forms of values, and the built-in descriptions a device starts with.
//
// Value wire forms (little-endian):
//   INT8..UINT64         the integer in 1, 2, 4 or 8 bytes
//   INT128, UINT128      low 64 bits, then high 64 bits
//   AINT8..AUINT64       uint32 count K, then K elements of the element width
//   STR                  uint8 N (units with terminator, 0 = empty), N UTF-16LE units
//   string and array     the 128-bit arrays have no form here

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace tarvo::vusb {

// Converts typed values to and from little-endian wire bytes, and builds the property
// descriptions, USB descriptors and synthetic objects that a virtual device is set up with. Both
// directions dispatch on the type code: STR is taken first, then the element width found here
// separates arrays, 128-bit integers and plain integers. Clearing 0x4000 lets an array code share
// the case of its element, and a width of 0 means there is no fixed-width form. Writer reports an
// unsupported type by returning false, while Reader clears its ok flag. The property builders
// start from plain() and layer a form, limits and a default on top.
unsigned type_width(uint16_t t) {
  switch (t & ~0x4000) {
    case dt::INT8:
    case dt::UINT8:
      return 1;
    case dt::INT16:
    case dt::UINT16:
      return 2;
    case dt::INT32:
    case dt::UINT32:
      return 4;
    case dt::INT64:
    case dt::UINT64:
      return 8;
    case dt::INT128:
    case dt::UINT128:
      return 16;
    default:
      return 0;
  }
}

// A range test, so it relies on the array codes in dt being contiguous from AINT8 to AUINT128.
bool is_array_type(uint16_t t) {
  return t >= dt::AINT8 && t <= dt::AUINT128;
}
// The range stops at UINT64, so the 128-bit types do not count as integers here even though
// type_width() gives them a width.
bool is_int_type(uint16_t t) {
  return t >= dt::INT8 && t <= dt::UINT64;
}

// Sign-extends the low bytes of u by the width of the type, whether that type is signed or not.
// Types of 8 bytes or more, and those without a width, return u unchanged.
int64_t Value::as_signed() const {
  unsigned w = type_width(type);
  if (w == 0 || w >= 8) return int64_t(u);
  uint64_t sign = 1ull << (8 * w - 1);
  uint64_t v = u & ((sign << 1) - 1);
  // Flipping the sign bit and then subtracting it extends the sign without a branch. For width 1
  // and v = 0xFE, 0xFE ^ 0x80 is 0x7E, and 0x7E - 0x80 gives -2; for 0x05 the two steps cancel and
  // leave 5.
  return int64_t((v ^ sign) - sign);
}

// Text beyond 254 units is cut, because the one-byte count also includes the terminator and can
// hold at most 255. An empty string is the single byte 0, with no terminator.
void Writer::str(const std::u16string &s) {
  size_t n = std::min<size_t>(s.size(), 254);
  if (n == 0) {
    u8(0);
    return;
  }
  size_t at = b.size();
  // One count byte, 2 * n bytes of text and 2 bytes of terminator. For "ab" that is 7 bytes: 03 61
  // 00 62 00 00 00. The buffer must not grow again while p points into it.
  b.resize(at + 3 + 2 * n);
  uint8_t *p = b.data() + at;
  *p++ = uint8_t(n + 1);
  for (size_t i = 0; i < n; i++) {
    *p++ = uint8_t(s[i]);
    *p++ = uint8_t(s[i] >> 8);
  }
  p[0] = p[1] = 0;
}

void Writer::arr16(const std::vector<uint16_t> &v) {
  u32(uint32_t(v.size()));
  for (uint16_t x : v) u16(x);
}

void Writer::arr32(const std::vector<uint32_t> &v) {
  u32(uint32_t(v.size()));
  for (uint32_t x : v) u32(x);
}

// The type argument decides the wire form; v.type is not consulted. Both false returns come before
// the first byte is written, so a refused value leaves the buffer as it was.
bool Writer::value(const Value &v, uint16_t type) {
  if (type == dt::STR) {
    str(v.str);
    return true;
  }
  unsigned w = type_width(type);
  if (w == 0) return false;
  auto put = [&](uint64_t x) {
    for (unsigned i = 0; i < std::min(w, 8u); i++) u8(uint8_t(x >> (8 * i)));
  };
  if (is_array_type(type)) {
    if (w == 16) return false;
    u32(uint32_t(v.array.size()));
    size_t at = b.size();
    // Growing once for the whole array avoids a size check per byte. Elements are held as 64-bit
    // numbers and only their low w bytes are written.
    b.resize(at + v.array.size() * w);
    uint8_t *p = b.data() + at;
    for (uint64_t x : v.array)
      for (unsigned i = 0; i < w; i++) *p++ = uint8_t(x >> (8 * i));
    return true;
  }
  if (w == 16) {
    u64(v.u);
    u64(v.hi);
    return true;
  }
  put(v.u);
  return true;
}

// Predicts how many bytes value() appends, so the two must change together. Three AUINT16 elements
// give 4 + 3 * 2 = 10. A result of 0 marks a type that value() refuses; it cannot be mistaken for
// a real size, since even an empty string takes 1 byte.
size_t Writer::value_bytes(const Value &v, uint16_t type) {
  if (type == dt::STR) {
    size_t const n = std::min<size_t>(v.str.size(), 254);
    return n == 0 ? 1 : 3 + 2 * n;
  }
  unsigned const w = type_width(type);
  if (w == 0) return 0;
  if (is_array_type(type)) return w == 16 ? 0 : 4 + v.array.size() * w;
  return w;
}

// A failed read yields an empty string, the same as a count of 0, so callers have to look at ok to
// tell them apart.
std::u16string Reader::str() {
  unsigned n = u8();
  std::u16string s;
  if (!ok || n == 0) return s;
  if (!need(size_t(n) * 2)) return s;
  s.reserve(n);
  for (unsigned i = 0; i < n; i++) s.push_back(char16_t(u16()));
  // Cuts at the first zero unit, which drops the terminator and whatever follows it. All n units
  // have been consumed by then, so the next read starts after the string. Text without a
  // terminator is kept whole.
  size_t z = s.find(char16_t(0));
  if (z != std::u16string::npos) s.resize(z);
  return s;
}

std::vector<uint32_t> Reader::arr32() {
  uint32_t k = u32();
  std::vector<uint32_t> v;
  // The length is checked before reserve(), so a count larger than the remaining data does not
  // trigger a huge allocation. The cast comes before the multiplication because k * 4 in 32 bits
  // would wrap to 0 for k = 0x40000000.
  if (!ok || !need(size_t(k) * 4)) return v;
  v.reserve(k);
  for (uint32_t i = 0; i < k; i++) v.push_back(u32());
  return v;
}

// Counterpart of Writer::value(). The returned value carries the requested type even when reading
// fails, so its contents mean something only while ok is still true.
Value Reader::value(uint16_t type) {
  Value v;
  v.type = type;
  if (type == dt::STR) {
    v.str = str();
    return v;
  }
  unsigned w = type_width(type);
  if (w == 0) {
    ok = false;
    return v;
  }
  // Assembles one element from its low byte up. It may run only for widths up to 8, as a shift of
  // 64 or more is undefined; both 16-byte cases return before reaching it.
  auto get = [&]() {
    uint64_t x = 0;
    for (unsigned i = 0; i < w; i++) x |= uint64_t(u8()) << (8 * i);
    return x;
  };
  if (is_array_type(type)) {
    if (w == 16) {
      ok = false;
      return v;
    }
    uint32_t k = u32();
    // Checked before resize() for the same reason as in arr32(): the count comes from the data and
    // sets the allocation size.
    if (!ok || !need(size_t(k) * w)) return v;
    v.array.resize(k);
    for (uint32_t i = 0; i < k; i++) v.array[i] = get();
    return v;
  }
  if (w == 16) {
    v.u = u64();
    v.hi = u64();
    return v;
  }
  v.u = get();
  return v;
}

// ---- descriptions ----

namespace {

// Sets just the type, so a description's default has the same type as the property itself.
Value typed_zero(uint16_t type) {
  Value v;
  v.type = type;
  return v;
}

// Base for the other builders. They overwrite the form and, where they take a default, the typed
// zero placed here.
PropDesc plain(uint16_t code, uint16_t type, bool settable) {
  PropDesc d;
  d.code = code;
  d.type = type;
  d.settable = settable;
  d.factory_default = typed_zero(type);
  return d;
}

bool is_audio(uint16_t f) {
  return f == fmt::MP3 || f == fmt::WAV || f == fmt::WMA || f == fmt::OGG || f == fmt::AAC ||
         f == fmt::FLAC;
}
bool is_video(uint16_t f) {
  return f == fmt::WMV || f == fmt::MP4 || f == fmt::AVI || f == fmt::MPEG || f == fmt::ASF;
}
// Accepts the whole 0x3800 to 0x38ff block rather than a list of formats.
bool is_image(uint16_t f) {
  return (f & 0xff00) == 0x3800;
}

}  // namespace

// The limits, step and default are all stored in the property's own type. Nothing here checks that
// def lies between min and max.
PropDesc range_desc(uint16_t code, uint16_t type, bool settable, uint64_t min, uint64_t max,
                    uint64_t step, uint64_t def) {
  PropDesc d = plain(code, type, settable);
  d.factory_default = Value::integer(type, def);
  d.form = form::RANGE;
  d.min = Value::integer(type, min);
  d.max = Value::integer(type, max);
  d.step = Value::integer(type, step);
  return d;
}

// The order of values is kept. def is not checked against the list, so the caller has to pass a
// member of it.
PropDesc enum_desc(uint16_t code, uint16_t type, bool settable, std::vector<uint64_t> values,
                   uint64_t def) {
  PropDesc d = plain(code, type, settable);
  d.factory_default = Value::integer(type, def);
  d.form = form::ENUMERATION;
  for (uint64_t v : values) d.values.push_back(Value::integer(type, v));
  return d;
}

PropDesc string_desc(uint16_t code, bool settable, uint8_t f) {
  PropDesc d = plain(code, dt::STR, settable);
  d.form = f;
  return d;
}

// Builds the common properties first and then the extras for one format. A format that matches no
// branch, such as TEXT, gets just the common ones. size_type sets the integer type used for the
// object size.
std::vector<PropDesc> default_object_props(uint16_t format, uint16_t size_type) {
  std::vector<PropDesc> v;
  v.push_back(plain(prop::STORAGE_ID, dt::UINT32, false));
  v.push_back(plain(prop::OBJECT_FORMAT, dt::UINT16, false));
  v.push_back(enum_desc(prop::PROTECTION_STATUS, dt::UINT16, true, {0, 1}));
  v.push_back(plain(prop::OBJECT_SIZE, size_type, false));
  v.push_back(string_desc(prop::OBJECT_FILE_NAME, true));
  v.push_back(string_desc(prop::DATE_CREATED, false, form::DATETIME));
  v.push_back(string_desc(prop::DATE_MODIFIED, true, form::DATETIME));
  v.push_back(plain(prop::PARENT_OBJECT, dt::UINT32, false));
  v.push_back(plain(prop::PERSISTENT_UID, dt::UINT128, false));
  v.push_back(string_desc(prop::NAME, true));
  v.push_back(enum_desc(prop::NON_CONSUMABLE, dt::UINT8, true, {0, 1}));
  if (format == fmt::ASSOCIATION) {
    v.push_back(plain(prop::ASSOCIATION_TYPE, dt::UINT16, false));
    v.push_back(plain(prop::ASSOCIATION_DESC, dt::UINT32, false));
  }
  // Appends the sample group to v. dims adds height and width, and duration adds the sample
  // length, which the video branch alone asks for.
  auto sample = [&v](bool dims, bool duration) {
    v.push_back(enum_desc(prop::SAMPLE_FORMAT, dt::UINT16, false, {fmt::JPEG}, fmt::JPEG));
    v.push_back(range_desc(prop::SAMPLE_SIZE, dt::UINT32, false, 0, 0x20000, 1));
    if (dims) {
      v.push_back(range_desc(prop::SAMPLE_HEIGHT, dt::UINT32, true, 0, 320, 1));
      v.push_back(range_desc(prop::SAMPLE_WIDTH, dt::UINT32, true, 0, 320, 1));
    }
    if (duration) v.push_back(range_desc(prop::SAMPLE_DURATION, dt::UINT32, true, 0, 30000, 1));
    PropDesc data = plain(prop::SAMPLE_DATA, dt::AUINT8, true);
    data.form = form::BYTE_ARRAY;
    // The same limit as the maximum of SAMPLE_SIZE above; change both together.
    data.max_length = 0x20000;
    v.push_back(data);
  };
  if (is_audio(format)) {
    v.push_back(string_desc(prop::ARTIST, true));
    v.push_back(range_desc(prop::DURATION, dt::UINT32, true, 0, 0xffffffff, 1));
    v.push_back(range_desc(prop::RATING, dt::UINT16, true, 0, 100, 1));
    v.push_back(range_desc(prop::TRACK, dt::UINT16, true, 0, 0xffff, 1));
    v.push_back(string_desc(prop::GENRE, true));
    v.push_back(plain(prop::USE_COUNT, dt::UINT32, true));
    v.push_back(string_desc(prop::COMPOSER, true));
    v.push_back(string_desc(prop::ORIGINAL_RELEASE_DATE, true, form::DATETIME));
    v.push_back(string_desc(prop::ALBUM_NAME, true));
    v.push_back(string_desc(prop::ALBUM_ARTIST, true));
    v.push_back(enum_desc(prop::BITRATE_TYPE, dt::UINT16, true, {0, 1, 2, 3}));
    v.push_back(range_desc(prop::SAMPLE_RATE, dt::UINT32, true, 0, 96000, 1));
    v.push_back(enum_desc(prop::NUMBER_OF_CHANNELS, dt::UINT16, true, {0, 1, 2}));
    v.push_back(enum_desc(prop::AUDIO_WAVE_CODEC, dt::UINT32, true, {0, 1, 2, 0x55, 0x161}));
    v.push_back(range_desc(prop::AUDIO_BITRATE, dt::UINT32, true, 0, 1500000, 1));
    sample(true, false);
  } else if (is_video(format)) {
    v.push_back(string_desc(prop::ARTIST, true));
    v.push_back(range_desc(prop::DURATION, dt::UINT32, true, 0, 0xffffffff, 1));
    v.push_back(range_desc(prop::WIDTH, dt::UINT32, false, 0, 1920, 1));
    v.push_back(range_desc(prop::HEIGHT, dt::UINT32, false, 0, 1080, 1));
    v.push_back(string_desc(prop::GENRE, true));
    v.push_back(plain(prop::USE_COUNT, dt::UINT32, true));
    v.push_back(enum_desc(prop::VIDEO_FOURCC, dt::UINT32, false, {0, 0x574d5633}));
    sample(true, true);
  } else if (is_image(format)) {
    v.push_back(range_desc(prop::WIDTH, dt::UINT32, false, 0, 8192, 1));
    v.push_back(range_desc(prop::HEIGHT, dt::UINT32, false, 0, 8192, 1));
  } else if (format == fmt::ALBUM) {
    v.push_back(string_desc(prop::ARTIST, true));
    v.push_back(string_desc(prop::ALBUM_ARTIST, true));
    v.push_back(string_desc(prop::GENRE, true));
    v.push_back(string_desc(prop::COMPOSER, true));
    sample(true, false);
  } else if (format == fmt::PLAYLIST) {
    v.push_back(string_desc(prop::ARTIST, true));
    v.push_back(string_desc(prop::GENRE, true));
  }
  return v;
}

// Maps each listed format to its own property list. AVI, MPEG and ASF are recognised by is_video()
// but get no entry here.
std::map<uint16_t, std::vector<PropDesc>> default_formats(uint16_t size_type) {
  std::map<uint16_t, std::vector<PropDesc>> m;
  for (uint16_t f :
       {fmt::UNDEFINED, fmt::ASSOCIATION, fmt::TEXT, fmt::WAV, fmt::MP3, fmt::WMA, fmt::OGG,
        fmt::AAC, fmt::FLAC, fmt::JPEG, fmt::PNG, fmt::WMV, fmt::MP4, fmt::ALBUM, fmt::PLAYLIST})
    m[f] = default_object_props(f, size_type);
  return m;
}

// bmax serves as both the top of the battery range and its factory default. bnow is stored as
// given, so the caller must keep it within 0 to bmax.
std::vector<DeviceProp> default_device_props(const std::string &friendly, uint8_t bmax,
                                             uint8_t bnow) {
  std::vector<DeviceProp> v;
  DeviceProp battery;
  battery.desc = range_desc(prop::BATTERY_LEVEL, dt::UINT8, false, 0, bmax, 1, bmax);
  battery.current = Value::integer(dt::UINT8, bnow);
  v.push_back(battery);
  DeviceProp name;
  name.desc = string_desc(prop::FRIENDLY_NAME, true);
  name.current = Value::string(friendly);
  v.push_back(name);
  DeviceProp partner;
  partner.desc = string_desc(prop::SYNCHRONIZATION_PARTNER, true);
  partner.current = Value::string("");
  v.push_back(partner);
  // Stores text as an array of 16-bit units instead of a STR. The array form has a 32-bit count,
  // so it is not cut at 254 units, and no terminator is added here.
  auto text_array = [](uint16_t code, std::string_view text) {
    DeviceProp p;
    p.desc = plain(code, dt::AUINT16, false);
    p.current.type = dt::AUINT16;
    for (char16_t c : utf16(text)) p.current.array.push_back(c);
    return p;
  };
  v.push_back(text_array(prop::SECURE_TIME, "<SecureTime>2024-01-01T00:00:00Z</SecureTime>"));
  v.push_back(text_array(prop::DEVICE_CERTIFICATE, "<Certificate>virtual</Certificate>"));
  return v;
}

// ---- USB descriptors ----

UsbDescriptors mtp_descriptors(uint16_t vid, uint16_t pid, uint16_t mps, std::string ifname) {
  UsbDescriptors s;
  s.vendor_id = vid;
  s.product_id = pid;
  s.manufacturer = "Tarvo";
  s.product = "Virtual Player";
  s.serial = "0123456789abcdef";
  ConfigDesc c;
  InterfaceDesc i;
  i.name = std::move(ifname);
  // Bulk IN, bulk OUT and interrupt IN; the top bit of an address marks the IN direction. mps
  // applies to the bulk pair, while the interrupt endpoint stays at 64 bytes.
  i.endpoints = {{0x81, 2, mps, 0}, {0x02, 2, mps, 0}, {0x83, 3, 64, 6}};
  c.interfaces.push_back(i);
  s.configs.push_back(c);
  return s;
}

// Class 9 is the USB hub class and is set on both the device and its interface. The single
// interrupt IN endpoint is the one a hub reports status changes on.
UsbDescriptors hub_descriptors() {
  UsbDescriptors s;
  s.vendor_id = 0x1d6b;
  s.product_id = 0x0002;
  s.cls = 9;
  s.protocol = 1;
  s.product = "Virtual Hub";
  ConfigDesc c;
  InterfaceDesc i;
  i.cls = 9;
  i.subclass = 0;
  i.protocol = 0;
  i.endpoints = {{0x81, 3, 4, 12}};
  c.interfaces.push_back(i);
  s.configs.push_back(c);
  return s;
}

UsbDescriptors mouse_descriptors() {
  UsbDescriptors s;
  s.vendor_id = 0x046d;
  s.product_id = 0xc077;
  s.manufacturer = "Logitech";
  s.product = "USB Optical Mouse";
  ConfigDesc c;
  // Bit 7 must be set in a USB configuration, and bit 5 announces remote wakeup.
  c.attributes = 0xa0;
  InterfaceDesc i;
  // Class 3, subclass 1, protocol 2 is a HID boot-interface mouse.
  i.cls = 3;
  i.subclass = 1;
  i.protocol = 2;
  i.endpoints = {{0x81, 3, 4, 10}};
  c.interfaces.push_back(i);
  s.configs.push_back(c);
  return s;
}

// Appends set.count objects to the configuration and leaves existing ones in place. Names, seeds
// and values derive from the index, so equal input gives equal objects: prefix "a" and index 3 in
// an MP3 set gives "a3.mp3".
void generate_objects(MtpConfig &cfg, const GeneratedSet &set) {
  static const uint16_t text_props[] = {prop::NAME,  prop::ARTIST,   prop::ALBUM_NAME,
                                        prop::GENRE, prop::COMPOSER, prop::ALBUM_ARTIST};
  static const uint16_t int_props[] = {prop::DURATION,      prop::TRACK,
                                       prop::USE_COUNT,     prop::SAMPLE_RATE,
                                       prop::AUDIO_BITRATE, prop::NUMBER_OF_CHANNELS,
                                       prop::RATING,        prop::BITRATE_TYPE};
  const char *ext = set.format == fmt::MP3 ? ".mp3" : set.format == fmt::JPEG ? ".jpg" : ".bin";
  // Geometric growth: scenarios add many sets one after the other, and an exact reserve per set
  // would copy every object made so far each time.
  size_t const need = cfg.objects.size() + set.count;
  if (cfg.objects.capacity() < need)
    cfg.objects.reserve(std::max(need, 2 * cfg.objects.capacity()));
  for (uint32_t i = 0; i < set.count; i++) {
    NewObject o;
    o.storage = set.storage;
    o.parent = set.parent;
    o.format = set.format;
    o.name = set.name_prefix + std::to_string(i) + ext;
    // Seeds run from set.seed to set.seed + count - 1, so two sets use distinct seeds only if
    // these ranges do not overlap.
    o.content = Content::synthetic(set.seed + i, set.size);
    o.props.reserve(set.properties);
    // Slots 0 to 5 take the text properties, 6 to 13 the integer ones, and 14 onward vendor codes.
    for (uint32_t k = 0; k < set.properties; k++) {
      if (k < std::size(text_props)) {
        o.props.emplace_back(
            text_props[k],
            Value::string(set.name_prefix + " " + std::to_string(i) + "/" + std::to_string(k)));
      } else if (k < std::size(text_props) + std::size(int_props)) {
        uint16_t code = int_props[k - std::size(text_props)];
        // These types have to agree with the ones default_object_props() declares for the same
        // codes.
        uint16_t type = code == prop::TRACK || code == prop::NUMBER_OF_CHANNELS ||
                                code == prop::RATING || code == prop::BITRATE_TYPE
                            ? dt::UINT16
                            : dt::UINT32;
        // The values fit the ranges and lists declared in default_object_props(). The general case
        // cycles through 1 to 1000: index 999 gives 1000 and index 1000 gives 1 again.
        uint64_t v = code == prop::NUMBER_OF_CHANNELS ? 2
                     : code == prop::RATING           ? 50
                     : code == prop::BITRATE_TYPE     ? 1
                                                      : (i % 1000) + 1;
        o.props.emplace_back(code, Value::integer(type, v));
      } else {
        // Further properties come from the vendor range and are described on the fly.
        o.props.emplace_back(uint16_t(0xdd00 + (k - std::size(text_props) - std::size(int_props))),
                             Value::string("v" + std::to_string(i)));
      }
    }
    cfg.objects.push_back(std::move(o));
  }
}

}  // namespace tarvo::vusb
