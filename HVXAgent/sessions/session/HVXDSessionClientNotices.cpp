// What the session tells its clients and takes from them: the notice that it stopped, the
// client's preferences (link protocol, interfaces, client UUID), the invitation time-out, the
// service's link preferences reset.
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/links/api/HVXLinkPreferencesManager.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/sessions/session/SessionOptionReads.h"
#include "HVXAgent/sessions/api/HVXSessionDeliveryPeers.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::sessions {

namespace {

constexpr hvx::LogHandle kSessionNoticesAllocatorLog = OSLogHandleForHVXCategory("TXAllocator");
constexpr int64_t kSessionNoticesLinkProtocolDefault = 2;
constexpr int64_t kSessionNoticesLinkProtocolTCP = 3;
constexpr int64_t kSessionNoticesLinkProtocolTCPSSL = 4;

// Accepts only the 36-character form with dashes after 8, 12, 16 and 20 hex digits, in upper or
// lower case. Braces or surrounding spaces fail.
bool sessionNoticesIsUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because passing a negative char to isxdigit is undefined.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The port after the protocol's name: ":<1-65535>", or nothing while a port is already known.
bool sessionNoticesParsePort(std::string_view rest, uint16_t& port) {
  // With no port in the text the answer depends on the one already held: plain "tcp" is accepted
  // if an earlier call stored 443, and refused while the port is still 0.
  if (rest.empty() || rest.front() != ':') return port != 0;
  rest.remove_prefix(1);
  uint32_t value = 0;
  // Five digits at most, so an accepted value cannot exceed 99999 before the range check. ":70000"
  // passes here and is refused below, while a bare ":" fails at once.
  bool digits = !rest.empty() && rest.size() <= 5;
  for (char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      digits = false;
      break;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!digits || value < 1 || value > 65535) {
    hvx::logDefault(kSessionNoticesAllocatorLog, " invalid port %d", static_cast<int>(digits ? value : 0));
    return false;
  }
  // The caller's port is changed only at this point, so a refused text leaves the earlier port as
  // it was.
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

void HVXDSession::_notifyClientsSessionStopped() {
  platform::assertMainQueue();
  hvx::logDefault(kSessionLog, "Notifying client session %@ stopped with reason %d", uniqueID_, static_cast<int>(reason_));
  // Told once: the state alone cannot say it, since the client's END and the controller's
  // clean-up mark the session ended before their end comes.
  if (endTold_) {
    hvx::logDefault(kSessionLog, "Session is already ended, ignoring...");
    return;
  }
  endTold_ = true;
  state_ = kStateEnded;
  auto context = std::make_shared<QLMessageContext>();
  context->setShouldBoost(true);
  std::optional<std::string> topic;
  if (std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance()) {
    std::shared_ptr<HVXDAccount> account = registry->accountWithUniqueID(accountID_);
    std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
    if (service) topic = service->pushTopic();
  }
  if (std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance()) {
    if (::HVXDaemon::EventProxy proxy = daemon->broadcasterForTopicEntitlementCommandMessageContext(
            topic, std::string(kHVXSessionEntitlement), std::nullopt, context)) {
      proxy->sessionEndedWithReasonError(uniqueID_, reason_, std::nullopt);
    }
  }
  if (std::shared_ptr<::HVXDSessionController> controller = hvx::Instances::existingInstance<::HVXDSessionController>())
    controller->updateCriticalReliabilityState();
}

void HVXDSession::setPreferences(const hvx::ValueDictionary& preferences) {
  platform::assertMainQueue();
  if (const hvx::Value* linkProtocol = preferences.find("link-protocol")) {
    const std::string* text = linkProtocol->stringValue();
    _setLinkProtocol(text ? std::optional<std::string>(*text) : std::nullopt);
  }
  disallowWifiInterface_ = sessionBoolOption(preferences, HVXSessionDisallowWifiInterfaceKey);
  disallowCellularInterface_ = sessionBoolOption(preferences, HVXSessionDisallowCellularInterfaceKey);
  preferCellularForCallSetup_ = sessionBoolOption(preferences, HVXSessionPreferCellularForCallSetupKey);
  if (const hvx::Value* uuid = preferences.find(HVXSessionClientUUIDKey)) {
    const std::string* text = uuid->stringValue();
    clientUUID_ = text && sessionNoticesIsUUID(*text) ? std::optional<std::string>(*text) : std::nullopt;
  }
}

void HVXDSession::_setLinkProtocol(const std::optional<std::string>& linkProtocol) {
  // The default is set first and replaced only after a port has been accepted, so an unknown name
  // or a bad port ends with the default.
  linkProtocol_ = kSessionNoticesLinkProtocolDefault;
  if (!linkProtocol) return;
  const std::string_view text = *linkProtocol;
  // The longer name must be tested first, since "tcpssl" also begins with "tcp". "TCPSSL:443"
  // leaves ":443" after six characters and gives protocol 4 with port 443; "tcp:5000" gives
  // protocol 3 with port 5000.
  if (hvx::asciiHasPrefixIgnoringCase(text, "tcpssl")) {
    if (sessionNoticesParsePort(text.substr(6), relayPort_)) {
      hvx::logDefault(kSessionLog, "use TCPSSL for TX, port: %u", static_cast<unsigned>(relayPort_));
      linkProtocol_ = kSessionNoticesLinkProtocolTCPSSL;
    }
  } else if (hvx::asciiHasPrefixIgnoringCase(text, "tcp")) {
    if (sessionNoticesParsePort(text.substr(3), relayPort_)) {
      hvx::logDefault(kSessionLog, "use TCP for TX, port: %u", static_cast<unsigned>(relayPort_));
      linkProtocol_ = kSessionNoticesLinkProtocolTCP;
    }
  }
}

void HVXDSession::setLinkProtocolSessionInfo(hvx::ValueDictionary& sessionInfo) const {
  // The port is added only for the two TCP protocols. Going back to the default does not clear the
  // stored port, so without this test an old one could be sent along.
  if (linkProtocol_ != kSessionNoticesLinkProtocolDefault) sessionInfo.set("txp", hvx::Value(relayPort_));
  sessionInfo.set("link-protocol", hvx::Value(linkProtocol_));
}

void HVXDSession::setInviteTimeout(int64_t seconds) {
  platform::assertMainQueue();
  // A client's time-out outside these would end the invitation at once or never: it is ignored.
  if (seconds < kShortestInviteTimeout || seconds > kLongestInviteTimeout) {
    hvx::logWarning(kSessionLog, "Ignoring invite timeout %@ (not from %@ to %@ seconds)", hvx::Value(seconds),
                    hvx::Value(kShortestInviteTimeout), hvx::Value(kLongestInviteTimeout));
    return;
  }
  hvx::logDefault(kSessionLog, "Setting invite timeout to: %d", static_cast<int>(seconds));
  inviteTimeout_ = static_cast<double>(seconds);
  _setInvitationTimeoutTimer();
}

void HVXDSession::_resetPreferences(const std::string& serviceName) {
  hvx::ValueDictionary preferences;
  preferences.set("PacketsPerSecond", hvx::Value(int64_t{0}));
  preferences.set("InputBytesPerSecond", hvx::Value(int64_t{0}));
  preferences.set("OutputBytesPerSecond", hvx::Value(int64_t{0}));
  if (std::shared_ptr<::HVXLinkPreferencesManager> manager = ::HVXLinkPreferencesManager::sharedInstance()) {
    manager->updateServiceWithPreferences(serviceName, preferences);
  }
  // The delivery peers are told on the main queue only.
  platform::Queue::main().async([serviceName] {
    if (std::shared_ptr<::HVXSessionDeliveryPeers> peers = ::HVXSessionDeliveryPeers::sharedInstance()) {
      peers->defaultPeerSetLinkPreferences(serviceName);
    }
  });
}

}  // namespace hvx::sessions
