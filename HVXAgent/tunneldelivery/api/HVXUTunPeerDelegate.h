#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/messaging/HVXProtobuf.h"
#include "platform/value/Data.h"

class HVXUTunPeer;

// What a tunnel peer reports to its owner (the delivery controller). The received-message and
// acknowledgement calls come on the priority queue of the connection they arrived on, the
// others on the main queue. Connection type 1 is a local connection, 2 a cloud connection.
class HVXUTunPeerDelegate {
 public:
  virtual ~HVXUTunPeerDelegate() = default;

  virtual void peerNearbyStateChangedForceNotify(const std::shared_ptr<HVXUTunPeer>& /*peer*/, bool /*forceNotify*/) {}
  virtual void peerConnectivityChanged(const std::shared_ptr<HVXUTunPeer>& /*peer*/) {}
  virtual void peerProtobufReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunPeer>& /*peer*/, const HVXProtobuf& /*protobuf*/, const std::string& /*topic*/,
      int64_t /*command*/, const std::optional<std::string>& /*fromID*/, uint32_t /*messageID*/, bool /*wantsAppAck*/,
      bool /*expectsPeerResponse*/, const std::optional<std::string>& /*peerResponseIdentifier*/,
      const std::optional<std::string>& /*messageUUID*/, int64_t /*priority*/, bool /*isCompressed*/,
      int64_t /*connectionType*/) {}
  virtual void peerDataReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunPeer>& /*peer*/, const hvx::Data& /*data*/, const std::string& /*topic*/,
      int64_t /*command*/, const std::optional<std::string>& /*fromID*/, uint32_t /*messageID*/, bool /*wantsAppAck*/,
      bool /*expectsPeerResponse*/, const std::optional<std::string>& /*peerResponseIdentifier*/,
      const std::optional<std::string>& /*messageUUID*/, int64_t /*priority*/, bool /*isCompressed*/,
      int64_t /*connectionType*/) {}
  virtual void peerMessageReceivedTopicCommandFromIDMessageIDWantsAppAckExpectsPeerResponsePeerResponseIdentifierMessageUUIDPriorityIsCompressedConnectionType(
      const std::shared_ptr<HVXUTunPeer>& /*peer*/, const hvx::Data& /*message*/, const std::string& /*topic*/,
      int64_t /*command*/, const std::optional<std::string>& /*fromID*/, uint32_t /*messageID*/, bool /*wantsAppAck*/,
      bool /*expectsPeerResponse*/, const std::optional<std::string>& /*peerResponseIdentifier*/,
      const std::optional<std::string>& /*messageUUID*/, int64_t /*priority*/, bool /*isCompressed*/,
      int64_t /*connectionType*/) {}
  virtual void peerReceivedAppLevelAckWithTopicFromIDMessageIDPeerResponseIdentifierPriorityConnectionType(
      const std::shared_ptr<HVXUTunPeer>& /*peer*/, const std::string& /*topic*/,
      const std::optional<std::string>& /*fromID*/, uint32_t /*messageID*/,
      const std::optional<std::string>& /*peerResponseIdentifier*/, int64_t /*priority*/, int64_t /*connectionType*/) {}
  virtual void peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClass(const std::shared_ptr<HVXUTunPeer>& /*peer*/,
                                                                          int64_t /*priority*/,
                                                                          uint32_t /*dataProtectionClass*/) {}
  virtual void peerHasSpaceForNonUrgentMessagesPriorityDataProtectionClassWithTypes(
      const std::shared_ptr<HVXUTunPeer>& /*peer*/, int64_t /*priority*/, uint32_t /*dataProtectionClass*/,
      const std::vector<int64_t>& /*types*/) {}
  virtual void peerHasSpaceForUrgentMessagesDataProtectionClassWithTypes(const std::shared_ptr<HVXUTunPeer>& /*peer*/,
                                                                        uint32_t /*dataProtectionClass*/,
                                                                        const std::vector<int64_t>& /*types*/) {}
};
