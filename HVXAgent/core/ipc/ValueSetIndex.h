#pragma once

#include <cstddef>
#include <unordered_set>

#include "platform/value/Value.h"

namespace hvx {

// Remembers values to tell whether an equal one (by Value's deep equality) was seen before, in
// time proportional to the values' size: sets arrive as arrays of any length and their elements
// must be told apart without comparing every pair. Not thread-safe; use one per check.
class ValueSetIndex {
 public:
  // True when no equal value was inserted before; the value is then remembered.
  bool insert(const Value& value);

 private:
  struct Hash {
    size_t operator()(const Value& value) const;
  };
  std::unordered_set<Value, Hash> seen_;
};

}  // namespace hvx
