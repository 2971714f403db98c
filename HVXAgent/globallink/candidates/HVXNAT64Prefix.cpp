/*
 * Keeps NAT64 prefixes as shared records and caches at most one record per interface index. Insert
 * replaces an interface's earlier record and Find searches the list from the front. Both work with
 * shared pointers, so a record a caller already holds outlives its replacement. Nothing here
 * locks, so use of one cache must be serialised by its callers.
 */
#include "HVXAgent/globallink/candidates/HVXNAT64Prefix.h"

#include <algorithm>

// Copies the entries, so the caller's array may go away afterwards. A null array is turned away in
// HVXNAT64PrefixCreate, not here.
HVXNAT64Prefix::HVXNAT64Prefix(const HVXNAT64PrefixEntry* prefixes, uint32_t count, int32_t interfaceIndex)
    : prefixes_(prefixes, prefixes + count), interfaceIndex_(interfaceIndex) {}

std::shared_ptr<HVXNAT64Prefix> HVXNAT64PrefixCreate(const HVXNAT64PrefixEntry* prefixes, uint32_t count,
                                                     int32_t interfaceIndex) {
  if (!prefixes || count == 0) return nullptr;
  return std::make_shared<HVXNAT64Prefix>(prefixes, count, interfaceIndex);
}

// A null record sets the count to 0, so a loop over the result does nothing. The pointer is
// borrowed: keep the record while reading through it.
const HVXNAT64PrefixEntry* HVXNAT64PrefixGetPrefixes(const HVXNAT64Prefix* record, uint32_t* count) {
  if (count) *count = record ? static_cast<uint32_t>(record->prefixes().size()) : 0;
  return record ? record->prefixes().data() : nullptr;
}

// Drops the caller's reference and empties its variable; a cache holding the same record keeps it.
void HVXNAT64PrefixRelease(std::shared_ptr<HVXNAT64Prefix>& record) { record.reset(); }

std::unique_ptr<HVXNAT64PrefixCache> HVXNAT64PrefixCacheCreate() { return std::make_unique<HVXNAT64PrefixCache>(); }

void HVXNAT64PrefixCacheRelease(std::unique_ptr<HVXNAT64PrefixCache>& cache) { cache.reset(); }

std::shared_ptr<HVXNAT64Prefix> HVXNAT64PrefixCacheFind(const HVXNAT64PrefixCache* cache, int32_t interfaceIndex) {
  if (!cache) return nullptr;
  for (const auto& record : cache->records) {
    if (record->interfaceIndex() == interfaceIndex) return record;
  }
  return nullptr;
}

void HVXNAT64PrefixCacheInsert(HVXNAT64PrefixCache* cache, std::shared_ptr<HVXNAT64Prefix> record) {
  if (!cache || !record) return;
  // Erasing must come before inserting, or the new record would match its own index and be removed
  // too. With records for interfaces 5 and 3 held, inserting one for 3 leaves 3, then 5.
  std::erase_if(cache->records, [&](const std::shared_ptr<HVXNAT64Prefix>& held) {
    return held->interfaceIndex() == record->interfaceIndex();
  });
  cache->records.insert(cache->records.begin(), std::move(record));
}
