#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/plist/PlistLimits.h"
#include "platform/value/ValueDictionary.h"

namespace platform {

// The one reader of the property-list dictionary files under conf/ (services, entitlements,
// system monitor, device facts, server bags, account service, push server): a bounded read
// (platform/files/BoundedFile.h) of a binary or XML property list whose top value is a
// dictionary (hvx::decodePlistDictionary). The daemon only reads these files; people and tests
// write them.
class PropertyListFile {
 public:
  // Real configuration files are a few kilobytes; anything larger is refused rather than read.
  static constexpr size_t kMaxConfFileBytes = 1 << 20;

  struct Options {
    size_t maxBytes = kMaxConfFileBytes;
    bool followSymlinks = true;
    // Checks of the opened file before it is read (owner, mode); a reason refuses it.
    std::function<std::optional<std::string>(const struct stat& info)> check;
    hvx::PlistLimits limits;
  };

  enum class Status { missing, refused, loaded };

  struct Result {
    Status status = Status::missing;
    hvx::ValueDictionary dictionary;  // when loaded
    std::string reason;               // when refused: why, for the log
    std::optional<struct stat> info;  // of the file that was read, when it could be opened
  };

  // Missing: the file does not exist (the caller uses its built-in defaults). Refused: not a
  // regular file, unreadable, refused by the check, larger than maxBytes, not a property list,
  // or its top value is not a dictionary. Loaded: the dictionary. Any thread; keeps no state.
  static Result read(const std::filesystem::path& path);
  static Result read(const std::filesystem::path& path, const Options& options);
};

}  // namespace platform
