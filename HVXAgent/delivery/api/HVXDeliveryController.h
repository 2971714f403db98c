#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXRegistrationProperties.h"
#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/ValueDictionary.h"

class HVXMessage;

// The daemon's one sender of end-to-end messages to remote devices over the push connection.
// A send is queued per destination set, waits for the peer lookup of destinations without push
// tokens, is encrypted once per picked destination token and packed into numbered fan-out
// chunks; a payload too large for a chunk travels as an uploaded attachment with a small pointer
// message in its place. Sends that fail because the device is offline are parked and replayed
// 10 s after the push connection returns. Send codes: docs/formats.md, "Delivery controller".
//
// Every operation runs on the main queue, and every callback is called there.
class HVXDeliveryController : public hvx::SharedInstance<HVXDeliveryController> {
 public:
  using URIs = std::vector<std::string>;
  // (controller, destination URIs or none, response code, error or none, last call). Called one
  // or more times per send: reports with last call NO (every destination acknowledged before
  // the sending finished) may precede the one final report with last call YES. Every failure
  // report is final. The error is of HVXSendErrorDomain with the response code as its code.
  using SendCompletion =
      std::function<void(const std::shared_ptr<HVXDeliveryController>& controller, const std::optional<URIs>& uris,
                         int64_t responseCode, const std::optional<HVXError>& error, bool lastCall)>;
  // Property name -> the token IDs of the picked devices that have it.
  using PropertyMap = std::map<std::string, std::vector<std::string>>;
  // (controller, picked token IDs, token IDs skipped for their registration properties, property
  // map), once per handled send; the map only when the send has a property list.
  using WillSendBlock =
      std::function<void(const std::shared_ptr<HVXDeliveryController>& controller,
                         const std::optional<std::vector<std::string>>& picked,
                         const std::optional<std::vector<std::string>>& skipped,
                         const std::optional<PropertyMap>& propertyMap)>;
  // Called when the server acknowledges delivery to a destination.
  using AckBlock = std::function<void()>;

  virtual ~HVXDeliveryController() = default;

  // Sends `messageDictionary` (the additional wire entries, among them the command "c") and,
  // encrypted per destination token, `dataToEncrypt` from `fromID` (identity `fromIdentity`, the
  // registration certificate) to the devices of `toPeople` on `service` under `topic`.
  // `priority` 300 is high priority; a message that is not gets push priority 5 and a 1200 s
  // time-out. `expirationDate` caps the time-out (and the server bag's "service-max-timeout-"
  // + service caps it further); with `enforceRemoteTimeouts` it also goes on the wire.
  // `allowPartialSendsToSucceed` sends to the destinations that have tokens when others have
  // none; `sendOnePerToken` uses a push token at most once per send; `registrationProperties`
  // filter the devices; `fakeMessage` reports success without sending; `alwaysSkipSelf` leaves
  // the sender's own device out; `accessToken` sends to an accessory instead. Main queue only.
  virtual void
  sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
      const hvx::ValueDictionary& messageDictionary, const std::optional<std::string>& messageID,
      const std::optional<hvx::Data>& dataToEncrypt, const std::string& service, bool wantsResponse,
      const std::optional<hvx::Date>& expirationDate, bool enforceRemoteTimeouts, bool canUseLargePayload,
      bool sendOnePerToken, bool allowPartialSendsToSucceed, int64_t priority, bool fireAndForget,
      const std::string& fromID, const std::optional<hvx::Data>& fromIdentity, const std::optional<URIs>& toPeople,
      const std::optional<hvx::Data>& accessToken, const std::optional<std::string>& topic,
      const std::optional<HVXRegistrationProperties>& registrationProperties, bool fakeMessage, bool alwaysSkipSelf,
      AckBlock ackBlock, WillSendBlock willSendBlock, SendCompletion sendCompletionBlock) = 0;

  // Sends a prepared push message (a server message, or any other) on `topic`; the completion
  // gets (controller, none, 0 or 2 by the server's result, error, YES) once. Main queue only.
  virtual void sendHVXMessageServiceTopicCompletionBlock(std::shared_ptr<HVXMessage> message,
                                                         const std::optional<std::string>& service,
                                                         const std::optional<std::string>& topic,
                                                         SendCompletion completion) = 0;

  // Sends `dictionary` as a high-priority message that wants a response to the one device
  // `toToken` of `toID`. Main queue only.
  virtual void _sendErrorDictionaryOnServiceFromIDFromIdentityToIDToTokenTopicSendCompletionBlock(
      const hvx::ValueDictionary& dictionary, const std::string& service, const std::string& fromID,
      const std::optional<hvx::Data>& fromIdentity, const std::string& toID, const hvx::Data& toToken,
      const std::optional<std::string>& topic, SendCompletion sendCompletionBlock) = 0;
};
