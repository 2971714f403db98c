#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/value/Data.h"
#include "platform/value/Value.h"

// The messaging foundation's dictionary and array coding: the binary property list of
// platform/plist, whose top value is the dictionary or array. It carries payloads, bulked lists
// and attachment descriptors between devices and is how the message store keeps its blob
// columns, so decoding reads bytes from outside: everything is checked before a value is built
// (BinaryPlistReader), and a top value of the other kind is refused. Pure; any thread.

// The encoding; none for a value the writer refuses (nesting deeper than 32, text that is not
// UTF-8).
std::optional<hvx::Data> QJEncodeDictionary(const hvx::ValueDictionary& dictionary);
std::optional<hvx::Data> QJEncodeArray(const hvx::Value::Array& array);

// The dictionary or array the bytes encode; none for bytes that are not a binary property list
// within the codec's limits, or whose top value is of the other kind.
std::optional<hvx::ValueDictionary> QJDecodeDictionary(std::span<const uint8_t> bytes);
std::optional<hvx::Value::Array> QJDecodeArray(std::span<const uint8_t> bytes);
