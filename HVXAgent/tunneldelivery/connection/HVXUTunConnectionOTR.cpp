// Switching OTR on the connection to the default paired device, the OTR controller's completion
// and time-out callbacks for its tokens and a forced negotiation.
#include <string>

#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"

namespace hvx::tunneldelivery {

// Setting the present value again does nothing, so callbacks are registered only on a real change
// to enabled. Either change forgets the error state of the tokens, so negotiations start with a
// clean slate.
void HVXUTunConnection::setEnableOTR(bool enable) {
  assertPriorityQueue();
  if (enable == enableOTR_) return;
  enableOTR_ = enable;
  if (enable) {
    if (auto otr = ::HVXOTRController::sharedInstance()) {
      std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
      // The OTR controller holds these blocks, so they capture the connection weakly: they neither
      // keep it alive nor touch it once it is gone.
      HVXOTRSessionBlock complete = [weak](const std::string& token) {
        if (auto self = weak.lock()) self->handleOTRNegotiationComplete(token);
      };
      HVXOTRSessionBlock timeout = [weak](const std::string& token) {
        if (auto self = weak.lock()) self->handleOTRNegotiationTimeout(token);
      };
      otr->addOTRSessionBlockSessionBlockKey(kHVXOTRSessionBlockCompletion, complete, otrTokenIdentifier_);
      otr->addOTRSessionBlockSessionBlockKey(kHVXOTRSessionBlockTimeout, timeout, otrTokenIdentifier_);
      // Tokens without a name find their callbacks under the priority.
      if (supportsLegacyOTRSessionToken_) {
        otr->addOTRSessionBlockSessionBlockKey(kHVXOTRSessionBlockCompletion, complete, static_cast<int32_t>(priority_));
        otr->addOTRSessionBlockSessionBlockKey(kHVXOTRSessionBlockTimeout, timeout, static_cast<int32_t>(priority_));
      }
    }
  }
  tokenToOTRError_.clear();
  QLLog("%@ OTR for UTunConnection %p, priority %ld", enable ? "Enable" : "Disable", static_cast<const void*>(this),
        static_cast<long>(priority_));
}

bool HVXUTunConnection::isEncryptedConnection() const {
  assertPriorityQueue();
  return enableOTR_;
}

void HVXUTunConnection::handleOTRNegotiationComplete(const std::string& token) {
  assertPriorityQueue();
  // The session must be marked ready before the requeue below, which ends in a pump pass that may
  // send under this very token.
  if (auto otr = ::HVXOTRController::sharedInstance()) otr->setSessionReady(token);
  // The episode is over: a later wait or a failed opening must be able to start the next one.
  tokenToOTRError_[token] = false;
  _requeueMessages(token);
}

// While connected, and for a token the peer can use, the negotiation is started again and the
// messages stay where they are. Otherwise the error state is cleared and the messages go back to
// the queue. Without a connection the pump pass stops early, so they wait there for the next one.
void HVXUTunConnection::handleOTRNegotiationTimeout(const std::string& token) {
  assertPriorityQueue();
  const bool sharedToken = token.rfind("hvxotr", 0) == 0;
  // A token such as "hvxotr-300-1" is shared and is retried only if shared sessions are in use; a
  // token that starts with a topic passes this test in either case.
  if (!sharedToken || useSharedOTRSession_) {
    if (isConnected()) {
      QLLog("OTR negotiation timed out for %@, retry.", token);
      if (auto otr = ::HVXOTRController::sharedInstance()) {
        otr->startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(
            std::string(HVXDeviceDefaultPairedDeviceUniqueID), token, true, nullptr);
      }
      return;
    }
    QLLog("OTR negotiation timed out for %@, clear error state and requeue all messages.", token);
  } else {
    QLLog("OTR negotiation timed out for %@ but remote device doesn't support shared session.", token);
  }
  tokenToOTRError_[token] = false;
  _requeueMessages(token);
}

void HVXUTunConnection::forceOTRNegotiationPriorityCompletionBlock(const std::string& topic, int64_t priority,
                                                                   OTRNegotiationCompletion completion) {
  assertPriorityQueue();
  // Topic "com.a.b" with priority 300 gives "com.a.b-300-0". _requeueMessages splits tokens of
  // this form at the dashes and reads the same three parts, so both must change together.
  const std::string token = topic + "-" + std::to_string(static_cast<uint32_t>(priority)) + "-0";
  QLLog("Calling HVXOTRController:startOTRNegotiationWithDeviceIfNeeded to force session negotiation.");
  auto otr = ::HVXOTRController::sharedInstance();
  if (!otr) {
    // Without a controller no negotiation will ever report back, so the caller is answered at once
    // with no token and no error.
    if (completion) completion(std::nullopt, 0, std::nullopt);
    return;
  }
  if (completion) {
    // The block is set before the negotiation starts, so that even an immediate result finds it.
    // It also swaps the last two arguments: the controller gives error then time, the caller
    // expects time then error.
    otr->setOTRTestBlockFromCompletionBlockToken(
        [completion](const std::string& done, const std::optional<HVXError>& error, double setupTime) {
          completion(done, setupTime, error);
        },
        token);
  }
  otr->startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(std::string(HVXDeviceDefaultPairedDeviceUniqueID),
                                                                   token, true, nullptr);
}

}  // namespace hvx::tunneldelivery
