/*
 * Looks up the root directory and the process's ids, makes parent directories and builds IN
 * clauses, keeping no state of its own.
 */
#include "platform/tabulo/Tabulo.h"

#include <unistd.h>

#include "platform/paths/PrivateDirectories.h"
#include "platform/paths/RootDirectory.h"

std::optional<std::filesystem::path> TBLOGetMobileUserDirectory() {
  std::filesystem::path root = platform::RootDirectory::current();
  if (root.empty()) return std::nullopt;
  return root;
}

uid_t TBLOGetMobileUserUID() { return ::getuid(); }

gid_t TBLOGetMobileUserGID() { return ::getgid(); }

bool TBLOCreateDirectoriesToPath(const std::filesystem::path& file) {
  return platform::makePrivateDirectories(file.parent_path());
}

std::string TBLOGenerateInClauseForCount(size_t count) {
  std::string clause = "IN (";
  // A count of 3 gives "IN (?, ?, ?) ", whose trailing space lets more SQL follow.
  for (size_t i = 0; i < count; ++i) clause += i == 0 ? "?" : ", ?";
  clause += ") ";
  return clause;
}
