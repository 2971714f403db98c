#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/plist/PlistLimits.h"
#include "platform/plist/PlistResult.h"
#include "platform/value/Value.h"

namespace hvx::registration {

// The largest blob the store reads or writes. 41 records with their certificates and devices
// lists fit many times over; anything larger is refused rather than decoded.
inline constexpr size_t kMaxRegistrationBlobBytes = size_t{4} << 20;

// The expansion limits of the blob's property list, tighter than the codec's defaults.
hvx::PlistLimits registrationBlobLimits();

// A decoded blob: its top dictionary and its version ("version", absent counting as 0).
struct DecodedRegistrationBlob {
  std::optional<hvx::ValueDictionary> dictionary;
  uint64_t version = 0;
  std::string error;  // why the bytes were refused; empty on success

  explicit operator bool() const { return dictionary.has_value(); }
};

// Reads blob bytes: a binary or XML property list whose top value is a dictionary, whose
// "version" (when present) is a non-negative integer, within kMaxRegistrationBlobBytes and the
// expansion limits. Anything else is refused with a reason. Pure, any thread.
DecodedRegistrationBlob decodeRegistrationBlob(std::span<const uint8_t> bytes);

// Writes a blob dictionary as a binary property list; refused when it would exceed what
// decodeRegistrationBlob reads. Pure, any thread.
hvx::PlistEncodeResult encodeRegistrationBlob(const hvx::ValueDictionary& blob);

}  // namespace hvx::registration
