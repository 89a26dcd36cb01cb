/*
 * Reads sysctl values through a caller's query in two steps: a size query with a null buffer, then
 * a read into a buffer of that size. Text keeps the bytes up to the first zero. A table whose read
 * fails with ENOMEM is measured and read again, at most sysctlTableAttempts times.
 */
#include "platform/macos_sequences/sysctl_read.h"

#include <algorithm>
#include <cerrno>

namespace orvane::platform {

std::string readSysctlText(const SysctlQuery& query) {
  std::size_t size = 0;
  if (query(nullptr, size) != 0) return {};
  // The buffer has at least one byte even when the size is 0, because a null buffer would make the
  // query report the size instead of reading.
  std::vector<char> buffer(std::max<std::size_t>(size, 1), '\0');
  std::size_t length = buffer.size();
  if (query(buffer.data(), length) != 0) return {};
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  return std::string(buffer.begin(), end);
}

std::optional<std::size_t> readSysctlRecords(const SysctlQuery& query, std::size_t recordSize,
                                             const std::function<void*(std::size_t)>& allocate) {
  for (int attempt = 0; attempt < sysctlTableAttempts; ++attempt) {
    std::size_t size = 0;
    if (query(nullptr, size) != 0 || size < 1) return std::nullopt;
    const std::size_t count = size / recordSize;
    // A table smaller than one record holds none; a null buffer would ask for the size.
    if (count == 0) return 0;
    void* buffer = allocate(count);
    const std::size_t capacity = count * recordSize;
    std::size_t length = capacity;
    const int rc = query(buffer, length);
    // The division drops a partial record: 18 bytes of 12-byte records give 1.
    if (rc == 0) return std::min(length, capacity) / recordSize;
    // Processes started between the two queries: measure again.
    if (rc != ENOMEM) return std::nullopt;
  }
  return std::nullopt;
}

std::string recordCommandName(std::span<const char> comm) {
  const auto end = std::find(comm.begin(), comm.end(), '\0');
  return std::string(comm.begin(), end);
}

}  // namespace orvane::platform
