#pragma once

// A stream buffer that fails as a descriptor does: it takes `room` bytes, then every write
// fails with `error` set (a full disk, a reader that has gone). Unbuffered: each write of the
// stream reaches it. Thread-safe.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <streambuf>
#include <string>

namespace orvane::testing {

class FailingBuffer final : public std::streambuf {
 public:
  FailingBuffer(int error, std::size_t room) : error_(error), room_(room) {}
  // What it took.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    const std::size_t taken = std::min(std::size_t(n), room_ - text_.size());
    text_.append(s, taken);
    if (taken < std::size_t(n)) errno = error_;
    return std::streamsize(taken);
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  const int error_;
  const std::size_t room_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace orvane::testing
