#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

class HVXDAccount;
class QLLocalObject;
class QLMessageContext;

namespace hvx::core {

class HVXDaemonBroadcastQueues;
class HVXDaemonClientRegistry;

// A client's acknowledgements of incoming messages, of its own outgoing messages, its
// cancellations and its application-level acknowledgements to a sender. Every deletion is
// limited to what the calling client is entitled to: an incoming message's stored copy goes
// only when it was stored for the push topic of the account's service, an outgoing message only
// when it was sent from the account (acknowledgement) or from one of the service's accounts
// (cancellation). Each request does its
// work on the main queue (one performed on a priority queue moves there first).
class DaemonAcknowledgements {
 public:
  explicit DaemonAcknowledgements(std::weak_ptr<HVXDaemonClientRegistry> clients) : clients_(std::move(clients)) {}
  void setBroadcastQueues(std::weak_ptr<HVXDaemonBroadcastQueues> queues) { broadcastQueues_ = std::move(queues); }

  void acknowledgeMessageWithStorageGUIDRealGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityBroadcastIDConnectionType(
      const std::optional<std::string>& storageGUID, const std::optional<std::string>& realGUID,
      const std::optional<std::string>& accountUniqueID, const std::optional<hvx::Value>& broadcastTime,
      const std::optional<hvx::Value>& messageSize, const std::optional<hvx::Value>& priority, int64_t broadcastID,
      int64_t connectionType, const QLMessageContext& context);
  void acknowledgeMessageWithGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriority(
      const std::optional<std::string>& storageGUID, const std::optional<std::string>& accountUniqueID,
      const std::optional<hvx::Value>& broadcastTime, const std::optional<hvx::Value>& messageSize,
      const std::optional<hvx::Value>& priority, const QLMessageContext& context);
  void acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueID(
      const std::optional<std::string>& guid, const std::optional<std::string>& alternateCallbackID,
      const std::optional<std::string>& accountUniqueID, const QLMessageContext& context);
  void cancelItemWithIdentifierService(const std::optional<std::string>& guid, const std::optional<std::string>& service,
                                       const QLMessageContext& context);
  void sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionType(
      const std::optional<std::string>& guid, const std::optional<std::string>& destination,
      const std::optional<std::string>& accountUniqueID, int64_t connectionType, const QLMessageContext& context);

  // Message type by connection type: 2 → 6, 1 → 4, anything else → 1.
  static int64_t _messageTypeForConnection(int64_t connectionType);

 private:
  void deleteIncomingCopyAndRecordMetric(const HVXDAccount& account, const std::optional<std::string>& storageGUID,
                                         const std::optional<hvx::Value>& broadcastTime,
                                         const std::optional<hvx::Value>& messageSize,
                                         const std::optional<hvx::Value>& priority);

  const std::weak_ptr<HVXDaemonClientRegistry> clients_;
  std::weak_ptr<HVXDaemonBroadcastQueues> broadcastQueues_;
};

}  // namespace hvx::core
