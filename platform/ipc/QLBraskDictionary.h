#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/UniqueFd.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/value/Value.h"

// Typed reads and writes of IPC dictionaries. A read of a missing key, or of a value of another
// kind, gives the empty answer (none, false or 0): a peer's dictionary is never trusted to hold
// what it should. Pure; any thread.

std::optional<std::string> QLGetBraskStringFromDictionary(const hvx::ValueDictionary& dictionary,
                                                          std::string_view key);
std::optional<hvx::Value::Array> QLGetBraskArrayFromDictionary(const hvx::ValueDictionary& dictionary,
                                                               std::string_view key);
std::optional<hvx::ValueDictionary> QLGetBraskDictionaryFromDictionary(const hvx::ValueDictionary& dictionary,
                                                                       std::string_view key);
std::optional<hvx::Data> QLGetBraskDataFromDictionary(const hvx::ValueDictionary& dictionary, std::string_view key);
// False for a missing key or a value that is not a boolean.
bool QLGetBraskBoolFromDictionary(const hvx::ValueDictionary& dictionary, std::string_view key);
// 0 for a missing key, a value that is not an integer or one outside int64_t.
int64_t QLGetBraskIntFromDictionary(const hvx::ValueDictionary& dictionary, std::string_view key);

// Sets each key to its string; a pair whose value is absent is left out (the key is not set).
void QLInsertStringsToBraskDictionary(
    hvx::ValueDictionary& dictionary,
    std::initializer_list<std::pair<std::string_view, std::optional<std::string>>> entries);
// Sets each key to its dictionary; absent values are left out.
void QLInsertDictionariesToBraskDictionary(
    hvx::ValueDictionary& dictionary,
    std::initializer_list<std::pair<std::string_view, std::optional<hvx::ValueDictionary>>> entries);

// Puts a descriptor into a message under `key` (the body holds its uid). False, closing
// nothing it was not given, when `fd` is empty.
bool QLInsertDescriptorToBraskMessage(platform::IpcMessage& message, std::string_view key, hvx::UniqueFd fd);
// Takes the descriptor under `key` out of a received message; empty when the key holds no
// descriptor.
hvx::UniqueFd QLTakeBraskDescriptorFromMessage(platform::IpcMessage& message, std::string_view key);
