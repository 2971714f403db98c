#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Hex.h"
#include "platform/value/Value.h"

namespace hvx::directoryd {

// The two kinds of certificates the server issues, as its state records them.
inline constexpr const char* kAuthenticationCertificate = "authentication";
inline constexpr const char* kRegistrationCertificate = "registration";

// The dictionary under `key`, or null.
const hvx::ValueDictionary* dictionaryAt(const hvx::ValueDictionary& dictionary, std::string_view key);
hvx::ValueDictionary* mutableDictionaryAt(hvx::ValueDictionary& dictionary, std::string_view key);
// The strings of the array under `key` (entries of other kinds skipped); none when it is not an array.
std::optional<std::vector<std::string>> stringsAt(const hvx::ValueDictionary& dictionary, std::string_view key);

std::string lowercased(std::string_view text);
std::string sha256Hex(std::string_view text);
std::string sha256Hex(const hvx::Data& bytes);
// `count` random bytes in hexadecimal; empty when the random source fails.
std::string randomHex(size_t count, hvx::crypto::HexCase letterCase = hvx::crypto::HexCase::lower);
// `count` random bytes; empty when the random source fails.
hvx::Data randomBytes(size_t count);
// An optional "+" and 4 to 20 digits, nothing else.
bool isPlausiblePhoneNumber(std::string_view number);

}  // namespace hvx::directoryd
