/*
 * Connects the authentication code to the registration utilities and profile messages without
 * showing it their concrete types. A message is made here, handed out as an HVXBaseMessage, and
 * given back later so that its answer can be read or its credentials set. Each of those two calls
 * finds the concrete type again with a dynamic cast. The adapter itself keeps no state.
 */
#include "HVXAgent/entry/AuthenticationNeighboursAdapter.h"

#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/messages/HVXProfileAuthenticationMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileMessage.h"

namespace hvx::entry {

std::optional<std::string> AuthenticationNeighboursAdapter::authIDForRegistration(const Registration& registration) {
  return HVXRegistrationCopyAuthID(registration);
}

void AuthenticationNeighboursAdapter::clearAuthenticationToken(const Registration& registration) {
  HVXRegistrationClearAuthenticationToken(registration);
}

std::shared_ptr<HVXBaseMessage> AuthenticationNeighboursAdapter::makeProfileAuthenticationMessage(
    const std::string& username, const hvx::SensitiveString& password) {
  auto message = std::make_shared<HVXProfileAuthenticationMessage>();
  message->setUsername(username);
  message->setPassword(password);
  return message;
}

hvx::authentication::ProfileAuthenticationAnswer AuthenticationNeighboursAdapter::profileAuthenticationAnswer(
    const HVXBaseMessage& message) {
  hvx::authentication::ProfileAuthenticationAnswer answer;
  // The pointer form of the cast gives null for another kind of message instead of throwing. The
  // answer then goes back with its fields as they were constructed.
  if (const auto* authentication = dynamic_cast<const HVXProfileAuthenticationMessage*>(&message)) {
    answer.profileID = authentication->responseProfileID();
    answer.token = authentication->responseAuthorizationToken();
    answer.selfHandle = authentication->responseSelfHandle();
  }
  return answer;
}

void AuthenticationNeighboursAdapter::setProfileCredentials(HVXBaseMessage& message,
                                                            const std::optional<std::string>& profileID,
                                                            const std::optional<hvx::SensitiveString>& token) {
  // The cast is to the base HVXProfileMessage, so a message of a class derived from it gets the
  // credentials too. Another kind of message is left unchanged, and the caller is not told.
  if (auto* profile = dynamic_cast<HVXProfileMessage*>(&message)) {
    profile->setProfileID(profileID);
    profile->setAuthToken(token);
  }
}

}  // namespace hvx::entry
