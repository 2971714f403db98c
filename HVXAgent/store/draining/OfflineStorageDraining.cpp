#include "HVXAgent/store/draining/OfflineStorageDraining.h"

#include <utility>

#include "HVXAgent/delivery/api/HVXServerStorageStateMachine.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::store {

namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("ServerStorage");

std::shared_ptr<::HVXServerStorageStateMachine> stateMachine() {
  return ::HVXServerStorageStateMachine::sharedInstance();
}

}  // namespace

std::shared_ptr<OfflineStorageDraining> OfflineStorageDraining::create(Replay replay) {
  return std::make_shared<OfflineStorageDraining>(std::move(replay));
}

OfflineStorageDraining::OfflineStorageDraining(Replay replay) : replay_(std::move(replay)) {}

OfflineStorageDraining::~OfflineStorageDraining() {
  if (storageTimer_) storageTimer_->invalidate();
}

void OfflineStorageDraining::handlerReceivedOfflineMessagePendingForTopicMessageContext(
    const std::string& topic, const hvx::ValueDictionary& messageContext) {
  platform::assertMainQueue();
  QLLog(kLog, "receivedOfflineMessagePendingForTopic: %@", topic);
  _updateStorageTimerWithInterval(kBulkingSeconds);
  if (std::shared_ptr<::HVXServerStorageStateMachine> machine = stateMachine()) {
    machine->incomingStorageRequestForTopicMessageContext(topic, messageContext);
  }
}

void OfflineStorageDraining::handlerReceivedNoStorageResponseForTopicMessageContext(
    const std::string& topic, const hvx::ValueDictionary& messageContext) {
  platform::assertMainQueue();
  if (std::shared_ptr<::HVXServerStorageStateMachine> machine = stateMachine()) {
    machine->recievedNoStorageResponseForTopicMessageContext(topic, messageContext);
  }
}

void OfflineStorageDraining::noteIncomingPushForTopicWithStorageFlags(const std::string& topic,
                                                                       uint64_t storageFlags) {
  if (!(storageFlags & kLastFromStorageFlag)) return;
  if (std::shared_ptr<::HVXServerStorageStateMachine> machine = stateMachine()) {
    machine->recievedLastMessageFromStorageForTopic(topic);
  }
}

void OfflineStorageDraining::_noteItemFromStorage(const std::string& storageGuid) {
  QLLog(kLog, "Noting item from storage (%@)", storageGuid);
  note(storageGuid);
  _updateStorageTimerWithInterval(kBulkingSeconds);
}

void OfflineStorageDraining::_noteLastItemFromStorage(const std::string& storageGuid) {
  QLLog(kLog, "Noting last item from storage (%@)", storageGuid);
  note(storageGuid);
  _updateStorageTimerWithInterval(kAfterLastItemSeconds);
}

void OfflineStorageDraining::note(const std::string& storageGuid) {
  platform::assertMainQueue();
  // A copy that was never stored has no GUID to replay by; the receive path processes it itself.
  if (storageGuid.empty()) return;
  if (!messagesReceivedDuringStorage_) messagesReceivedDuringStorage_.emplace();
  messagesReceivedDuringStorage_->insert(storageGuid);
}

void OfflineStorageDraining::_updateStorageTimerWithInterval(double seconds) {
  platform::assertMainQueue();
  if (seconds <= 0) return;
  QLLog(kLog, "Scheduling a storage invalidation timer in: %f", seconds);
  if (storageTimer_) storageTimer_->invalidate();
  std::weak_ptr<OfflineStorageDraining> weakSelf = weak_from_this();
  storageTimer_ = platform::Timer::start(platform::Queue::main(), seconds, 0, [weakSelf] {
    if (std::shared_ptr<OfflineStorageDraining> self = weakSelf.lock()) self->_storageTimerFired();
  });
}

void OfflineStorageDraining::_storageTimerFired() {
  platform::assertMainQueue();
  if (storageTimer_) storageTimer_->invalidate();
  storageTimer_.reset();
  QLLog(kLog, "Storage timer fired, guids we need to process: %@", messagesReceivedDuringStorage_);
  std::optional<std::set<std::string>> guids = std::exchange(messagesReceivedDuringStorage_, std::nullopt);
  // A burst that brought nothing has nothing of its own to replay. Replaying every stored
  // message instead would run again the ones still on their way to a client (stored, handed
  // over, not yet acknowledged) and drop their stored copies; the messages stored before the
  // start or the first unlock are those replays' own.
  if (!guids) guids.emplace();
  if (replay_) replay_(guids);
}

}  // namespace hvx::store
