#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/plist/PlistLimits.h"
#include "platform/value/ValueDictionary.h"

namespace hvx {

// The first bytes of every binary property list (the version, "00", follows); anything else is
// read as XML.
inline constexpr std::string_view kBinaryPlistMagic = "bplist";

// True when `bytes` start with kBinaryPlistMagic.
bool looksLikeBinaryPlist(std::span<const uint8_t> bytes);

// What decodePlistDictionary gives: the top dictionary, or why the bytes were refused.
struct PlistDictionaryResult {
  std::optional<ValueDictionary> dictionary;
  std::string error;  // empty on success; for the log
  explicit operator bool() const { return dictionary.has_value(); }
};

// Reads a property list whose top value is a dictionary, in either coding: binary (within
// `limits`) when it starts with "bplist", XML otherwise. The one reader of stored and configured
// dictionaries. Refused: more than `maxBytes` bytes ("larger than N bytes"), not a property list
// ("not a property list: ..."), or a top value of another kind ("its top value is K, not a
// dictionary"). Pure; any thread.
PlistDictionaryResult decodePlistDictionary(std::span<const uint8_t> bytes, size_t maxBytes,
                                            const PlistLimits& limits = {});

// The same for bytes that must be a binary property list (frame bodies on the wire), with the
// same reasons. Pure; any thread.
PlistDictionaryResult decodeBinaryPlistDictionary(std::span<const uint8_t> bytes, const PlistLimits& limits = {});

}  // namespace hvx
