// Scenario files: JSON descriptions of buses and devices (see vusb/README.md).

#include <fstream>
#include <limits>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal.h"

namespace tarvo::vusb {
namespace {

using json = nlohmann::json;

// Reports a fault in the scenario by throwing std::runtime_error with a fixed prefix. Because it
// is [[noreturn]], num and link_of can end in a call to it without a return value, and hex can
// leave a variable unset on the branch that calls it.
[[noreturn]] void bad(const std::string &what) {
  throw std::runtime_error("vusb scenario: " + what);
}

// Reads an unsigned number from the forms a scenario may use: a JSON integer, a boolean, or a text
// such as "0x1001", since JSON itself has no hex notation. Fractions, null, arrays and objects
// reach the final error. The `what` text serves the error message alone.
uint64_t num(const json &j, const char *what = "number") {
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) {
    // The JSON parser stores non-negative integers as unsigned, so from a parsed file this branch
    // sees negative values. Without the test, -1 would turn into 18446744073709551615 in the cast
    // below.
    int64_t v = j.get<int64_t>();
    if (v < 0) bad(std::string(what) + " must not be negative");
    return uint64_t(v);
  }
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    try {
      size_t used = 0;
      // Base 0 lets the prefix choose the radix: "0x10" gives 16, "10" gives 10 and "010" is
      // octal, 8. `used` must reach the end of the text, so "12ab" (2 of 4 characters read) is
      // refused. What stoull throws for text without digits or for too large a number is
      // swallowed, so those cases end in the same message below.
      uint64_t v = std::stoull(s, &used, 0);
      if (used == s.size()) return v;
    } catch (...) {
    }
  }
  bad(std::string("expected a ") + what + ", got " + j.dump());
}

// Optional member with a default. A missing key gives `def`, and so does an `o` that is not an
// object, because find then returns end(). A key that is present must have the right type: null
// does not count as missing and is an error.
template <typename T>
T get(const json &o, const char *key, T def) {
  auto it = o.find(key);
  if (it == o.end()) return def;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) bad(std::string(key) + " must be a string");
    return it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    // Booleans are strict here, so 0 and 1 are refused for a bool, although num accepts true and
    // false where a number is wanted.
    if (!it->is_boolean()) bad(std::string(key) + " must be true or false");
    return it->template get<bool>();
  } else {
    uint64_t v = num(*it, key);
    // Guards the narrowing cast in the next line. For uint8_t, 255 passes and 256 is refused. For
    // a signed T such as int the upper limit is the signed maximum.
    if (v > uint64_t(std::numeric_limits<T>::max())) bad(std::string(key) + " is too large");
    return T(v);
  }
}

// Turns hex text into bytes, two digits to a byte, in the order written: "4d 54" and "4D:54" both
// give 0x4d, 0x54. Empty text gives an empty vector.
std::vector<uint8_t> hex(const std::string &s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ' || c == ':' || c == '-')
      continue;
    else
      bad("bad hex digit in \"" + s + "\"");
    // `hi` holds the first digit of a pair, or -1 between pairs. Separators do not touch it, so
    // they may also stand inside a pair: "4-d" is still 0x4d.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit left waiting for its partner means the text is incomplete. Failing here is better than
  // silently dropping half a byte.
  if (hi >= 0) bad("odd number of hex digits in \"" + s + "\"");
  return out;
}

// Readable format names, matched exactly and in lower case. Some codes have two spellings, such as
// "folder" and "association" or "jpeg" and "jpg". The map is built at the first call and then
// shared.
const std::map<std::string, uint16_t> &format_names() {
  static const std::map<std::string, uint16_t> m = {{"undefined", fmt::UNDEFINED},
                                                    {"folder", fmt::ASSOCIATION},
                                                    {"association", fmt::ASSOCIATION},
                                                    {"text", fmt::TEXT},
                                                    {"html", fmt::HTML},
                                                    {"wav", fmt::WAV},
                                                    {"mp3", fmt::MP3},
                                                    {"avi", fmt::AVI},
                                                    {"mpeg", fmt::MPEG},
                                                    {"asf", fmt::ASF},
                                                    {"jpeg", fmt::JPEG},
                                                    {"jpg", fmt::JPEG},
                                                    {"bmp", fmt::BMP},
                                                    {"gif", fmt::GIF},
                                                    {"png", fmt::PNG},
                                                    {"tiff", fmt::TIFF},
                                                    {"wma", fmt::WMA},
                                                    {"ogg", fmt::OGG},
                                                    {"aac", fmt::AAC},
                                                    {"flac", fmt::FLAC},
                                                    {"wmv", fmt::WMV},
                                                    {"mp4", fmt::MP4},
                                                    {"album", fmt::ALBUM},
                                                    {"playlist", fmt::PLAYLIST}};
  return m;
}

// Accepts a format by name or by code. A text that is not in the table goes on to num, so "0x3001"
// works as well, and a misspelled name fails there with a message that quotes it. Keys of the
// "formats" member take the same path, wrapped as JSON strings.
uint16_t format_of(const json &j) {
  if (j.is_string()) {
    auto it = format_names().find(j.get<std::string>());
    if (it != format_names().end()) return it->second;
  }
  uint64_t v = num(j, "format");
  if (v > 0xffff) bad("format out of range");
  return uint16_t(v);
}

uint16_t type_of(const json &j) {
  static const std::map<std::string, uint16_t> m = {
      {"int8", dt::INT8},       {"uint8", dt::UINT8},     {"int16", dt::INT16},
      {"uint16", dt::UINT16},   {"int32", dt::INT32},     {"uint32", dt::UINT32},
      {"int64", dt::INT64},     {"uint64", dt::UINT64},   {"int128", dt::INT128},
      {"uint128", dt::UINT128}, {"aint8", dt::AINT8},     {"auint8", dt::AUINT8},
      {"aint16", dt::AINT16},   {"auint16", dt::AUINT16}, {"aint32", dt::AINT32},
      {"auint32", dt::AUINT32}, {"aint64", dt::AINT64},   {"auint64", dt::AUINT64},
      {"string", dt::STR},      {"str", dt::STR}};
  // Names are tried first. A text that is no known name falls through to num and may still be a
  // numeric code.
  if (j.is_string()) {
    auto it = m.find(j.get<std::string>());
    if (it != m.end()) return it->second;
  }
  return uint16_t(num(j, "data type"));
}

// Reads a 16-bit operation, event or property code. There are no names for these, so the scenario
// gives a number or a text like "0xdc44", the latter being the one way to write them as JSON
// object keys.
uint16_t code_of(const json &j) {
  uint64_t v = num(j, "code");
  if (v > 0xffff) bad("code out of range");
  return uint16_t(v);
}

// A value of `type` from JSON: a number, a text, an array of numbers, or {"hex": ...} for
// byte arrays.
Value value_of(const json &j, uint16_t type) {
  Value v;
  v.type = type;
  if (type == dt::STR) {
    if (!j.is_string()) bad("expected a text, got " + j.dump());
    // Strings are held as UTF-16 units, converted from the UTF-8 text of the JSON.
    v.str = utf16(j.get<std::string>());
    return v;
  }
  if (is_array_type(type)) {
    if (j.is_object() && j.contains("hex")) {
      // One array element per byte, whatever the element width of `type`: {"hex": "0102"} gives
      // the two elements 1 and 2.
      for (uint8_t b : hex(j["hex"].get<std::string>())) v.array.push_back(b);
    } else if (j.is_string() && type == dt::AUINT16) {
      // A plain text is a shorthand for 16-bit arrays: one element per UTF-16 unit, with no
      // terminator added here. "Hi" becomes 0x48, 0x69.
      for (char16_t c : utf16(j.get<std::string>())) v.array.push_back(c);
    } else if (j.is_array()) {
      for (auto &e : j) v.array.push_back(num(e));
    } else {
      bad("expected an array, got " + j.dump());
    }
    return v;
  }
  // Negative numbers must bypass num, which refuses them. They are kept sign-extended to 64 bits,
  // so -1 is stored with all 64 bits set, whatever the width of `type`. is_number_integer is also
  // true for unsigned numbers, hence the second test.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    v.u = uint64_t(j.get<int64_t>());
  } else {
    v.u = num(j);
  }
  return v;
}

// Builds a property description, used for device properties and for the per-format object
// properties. "code" and "type" are required: at() throws a JSON exception when one is missing,
// and load_scenario turns that into a scenario error. The type has to be read first, because the
// default, the range and the enum values are all parsed with it.
PropDesc desc_of(const json &j) {
  PropDesc d;
  d.code = code_of(j.at("code"));
  d.type = type_of(j.at("type"));
  d.settable = get<bool>(j, "settable", false);
  d.group = get<uint32_t>(j, "group", 0);
  // Typed even when there is no "default", because mtp copies factory_default into the current
  // value of a device property that gives no "value".
  d.factory_default.type = d.type;
  if (j.contains("default")) d.factory_default = value_of(j["default"], d.type);
  // The three kinds of restriction exclude each other and are tried in this order: a "range" hides
  // an "enum", and either hides a "form". "regex" and "max_length" are read in the "form" branch,
  // so they have no effect beside a range or an enum.
  if (j.contains("range")) {
    const json &r = j["range"];
    if (!r.is_array() || r.size() != 3) bad("range needs [min, max, step]");
    d.form = form::RANGE;
    d.min = value_of(r[0], d.type);
    d.max = value_of(r[1], d.type);
    d.step = value_of(r[2], d.type);
  } else if (j.contains("enum")) {
    d.form = form::ENUMERATION;
    for (auto &e : j["enum"]) d.values.push_back(value_of(e, d.type));
  } else if (j.contains("form")) {
    const json &f = j["form"];
    if (f == "datetime")
      d.form = form::DATETIME;
    else if (f == "regex")
      d.form = form::REGEX;
    else if (f == "byte_array")
      d.form = form::BYTE_ARRAY;
    else if (f == "long_string")
      d.form = form::LONG_STRING;
    else
      d.form = uint8_t(num(f, "form"));
    d.regex = utf16(get<std::string>(j, "regex", ""));
    d.max_length = get<uint32_t>(j, "max_length", 0);
  }
  return d;
}

// Track metadata under readable names.
struct Named {
  // The member name looked for in an object's JSON.
  const char *key;
  uint16_t code, type;
};
// Shorthands for common metadata. object() walks this table for each object and parses the member
// with the type given here, so "track": 7 needs no type, while "title": 7 is refused because a
// text is expected. To add a shorthand, one row is enough. Properties without a row go into
// "properties" under their code.
const Named kNamed[] = {{"title", prop::NAME, dt::STR},
                        {"artist", prop::ARTIST, dt::STR},
                        {"album", prop::ALBUM_NAME, dt::STR},
                        {"album_artist", prop::ALBUM_ARTIST, dt::STR},
                        {"genre", prop::GENRE, dt::STR},
                        {"composer", prop::COMPOSER, dt::STR},
                        {"date", prop::ORIGINAL_RELEASE_DATE, dt::STR},
                        {"date_modified", prop::DATE_MODIFIED, dt::STR},
                        {"date_created", prop::DATE_CREATED, dt::STR},
                        {"track", prop::TRACK, dt::UINT16},
                        {"duration", prop::DURATION, dt::UINT32},
                        {"rating", prop::RATING, dt::UINT16},
                        {"use_count", prop::USE_COUNT, dt::UINT32},
                        {"sample_rate", prop::SAMPLE_RATE, dt::UINT32},
                        {"channels", prop::NUMBER_OF_CHANNELS, dt::UINT16},
                        {"bitrate", prop::AUDIO_BITRATE, dt::UINT32},
                        {"bitrate_type", prop::BITRATE_TYPE, dt::UINT16},
                        {"wave_codec", prop::AUDIO_WAVE_CODEC, dt::UINT32},
                        {"width", prop::WIDTH, dt::UINT32},
                        {"height", prop::HEIGHT, dt::UINT32}};

// Walks the parsed scenario and acts on it as it goes. scenario() sets up logging and buses and
// hands each device entry to device(), which plugs it at once. For MTP devices, mtp() first fills
// `cfg`, with object() adding the object tree and usb(), quirks(), fault() and change()
// translating their parts. `cfg`, `ids`, `refs` and `next` belong to the device being read: mtp()
// resets them, and device() moves `cfg` out when it plugs the device.
struct Loader {
  // Filled by mtp() and moved away by device(), so its content is not usable between two devices.
  MtpConfig cfg;
  std::map<std::string, uint32_t> ids;        // symbolic object ids -> handles
  // References wait here because a playlist may name objects that come later in the scenario. The
  // index stays valid since cfg.objects just grows until mtp() resolves the list.
  std::vector<std::pair<size_t, json>> refs;  // object index, references to resolve
  // Handle for the next object that names none. It is kept above the handles given so far.
  uint32_t next = 1;

  // Resolves a symbolic id or a numeric handle. Ids are looked up first, so an object with the id
  // "12" wins over handle 12. Ids must already be registered by object(), which is why "parent"
  // can name earlier objects only, while "references" are resolved later.
  uint32_t handle_of(const json &j) {
    if (j.is_string()) {
      auto it = ids.find(j.get<std::string>());
      if (it != ids.end()) return it->second;
      const std::string s = j.get<std::string>();
      // Gives a clearer message for a text that cannot be a number. A text that starts with a
      // digit, such as "0x20", goes on to num as a handle. The handle is not checked against the
      // existing objects.
      if (!s.empty() && (s[0] < '0' || s[0] > '9')) bad("unknown object id \"" + s + "\"");
    }
    return uint32_t(num(j, "handle"));
  }

  // Appends one object to cfg.objects and then, by recursion, its children, so a parent stands
  // before the objects nested in it. `parent` is the handle of the enclosing object, or 0 at the
  // top level; an explicit "parent" member overrides it.
  void object(const json &j, uint32_t parent) {
    if (!j.is_object()) bad("an object must be a JSON object");
    NewObject o;
    // An explicit handle moves the counter forward and never back. With next at 3, an object with
    // handle 100 makes next 101, while one with handle 2 leaves it at 3. This keeps automatic
    // handles clear of the explicit ones read before them.
    o.handle = j.contains("handle") ? uint32_t(num(j["handle"])) : next;
    next = std::max(next, o.handle + 1);
    o.name = get<std::string>(j, "name", "");
    if (o.name.empty()) bad("every object needs a name");
    // Without a "format", the mere presence of "children" makes the object a folder, even when the
    // list is empty.
    o.format = j.contains("format")     ? format_of(j["format"])
               : j.contains("children") ? fmt::ASSOCIATION
                                        : fmt::UNDEFINED;
    o.parent = j.contains("parent") ? handle_of(j["parent"]) : parent;
    // 0 means not stated. For objects listed inside a storage, mtp() fills in that storage's id
    // afterwards.
    o.storage = get<uint32_t>(j, "storage", 0);
    o.protection = get<uint16_t>(j, "protection", 0);
    // A plain text is the content itself. In an object the first key found in the order text, hex,
    // file, size decides and the rest are ignored. A "size" directly on the object is a shorthand
    // for synthetic content and is read when there is no "content".
    if (j.contains("content")) {
      const json &c = j["content"];
      if (c.is_string()) {
        o.content = Content::inline_text(c.get<std::string>());
      } else if (c.contains("text")) {
        o.content = Content::inline_text(c["text"].get<std::string>());
      } else if (c.contains("hex")) {
        o.content = Content::inline_bytes(hex(c["hex"].get<std::string>()));
      } else if (c.contains("file")) {
        o.content = Content::file(c["file"].get<std::string>());
      } else if (c.contains("size")) {
        // The handle serves as the seed unless one is given, so objects with different handles get
        // different seeds, and the same scenario gives the same seeds on each load.
        o.content = Content::synthetic(get<uint64_t>(c, "seed", o.handle), num(c["size"]));
      } else {
        bad("content needs text, hex, file or size");
      }
    } else if (j.contains("size")) {
      o.content = Content::synthetic(get<uint64_t>(j, "seed", o.handle), num(j["size"]));
    }
    for (auto &n : kNamed)
      if (j.contains(n.key)) o.props.emplace_back(n.code, value_of(j[n.key], n.type));
    if (j.contains("properties")) {
      for (auto &kv : j["properties"].items()) {
        // JSON keys are texts, so the key is wrapped as a JSON string to let num parse it:
        // "0xdc44" and "56388" name the same property.
        uint16_t code = code_of(json(kv.key()));
        const json &v = kv.value();
        // {"type": ..., "value": ...} states the type. Without one, a text becomes a string
        // property and anything else is parsed as a 32-bit unsigned number, so other widths and
        // arrays need the long form.
        if (v.is_object() && v.contains("type")) {
          o.props.emplace_back(code, value_of(v.at("value"), type_of(v["type"])));
        } else if (v.is_string()) {
          o.props.emplace_back(code, Value::string(v.get<std::string>()));
        } else {
          o.props.emplace_back(code, value_of(v, dt::UINT32));
        }
      }
    }
    // Registered after "parent" was resolved and before the children are read, so children can
    // name this object but it cannot name itself as parent by id. A second use of an id within a
    // device is refused, as it would silently redirect later lookups.
    if (j.contains("id")) {
      std::string id = j["id"].get<std::string>();
      if (ids.count(id)) bad("object id \"" + id + "\" used twice");
      ids[id] = o.handle;
    }
    // The current size is the index this object gets from the push_back below, so nothing may be
    // appended in between.
    if (j.contains("references")) refs.emplace_back(cfg.objects.size(), j["references"]);
    // Saved before the move. A reference into the vector would not do either, since the children
    // are appended to it and may make it reallocate.
    uint32_t h = o.handle;
    cfg.objects.push_back(std::move(o));
    if (j.contains("children"))
      for (auto &c : j["children"]) object(c, h);
  }

  // Playlists of a device that keeps .spl files become such files: a UTF-16LE text with a
  // byte order mark, lines ending in CR LF, the tracks as backslash paths.
  void make_spl() {
    // The pointers stay valid because the loop below changes objects in place and does not add or
    // remove elements.
    std::map<uint32_t, const NewObject *> by_handle;
    for (auto &o : cfg.objects) by_handle[o.handle] = &o;
    for (auto &o : cfg.objects) {
      if (o.format != fmt::PLAYLIST) continue;
      std::vector<std::string> lines = {
          "SPL PLAYLIST", "VERSION " + std::to_string(cfg.quirks.spl_version) + ".00", ""};
      for (uint32_t r : o.references) {
        std::string path;
        // Builds the path from the track up to the root by putting each name in front. A track
        // "a.mp3" in "Album" in "Music" grows from "\a.mp3" over "\Album\a.mp3" to
        // "\Music\Album\a.mp3". Parent 0 ends the walk, and so does a handle that is not in the
        // map; a reference to such a handle leaves an empty line.
        for (uint32_t h = r; h;) {
          auto it = by_handle.find(h);
          if (it == by_handle.end()) break;
          path = "\\" + it->second->name + path;
          h = it->second->parent;
        }
        lines.push_back(path);
      }
      lines.push_back("");
      lines.push_back("END PLAYLIST");
      if (cfg.quirks.spl_version >= 2) {
        for (const char *l : {"", "myDNSe DATA", "", "", "END myDNSe"}) lines.push_back(l);
      }
      // The byte order mark 0xfeff with its low byte first, the same order the loop uses for the
      // characters: 'S' becomes 0x53, 0x00. The line ending below is written out as CR and LF in
      // the same two-byte form.
      std::vector<uint8_t> b = {0xff, 0xfe};
      for (auto &l : lines) {
        for (char16_t c : utf16(l)) {
          b.push_back(uint8_t(c));
          b.push_back(uint8_t(c >> 8));
        }
        for (uint8_t x : {0x0d, 0x00, 0x0a, 0x00}) b.push_back(x);
      }
      o.format = fmt::UNDEFINED;
      // The length test must come first: for a name shorter than four characters, size() - 4 would
      // wrap around and compare would throw. "mix" becomes "mix.spl" and "mix.spl" stays. The
      // comparison is case-sensitive.
      if (o.name.size() < 4 || o.name.compare(o.name.size() - 4, 4, ".spl") != 0) o.name += ".spl";
      o.content = Content::inline_bytes(std::move(b));
      // The tracks now live in the file text, so the object no longer carries them as references.
      o.references.clear();
    }
  }

  // Reads the USB side of a device. With `is_mtp` it starts from the ready-made MTP descriptors,
  // otherwise from empty ones, and then overrides what the scenario names. "max_packet" and
  // "interface_name" feed the MTP template and are not read without it.
  UsbDescriptors usb(const json &j, bool is_mtp) {
    uint16_t vid = get<uint16_t>(j, "vendor_id", 0x0b20),
             pid = get<uint16_t>(j, "product_id", 0xddee);
    UsbDescriptors s = is_mtp ? mtp_descriptors(vid, pid, get<uint16_t>(j, "max_packet", 512),
                                                get<std::string>(j, "interface_name", "MTP"))
                              : UsbDescriptors{};
    s.vendor_id = vid;
    s.product_id = pid;
    // The current value is the default in this and the following lines, so a member that is not
    // named keeps what the template set.
    s.cls = get<uint8_t>(j, "class", s.cls);
    s.subclass = get<uint8_t>(j, "subclass", s.subclass);
    s.protocol = get<uint8_t>(j, "protocol", s.protocol);
    s.bcd_device = get<uint16_t>(j, "bcd_device", s.bcd_device);
    s.bcd_usb = get<uint16_t>(j, "bcd_usb", s.bcd_usb);
    s.manufacturer = get<std::string>(j, "manufacturer", s.manufacturer);
    s.product = get<std::string>(j, "product", s.product);
    s.serial = get<std::string>(j, "serial", s.serial);
    // Adjusts the first interface of the template. A "configs" list replaces the template's
    // configurations further down, so these three members have no effect together with one.
    if (is_mtp && !s.configs.empty()) {
      InterfaceDesc &i = s.configs[0].interfaces[0];
      i.cls = get<uint8_t>(j, "interface_class", i.cls);
      i.subclass = get<uint8_t>(j, "interface_subclass", i.subclass);
      i.protocol = get<uint8_t>(j, "interface_protocol", i.protocol);
    }
    // Given configurations replace the present ones as a whole; nothing is merged. Configuration
    // value and interface number default to the same number for each entry, so a list with several
    // of them has to number them itself.
    if (j.contains("configs")) {
      s.configs.clear();
      for (auto &c : j["configs"]) {
        ConfigDesc cs;
        cs.value = get<uint8_t>(c, "value", 1);
        cs.name = get<std::string>(c, "name", "");
        cs.attributes = get<uint8_t>(c, "attributes", 0xc0);
        cs.max_power = get<uint8_t>(c, "max_power", 50);
        if (c.contains("interfaces"))
          for (auto &i : c["interfaces"]) {
            InterfaceDesc is;
            is.number = get<uint8_t>(i, "number", 0);
            is.alternate = get<uint8_t>(i, "alternate", 0);
            is.cls = get<uint8_t>(i, "class", 0xff);
            is.subclass = get<uint8_t>(i, "subclass", 0);
            is.protocol = get<uint8_t>(i, "protocol", 0);
            is.name = get<std::string>(i, "name", "");
            if (i.contains("endpoints"))
              for (auto &e : i["endpoints"])
                is.endpoints.push_back(
                    {get<uint8_t>(e, "address", 0x81), get<uint8_t>(e, "attributes", 2),
                     get<uint16_t>(e, "max_packet", 512), get<uint8_t>(e, "interval", 0)});
            cs.interfaces.push_back(is);
          }
        s.configs.push_back(cs);
      }
    }
    // Naming "os_descriptor" is enough to make it present; "present": false turns it off while
    // keeping the other settings in the scenario.
    if (j.contains("os_descriptor")) {
      const json &o = j["os_descriptor"];
      s.os.present = get<bool>(o, "present", true);
      s.os.vendor_code = get<uint8_t>(o, "vendor_code", 0xfe);
      s.os.compat_id = get<std::string>(o, "compat_id", "MTP");
      s.os.sub_compat_id = get<std::string>(o, "sub_compat_id", "");
      // bad() throws, so the value after the comma is not reached. It gives the last branch the
      // type of the others, as the conditional operator needs.
      std::string i5 = get<std::string>(o, "index5", "same");
      s.os.index5 = i5 == "stall"   ? OsDescriptor::kStall
                    : i5 == "short" ? OsDescriptor::kShort
                    : i5 == "same"  ? OsDescriptor::kSameAsIndex4
                                    : (bad("index5 is same, stall or short"), OsDescriptor::kStall);
      // The raw byte forms are assigned just when their key exists, so without it these members
      // keep their own default.
      if (o.contains("raw_string")) s.os.raw_string = hex(o["raw_string"].get<std::string>());
      if (o.contains("raw_index4")) s.os.raw_index4 = hex(o["raw_index4"].get<std::string>());
      if (o.contains("raw_index5")) s.os.raw_index5 = hex(o["raw_index5"].get<std::string>());
    }
    return s;
  }

  // Fills cfg.quirks. Names are checked against a fixed list before anything is read, so a
  // misspelled quirk is an error and not a setting that quietly does nothing. A new quirk
  // therefore needs two entries here: its name in the list and a line that reads it.
  void quirks(const json &q) {
    Quirks &k = cfg.quirks;
    static const std::set<std::string> known = {"no_zero_length_packet",
                                                "no_zero_length_packet_pad_byte",
                                                "split_header",
                                                "glue_response_to_data",
                                                "foreign_data_code",
                                                "wrong_response_transaction_id",
                                                "proplist_all_refused",
                                                "proplist_all_refused_code",
                                                "proplist_all_short",
                                                "proplist_broken",
                                                "proplist_object_only",
                                                "proplist_children_refused",
                                                "proplist_children_refused_code",
                                                "proplist_depth_ignored",
                                                "ogg_as_undefined",
                                                "no_ogg_format",
                                                "ascii_names_only",
                                                "unsupported_operations",
                                                "spl_playlists",
                                                "spl_version",
                                                "setobjproplist_ignored",
                                                "refuses_sample_dimensions",
                                                "refuses_date_modified",
                                                "needs_os_descriptor_probe",
                                                "hangs_after_interface_release",
                                                "lists_no_events",
                                                "lists_no_playback_formats",
                                                "cancel_stalls_in",
                                                "cancel_sends_queued",
                                                "cancel_status_busy",
                                                "stuck_after_late_cancel",
                                                "cancel_finishes_write",
                                                "cancel_takes_rest_as_commands",
                                                "wrapped_length",
                                                "late_open_session_response",
                                                "files_by_name",
                                                "files_as_undefined",
                                                "renames_alter_names",
                                                "refuses_full_folder_delete",
                                                "refuses_full_folder_delete_code",
                                                "folder_delete_keeps_folder",
                                                "session_lost_after_reconfiguration",
                                                "get_configuration_stalls",
                                                "partial_read_limit",
                                                "partial_reads_longer_by",
                                                "move_leaves_object"};
    for (auto &kv : q.items())
      if (!known.count(kv.key())) bad("unknown quirk \"" + kv.key() + "\"");
    k.no_zero_length_packet = get<bool>(q, "no_zero_length_packet", false);
    k.no_zero_length_packet_pad_byte = get<bool>(q, "no_zero_length_packet_pad_byte", false);
    k.split_header = get<bool>(q, "split_header", false);
    k.glue_response_to_data = get<bool>(q, "glue_response_to_data", false);
    // Assigned when given and otherwise left at the default of Quirks. The refusal codes below
    // reach the same end by passing the current value as the default.
    if (q.contains("foreign_data_code")) k.foreign_data_code = code_of(q["foreign_data_code"]);
    if (q.contains("wrong_response_transaction_id")) {
      const json &w = q["wrong_response_transaction_id"];
      // true is a shorthand for 1 and false for 0. A number is read directly and not through get
      // or num, because those refuse negative values and this member is signed.
      k.wrong_response_transaction_id = w.is_boolean() ? (w.get<bool>() ? 1 : 0) : w.get<int32_t>();
    }
    k.proplist_all_refused = get<bool>(q, "proplist_all_refused", false);
    k.proplist_all_refused_code =
        get<uint16_t>(q, "proplist_all_refused_code", k.proplist_all_refused_code);
    k.proplist_all_short = get<bool>(q, "proplist_all_short", false);
    k.proplist_broken = get<bool>(q, "proplist_broken", false);
    k.proplist_object_only = get<bool>(q, "proplist_object_only", false);
    // Plain JSON numbers: neither symbolic ids nor texts such as "0x10" are resolved here.
    if (q.contains("proplist_children_refused"))
      for (auto &h : q["proplist_children_refused"])
        k.proplist_children_refused.push_back(h.get<uint32_t>());
    k.proplist_children_refused_code =
        get<uint16_t>(q, "proplist_children_refused_code", k.proplist_children_refused_code);
    k.proplist_depth_ignored = get<bool>(q, "proplist_depth_ignored", false);
    k.ogg_as_undefined = get<bool>(q, "ogg_as_undefined", false);
    k.no_ogg_format = get<bool>(q, "no_ogg_format", false);
    k.ascii_names_only = get<bool>(q, "ascii_names_only", false);
    if (q.contains("unsupported_operations"))
      for (auto &o : q["unsupported_operations"]) k.unsupported_operations.push_back(code_of(o));
    k.spl_playlists = get<bool>(q, "spl_playlists", false);
    // Chooses the layout make_spl() writes: the default 1 gives "VERSION 1.00", and from 2 on an
    // extra trailing section is added. It has no effect unless "spl_playlists" is set.
    k.spl_version = get<int>(q, "spl_version", 1);
    k.setobjproplist_ignored = get<bool>(q, "setobjproplist_ignored", false);
    k.refuses_sample_dimensions = get<bool>(q, "refuses_sample_dimensions", false);
    k.refuses_date_modified = get<bool>(q, "refuses_date_modified", false);
    k.needs_os_descriptor_probe = get<bool>(q, "needs_os_descriptor_probe", false);
    k.hangs_after_interface_release = get<bool>(q, "hangs_after_interface_release", false);
    k.lists_no_events = get<bool>(q, "lists_no_events", false);
    k.lists_no_playback_formats = get<bool>(q, "lists_no_playback_formats", false);
    k.cancel_stalls_in = get<bool>(q, "cancel_stalls_in", false);
    k.cancel_sends_queued = get<uint64_t>(q, "cancel_sends_queued", 0);
    k.cancel_status_busy = get<uint32_t>(q, "cancel_status_busy", 0);
    k.stuck_after_late_cancel = get<bool>(q, "stuck_after_late_cancel", false);
    k.cancel_finishes_write = get<uint32_t>(q, "cancel_finishes_write", 0);
    k.cancel_takes_rest_as_commands = get<uint32_t>(q, "cancel_takes_rest_as_commands", 0);
    k.wrapped_length = get<bool>(q, "wrapped_length", false);
    k.late_open_session_response = get<bool>(q, "late_open_session_response", false);
    k.files_by_name = get<bool>(q, "files_by_name", false);
    k.files_as_undefined = get<bool>(q, "files_as_undefined", false);
    k.renames_alter_names = get<bool>(q, "renames_alter_names", false);
    k.refuses_full_folder_delete = get<bool>(q, "refuses_full_folder_delete", false);
    k.refuses_full_folder_delete_code =
        get<uint16_t>(q, "refuses_full_folder_delete_code", k.refuses_full_folder_delete_code);
    k.folder_delete_keeps_folder = get<bool>(q, "folder_delete_keeps_folder", false);
    // Written only when the key is there, unlike the neighbours, which get false or 0 when they
    // are missing.
    if (q.contains("session_lost_after_reconfiguration"))
      k.session_lost_after_reconfiguration =
          get<uint32_t>(q, "session_lost_after_reconfiguration", 0);
    k.get_configuration_stalls = get<bool>(q, "get_configuration_stalls", false);
    k.partial_read_limit = get<uint32_t>(q, "partial_read_limit", 0);
    k.partial_reads_longer_by = get<uint32_t>(q, "partial_reads_longer_by", 0);
    k.move_leaves_object = get<bool>(q, "move_leaves_object", false);
  }

  // Translates one entry of a device's "faults". "action" is the one required member; a missing
  // one reads as an empty text, which is not in the table and so gives the same error as an
  // unknown name.
  Fault fault(const json &j) {
    static const std::map<std::string, Fault::Action> actions = {
        {"stall", Fault::kStall},           {"timeout", Fault::kTimeout},
        {"disconnect", Fault::kDisconnect}, {"busy", Fault::kBusy},
        {"refuse", Fault::kRefuse},         {"short_data", Fault::kShortData},
        {"malformed", Fault::kMalformed},   {"long_data", Fault::kLongData},
        {"raw_data", Fault::kRawData},      {"raw_response", Fault::kRawResponse}};
    Fault f;
    auto it = actions.find(get<std::string>(j, "action", ""));
    if (it == actions.end()) bad("a fault needs an action: " + j.dump());
    f.action = it->second;
    // 0 when the fault names no operation.
    f.operation = j.contains("operation") ? code_of(j["operation"]) : 0;
    f.skip = get<uint32_t>(j, "skip", 0);
    // "always": true stores 0 and "times" is then not looked at. Without either, the fault gets a
    // count of 1.
    f.times = get<bool>(j, "always", false) ? 0 : get<uint32_t>(j, "times", 1);
    f.code = get<uint16_t>(j, "code", rc::GENERAL_ERROR);
    f.endpoint = get<uint8_t>(j, "endpoint", 0);
    f.bytes = get<uint64_t>(j, "bytes", 0);
    f.short_by = get<uint32_t>(j, "short_by", 1);
    if (j.contains("payload")) f.payload = hex(j["payload"].get<std::string>());
    return f;
  }

  // Reads a storage, both for the starting state and for an "add_storage" change. The caller
  // supplies the id to use when the scenario names none.
  Storage storage_of(const json &s, uint32_t id) {
    Storage st;
    st.id = get<uint32_t>(s, "id", id);
    st.type = get<uint16_t>(s, "type", 3);
    st.filesystem = get<uint16_t>(s, "filesystem", 2);
    st.access = get<uint16_t>(s, "access", 0);
    // Defaults to 8 GiB, 8589934592 bytes. The ull suffix is needed, as the shift would overflow a
    // 32-bit int.
    st.capacity = get<uint64_t>(s, "capacity", 8ull << 30);
    // Left at the default of Storage when not given; it is not derived from the capacity here.
    if (s.contains("free_space")) st.free_space = num(s["free_space"]);
    st.free_objects = get<uint32_t>(s, "free_objects", 0xffffffff);
    st.description = get<std::string>(s, "description", "Storage");
    st.volume = get<std::string>(s, "volume", "");
    st.folder = get<std::string>(s, "folder", "");
    return st;
  }

  // One timed change of the device's own side; an added object with children is one change
  // each, in order.
  void change(const json &j) {
    if (!j.is_object()) bad("a change must be a JSON object");
    DeviceChange c;
    c.after = get<uint64_t>(j, "after", 0);
    // One action per change: the first key found in the order of these branches counts, and the
    // others in the same entry are ignored.
    if (j.contains("add")) {
      // Borrows object() to parse the new object: it appends the object and its children to
      // cfg.objects, from where they are moved into changes, parent before children and all with
      // the same `after`. Cutting the list back to `at` keeps them out of the starting state.
      // Their ids stay registered and `next` stays advanced, so later changes can name them and
      // their handles are not given out again.
      size_t const at = cfg.objects.size();
      object(j["add"], 0);
      c.kind = DeviceChange::kAddObject;
      for (size_t i = at; i < cfg.objects.size(); i++) {
        c.object = std::move(cfg.objects[i]);
        cfg.changes.push_back(c);
      }
      cfg.objects.resize(at);
      return;
    }
    if (j.contains("remove")) {
      c.kind = DeviceChange::kRemoveObject;
      c.handle = handle_of(j["remove"]);
    } else if (j.contains("set")) {
      const json &v = j["set"];
      c.kind = DeviceChange::kSetProperty;
      if (!v.contains("object") || !v.contains("property") || !v.contains("value"))
        bad("a set change needs object, property and value");
      c.handle = handle_of(v["object"]);
      c.code = code_of(v["property"]);
      // Without a "type" the value must be a text. Numbers need the type, since the width cannot
      // be told from the JSON.
      c.value = v.contains("type") ? value_of(v["value"], type_of(v["type"]))
                                   : Value::string(v["value"].get<std::string>());
    } else if (j.contains("add_storage")) {
      c.kind = DeviceChange::kAddStorage;
      // The default id is also the one a second starting storage gets in mtp(), so a device that
      // starts with two unnamed storages needs an explicit "id" here.
      c.storage = storage_of(j["add_storage"], 0x00020001);
    } else if (j.contains("remove_storage")) {
      c.kind = DeviceChange::kRemoveStorage;
      c.storage_id = uint32_t(num(j["remove_storage"]));
    } else if (j.contains("free_space")) {
      const json &v = j["free_space"];
      c.kind = DeviceChange::kSetFreeSpace;
      c.storage_id = get<uint32_t>(v, "storage", 0x00010001);
      // Without "bytes" the change carries the default free_space of DeviceChange.
      if (v.contains("bytes")) c.free_space = num(v["bytes"]);
    } else {
      bad("a change needs add, remove, set, add_storage, remove_storage or free_space");
    }
    cfg.changes.push_back(c);
  }

  // Reads how events are queued and how they are spoiled. The queue settings come first because
  // the function returns early when there are no "event_faults"; a setting placed after that
  // return would depend on them.
  void event_settings(const json &d) {
    cfg.event_queue_limit = get<uint32_t>(d, "event_queue_limit", cfg.event_queue_limit);
    std::string const overflow = get<std::string>(d, "event_overflow", "drop_oldest");
    cfg.event_overflow = overflow == "drop_oldest"   ? MtpConfig::kDropOldest
                         : overflow == "drop_newest" ? MtpConfig::kDropNewest
                         : overflow == "unreported_status"
                             ? MtpConfig::kUnreportedStatus
                             : (bad("event_overflow is drop_oldest, drop_newest or "
                                    "unreported_status"),
                                MtpConfig::kDropOldest);
    if (!d.contains("event_faults")) return;
    const json &f = d["event_faults"];
    EventFaults &e = cfg.event_faults;
    std::string const form = get<std::string>(f, "form", "whole");
    e.form = form == "whole"   ? EventFaults::kWhole
             : form == "short" ? EventFaults::kShort
             : form == "long"  ? EventFaults::kLong
             : form == "wrong_type"
                 ? EventFaults::kWrongType
                 : (bad("an event form is whole, short, long or wrong_type"), EventFaults::kWhole);
    e.storm = get<uint32_t>(f, "storm", 0);
    if (f.contains("storm_code")) e.storm_code = code_of(f["storm_code"]);
    e.storm_first_handle = get<uint32_t>(f, "storm_first_handle", e.storm_first_handle);
  }

  // Builds the whole configuration of one MTP device in `cfg`. The order of the steps matters:
  // device_info comes before the friendly name, the object size type before the formats, the
  // storages and objects before the references, and those before the generated objects, the
  // playlist files and the changes.
  void mtp(const json &d) {
    // One Loader reads the devices of a whole scenario, and device() has moved the previous `cfg`
    // away. Clearing ids and refs as well makes ids local to a device, so two devices may use the
    // same ones.
    cfg = MtpConfig{};
    ids.clear();
    refs.clear();
    cfg.usb = usb(d.value("usb", json::object()), true);
    if (d.contains("device_info")) {
      const json &i = d["device_info"];
      cfg.manufacturer = get<std::string>(i, "manufacturer", cfg.manufacturer);
      cfg.model = get<std::string>(i, "model", cfg.model);
      cfg.device_version = get<std::string>(i, "device_version", cfg.device_version);
      cfg.serial = get<std::string>(i, "serial", cfg.serial);
      cfg.vendor_extension_id = get<uint32_t>(i, "vendor_extension_id", cfg.vendor_extension_id);
      cfg.vendor_extension_desc =
          get<std::string>(i, "vendor_extension_desc", cfg.vendor_extension_desc);
      // Lists whose key contains "formats" accept names like "mp3"; operations and events are read
      // by code_of and take numbers.
      auto list = [&i](const char *key, std::vector<uint16_t> &out) {
        if (i.contains(key))
          for (auto &x : i[key])
            out.push_back(std::string(key).find("formats") != std::string::npos ? format_of(x)
                                                                                : code_of(x));
      };
      list("operations", cfg.operations);
      list("events", cfg.events);
      list("playback_formats", cfg.playback_formats);
      list("capture_formats", cfg.capture_formats);
    }
    if (d.contains("object_size_type")) cfg.object_size_type = type_of(d["object_size_type"]);
    cfg.first_handle = get<uint32_t>(d, "first_handle", 1);
    // Must come before the first call of object(), which takes its automatic handles from here.
    next = cfg.first_handle;
    // Falls back to the model, which is why device_info has to be read first.
    std::string friendly = get<std::string>(d, "friendly_name", cfg.model);
    uint8_t bmax = 100, bnow = 80;
    if (d.contains("battery")) {
      bmax = get<uint8_t>(d["battery"], "max", 100);
      // A "battery" entry without a level counts as full: {"max": 50} gives 50 of 50. Without a
      // "battery" entry it is 80 of 100.
      bnow = get<uint8_t>(d["battery"], "level", bmax);
    }
    if (get<bool>(d, "standard_device_properties", true))
      cfg.device_props = default_device_props(friendly, bmax, bnow);
    if (d.contains("device_properties"))
      for (auto &p : d["device_properties"]) {
        DeviceProp s;
        s.desc = desc_of(p);
        s.current =
            p.contains("value") ? value_of(p["value"], s.desc.type) : s.desc.factory_default;
        bool replaced = false;
        // A property whose code is already there, usually from the standard set, is replaced in
        // its place; others are appended. So the scenario can change a standard property without
        // turning off the whole set.
        for (auto &q : cfg.device_props)
          if (q.desc.code == s.desc.code) {
            q = s;
            replaced = true;
          }
        if (!replaced) cfg.device_props.push_back(s);
      }
    // Built with the object size type, so "object_size_type" has to be read before this line.
    cfg.formats = default_formats(cfg.object_size_type);
    if (d.contains("formats"))
      for (auto &kv : d["formats"].items()) {
        uint16_t f = format_of(json(kv.key()));
        const json &v = kv.value();
        // Three shapes are possible. A list replaces the format's properties completely, null or
        // false drops the format, and the rest edits it. An object does so through "remove" and
        // "set"; true has neither and just makes sure the format is there with its default
        // properties.
        if (v.is_array()) {
          auto &list = cfg.formats[f];
          list.clear();
          for (auto &p : v) list.push_back(desc_of(p));
        } else if (v.is_null() || v == false) {
          cfg.formats.erase(f);
        } else {
          auto &list = cfg.formats[f];
          // The [] above creates an empty entry for a format that is not supported yet. It starts
          // from the default properties, so that the edits below have something to work on.
          if (list.empty()) list = default_object_props(f, cfg.object_size_type);
          if (v.contains("remove"))
            for (auto &c : v["remove"]) {
              uint16_t code = code_of(c);
              list.erase(std::remove_if(list.begin(), list.end(),
                                        [code](const PropDesc &x) { return x.code == code; }),
                         list.end());
            }
          // Runs after "remove", so a code named in both is first taken out and then appended with
          // the new description.
          if (v.contains("set"))
            for (auto &p : v["set"]) {
              PropDesc nd = desc_of(p);
              bool done = false;
              for (auto &x : list)
                if (x.code == nd.code) {
                  x = nd;
                  done = true;
                }
              if (!done) list.push_back(nd);
            }
        }
      }
    if (d.contains("storages")) {
      for (auto &s : d["storages"]) {
        // The default id counts the storages read so far: 0x00010001 for the first, 0x00020001 for
        // the second. The size is taken before the push_back below.
        Storage const st = storage_of(s, uint32_t(0x00010001 + 0x10000 * cfg.storages.size()));
        cfg.storages.push_back(st);
        if (s.contains("objects"))
          for (auto &o : s["objects"]) {
            size_t at = cfg.objects.size();
            object(o, 0);
            // Gives the storage to the objects just added, nested children included, since they
            // were appended from `at` on. An object that names its own storage keeps it.
            for (size_t i = at; i < cfg.objects.size(); i++)
              if (!cfg.objects[i].storage) cfg.objects[i].storage = st.id;
          }
      }
    }
    if (d.contains("quirks")) quirks(d["quirks"]);
    if (d.contains("objects"))
      for (auto &o : d["objects"]) object(o, 0);
    // The objects from "storages" and "objects" are loaded by now, so references may point forward
    // or into another storage. Objects from "generate" do not exist yet and have no ids.
    for (auto &r : refs)
      for (auto &x : r.second) cfg.objects[r.first].references.push_back(handle_of(x));
    if (d.contains("generate"))
      for (auto &g : d["generate"]) {
        GeneratedSet set;
        set.count = get<uint32_t>(g, "count", 0);
        set.properties = get<uint32_t>(g, "properties", 0);
        if (g.contains("format")) set.format = format_of(g["format"]);
        set.storage = get<uint32_t>(g, "storage", 0);
        if (g.contains("parent")) set.parent = handle_of(g["parent"]);
        set.size = get<uint64_t>(g, "size", 4096);
        set.seed = get<uint64_t>(g, "seed", 1);
        set.name_prefix = get<std::string>(g, "name_prefix", "track");
        size_t at = cfg.objects.size();
        generate_objects(cfg, set);
        // Replaces the handles of the generated objects with numbers from the shared counter,
        // which keeps them above the ones given in the scenario. `next` ends up past them, ready
        // for objects that "changes" add.
        for (size_t i = at; i < cfg.objects.size(); i++) cfg.objects[i].handle = next++;
      }
    if (cfg.quirks.spl_playlists) make_spl();
    if (d.contains("faults"))
      for (auto &f : d["faults"]) cfg.faults.push_back(fault(f));
    cfg.events_enabled = get<bool>(d, "events", true);
    event_settings(d);
    // Comes last of the object steps, so that changes can name objects by id and their new objects
    // get handles after the existing ones.
    if (d.contains("changes"))
      for (auto &c : d["changes"]) change(c);
    cfg.keep_received_limit = get<uint64_t>(d, "keep_received_limit", cfg.keep_received_limit);
    cfg.transaction_latency_ns =
        get<uint64_t>(d, "transaction_latency_ns", cfg.transaction_latency_ns);
  }

  // A value that is not a text becomes an empty one and so ends in the same error as an unknown
  // word.
  static LinkSpeed link_of(const json &v) {
    std::string const s = v.is_string() ? v.get<std::string>() : "";
    if (s == "off") return LinkSpeed::kOff;
    if (s == "high") return LinkSpeed::kHighSpeed;
    if (s == "full") return LinkSpeed::kFullSpeed;
    bad("\"link\" is \"off\", \"high\" or \"full\"");
  }

  // Plugs one device, choosing the way by "kind". `bus` is the bus of the enclosing entry, which
  // the device can override with its own "bus" member. The link state is applied at the end, when
  // the device exists.
  void device(const json &d, uint32_t bus) {
    std::string kind = get<std::string>(d, "kind", "mtp");
    uint8_t devnum = get<uint8_t>(d, "devnum", 0);
    bus = get<uint32_t>(d, "bus", bus);
    // Read before anything is plugged, so that a bad value plugs nothing.
    LinkSpeed const link = d.contains("link") ? link_of(d["link"]) : LinkSpeed::kOff;
    Device *dev = nullptr;
    if (kind == "mtp") {
      mtp(d);
      // Moves `cfg` out; the next call of mtp() starts with a fresh one.
      dev = &device_of(plug_mtp(bus, std::move(cfg), devnum));
    } else if (kind == "hub") {
      UsbDescriptors s = hub_descriptors();
      // Only the two ids are taken over; the hub keeps its other descriptors. usb() fills in its
      // own default ids, so naming just one of them changes the other as well.
      if (d.contains("usb")) {
        UsbDescriptors o = usb(d["usb"], false);
        s.vendor_id = o.vendor_id;
        s.product_id = o.product_id;
      }
      dev = &plug(bus, s, nullptr, devnum);
    } else if (kind == "mouse") {
      dev = &plug(bus, mouse_descriptors(), nullptr, devnum);
    } else if (kind == "usb") {
      UsbDescriptors s = usb(d.value("usb", json::object()), false);
      // Kind "usb" has no template behind it, so without "configs" there would be no configuration
      // at all.
      if (s.configs.empty()) bad("a usb device needs configs");
      dev = &plug(bus, s, nullptr, devnum);
    } else if (kind == "raw") {
      RawScript script;
      script.bytes = hex(get<std::string>(d, "script", ""));
      script.describes = get<bool>(d, "describes", false);
      // Passes true, so a raw device starts from the MTP descriptors and differs in what the
      // script supplies.
      dev = &plug_raw(bus, usb(d.value("usb", json::object()), true), script, devnum);
    } else if (kind == "bridge") {
      dev = &plug_bridge_locked(bus, get<std::string>(d, "socket", ""), devnum,
                                get<int>(d, "wait_ms", 1000));
    } else {
      bad("unknown device kind \"" + kind + "\"");
    }
    dev->set_link(link);
  }

  // Applies the scenario from the top down: root hubs and logging first, so that they are set
  // before the devices are plugged, then the buses with their devices, then the devices without a
  // bus entry. Nothing is undone on an error: what was plugged before the bad entry stays.
  void scenario(const json &j) {
    if (!j.is_object()) bad("the scenario must be a JSON object");
    if (j.contains("root_hubs")) set_root_hubs(get<bool>(j, "root_hubs", true));
    if (j.contains("log")) {
      Log l = log();
      if (j["log"].contains("prefix")) l.set_prefix_limit(size_t(num(j["log"]["prefix"])));
      if (j["log"].contains("limit")) l.set_entry_limit(size_t(num(j["log"]["limit"])));
      if (j["log"].contains("enabled")) l.set_enabled(get<bool>(j["log"], "enabled", true));
      // The setter returns false when it cannot use the file; that stops the load before any
      // device is plugged.
      if (j["log"].contains("commands_file") &&
          !l.set_commands_file(get<std::string>(j["log"], "commands_file", "")))
        bad("cannot open the commands file " + get<std::string>(j["log"], "commands_file", ""));
    }
    if (j.contains("buses"))
      for (auto &b : j["buses"]) {
        // The bus number to use is the one add_bus returns, not the "location" asked for, which is
        // 0 when none is given.
        uint32_t loc = add_bus(get<uint32_t>(b, "location", 0));
        if (b.contains("devices"))
          for (auto &d : b["devices"]) device(d, loc);
      }
    if (j.contains("devices"))
      for (auto &d : j["devices"]) device(d, 1);
  }
};

}  // namespace

// Entry point for a scenario held in memory. The lock is kept for the whole load, which functions
// ending in _locked rely on, and it is recursive, so functions called from here may take it again.
// The text is parsed completely before the first change, so a syntax error plugs nothing.
void load_scenario(std::string_view text) {
  std::lock_guard<std::recursive_mutex> g(universe().mu);
  check_env_locked();
  json j;
  try {
    j = json::parse(text.begin(), text.end(), nullptr, true, true);
  } catch (const json::exception &e) {
    bad(e.what());
  }
  Loader l;
  try {
    l.scenario(j);
  } catch (const json::exception &e) {
    bad(e.what());
  }
}

// Reads the file into memory and leaves the rest to load_scenario, so the lock is not held while
// reading. An empty file passes this function and then fails as invalid JSON.
void load_scenario_file(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("vusb scenario: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  load_scenario(ss.str());
}

}  // namespace tarvo::vusb
