#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hvx::tunneldelivery {

// The session keys of one data-protection class as the key store keeps them: token -> bytes.
using HVXOTRClassSessionKeys = std::map<std::string, std::vector<uint8_t>>;

// The credential-store item of a class: the keys as token -> upper-case hex text, encoded with
// QJEncodeDictionary. Entries without a token or bytes are left out. None when the writer
// refuses (a token that is not UTF-8). Pure; any thread.
std::optional<std::vector<uint8_t>> HVXOTRKeyStoreItemEncode(const HVXOTRClassSessionKeys& keys);

// The keys an item holds: every entry whose value is hex text that reads; entries of another
// kind or unreadable text are skipped. None when the bytes are not a dictionary. Pure; any
// thread; the bytes come from the credential store and are read as outside input.
std::optional<HVXOTRClassSessionKeys> HVXOTRKeyStoreItemDecode(std::span<const uint8_t> bytes);

}  // namespace hvx::tunneldelivery
