#pragma once

// Helpers for the tests of the fan writes, the event log and the commands built on them:
// machines, reading files back, and running a command in-process.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "core/smc_keys.h"
#include "platform/emulator/emulated_smc.h"

namespace orvane::testing {

struct FanSpec {
  float min = 1200.0f;
  float max = 7826.0f;
  std::uint8_t mode = 0;  // 0 auto, 1 manual
  float actual = 2317.0f;
};

// A laptop with the given fans, "Ftst" when asked, and mode keys spelt "F%dmd" (suffix
// "md") or "F%dMd" ("Md"). Targets read 0.
inline platform::EmulatedMachine laptop(const std::vector<FanSpec>& fans, bool ftst,
                                        const char* modeSuffix = "md") {
  platform::EmulatedMachine m;
  m.model = "Mac15,9";
  m.keys.push_back({"FNum", "ui8 ", {std::uint8_t(fans.size())}});
  if (ftst) m.keys.push_back({"Ftst", "ui8 ", {0}});
  for (std::size_t i = 0; i < fans.size(); ++i) {
    std::string p = "F" + std::to_string(i);
    m.keys.push_back({p + "Ac", "flt ", floatToSMCBytes(fans[i].actual)});
    m.keys.push_back({p + "Tg", "flt ", floatToSMCBytes(0.0f)});
    m.keys.push_back({p + "Mn", "flt ", floatToSMCBytes(fans[i].min)});
    m.keys.push_back({p + "Mx", "flt ", floatToSMCBytes(fans[i].max)});
    m.keys.push_back({p + modeSuffix, "ui8 ", {fans[i].mode}});
  }
  return m;
}

// An SMC service over another, whose connections hand every call to `call`: a test's way
// to record, refuse or hold single requests.
class SMCWrapper : public platform::SMCService {
 public:
  explicit SMCWrapper(platform::SMCService& inner) : inner_(inner) {}

  std::unique_ptr<platform::SMCUserClient> open() final {
    auto client = inner_.open();
    if (!client) return nullptr;
    return std::make_unique<Client>(*this, std::move(client));
  }

 protected:
  // One call of a connection: passed on to `inner`, or answered in its place.
  virtual int call(platform::SMCUserClient& inner, const platform::SMCRecordBytes& in,
                   platform::SMCRecordBytes& out) = 0;

 private:
  class Client final : public platform::SMCUserClient {
   public:
    Client(SMCWrapper& owner, std::unique_ptr<platform::SMCUserClient> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    int call(const platform::SMCRecordBytes& in, platform::SMCRecordBytes& out) override {
      return owner_.call(*inner_, in, out);
    }

   private:
    SMCWrapper& owner_;
    std::unique_ptr<platform::SMCUserClient> inner_;
  };

  platform::SMCService& inner_;
};

// The lines of every day's file ("orvane-*.log") in `logDir`, files in name order, each
// line without its time stamp: "[FAN] Set fan 0 to 2500 RPM".
inline std::vector<std::string> eventLogEntries(const std::filesystem::path& logDir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(logDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("orvane-") && name.ends_with(".log")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> entries;
  for (const auto& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) {
      auto stampEnd = line.find("] ");
      entries.push_back(stampEnd == std::string::npos ? line : line.substr(stampEnd + 2));
    }
  }
  return entries;
}

// The whole content of a file; empty when it cannot be read.
inline std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command's `run` on `platform`, with the event log of the platform's user; returns
// the error's text, empty when it succeeded.
template <typename Command>
std::string runCommand(const Command& command, platform::Platform& platform, std::ostream& out,
                       std::ostream& err) {
  cli::CommandContext ctx{platform, EventLog(platform), out, err};
  try {
    command.run(ctx);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace orvane::testing
