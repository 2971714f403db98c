// Holding received OTR envelopes of the protected classes while their session keys cannot be
// used, and replaying them once the key storage announces the class readable.
#include <mutex>
#include <string>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/log/QLLog.h"

namespace hvx::tunneldelivery {
namespace {

// Log text only: the numbers in their given order inside brackets, so 7 and 9 give "(7, 9)" and an
// empty vector gives "()".
std::string utunConnectionHoldingSequenceList(const std::vector<uint32_t>& numbers) {
  std::string out = "(";
  for (size_t i = 0; i < numbers.size(); ++i) out += (i ? ", " : "") + std::to_string(numbers[i]);
  return out + ")";
}

// Holds `message` under the class key when `mustHold` says so, given the storage (locked).
template <class MustHold>
bool utunConnectionHoldIfNeeded(HVXUTunHeldIncomingMessages& held, uint32_t dataProtectionClass,
                                const char* className, const std::shared_ptr<HVXSocketPairMessage>& message,
                                const std::string& topic, uint32_t sequenceNumber, MustHold mustHold) {
  auto storage = ::HVXOTRKeyStorage::sharedInstance();
  if (!storage) return false;  // no storage: no class is ever held back
  // The lock spans both the key check and the hold, and classStorageBecameAvailable takes the list
  // under the same lock. Otherwise the class could become readable and be replayed between the two
  // steps, leaving this message held after its announcement had passed.
  std::lock_guard guard(*storage);
  const std::string classKey = HVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);
  // An existing list outweighs the key check: while older messages of the class still wait, a new
  // one joins them even if the keys have become usable, because opening it now would put it ahead
  // of them. mustHold is therefore asked only when the class has no list yet.
  if (!held.hasList(classKey) && !mustHold(*storage)) return false;
  if (held.hold(classKey, message) == HVXUTunHeldIncomingMessages::HoldResult::kAlreadyHeld) {
    // An envelope that arrives again is no error: the result is still true, since a copy is
    // already waiting and this one must not be opened now.
    QLLog("Session key store is not available for %@, but %@ message (%u) is already stored.", className, topic,
          sequenceNumber);
    return true;
  }
  QLLog("Session key store is not available for %@, holding on to %@ message (%u)", className, topic, sequenceNumber);
  QLLog("Current pending messages %@", utunConnectionHoldingSequenceList(held.sequenceNumbers(classKey)));
  return true;
}

}  // namespace

bool HVXUTunConnection::_storeIncomingClassCDataMessageIfNeeded(const OTRDecryptionContext& context,
                                                               const std::shared_ptr<HVXSocketPairMessage>& message,
                                                               const std::string& topic, uint32_t sequenceNumber) {
  // Without a holder in the context there is nowhere to keep the message, so it counts as not
  // held, whatever the state of the keys.
  if (!context.held) return false;
  return utunConnectionHoldIfNeeded(*context.held, kHVXDataProtectionClassC, "class C", message, topic, sequenceNumber,
                                    [](::HVXOTRKeyStorage& storage) {
                                      // Class C waits for its session store to be available,
                                      // whereas class A below goes by the lock state. The storage
                                      // is already locked when this runs.
                                      return !storage.isSessionStoreAvailableForDataProtectionClass(
                                          kHVXDataProtectionClassC);
                                    });
}

bool HVXUTunConnection::_storeIncomingClassADataMesageIfNeeded(const OTRDecryptionContext& context,
                                                              const std::shared_ptr<HVXSocketPairMessage>& message,
                                                              const std::string& topic, uint32_t sequenceNumber) {
  if (!context.held) return false;
  return utunConnectionHoldIfNeeded(*context.held, kHVXDataProtectionClassA, "class A", message, topic, sequenceNumber,
                                    [](::HVXOTRKeyStorage& storage) { return storage.isUnderLock(); });
}

void HVXUTunConnection::classStorageBecameAvailable(const platform::Notification& notification) {
  auto queues = HVXDaemonPriorityQueueController::sharedInstance();
  if (!queues) return;
  std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
  std::optional<std::string> classKey;
  // The class is read out here and copied into the block, because the notification is only
  // borrowed and need not outlive this call. A missing or non-text value leaves classKey unset,
  // which the block reports.
  if (const hvx::Value* value = notification.userInfo.find(kHVXOTRKeyStorageClassKey)) {
    if (const std::string* text = value->stringValue()) classKey = *text;
  }
  const std::string description = notification.name;
  queues->performBlockWithPriorityPriority(
      [weak, classKey, description] {
        // Only a weak reference travels with the block, so a connection that goes away before its
        // turn is simply skipped.
        auto self = weak.lock();
        if (!self) return;
        self->assertPriorityQueue("classStorageBecameAvailable");
        std::vector<std::shared_ptr<HVXSocketPairMessage>> pending;
        {
          auto storage = ::HVXOTRKeyStorage::sharedInstance();
          // The guard starts out owning nothing and locks only if there is a storage. Being
          // scoped, it also unlocks on the early return below.
          std::unique_lock<::HVXOTRKeyStorage> guard;
          if (storage) guard = std::unique_lock<::HVXOTRKeyStorage>(*storage);
          if (!classKey || classKey->empty()) {
            QLWarn("UTunConnection - No class storage key specified in notification %@", description);
            return;
          }
          pending = self->heldIncomingMessages_->take(*classKey);
          if (!pending.empty()) {
            QLLog("Class %@ storage keys are available, processing %lu pending messages", *classKey,
                  static_cast<uint64_t>(pending.size()));
          }
        }
        // The storage's lock is released before the envelopes are opened again: nothing is
        // called with it held. The socket hands what it opens to this queue; per-topic envelopes
        // are queued behind it, so the order held is the order handed on.
        auto replayQueues = HVXDaemonPriorityQueueController::sharedInstance();
        // The two kinds go back in by different doors: the OTR message through the socket
        // connection, the per-topic envelope through _processIncomingDataMessage, as if it had
        // just arrived.
        for (const auto& message : pending) {
          if (message->command() == HVXSocketPairOTRMessage::kCommand) {
            if (self->socketConnection_) self->socketConnection_->processStoredIncomingMessage(message);
          } else if (message->command() == HVXSocketPairOTREncryptedMessage::kCommand && replayQueues) {
            replayQueues->performBlockWithPriorityPriority(
                [weak, message] {
                  // Weak once more, so that a waiting replay does not keep the connection alive.
                  if (auto connection = weak.lock()) connection->_processIncomingDataMessage(message);
                },
                static_cast<int32_t>(self->priority_));
          }
        }
      },
      static_cast<int32_t>(priority_));
}

}  // namespace hvx::tunneldelivery
