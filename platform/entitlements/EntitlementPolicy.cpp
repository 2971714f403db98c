#include "platform/entitlements/EntitlementPolicy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"

namespace platform {

namespace {

constexpr hvx::LogHandle kEntitlementsLog = OSLogHandleForHVXCategory("Entitlements");

std::filesystem::path ownExecutable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  // The empty path given on failure makes `grantedByBuiltInPolicy` refuse every peer.
  return error ? std::filesystem::path() : path;
}

}  // namespace

EntitlementPolicy::EntitlementPolicy(std::filesystem::path policyFile, std::filesystem::path daemonExecutable,
                                     uid_t trustedUid)
    : policyFile_(std::move(policyFile)),
      daemonExecutable_(std::move(daemonExecutable)),
      daemonDirectory_(daemonExecutable_.parent_path()),
      trustedUid_(trustedUid) {}

void EntitlementPolicy::refreshLocked() {
  if (!watch_.mayHaveChanged() && loadedOnce_) return;
  std::optional<EntitlementPolicyFile::Identity> identity = EntitlementPolicyFile::identityOf(policyFile_);
  if (loadedOnce_ && identity == identity_) return;
  loadedOnce_ = true;
  identity_ = identity;
  current_ = EntitlementPolicyFile::load(policyFile_, trustedUid_);
  if (current_.status == EntitlementPolicyFile::Status::refused) {
    QLWarn(kEntitlementsLog, "Entitlement policy %s refused, granting nothing: %s", policyFile_.string(),
           current_.reason);
  }
}

bool EntitlementPolicy::besideDaemonLocked(const std::string& executablePath) {
  if (executablePath != lastPeerExecutable_) {
    lastPeerBesideDaemon_ = std::filesystem::path(executablePath).parent_path() == daemonDirectory_;
    lastPeerExecutable_ = executablePath;
  }
  return lastPeerBesideDaemon_;
}

bool EntitlementPolicy::grantedByBuiltInPolicyLocked(const AuditToken& token) {
  if (token.executablePath.empty() || daemonExecutable_.empty()) return false;
  if (!besideDaemonLocked(token.executablePath)) return false;
  const std::filesystem::path peer(token.executablePath);
  // A replaced binary reads back as "<path> (deleted)"; stat then names another file or none.
  struct stat peerInfo = {};
  struct stat daemonInfo = {};
  if (::stat(peer.c_str(), &peerInfo) != 0 || ::stat(daemonExecutable_.c_str(), &daemonInfo) != 0) return false;
  return S_ISREG(peerInfo.st_mode) && S_ISREG(daemonInfo.st_mode) && peerInfo.st_uid == daemonInfo.st_uid;
}

std::optional<hvx::ValueDictionary> EntitlementPolicy::copyValues(const AuditToken& token,
                                                                  const std::vector<std::string_view>& names) {
  hvx::ValueDictionary values;
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  switch (current_.status) {
    case EntitlementPolicyFile::Status::refused:
      return std::nullopt;
    case EntitlementPolicyFile::Status::missing:
      if (grantedByBuiltInPolicyLocked(token)) {
        for (std::string_view name : names) values.set(std::string(name), hvx::Value(true));
      }
      return values;
    case EntitlementPolicyFile::Status::loaded:
      break;
  }
  auto executable = current_.table.find(token.executablePath);
  if (executable == current_.table.end()) return values;
  auto entry = executable->second.find(std::to_string(token.uid));
  if (entry == executable->second.end()) entry = executable->second.find("*");
  if (entry == executable->second.end()) return values;
  for (std::string_view name : names) {
    if (const hvx::Value* value = entry->second.find(name)) values.set(std::string(name), *value);
  }
  return values;
}

std::shared_ptr<EntitlementPolicy> EntitlementPolicy::shared() {
  return hvx::Instances::sharedInstance<EntitlementPolicy>();
}

std::shared_ptr<EntitlementPolicy> EntitlementPolicy::forCurrentRoot() {
  // The effective uid is read once, here; a later change of uid does not alter which owner the
  // policy accepts.
  return std::make_shared<EntitlementPolicy>(RootDirectory::conf() / "entitlements.plist", ownExecutable(),
                                             ::geteuid());
}

void EntitlementPolicy::setSharedForTesting(std::shared_ptr<EntitlementPolicy> policy) {
  if (policy) {
    hvx::Instances::installForTesting<EntitlementPolicy>(std::move(policy));
  } else {
    hvx::Instances::releaseForTesting<EntitlementPolicy>();
  }
}

}  // namespace platform
