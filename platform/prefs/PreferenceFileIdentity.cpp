/*
 * Turns stat results into values that can be compared, and judges from such a value whether a
 * file's owner and mode allow overrides.
 */
#include "platform/prefs/PreferenceFileIdentity.h"

#include <unistd.h>

namespace platform {

PreferenceFileIdentity PreferenceFileIdentity::fromStat(const struct stat& st) {
  PreferenceFileIdentity identity;
  identity.exists = true;
  identity.regular = S_ISREG(st.st_mode);
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  identity.size = static_cast<int64_t>(st.st_size);
  identity.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  identity.modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
  identity.changedSeconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  identity.changedNanoseconds = static_cast<int64_t>(st.st_ctim.tv_nsec);
  identity.mode = static_cast<uint32_t>(st.st_mode);
  identity.owner = static_cast<uint32_t>(st.st_uid);
  return identity;
}

PreferenceFileIdentity PreferenceFileIdentity::ofPath(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return fromStat(st);
}

// Works on the stored fields without touching the disk, so the answer belongs to the file the
// identity was taken from, not to what is at the path now.
bool PreferenceFileIdentity::isTrustedForOverrides() const {
  if (!exists || !regular) return false;
  if (owner != static_cast<uint32_t>(::geteuid()) && owner != 0) return false;
  // Mode 0644 passes, while 0664 has the group write bit and is refused; read bits play no part.
  return (mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace platform
