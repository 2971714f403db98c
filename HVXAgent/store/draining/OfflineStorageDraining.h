#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "HVXAgent/store/incoming/IncomingStorageDraining.h"
#include "platform/runtime/Timer.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {

// The daemon's side of draining the server's offline storage. When the server announces stored
// messages for a topic, the daemon starts collecting (bulking) and the server-storage state
// machine asks for them; the receive path stores each message that comes meanwhile and notes
// its storage GUID here. Every note restarts a one-shot timer (15 s, or 2 s after the last
// stored message of a topic); when it fires, the noted GUIDs go to the stored-message replay as
// one batch. Bulking runs exactly while the timer does. Main queue.
class OfflineStorageDraining final : public IncomingStorageDraining,
                                     public std::enable_shared_from_this<OfflineStorageDraining> {
 public:
  // Replays the stored push messages whose storage GUIDs are given; none: every stored one.
  using Replay = std::function<void(const std::optional<std::set<std::string>>& storageGuids)>;

  static constexpr double kBulkingSeconds = 15.0;
  static constexpr double kAfterLastItemSeconds = 2.0;
  // The "H" bit of a push that is the last stored message of its topic.
  static constexpr uint64_t kLastFromStorageFlag = 2;

  static std::shared_ptr<OfflineStorageDraining> create(Replay replay);
  explicit OfflineStorageDraining(Replay replay);
  ~OfflineStorageDraining() override;

  // ---- the push handler's notices ----
  // The server holds messages for `topic`: bulking (re)starts with 15 s and the state machine
  // asks for them.
  void handlerReceivedOfflineMessagePendingForTopicMessageContext(const std::string& topic,
                                                                  const hvx::ValueDictionary& messageContext);
  // The server has nothing stored for `topic` (165): the state machine ends its drain.
  void handlerReceivedNoStorageResponseForTopicMessageContext(const std::string& topic,
                                                              const hvx::ValueDictionary& messageContext);
  // Every push, before the receive path sees it: the last stored message of its topic (flag
  // bit 2) ends that topic's drain in the state machine.
  void noteIncomingPushForTopicWithStorageFlags(const std::string& topic, uint64_t storageFlags);

  // ---- IncomingStorageDraining ----
  bool _isBulkingStorageMessages() override { return storageTimer_ != nullptr; }
  void _noteItemFromStorage(const std::string& storageGuid) override;
  void _noteLastItemFromStorage(const std::string& storageGuid) override;

  // Restarts the timer with `seconds`; 0 or less does nothing.
  void _updateStorageTimerWithInterval(double seconds);
  // Ends bulking and hands the noted GUIDs to the replay: an empty set when nothing was noted,
  // never none (which would replay every stored message).
  void _storageTimerFired();

  // The GUIDs noted so far; none before the first note of a batch.
  const std::optional<std::set<std::string>>& messagesReceivedDuringStorage() const {
    return messagesReceivedDuringStorage_;
  }

 private:
  void note(const std::string& storageGuid);

  const Replay replay_;
  std::shared_ptr<platform::Timer> storageTimer_;
  std::optional<std::set<std::string>> messagesReceivedDuringStorage_;
};

}  // namespace hvx::store
