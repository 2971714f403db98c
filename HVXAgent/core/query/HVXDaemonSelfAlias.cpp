/*
 * Swaps the self-alias sentinel for a real URI and passes other URIs through unchanged, matching
 * the sentinel without regard to ASCII case. Destinations resolve to the account's KS handle,
 * while a from-URI goes through a longer choice that can also end in the login ID or the account's
 * first URI. The replacing pair puts in text given by the caller and needs no account.
 */
#include "HVXAgent/core/api/HVXDaemonSelfAlias.h"

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/strings/AsciiCase.h"

namespace {

constexpr int64_t kLocalAccountType = 2;

bool isSelfAlias(std::string_view uri) { return hvx::asciiEqualIgnoringCase(uri, kHVXServiceDefaultsSentinelSelfAlias); }

}  // namespace

std::optional<std::string> HVXDaemonURIResolvingSelfAlias(std::string_view uri, const HVXDAccount* account) {
  if (!isSelfAlias(uri)) return std::string(uri);
  return account ? account->ksHandle() : std::nullopt;
}

std::vector<std::string> HVXDaemonURIsResolvingSelfAlias(const std::vector<std::string>& uris,
                                                         const HVXDAccount* account) {
  std::vector<std::string> resolved;
  resolved.reserve(uris.size());
  for (const std::string& uri : uris) {
    // An alias that cannot be resolved is left out, so the result can be shorter than the input:
    // the alias and "a" with a null account give just "a".
    if (std::optional<std::string> one = HVXDaemonURIResolvingSelfAlias(uri, account)) resolved.push_back(std::move(*one));
  }
  return resolved;
}

std::string HVXDaemonURIReplacingSelfAlias(std::string_view uri, std::string_view replacement) {
  return std::string(isSelfAlias(uri) ? replacement : uri);
}

std::vector<std::string> HVXDaemonURIsReplacingSelfAlias(const std::vector<std::string>& uris,
                                                         std::string_view replacement) {
  std::vector<std::string> replaced;
  replaced.reserve(uris.size());
  for (const std::string& uri : uris) replaced.push_back(HVXDaemonURIReplacingSelfAlias(uri, replacement));
  return replaced;
}

std::optional<std::string> HVXDaemonFromURIResolvingSelfAlias(std::string_view uri, const HVXDAccount* account) {
  if (!isSelfAlias(uri)) return std::string(uri);
  if (!account) return std::nullopt;
  // The order matters: an account that registers with its KS handle answers with it even when its
  // type is 2.
  if (account->shouldRegisterUsingKSHandle()) return account->ksHandle();
  if (account->accountType() == kLocalAccountType) return account->loginID();
  const std::vector<std::string> uris = account->uris();
  if (uris.empty()) {
    QLWarn("Could not resolve the self alias: the primary registration has %d URIs", static_cast<int64_t>(uris.size()));
    return std::nullopt;
  }
  return uris.front();
}
