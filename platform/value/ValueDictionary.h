#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/Value.h"

namespace hvx {

// A dictionary of Values under string keys. Keys are unique and keep the order in which they
// were inserted (or decoded); equality of two dictionaries, in Value, ignores that order.
// Small dictionaries are searched in place; larger ones keep a hash index beside the entries.
class ValueDictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueDictionary() = default;
  // Builds from literal entries. A repeated key is a programming error: std::invalid_argument.
  ValueDictionary(std::initializer_list<Entry> entries);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t count) { entries_.reserve(count); }

  // The value under key, or null when the key is missing.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Adds key at the end. Returns false, changing nothing, when the key is already present.
  bool insert(std::string key, Value value);
  // Replaces the value under key where it stands, or adds key at the end.
  void set(std::string key, Value value);
  // Removes key; the others keep their order. Returns false when the key was missing.
  bool erase(std::string_view key);
  void clear();

  // Entries in order.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const Entry& entryAt(size_t index) const { return entries_[index]; }
  Value& valueAt(size_t index) { return entries_[index].second; }

  // Deep equality ignoring key order, as Value's.
  friend bool operator==(const ValueDictionary& a, const ValueDictionary& b);

 private:
  friend class Value;

  static constexpr size_t kLinearSearchLimit = 8;  // at most this many entries: no index

  size_t indexOf(std::string_view key) const;  // entries_.size() when missing
  void rebuildIndex(size_t slotCount);
  void addToIndex(size_t entryIndex);

  std::vector<Entry> entries_;
  // Open addressing with linear probing; each slot holds an entry index + 1, 0 when empty.
  // Empty until the dictionary outgrows kLinearSearchLimit.
  std::vector<uint32_t> index_;
};

}  // namespace hvx
