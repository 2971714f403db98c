#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::core {

// What a client says about itself in the "setupInfo" of its set-up request. Every key is
// optional, and a value of the wrong kind counts as missing: the lists keep only their strings
// (services) or integers (commands), "capabilities" must be an integer in 0..2^32-1.
struct ClientSetupInfo {
  std::set<std::string> services;              // "services"
  std::set<std::string> notificationServices;  // "notificationServices"
  std::set<int64_t> commands;                  // "commands"
  uint32_t capabilities = 0;                   // "capabilities"
  std::string bundleID;                        // "bundleID"; "" when missing
  std::optional<std::string> processName;      // "processName"
  std::optional<hvx::ValueDictionary> context; // "context"

  // Reads a set-up dictionary (none: every field empty). Pure; any thread.
  static ClientSetupInfo fromDictionary(const std::optional<hvx::ValueDictionary>& setupInfo);

  // The strings of a list value (a set on the wire), each once; others left out.
  static std::set<std::string> stringSet(const std::optional<hvx::Value::Array>& list);
  // The integers of a list value, each once; others left out.
  static std::set<int64_t> integerSet(const std::optional<hvx::Value::Array>& list);
};

}  // namespace hvx::core
