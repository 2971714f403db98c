#include "HVXAgent/requests/AccountCredentialStore.h"

#include <memory>
#include <string_view>

#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/SensitiveString.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/strings/AsciiCase.h"

namespace {

constexpr hvx::LogHandle kAccountCredentialStoreLog = OSLogHandleForHVXCategory("Registration");

void accountCredentialStoreLogResult(std::string_view format, const PXCredentialUpdateResult& result) {
  QLLog(kAccountCredentialStoreLog, format, QLTruncatedLoggingStringForString(result.username), result.service,
        result.success ? "YES" : "NO");
}

// The password manager's service for a credential of the service: the registration service type
// the account's registration reads its token under ("Qalmo" for "com.vexlo.torvik"); the name
// itself for a service that has no registration type.
std::string accountCredentialStoreService(const std::optional<std::string>& service) {
  // A missing service is looked up as the empty name, and that name is also the fallback.
  const std::string name = service.value_or("");
  return HVXRegistrationServiceTypeForString(name).value_or(name);
}

}  // namespace

void HVXStoreAccountPassword(const std::optional<std::string>& password, const std::optional<std::string>& userName,
                             const std::optional<std::string>& profileID, const std::optional<std::string>& service) {
  if (!userName || userName->empty()) return;
  std::shared_ptr<PXPasswordManager> manager = PXPasswordManager::sharedInstance();
  if (!manager) return;
  std::optional<hvx::SensitiveString> secret;
  // An absent password stays an empty optional instead of becoming empty text, so the call keeps
  // the two cases distinct.
  if (password) secret = hvx::SensitiveString(*password);
  const PXCredentialUpdateResult result =
      manager->blockingSetPassword(profileID, hvx::asciiLowercase(*userName), accountCredentialStoreService(service),
                                   std::move(secret));
  accountCredentialStoreLogResult("Successfully updated password for account (%@:%@): %@", result);
}

void HVXStoreAccountAuthToken(const std::optional<std::string>& authToken, const std::optional<std::string>& userName,
                              const std::optional<std::string>& profileID, const std::optional<std::string>& selfHandle,
                              const std::optional<std::string>& service) {
  if (!userName || userName->empty()) return;
  std::shared_ptr<PXPasswordManager> manager = PXPasswordManager::sharedInstance();
  if (!manager) return;
  std::optional<hvx::SensitiveString> secret;
  if (authToken) secret = hvx::SensitiveString(*authToken);
  const PXCredentialUpdateResult result = manager->blockingSetAuthToken(
      profileID, hvx::asciiLowercase(*userName), accountCredentialStoreService(service), std::move(secret), selfHandle,
      int64_t{0});
  accountCredentialStoreLogResult("Successfully updated auth token for account (%@:%@): %@", result);
}
