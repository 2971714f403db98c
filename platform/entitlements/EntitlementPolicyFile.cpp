/*
 * Turns the policy file into a lookup table or into a refusal with a reason. `load` passes the
 * limits on size, links, owner and mode to the property-list reader, then has `parseTable` check
 * every level of the decoded value before the status becomes loaded. One bad entry refuses the
 * whole file, so a partly valid policy is never applied. `identityOf` is the cheap companion that
 * lets a caller notice when another `load` is due.
 */
#include "platform/entitlements/EntitlementPolicyFile.h"

#include <sys/stat.h>

#include <charconv>

#include "platform/files/PropertyListFile.h"

namespace platform {

namespace {

constexpr size_t kMaxPolicyBytes = PropertyListFile::kMaxConfFileBytes;

EntitlementPolicyFile::Identity identityFromStat(const struct stat& info) {
  EntitlementPolicyFile::Identity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  // The change time matters because a chmod or chown moves it while size and modification time
  // stay the same, and owner and mode decide whether the file is accepted.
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
  // The whole key must be consumed: "12a" parses as 12 but stops early and fails, and "4294967296"
  // does not fit 32 bits. "-1" fails because the target is unsigned.
  return !key.empty() && ec == std::errc() && ptr == key.data() + key.size();
}

bool isEntitlementValue(const hvx::Value& value) {
  if (value.kind() == hvx::Value::Kind::Bool) return true;
  const hvx::Value::Array* items = value.arrayValue();
  // A value that is neither a boolean nor a list ends here; an empty list passes the loop below.
  if (!items) return false;
  for (const hvx::Value& item : *items) {
    if (!item.stringValue()) return false;
  }
  return true;
}

}  // namespace

std::optional<EntitlementPolicyFile::Identity> EntitlementPolicyFile::identityOf(const std::filesystem::path& path) {
  struct stat info = {};
  // lstat describes a link itself and not its target, in keeping with `load`, which does not
  // follow links. Any failure, not just an absent file, yields no identity.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return identityFromStat(info);
}

EntitlementPolicyFile::Result EntitlementPolicyFile::load(const std::filesystem::path& path, uid_t trustedUid) {
  PropertyListFile::Options options;
  options.maxBytes = kMaxPolicyBytes;
  options.followSymlinks = false;
  // The checks are made on the file that is read, not on a name that may change meanwhile.
  options.check = [trustedUid](const struct stat& info) -> std::optional<std::string> {
    if (info.st_uid != trustedUid && info.st_uid != 0) {
      return "owned by uid " + std::to_string(info.st_uid) + ", neither the daemon's nor root";
    }
    // Mode 0644 passes; 0664 is refused for its group write bit.
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return std::string("writable by group or others");
    return std::nullopt;
  };
  PropertyListFile::Result file = PropertyListFile::read(path, options);
  if (file.status == PropertyListFile::Status::missing) return Result{};
  if (file.status == PropertyListFile::Status::refused) return refused(file.reason);

  Result result;
  result.identity = identityFromStat(*file.info);
  // `parseTable` may have filled part of the table before it failed; `refused` builds a new result
  // from the reason alone, so those entries are dropped.
  if (!parseTable(hvx::Value(std::move(file.dictionary)), result)) return refused(result.reason);
  result.status = Status::loaded;
  return result;
}

// Stops at the first fault and leaves its reason in `into`. Entries before the fault may already
// be in the table, so a caller must not use the table after false.
bool EntitlementPolicyFile::parseTable(const hvx::Value& value, Result& into) {
  const hvx::ValueDictionary* executables = value.dictionaryValue();
  if (!executables) {
    into.reason = "the top is not a dictionary";
    return false;
  }
  for (const auto& [executable, byUid] : *executables) {
    // The empty test comes first because front() on an empty string is undefined.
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
      // Reached only once all values of this uid passed. An executable with an empty uid
      // dictionary is valid but gets no row, so a lookup finds nothing for it.
      into.table[executable][uid] = *values;
    }
  }
  return true;
}

}  // namespace platform
