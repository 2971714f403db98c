#pragma once

#include <memory>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/store/handoff/HVXDaemonHandOff.h"
#include "HVXAgent/store/router/AttachedFilePersistence.h"
#include "platform/messaging/HVXSendParameters.h"

class HVXDAccountSendMessageContext;
class HVXDaemon;

namespace hvx::store {

// The outgoing router: the daemon's class operation that brings a checked send request into its
// final form (sender, destinations, command, local marking, local destination device, message
// type, attached file, class A payload) and stores it in the message store of its class, whose
// answer the hand-off (HandOff::storeCompletionForRequest) carries on. Keeps no state.
struct OutgoingRouter {
  // Runs on the serial queue of the message's priority (100, 200 or 300). `parameters` are
  // changed in place. Every refusal calls `completion` once with its code (last call) and stores
  // nothing, in this order (platform/messaging/HVXSendResponseCodes.h):
  // kSendResponseRegistrationNotActive; kSendResponseClassAKeysMissing (the paired device's);
  // kSendResponseSenderMismatch (the sender is not the account's); kSendResponseNoDestination
  // (no destinations or no account ID); kSendResponseDataProtectionClassUnavailable (no store for
  // the class); kSendResponseAttachedFileNotPersisted; kSendResponseClassAEncryptionFailed.
  // `attachedFile` is what the client endpoint received with the request for a file attached by
  // path.
  static void _sendMessageWithSendParametersThreadContextOnObjectWillSendBlockCompletionBlock(
      std::shared_ptr<HVXSendParameters> parameters, std::shared_ptr<const HVXDAccountSendMessageContext> context,
      const std::shared_ptr<::HVXDaemon>& daemon, hvx::accounts::AccountSendCallbacks::WillSend willSend,
      SendCompletion completion, const hvx::store::router::AttachedFileAccess& attachedFile = {});

  // The service lets the paired device proxy its messages and is of ad-hoc type 2 or 5.
  static bool _shouldReplaceLocalDestination(const HVXDAccountSendMessageContext& context);
};

}  // namespace hvx::store
