/*
 * Creates a session from an account, its destinations and an options dictionary, gives it the
 * policy of the account's service, and answers who may speak for the peer. Creation runs in a
 * fixed order: identity and options first, then the service policy that reads them, then the steps
 * that depend on the policy, such as the legacy connection, the logging flags and the invitation
 * timer. The token and sender checks all read the destination list filled at creation. Two ways
 * out live here as well, the destructor and a quiet end that tells no client, and both run the
 * same connection clean-up.
 */
#include "HVXAgent/sessions/session/HVXDSession.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/sessions/session/SessionOptionReads.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/guid/StringGUID.h"
#include "platform/instances/Instances.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/DGXSessionLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/HVXCallerID.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Clock.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/TokenURIs.h"
#include "platform/strings/VZIDs.h"

namespace hvx::sessions {

namespace {

constexpr std::string_view kSessionPhoneVelithService = "com.vexlo.private.ferrix.phonevelith";
constexpr std::string_view kSessionScreenSharingService = "com.vexlo.private.ferrix.screensharing";
constexpr std::string_view kSessionCallingAudioService = "com.vexlo.private.ferrix.pellux.audio";
constexpr std::string_view kSessionCallingVideoService = "com.vexlo.private.ferrix.pellux.video";
constexpr std::string_view kSessionStreamService = "com.vexlo.private.ferrix.tamrix.stream";
constexpr std::string_view kSessionGuardLensService = "com.vexlo.private.ferrix.guardlens";
constexpr std::string_view kSessionComponent = "HVXDSession";

// 8-4-4-4-12 hexadecimal digits.
bool sessionLooksLikeUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The groups of 8-4-4-4-12 put the dashes at 8, 8+1+4 = 13, 18 and 23, so 32 digits and 4
    // dashes make the 36 characters tested above.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because isxdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool sessionDaemonBool(std::string_view key) { return QLGetDomainBoolForKey(platform::kDaemonPreferencesDomain, key); }

}  // namespace

std::shared_ptr<HVXDSession> HVXDSession::initWithAccountDestinationsOptions(const std::string& accountID,
                                                                           const Destinations& destinations,
                                                                           const hvx::ValueDictionary& options) {
  // Set-up happens on an object already owned by a shared_ptr, not in the constructor, so
  // shared_from_this works in the steps below.
  auto session = std::make_shared<HVXDSession>();
  hvx::logDefault(kSessionLog, "*** options : %@", hvx::Value(options));
  session->isInitiator_ = sessionBoolOption(options, HVXSessionIsInitiatorKey, true);
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  // An unknown account is no error: account and service stay null, the service name and fromID_
  // stay empty, and the policy step gets an empty identifier, which matches none of the special
  // services.
  std::shared_ptr<HVXDAccount> account = registry ? registry->accountWithUniqueID(accountID) : nullptr;
  std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
  if (service) session->serviceName_ = service->displayName().value_or(service->identifier());

  session->uniqueID_ = sessionStringOption(options, HVXSessionUniqueIDKey).value_or(StringGUID());
  session->qmtUniqueId_ = StringGUID();
  session->qmtStartTimestamp_ = platform::Clock::now();
  session->participantID_ = StringGUID();
  session->accountID_ = accountID;
  // Keeps the first of each repeat and the order given: {a, b, a} becomes {a, b}. The comparison
  // is exact, so two spellings that differ in case both stay.
  for (const std::string& destination : destinations) {
    if (std::find(session->destinations_.begin(), session->destinations_.end(), destination) ==
        session->destinations_.end())
      session->destinations_.push_back(destination);
  }
  // Without a version from the peer, this side's own protocol version is assumed.
  const std::optional<int64_t> peerVersion = sessionIntegerOption(options, HVXSessionPeerProtocolVersionKey);
  session->peerProtocolVersion_ =
      peerVersion ? static_cast<uint32_t>(*peerVersion) : HVXSessionProtocolVersionNumber();
  session->applyOptions(options);

  // These preferences are read at creation, before the service policy. The policy can switch
  // direct TX on over a false preference but never switches it off.
  session->useTXDirectly_ = sessionDaemonBool("SessionUseTXDirectly");
  session->verboseFunctionalLogging_ = sessionDaemonBool("SessionFunctionalLogging");
  session->verbosePerformanceLogging_ = sessionDaemonBool("SessionPerformanceLogging");

  if (account) {
    std::optional<std::string> handle = account->ksHandle();
    if (handle) handle = hvx::_stripVZIDPrefix(*handle);
    session->fromID_ = HVXCopyCallerID(account->displayName(), account->aliasStrings(), handle,
                                       service && service->shouldRegisterUsingKSHandle(),
                                       service && HVXPrefersPhoneNumbersForServiceIdentifier(service->identifier()))
                           .value_or(std::string());
  }

  const std::optional<int64_t> hint = sessionIntegerOption(options, HVXSessionConnectionCountHintKey);
  // The default goes in first and only a hint from 1 to 8 replaces it: 5 gives 5, while 0, -3 or
  // no hint gives 2 silently, and 9 gives 2 with the warning.
  session->connectionCountHint_ = kDefaultConnectionCountHint;
  if (hint && *hint > 0 && static_cast<uint64_t>(*hint) <= kMaxConnectionCountHint) {
    session->connectionCountHint_ = static_cast<uint64_t>(*hint);
  } else if (hint && *hint > 0) {
    hvx::logWarning(kSessionLog, "Connection count hint %@ above %@, taken as absent", hvx::Value(*hint),
                    hvx::Value(kMaxConnectionCountHint));
  }
  // Must follow the hint, since the phone-Velith policy overwrites it, and must follow the
  // options, destinations and unique ID, which the policy reads. It must come before everything
  // below that uses isLegacy_ or inviteTimeout_.
  session->applyServicePolicy(service ? service->identifier() : std::string());
  if (session->isLegacy_) session->createLegacyConnection();

  session->remoteBlob_.reset();
  session->transportType_ = sessionIntegerOption(options, HVXSessionTransportTypeKey).value_or(0);
  session->reason_ = 0;

  // The logging flags depend on isLegacy_, so the logging session cannot begin before the policy
  // has run. The destructor holds the matching end call.
  DGXSessionBeginSession(session->serviceName_, kSessionComponent, session->isInitiator_ ? 4 : 8,
                         session->_loggingFlags());
  // There is no conferencing push environment on this system.
  DGXSessionLogWithLevel(session->serviceName_, kSessionComponent, 0, "Could not create VPS Connection for session");
  hvx::logDefault(kSessionLog, "Created session (%@) %@ with destinations %@",
                  session->isInitiator_ ? "outgoing" : "incoming", session->uniqueID_,
                  QLLoggingStringForArray(session->destinations_));
  // Only an incoming session starts its invitation deadline at creation. Its receive time is taken
  // from the monotonic clock, unlike qmtStartTimestamp_, so it must not be compared with that
  // date.
  if (session->isInitiator_) {
    session->state_ = kStateNewOutgoing;
  } else {
    session->state_ = kStateNewIncoming;
    session->inviteRecvTime_ = platform::Clock::monotonicNow();
    session->_setInvitationTimeoutTimer();
  }
  if (std::shared_ptr<::HVXDSessionController> controller = hvx::Instances::existingInstance<::HVXDSessionController>())
    controller->updateCriticalReliabilityState();
  session->socketDescriptor_ = -1;
  session->linkProtocol_ = 2;
  if (std::optional<hvx::Value> linkProtocol =
          QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, "TrexaLinkProtocol")) {
    // A preference that is present but not a string is passed on as absent; with no preference at
    // all, the 2 set above stands.
    const std::string* text = linkProtocol->stringValue();
    session->_setLinkProtocol(text ? std::optional<std::string>(*text) : std::nullopt);
  }
  session->submitQMTMetricsForHVXSessionStarted();
  return session;
}

void HVXDSession::applyOptions(const hvx::ValueDictionary& options) {
  enableSKE_ = sessionBoolOption(options, HVXSessionWaitForPreConnectionDataKey);
  disallowCellularInterface_ = sessionBoolOption(options, HVXSessionDisallowCellularInterfaceKey);
  disallowWifiInterface_ = sessionBoolOption(options, HVXSessionDisallowWifiInterfaceKey);
  preferredAddressFamily_ =
      static_cast<uint32_t>(sessionIntegerOption(options, HVXSessionPreferredAddressFamilyKey).value_or(0));
  preferCellularForCallSetup_ = sessionBoolOption(options, HVXSessionPreferCellularForCallSetupKey);
  disableEncryption_ = sessionBoolOption(options, HVXSessionDisableEncryptionKey);
  enableSingleChannelDirectMode_ = sessionBoolOption(options, HVXSessionSingleChannelDirectModeKey);
  alwaysSkipSelf_ = sessionBoolOption(options, HVXSessionAlwaysSkipSelfKey);
  useStunMICheck_ = sessionBoolOption(options, HVXSessionUseStunMessageIntegrityKey);
  useSecureTXControlMessage_ = sessionBoolOption(options, HVXSessionUseSecureTXControlMessageKey);
  std::optional<std::string> uuid = sessionStringOption(options, HVXSessionClientUUIDKey);
  // Text that is not in UUID form is dropped without a log line, and clientUUID_ stays unset.
  if (uuid && sessionLooksLikeUUID(*uuid)) clientUUID_ = uuid;
}

// Works in two stages: the Trexa choice with its connection time-out, then the session kind.
// Phone-Velith and screen sharing are matched ignoring ASCII case, the other services exactly; an
// identifier that matches none keeps kClientTypeOther.
void HVXDSession::applyServicePolicy(const std::string& serviceIdentifier) {
  if (hvx::asciiEqualIgnoringCase(serviceIdentifier, kSessionPhoneVelithService)) {
    enableTrexa_ = false;
    connectionTimeout_ = 5;
    // Replaces whatever hint the options gave. A count of 1 means the main socket and 1 - 1 = 0
    // extra ones.
    connectionCountHint_ = 1;
    clientType_ = kClientTypePhoneVelith;
    hvx::logDefault(kSessionLog, "Trexa is disabled for service: %@, session: %@.", serviceIdentifier, uniqueID_);
  } else {
    enableTrexa_ = true;
    connectionTimeout_ = 30;
    hvx::logDefault(kSessionLog, "Trexa is enabled for service: %@, session: %@.", serviceIdentifier, uniqueID_);
  }
  if (hvx::asciiEqualIgnoringCase(serviceIdentifier, kSessionScreenSharingService)) {
    isLegacy_ = true;
    inviteTimeout_ = 30;
    // A legacy session leaves here, so it gets no client type of its own, no direct TX from the
    // single-channel option and no UDP global link. Its endSessionTimeout_ stays 0, which fits a
    // session that ends at once instead of waiting for that timer.
    return;
  }
  isLegacy_ = false;
  if (serviceIdentifier == kSessionCallingAudioService || serviceIdentifier == kSessionCallingVideoService) {
    clientType_ = kClientTypeCalling;
    useTXDirectly_ = true;
    shouldAssertRealTimeMode_ = true;
  } else if (serviceIdentifier == kSessionStreamService) {
    clientType_ = kClientTypeStream;
  } else if (serviceIdentifier == kSessionGuardLensService) {
    clientType_ = kClientTypeGuardLens;
  }
  // The option gives any non-legacy service the same direct TX and real-time mode as calling, but
  // leaves the client type alone.
  if (enableSingleChannelDirectMode_) {
    useTXDirectly_ = true;
    shouldAssertRealTimeMode_ = true;
    hvx::logDefault(kSessionLog, "use TX directly for %@.", serviceIdentifier);
  }
  // One destination besides the default paired device is enough. An empty list gives false, so no
  // link is started for it.
  const bool hasOtherDestination =
      std::any_of(destinations_.begin(), destinations_.end(),
                  [this](const std::string& destination) { return !_destinationIsDefaultPairedDevice(destination); });
  // enableTrexa_ is false only for phone-Velith at this point, so only that service starts the
  // link here.
  if (hasOtherDestination && !enableTrexa_) {
    if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance()) {
      tunnel->startUDPGlobalLinkForDevice(uniqueID_);
      // Set only when a tunnel controller was there to take the request, so that _endQuietly stops
      // just what was started.
      startedUDPGlobalLink_ = true;
    }
  }
  inviteTimeout_ = 30;
  endSessionTimeout_ = 2;
}

// The last shared_ptr is gone by now, so shared_from_this would throw; nothing called from here
// may rely on it.
HVXDSession::~HVXDSession() {
  // Critical reliability is recomputed by the controller after it removed the session, never here.
  std::fill(keyMaterial_.begin(), keyMaterial_.end(), 0);
  DGXSessionLogWithLevel(serviceName_, kSessionComponent, 0, "Destroyed session %@", uniqueID_);
  DGXSessionEndSession(serviceName_, kSessionComponent);
  _resetPreferences(serviceName_);
  // Marked ended before the clean-up, so code reached from it sees a finished session.
  state_ = kStateEnded;
  _cleanupSessionConnection();
  _checkAndUnassertRealTimeMode();
}

std::string HVXDSession::description() const {
  // Room for a 64-bit pointer as text: "0x", 16 digits and the terminator take 19 bytes.
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return hvx::formatLog("<%@> - uniqueID: %@   accountID: %@   service: %@   destinations: %@   transportType: %@",
                        std::string(address), uniqueID_, accountID_, serviceName_, destinations_,
                        transportType_ == 1 ? "Reliable" : "Unreliable");
}

// The first destination in list order that carries a non-empty token wins; destinations without
// one, such as plain device IDs, are passed over.
std::optional<hvx::Data> HVXDSession::_acceptedDeviceToken() const {
  DGXSessionLogWithLevel(serviceName_, kSessionComponent, 0, "Looking for device token in: %@", destinations_);
  for (const std::string& destination : destinations_) {
    std::optional<std::vector<uint8_t>> token;
    // Only the token written through the pointer matters here; the stripped URI that the call
    // returns is ignored.
    hvx::_stripPotentialTokenURIWithToken(destination, &token);
    DGXSessionLogWithLevel(serviceName_, kSessionComponent, 0, "  => Push token: %@",
                           QLTruncatedLoggingStringForString(destination));
    if (token && !token->empty()) return *token;
  }
  DGXSessionLogWithLevel(serviceName_, kSessionComponent, 0, "  => No token found");
  return std::nullopt;
}

// Goes on past a token the registry cannot map to a device, unlike _acceptedDeviceToken. With
// tokens A (unknown) and B (device X) this returns X while the other returns A, so the two results
// need not belong to the same destination.
std::optional<std::string> HVXDSession::_acceptedDeviceUniqueID() const {
  DGXSessionLogWithLevel(serviceName_, kSessionComponent, 0, "Looking for device unique ID in: %@", destinations_);
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  for (const std::string& destination : destinations_) {
    std::optional<std::vector<uint8_t>> token;
    hvx::_stripPotentialTokenURIWithToken(destination, &token);
    DGXSessionLogWithLevel(serviceName_, kSessionComponent, 0, "  => Push token: %@",
                           QLTruncatedLoggingStringForString(destination));
    // Without a registry every destination is still logged but skipped, and the result is none.
    if (!token || token->empty() || !registry) continue;
    std::optional<std::string> deviceID = registry->deviceIDForPushToken(*token);
    if (deviceID && !deviceID->empty()) {
      DGXSessionLogWithLevel(serviceName_, kSessionComponent, 0, "    => Found unique ID: %@", *deviceID);
      return deviceID;
    }
  }
  DGXSessionLogWithLevel(serviceName_, kSessionComponent, 0, "  => No unique ID found");
  return std::nullopt;
}

bool HVXDSession::_isValidDestination(const std::string& senderID) const {
  // The placeholder passes whatever the destinations are. How the command arrived is not looked at
  // here; _isValidSender is the check that takes that flag.
  if (hvx::asciiEqualIgnoringCase(senderID, HVXDefaultPairedDevice)) return true;
  // A device ID is settled by this comparison alone and never falls through to the token match
  // below.
  if (hvx::asciiHasPrefixIgnoringCase(senderID, "device:")) {
    return std::any_of(destinations_.begin(), destinations_.end(), [&senderID](const std::string& destination) {
      return hvx::asciiEqualIgnoringCase(destination, senderID);
    });
  }
  std::optional<std::vector<uint8_t>> senderToken;
  hvx::_stripPotentialTokenURIWithToken(senderID, &senderToken);
  // Refuses a sender without a token before the comparison; otherwise an empty sender token could
  // equal an empty one parsed from a destination.
  if (!senderToken || senderToken->empty()) return false;
  // Compares the token bytes, not the text, so a sender and a destination written differently
  // still match when they carry the same token.
  return std::any_of(destinations_.begin(), destinations_.end(), [&senderToken](const std::string& destination) {
    std::optional<std::vector<uint8_t>> token;
    hvx::_stripPotentialTokenURIWithToken(destination, &token);
    return token && *token == *senderToken;
  });
}

// Timers go first: a session already ended may still hold one (say, the end-session timer).
void HVXDSession::_endQuietly() {
  _clearAllTimers();
  // A repeated call does no more than clear the timers, so the link stop and the clean-up below
  // are not run again from here.
  if (state_ == kStateEnded) return;
  hvx::logDefault(kSessionLog, "Ending session %@ quietly", uniqueID_);
  state_ = kStateEnded;
  endTold_ = true;  // no client ever heard of it
  if (startedUDPGlobalLink_) {
    // Cleared before the stop, so one start is matched by at most one stop from here.
    startedUDPGlobalLink_ = false;
    if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance())
      tunnel->stopUDPGlobalLinkForDevice(uniqueID_);
  }
  // The destructor calls this again later, so the clean-up has to tolerate a second run on the
  // same session.
  _cleanupSessionConnection();
}

}  // namespace hvx::sessions
