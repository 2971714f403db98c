/*
 * Switches the active paired device in two stages, a teardown of the state held for the old device
 * and then the activation of the new one. initiateSwaplet... counts the switch as running and
 * starts the reset, whose completion leads into finishSwaplet unless it carries an error. The
 * reset hops to the main queue when needed and ends with an asynchronous neighbour call, so the
 * caller's completion may run long after the request returned. Both stages reach the pairing
 * manager and the optional neighbours through options_, and the counter behind isSwapleting spans
 * them.
 */
#include "HVXAgent/pairing/HVXSwapletHelper.h"

#include <set>
#include <utility>
#include <vector>

#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/Logging.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace {

constexpr hvx::LogHandle kSwapletHelperLog = OSLogHandleForRegistrationCategory("Swaplet");

// The delivery controller's removal reason of the default peer when the active device changes.
constexpr int64_t kSwapletPeerRemovalReason = 24;

// HVXLocalPairingErrorDomain's "not supported" (activation result 4).
constexpr int64_t kSwapletNotSupportedErrorCode = 1;

// Built once on first use and returned by reference, so the peer added in finishSwaplet and the
// one removed in the reset carry the same ID.
const std::string& swapletDefaultPeerID() {
  static const std::string id(HVXDeviceDefaultPairedDeviceUniqueID);
  return id;
}

}  // namespace

namespace hvx::pairing {

// Activation results and error codes are numbered differently: 2 becomes code 4, while result 4
// becomes code 1. Results 0, 1 and anything unlisted give no error and so count as success.
std::optional<HVXError> swapletErrorForActivationResult(int64_t activationResult) {
  int64_t code = 0;
  switch (activationResult) {
    case 2: code = 4; break;
    case 3: code = 5; break;
    case 4: code = kSwapletNotSupportedErrorCode; break;
    default: return std::nullopt;
  }
  return HVXError(std::string(HVXLocalPairingErrorDomain), code);
}

// Ownership by a shared_ptr matters: weak_from_this() on an instance held any other way yields an
// empty pointer, and the queued steps would find no helper.
std::shared_ptr<HVXSwapletHelper> HVXSwapletHelper::create(Options options) {
  return std::make_shared<HVXSwapletHelper>(std::move(options));
}

std::shared_ptr<::HVXPairingManager> HVXSwapletHelper::pairingManager() const {
  return options_.pairingManager ? options_.pairingManager : ::HVXPairingManager::sharedInstance();
}

// Takes the lock because readers may be on any thread while the main queue changes the count.
bool HVXSwapletHelper::isSwapleting() const {
  std::lock_guard<std::mutex> lock(isSwapletingMutex_);
  return runningSwaplets_ > 0;
}

void HVXSwapletHelper::_setIsSwapleting(bool isSwapleting) {
  hvx::logDefault(kSwapletHelperLog, "isSwapleting set to %@", isSwapleting ? "YES" : "NO");
  std::lock_guard<std::mutex> lock(isSwapletingMutex_);
  if (isSwapleting) {
    ++runningSwaplets_;
  } else if (runningSwaplets_ > 0) {
    // Two overlapping switches take the count 1, 2, 1, 0, so isSwapleting stays true until the
    // second ends. The check above keeps an unmatched false from driving it below zero, which
    // would hide the next switch.
    --runningSwaplets_;
  }
}

void HVXSwapletHelper::initiateSwapletToDeviceWithCBUUIDBroadcasterCompletionBlock(const std::string& cbuuid,
                                                                                 SwitchAnnouncement announce,
                                                                                 Completion completion) {
  std::shared_ptr<::HVXPairingManager> pairing = pairingManager();
  const std::optional<std::string> active = pairing ? pairing->pairedDeviceUUIDString() : std::nullopt;
  // Compared ignoring case, as the same identifier may be spelled in either. This path completes
  // at once without an error, does not call announce and never touches the running count.
  if (active && hvx::asciiEqualIgnoringCase(*active, cbuuid)) {
    hvx::logDefault(kSwapletHelperLog, "We're already switched to (cbuuid %@), ignoring request to switch...", cbuuid);
    if (completion) completion(std::nullopt);
    return;
  }
  hvx::logDefault(kSwapletHelperLog, "Initiating Swaplet to (cbuuid %@)", cbuuid);
  const double startTime = platform::Clock::monotonicNow();
  _setIsSwapleting(true);
  // Held weakly so that a pending reset does not keep the helper alive.
  std::weak_ptr<HVXSwapletHelper> weak = weak_from_this();
  resetCommunicationStateBeforeSwapletWithCompletionBlock(
      [weak, cbuuid, announce = std::move(announce), completion = std::move(completion),
       startTime](const std::optional<HVXError>& resetError) {
        std::shared_ptr<HVXSwapletHelper> strong = weak.lock();
        if (!strong) {
          if (completion) completion(resetError);
          return;
        }
        if (resetError) {
          hvx::logDefault(kSwapletHelperLog, "Swaplet initiated with error: %@", resetError->description());
          // Nothing has been activated at this point. The count drops only after the completion,
          // as in finishSwaplet, so isSwapleting still reads true inside it.
          if (completion) completion(resetError);
          strong->_setIsSwapleting(false);
          hvx::logDefault(kSwapletHelperLog, "Swaplet time %f", platform::Clock::monotonicNow() - startTime);
          return;
        }
        strong->finishSwaplet(cbuuid, announce, completion, startTime);
      });
}

void HVXSwapletHelper::finishSwaplet(const std::string& cbuuid, const SwitchAnnouncement& announce,
                                     const Completion& completion, double startTime) {
  SwapletHelperNeighbours* neighbours = options_.neighbours.get();
  std::shared_ptr<::HVXPairingManager> pairing = pairingManager();
  if (neighbours) {
    // The reset removed the default peer, so it is added again here, now bound to the new device's
    // identifier, before the activation.
    neighbours->addUTunPeerWithDeviceUniqueIDBtuuid(swapletDefaultPeerID(), cbuuid);
    neighbours->prepareForSwaplet();
  }
  // No pairing manager: nothing can be activated.
  const int64_t result = pairing ? pairing->activatePairedDeviceWithCBUUID(cbuuid) : 4;
  // Without a pairing manager the result is 4, which maps to code 1: the success steps are skipped
  // and the completion receives that error.
  std::optional<HVXError> error = swapletErrorForActivationResult(result);
  if (error) {
    hvx::logDefault(kSwapletHelperLog, "Swaplet initiated with error: %@", error->description());
  } else {
    hvx::logDefault(kSwapletHelperLog, "Finishing up switching");
    if (neighbours) neighbours->addPairedDevice(cbuuid);
    // Has to follow the activation, because it asks whichever device is active for its missing
    // keys.
    if (pairing) pairing->ensureCommunicationWithActivePairedDeviceIsPossible();
    if (neighbours) {
      neighbours->updatecloudDeliveryStateOnDefaultPeer();
      neighbours->synchronizeAccounts();
      neighbours->synchronizePreferredAccount();
    }
    // Runs only on success and before the completion; the ID is read after the activation, so it
    // is the new device's, or none if it has no ID yet.
    if (announce) announce(pairing ? pairing->pairedDeviceUniqueID() : std::nullopt);
  }
  if (completion) completion(error);
  _setIsSwapleting(false);
  hvx::logDefault(kSwapletHelperLog, "Swaplet time %f", platform::Clock::monotonicNow() - startTime);
}

void HVXSwapletHelper::resetCommunicationStateBeforeSwapletWithCompletionBlock(Completion completion) {
  hvx::logDefault(kSwapletHelperLog, "Resetting communication before Swaplet");
  // Already on the main queue the reset runs inline, so the completion can be called before this
  // method returns.
  if (platform::Queue::main().isCurrent()) {
    resetOnMainQueue(std::move(completion));
    return;
  }
  std::weak_ptr<HVXSwapletHelper> weak = weak_from_this();
  platform::Queue::main().async([weak, completion = std::move(completion)]() mutable {
    if (std::shared_ptr<HVXSwapletHelper> strong = weak.lock()) {
      strong->resetOnMainQueue(std::move(completion));
    } else if (completion) {
      completion(std::nullopt);
    }
  });
}

void HVXSwapletHelper::resetOnMainQueue(Completion completion) {
  SwapletHelperNeighbours* neighbours = options_.neighbours.get();
  std::shared_ptr<::HVXPairingManager> pairing = pairingManager();
  // Read before deactivatePairedDevices() below, after which no device is active and the ID would
  // be gone.
  const std::optional<std::string> leaving = pairing ? pairing->pairedDeviceUniqueID() : std::nullopt;
  if (neighbours && leaving && !leaving->empty()) {
    // The stored messages of the local-only services for the device being left are deleted
    // instead of sent, unless the service keeps them for an inactive device.
    std::set<std::string> marked;
    for (const LocalOnlyAccount& account : neighbours->localOnlyAccounts()) {
      // The set drops duplicate account IDs, so each is passed on once.
      if (!account.allowsPendingMessagesForInactiveDevice) marked.insert(account.uniqueID);
    }
    neighbours->markAllMessagesAsPendingDeleteForAccountsWithDestinationDevice(
        std::vector<std::string>(marked.begin(), marked.end()), *leaving);
  }
  if (pairing) pairing->deactivatePairedDevices();
  // With no neighbours the reset consists of the deactivation alone and succeeds.
  if (!neighbours) {
    if (completion) completion(std::nullopt);
    return;
  }
  neighbours->broadcastDeactivatePairedDevices();
  hvx::logDefault(kSwapletHelperLog, "Removing the keychain and in-memory data used for OTR communication.");
  neighbours->removeSessionKeyForAllTokenFromMainQueue();
  neighbours->removeAllCachedSessionsFromMainQueue();
  hvx::logDefault(kSwapletHelperLog, "Resetting all OTR sessions to allow communication with the new active paired device.");
  neighbours->resetAllSessions();
  neighbours->removeUTunPeerWithDeviceUniqueIDBtuuidReason(swapletDefaultPeerID(), std::nullopt,
                                                           kSwapletPeerRemovalReason);
  neighbours->tearDownEncryptionForDeviceUniqueIDCbuuid(swapletDefaultPeerID(), std::nullopt);
  // Comes last because its callback hands control back to finishSwaplet, which must find the old
  // peer, sessions and encryption already torn down.
  neighbours->obliterateConnectionInfoWithCompletionOnMainQueue([completion = std::move(completion)](bool obliterated) {
    if (!completion) return;
    if (!obliterated) {
      // The tunnel could not forget the device being left (it has no link manager): nothing can
      // reach a paired device, so the switch ends with the not-supported error.
      hvx::logDefault(kSwapletHelperLog, "Could not reset the connection state before Swaplet");
      completion(HVXError(std::string(HVXLocalPairingErrorDomain), kSwapletNotSupportedErrorCode));
      return;
    }
    hvx::logDefault(kSwapletHelperLog, "Calling completion block to finish switching");
    completion(std::nullopt);
  });
}

}  // namespace hvx::pairing
