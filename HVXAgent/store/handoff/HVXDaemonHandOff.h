#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "platform/error/HVXError.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/runtime/Queue.h"

class HVXDAccount;
class HVXDAccountSendMessageContext;
class HVXDService;

namespace hvx::store {

// A client's send completion: (response code, error or none, last call). It may be called several
// times; the call with `lastCall` true is the final one. Code 11 (persisted) is never final.
using SendCompletion = std::function<void(int64_t responseCode, const std::optional<HVXError>& error, bool lastCall)>;

// What the outgoing router hands to the store completion along with a message it stores: the
// request in its final form and what the router learnt about it.
struct HandOffRequest {
  SendCompletion completion;  // may be empty
  std::shared_ptr<HVXSendParameters> parameters;
  // The service record handed to the account's send entry (the traffic-class service).
  std::shared_ptr<HVXDService> service;
  std::shared_ptr<const HVXDAccountSendMessageContext> context;
  hvx::accounts::AccountSendCallbacks::WillSend willSend;  // may be empty
  std::vector<std::string> destinations;
  std::string serviceName;
  std::vector<std::string> serviceCadenzIdentifiers;
  uint32_t dataProtectionClass = 0;
  bool isLocalAdHocService = false;
  // The router found the local queue of the message's priority full for a message it must send
  // at once: the client is told not to replay it after a daemon crash, but only once the store
  // has committed the row (the code 11 of every stored message, preceded by that log line).
  bool localQueueFull = false;
};

// The hand-off of a stored outgoing message: the store's answer releases it to the account's
// send path, to the paired device's stored deliveries, or to the non-urgent window. Class
// operations of the daemon's messaging side; each says its queue.
struct HandOff {
  // Whether a message may be stored without a GUID of its own and combined later: the priority
  // is not 300 and the ad-hoc service type is neither 2 nor 5. Any queue.
  static bool _canBulkMessageWithPriorityAdHocServiceType(int64_t priority, uint32_t adHocServiceType);
  // The same for the service of the parameters' account (an unknown account counts as type 0).
  // Main queue.
  static bool _canBulkMessageWithParameters(const HVXSendParameters& parameters);

  // The completion the router passes to storeOutgoingMessage...: the store calls it on the
  // priority queue of the message with (GUID, stored, may send now).
  //   - not stored: code 18 (its error), last call;
  //   - stored and may send now, or of a local ad-hoc service: code 11 (not final) first, then
  //     the send action (the account's send entry at once, or the account's stored local
  //     deliveries once admitted; the final code comes from the account's send path);
  //   - stored, may not send now, other services: on the main queue, code 11, the non-urgent
  //     window is started, then code 0 (last call); code 2 (last call) and the stored copy
  //     deleted when the account is gone.
  // An urgent local message left waiting while the paired device has urgent room posts the
  // urgent-room handler to the main queue.
  static HVXDMessageStore::OutgoingCompletion storeCompletionForRequest(HandOffRequest request);

  // The usage-budget admission of one message: runs on `fromQueue` (asserted) and calls
  // `completion` once there with true (send now) or false (refused: it waits in the store).
  // `bypassCadenz` admits at once; priority 300 admits at once and still tells the interface.
  static void _performCadenzCheckAndSendForServiceIdentifierServiceCadenzIdentifiersSendParametersLogStringFromQueueCompletionBlock(
      const std::optional<std::string>& serviceIdentifier, const std::vector<std::string>& serviceCadenzIdentifiers,
      const HVXSendParameters& parameters, const std::optional<std::string>& logString,
      const platform::Queue& fromQueue, std::function<void(bool canSend)> completion);
  // The same with the service identifier and usage-budget identifiers of the account's service.
  static void _performCadenzCheckAndSendForAccountSendParametersLogStringFromQueueCompletionBlock(
      const ::HVXDAccount& account, const HVXSendParameters& parameters, const std::optional<std::string>& logString,
      const platform::Queue& fromQueue, std::function<void(bool canSend)> completion);

  // Hands the stored message to the account's class send entry; every result passes to
  // `completion` and the stored copy (GUID and alternate callback ID) is deleted from the store
  // of the class after the last call. An exception in the send path answers code 10 (last
  // call) on the main queue and deletes the stored copy. On the message's priority queue.
  static void _forwardSendMessageToAccountWithSendParametersServiceThreadContextGuidDataProtectionClassWillSendBlockCompletionBlock(
      std::shared_ptr<HVXSendParameters> parameters, std::shared_ptr<HVXDService> service,
      std::shared_ptr<const HVXDAccountSendMessageContext> context, const std::string& guid,
      uint32_t dataProtectionClass, hvx::accounts::AccountSendCallbacks::WillSend willSend,
      SendCompletion completion);
};

}  // namespace hvx::store
