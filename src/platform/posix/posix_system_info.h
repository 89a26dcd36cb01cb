#pragma once

#include <functional>

#include "platform/platform.h"

namespace orvane::platform {

// The facts every POSIX back end reads alike: the home directory (HOME, else the password
// database), the effective uid, the processor count and the fixed paths (under a system
// root when one is given). The machine model, the OS version text and the running
// executable's path come from the back end's own sources. Thread-safe when those sources are.
class PosixSystemInfo final : public SystemInfo {
 public:
  PosixSystemInfo(std::filesystem::path systemRoot, std::function<std::string()> machineModel,
                  std::function<std::string()> osVersion,
                  std::function<std::filesystem::path()> executablePath);

  std::string machineModel() override;
  std::string osVersion() override;
  std::filesystem::path homeDirectory() override;
  unsigned effectiveUid() override;
  int activeProcessorCount() override;
  std::filesystem::path systemPath(const std::filesystem::path& absolute) override;
  std::filesystem::path executablePath() override;

 private:
  const std::filesystem::path systemRoot_;
  const std::function<std::string()> machineModel_;
  const std::function<std::string()> osVersion_;
  const std::function<std::filesystem::path()> executablePath_;
};

}  // namespace orvane::platform
