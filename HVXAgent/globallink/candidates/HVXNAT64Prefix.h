#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The platform's NAT64 prefix record: the prefix bytes and the prefix length in bits, 16 bytes.
struct HVXNAT64PrefixEntry {
  uint8_t data[12];
  uint8_t length;
  uint8_t reserved[3];
};
static_assert(sizeof(HVXNAT64PrefixEntry) == 16);

// The NAT64 prefixes the platform reported for one interface. Made only for one prefix or more.
class HVXNAT64Prefix {
 public:
  HVXNAT64Prefix(const HVXNAT64PrefixEntry* prefixes, uint32_t count, int32_t interfaceIndex);
  const std::vector<HVXNAT64PrefixEntry>& prefixes() const { return prefixes_; }
  int32_t interfaceIndex() const { return interfaceIndex_; }

 private:
  std::vector<HVXNAT64PrefixEntry> prefixes_;
  int32_t interfaceIndex_;
};

// A global link's records, at most one per interface index, newest first. It owns them.
struct HVXNAT64PrefixCache {
  std::vector<std::shared_ptr<HVXNAT64Prefix>> records;  // newest first
};

// A record with a copy of `count` prefixes; none for no prefixes or a count of 0.
std::shared_ptr<HVXNAT64Prefix> HVXNAT64PrefixCreate(const HVXNAT64PrefixEntry* prefixes, uint32_t count,
                                                     int32_t interfaceIndex);
// The record's prefixes and, through `count`, their number; null and 0 for no record.
const HVXNAT64PrefixEntry* HVXNAT64PrefixGetPrefixes(const HVXNAT64Prefix* record, uint32_t* count);
// Drops the caller's reference (a record a cache holds stays there).
void HVXNAT64PrefixRelease(std::shared_ptr<HVXNAT64Prefix>& record);
std::unique_ptr<HVXNAT64PrefixCache> HVXNAT64PrefixCacheCreate();
void HVXNAT64PrefixCacheRelease(std::unique_ptr<HVXNAT64PrefixCache>& cache);
// The record of that interface index, or none.
std::shared_ptr<HVXNAT64Prefix> HVXNAT64PrefixCacheFind(const HVXNAT64PrefixCache* cache, int32_t interfaceIndex);
// Removes a record of the same interface index, then puts `record` first. Nothing for none.
void HVXNAT64PrefixCacheInsert(HVXNAT64PrefixCache* cache, std::shared_ptr<HVXNAT64Prefix> record);
