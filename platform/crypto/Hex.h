#pragma once

#include <string>

#include "platform/crypto/CryptoResult.h"

namespace hvx::crypto {

enum class HexCase { lower, upper };

// Two hexadecimal digits per byte, no separators: {0xAB, 0x01} gives "ab01" or "AB01".
std::string hexString(ByteView bytes, HexCase letterCase = HexCase::lower);

}  // namespace hvx::crypto
