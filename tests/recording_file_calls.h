#pragma once

// The file system's calls of a replacement, each one recorded as it is made, for the tests
// that watch what a replacement does.
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/posix/file_replacement.h"

namespace orvane::testing {

// The system's calls, each one recorded as it is made; the one named `failing` fails
// instead ("write" after writing half of what it was given, "close" after closing).
// `duringWrite` runs at the start of every write.
class RecordingCalls final : public platform::FileSystemCalls {
 public:
  using FileHandle = platform::FileHandle;

  std::vector<std::string> calls;
  std::string failing;
  std::function<void()> duringWrite;

  std::error_code createNew(int dirFd, const std::string& name, unsigned mode,
                            FileHandle& file) override {
    if (auto error = step("create")) return error;
    const std::error_code error = real().createNew(dirFd, name, mode, file);
    newFile_ = file.fd();
    return error;
  }
  std::error_code setOwner(FileHandle& file, platform::EntryOwner owner) override {
    if (auto error = step("owner")) return error;
    return real().setOwner(file, owner);
  }
  std::error_code setMode(FileHandle& file, unsigned mode) override {
    if (auto error = step("mode")) return error;
    return real().setMode(file, mode);
  }
  std::error_code write(FileHandle& file, std::string_view bytes) override {
    if (duringWrite) duringWrite();
    if (auto error = step("write")) {
      real().write(file, bytes.substr(0, bytes.size() / 2));
      return error;
    }
    return real().write(file, bytes);
  }
  std::error_code flush(int fd) override {
    if (auto error = step(fd == newFile_ ? "flush file" : "flush folder")) return error;
    return real().flush(fd);
  }
  std::error_code close(FileHandle& file) override {
    const std::error_code error = real().close(file);
    if (auto failed = step("close")) return failed;
    return error;
  }
  std::error_code rename(int dirFd, const std::string& from, const std::string& to) override {
    if (auto error = step("rename")) return error;
    return real().rename(dirFd, from, to);
  }
  std::error_code remove(int dirFd, const std::string& name) override {
    if (auto error = step("remove")) return error;
    return real().remove(dirFd, name);
  }

 private:
  static platform::FileSystemCalls& real() { return platform::systemFileCalls(); }
  std::error_code step(const std::string& name) {
    calls.push_back(name);
    return name == failing ? std::make_error_code(std::errc::no_space_on_device)
                           : std::error_code();
  }
  int newFile_ = -1;
};

}  // namespace orvane::testing
