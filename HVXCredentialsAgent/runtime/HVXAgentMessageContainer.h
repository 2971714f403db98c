#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// How an agent's message travels on its service to the same agent on the paired device: the
// dictionary's binary property list (QJEncodeDictionary), gzip-compressed. Pure; any thread.

// None when the dictionary cannot be encoded or zlib fails.
std::optional<hvx::Data> HVXAgentEncodeMessage(const hvx::ValueDictionary& message);

// The dictionary of compressed or uncompressed data; none for data that is not one within the
// decompression limits (_PXOptionallyDecompressData) and the codec's.
std::optional<hvx::ValueDictionary> HVXAgentDecodeMessage(std::span<const uint8_t> data);
