#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/HVXError.h"
#include "platform/value/Value.h"

class HVXInvitationPushHandler;

// The eight commands of the invitation push protocol, by their "c" number.
enum class HVXInvitationPushCommand : int {
  initiate = 1,
  accept = 2,
  reject = 3,
  cancel = 4,
  relayInitiate = 5,
  relayUpdate = 6,
  relayCancel = 7,
  sendMessage = 8,
};

// A decoded push field. Byte fields hold bytes when the sender put bytes or base64 text there,
// and whatever the sender put otherwise (read them with hvx::relaytest::invitationBytes, which
// takes any other kind as absent); as-received fields hold the value unchanged. None when missing.
using HVXInvitationField = std::optional<hvx::Value>;

// The arguments of each listener operation, in the operation's order after the handler.
struct HVXInvitationInitiateArguments {
  HVXInvitationField sessionToken;  // "s"
  std::string topic;
  HVXInvitationField myID, peerID, peerDisplayID, peerCN;  // "i", "I", "W", "J"
  HVXInvitationField peerPushToken;                        // "P"
  int32_t peerNATType = 0;                                 // "N"
  HVXInvitationField peerBlob, peerNatIP;                  // "B", "A"
  HVXInvitationField clientInfo, serviceData;              // "x", "d"
};

struct HVXInvitationAcceptArguments {
  HVXInvitationField sessionToken;
  std::string topic;
  HVXInvitationField peerID, peerCN, peerPushToken;  // "I", "J", "P"
  int32_t peerNATType = 0;                           // "N"
  HVXInvitationField peerBlob, peerNatIP;            // "B", "A"
  int32_t relayType = 0;                             // "t"
  HVXInvitationField relayConnectionID, relayTransactionIDAlloc, relayTokenAllocReq, myRelayIP;  // "k", "q", "r", "h"
  int32_t myRelayPort = 0;                                                                       // "o"
  HVXInvitationField peerRelayIP;                                                                // "H"
  int32_t peerRelayPort = 0;                                                                     // "O"
  HVXInvitationField clientInfo, serviceData;
};

struct HVXInvitationRejectArguments {
  HVXInvitationField sessionToken;
  std::string topic;
  HVXInvitationField peerID, peerPushToken;  // "I", "P"
  int32_t reason = 0;                        // "y"
  HVXInvitationField clientInfo, serviceData;
};

struct HVXInvitationCancelArguments {
  HVXInvitationField sessionToken;
  std::string topic;
  HVXInvitationField peerID;  // "I"
  int32_t reason = 0;         // "y"
  HVXInvitationField clientInfo, serviceData;
};

struct HVXInvitationRelayInitiateArguments {
  HVXInvitationField sessionToken;
  std::string topic;
  HVXInvitationField peerID, peerPushToken;  // "I", "P"
  int32_t relayType = 0;                     // "t"
  HVXInvitationField relayConnectionID, relayTransactionIDAlloc, relayTokenAllocReq, myRelayIP;  // "k", "q", "r", "h"
  int32_t myRelayPort = 0;                                                                       // "o"
  HVXInvitationField peerRelayIP;                                                                // "H"
  int32_t peerRelayPort = 0;                                                                     // "O"
  HVXInvitationField clientInfo, serviceData;
};

struct HVXInvitationRelayUpdateArguments {
  HVXInvitationField sessionToken;
  std::string topic;
  HVXInvitationField peerID, peerPushToken;  // "I", "P"
  int32_t relayType = 0;                     // "t"
  HVXInvitationField relayConnectionID, relayTransactionIDChannelBind, relayTokenChannelBind;  // "k", "q", "r"
  HVXInvitationField relayBlob, peerRelayNATIP;                                               // "L", "U"
  int32_t peerRelayNATPort = 0;                                                               // "V"
  HVXInvitationField clientInfo, serviceData;
};

// Note the order: the token ("r") before the connection ID ("k") and the transaction ID ("q"),
// and the reason as received, after the relay addresses.
struct HVXInvitationRelayCancelArguments {
  HVXInvitationField sessionToken;
  std::string topic;
  HVXInvitationField peerID;  // "I"
  int32_t relayType = 0;      // "t"
  HVXInvitationField relayTokenAllocReq, relayConnectionID, relayTransactionIDAlloc, myRelayIP;  // "r", "k", "q", "h"
  int32_t myRelayPort = 0;                                                                       // "o"
  HVXInvitationField peerRelayIP;                                                                // "H"
  int32_t peerRelayPort = 0;                                                                     // "O"
  HVXInvitationField reason;                                                                     // "y"
  HVXInvitationField clientInfo, serviceData;
};

struct HVXInvitationSendMessageArguments {
  HVXInvitationField sessionToken;
  std::string topic;
  HVXInvitationField peerID;  // "I"
  int32_t messageType = 0;    // "y"
  HVXInvitationField clientInfo, serviceData;
};

// A listener of the invitation push handler: it gets only the operations it says it implements
// (implementsInvitationPushCommand). An operation that fails returns its error; the handler logs
// it and serves the next listener. Called on the main queue.
class HVXInvitationPushHandlerListener {
 public:
  using Handler = std::shared_ptr<HVXInvitationPushHandler>;
  using Result = std::optional<HVXError>;

  virtual ~HVXInvitationPushHandlerListener() = default;

  virtual bool implementsInvitationPushCommand(HVXInvitationPushCommand command) const = 0;

  virtual Result handlerSessionInitated(const Handler&, const HVXInvitationInitiateArguments&) = 0;
  virtual Result handlerSessionAccepted(const Handler&, const HVXInvitationAcceptArguments&) = 0;
  virtual Result handlerSessionRejected(const Handler&, const HVXInvitationRejectArguments&) = 0;
  virtual Result handlerIncomingMessage(const Handler&, const HVXInvitationSendMessageArguments&) = 0;
  virtual Result handlerSessionCancelled(const Handler&, const HVXInvitationCancelArguments&) = 0;
  virtual Result handlerRelayInitiated(const Handler&, const HVXInvitationRelayInitiateArguments&) = 0;
  virtual Result handlerRelayUpdated(const Handler&, const HVXInvitationRelayUpdateArguments&) = 0;
  virtual Result handlerRelayCancelled(const Handler&, const HVXInvitationRelayCancelArguments&) = 0;
};
