#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hvx::registration::keys {

// The key manager's credential-store items: generic items under HVXKeychainServiceName, the
// account named by the item literal (no identifier), no access group. Each call returns the
// credential store's status (0 on success, -25300 not found, -25308 class locked, ...). Any thread.

// Reads the item into `data` (untouched on failure).
int32_t readKeyItem(const char* itemLiteral, std::vector<uint8_t>* data);
// Writes the item in the default class (C) or the class numbered `protectionClass`.
int32_t writeKeyItem(const char* itemLiteral, const std::vector<uint8_t>& data);
int32_t writeKeyItemWithProtection(const char* itemLiteral, const std::vector<uint8_t>& data, int64_t protectionClass);
// Removes the item; success also when there was none.
int32_t removeKeyItem(const char* itemLiteral);

// "<76 bytes>": how the serialization of a full identity (and any other opaque key material)
// appears in a log.
std::string identityBytesForLog(const std::vector<uint8_t>& bytes);

}  // namespace hvx::registration::keys
