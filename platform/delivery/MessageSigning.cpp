/*
 * Collects the keys a message can sign with into one RequestSigners value. The three sources (push
 * identity, authenticated users, self identity) are independent: a missing one is left out and the
 * others still sign. An empty result means the request goes out unsigned, not that it failed.
 */
#include "platform/delivery/MessageSigning.h"

#include "platform/log/QLLog.h"
#include "platform/messages/PXHVXMessage.h"

namespace hvx::delivery {

std::optional<RequestSigners> requestSignersOfMessage(const HVXBaseMessage& message) {
  if (!message.wantsSignature()) return std::nullopt;
  RequestSigners signers;
  signers.pushToken = message.pushToken();
  // A certificate without its private key cannot sign, so the pair is added whole or not at all.
  if (message.pushCertificate() && message.pushPrivateKey()) {
    signers.push = RequestSigningKey{*message.pushCertificate(), message.pushPrivateKey()};
  }
  // The cast gives null for other kinds of message, which can then sign with their push identity
  // alone.
  if (const auto* signedMessage = dynamic_cast<const PXHVXMessage*>(&message)) {
    for (const PXHVXMessage::AuthUser& user : signedMessage->authUsers()) {
      signers.users.push_back(RequestUserSigner{user.userID, RequestSigningKey{user.certificate, user.privateKey}});
    }
    if (signedMessage->IDCertificate() && signedMessage->identityPrivateKey() && signedMessage->selfURI()) {
      signers.self = RequestSelfSigner{*signedMessage->selfURI(),
                                       RequestSigningKey{*signedMessage->IDCertificate(), signedMessage->identityPrivateKey()}};
    }
  }
  if (!signers.hasSigner()) {
    QLWarn(OSLogHandleForHVXCategory("PXMessageDelivery"), "Message %@ wants a signature but carries no signing key",
           message.description());
    return std::nullopt;
  }
  return signers;
}

}  // namespace hvx::delivery
