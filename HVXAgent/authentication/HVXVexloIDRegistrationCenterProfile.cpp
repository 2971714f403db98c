// The account's profile requests: built with the record's credentials, sent, or parked while
// the record authenticates.
#include <memory>
#include <utility>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/RequestUserInfo.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/messages/HVXProfileGetDefaultInvitationContext.h"
#include "HVXAgent/registration/api/messages/HVXProfileLinkHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileUnlinkHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileValidateHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileValidateInvitationContext.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/push/VPSConnection.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/VZIDs.h"

namespace hvx::authentication {

namespace {

// Gives an empty string when there is no shared device object, so the validation request is still
// built, with an empty device name.
std::string deviceName() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device ? device->deviceName() : std::string();
}

// The push identity of the requests signed with it; each missing part is logged and left out.
void setPushIdentity(HVXBaseMessage& message) {
  // Without an identity the message is left as it was and the caller goes on to send or park it; a
  // missing identity does not stop a link or unlink request.
  const std::optional<VPSIdentity> identity = VPSConnection::copyIdentity();
  if (!identity) {
    QLLog(kAuthenticationLog, "  Missing push identity");
    return;
  }
  // Key and certificate are tested separately, so a message can end up with one and not the other.
  // The -1 in both warnings is a fixed number, not a status returned by a call.
  if (identity->privateKey) {
    message.setPushPrivateKey(identity->privateKey);
  } else {
    QLWarn(kAuthenticationLog, "Failed to copy private key: %d", int64_t{-1});
  }
  if (!identity->certificate.empty()) {
    message.setPushCertificate(identity->certificate);
  } else {
    QLWarn(kAuthenticationLog, "Failed to copy certificate: %d", int64_t{-1});
  }
}

// The link's proof: the vetting token of an e-mail (any handle not a phone number), the
// carrier signature (base64) of a phone number.
hvx::ValueDictionary linkAuthenticationData(const std::string& handle,
                                            const std::optional<hvx::SensitiveString>& vettingToken) {
  hvx::ValueDictionary data;
  // The type guess decides both the key and the form of the value: a phone number gives "sig" with
  // decoded bytes, anything else gives "vetting-token" with the text as it came.
  const bool phoneNumber = hvx::_VZBestGuessVZIDType(handle) == kVZIDTypePhoneNumber;
  const char* key = phoneNumber ? "sig" : "vetting-token";
  if (phoneNumber) QLWarn(kAuthenticationLog, "Trying to link phone number based ID: %@", handle);
  std::optional<hvx::Value> value;
  // Three cases leave the value unset: no token, an empty token, and a phone number signature that
  // does not decode as base64. Each of them ends in the warning below and an empty dictionary, and
  // the link request goes on with that.
  if (vettingToken && !vettingToken->empty()) {
    if (!phoneNumber) {
      value = hvx::Value(vettingToken->value());
    } else if (std::optional<std::vector<uint8_t>> signature = hvx::_PXDataFromBase64String(vettingToken->value())) {
      value = hvx::Value(hvx::Data(signature->begin(), signature->end()));
    }
  }
  if (value) {
    data.set(key, std::move(*value));
  } else {
    QLWarn(kAuthenticationLog, "Warning, missing %@ to add to %s", std::string(key), "authData");
  }
  return data;
}

}  // namespace

// ---- the public operations ----

void HVXVexloIDRegistrationCenter::queryInitialInvitationContextForRegistration(const Registration& registration) {
  platform::assertMainQueue();
  QLLog(kAuthenticationLog, "Requesting initial context for: %@", registration);
  _queryInitialInvitationContextForRegistration(registration);
}

bool HVXVexloIDRegistrationCenter::validateRegionPhoneNumberForRegistration(const std::string& regionID,
                                                                            const std::string& phoneNumber,
                                                                            const Registration& registration) {
  platform::assertMainQueue();
  QLLog(kAuthenticationLog, "Requesting region validation for: %@  number: %@, %@", regionID, phoneNumber,
        registration);
  _validateRegionIDPhoneNumberRegistration(regionID, phoneNumber, registration);
  // True does not mean that the region was accepted or even that a request went out: a null record
  // also gives true, and a request may be parked. The outcome arrives later through the region
  // validation events.
  return true;
}

bool HVXVexloIDRegistrationCenter::validateEmailForRegistration(const std::string& email,
                                                                const Registration& registration) {
  platform::assertMainQueue();
  QLLog(kAuthenticationLog, "Requesting email validation for: %@, %@", email, registration);
  if (!registration) return true;
  if (hvx::asciiLowercase(email) == hvx::asciiLowercase(kHVXServiceDefaultsSentinelAlias)) {
    // The sentinel stands for "no alias": nothing to vet, it is confirmed at once, whatever the
    // record's state, and the record is not saved.
    registration->addCandidateEmail(email);
    // Listeners hear of the confirmation before this method returns, unlike the ordinary path,
    // where the answer comes back through the message's completion block.
    handlers_.forEach("center:succeededLinkHandlesConfirmation:emailAddress:",
                      [this, &registration, &email](HVXVexloIDRegistrationCenterListener& listener) {
                        listener.centerSucceededLinkHandlesConfirmationEmailAddress(*this, registration, email);
                      });
    return true;
  }
  // From here the request is sent or parked. A later 5000 answer calls this public method again
  // with the same handle, so it has to stay callable from an answer handler on the main queue.
  _sendValidationForEmailRegistration(email, registration);
  return true;
}

bool HVXVexloIDRegistrationCenter::linkHandleVettingTokenForRegistration(
    const std::string& handle, const std::optional<hvx::SensitiveString>& vettingToken,
    const Registration& registration) {
  platform::assertMainQueue();
  QLLog(kAuthenticationLog, "Requesting handle link for: %@, %@", handle, registration);
  // Reached from three sides: a direct caller, the e-mail watcher's callback, and the link answer
  // that repeats itself after a 5000.
  _sendConfirmationForEmailVettingTokenRegistration(handle, vettingToken, registration);
  return true;
}

bool HVXVexloIDRegistrationCenter::unlinkHandleForRegistration(const std::string& handle,
                                                               const Registration& registration) {
  platform::assertMainQueue();
  QLLog(kAuthenticationLog, "Sending unlink for: %@   (%@)", handle, registration);
  _sendUnlinkForHandleRegistration(handle, registration);
  return true;
}

bool HVXVexloIDRegistrationCenter::removeEmailForRegistration(const std::string& email,
                                                              const Registration& registration) {
  platform::assertMainQueue();
  if (!registration) return true;
  registration->removeBinding(email);
  registration->removeCandidateEmail(hvx::asciiLowercase(email));
  QLLog(kAuthenticationLog, " => Resulting registration post remove: %@", registration);
  // The token alone decides here; the profile ID is not looked at, unlike in
  // _registrationNeedsAuthentication. With a token the changed record goes straight to the
  // registration step, without one it has to authenticate first.
  const std::optional<hvx::SensitiveString> token = registration->authenticationToken();
  if (token && !token->empty()) {
    QLLog(kAuthenticationLog, " => Notifying that registration is required: %@", registration);
    _notifyRegistrationRequired(registration);
  } else {
    QLLog(kAuthenticationLog, " => Authenticating registration: %@", registration);
    authenticateRegistration(registration);
  }
  return true;
}

// Closes the e-mail loop: a validation answer with vetting status 5052 starts the watcher, the
// watcher hands over the token it found here, and the token goes out as a link request. The link
// answer then raises the confirmation event.
void HVXVexloIDRegistrationCenter::centerFoundEmailVettingTokenForRegistrationInfo(
    ::HVXVexloEmailInterface&, const std::string& email, const hvx::SensitiveString& vettingToken,
    const Registration& registration) {
  platform::assertMainQueue();
  QLLog(kAuthenticationLog, "Found vetting e-mail for: %@, linking it to: %@", email, registration);
  linkHandleVettingTokenForRegistration(email, vettingToken, registration);
}

// ---- building, parking, sending ----

bool HVXVexloIDRegistrationCenter::_registrationNeedsAuthentication(const Registration& registration) {
  // A null record or one that is not of the account type counts as needing nothing, so sendOrPark
  // sends its request at once, even if it has no token.
  if (!registration || registration->registrationType() != kHVXRegistrationTypeAccount) return false;
  const std::optional<hvx::SensitiveString> token = registration->authenticationToken();
  const std::optional<std::string>& profileID = registration->profileID();
  // Token and profile ID are both required, and an empty string counts as missing. A record with a
  // token but an empty profile ID therefore still has to authenticate.
  return !token || token->empty() || !profileID || profileID->empty();
}

// Adds what the profile requests share: the credentials, the record itself and the way back to the
// answer handler. The credentials are read from the record now, before sendOrPark decides, so a
// message that gets parked was built while the token or the profile ID was still missing or empty.
// The record is dereferenced, which is why each sender returns early on null.
void HVXVexloIDRegistrationCenter::prepareProfileRequest(HVXProfileMessage& message, const Registration& registration,
                                                         ResponseProcessor processor) {
  message.setKsAuthID(neighbours_->authIDForRegistration(registration));
  message.setPushToken(registration->pushToken());
  message.setProfileID(registration->profileID());
  message.setAuthToken(registration->authenticationToken());
  // The answer handlers get the record back from this entry through recordOfRequest. Without it
  // they would return early and the answer would raise no event.
  message.setUserInfo(HVXMessageUserInfo{{kRequestInfoKey, registration}});
  // The block is stored in the message, which may outlive the center. A weak pointer keeps a
  // waiting request from holding the center alive.
  std::weak_ptr<HVXVexloIDRegistrationCenter> weak = weakSelf();
  // The block's last argument, a dictionary, is ignored: the handlers cast the sent message to its
  // own type and read the response fields from it.
  message.setCompletionBlock([weak, processor](const std::shared_ptr<HVXBaseMessage>& sent,
                                               const std::optional<HVXError>& error, int64_t resultCode,
                                               const std::optional<hvx::ValueDictionary>&) {
    // If the center is gone the answer is dropped in silence. Otherwise the locked pointer keeps
    // it alive until the handler returns. The processor is a member function pointer, so each
    // sender names the handler that matches its message type.
    if (auto self = weak.lock()) ((*self).*processor)(sent, error, resultCode);
  });
}

// Sends the request if the record has its credentials, otherwise appends it to the list under the
// given key and sees to it that an authentication is running. The key differs for each kind of
// request. The send line is logged on the direct path alone, so a parked request shows up in the
// log by its waiting line instead.
void HVXVexloIDRegistrationCenter::sendOrPark(const Request& request, const Registration& registration,
                                              const char* key, const std::string& sendLine) {
  if (_registrationNeedsAuthentication(registration)) {
    QLLog(kAuthenticationLog, "Registration needs authentication first, waiting in %@: %@", std::string(key),
          registration);
    // The list is taken into a local, extended and written back; without the write-back the new
    // request would be lost. Appending at the end keeps the requests in the order in which they
    // were made.
    RequestList list = _queueForKey(key);
    list.push_back(request);
    _setQueueForKey(std::move(list), key);
    // The request is in its list before authentication starts, so it is already there if that call
    // finishes early. The check keeps a second request from starting a second authentication: if
    // an e-mail validation and an unlink are made while the record is authenticating, both are
    // parked and neither starts another one.
    if (!_registrationIsAuthenticating(registration)) authenticateRegistrationForceNewToken(registration, false);
    return;
  }
  QLLog(kAuthenticationLog, "%@", sendLine);
  messageDelivery_->sendMessage(request);
}

void HVXVexloIDRegistrationCenter::_queryInitialInvitationContextForRegistration(const Registration& registration) {
  if (!registration) return;
  // The request has no fields of its own to fill in; what the shared preparation adds is enough.
  auto message = std::make_shared<HVXProfileGetDefaultInvitationContext>();
  prepareProfileRequest(*message, registration, &HVXVexloIDRegistrationCenter::_processDefaultInvitationContextMessage);
  sendOrPark(message, registration, kInitialContextQueue,
             "Sending initial context request for: " + registration->description());
}

void HVXVexloIDRegistrationCenter::_validateRegionIDPhoneNumberRegistration(const std::string& regionID,
                                                                            const std::string& phoneNumber,
                                                                            const Registration& registration) {
  if (!registration) return;
  auto message = std::make_shared<HVXProfileValidateInvitationContext>();
  // Region and number go in as the caller gave them, with no check here. A bad number is found by
  // the server, whose codes 5059 to 5062 are told apart in _processRegionValidationMessage.
  message->setRegionID(regionID);
  message->setBasePhoneNumber(phoneNumber);
  prepareProfileRequest(*message, registration, &HVXVexloIDRegistrationCenter::_processRegionValidationMessage);
  sendOrPark(message, registration, kProfileValidationQueue,
             "Sending region validation request: " + regionID + " number: " + phoneNumber + " (" +
                 registration->description() + ")");
}

void HVXVexloIDRegistrationCenter::_sendValidationForEmailRegistration(const std::string& email,
                                                                       const Registration& registration) {
  if (!registration) return;
  auto message = std::make_shared<HVXProfileValidateHandleMessage>();
  // The handle travels as a URI. The answer handler strips the prefix again, so events name the
  // plain handle, and a repeat after a 5000 passes that plain handle back through here.
  message->setURI(hvx::_bestGuessURI(email));
  message->setDeviceName(deviceName());
  prepareProfileRequest(*message, registration, &HVXVexloIDRegistrationCenter::_processValidateHandleRequestMessage);
  sendOrPark(message, registration, kValidationQueue,
             "Sending email validation request: " + email + " (" + registration->description() + ")");
}

void HVXVexloIDRegistrationCenter::_sendUnlinkForHandleRegistration(const std::string& handle,
                                                                    const Registration& registration) {
  if (!registration) return;
  auto message = std::make_shared<HVXProfileUnlinkHandleMessage>();
  message->setURI(hvx::_bestGuessURI(handle));
  // Unlink and link requests carry the push identity; the validation and context requests do not.
  // It is set before the request can be parked, so a parked message keeps the identity found at
  // this moment.
  setPushIdentity(*message);
  prepareProfileRequest(*message, registration, &HVXVexloIDRegistrationCenter::_processUnlinkHandleMessage);
  sendOrPark(message, registration, kUnlinkQueue,
             "Sending unlink handle request request: " + handle + "  (" + registration->description() + ")");
}

void HVXVexloIDRegistrationCenter::_sendConfirmationForEmailVettingTokenRegistration(
    const std::string& email, const std::optional<hvx::SensitiveString>& vettingToken,
    const Registration& registration) {
  if (!registration) return;
  auto message = std::make_shared<HVXProfileLinkHandleMessage>();
  message->setURI(hvx::_bestGuessURI(email));
  setPushIdentity(*message);
  // The proof is stored in the message, and _processLinkHandleMessage reads the vetting token back
  // from there when a 5000 answer makes it repeat the link.
  message->setAuthenticationData(linkAuthenticationData(email, vettingToken));
  prepareProfileRequest(*message, registration, &HVXVexloIDRegistrationCenter::_processLinkHandleMessage);
  // The token is in the request's body, never in this line.
  sendOrPark(message, registration, kConfirmQueue,
             "Sending link handle request: " + email + "  (" + registration->description() + ")");
}

}  // namespace hvx::authentication
