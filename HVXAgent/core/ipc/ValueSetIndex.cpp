/*
 * Hashes values deeply so that an unordered set can recognise repeats. insert() hands the value to
 * the set, which picks a bucket by the hash and settles matches by Value's equality. A hash
 * collision therefore costs time, not correctness, but equal values with different hashes would
 * pass as distinct.
 */
#include "HVXAgent/core/ipc/ValueSetIndex.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>

namespace hvx {
namespace {

// The codecs refuse deeper nesting; deeper containers still hash, by kind and size.
constexpr size_t kHashedDepth = 32;

// Depends on order, so arrays with the same items in another order usually hash differently.
uint64_t mix(uint64_t seed, uint64_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

uint64_t hashReal(double real) {
  if (std::isnan(real)) return 0x7ff8;  // every NaN equals every NaN
  if (real == 0) return 0;              // 0.0 equals -0.0
  return std::hash<double>{}(real);
}

// Consistent with Value's equality: equal values hash equal. The recursion stops at
// kHashedDepth, which keeps it shallow whatever the value.
uint64_t hashValue(const Value& value, size_t depth) {
  uint64_t seed = static_cast<uint64_t>(value.kind()) + 1;
  switch (value.kind()) {
    case Value::Kind::Null:
      return seed;
    case Value::Kind::Bool:
      return mix(seed, *value.boolValue() ? 1 : 0);
    case Value::Kind::Integer: {
      // A negative number is hashed by its wrapped form, -1 as 2^64 - 1. An integer without a
      // signed form must have an unsigned one, or the dereference is invalid.
      std::optional<int64_t> signedValue = value.int64Value();
      return mix(seed, signedValue ? static_cast<uint64_t>(*signedValue) : *value.uint64Value());
    }
    case Value::Kind::Double:
      return mix(seed, hashReal(*value.doubleValue()));
    case Value::Kind::Date:
      return mix(seed, hashReal(value.dateValue()->secondsSince2001));
    case Value::Kind::Uid:
      return mix(seed, value.uidValue()->value);
    case Value::Kind::String:
      return mix(seed, std::hash<std::string_view>{}(*value.stringValue()));
    case Value::Kind::Data: {
      const Data& bytes = *value.dataValue();
      std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return mix(seed, std::hash<std::string_view>{}(view));
    }
    case Value::Kind::Array: {
      const Value::Array& items = *value.arrayValue();
      seed = mix(seed, items.size());
      // The outermost value has depth 1, so a container at depth 31 still hashes its items and one
      // at depth 32 stops at its size.
      if (depth >= kHashedDepth) return seed;
      for (const Value& item : items) seed = mix(seed, hashValue(item, depth + 1));
      return seed;
    }
    case Value::Kind::Dictionary: {
      const ValueDictionary& entries = *value.dictionaryValue();
      seed = mix(seed, entries.size());
      if (depth >= kHashedDepth) return seed;
      uint64_t unordered = 0;  // a sum, since equality ignores key order
      for (const ValueDictionary::Entry& entry : entries) {
        // Key and value are mixed before summing, so {a: 1, b: 2} and {a: 2, b: 1} usually differ.
        // The unsigned sum may wrap, which does no harm.
        unordered += mix(std::hash<std::string_view>{}(entry.first), hashValue(entry.second, depth + 1));
      }
      return mix(seed, unordered);
    }
  }
  return seed;
}

}  // namespace

size_t ValueSetIndex::Hash::operator()(const Value& value) const { return static_cast<size_t>(hashValue(value, 1)); }

bool ValueSetIndex::insert(const Value& value) { return seen_.insert(value).second; }

}  // namespace hvx
