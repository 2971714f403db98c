#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/strings/AsciiCase.h"

// The self-alias functions: kHVXServiceDefaultsSentinelSelfAlias in a destination or from-URI
// stands for the sender's own handle and is replaced before a URI is used. Each comparison with
// the sentinel ignores case (ASCII). Pure apart from reading the account; main queue (they read
// the account). Defined here, so a caller links nothing of the daemon core for them.

namespace hvx::core {

inline bool isSelfAlias(std::string_view uri) {
  return hvx::asciiEqualIgnoringCase(uri, kHVXServiceDefaultsSentinelSelfAlias);
}

}  // namespace hvx::core

// The sentinel becomes the account's directory handle (its primary registration's); none when
// the account is null or has none. Any other URI is returned unchanged.
inline std::optional<std::string> HVXDaemonURIResolvingSelfAlias(std::string_view uri, const HVXDAccount* account) {
  if (!hvx::core::isSelfAlias(uri)) return std::string(uri);
  return account ? account->ksHandle() : std::nullopt;
}

// The list mapped element by element through HVXDaemonURIResolvingSelfAlias, in order; an
// element that resolves to nothing is left out.
inline std::vector<std::string> HVXDaemonURIsResolvingSelfAlias(const std::vector<std::string>& uris,
                                                                const HVXDAccount* account) {
  std::vector<std::string> resolved;
  resolved.reserve(uris.size());
  for (const std::string& uri : uris) {
    if (std::optional<std::string> one = HVXDaemonURIResolvingSelfAlias(uri, account)) resolved.push_back(std::move(*one));
  }
  return resolved;
}

// The sentinel becomes `replacement`; any other URI is returned unchanged.
inline std::string HVXDaemonURIReplacingSelfAlias(std::string_view uri, std::string_view replacement) {
  return std::string(hvx::core::isSelfAlias(uri) ? replacement : uri);
}

// The list mapped element by element through HVXDaemonURIReplacingSelfAlias, in order.
inline std::vector<std::string> HVXDaemonURIsReplacingSelfAlias(const std::vector<std::string>& uris,
                                                                std::string_view replacement) {
  std::vector<std::string> replaced;
  replaced.reserve(uris.size());
  for (const std::string& uri : uris) replaced.push_back(HVXDaemonURIReplacingSelfAlias(uri, replacement));
  return replaced;
}

// A URI other than the sentinel is returned unchanged. The sentinel becomes, in this order: the
// directory handle when the account registers by it; the login ID of a Local (type 2) account;
// otherwise the first URI of the primary registration, or none (logged at warning level with the
// number of URIs) when there is none. None for a null account.
inline std::optional<std::string> HVXDaemonFromURIResolvingSelfAlias(std::string_view uri,
                                                                     const HVXDAccount* account) {
  if (!hvx::core::isSelfAlias(uri)) return std::string(uri);
  if (!account) return std::nullopt;
  if (account->shouldRegisterUsingKSHandle()) return account->ksHandle();
  if (account->accountType() == kHVXAccountTypeLocal) return account->loginID();
  const std::vector<std::string> uris = account->uris();
  if (uris.empty()) {
    QLWarn("Could not resolve the self alias: the primary registration has %d URIs", static_cast<int64_t>(uris.size()));
    return std::nullopt;
  }
  return uris.front();
}
