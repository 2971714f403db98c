/*
 * Carries an outgoing message's details as plain getters and setters and turns them, on demand,
 * into the socket-pair message that can be queued for sending. socketPairMessage() builds that
 * object from the stored fields and keeps it, and clearSocketPairMessage() lets go of it so that a
 * later call builds afresh. Sending counts as done once processAckForSocketPairMessage() has run,
 * which isDoneSending() reports. With no lock here, a setter must not run at the same time as
 * another use of the object, and fields that shape the socket-pair message belong in place before
 * it is first built.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"
#include "platform/messaging/HVXProtobuf.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

// Socket-pair commands the command map gives for commands without a socket-pair kind.
inline constexpr uint8_t kHVXSocketPairCommandNone = 42;

// One message for the paired device, from the delivery controller's send request to its final
// completion. A plain record without a lock: filled on one queue, then used on the daemon queue
// of its priority. Made with std::make_shared (its socket-pair message refers back to it).
class HVXLocalDeliveryMessage : public std::enable_shared_from_this<HVXLocalDeliveryMessage> {
 public:
  // Response code and destination device ID.
  using CompletionBlock = std::function<void(int64_t responseCode, const std::optional<std::string>& toDeviceID)>;
  using FallbackBlock = std::function<void()>;

  // Returns a reference into this object, so a later setPayload() changes what the caller sees.
  // Code that hands the bytes to another queue needs its own copy. The other getters that return
  // references behave the same way.
  const std::optional<hvx::Data>& payload() const { return payload_; }
  // The value is taken by copy and then moved in, so a caller that passes a temporary or uses
  // std::move does not pay for copying the bytes.
  void setPayload(std::optional<hvx::Data> v) { payload_ = std::move(v); }
  const std::optional<std::string>& fromID() const { return fromID_; }
  void setFromID(std::optional<std::string> v) { fromID_ = std::move(v); }
  const std::optional<std::string>& topic() const { return topic_; }
  void setTopic(std::optional<std::string> v) { topic_ = std::move(v); }
  const std::optional<std::string>& qmtTopic() const { return qmtTopic_; }
  void setQmtTopic(std::optional<std::string> v) { qmtTopic_ = std::move(v); }
  const std::optional<std::string>& messageUUID() const { return messageUUID_; }
  void setMessageUUID(std::optional<std::string> v) { messageUUID_ = std::move(v); }
  // None and a hash of 0 are different values here, so test has_value() rather than comparing with
  // 0.
  std::optional<int64_t> domainHash() const { return domainHash_; }
  void setDomainHash(std::optional<int64_t> v) { domainHash_ = v; }
  std::optional<int64_t> command() const { return command_; }
  void setCommand(std::optional<int64_t> v) { command_ = v; }
  const std::optional<std::string>& toDeviceID() const { return toDeviceID_; }
  void setToDeviceID(std::optional<std::string> v) { toDeviceID_ = std::move(v); }
  const std::optional<std::string>& toURI() const { return toURI_; }
  void setToURI(std::optional<std::string> v) { toURI_ = std::move(v); }
  // None means that no date was set. It is a different state from 0, and it is handed on as an
  // optional when the socket-pair message is built.
  std::optional<double> expirationDate() const { return expirationDate_; }
  void setExpirationDate(std::optional<double> v) { expirationDate_ = v; }
  // Can be an empty std::function while no block has been set. Calling an empty one throws
  // std::bad_function_call, so test it first.
  const CompletionBlock& completionBlock() const { return completionBlock_; }
  // Stores a wrapper that calls `block` once at most, however many copies of it are called.
  void setCompletionBlock(CompletionBlock block);
  const FallbackBlock& fallbackBlock() const { return fallbackBlock_; }
  // Kept exactly as given, without the call-once wrapper that the completion block gets. A caller
  // that must run it a single time has to track that itself, for instance with didFallback().
  void setFallbackBlock(FallbackBlock v) { fallbackBlock_ = std::move(v); }
  uint32_t messageID() const { return messageID_; }
  void setMessageID(uint32_t v) { messageID_ = v; }
  double timeEnqueued() const { return timeEnqueued_; }
  void setTimeEnqueued(double v) { timeEnqueued_ = v; }
  double timeSent() const { return timeSent_; }
  void setTimeSent(double v) { timeSent_ = v; }
  int64_t priority() const { return priority_; }
  void setPriority(int64_t v) { priority_ = v; }
  uint32_t dataProtectionClass() const { return dataProtectionClass_; }
  void setDataProtectionClass(uint32_t v) { dataProtectionClass_ = v; }
  bool expectsPeerResponse() const { return expectsPeerResponse_; }
  void setExpectsPeerResponse(bool v) { expectsPeerResponse_ = v; }
  bool wantsAppAck() const { return wantsAppAck_; }
  void setWantsAppAck(bool v) { wantsAppAck_ = v; }
  bool nonWaking() const { return nonWaking_; }
  void setNonWaking(bool v) { nonWaking_ = v; }
  bool requireBluetooth() const { return requireBluetooth_; }
  void setRequireBluetooth(bool v) { requireBluetooth_ = v; }
  bool compressPayload() const { return compressPayload_; }
  void setCompressPayload(bool v) { compressPayload_ = v; }
  // Separate from compressPayload(): the builder of the socket-pair message takes both flags, and
  // setting one here does not touch the other.
  bool compressed() const { return compressed_; }
  void setCompressed(bool v) { compressed_ = v; }
  const std::optional<std::string>& peerResponseIdentifier() const { return peerResponseIdentifier_; }
  void setPeerResponseIdentifier(std::optional<std::string> v) { peerResponseIdentifier_ = std::move(v); }
  const std::optional<std::string>& queueOneIdentifier() const { return queueOneIdentifier_; }
  void setQueueOneIdentifier(std::optional<std::string> v) { queueOneIdentifier_ = std::move(v); }
  // Turns true when an acknowledgement is processed, not when the bytes have been written to the
  // socket.
  bool isDoneSending() const { return fullyAckd_; }
  const std::optional<HVXProtobuf>& protobuf() const { return protobuf_; }
  void setProtobuf(std::optional<HVXProtobuf> v) { protobuf_ = std::move(v); }
  uint64_t sentMessageDataSize() const { return sentMessageDataSize_; }
  void setSentMessageDataSize(uint64_t v) { sentMessageDataSize_ = v; }
  bool didFallback() const { return didFallback_; }
  void setDidFallback(bool v) { didFallback_ = v; }
  const std::optional<std::string>& resourcePath() const { return resourcePath_; }
  void setResourcePath(std::optional<std::string> v) { resourcePath_ = std::move(v); }
  const std::optional<hvx::ValueDictionary>& resourceMetadata() const { return resourceMetadata_; }
  void setResourceMetadata(std::optional<hvx::ValueDictionary> v) { resourceMetadata_ = std::move(v); }
  bool manualQueueRemoval() const { return manualQueueRemoval_; }
  void setManualQueueRemoval(bool v) { manualQueueRemoval_ = v; }
  bool deniedToSend() const { return deniedToSend_; }
  void setDeniedToSend(bool v) { deniedToSend_ = v; }
  bool shouldEnforceRemoteTimeout() const { return shouldEnforceRemoteTimeout_; }
  void setShouldEnforceRemoteTimeout(bool v) { shouldEnforceRemoteTimeout_ = v; }
  // Has three states: no override at all, an override with an empty list, and one with
  // identifiers. Check the optional before looking at the list.
  const std::optional<std::vector<std::string>>& cadenzIdentifiersOverride() const { return cadenzIdentifiersOverride_; }
  void setCadenzIdentifiersOverride(std::optional<std::vector<std::string>> v) {
    cadenzIdentifiersOverride_ = std::move(v);
  }
  bool bypassCadenz() const { return bypassCadenz_; }
  void setBypassCadenz(bool v) { bypassCadenz_ = v; }
  uint64_t minCompatibilityVersion() const { return minCompatibilityVersion_; }
  void setMinCompatibilityVersion(uint64_t v) { minCompatibilityVersion_ = v; }
  int64_t messageType() const { return messageType_; }
  void setMessageType(int64_t v) { messageType_ = v; }

  // The socket-pair message of this one: built on the first call, the same object afterwards
  // (its context set to this message each time); none when the command has no socket-pair kind.
  std::shared_ptr<HVXSocketPairMessage> socketPairMessage();
  // Releases only this object's reference. A connection that still has the socket-pair message in
  // its outgoing queue keeps it alive and can still send it.
  void clearSocketPairMessage() { underlyingSocketPairMessage_.reset(); }
  // The argument is not looked at, so the caller must already have matched the acknowledgement to
  // this message. Running it twice does no harm, as the flag simply stays true.
  void processAckForSocketPairMessage(const std::shared_ptr<HVXSocketPairMessage>& /*message*/) { fullyAckd_ = true; }

  // The socket-pair command of a command number (kHVXSocketPairCommandNone when it has none).
  static uint8_t _nuvoToSocketCommand(int64_t command);
  // A new socket-pair message of the kind the command maps to; none for a command without one
  // (command 22 without a resource path). `messageID` is not used.
  static std::shared_ptr<HVXSocketPairMessage>
  socketPairMessageWithCommandStreamIDSequenceNumberMessageIDExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageUUIDPayloadProtobufResourcePathResourceMetadataExpiryDate(
      int64_t command, uint16_t streamID, uint32_t sequenceNumber, uint32_t messageID, bool expectsPeerResponse,
      bool wantsAppAck, bool compressPayload, bool compressed, const std::optional<std::string>& peerResponseIdentifier,
      const std::optional<std::string>& messageUUID, const std::optional<hvx::Data>& payload,
      const std::optional<HVXProtobuf>& protobuf, const std::optional<std::string>& resourcePath,
      const std::optional<hvx::ValueDictionary>& resourceMetadata, std::optional<double> expiryDate);

 private:
  std::optional<hvx::Data> payload_;
  std::optional<std::string> fromID_;
  std::optional<std::string> topic_;
  std::optional<std::string> qmtTopic_;
  std::optional<std::string> messageUUID_;
  std::optional<int64_t> domainHash_;
  std::optional<int64_t> command_;
  std::optional<std::string> toDeviceID_;
  std::optional<std::string> toURI_;
  std::optional<double> expirationDate_;
  // Holds the once-only wrapper rather than the caller's own block. Assigning the field directly
  // would lose the guarantee that copies of it complete the message a single time.
  CompletionBlock completionBlock_;
  FallbackBlock fallbackBlock_;
  // Zero is the starting value and not a marker: a message whose ID was never set looks the same
  // as one set to 0. The same goes for the two times below.
  uint32_t messageID_ = 0;
  double timeEnqueued_ = 0;
  double timeSent_ = 0;
  int64_t priority_ = 0;
  uint32_t dataProtectionClass_ = 0;
  bool expectsPeerResponse_ = false;
  bool wantsAppAck_ = false;
  bool nonWaking_ = false;
  bool requireBluetooth_ = false;
  bool compressPayload_ = false;
  bool compressed_ = false;
  std::optional<std::string> peerResponseIdentifier_;
  std::optional<std::string> queueOneIdentifier_;
  // Cache for socketPairMessage(), empty until its first call and again after
  // clearSocketPairMessage(). It is shared, since a connection may hold the same object while it
  // waits to be sent.
  std::shared_ptr<HVXSocketPairMessage> underlyingSocketPairMessage_;
  // Has no plain setter: it starts false, and processAckForSocketPairMessage() is what raises it.
  bool fullyAckd_ = false;
  std::optional<HVXProtobuf> protobuf_;
  uint64_t sentMessageDataSize_ = 0;
  bool didFallback_ = false;
  std::optional<std::string> resourcePath_;
  std::optional<hvx::ValueDictionary> resourceMetadata_;
  bool manualQueueRemoval_ = false;
  bool deniedToSend_ = false;
  bool shouldEnforceRemoteTimeout_ = false;
  std::optional<std::vector<std::string>> cadenzIdentifiersOverride_;
  bool bypassCadenz_ = false;
  uint64_t minCompatibilityVersion_ = 0;
  int64_t messageType_ = 0;
};
