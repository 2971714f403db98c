#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/api/DaemonClientAccess.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/store/api/ClientSendEntry.h"
#include "HVXAgent/store/handoff/HVXDaemonHandOff.h"
#include "HVXAgent/store/router/AttachedFilePersistence.h"
#include "platform/base/UniqueFunction.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/messaging/HVXSendResponseCodes.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXDAccount;
class HVXDAccountSendMessageContext;
class QLLocalObject;
class QLMessageContext;

namespace hvx::store {

// The client send entry: a client's "sendMessageWithSendParameters:" request in two stages.
// Stage 1 on the main queue identifies the caller, resolves the sending account, applies the
// device-activity rule, rewrites "device:" destinations of a non-local account, switches to the
// Local account that owns the from-ID, snapshots the account, resolves a sub-service account and
// settles the priority. Stage 2 on the serial queue of that priority checks the messaging
// entitlement and the daily budget, sets the encryption defaults and hands the message to the
// outgoing router with the two callbacks that report to the client. Keeps no state between
// requests.
class HVXDaemonClientSend final : public ClientSendEntry, public std::enable_shared_from_this<HVXDaemonClientSend> {
 public:
  using EventProxy = ::HVXDaemon::EventProxy;
  using BroadcastBlock = hvx::UniqueFunction<void(const EventProxy& proxy)>;
  using Strings = std::vector<std::string>;

  // Who sent a request: the registered client's entitlements, listener ID and credentials.
  using Caller = hvx::core::DaemonClientAccess::RequestingClient;

  // The route of a settled message (by default the outgoing router).
  using Route = std::function<void(std::shared_ptr<HVXSendParameters> parameters,
                                   std::shared_ptr<const HVXDAccountSendMessageContext> context,
                                   hvx::accounts::AccountSendCallbacks::WillSend willSend, SendCompletion completion,
                                   const router::AttachedFileAccess& attachedFile)>;

  // Where the entry's settled messages go. The requesting client, its entitlements and the
  // broadcasts to the clients of a service come from the installed
  // hvx::core::DaemonClientAccess (the daemon's client registry and broadcast queues).
  struct Dependencies {
    // Deletes a stored outgoing message of the class. By default the class's message store.
    std::function<void(uint32_t dataProtectionClass, const std::string& guid,
                       const std::optional<std::string>& alternateGUID)>
        deleteOutgoingMessage;
    Route route;
  };

  static std::shared_ptr<HVXDaemonClientSend> create(Dependencies dependencies);

  // Stage 1 moves to the main queue with one asynchronous dispatch. Any queue.
  void sendMessageWithSendParametersMessageContext(const hvx::ValueDictionary& dictionary,
                                                   std::shared_ptr<QLMessageContext> context) override;

  // Stage 1 itself. Main queue.
  void _sendMessageOnMain(const hvx::ValueDictionary& dictionary, const std::shared_ptr<QLMessageContext>& context);

  // The device-activity rule for the account and destinations. Main queue.
  static bool _canSendMessageWithAccountToDestinations(const ::HVXDAccount& account, const Strings& destinations);

  // Stage 2. The serial queue of the settled priority.
  void sendMessageWithHVXSendParametersMessageContextThreadContext(
      std::shared_ptr<HVXSendParameters> parameters, std::shared_ptr<QLMessageContext> context,
      std::shared_ptr<const HVXDAccountSendMessageContext> threadContext, const router::AttachedFileAccess& access);

  // The response code and error reason of a send the device-activity rule refuses.
  static constexpr int64_t kInactiveDestinationCode = hvx::kSendResponseDestinationDeviceNotActive;
  // What a client over its daily budget hears, final.
  static constexpr int64_t kOverBudgetCode = hvx::kSendResponseFailed;

  explicit HVXDaemonClientSend(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

 private:
  void refuseInactiveDestination(const HVXSendParameters& parameters, const ::HVXDAccount& account);
  SendCompletion completionFor(std::shared_ptr<const HVXSendParameters> parameters,
                               std::shared_ptr<QLMessageContext> context,
                               std::shared_ptr<const HVXDAccountSendMessageContext> threadContext);
  hvx::accounts::AccountSendCallbacks::WillSend willSendFor(std::shared_ptr<const HVXSendParameters> parameters,
                                                            std::shared_ptr<QLMessageContext> context);
  bool isEntitled(const hvx::ValueDictionary& entitlements, const std::optional<std::string>& service,
                  std::string_view entitlement, const std::optional<std::string>& account) const;

  const Dependencies dependencies_;
};

// The default Dependencies::deleteOutgoingMessage and Dependencies::route.
void deleteStoredOutgoingMessage(uint32_t dataProtectionClass, const std::string& guid,
                                 const std::optional<std::string>& alternateGUID);
void routeThroughOutgoingRouter(std::shared_ptr<HVXSendParameters> parameters,
                                std::shared_ptr<const HVXDAccountSendMessageContext> context,
                                hvx::accounts::AccountSendCallbacks::WillSend willSend, SendCompletion completion,
                                const router::AttachedFileAccess& attachedFile);

}  // namespace hvx::store
