#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Makes `dir` and each missing parent with mode 0700 (existing ones are left as they are).
// Returns true when `dir` exists as a directory afterwards; false with a reason when a part of
// the path cannot be made or something other than a directory stands in the way. Any thread.
bool makePrivateDirectories(const std::filesystem::path& dir, std::string* error = nullptr);

}  // namespace platform
