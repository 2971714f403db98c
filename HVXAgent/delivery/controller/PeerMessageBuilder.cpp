/*
 * Turns a PeerMessageRequest into a message ready to send, without sending it. The message type is
 * chosen first, then the fields are filled in, and the time limits come last, measured from the
 * `now` passed in.
 */
#include "HVXAgent/delivery/controller/PeerMessageBuilder.h"

#include <algorithm>
#include <limits>

#include "platform/foundation/HVXMessageKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"

namespace hvx::delivery {

std::shared_ptr<HVXPeerMessage> buildPeerMessage(PeerMessageRequest request, const std::string& service,
                                                 hvx::Date now, const MaxTimeoutSource& maxTimeout) {
  std::shared_ptr<HVXPeerMessage> message;
  if (request.accessToken) {
    auto accessory = HVXPeerAccessoryMessage::initWithHighPriority(request.highPriority);
    accessory->setAccessToken(request.accessToken);
    message = accessory;
  } else {
    message = HVXPeerMessage::initWithHighPriority(request.highPriority);
  }

  hvx::ValueDictionary additional = std::move(request.messageDictionary);
  // The entry becomes a property and is erased, so it does not also travel among the additional
  // entries. A value that is not a boolean counts as false.
  if (const hvx::Value* wantsStatus = additional.find(HVXWantsDeliveryStatusKey)) {
    message->setWantsDeliveryStatus(wantsStatus->as<bool>().value_or(false));
    additional.erase(HVXWantsDeliveryStatusKey);
  }
  if (!request.highPriority) message->setPriority(kNormalPushPriority);
  message->setAdditionalDictionary(std::move(additional));
  message->setSourcePeerID(request.fromID);
  if (request.toID) message->setTargetPeerID(request.toID);
  message->setMessageID(request.messageID ? *request.messageID : StringGUID());
  message->setFireAndForget(request.fireAndForget);
  message->setWantsResponse(request.wantsResponse);
  message->setTopic(request.topic);
  if (request.ackBlock) message->setDeliveryAcknowledgementBlock(std::move(request.ackBlock));

  if (request.expirationDate) {
    const double remaining = request.expirationDate->secondsSince2001 - now.secondsSince2001;
    // A date already reached sets no time-out. With 300 s left and a cap of 120 the time-out
    // becomes 120; with a cap of 600 it stays 300.
    if (remaining > std::numeric_limits<double>::epsilon()) {
      message->setTimeout(remaining);
      const uint64_t cap = maxTimeout ? maxTimeout(service).value_or(0) : 0;
      if (cap != 0) {
        message->setTimeout(std::min(remaining, static_cast<double>(cap)));
        QLLog("Server has overridden service maximum timeout: %@, capping message timeout with %@.", service,
              static_cast<int64_t>(cap));
      }
    }
    // Stands outside the check above, so a date already past also goes on the wire when remote
    // time-outs are enforced.
    if (remaining < HVXMaxMessageTimeout - 60 && request.enforceRemoteTimeouts) {
      message->setExpirationDate(request.expirationDate);
    }
  }
  return message;
}

}  // namespace hvx::delivery
