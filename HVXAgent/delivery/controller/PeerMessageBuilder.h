#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/delivery/messages/HVXPeerMessage.h"
#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::delivery {

// What a send's wire message is made of.
struct PeerMessageRequest {
  hvx::ValueDictionary messageDictionary;  // the additional wire entries
  std::optional<std::string> messageID;    // none: a fresh GUID
  bool highPriority = false;
  bool fireAndForget = false;
  bool wantsResponse = false;
  std::optional<hvx::Date> expirationDate;
  bool enforceRemoteTimeouts = false;
  std::string fromID;
  std::optional<std::string> toID;
  std::optional<hvx::Data> accessToken;  // set: an accessory message
  std::optional<std::string> topic;
  HVXMessageDeliveryAcknowledgementBlock ackBlock;
};

// The server bag's cap of a service's time-outs ("service-max-timeout-" + service), in seconds;
// none or 0: no cap.
using MaxTimeoutSource = std::function<std::optional<uint64_t>(const std::string& service)>;

// The push priority of a message that is not high priority.
inline constexpr int64_t kNormalPushPriority = 5;

// Builds the wire message of a send: an accessory message with an access token, else a peer
// message; the "D" entry of the dictionary becomes its wants-delivery-status; priority 5 unless
// high priority. With an expiration date `now` .. date caps the time-out, and the bag's cap of
// the service caps it further; with enforce-remote-timeouts a date nearer than
// HVXMaxMessageTimeout less 60 s goes on the wire. Main queue.
std::shared_ptr<HVXPeerMessage> buildPeerMessage(PeerMessageRequest request, const std::string& service,
                                                 hvx::Date now, const MaxTimeoutSource& maxTimeout);

}  // namespace hvx::delivery
