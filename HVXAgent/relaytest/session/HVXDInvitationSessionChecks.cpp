// The checks an invitation session runs before it sends a message of the protocol.
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/HVXCallerID.h"
#include "platform/strings/VZIDs.h"

namespace hvx::relaytest {

namespace {

// Decides whether a message of the invitation protocol may be sent. Each check returns true to let
// the message pass, or logs a warning and returns false; it neither changes the session nor
// reports the failure in another way, so the caller must act on the result. The checks share one
// parameter list, though most of them use little of it. relayControlChecksPass joins them for
// relay control messages and stops at the first that fails.
const hvx::LogHandle kInvitationChecksLog = hvx::LogHandle(hvx::LogFamily::HVX, "Invitation");
// The registration and conference ID checks warn here as well as in the invitation log; the other
// checks use the invitation log alone.
const hvx::LogHandle kInvitationChecksDeliveryLog = hvx::LogHandle(hvx::LogFamily::HVX, "PXMessageDelivery");

}  // namespace

bool HVXDInvitationSession::_checkRegistrationAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
    int64_t, int32_t, const std::string&, const std::string&, const Properties&) const {
  if (isDeviceRegistered()) return true;
  QLWarn(kInvitationChecksDeliveryLog, "The device is not registered, failing this message");
  QLWarn(kInvitationChecksLog, "Device is not registered, failing");
  return false;
}

bool HVXDInvitationSession::_checkConferenceIDAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(
    int64_t, int32_t, const std::string& conferenceID, const std::string&, const Properties&) const {
  // Searching backwards from position 0 can only match at the start, so this is a case-sensitive
  // prefix test. "ConferenceID:42" is refused, while "42", an empty ID and "x ConferenceID:42"
  // pass.
  if (conferenceID.rfind("ConferenceID:", 0) != 0) return true;
  const std::string logged = HVXInvitationConferenceLogDescription(conferenceID);
  QLWarn(kInvitationChecksDeliveryLog, "This conference ID (%@) is bogus, failing this message", logged);
  QLWarn(kInvitationChecksLog, "Conference ID is bogus: %@", logged);
  return false;
}

// The answer depends on allowedAsChild alone; no argument is consulted.
bool HVXDInvitationSession::_checkManagedProfileAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
    int64_t, int32_t, const std::string&, const std::string&, const Properties&) const {
  if (allowedAsChild()) return true;
  QLWarn(kInvitationChecksLog, "The device has a managed profile, not allowed");
  return false;
}

bool HVXDInvitationSession::_checkAliasInfoAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(
    int64_t, int32_t callType, const std::string&, const std::string&, const Properties&) const {
  std::shared_ptr<HVXDAccount> found = hvxAccountForCallType(callType);
  // Only accounts of type 1 need alias info. A call type with no account, or with an account of
  // another type, passes here without any further look.
  if (!found || found->accountType() != 1) return true;
  std::shared_ptr<HVXVexloRegistration> registration = found->primaryRegistration();
  // No registration, or one without URIs, gives an empty list instead of a failure; the caller ID
  // is then chosen without aliases.
  const std::vector<std::string> uris =
      registration && registration->uris() ? *registration->uris() : std::vector<std::string>{};
  std::vector<std::string> aliases;
  // One alias per URI, in the same order, without the ID prefix.
  for (const std::string& uri : uris) aliases.push_back(hvx::_stripVZIDPrefix(uri));
  // Kept as a local because displayText points into it until the caller ID has been chosen.
  const hvx::ValueDictionary info = found->accountInfo();
  const hvx::Value* displayName = info.find(kHVXServiceDefaultsDisplayNameKey);
  const std::string* displayText = displayName ? displayName->stringValue() : nullptr;
  std::shared_ptr<HVXDService> service = found->service();
  // The display name is passed only if it is a string, and the preference for phone numbers is
  // false when the account has no service.
  const std::optional<std::string> callerID =
      HVXCopyCallerID(displayText ? std::optional<std::string>(*displayText) : std::nullopt, aliases, std::nullopt,
                      false, service && HVXPrefersPhoneNumbersForServiceIdentifier(service->identifier()));
  // The chosen ID has no prefix, so its type is guessed from its form to build the URI. With no
  // caller ID the URI stays empty, which makes the test below fail.
  const std::string callerURI =
      callerID ? hvx::_URIFromVZIDType(*callerID, hvx::_VZBestGuessVZIDType(*callerID)) : std::string();
  QLLog(kInvitationChecksLog, "Choosing callerID %@ callerURI %@ from aliases %@",
        QLTruncatedLoggingStringForString(callerID.value_or("")), QLTruncatedLoggingStringForString(callerURI),
        std::to_string(aliases.size()) + " aliases");
  const std::optional<hvx::Data> cert = callerCertForCallType(callType);
  // Both parts are needed: a URI with a missing or zero-length certificate fails, and so does a
  // certificate without a URI.
  if (!callerURI.empty() && cert && !cert->empty()) return true;
  QLWarn(kInvitationChecksLog,
         "This conference invitation has bogus alias info! (callerURI: %@  Cert: %@  callerID: %@  bindings: %@)",
         QLTruncatedLoggingStringForString(callerURI), cert ? std::to_string(cert->size()) + " bytes" : "none",
         QLTruncatedLoggingStringForString(callerID.value_or("")), std::to_string(uris.size()) + " URIs");
  return false;
}

bool HVXDInvitationSession::_checkForBadPeerIDWithActionCallTypeConferenceIDWithPersonPropertiesPeerID(
    int64_t, int32_t, const std::string&, const std::string& person, const Properties&,
    const std::optional<std::string>& peerID) const {
  // A peer ID that is absent, empty or nothing but a prefix is refused, since stripping leaves no
  // text to address.
  if (peerID && !hvx::_stripVZIDPrefix(*peerID).empty()) return true;
  QLWarn(kInvitationChecksLog, "Bad peer ID supplied for person ID: %@", QLTruncatedLoggingStringForString(person));
  // Looked up only for the log line and without effect on the result. A null pointer is logged as
  // 0 accounts.
  HVXConferencePeerMaps* maps = conferencePeerMaps();
  QLWarn(kInvitationChecksLog, "Conference Map: %@",
         std::to_string(maps ? maps->conferenceMaps().size() : 0) + " accounts");
  return false;
}

// Runs the registration, managed profile, alias and peer ID checks in that order, then the
// conference ID check if it is needed. The alias check does the most work, so the two simple
// device checks come before it.
bool HVXDInvitationSession::relayControlChecksPassActionCallTypeConferenceIDWithPersonPropertiesPeerID(
    int64_t action, int32_t callType, const std::string& conferenceID, const std::string& person,
    const Properties& properties, const std::optional<std::string>& peerID) const {
  // Evaluation stops at the first false, so a refused message logs the warnings of one check only.
  // The last pair is an "or": a conference with a mapped session token skips the ID check.
  // "ConferenceID:42" therefore passes with a token and fails without one, while "42" passes
  // either way.
  return _checkRegistrationAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(action, callType,
                                                                                            conferenceID, person,
                                                                                            properties) &&
         _checkManagedProfileAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(action, callType,
                                                                                              conferenceID, person,
                                                                                              properties) &&
         _checkAliasInfoAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(action, callType,
                                                                                             conferenceID, person,
                                                                                             properties) &&
         _checkForBadPeerIDWithActionCallTypeConferenceIDWithPersonPropertiesPeerID(action, callType, conferenceID,
                                                                                    person, properties, peerID) &&
         (_mappedSessionTokenForConferenceID(conferenceID) ||
          _checkConferenceIDAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(
              action, callType, conferenceID, person, properties));
}

}  // namespace hvx::relaytest
