/*
 * Builds a message's files directory from its GUID and removes it; removal goes through the same
 * GUID check.
 */
#include "HVXAgent/store/store/MessageFilesDirectory.h"

#include <system_error>

#include "platform/tabulo/Tabulo.h"

namespace hvx::store {

std::optional<std::filesystem::path> messageFilesDirectory(const std::string& guid) {
  // An empty GUID would give the files directory itself, so the removal below would take the files
  // of all messages.
  if (guid.empty() || guid == "." || guid == ".." || guid.find('/') != std::string::npos ||
      guid.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const std::filesystem::path home = TBLOGetMobileUserDirectory().value_or(std::filesystem::path("~"));
  return home / "Library" / "Halvix" / "files" / guid;
}

void removeMessageFilesDirectory(const std::string& guid) {
  std::optional<std::filesystem::path> directory = messageFilesDirectory(guid);
  if (!directory) return;
  std::error_code ignored;
  std::filesystem::remove_all(*directory, ignored);
}

}  // namespace hvx::store
