/*
 * Turns a JsonValue tree into JSON text. set and push make the value an object or an array if it
 * is not one already, then append to it. writeTo visits the variant recursively: it writes scalars
 * directly, strings through jsonQuote, and containers with commas and optional newline indentation
 * by depth. When asked, it sorts members by key without reordering the stored ones. write starts
 * that walk at depth zero.
 */
#include "core/json_writer.h"

#include <algorithm>
#include <cmath>

#include "core/text_format.h"

namespace orvane {

JsonValue& JsonValue::set(std::string key, JsonValue value) {
  // Any other content, such as the default null, is discarded; keys are not checked, so a repeated
  // key is stored and written twice.
  if (!isObject()) v_ = Object{};
  std::get<Object>(v_).emplace_back(std::move(key), std::move(value));
  return *this;
}

JsonValue& JsonValue::push(JsonValue value) {
  if (!isArray()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(value));
  return *this;
}

std::string jsonQuote(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned so that those at or above 0x80, such as UTF-8 sequences, are copied
  // unchanged rather than escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

template <typename T>
std::string numberText(T value) {
  // JSON has no NaN or infinity; such values are written as null.
  if (!std::isfinite(value)) return "null";
  return shortestText(value);
}

void newline(std::string& out, JsonValue::Style style, int depth) {
  // Compact output gets no newline and no indent; pretty output indents two spaces per level of
  // depth.
  if (!style.pretty) return;
  out += '\n';
  out.append(std::size_t(depth) * 2, ' ');
}

}  // namespace

void JsonValue::writeTo(std::string& out, Style style, int depth) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          out += numberText(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += jsonQuote(v);
        } else if constexpr (std::is_same_v<T, Array>) {
          // Empty containers stay on one line even when pretty, as in "e" : {}.
          if (v.empty()) {
            out += "[]";
            return;
          }
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            newline(out, style, depth + 1);
            v[i].writeTo(out, style, depth + 1);
          }
          // The closing bracket goes on its own line at the parent's depth.
          newline(out, style, depth);
          out += ']';
        } else {
          if (v.empty()) {
            out += "{}";
            return;
          }
          // Sorting pointers leaves the stored member order untouched, and stable_sort keeps
          // repeated keys in insertion order.
          std::vector<const std::pair<std::string, JsonValue>*> members;
          for (const auto& m : v) members.push_back(&m);
          if (style.sortKeys)
            std::stable_sort(members.begin(), members.end(),
                             [](auto* a, auto* b) { return a->first < b->first; });
          out += '{';
          for (std::size_t i = 0; i < members.size(); ++i) {
            if (i) out += ',';
            newline(out, style, depth + 1);
            out += jsonQuote(members[i]->first);
            out += style.pretty ? " : " : ":";
            members[i]->second.writeTo(out, style, depth + 1);
          }
          newline(out, style, depth);
          out += '}';
        }
      },
      v_);
}

std::string JsonValue::write(Style style) const {
  std::string out;
  writeTo(out, style, 0);
  return out;
}

}  // namespace orvane
