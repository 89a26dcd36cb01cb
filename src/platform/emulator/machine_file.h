#pragma once

// The emulated machine as data: its keys in SMC index order with their fault switches, the
// machine file (JSON) that holds them, and the built-in machine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

// One key of an emulated SMC, with the fault switches of the machine file.
struct EmulatedKey {
  std::string key;   // four bytes
  std::string type;  // four bytes, "flt ", "ui8 ", "ioft", ...
  std::vector<std::uint8_t> bytes;
  bool failInfo = false;     // the key-information call fails
  bool failRead = false;     // the read-bytes call fails
  bool refuseWrite = false;  // the write call succeeds with a non-zero result
};

// The value of a "flt " (32-bit float) or "ioft" (16.16 fixed point) key; nullopt for any
// other type or a key too short for it.
std::optional<float> keyFloatValue(const EmulatedKey& key);
// Stores `value` into a "flt " or "ioft" key in that key's encoding; false (and nothing
// changed) for other types. An "ioft" key holds 0 to 65535.99998: values beyond are
// clamped to that range, and a value that is not a number stores 0.
bool setKeyFloatValue(EmulatedKey& key, float value);

// Where the thermal simulation stood when it last advanced the machine; kept in the
// machine file ("simulation") so that the next process carries on from there.
struct SimulationMark {
  // Platform-clock seconds since the Unix epoch. Processes whose clocks differ (a faster
  // clock runs ahead) may share a machine, so a later mark may lie before an earlier one.
  double advancedAt = 0;
  // The host's cumulative CPU time counters at that moment, when they could be read.
  std::optional<std::uint64_t> cpuBusy;
  std::optional<std::uint64_t> cpuTotal;
};

// A whole emulated machine: the model text and its keys in SMC index order.
struct EmulatedMachine {
  std::string model;
  bool simulate = false;
  std::optional<SimulationMark> simulation;
  std::vector<EmulatedKey> keys;
  // "#KEY" was not listed and is answered from the key count; it is not stored back.
  bool keyCountSynthesized = false;

  EmulatedKey* find(std::string_view key);
  const EmulatedKey* find(std::string_view key) const;
};

// Parses a machine file's text. On failure returns nullopt and sets `error` to a short
// description of what is wrong ("keys[3].bytes is not hex"); a field the format does not
// know, at the top or in a key, is wrong too ("keys[3]: unknown field \"failread\"").
std::optional<EmulatedMachine> parseMachineFile(const std::string& text, std::string& error);
// The machine file text of `machine` (the inverse of parseMachineFile).
std::string machineFileText(const EmulatedMachine& machine);

// The built-in machine: an Apple Silicon laptop with two fans, "Ftst", lower-case mode
// keys and a realistic set of temperature sensors.
EmulatedMachine defaultMachine();

// Adds "#KEY" at index 0, answered from the key count, when the machine does not list it.
void synthesizeKeyCount(EmulatedMachine& machine);

// The largest machine or state file read: far beyond a machine of 100,000 keys.
constexpr std::size_t machineFileLimit = std::size_t(64) << 20;

}  // namespace orvane::platform
