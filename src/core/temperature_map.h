#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// Sensor key to degrees Celsius, kept sorted by key (character-code order) in one flat
// vector: a snapshot fills it on every monitor tick, and four-character keys fit inside
// std::string, so the whole map costs one allocation.
class TemperatureMap {
 public:
  using value_type = std::pair<std::string, float>;
  using const_iterator = std::vector<value_type>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  const_iterator find(std::string_view key) const {
    auto it = lowerBound(key);
    return it != entries_.end() && it->first == key ? const_iterator(it) : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  float at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("no temperature for " + std::string(key));
    return it->second;
  }
  // The value of `key`, inserted as 0 where it is missing.
  float& operator[](std::string_view key) {
    auto it = lowerBound(key);
    if (it == entries_.end() || it->first != key) it = entries_.emplace(it, std::string(key), 0.0f);
    return it->second;
  }
  // A map of `entries` in any order; of equal keys the last one stays.
  static TemperatureMap fromUnsorted(std::vector<value_type> entries) {
    TemperatureMap m;
    if (std::is_sorted(entries.begin(), entries.end(), less)) {
      // Sorted already (a snapshot fills it in key order): taken as it is, but for
      // duplicates.
      if (std::adjacent_find(entries.begin(), entries.end(), sameKey) == entries.end()) {
        m.entries_ = std::move(entries);
        return m;
      }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    for (auto& e : entries) {
      if (!m.entries_.empty() && m.entries_.back().first == e.first)
        m.entries_.back().second = e.second;
      else
        m.entries_.push_back(std::move(e));
    }
    return m;
  }
  bool operator==(const TemperatureMap&) const = default;

 private:
  static bool less(const value_type& a, const value_type& b) { return a.first < b.first; }
  static bool sameKey(const value_type& a, const value_type& b) { return a.first == b.first; }

 public:
 private:
  std::vector<value_type>::const_iterator lowerBound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }
  std::vector<value_type>::iterator lowerBound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first < k; });
  }
  std::vector<value_type> entries_;
};

}  // namespace orvane
