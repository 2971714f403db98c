#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hvx::stun {

// HMAC-SHA1 of `data` under `key` into `out` (20 bytes), from keyed digest states kept per
// thread (a key schedule per packet would cost two more blocks). True: the false path is kept
// for callers that check it and is not taken. Any thread.
bool stunHMACSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t out[20]);

// Constant-time comparison of two 20-byte digests.
bool stunDigestsEqual(const uint8_t a[20], const uint8_t b[20]);

// Twelve bytes from the CSPRNG with the top bit of bytes 3, 7 and 11 clear (three 31-bit
// numbers in little-endian order, the form peers have always seen). Success: true. Failure:
// false, `out` zeroed.
bool stunRandomTransactionID(uint8_t out[12]);

}  // namespace hvx::stun
