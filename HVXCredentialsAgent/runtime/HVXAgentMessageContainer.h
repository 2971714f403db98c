#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// How an agent's message travels on its service to the same agent on the paired device: the
// dictionary's binary property list (QJEncodeDictionary), gzip-compressed. Both agents use it.
// Pure; any thread.

// A message from the peer never inflates past this (a gzip bomb is dropped, not held); also the
// bound of a plain message.
inline constexpr size_t kHVXAgentMaxMessageBytes = size_t{8} << 20;

// The gzip level messages are compressed with (docs/formats.md; bench/credentials measures it).
inline constexpr int kHVXAgentMessageGzipLevel = 1;

// None when the dictionary cannot be encoded (nesting deeper than the codec's limit, text that is
// not UTF-8) or zlib fails.
std::optional<hvx::Data> HVXAgentEncodeMessage(const hvx::ValueDictionary& message);

// The dictionary of compressed or plain data; none for data that inflates past
// kHVXAgentMaxMessageBytes (or the shared ratio bound), a broken gzip member, or bytes that are
// not an encoded dictionary.
std::optional<hvx::ValueDictionary> HVXAgentDecodeMessage(std::span<const uint8_t> data);
