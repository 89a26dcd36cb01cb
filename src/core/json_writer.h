#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane {

// A JSON value built for output. Objects keep their members in insertion order; the
// writer sorts them when asked. Numbers keep their C++ type so a 32-bit float is written
// in the shortest text that reads back as the same float.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int i) : v_(std::int64_t(i)) {}
  JsonValue(long i) : v_(std::int64_t(i)) {}
  JsonValue(long long i) : v_(std::int64_t(i)) {}
  JsonValue(unsigned i) : v_(std::int64_t(i)) {}
  JsonValue(unsigned long i) : v_(std::int64_t(i)) {}
  JsonValue(unsigned long long i) : v_(std::int64_t(i)) {}
  JsonValue(float f) : v_(f) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}

  static JsonValue array() { return JsonValue(Array{}); }
  static JsonValue object() { return JsonValue(Object{}); }

  // Appends a member (object) or an element (array).
  JsonValue& set(std::string key, JsonValue value);
  JsonValue& push(JsonValue value);

  bool isObject() const { return std::holds_alternative<Object>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }

  struct Style {
    bool pretty = false;    // two-space indent, one member per line
    bool sortKeys = false;  // members of every object in character-code order
  };
  std::string write(Style style) const;
  std::string pretty(bool sortKeys = true) const { return write({true, sortKeys}); }
  std::string compact(bool sortKeys = false) const { return write({false, sortKeys}); }

 private:
  void writeTo(std::string& out, Style style, int depth) const;
  std::variant<std::nullptr_t, bool, std::int64_t, float, double, std::string, Array, Object> v_;
};

// The JSON string literal of `s` (with quotes), escaped.
std::string jsonQuote(std::string_view s);

}  // namespace orvane
