#include "platform/macos_sequences/sysctl_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace orvane::platform {
namespace {

struct Row {
  std::int32_t pid;
  char comm[5];
};

// A kernel table value that may grow between a size query and the read, like the process
// table while processes start. A read into a buffer that is too small copies what fits
// and fails with ENOMEM.
struct GrowingTable {
  GrowingTable(std::vector<Row> r, int grow = 0, int growths = 0, int readErr = 0, int sizeErr = 0)
      : rows(std::move(r)),
        growAfterSizeQuery(grow),
        growthsLeft(growths),
        readError(readErr),
        sizeError(sizeErr) {}
  std::vector<Row> rows;
  int growAfterSizeQuery;  // rows added after a size query, `growthsLeft` more times
  int growthsLeft;
  int readError;  // errno of every read into a buffer
  int sizeError;
  std::vector<std::string> queries;

  SysctlQuery query() {
    return [this](void* buffer, std::size_t& length) {
      const std::size_t bytes = rows.size() * sizeof(Row);
      if (!buffer) {
        queries.push_back("size");
        if (sizeError) return sizeError;
        length = bytes;
        if (growthsLeft > 0) {
          --growthsLeft;
          for (int i = 0; i < growAfterSizeQuery; ++i)
            rows.push_back({int(rows.size()) + 1, "new"});
        }
        return 0;
      }
      queries.push_back("read " + std::to_string(length));
      if (readError) return readError;
      const std::size_t n = std::min(length, bytes);
      std::memcpy(buffer, rows.data(), n);
      length = n;
      return n < bytes ? ENOMEM : 0;
    };
  }
};

TEST(SysctlTable, ReadsEveryRecordInTwoQueries) {
  GrowingTable t{{{1, "init"}, {2, "ab"}, {3, "cd"}}};
  auto rows = readSysctlTable<Row>(t.query());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].pid, 3);
  EXPECT_STREQ((*rows)[1].comm, "ab");
  const auto bytes = std::to_string(3 * sizeof(Row));
  EXPECT_EQ(t.queries, (std::vector<std::string>{"size", "read " + bytes}));
}

TEST(SysctlTable, MeasuresAgainWhenTheTableGrewBetweenTheQueries) {
  GrowingTable t{{{1, "init"}, {2, "ab"}}, 2, 1};
  auto rows = readSysctlTable<Row>(t.query());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);
  EXPECT_EQ(rows->back().pid, 4);
  EXPECT_EQ(t.queries.size(), 4u);  // size, a read that was too small, size, read
}

TEST(SysctlTable, FailsWhenItCannotBeRead) {
  struct Case {
    const char* what;
    GrowingTable table;
    std::size_t queries;
  };
  Case cases[] = {
      {"size query fails", {{{1, "a"}}, 0, 0, 0, EPERM}, 1},
      {"empty table", {{}}, 1},
      {"read fails without a retry", {{{1, "a"}}, 0, 0, EINVAL}, 2},
      {"keeps outgrowing its buffer", {{{1, "a"}}, 1, 1000}, 2 * sysctlTableAttempts},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(readSysctlTable<Row>(c.table.query())) << c.what;
    EXPECT_EQ(c.table.queries.size(), c.queries) << c.what;
  }
}

TEST(SysctlTable, CountsOnlyTheWholeRecordsTheReadReturned) {
  GrowingTable t{{{1, "a"}, {2, "b"}, {3, "c"}}};
  auto query = t.query();
  // The table shrinks to one and a half records between the queries.
  SysctlQuery shrinking = [&](void* buffer, std::size_t& length) {
    if (!buffer) return query(buffer, length);
    length = sizeof(Row) + sizeof(Row) / 2;
    std::memcpy(buffer, t.rows.data(), length);
    return 0;
  };
  auto rows = readSysctlTable<Row>(shrinking);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);

  // Less than one record: no records, and no read with a null buffer.
  SysctlQuery tiny = [](void* buffer, std::size_t& length) {
    if (buffer) ADD_FAILURE() << "read";
    length = sizeof(Row) - 1;
    return 0;
  };
  rows = readSysctlTable<Row>(tiny);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(SysctlText, ReadsTheTextUpToTheFirstZeroByte) {
  struct Case {
    std::string value;  // the bytes the kernel holds
    int sizeError, readError;
    std::string text;
  };
  const Case cases[] = {
      {std::string("Mac15,9\0", 8), 0, 0, "Mac15,9"},
      {"Mac15,9", 0, 0, "Mac15,9"},  // no terminating zero: the whole value
      {"", 0, 0, ""},
      {std::string("Mac15,9\0", 8), ENOENT, 0, ""},
      {std::string("Mac15,9\0", 8), 0, EIO, ""},
  };
  for (const auto& c : cases) {
    int calls = 0;
    SysctlQuery query = [&](void* buffer, std::size_t& length) {
      ++calls;
      if (!buffer) {
        length = c.value.size();
        return c.sizeError;
      }
      EXPECT_GE(length, 1u);
      if (c.readError) return c.readError;
      length = std::min(length, c.value.size());
      std::memcpy(buffer, c.value.data(), length);
      return 0;
    };
    EXPECT_EQ(readSysctlText(query), c.text) << c.value;
    EXPECT_EQ(calls, c.sizeError ? 1 : 2) << c.value;
  }
}

TEST(SysctlProcessName, TakesTheNameUpToItsZeroByteAndNeverBeyondTheField) {
  const char full[17] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i',
                         'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q'};
  EXPECT_EQ(recordCommandName(full), "abcdefghijklmnopq");
  const char shortName[17] = "Window\0Server";
  EXPECT_EQ(recordCommandName(shortName), "Window");
}

}  // namespace
}  // namespace orvane::platform
