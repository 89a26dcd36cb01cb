#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace orvane::platform {

// One sysctl query of a fixed name. With `buffer` null it sets `length` to the size of the
// value in bytes; otherwise it copies at most `length` bytes into `buffer` and sets
// `length` to the bytes copied. Returns 0, or the errno value of a failed query (ENOMEM:
// the buffer was too small for the value).
using SysctlQuery = std::function<int(void* buffer, std::size_t& length)>;

// A text value such as "hw.model": one query for the size, a zero-filled buffer of at
// least one byte, a second query into it, the text up to the first zero byte. Empty when
// either query fails.
std::string readSysctlText(const SysctlQuery& query);

// How often a table that keeps outgrowing its buffer is measured again before the read
// counts as failed.
inline constexpr int sysctlTableAttempts = 8;

// The number of `recordSize`-byte records of a table value read into the buffer that
// `allocate(count)` returns (room for `count` zero-filled records): one query for the
// size, then one into the buffer; when the table grew in between (ENOMEM) it is measured
// and read again. nullopt when a query fails or the size is below one byte.
std::optional<std::size_t> readSysctlRecords(const SysctlQuery& query, std::size_t recordSize,
                                             const std::function<void*(std::size_t)>& allocate);

// The records of a table value (the kernel's process table of kinfo_proc records).
template <class Record>
std::optional<std::vector<Record>> readSysctlTable(const SysctlQuery& query) {
  static_assert(std::is_trivially_copyable_v<Record>);
  std::vector<Record> records;
  const auto count = readSysctlRecords(query, sizeof(Record), [&](std::size_t n) -> void* {
    records.assign(n, Record{});
    return records.data();
  });
  if (!count) return std::nullopt;
  records.resize(*count);
  return records;
}

// The short command name of a kinfo_proc record: `comm` is the whole fixed-size name
// field, whose text ends at its first zero byte or at the field's end.
std::string recordCommandName(std::span<const char> comm);

}  // namespace orvane::platform
