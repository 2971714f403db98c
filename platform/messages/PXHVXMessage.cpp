/*
 * Holds the signed requests' copying, their list of signing users and the reading of the
 * response's alert.
 */
#include "platform/messages/PXHVXMessage.h"

#include "platform/messages/ResponseReader.h"

std::shared_ptr<HVXBaseMessage> PXHVXMessage::copy() const { return std::make_shared<PXHVXMessage>(*this); }

void PXHVXMessage::addAuthUserIDCertificatePrivateKeyPublicKey(std::string userID, hvx::Data certificate,
                                                               hvx::crypto::KeyRef privateKey,
                                                               hvx::crypto::KeyRef publicKey) {
  // Duplicates are not filtered: adding the same user twice leaves two entries.
  authUsers_.push_back(AuthUser{std::move(userID), std::move(certificate), std::move(privateKey), std::move(publicKey)});
}

void PXHVXMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  hvx::messages::ResponseReader reader(response, className());
  // Stored unconditionally, so it overwrites the alert of an earlier response.
  setResponseAlertInfo(reader.dictionary("alert"));
}
