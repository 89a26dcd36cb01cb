// The process information of Foundation: the operating-system version text. Built with
// automatic reference counting; the pool drains what the calls autorelease.
#import <Foundation/Foundation.h>

#include "platform/macos/macos_backend.h"

namespace orvane::platform {

std::string processInfoOSVersion() {
  std::string text;
  @autoreleasepool {
    NSString* version = [[NSProcessInfo processInfo] operatingSystemVersionString];
    const char* utf8 = version ? [version UTF8String] : nullptr;
    if (utf8) text = utf8;
  }
  return text;
}

}  // namespace orvane::platform
