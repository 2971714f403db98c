#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The SHA-1 digest of the bytes as 40 upper-case hexadecimal digits (the same letter case as
// every hexadecimal text halvix writes). A string is hashed as its bytes (UTF-8 for text).
// Pure, any thread; aborts only if the crypto library cannot run SHA-1 at all.
std::string SHA1HexString(const std::vector<uint8_t>& data);
std::string SHA1HexString(std::string_view bytes);
