#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/files/PropertyListFile.h"
#include "platform/value/ValueDictionary.h"

namespace hvx {

// Reads a directory of service definition files: one property list (binary or XML) per file,
// whose top value is a dictionary.
class ServiceDefinitionDirectory {
 public:
  // A definition file larger than this is refused; real ones are a few hundred bytes.
  static constexpr size_t kMaxFileBytes = platform::PropertyListFile::kMaxConfFileBytes;

  // The dictionaries of the regular files in `directory` (symbolic links followed), in
  // file-name order. Names starting with "." (editor and temporary files) are passed over. A
  // file that cannot be read, is too large, does not parse or holds no dictionary is skipped
  // with a warning naming the file and the reason. None, with a warning unless it simply does
  // not exist, when `directory` is absent, not a directory or cannot be listed. Any thread.
  static std::optional<std::vector<ValueDictionary>> read(const std::filesystem::path& directory);
};

}  // namespace hvx
