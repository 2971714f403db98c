/*
 * Compares Values and ValueDictionaries deeply. Both equality operators feed one work list of
 * value pairs; allPairsEqual takes pairs off it, pushes the children of arrays and dictionaries
 * back on, and stops at the first difference. Deep nesting therefore grows a vector on the heap,
 * not the call stack.
 */
#include <cmath>
#include <utility>
#include <vector>

#include "platform/value/Value.h"

namespace hvx {
namespace {

using PendingPairs = std::vector<std::pair<const Value*, const Value*>>;

// NaN equals NaN here, so a value always equals its own copy (a diff sees no change).
bool sameReal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Queues the value pairs of two dictionaries; false when their key sets differ.
bool queueDictionaryPairs(const ValueDictionary& a, const ValueDictionary& b, PendingPairs& pending) {
  if (a.size() != b.size()) return false;
  // Sizes match and keys are unique, so finding every key of a in b proves the key sets equal: {x,
  // y} against {x, z} fails at y.
  for (const ValueDictionary::Entry& entry : a) {
    const Value* other = b.find(entry.first);
    if (!other) return false;
    pending.emplace_back(&entry.second, other);
  }
  return true;
}

// Compares every queued pair, with a work list in place of recursion.
bool allPairsEqual(PendingPairs& pending) {
  while (!pending.empty()) {
    // The pair is copied out before pop_back, since later pushes may reuse or move its slot.
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a == b) continue;
    if (a->kind() != b->kind()) return false;
    // Kinds already match here; two values with the same storage need no walk through their
    // contents.
    if (a->storageIdentity() && a->storageIdentity() == b->storageIdentity()) continue;
    switch (a->kind()) {
      case Value::Kind::Null:
        break;
      case Value::Kind::Bool:
        if (a->boolValue() != b->boolValue()) return false;
        break;
      case Value::Kind::Integer:
        if (a->int64Value() != b->int64Value() || a->uint64Value() != b->uint64Value()) return false;
        break;
      case Value::Kind::Double:
        if (!sameReal(*a->doubleValue(), *b->doubleValue())) return false;
        break;
      case Value::Kind::Date:
        if (!sameReal(a->dateValue()->secondsSince2001, b->dateValue()->secondsSince2001)) return false;
        break;
      case Value::Kind::Uid:
        if (a->uidValue() != b->uidValue()) return false;
        break;
      case Value::Kind::String:
        if (*a->stringValue() != *b->stringValue()) return false;
        break;
      case Value::Kind::Data:
        if (*a->dataValue() != *b->dataValue()) return false;
        break;
      case Value::Kind::Array: {
        const Value::Array& left = *a->arrayValue();
        const Value::Array& right = *b->arrayValue();
        // Checked before the loop, which indexes right by left's size.
        if (left.size() != right.size()) return false;
        for (size_t i = 0; i < left.size(); ++i) pending.emplace_back(&left[i], &right[i]);
        break;
      }
      case Value::Kind::Dictionary:
        if (!queueDictionaryPairs(*a->dictionaryValue(), *b->dictionaryValue(), pending)) return false;
        break;
    }
  }
  return true;
}

}  // namespace

bool Value::operator==(const Value& other) const {
  PendingPairs pending{{this, &other}};
  return allPairsEqual(pending);
}

bool operator==(const ValueDictionary& a, const ValueDictionary& b) {
  PendingPairs pending;
  // Sizes and keys are settled first, so a dictionary with a missing key fails before any value is
  // compared.
  return &a == &b || (queueDictionaryPairs(a, b, pending) && allPairsEqual(pending));
}

}  // namespace hvx
