#include "HVXAgent/lifecycle/OwnPeerCacheRefresh.h"

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/lifecycle/DependentChecksLog.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Clock.h"
#include "platform/strings/VZIDs.h"

namespace hvx::lifecycle {

namespace {

// An account without a service, or a service without a query name, gives an empty string, so
// callers need no null check.
std::string ownPeerQueryService(const ::HVXDAccount& account) {
  const std::shared_ptr<HVXDService> service = account.service();
  return service ? service->queryService().value_or("") : std::string();
}

}  // namespace

void sendRegistrationUpdate(const Account& account, const std::string& fromURI,
                            const std::vector<std::string>& activeURIs) {
  // The payload is an empty dictionary, so the command number is what tells the receiver why it
  // was sent. No response, delivery status or callback is requested, so this code does not learn
  // whether a peer received it, and the message expires 30 seconds after it is sent.
  account->sendMessageBulkedPayloadFromIDToDestinationsUseDictAsTopLevelDataToEncryptEncryptPayloadWantsResponseExpirationDateCommandWantsDeliveryStatusDeliveryStatusContextMessageUUIDPriorityLocalDeliveryWillSendBlockCompletionBlock(
      hvx::ValueDictionary{}, std::nullopt, hvx::_stripVZIDPrefix(fromURI), activeURIs, true, std::nullopt, false,
      false, hvx::Date{platform::Clock::now() + kRegistrationUpdateLifetimeSeconds}, kRegistrationUpdateCommand,
      false, std::nullopt, std::nullopt, kRegistrationUpdatePriority, false, nullptr, nullptr);
}

void refreshOwnPeerCaches(const Account& account) {
  const std::shared_ptr<HVXDService> service = account->service();
  if (!service || service->tunnelService()) return;
  const std::shared_ptr<HVXVexloRegistration> primary = account->primaryRegistration();
  const std::vector<std::string> uris = primary ? primary->uris().value_or(std::vector<std::string>{})
                                                : std::vector<std::string>{};
  const std::string queryService = ownPeerQueryService(*account);
  QLLog(kGDRLog, "Updating active URIs: %@   service: %@", QLLoggingStringForArray(uris), queryService);
  auto peers = ::HVXPeerIDManager::sharedInstance();
  if (!peers) return;
  for (const std::string& uri : uris) {
    const std::vector<std::string> active =
        peers->activeURIsFromURIService(uri, queryService).value_or(std::vector<std::string>{});
    if (active.empty()) {
      QLLog(kGDRLog, "   No active sessions from: %@", QLTruncatedLoggingStringForString(uri));
      continue;
    }
    QLLog(kGDRLog, "   Sending to active sessions for URI: %@   sessions: %@", QLTruncatedLoggingStringForString(uri),
          QLLoggingStringForArray(active));
    sendRegistrationUpdate(account, uri, active);
  }
  QLLog(kGDRLog, "Flushing cache for: %@", QLLoggingStringForArray(uris));
  std::vector<std::string> pairs = uris;
  if (const std::optional<std::string> handle = account->ksHandle(); handle && !handle->empty()) {
    pairs.push_back(*handle);
  }
  for (const std::shared_ptr<::HVXDAccount>& each : account->accountAndAdHocAccounts()) {
    if (!each) continue;
    const std::string eachService = ownPeerQueryService(*each);
    for (const std::string& sender : pairs) {
      for (const std::string& peer : pairs) peers->forgetPeerTokensForURIFromURIService(peer, sender, eachService);
    }
  }
}

}  // namespace hvx::lifecycle
