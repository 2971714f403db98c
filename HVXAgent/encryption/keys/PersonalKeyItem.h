#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "platform/value/Data.h"

namespace hvx::encryption {

// The credential-store item of the personal keys (docs/formats.md, "Personal-key item"):
// service HVXKeychainServiceName, account "personal-public-key-cache", data a binary property
// list {upper-case hex of the push token: the key data}.
// Orders byte strings by memcmp, then length. (GCC 12 warns wrongly about the bound of the
// memcmp inside std::vector's own ordering when it is inlined into map look-ups.)
struct DataLess {
  bool operator()(const hvx::Data& a, const hvx::Data& b) const {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    return order < 0 || (order == 0 && a.size() < b.size());
  }
};

using PersonalKeyMap = std::map<hvx::Data, hvx::Data, DataLess>;

inline constexpr const char* kPersonalKeyItemName = "personal-public-key-cache";

// The item's account name. Pure, any thread.
std::string personalKeyItemAccount();

// The item's data for the keys; none when `keys` is empty (the item is then deleted) or the
// coder refuses them. Pure, any thread.
std::optional<hvx::Data> encodePersonalKeyItem(const PersonalKeyMap& keys);

// The keys the item holds: entries whose name is not hex text of a non-empty token (either
// letter case) or whose value is not non-empty data are skipped. None when the bytes are not a
// property-list dictionary. Pure, any thread.
std::optional<PersonalKeyMap> decodePersonalKeyItem(std::span<const uint8_t> bytes);

}  // namespace hvx::encryption
