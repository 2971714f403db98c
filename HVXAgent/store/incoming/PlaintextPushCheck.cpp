/*
 * Decides whether a push that carries a payload in the clear may go on as a message. The checks
 * run from cheap to costly: payload present, service known for the topic, service not one that
 * seals its messages, sender and token present, and last the peer lookup. The first check that
 * fails ends the decision through refuse, which logs the reason and gives the false that is
 * returned.
 */
#include "HVXAgent/store/incoming/PlaintextPushCheck.h"

#include <memory>
#include <string_view>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/store/incoming/IncomingErrorReply.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/log/QLLog.h"

namespace hvx::store {
namespace {

// Presence of a key is enough, whatever the type of its value, so a malformed payload is still
// checked.
bool carriesPayload(const hvx::ValueDictionary& message) {
  return message.contains("P") || message.contains(HVXPayloadKey) || message.contains(HVXBulkedPayloadKey);
}

// A missing key and a value that is not text both give nullopt, so callers need no type check of
// their own.
std::optional<std::string> textAt(const hvx::ValueDictionary& message, std::string_view key) {
  const hvx::Value* value = message.find(key);
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

// Returns false so that a check can log and refuse in one return statement.
bool refuse(const std::optional<std::string>& topic, const std::optional<std::string>& fromID, const char* reason) {
  QLWarn("Plaintext message on %@ claiming to be from %@ dropped: %@", topic.value_or("(none)"),
         fromID.value_or("(none)"), std::string(reason));
  return false;
}

}  // namespace

bool serviceSealsItsMessages(const HVXDService& service) {
  return HVXIsQalmoRegistrationServiceType(service.identifier());
}

bool plaintextPushMayPass(const hvx::ValueDictionary& message, const std::optional<std::string>& topic,
                          const std::optional<std::string>& fromID) {
  if (!carriesPayload(message)) return true;
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  // A missing controller ends like an unknown topic: service stays null and the push is refused.
  std::shared_ptr<HVXDService> service = services ? services->serviceWithPushTopic(topic) : nullptr;
  if (!service) return refuse(topic, fromID, "no service has its topic");
  if (serviceSealsItsMessages(*service)) return refuse(topic, fromID, "the service's messages are sealed");
  const std::optional<hvx::Data> senderToken = pushedDataValue(message.find("t"));
  // Must come before the lookup, which dereferences both fromID and senderToken.
  if (!fromID || fromID->empty() || !senderToken) return refuse(topic, fromID, "no sender or sender token");
  std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance();
  const std::string queryService = service->queryService().value_or(service->identifier());
  // Without a peer manager nothing counts as listed, so the push is refused. Only whether a
  // session token comes back matters; its value is not used.
  const bool listed =
      peers && peers->sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
                   *fromID, *senderToken, textAt(message, "tP").value_or(""), queryService, nullptr, nullptr,
                   hvx::Value(), true);
  if (!listed) return refuse(topic, fromID, "the peer lookup does not list its sender token for that sender");
  return true;
}

}  // namespace hvx::store
