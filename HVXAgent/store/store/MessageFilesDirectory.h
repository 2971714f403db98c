#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hvx::store {

// <mobile home>/Library/Halvix/files/<guid>/, where a message's attached files are kept; none
// when the GUID is not one plain path component (empty, ".", "..", or holding a '/' or NUL).
std::optional<std::filesystem::path> messageFilesDirectory(const std::string& guid);
// Removes that directory and what it holds; errors are ignored.
void removeMessageFilesDirectory(const std::string& guid);

}  // namespace hvx::store
