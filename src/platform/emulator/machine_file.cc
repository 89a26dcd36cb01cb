// The emulated machine as data: its keys, their values, the machine file's text and the
// built-in machine.
#include "platform/emulator/machine_file.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace orvane::platform {
namespace {

// Two lowercase digits per byte, high nibble first, so {0x00, 0x40} gives "0040". No bytes give an
// empty string.
std::string toHex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Accepts either case and rejects odd lengths and non-hex digits; for example, "0g" fails at 'g'.
// An empty string gives an empty value.
bool fromHex(const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2) return false;
  out.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(std::uint8_t(hi << 4 | lo));
  }
  return true;
}

// The float's bits, least significant byte first: 2500.0f has the bits 0x451C4000 and yields 00 40
// 1C 45.
std::vector<std::uint8_t> floatBytes(float v) {
  std::uint32_t w;
  std::memcpy(&w, &v, 4);
  return {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), std::uint8_t(w >> 24)};
}

// 16.16 fixed point, clamped to what 32 unsigned bits hold (converting a value beyond
// them would be undefined); not a number stores 0.
std::vector<std::uint8_t> ioftBytes(float v) {
  // Scaled in double, where multiplying a float by 65536 is exact. For example, 36.5 gives 2392064
  // = 0x248000, stored as 00 80 24 00 followed by four zero bytes.
  const double scaled = double(v) * 65536.0;
  std::uint32_t w = 0;
  if (scaled >= 4294967295.0) {
    w = 0xFFFFFFFFu;
  } else if (scaled > 0) {
    w = std::uint32_t(scaled);
  }
  return {std::uint8_t(w),
          std::uint8_t(w >> 8),
          std::uint8_t(w >> 16),
          std::uint8_t(w >> 24),
          0,
          0,
          0,
          0};
}

std::uint32_t littleU32(const std::vector<std::uint8_t>& b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

// "unknown field \"<name>\"" for the first field of `object` that is not `known`. A field
// the format does not know is refused rather than passed over: a misspelt fault switch
// would otherwise leave its fault out without a word.
std::optional<std::string> unknownField(const nlohmann::json& object,
                                        std::initializer_list<std::string_view> known) {
  // nlohmann::json keeps object fields sorted by name, so the field reported is the alphabetically
  // first unknown one. dump() quotes and escapes the name.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) == known.end())
      return "unknown field " + nlohmann::json(it.key()).dump();
  }
  return std::nullopt;
}

}  // namespace

// Does nothing when the machine already lists #KEY, leaving keyCountSynthesized as it was.
// Otherwise the count is taken after the insert, so it includes #KEY itself, and it is stored most
// significant byte first: seven listed keys give 8, stored as 00 00 00 08.
void synthesizeKeyCount(EmulatedMachine& m) {
  if (m.find("#KEY")) return;
  m.keyCountSynthesized = true;
  EmulatedKey k{"#KEY", "ui32", {}, false, false, true};
  m.keys.insert(m.keys.begin(), k);
  auto n = std::uint32_t(m.keys.size());
  m.keys.front().bytes = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                          std::uint8_t(n)};
}

// Reads the first four bytes low byte first. A flt key reinterprets them as a float; an ioft key
// splits them at bit 16, so 0x002D8000 is 45 + 0x8000/65536 = 45.5. Shorter values and other types
// give nothing.
std::optional<float> keyFloatValue(const EmulatedKey& key) {
  if (key.bytes.size() < 4) return std::nullopt;
  const std::uint32_t w = littleU32(key.bytes);
  if (key.type == "flt ") {
    float v;
    std::memcpy(&v, &w, 4);
    return v;
  }
  if (key.type == "ioft") return float(w >> 16) + float(w & 0xFFFF) / 65536.0f;
  return std::nullopt;
}

// Copies no more bytes than the key holds: a four-byte ioft key takes only the low half of the
// eight encoded bytes, while an eight-byte one takes all of them, with its top four zeroed. Other
// types and values under four bytes are left unchanged and return false.
bool setKeyFloatValue(EmulatedKey& key, float value) {
  if (key.bytes.size() < 4) return false;
  std::vector<std::uint8_t> bytes;
  if (key.type == "flt ") {
    bytes = floatBytes(value);
  } else if (key.type == "ioft") {
    bytes = ioftBytes(value);
  } else {
    return false;
  }
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.bytes.size()), key.bytes.begin());
  return true;
}

// A linear search returning the first match; parseMachineFile refuses a name listed twice.
EmulatedKey* EmulatedMachine::find(std::string_view key) {
  for (auto& k : keys)
    if (k.key == key) return &k;
  return nullptr;
}

const EmulatedKey* EmulatedMachine::find(std::string_view key) const {
  return const_cast<EmulatedMachine*>(this)->find(key);
}

std::optional<EmulatedMachine> parseMachineFile(const std::string& text, std::string& error) {
  // Parsing with exceptions turned off yields a discarded value on bad syntax instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  // Top-level names are checked before any value, so a misspelt field is reported even when other
  // values are also wrong.
  if (auto unknown = unknownField(doc, {"model", "simulate", "simulation", "keys"})) {
    error = *unknown;
    return std::nullopt;
  }
  EmulatedMachine m;
  if (doc.contains("model")) {
    if (!doc["model"].is_string()) {
      error = "\"model\" is not a string";
      return std::nullopt;
    }
    m.model = doc["model"].get<std::string>();
  }
  if (doc.contains("simulate")) {
    if (!doc["simulate"].is_boolean()) {
      error = "\"simulate\" is not true or false";
      return std::nullopt;
    }
    m.simulate = doc["simulate"].get<bool>();
  }
  if (doc.contains("simulation")) {
    const auto& sim = doc["simulation"];
    if (!sim.is_object() || !sim.contains("advancedAt") || !sim["advancedAt"].is_number()) {
      error = "\"simulation\" is not an object with a number \"advancedAt\"";
      return std::nullopt;
    }
    SimulationMark mark;
    mark.advancedAt = sim["advancedAt"].get<double>();
    // is_number_unsigned holds only for non-negative whole numbers as parsed, so 7 is taken while
    // -1 and 7.0 are refused.
    for (auto [field, slot] :
         {std::pair{"cpuBusy", &mark.cpuBusy}, std::pair{"cpuTotal", &mark.cpuTotal}}) {
      if (!sim.contains(field)) continue;
      if (!sim[field].is_number_unsigned()) {
        error = std::string("\"simulation\".") + field + " is not a whole number";
        return std::nullopt;
      }
      *slot = sim[field].get<std::uint64_t>();
    }
    m.simulation = mark;
  }
  if (!doc.contains("keys") || !doc["keys"].is_array()) {
    error = "\"keys\" is missing or not an array";
    return std::nullopt;
  }
  std::size_t i = 0;
  std::unordered_set<std::string> seen;  // a set, so that loading stays linear in the keys
  seen.reserve(doc["keys"].size());
  m.keys.reserve(doc["keys"].size());
  for (const auto& entry : doc["keys"]) {
    // Names the entry by its position, counted from 0, in every error, such as "keys[1].type".
    std::string where = "keys[" + std::to_string(i++) + "]";
    if (!entry.is_object()) {
      error = where + " is not an object";
      return std::nullopt;
    }
    if (auto unknown =
            unknownField(entry, {"key", "type", "bytes", "failInfo", "failRead", "refuseWrite"})) {
      error = where + ": " + *unknown;
      return std::nullopt;
    }
    EmulatedKey k;
    // Requires exactly four bytes of string. A missing optional field leaves out as it was, which
    // is why the default type is set before the call.
    auto text4 = [&](const char* field, std::string& out, bool required) {
      if (!entry.contains(field)) {
        if (required) error = where + "." + field + " is missing";
        return !required;
      }
      if (!entry[field].is_string() || entry[field].get<std::string>().size() != 4) {
        error = where + "." + field + " is not a four-character string";
        return false;
      }
      out = entry[field].get<std::string>();
      return true;
    };
    k.type = "ui8 ";
    if (!text4("key", k.key, true) || !text4("type", k.type, false)) return std::nullopt;
    // An empty string passes, giving a key with no bytes.
    if (!entry.contains("bytes") || !entry["bytes"].is_string() ||
        !fromHex(entry["bytes"].get<std::string>(), k.bytes)) {
      error = where + ".bytes is missing or not an even-length hex string";
      return std::nullopt;
    }
    // Flags must be JSON booleans, so "failRead": 1 is refused rather than read as true.
    for (auto [field, flag] :
         {std::pair{"failInfo", &k.failInfo}, std::pair{"failRead", &k.failRead},
          std::pair{"refuseWrite", &k.refuseWrite}}) {
      if (!entry.contains(field)) continue;
      if (!entry[field].is_boolean()) {
        error = where + "." + field + " is not true or false";
        return std::nullopt;
      }
      *flag = entry[field].get<bool>();
    }
    // Checked last, so a repeated name is reported at its second entry, and only once that entry
    // is otherwise valid.
    if (!seen.insert(k.key).second) {
      error = where + ".key \"" + k.key + "\" is listed twice";
      return std::nullopt;
    }
    m.keys.push_back(std::move(k));
  }
  return m;
}

// ordered_json keeps insertion order, so the fields come out as model, simulate, simulation and
// keys. model, simulate and every key's type are always written; flags are written only when true.
std::string machineFileText(const EmulatedMachine& m) {
  nlohmann::ordered_json doc;
  doc["model"] = m.model;
  doc["simulate"] = m.simulate;
  if (m.simulation) {
    nlohmann::ordered_json sim;
    sim["advancedAt"] = m.simulation->advancedAt;
    if (m.simulation->cpuBusy) sim["cpuBusy"] = *m.simulation->cpuBusy;
    if (m.simulation->cpuTotal) sim["cpuTotal"] = *m.simulation->cpuTotal;
    doc["simulation"] = std::move(sim);
  }
  doc["keys"] = nlohmann::ordered_json::array();
  for (const auto& k : m.keys) {
    // Only a synthesized #KEY is left out, so a #KEY listed in the file is written back.
    if (k.key == "#KEY" && m.keyCountSynthesized) continue;
    nlohmann::ordered_json e;
    e["key"] = k.key;
    e["type"] = k.type;
    e["bytes"] = toHex(k.bytes);
    if (k.failInfo) e["failInfo"] = true;
    if (k.failRead) e["failRead"] = true;
    if (k.refuseWrite) e["refuseWrite"] = true;
    doc["keys"].push_back(std::move(e));
  }
  return doc.dump(2) + "\n";
}

// The keys added below number 2, then 12 for the two fans, then 10, 4, 7 and 5, making 40; the
// synthesized #KEY then goes in at index 0 with the count 41.
EmulatedMachine defaultMachine() {
  EmulatedMachine m;
  m.model = "Mac15,9";
  m.simulate = true;
  auto add = [&](std::string key, std::string type, std::vector<std::uint8_t> bytes) {
    m.keys.push_back({std::move(key), std::move(type), std::move(bytes)});
  };
  auto flt = [&](std::string key, float v) { add(std::move(key), "flt ", floatBytes(v)); };
  // FNum says 2, matching the two fans the loop adds as F0 and F1 with six keys each.
  add("FNum", "ui8 ", {2});
  add("Ftst", "ui8 ", {0});
  for (int f = 0; f < 2; ++f) {
    std::string p = "F" + std::to_string(f);
    flt(p + "Ac", f == 0 ? 2317.0f : 2320.0f);
    flt(p + "Tg", 0.0f);
    flt(p + "Mn", 2317.0f);
    flt(p + "Mx", 7826.0f);
    add(p + "md", "ui8 ", {0});
    add(p + "St", "ui8 ", {0});
  }
  // CPU die, performance and efficiency cluster sensors.
  const std::pair<const char*, float> cpu[] = {
      {"Tp01", 40.2f}, {"Tp05", 41.0f}, {"Tp09", 39.6f}, {"Tp0D", 40.8f}, {"Tp0H", 39.9f},
      {"Tp0L", 40.4f}, {"Tp0P", 38.7f}, {"Tp0T", 39.1f}, {"Tp0X", 40.0f}, {"Tp0b", 38.9f}};
  for (auto [k, v] : cpu) flt(k, v);
  const std::pair<const char*, float> gpu[] = {
      {"Tg05", 37.5f}, {"Tg0D", 37.9f}, {"Tg0L", 36.8f}, {"Tg0T", 37.2f}};
  for (auto [k, v] : gpu) flt(k, v);
  const std::pair<const char*, float> other[] = {{"Tm02", 35.1f}, {"Tm06", 34.8f}, {"TH0x", 33.6f},
                                                 {"TB0T", 31.2f}, {"TAOL", 27.4f}, {"TA0P", 26.9f},
                                                 {"TS0P", 30.5f}};
  for (auto [k, v] : other) flt(k, v);
  add("TG0B", "ioft", ioftBytes(36.5f));
  add("RPlt", "ch8*", {'j', '5', '1', '6', 'm', 0, 0, 0});
  add("BNum", "ui8 ", {1});
  add("BSIn", "ui8 ", {0});
  add("MSLD", "ui8 ", {0});
  synthesizeKeyCount(m);
  return m;
}

}  // namespace orvane::platform
