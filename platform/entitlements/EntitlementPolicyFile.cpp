#include "platform/entitlements/EntitlementPolicyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/base/UniqueFd.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/XmlPlistReader.h"

namespace platform {

namespace {

constexpr off_t kMaxPolicyBytes = 1 << 20;

EntitlementPolicyFile::Identity identityFromStat(const struct stat& info) {
  EntitlementPolicyFile::Identity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  identity.changedNs = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  return identity;
}

EntitlementPolicyFile::Result refused(std::string reason) {
  EntitlementPolicyFile::Result result;
  result.status = EntitlementPolicyFile::Status::refused;
  result.reason = std::move(reason);
  return result;
}

bool isUidKey(const std::string& key) {
  if (key == "*") return true;
  uint32_t uid = 0;
  auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), uid);
  return !key.empty() && ec == std::errc() && ptr == key.data() + key.size();
}

bool isEntitlementValue(const hvx::Value& value) {
  if (value.kind() == hvx::Value::Kind::Bool) return true;
  const hvx::Value::Array* items = value.arrayValue();
  if (!items) return false;
  for (const hvx::Value& item : *items) {
    if (!item.stringValue()) return false;
  }
  return true;
}

}  // namespace

std::optional<EntitlementPolicyFile::Identity> EntitlementPolicyFile::identityOf(const std::filesystem::path& path) {
  struct stat info = {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return identityFromStat(info);
}

EntitlementPolicyFile::Result EntitlementPolicyFile::load(const std::filesystem::path& path, uid_t trustedUid) {
  hvx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return Result{};
    return refused(std::string("cannot open: ") + std::strerror(errno));
  }
  // The checks are made on the file that is read, not on a name that may change meanwhile.
  struct stat info = {};
  if (::fstat(fd.get(), &info) != 0) return refused(std::string("cannot stat: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refused("not a regular file");
  if (info.st_uid != trustedUid && info.st_uid != 0) {
    return refused("owned by uid " + std::to_string(info.st_uid) + ", neither the daemon's nor root");
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return refused("writable by group or others");
  if (info.st_size > kMaxPolicyBytes) return refused("larger than 1 MiB");

  hvx::Data bytes(static_cast<size_t>(info.st_size));
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return refused("cannot read");
    filled += static_cast<size_t>(got);
  }
  constexpr std::string_view kBinaryMagic = "bplist";
  const bool binary = bytes.size() >= kBinaryMagic.size() &&
                      std::memcmp(bytes.data(), kBinaryMagic.data(), kBinaryMagic.size()) == 0;
  hvx::PlistDecodeResult decoded = binary ? hvx::BinaryPlistReader::decode(bytes) : hvx::XmlPlistReader::decode(bytes);
  if (!decoded) return refused("not a property list: " + decoded.error);

  Result result;
  result.identity = identityFromStat(info);
  if (!parseTable(*decoded.value, result)) return refused(result.reason);
  result.status = Status::loaded;
  return result;
}

bool EntitlementPolicyFile::parseTable(const hvx::Value& value, Result& into) {
  const hvx::ValueDictionary* executables = value.dictionaryValue();
  if (!executables) {
    into.reason = "the top is not a dictionary";
    return false;
  }
  for (const auto& [executable, byUid] : *executables) {
    if (executable.empty() || executable.front() != '/') {
      into.reason = "executable \"" + executable + "\" is not an absolute path";
      return false;
    }
    const hvx::ValueDictionary* uids = byUid.dictionaryValue();
    if (!uids) {
      into.reason = "the entry of " + executable + " is not a dictionary";
      return false;
    }
    for (const auto& [uid, entitlements] : *uids) {
      const hvx::ValueDictionary* values = entitlements.dictionaryValue();
      if (!isUidKey(uid) || !values) {
        into.reason = "the entry \"" + uid + "\" of " + executable + " is not a uid with a dictionary";
        return false;
      }
      for (const auto& [name, granted] : *values) {
        if (!isEntitlementValue(granted)) {
          into.reason = "entitlement " + name + " of " + executable + " is neither a boolean nor a list of strings";
          return false;
        }
      }
      into.table[executable][uid] = *values;
    }
  }
  return true;
}

}  // namespace platform
