/*
 * Keeps entries in insertion order in a vector and finds keys by linear scan while there are few.
 * Past a limit it adds a hash index with linear probing, whose slots hold an entry's position plus
 * one, with 0 for empty. Each change to the entries must keep that index in step.
 */
#include "platform/value/ValueDictionary.h"

#include <functional>
#include <stdexcept>

namespace hvx {
namespace {

size_t hashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

ValueDictionary::ValueDictionary(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const Entry& entry : entries) {
    if (!insert(entry.first, entry.second)) {
      throw std::invalid_argument("dictionary literal repeats the key \"" + entry.first + "\"");
    }
  }
}

// Returns entries_.size() when the key is missing.
size_t ValueDictionary::indexOf(std::string_view key) const {
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return entries_.size();
  }
  // The mask works because slot counts are powers of two. Probing ends because at least half the
  // slots stay empty.
  const size_t mask = index_.size() - 1;
  for (size_t slot = hashKey(key) & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
    const size_t i = index_[slot] - 1;
    if (entries_[i].first == key) return i;
  }
  return entries_.size();
}

// The pointer leads into entries_, so inserting or erasing may invalidate it.
const Value* ValueDictionary::find(std::string_view key) const {
  const size_t i = indexOf(key);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

Value* ValueDictionary::find(std::string_view key) {
  const size_t i = indexOf(key);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

bool ValueDictionary::insert(std::string key, Value value) {
  if (indexOf(key) < entries_.size()) return false;
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty()) {
    // With 32 slots, a 17th entry gives 34 > 32 and doubles the table to 64.
    if (entries_.size() * 2 > index_.size()) {
      rebuildIndex(index_.size() * 2);
    } else {
      addToIndex(entries_.size() - 1);
    }
  } else if (entries_.size() > kLinearSearchLimit) {
    rebuildIndex(32);
  }
  return true;
}

void ValueDictionary::set(std::string key, Value value) {
  const size_t i = indexOf(key);
  if (i < entries_.size()) {
    // An existing key keeps its place in the order.
    entries_[i].second = std::move(value);
  } else {
    insert(std::move(key), std::move(value));
  }
}

bool ValueDictionary::erase(std::string_view key) {
  const size_t i = indexOf(key);
  if (i >= entries_.size()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  if (entries_.size() > kLinearSearchLimit) {
    // Erasing shifts later entries down by one, so their stored positions are stale and the whole
    // index is rebuilt.
    rebuildIndex(index_.size());
  } else {
    index_.clear();
  }
  return true;
}

void ValueDictionary::clear() {
  entries_.clear();
  index_.clear();
}

void ValueDictionary::rebuildIndex(size_t slotCount) {
  while (slotCount < entries_.size() * 2) slotCount *= 2;
  index_.assign(slotCount, 0);
  for (size_t i = 0; i < entries_.size(); ++i) addToIndex(i);
}

// The entry must already be in entries_, since its key is read from there.
void ValueDictionary::addToIndex(size_t entryIndex) {
  const size_t mask = index_.size() - 1;
  size_t slot = hashKey(entries_[entryIndex].first) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(entryIndex + 1);
}

}  // namespace hvx
