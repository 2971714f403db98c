/*
 * Creates a directory path one component at a time, from the top down, then confirms the result.
 */
#include "platform/paths/PrivateDirectories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool makePrivateDirectories(const std::filesystem::path& dir, std::string* error) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = built.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  // mkdir reports EEXIST for a plain file too, so this check is what tells the two apart.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = dir.string() + ": not a directory";
    return false;
  }
  return true;
}

}  // namespace platform
