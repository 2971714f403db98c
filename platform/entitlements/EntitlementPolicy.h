#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/entitlements/EntitlementPolicyFile.h"
#include "platform/files/FileChangeWatch.h"
#include "platform/ipc/AuditToken.h"
#include "platform/value/Value.h"

namespace platform {

// Decides what a peer is entitled to, from its audit token alone: nothing a client sends
// grants anything.
//
// With conf/entitlements.plist present and accepted, the values are those of the file for
// the peer's executable and uid (its "*" entry when its uid has none). A file present but
// refused grants nothing to anyone (logged once per change). Without the file, the built-in
// policy grants every entitlement (true) to the executables installed beside halvixd: in the
// same directory, regular files with the same owner; and nothing to others.
//
// The file is read again when it changed: a watch of its directory (FileChangeWatch) tells at
// each question whether it may have, and only then is it checked (one lstat). Any thread.
class EntitlementPolicy {
 public:
  // `daemonExecutable`: the path the built-in policy compares with (halvixd's own).
  // `trustedUid`: the uid besides 0 that may own the file (the daemon's).
  EntitlementPolicy(std::filesystem::path policyFile, std::filesystem::path daemonExecutable, uid_t trustedUid);

  // The values of `names` that the policy gives `token`, only those present: a boolean or a
  // list of service identifiers each. None when the policy file is refused.
  std::optional<hvx::ValueDictionary> copyValues(const AuditToken& token, const std::vector<std::string_view>& names);

  // The process's policy: the instance table's EntitlementPolicy (hvx::Instances), made on first
  // use by the factory the program installs (platform::installPlatformFactories: forCurrentRoot).
  // Null without a factory. Any thread.
  static std::shared_ptr<EntitlementPolicy> shared();
  // The program's factory: conf/entitlements.plist of the current root, /proc/self/exe and the
  // effective uid.
  static std::shared_ptr<EntitlementPolicy> forCurrentRoot();
  // Tests: replaces the process's policy until Instances::resetForTesting; null releases it, so
  // the next shared() asks the factory again. Any thread.
  static void setSharedForTesting(std::shared_ptr<EntitlementPolicy> policy);

 private:
  bool grantedByBuiltInPolicyLocked(const AuditToken& token);
  bool besideDaemonLocked(const std::string& executablePath);
  void refreshLocked();

  const std::filesystem::path policyFile_;
  const std::filesystem::path daemonExecutable_;
  const std::filesystem::path daemonDirectory_;
  const uid_t trustedUid_;

  std::mutex mutex_;
  // Whether the last peer executable asked about lies in halvixd's directory: a client sets up
  // again and again, and splitting its path each time would cost more than the answer.
  std::string lastPeerExecutable_;
  bool lastPeerBesideDaemon_ = false;
  FileChangeWatch watch_{policyFile_};
  bool loadedOnce_ = false;
  std::optional<EntitlementPolicyFile::Identity> identity_;
  EntitlementPolicyFile::Result current_;
};

}  // namespace platform
