#pragma once

#include "platform/platform.h"

namespace orvane {

// The daemon's fixed values, shared by the command line, launchd's property list, the
// server and the client. The paths are absolute; each is resolved through the platform's
// `systemPath` before use.
struct OrvaneDaemon {
  static constexpr const char* socketPath = "/tmp/orvane.sock";
  static constexpr const char* plistPath = "/Library/LaunchDaemons/com.orvane.daemon.plist";
  static constexpr const char* installPath = "/usr/local/bin/orvane";
  static constexpr const char* label = "com.orvane.daemon";

  // True exactly when a stream connection to the socket succeeds; nothing is written or
  // read. Never fails.
  static bool isRunning(platform::Platform& platform);
};

}  // namespace orvane
