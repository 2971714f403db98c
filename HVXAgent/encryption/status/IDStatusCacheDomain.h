#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/ValueDictionary.h"

namespace hvx::encryption {

// The preference domain of the ID-status cache and its keys (docs/formats.md, "ID-status cache").
inline constexpr std::string_view kIDStatusCacheDomain = "com.vexlo.halvix.idstatuscache";
inline constexpr std::string_view kIDStatusCacheVersionKey = "CacheVersion";
inline constexpr int64_t kIDStatusCacheVersion = 1;
inline constexpr std::string_view kIDStatusKey = "IDStatus";
inline constexpr std::string_view kLookupDateKey = "LookupDate";

// ID statuses.
inline constexpr int64_t kIDStatusUnknown = 0;
inline constexpr int64_t kIDStatusValid = 1;
inline constexpr int64_t kIDStatusInvalid = 2;

// What the cache keeps of one URI on one service.
struct IDStatusRecord {
  std::optional<int64_t> status;      // 1 or 2; none is unknown
  std::optional<double> lookupDate;   // seconds since 2001-01-01; none: never looked up
  friend bool operator==(const IDStatusRecord&, const IDStatusRecord&) = default;
};

using IDStatusRecords = std::map<std::string, IDStatusRecord>;         // URI -> record
using IDStatusCache = std::map<std::string, IDStatusRecords>;          // service -> records

// The records a domain's values hold: empty unless "CacheVersion" is an integer above 0. Every
// other key whose value is a dictionary is a service; in it, every dictionary value is a record
// (other values are skipped). A record's "IDStatus" other than the integer 1 or 2 reads as
// unknown, a "LookupDate" that is not a finite number as never looked up. Total on any input.
IDStatusCache decodeIDStatusCache(const hvx::ValueDictionary& domain);

// One service's records in the domain's form ({URI: {"IDStatus": 1|2, "LookupDate": real}},
// absent keys left out).
hvx::Value encodeIDStatusRecords(const IDStatusRecords& records);

}  // namespace hvx::encryption
