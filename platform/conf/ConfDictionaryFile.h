#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace platform {

// One configuration file under conf/ whose top value is a property-list dictionary (XML or
// binary). The daemon only reads these files; people and tests write them.
class ConfDictionaryFile {
 public:
  // Real files are a few kilobytes; anything larger is refused rather than read.
  static constexpr size_t kMaxFileBytes = 1 << 20;

  enum class Status { missing, refused, loaded };

  struct Result {
    Status status = Status::missing;
    hvx::ValueDictionary dictionary;  // when loaded
    std::string reason;               // when refused: why, for the log
  };

  // Missing: the file does not exist (the caller uses its built-in defaults). Refused: not a
  // regular file, unreadable, larger than kMaxFileBytes, not a property list, or its top value
  // is not a dictionary. Loaded: the dictionary. Any thread; keeps no state.
  static Result read(const std::filesystem::path& path);
};

}  // namespace platform
