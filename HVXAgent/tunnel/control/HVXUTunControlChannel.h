#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CRNFullIdentity;
class CRNPublicIdentity;
class HVXEncryptionController;
class HVXMessageHashStore;

// A paired device's control channel: one TCP connection through the device's tunnel, local port
// 1024 to remote port 1024, carrying control messages framed with a 16-bit big-endian length
// (docs/formats.md, "Control channel"). It owns the socket once adopted, keeps a priority and a
// normal send queue, protects every body before framing it and unprotects every received body,
// and reports each message and each failure through the receive handler. On the transport thread,
// which never waits: a cloud-paired device's public-key protection, which the encryption
// controller does on its queue, is asked for there and its result taken back here, in order; a
// result for a socket or queue since replaced or cleared is dropped.
class HVXUTunControlChannel : public std::enable_shared_from_this<HVXUTunControlChannel> {
 public:
  using Bytes = std::vector<uint8_t>;
  // (message, reset all, decryption failed, corruption detected); the combinations are listed in
  // docs/formats.md, "Control channel".
  using ReceiveHandler = std::function<void(const std::optional<Bytes>& message, bool resetAll,
                                            bool decryptionFailed, bool corruptionDetected)>;

  // What the protection modes use; an empty member takes the daemon's shared instance.
  struct Dependencies {
    std::shared_ptr<HVXEncryptionController> encryptionController;
    std::shared_ptr<HVXMessageHashStore> hashStore;
    // This device's identity whose view of a protected body gives its replay hash.
    std::function<std::shared_ptr<CRNFullIdentity>()> hashIdentity;
    // Asks the account controller for the dependent devices again after a failed protection.
    std::function<void()> refreshDependents;
  };

  // The largest body a frame holds.
  static constexpr size_t kMaximumBodyBytes = 0xffff;
  static constexpr size_t kReadChunkBytes = 2048;
  // Errors of the protection modes (the encryption controller's own are passed through).
  static constexpr int64_t kUnprotectFailed = 200;
  static constexpr int64_t kProtectFailed = 201;
  static constexpr int64_t kProtectIdentityGone = 250;

  static std::shared_ptr<HVXUTunControlChannel> create(std::optional<std::string> deviceUniqueID, std::string cbuuid,
                                                       ReceiveHandler receiveHandler, Dependencies dependencies = {});
  ~HVXUTunControlChannel();
  HVXUTunControlChannel(const HVXUTunControlChannel&) = delete;
  HVXUTunControlChannel& operator=(const HVXUTunControlChannel&) = delete;

  // Adopts a connected (or connecting) socket; the first message goes out before anything queued.
  void useSocketWithFirstMessage(int socket, const std::optional<Bytes>& firstMessage);
  void sendMessage(const std::optional<Bytes>& message);
  void sendPriorityMessage(const std::optional<Bytes>& message);
  // Empties both byte buffers and the normal queue; the priority queue is kept.
  void clearChannel();
  // Closes the socket and drops the receive handler: no report after it.
  void invalidate();
  void encryptControlChannelForDefaultPairedDevice();
  bool isDefaultPairedDeviceStartingToEncrypt() const;
  // Whether a normal message queued now leaves protected: with protection on, the default paired
  // device's only once it encrypts (its normal messages wait for that while it pairs), another
  // device's when its unique ID is known.
  bool protectsNormalMessages() const {
    if (disableEncryption) return false;
    if (!isDefaultPairedDevice_) return deviceUniqueID_.has_value();
    return isDefaultPairedDeviceEncrypting || isDefaultPairedDevicePairedLocally || isDefaultPairedDevicePairedRemotely ||
           isDefaultPairedDeviceStartingToEncrypt();
  }
  // Replaces the two pairing identities (both null clears them).
  void setDefaultPairedDeviceIdentities(std::shared_ptr<CRNFullIdentity> localIdentity,
                                        std::shared_ptr<CRNPublicIdentity> remoteIdentity);
  void simulateDecryptionFailure();

  // OTR negotiation messages, queued on the normal queue.
  void sendOTRNegotiationMessageNegotiationCountNegotiationData(const std::string& token, uint32_t count,
                                                                const Bytes& data);
  void sendSuspendOTRNegotiationMessage(const std::string& token);
  bool processOTRNegotiationMessage(const std::optional<Bytes>& message);
  bool processSuspendOTRNegotiationMessage(const std::optional<Bytes>& message);
  // The OTR controller's negotiation of the token waits (link down) / every waiting one goes on.
  void suspendOTRNegotiation(const std::string& token);
  void resumeOTRNegotiation();

  // The socket's events (registered with the transport thread by useSocketWithFirstMessage).
  void handleReadable();
  void handleWritable();

  std::string description() const;

  const std::optional<std::string>& deviceUniqueID() const { return deviceUniqueID_; }
  void setDeviceUniqueID(std::optional<std::string> id) { deviceUniqueID_ = std::move(id); }
  const std::string& cbuuid() const { return cbuuid_; }
  bool isDefaultPairedDevice() const { return isDefaultPairedDevice_; }
  bool disableEncryption = false;
  bool isDefaultPairedDeviceEncrypting = false;
  bool isDefaultPairedDevicePairedLocally = false;
  bool isDefaultPairedDevicePairedRemotely = false;
  bool didReceiveReestablishmentRequest = false;
  double reestablishmentRequestReceiveTime = 0;
  bool checksumEnabled = false;

  // ---- tests ----
  int socketForTesting() const { return sd_; }
  size_t normalQueueCountForTesting() const { return outgoingMessages_.size(); }
  const std::deque<Bytes>& normalQueueForTesting() const { return outgoingMessages_; }
  size_t priorityQueueCountForTesting() const { return outgoingPriorityMessages_.size(); }
  bool sendSuspendedForTesting() const { return sendSuspended_; }

 private:
  HVXUTunControlChannel(std::optional<std::string> deviceUniqueID, std::string cbuuid, ReceiveHandler handler,
                        Dependencies dependencies);

  enum class Mode { disabled, defaultPairedPK, defaultPairedNone, cloudPairedPK, cloudPairedNone };
  Mode mode() const;
  static const char* modeText(Mode mode);
  std::optional<Bytes> unprotect(const Bytes& body, int64_t* error);
  std::optional<Bytes> protect(const Bytes& message, int64_t* error);
  std::optional<Bytes> verifyDefaultPairedBody(const Bytes& body, int64_t* error);
  std::shared_ptr<HVXEncryptionController> encryptionController() const;
  // The cloud-paired public-key forms: the work on the encryption queue, the result back here.
  void unprotectOnEncryptionQueue(Bytes body);
  void protectOnEncryptionQueue(bool priority, const Bytes& message);
  void takeUnprotected(std::optional<Bytes> message, int64_t error);
  // Frames the protected head message of its queue, or handles its failure.
  void takeProtected(bool priority, const std::optional<Bytes>& body, int64_t error, size_t messageSize);
  // What is being protected or unprotected elsewhere belongs to the socket and queues of now.
  void forgetWorkElsewhere();

  void checkSendNewMessage();
  void report(const std::optional<Bytes>& message, bool resetAll, bool decryptionFailed, bool corruption);
  void reportClosed();
  bool checkConnectResult();
  void closeSocket();
  void stopWatchingSocket();
  void suspendWrites();
  void resumeWrites();
  void scheduleDecryptionFailureReport();
  void scheduleProtectionFailureReset();
  std::string flagsText() const;

  std::optional<std::string> deviceUniqueID_;
  std::string cbuuid_;
  int sd_ = -1;
  bool watched_ = false;
  ReceiveHandler receiveHandler_;
  bool receiveHandlerBeingCalled_ = false;
  Bytes pendingDataReceive_;
  Bytes pendingDataSend_;
  std::deque<Bytes> outgoingMessages_;
  bool firstMessageAtHead_ = false;  // the priority queue's head is the unsent first message of the socket
  std::deque<Bytes> outgoingPriorityMessages_;
  bool sendingPriorityMessage_ = false;
  bool sendSuspended_ = false;
  bool newSocket_ = false;
  bool isDefaultPairedDevice_ = false;
  std::shared_ptr<CRNFullIdentity> localIdentity_;
  std::shared_ptr<CRNPublicIdentity> remoteIdentity_;
  int dataReceivedWithoutMessageCount_ = 0;
  Dependencies dependencies_;
  uint64_t generation_ = 0;  // bumped by forgetWorkElsewhere: results of older work are dropped
  bool protecting_ = false;  // the head message is being protected on the encryption queue
};
