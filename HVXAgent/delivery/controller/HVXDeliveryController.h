#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/delivery/controller/DeliverySendQueues.h"
#include "HVXAgent/delivery/controller/OfflineSends.h"
#include "HVXAgent/delivery/controller/PeerMessageBuilder.h"
#include "HVXAgent/delivery/controller/QueuedSend.h"
#include "platform/push/HVXPushHandlerDelegate.h"

class HVXPeerAggregateMessage;
class HVXPushHandler;
class PXMessageDelivery;
class QLMobileNetworkManager;
class QLTransferServicesController;

namespace hvx::delivery {

// One send as it goes to the peer lookup: everything a replay needs to run it again.
struct LookupSend {
  std::shared_ptr<HVXPeerMessage> message;
  std::optional<hvx::Data> dataToEncrypt;
  std::string service;
  std::string fromID;
  std::optional<hvx::Data> fromIdentity;
  std::optional<std::string> toID;
  ::HVXDeliveryController::URIs toPeople;
  bool canUseLargePayload = false;
  bool sendOnePerToken = false;
  bool allowPartialSendsToSucceed = false;
  std::optional<HVXRegistrationProperties> registrationProperties;
  bool fakeMessage = false;
  bool alwaysSkipSelf = false;
  ::HVXDeliveryController::WillSendBlock willSendBlock;
  ::HVXDeliveryController::SendCompletion completion;
};

// Every argument of the builder of a send.
struct BuildSend {
  PeerMessageRequest message;
  LookupSend send;
  std::optional<::HVXDeliveryController::URIs> toPeople;  // none: the target URI alone
};

// One destination token whose encrypted payload travels as an uploaded attachment.
struct AttachmentRequest {
  std::string guid;  // the send's message ID
  std::string service;
  std::optional<std::string> topic;
  std::optional<int64_t> originalCommand;
  hvx::ValueDictionary additionalDictionary;  // the send's entries, payload keys removed
  hvx::Data encryptedData;
  hvx::Data toToken;
  std::string toID;
  std::string fromID;
  std::optional<hvx::Data> fromIdentity;
  bool canUseLargePayload = false;
};

// The delivery controller (docs/formats.md, "Delivery controller"): send queues per destination
// set, the shared peer lookup, expiry, partial sends, offline parking and replay, and the
// single-message paths; each handled send is a FanoutSend. Main queue only.
class HVXDeliveryController : public ::HVXDeliveryController,
                              public HVXPushHandlerDelegate,
                              public std::enable_shared_from_this<HVXDeliveryController> {
 public:
  // The fast-dormancy token held while sends are queued.
  static constexpr const char* kFastDormancyToken = "HVXDeliveryManager";
  // Seconds after the push connection returns before parked sends are replayed.
  static constexpr double kOfflineReplayDelay = 10.0;

  struct Options {
    // Default: HVXPushDeliveryShared().
    std::shared_ptr<PXMessageDelivery> messageDelivery;
    // Default: the push handler of "com.vexlo.halvixd.vps".
    std::shared_ptr<HVXPushHandler> pushHandler;
    // Default: QLMobileNetworkManager::sharedInstance().
    std::shared_ptr<QLMobileNetworkManager> networkManager;
    // Default: QLTransferServicesController::sharedInstance(), asked at each upload.
    std::function<std::shared_ptr<QLTransferServicesController>()> transfers;
    // Default: the messaging bag's "service-max-timeout-" + service.
    MaxTimeoutSource maxTimeout;
    // Default: the cached preference "ForceAttachmentMessage" of "com.vexlo.hvx".
    std::function<bool()> forceAttachments;
    // Default: platform::AttachmentTemporaryFile::defaultDirectory().
    std::filesystem::path attachmentDirectory;
  };

  // Makes the controller and adds it as a listener of the push handler, on the main queue.
  static std::shared_ptr<HVXDeliveryController> create(Options options = {});
  explicit HVXDeliveryController(Options options);  // use create()
  // Gives up the fast-dormancy token and the push handler's listener.
  ~HVXDeliveryController() override;

  // ---- ::HVXDeliveryController ----
  void
  sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
      const hvx::ValueDictionary& messageDictionary, const std::optional<std::string>& messageID,
      const std::optional<hvx::Data>& dataToEncrypt, const std::string& service, bool wantsResponse,
      const std::optional<hvx::Date>& expirationDate, bool enforceRemoteTimeouts, bool canUseLargePayload,
      bool sendOnePerToken, bool allowPartialSendsToSucceed, int64_t priority, bool fireAndForget,
      const std::string& fromID, const std::optional<hvx::Data>& fromIdentity, const std::optional<URIs>& toPeople,
      const std::optional<hvx::Data>& accessToken, const std::optional<std::string>& topic,
      const std::optional<HVXRegistrationProperties>& registrationProperties, bool fakeMessage, bool alwaysSkipSelf,
      AckBlock ackBlock, WillSendBlock willSendBlock, SendCompletion sendCompletionBlock) override;
  void sendHVXMessageServiceTopicCompletionBlock(std::shared_ptr<HVXMessage> message,
                                                 const std::optional<std::string>& service,
                                                 const std::optional<std::string>& topic,
                                                 SendCompletion completion) override;
  void _sendErrorDictionaryOnServiceFromIDFromIdentityToIDToTokenTopicSendCompletionBlock(
      const hvx::ValueDictionary& dictionary, const std::string& service, const std::string& fromID,
      const std::optional<hvx::Data>& fromIdentity, const std::string& toID, const hvx::Data& toToken,
      const std::optional<std::string>& topic, SendCompletion sendCompletionBlock) override;

  // ---- HVXPushHandlerDelegate: a return of the connection replays the parked sends ----
  void handlerIsConnectedChanged(const std::shared_ptr<HVXPushHandler>& handler, bool isConnected) override;

  // ---- the steps of a send, used by the handled sends and the attachments ----
  // Builds the wire message and starts the send (an accessory's directly).
  void _sendMessageDictionary(BuildSend build);
  // The largest payload of a chunk of the record's send, and whether attachments are forced
  // for it (never for the pointer command).
  int64_t _maxPayloadSizeForMessage(const QueuedSend& record) const;
  bool _forceAttachmentForMessage(const QueuedSend& record) const;
  // Hands one chunk to the push delivery; the completion gets the mapped result once.
  void _sendPXFanoutMessage(const std::shared_ptr<HVXPeerAggregateMessage>& chunk,
                            const std::optional<URIs>& toPeople, SendCompletion completion);
  // Hands one message to the push delivery (to the device `toToken` of `toID` when given).
  void _sendPXMessage(const std::shared_ptr<HVXMessage>& message, const std::optional<std::string>& service,
                      const std::optional<std::string>& fromID, const std::optional<std::string>& toID,
                      const std::optional<hvx::Data>& toToken, const std::optional<hvx::Data>& toSessionToken,
                      const std::optional<URIs>& toPeople, const std::optional<hvx::Data>& fromIdentity,
                      SendCompletion completion);
  // Uploads one destination's encrypted payload and sends the pointer to it.
  void _sendAttachment(AttachmentRequest request, AckBlock ackBlock, SendCompletion completion);
  // Holds the fast-dormancy token while any send is queued.
  void _checkFastDormancy();
  // Drops the whole queue of (uris, service); drops the one record of `message` (that very
  // object) from it. Both log what they found and run the fast-dormancy check.
  void _emptyMessagesForURIs(const URIs& uris, const std::string& service);
  void _discardMessageForURIs(const HVXPeerMessage* message, const URIs& uris, const std::string& service);

  // ---- what tests look at ----
  const DeliverySendQueues& sendQueues() const { return queues_; }
  size_t pendingOfflineCount() const { return offline_.count(); }

 private:
  void _sendMessage(LookupSend send, std::optional<hvx::Date> firstAttemptDate);
  void _queueMessage(const LookupSend& send, const URIs& uris, const URIs& originalURIs);
  void lookupCompleted(const LookupSend& send, hvx::Date firstAttemptDate, bool success,
                       const std::optional<hvx::Value>& errors, bool offline);
  void park(const LookupSend& send, hvx::Date firstAttemptDate);
  void _handleMessagesForURIs(const URIs& uris, const URIs& originalURIs, const std::string& service);
  // Hands on only the record of `message` from the queue of (originalURIs, service): a partial
  // send must not carry along the other sends waiting there.
  void _handleMessageForURIs(const HVXPeerMessage* message, const URIs& uris, const URIs& originalURIs,
                             const std::string& service);
  void _processMessageResponse(int64_t resultCode, const std::shared_ptr<HVXMessage>& message,
                               const std::string& toURI, const std::optional<std::string>& fromURI,
                               const std::optional<std::string>& service);
  void _handleAccessoryMessage(const URIs& destinations, const std::shared_ptr<HVXPeerMessage>& message,
                               const std::string& service, const std::string& fromID,
                               const std::optional<hvx::Data>& fromIdentity, SendCompletion completion);
  void replayOfflineSends();
  bool isPushConnected() const;

  Options options_;
  DeliverySendQueues queues_;
  OfflineSends offline_;
};

}  // namespace hvx::delivery
