// Profile files: the JSON coding of profiles and their files in the profile directory.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/fan_profile.h"
#include "core/json_file.h"
#include "platform/posix/home_directory.h"

namespace orvane {
namespace {

// This path is relative to the home directory. save, loadAll and profilesDirectory all place it
// below home.
constexpr const char* profilesBelowHome = "Library/Application Support/Orvane/profiles";

// Every fromJson calls this first, so a non-object such as an array fails with a message naming
// what was expected.
void requireObject(const nlohmann::json& json, const char* what) {
  if (!json.is_object()) throw std::runtime_error(std::string("Expected an object for ") + what);
}

// Only a plain file name keeps "<id>.json" inside the profile directory.
bool isPlainFileName(const std::string& id) {
  // The empty id, "." and "..", any slash and any embedded NUL are refused. Other names pass,
  // including ones with leading dots or spaces.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

// The text after the last dot of the entry's name ("json" for "a.json" and ".json").
std::string_view extensionOf(const std::string& name) {
  // rfind takes the last dot, so "a.b.json" gives "json". A name with no dot, such as "json"
  // alone, gives an empty view. The view borrows from name and must not outlive it.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return std::string_view(name).substr(dot + 1);
}

}  // namespace

JsonValue FanProfile::Curve::toJson() const {
  // Every float is checked before anything is built, so a value requireEncodable refuses, such as
  // the infinity in the tests, throws without producing any JSON. The flags and the shape need no
  // check.
  for (auto [key, value] : {std::pair{"stopTemp", stopTemp},
                            {"startTemp", startTemp},
                            {"ceilingTemp", ceilingTemp},
                            {"maxRPMPercent", maxRPMPercent},
                            {"rampUpPerSec", rampUpPerSec},
                            {"rampDownPerSec", rampDownPerSec},
                            {"sustainedTriggerSec", sustainedTriggerSec}}) {
    requireEncodable(value, key);
  }
  // This writes eleven keys, the count the round-trip test expects. The shape is written as its
  // raw value, for example "easeIn".
  return JsonValue::object()
      .set("stopTemp", stopTemp)
      .set("startTemp", startTemp)
      .set("ceilingTemp", ceilingTemp)
      .set("maxRPMPercent", maxRPMPercent)
      .set("handsOff", handsOff)
      .set("alwaysOn", alwaysOn)
      .set("curveShape", rawValue(curveShape))
      .set("rampUpPerSec", rampUpPerSec)
      .set("rampDownPerSec", rampDownPerSec)
      .set("sustainedTriggerSec", sustainedTriggerSec)
      .set("instantEngage", instantEngage);
}

FanProfile::Curve FanProfile::Curve::fromJson(const nlohmann::json& json) {
  requireObject(json, "a curve");
  // The shape is read and checked before the numbers. Its text must match a raw value exactly, so
  // "Linear" with a capital is refused.
  std::string shapeText = jsonString(json, "curveShape");
  auto shape = curveShapeFromRawValue(shapeText);
  if (!shape) throw std::runtime_error("Unknown curve shape \"" + shapeText + "\"");
  // The initializer must follow Curve's member order. Every key is required, so a missing
  // instantEngage, a number given as text or a flag given as a number throws.
  return {jsonFloat(json, "stopTemp"),
          jsonFloat(json, "startTemp"),
          jsonFloat(json, "ceilingTemp"),
          jsonFloat(json, "maxRPMPercent"),
          jsonBool(json, "handsOff"),
          jsonBool(json, "alwaysOn"),
          *shape,
          jsonFloat(json, "rampUpPerSec"),
          jsonFloat(json, "rampDownPerSec"),
          jsonFloat(json, "sustainedTriggerSec"),
          jsonBool(json, "instantEngage")};
}

JsonValue FanProfile::Triggers::toJson() const {
  JsonValue out = JsonValue::object();
  // Absent triggers are skipped and only present values are checked. A CPU-only trigger is
  // therefore written as {"cpuTemp":70.5}.
  for (auto [key, value] :
       {std::pair{"cpuTemp", cpuTemp}, {"gpuTemp", gpuTemp}, {"memPressure", memPressure}}) {
    if (!value) continue;
    requireEncodable(*value, key);
    out.set(key, *value);
  }
  return out;
}

FanProfile::Triggers FanProfile::Triggers::fromJson(const nlohmann::json& json) {
  requireObject(json, "triggers");
  // A missing key and a null both read as an empty optional, while a value of the wrong type
  // throws, as the tests check.
  return {jsonOptionalFloat(json, "cpuTemp"), jsonOptionalFloat(json, "gpuTemp"),
          jsonOptionalFloat(json, "memPressure")};
}

JsonValue FanProfile::FanBehavior::toJson() const {
  requireEncodable(rpmPercent, "rpmPercent");
  // The mode is written as its raw text, "auto" for automatic and "manual" for manual.
  return JsonValue::object().set("mode", rawValue(mode)).set("rpmPercent", rpmPercent);
}

FanProfile::FanBehavior FanProfile::FanBehavior::fromJson(const nlohmann::json& json) {
  requireObject(json, "a fan behaviour");
  std::string modeText = jsonString(json, "mode");
  auto parsed = fanBehaviorModeFromRawValue(modeText);
  if (!parsed) throw std::runtime_error("Unknown fan behaviour mode \"" + modeText + "\"");
  // Both keys are required, and the mode text must be a known raw value.
  return {*parsed, jsonFloat(json, "rpmPercent")};
}

JsonValue FanProfile::toJson() const {
  // A profile file holds three keys: id, name and the nested curve object.
  return JsonValue::object().set("id", id).set("name", name).set("curve", curve.toJson());
}

FanProfile FanProfile::fromJson(const nlohmann::json& json) {
  requireObject(json, "a profile");
  // json.at throws when "curve" is missing, and Curve::fromJson then refuses a curve that is not
  // an object.
  return {jsonString(json, "id"), jsonString(json, "name"), Curve::fromJson(json.at("curve"))};
}

std::filesystem::path FanProfile::profilesDirectory(platform::SystemInfo& system) {
  return system.homeDirectory() / profilesBelowHome;
}

void FanProfile::save(platform::SystemInfo& system) const {
  // The id is checked before any folder is made, so a refused id leaves the home directory
  // untouched.
  if (!isPlainFileName(id)) {
    // Quoted as JSON so that control characters in the id stay visible.
    throw std::invalid_argument("Profile id " + jsonQuote(id) +
                                " is not a plain file name (it must not be empty, \".\" or "
                                "\"..\", nor contain \"/\")");
  }
  const platform::Folder folder = platform::HomeDirectory(system).makeFolders(profilesBelowHome);
  // Encoding happens before the folder is written to, so a non-finite curve value throws and no
  // file appears.
  std::string bytes = toJson().compact();
  // As the tests check, this replaces an earlier save of the same id and leaves no other entry in
  // the folder.
  folder.writeAtomically(id + ".json", bytes);
}

std::vector<FanProfile> FanProfile::loadAll(platform::SystemInfo& system) {
  // The built-ins come first. A file whose id matches an entry already in the list replaces it in
  // place, and other files are appended in listing order.
  std::vector<FanProfile> result = builtIn();

  // The listing is taken whole first: a listing that fails part-way counts as failed. A
  // folder that cannot be reached counts as none.
  const auto folder = platform::HomeDirectory(system).findFolder(profilesBelowHome);
  const auto names = folder ? folder->list() : std::nullopt;
  if (!names) return result;

  for (const std::string& name : *names) {
    // The extension check is case-sensitive. "profile.JSON", "notes.txt" and a file named just
    // "json" are skipped, while ".hidden.json" is read.
    if (extensionOf(name) != "json") continue;
    auto bytes = folder->readFile(name);
    // An entry whose read yields nothing is skipped rather than failing the load. In the tests
    // these are folders, FIFOs, endless files and files over the size limit.
    if (!bytes) continue;
    std::optional<FanProfile> profile;
    // A parse or decode error skips only this file.
    try {
      profile = fromJson(nlohmann::json::parse(*bytes));
    } catch (const std::exception&) {
      continue;
    }
    // The search covers profiles added from earlier files too. Files holding quiet, other and
    // quiet, in that order, give quiet at the first position with the later content, then other.
    auto same = std::find_if(result.begin(), result.end(),
                             [&](const FanProfile& p) { return p.id == profile->id; });
    if (same != result.end()) {
      *same = std::move(*profile);
    } else {
      result.push_back(std::move(*profile));
    }
  }
  return result;
}

}  // namespace orvane
