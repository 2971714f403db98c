#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/value/Data.h"
#include "platform/value/Value.h"

// The container of a credentials message on the service: the dictionary's encoding
// (QJEncodeDictionary) compressed with gzip. Pure; any thread.

// A message from the peer never inflates past this (a gzip bomb is dropped, not held).
inline constexpr size_t kHVXRemoteCredentialMaxMessageBytes = size_t{8} << 20;

// The gzip level messages are compressed with (docs/formats.md; bench/credentials measures it).
inline constexpr int kHVXRemoteCredentialGzipLevel = 1;

// The data a message travels as; none when the dictionary cannot be encoded (nesting deeper than
// the codec's limit, text that is not UTF-8) or zlib fails.
std::optional<hvx::Data> HVXRemoteCredentialEncodeMessage(const hvx::ValueDictionary& message);

// The message the data carries, compressed or not; none for data that inflates past
// kHVXRemoteCredentialMaxMessageBytes, a broken gzip member, or bytes that are not an encoded
// dictionary.
std::optional<hvx::ValueDictionary> HVXRemoteCredentialDecodeMessage(std::span<const uint8_t> data);

// The message's command: HVXRemoteCredentialKeyCommand as an unsigned 32-bit integer; 0 when it
// is absent, not an integer or out of that range.
uint32_t HVXRemoteCredentialMessageCommand(const hvx::ValueDictionary& message);

// The message as log lines show it: without the value of HVXRemoteCredentialKeyPasswordOrToken.
hvx::Value HVXRemoteCredentialLoggableMessage(const hvx::ValueDictionary& message);
