#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/store/api/HVXDIncomingMessage.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {

// The replay of the incoming messages that wait in the message stores: the paired device's
// (kept while the class A keys were missing) and the server's (kept before the first unlock
// or while the server drained its offline storage). Each replayed message re-enters the path
// it would have taken live, with its storage GUID, so that its record goes once the message is
// dropped or a client acknowledges it. A record that cannot be processed yet stays for the next
// replay. Main queue (the store reads wait for their worker).
class StoredIncomingReplay {
 public:
  // At most this many records of each transport type per replay; the rest wait for the next.
  static constexpr uint64_t kReplayLimit = 5000;
  static constexpr uint8_t kTransportTypeLocal = 1;
  static constexpr uint8_t kTransportTypeRemote = 2;

  // Where a replayed push message re-enters the receive path: its stored dictionary, topic,
  // sender (none when stored without one) and storage GUID, with no message context.
  using RemoteEntry = std::function<void(const hvx::ValueDictionary& message, const std::string& topic,
                                         const std::optional<std::string>& fromID, const std::string& storedGuid)>;
  using Records = std::vector<std::shared_ptr<HVXDIncomingMessage>>;

  explicit StoredIncomingReplay(RemoteEntry remoteEntry) : remoteEntry_(std::move(remoteEntry)) {}

  // Every stored paired-device message, then every stored push message.
  void _processStoredIncomingMessages();
  // The stored paired-device messages, in the store's order.
  void _processStoredIncomingLocalMessages();
  // One stored paired-device message: dispatched as stored, or, for a service that protects its
  // traffic with class A, decrypted first (kept while the keys are missing; deleted with a
  // warning when it cannot be decrypted or decoded although they are there).
  void _processStoredIncomingLocalMessage(const HVXDIncomingMessage& record);
  // The stored push messages in "e" order; with `guids`, only those records (the others stay).
  void _processStoredIncomingRemoteMessagesWithGUIDs(const std::optional<std::set<std::string>>& guids);
  // The same over records already read (in the store's order).
  void _processStoredIncomingRemoteMessages(Records records, const std::optional<std::set<std::string>>& guids);

 private:
  const RemoteEntry remoteEntry_;
};

}  // namespace hvx::store
