// What an invitation session learns from the server's answer to each message it sent: the
// conference ID the server assigned, the peers it reached, an inline relay request, and when
// the account must register again.
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/relay/api/HVXRelayTestLink.h"
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "HVXAgent/relaytest/peers/HVXInvitationPeerResults.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"

namespace hvx::relaytest {

namespace {

// Turns the delivery result of a sent message into session state and an
// HVXInvitationDeliveryResult. The completion made by deliveryCompletionBlockForSession passes
// each answer to handleDeliveryResult, which works in a fixed order: it maps tolerated codes to
// success, moves the session to the server's conference ID, learns from a successful answer by
// message class, handles failures by table, and builds an error report. The numeric code and
// result.error are tracked separately: the code selects the success or failure steps, the error
// decides whether a report is built. The helpers before it read the message's user info, filter
// relay addresses and shorten reports for the log.
const hvx::LogHandle kInvitationDeliveryLog = hvx::LogHandle(hvx::LogFamily::HVX, "PXMessageDelivery");
const hvx::LogHandle kInvitationDeliveryVQLog = hvx::LogHandle(hvx::LogFamily::HVX, "VQ");

// Set locally when an initiate came back with code 0 but HVXInvitationProcessPeers found no peer
// in it. It has no row in the failure table, so it is logged and reported but never triggers a
// registration.
constexpr int64_t kInvitationDeliveryNoPeerCode = 5030;

// One failure code and the reaction to it. alwaysLine goes to the always-on log and logLine to the
// delivery log; the two flags are independent of each other.
struct InvitationDeliveryFailureRow {
  int64_t code;
  const char* alwaysLine;
  const char* logLine;
  // Asks for a new registration. It takes effect when the account is still known and the registry
  // does not refuse a slot for it.
  bool reregister;
  // Puts a fresh PXErrorDomain error with this code in place of the delivery's own, which also
  // guarantees a report. Without the flag the error stays as it was delivered: 5004 with no
  // delivery error ends as handledCode 5004 and no report.
  bool replaceError;
};

// The server's failure codes: re-register for an invalid registration, a plain error for the
// version and region answers, only a log line for a busy server.
constexpr InvitationDeliveryFailureRow kInvitationDeliveryFailures[] = {
    {5000, "Not authenticated - needs re-register", "  Unauthenticated", true, false},
    {5002, "Version mismatch", "  Version Mismatch", true, false},
    {5004, "Server Busy", "  Server too busy", false, false},
    {5006, "Bad push token - will re-register", "  Bad push token", true, false},
    {5029, "Not authorized - needs re-register", "  Not authorized", true, false},
    {5032, "Bad signature - will re-register", "  Bad signature", true, false},
    {5033, "New signature required - will re-register", "  Requires new signature", true, false},
    {5034, "New registration required - will re-register", "  Requires new registration", true, false},
    {5057, "Self version is too old", "  Self version is too old", false, true},
    {5058, "Peer version is too old", "  Peer verion is too old", false, true},
    {5063, "Invitation region context needs update", "  Invitation region context needs update", false, true},
    {5064, "Incomplete phone number", "  Incomplete phone number", false, true},
};

// The code a report carries for a message class, and whether that report counts as posted. The
// report is built in both cases; posted only sets reportPosted and the wording of the log line.
struct InvitationDeliveryReportCode {
  int64_t code;
  bool posted;
};

// Matches the exact class name. A failed HVXCancelMessage, for example, gives {3, false}: its
// report has code 3 and is marked as not posted.
InvitationDeliveryReportCode invitationDeliveryReportCode(std::string_view className) {
  if (className == "HVXAcceptMessage" || className == "HVXRejectMessage") return {4, true};
  if (className == "HVXCancelMessage") return {3, false};
  if (className == "HVXInitiateMessage") return {1, true};
  if (className == "HVXRelayInitiateMessage") return {7, true};
  if (className == "HVXRelayUpdateMessage") return {8, true};
  if (className == "HVXRelayCancelMessage") return {9, false};
  if (className != "HVXSendMessage")
    QLWarn(kInvitationDeliveryLog, "Unexpected message class being delivered: %@", std::string(className));
  // Reached by HVXSendMessage without a warning and by an unknown class after one, so both report
  // code 0.
  return {0, true};
}

// Reads one text entry of the message's user info. A message without user info, a missing key and
// an entry of another type all give nullopt, so callers need no separate checks.
std::optional<std::string> invitationDeliveryUserText(const HVXBaseMessage& message, const char* key) {
  if (!message.userInfo()) return std::nullopt;
  auto found = message.userInfo()->find(key);
  if (found == message.userInfo()->end()) return std::nullopt;
  // The pointer form of any_cast returns null on a type mismatch, where the reference form would
  // throw. The stored type must be exactly std::string; a string literal stored as const char*
  // would read as absent.
  if (const std::string* text = std::any_cast<std::string>(&found->second)) return *text;
  return std::nullopt;
}

std::optional<hvx::ValueDictionary> invitationDeliveryUserProperties(const HVXBaseMessage& message) {
  if (!message.userInfo()) return std::nullopt;
  auto found = message.userInfo()->find("properties");
  if (found == message.userInfo()->end()) return std::nullopt;
  if (const auto* dictionary = std::any_cast<hvx::ValueDictionary>(&found->second)) return *dictionary;
  return std::nullopt;
}

// The date has to be stored as a double on the same scale as platform::Clock::now(), because
// handleDeliveryResult subtracts the two to log the delivery time. Nothing else depends on it.
std::optional<double> invitationDeliverySendDate(const HVXBaseMessage& message) {
  if (!message.userInfo()) return std::nullopt;
  auto found = message.userInfo()->find("sendDate");
  if (found == message.userInfo()->end()) return std::nullopt;
  if (const double* date = std::any_cast<double>(&found->second)) return *date;
  return std::nullopt;
}

// Loopback, the private IPv4 ranges and link-local, judged by the first two bytes. The mask covers
// 172.16 to 172.31: for 172.20 the second byte is 0x14, and 0x14 & 0xf0 is 16, so it is local; for
// 172.32 the result is 32, so it is not.
bool invitationDeliveryIsLocal(uint8_t a, uint8_t b) {
  return a == 127 || a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

// The answer's relay values under the protocol's keys: "h"/"o" this side's relay, "H"/"O" the peer's.
// None when the answer holds no relay value; addresses that may not be used are left out.
std::optional<hvx::ValueDictionary> invitationDeliveryRelayParameters(const HVXInvitationMessage& message) {
  const hvx::ValueDictionary& answer = message.responseRelayParameters();
  // An empty answer gives nullopt, but an answer with values that are all dropped gives an empty
  // dictionary. Callers that test the optional therefore still see a relay answer in the second
  // case.
  if (answer.size() == 0) return std::nullopt;
  hvx::ValueDictionary parameters;
  // These values are copied as they came, without a check of their type; a missing one is simply
  // not set.
  const std::pair<const char*, const char*> plain[] = {{"t", "VZRelayType"},
                                                       {"k", "VZRelayParameter_ConnectionID"},
                                                       {"q", "VZRelayParameter_TransactionID"},
                                                       {"r", "VZRelayParameter_Token"}};
  for (const auto& [from, to] : plain) {
    if (const hvx::Value* value = answer.find(from)) parameters.set(to, *value);
  }
  // Read once before the loop, so that both addresses of an answer are judged by the same setting.
  const bool allowLocal = HVXInvitationAllowsLocalRelays();
  struct AddressKeys {
    const char *ip, *port, *ipKey, *portKey;
  };
  const AddressKeys addresses[] = {{"h", "o", "VZRelayParameter_SelfRelayIP", "VZRelayParameter_SelfRelayPort"},
                                   {"H", "O", "VZRelayParameter_PeerRelayIP", "VZRelayParameter_PeerRelayPort"}};
  for (const AddressKeys& keys : addresses) {
    const hvx::Value* ip = answer.find(keys.ip);
    const hvx::Value* port = answer.find(keys.port);
    // With neither half present the side is skipped silently. With just one half it goes on to the
    // check below, which refuses it with a warning, so an address never appears without its port.
    if (!ip && !port) continue;
    const hvx::Data* bytes = ip ? ip->dataValue() : nullptr;
    // A missing port or one that is no integer becomes 0, which HVXInvitationRelayAddressIsUsable
    // refuses.
    const int64_t portNumber = port ? port->int64Value().value_or(0) : 0;
    if (!bytes || !HVXInvitationRelayAddressIsUsable(*bytes, portNumber, allowLocal)) {
      QLWarn(kInvitationDeliveryLog, "Ignoring relay address %@ of %@: not usable", std::string(keys.ip),
             std::string(message.className()));
      continue;
    }
    // Both pointers are set here: the bytes came from ip, and a null port would have been refused
    // as 0. The original values are stored, not the converted ones.
    parameters.set(keys.ipKey, *ip);
    parameters.set(keys.portKey, *port);
  }
  return parameters;
}

// The report's user info for logs: the body, properties and peer lists by their size, the
// conference truncated.
std::string invitationDeliveryReportDescription(const HVXError& report) {
  // Works on a copy, so the report handed to the caller keeps its full content.
  hvx::ValueDictionary shown = report.userInfo();
  if (const hvx::Value* body = shown.find("messageBody")) {
    const hvx::ValueDictionary* dictionary = body->dictionaryValue();
    shown.set("messageBody",
              hvx::Value(std::to_string(dictionary ? dictionary->size() : 0) + " keys"));
  }
  // Peer lists hold push tokens and the properties key-exchange data: counts only.
  for (const char* key : {"peers", "receivers"}) {
    if (const hvx::Value* list = shown.find(key)) {
      const hvx::Value::Array* entries = list->arrayValue();
      shown.set(key, hvx::Value(std::to_string(entries ? entries->size() : 0) + " entries"));
    }
  }
  if (const hvx::Value* properties = shown.find("properties")) {
    const hvx::ValueDictionary* dictionary = properties->dictionaryValue();
    shown.set("properties", hvx::Value(std::to_string(dictionary ? dictionary->size() : 0) + " keys"));
  }
  if (const hvx::Value* conference = shown.find("conference")) {
    if (const std::string* text = conference->stringValue())
      shown.set("conference", hvx::Value(QLTruncatedLoggingStringForString(*text)));
  }
  // Rebuilt with the same domain and code, so the log text has the form of the real report with
  // the shortened values in it.
  return HVXError(report.domain(), report.code(), std::move(shown)).description();
}

}  // namespace

bool HVXInvitationRelayAddressIsUsable(const hvx::Data& address, int64_t port, bool allowLocal) {
  // The size test has to come first, since the four bytes are indexed right after it. It limits
  // addresses to IPv4, and ports to 1 through 65535.
  if (address.size() != 4 || port <= 0 || port > 0xffff) return false;
  const uint8_t a = address[0], b = address[1], c = address[2], d = address[3];
  if ((a | b | c | d) == 0) return false;
  if (a >= 224 && a <= 239) return false;  // multicast
  if (a == 255 && b == 255 && c == 255 && d == 255) return false;
  if (a == 0) return false;  // "this network"
  return allowLocal || !invitationDeliveryIsLocal(a, b);
}

// The setting for relays inside a local network. It is passed as allowLocal and so affects
// loopback, private and link-local addresses.
bool HVXInvitationAllowsLocalRelays() {
  return QLGetDomainBoolForKey(platform::kDaemonPreferencesDomain, "HVXRelayTestAllowLocalRelays");
}

// The completion holds the session weakly, so a pending message does not keep a finished session
// alive. The returned HVXInvitationDeliveryResult is dropped here; what remains on this path are
// the changes handleDeliveryResult makes to the session.
HVXMessageCompletion HVXDInvitationSession::deliveryCompletionBlockForSession(
    std::weak_ptr<HVXDInvitationSession> weakSession) {
  return [weakSession](const std::shared_ptr<HVXBaseMessage>& message, const std::optional<HVXError>& error,
                       int64_t resultCode, const std::optional<hvx::ValueDictionary>& response) {
    // The strong reference lasts until the handler returns, so the session cannot be destroyed
    // halfway through handling the answer.
    std::shared_ptr<HVXDInvitationSession> session = weakSession.lock();
    if (!session) {
      QLLog(kInvitationDeliveryLog, "Message class: %@  delivered for a session that is gone",
            message ? std::string(message->className()) : std::string("(none)"));
      return;
    }
    (void)session->handleDeliveryResult(message, error, resultCode, response);
  };
}

HVXInvitationDeliveryResult HVXDInvitationSession::handleDeliveryResult(
    const std::shared_ptr<HVXBaseMessage>& baseMessage, const std::optional<HVXError>& deliveryError,
    int64_t resultCode, const std::optional<hvx::ValueDictionary>& response) {
  platform::assertMainQueue();
  HVXInvitationDeliveryResult result;
  result.error = deliveryError;
  int64_t code = resultCode;
  auto message = std::dynamic_pointer_cast<HVXInvitationMessage>(baseMessage);
  if (!message) {
    QLWarn(kInvitationDeliveryLog, "%@ - delivery result for a message that is no invitation message", description());
    result.handledCode = code;
    return result;
  }
  const std::string className(message->className());
  const bool isInitiate = className == "HVXInitiateMessage";
  const int64_t callType = HVXInvitationTopicIsAudio(message->topic()) ? 1 : 0;
  const std::optional<double> sent = invitationDeliverySendDate(*message);
  QLLog(kInvitationDeliveryLog,
        "Message class: %@  delivered with error: %@  code: %d result: %@  call type: %@   message delivery time: %fs",
        className, deliveryError ? deliveryError->description() : std::string("(null)"), code,
        response ? std::to_string(response->size()) + " keys" : std::string("(null)"),
        HVXInvitationCallTypeName(callType), sent ? platform::Clock::now() - *sent : 0.0);

  // Success mapping.
  if (code == 5020) {
    result.error.reset();
    code = 0;
  } else if (code == 5058 && className == "HVXSendMessage") {
    QLLog(kInvitationDeliveryLog, "  Peer claimed it was too old to receive a signal, that's ok!  (Message: %@)",
          className);
    result.error.reset();
    code = 0;
  }

  // An initiate's answer carries the conference's session token.
  if (isInitiate && message->responseSessionToken()) message->setSessionToken(message->responseSessionToken());
  const std::optional<std::string> userConference = invitationDeliveryUserText(*message, "conference");
  const std::optional<std::string> userID = invitationDeliveryUserText(*message, "ID");
  const std::optional<std::string> newConference =
      message->sessionToken() ? std::optional<std::string>(HVXInvitationHexStringFromData(*message->sessionToken()))
                              : std::nullopt;
  std::shared_ptr<HVXInvitationSessionRegistry> registry = registry_.lock();

  // Conference fix-up and re-key.
  if (isInitiate) {
    if (code == 0 && newConference) {
      _setInitiatedConference(newConference);
      _setCallTypeForConferenceID(callType, newConference);
    }
    if (newConference && newConference != userConference) {
      QLLog(kInvitationDeliveryLog, "  Initiate processed!   CID changed from %@ to %@",
            QLTruncatedLoggingStringForString(userConference.value_or("")),
            QLTruncatedLoggingStringForString(*newConference));
      QLAlwaysLog(kInvitationDeliveryVQLog, "Conference ID: %@", QLTruncatedLoggingStringForString(*newConference));
      if (code == 0) _setConferenceIDMapForToken(userConference, message->sessionToken());
      std::shared_ptr<PXMessageDelivery> delivery = registry ? registry->messageDelivery() : nullptr;
      if (delivery) {
        for (const std::shared_ptr<HVXBaseMessage>& queued : delivery->queuedMessages()) {
          auto invitation = std::dynamic_pointer_cast<HVXInvitationMessage>(queued);
          if (!invitation || invitation == message) continue;
          const std::optional<std::string> queuedConference = invitationDeliveryUserText(*invitation, "conference");
          QLLog(kInvitationDeliveryLog, "  Found queued message: %@   (%@: %@)", std::string(invitation->className()),
                QLTruncatedLoggingStringForString(queuedConference.value_or("")),
                invitation->sessionToken()
                    ? QLTruncatedLoggingStringForString(HVXInvitationHexStringFromData(*invitation->sessionToken()))
                    : std::string("(null)"));
          if (queuedConference && queuedConference == userConference) {
            QLLog(kInvitationDeliveryLog, "  Fixing conference ID: %@ => %@",
                  QLTruncatedLoggingStringForString(*queuedConference),
                  QLTruncatedLoggingStringForString(*newConference));
            invitation->setSessionToken(message->sessionToken());
          }
        }
      }
      if (registry) registry->updateInvitationSessionWithNewConferenceID(conferenceID_, *newConference);
      if (hvxLink_) hvxLink_->setConferenceID(newConference);
      conferenceID_ = *newConference;
    }
  }

  if (code == 0) {
    if (isInitiate) {
      const std::optional<hvx::Value> peers =
          message->canonicalizedPeers() ? std::optional<hvx::Value>(hvx::Value(*message->canonicalizedPeers()))
                                        : std::nullopt;
      const std::optional<std::string> conference = newConference ? newConference : userConference;
      if (HVXInvitationProcessPeers(*this, peers, conference, userID)) {
        std::shared_ptr<PXMessageDelivery> delivery = registry ? registry->messageDelivery() : nullptr;
        if (delivery) HVXInvitationFixQueuedCancelPeers(*this, *delivery, conference);
      } else {
        result.error = HVXError(std::string(PXErrorDomain), kInvitationDeliveryNoPeerCode);
        QLWarn(kInvitationDeliveryLog, "No peer response in initiate");
        QLAlwaysLog(kInvitationDeliveryVQLog, "No peer response in initiate");
        code = kInvitationDeliveryNoPeerCode;
      }
      HVXConferencePeerMaps* maps = conferencePeerMaps();
      const bool breakBeforeMake =
          maps && maps->anyPeersForConferenceIDMayRequireBreakBeforeMakeConferenceID(uniqueID_, conference);
      QLLog(kInvitationDeliveryLog, "Conference may require break before make: %@",
            std::string(breakBeforeMake ? "YES" : "NO"));
    } else if (className == "HVXRelayInitiateMessage") {
      result.relayParameters = invitationDeliveryRelayParameters(*message);
      QLLog(kInvitationDeliveryLog, "  Response to relay request %@    parameters: %@",
            QLTruncatedLoggingStringForString(newConference.value_or("")),
            static_cast<int64_t>(result.relayParameters ? result.relayParameters->size() : 0));
    } else if (className == "HVXAcceptMessage" && message->responseRelayParameters().find("t")) {
      result.relayParameters = invitationDeliveryRelayParameters(*message);
      QLLog(kInvitationDeliveryLog, "  Inline request to relay %@    parameters: %@",
            QLTruncatedLoggingStringForString(newConference.value_or("")),
            static_cast<int64_t>(result.relayParameters ? result.relayParameters->size() : 0));
      HVXConferencePeerMaps* maps = conferencePeerMaps();
      const std::optional<std::string> displayID =
          maps ? maps->displayIDForPeerIDPeerIDConferenceID(uniqueID_, message->peerID(), newConference)
               : message->peerID();
      if (result.relayParameters)
        processInlineRelayInitiateFromPerson(*result.relayParameters, HVXInvitationPersonWithID(displayID));
    }
  }

  if (code != 0) {
    QLAlwaysLog(kInvitationDeliveryVQLog, "Failed delivering message with code: %d", code);
    QLLog(kInvitationDeliveryLog, "  Message delivery failed with code: %d", code);
    std::shared_ptr<::HVXDAccountController> accounts = ::HVXDAccountController::sharedInstance();
    std::shared_ptr<HVXDAccount> account = accounts ? accounts->accountWithUniqueID(uniqueID_) : nullptr;
    for (const InvitationDeliveryFailureRow& row : kInvitationDeliveryFailures) {
      if (row.code != code) continue;
      QLAlwaysLog(kInvitationDeliveryVQLog, "%@", std::string(row.alwaysLine));
      QLLog(kInvitationDeliveryLog, "%@", std::string(row.logLine));
      if (row.replaceError) result.error = HVXError(std::string(PXErrorDomain), code);
      if (row.reregister && account) {
        // A server that keeps refusing must not drive a registration storm.
        if (registry && !registry->takeReregistrationSlotForAccount(uniqueID_)) {
          QLLog(kInvitationDeliveryLog, "  Account %@ registered again less than %d s ago, not again",
                QLTruncatedLoggingStringForString(uniqueID_),
                static_cast<int64_t>(kHVXInvitationReregisterIntervalSeconds));
        } else {
          account->reregister();
          result.reregistered = true;
        }
      }
      break;
    }
  }
  result.handledCode = code;

  if (result.error) {
    QLLog(kInvitationDeliveryLog, "  Message delivery failed with error: %@", result.error->description());
    hvx::ValueDictionary info;
    if (newConference) {
      info.set("conference", hvx::Value(*newConference));
    } else if (userConference && !userConference->empty()) {
      info.set("conference", hvx::Value(*userConference));
    }
    if (userID && !userID->empty()) info.set("ID", hvx::Value(*userID));
    if (std::optional<hvx::ValueDictionary> properties = invitationDeliveryUserProperties(*message))
      info.set("properties", hvx::Value(std::move(*properties)));
    const bool isCancel = className == "HVXCancelMessage";
    if ((isCancel || className == "HVXRejectMessage") && message->reason())
      info.set("reason", hvx::Value(*message->reason()));
    if (isCancel && message->peers()) info.set("peers", hvx::Value(*message->peers()));
    if (isInitiate && message->peers()) info.set("receivers", hvx::Value(*message->peers()));
    if (!result.error->domain().empty()) info.set("internalErrorDomain", hvx::Value(result.error->domain()));
    if (result.error->userInfo().size() != 0) info.set("internalUserInfo", hvx::Value(result.error->userInfo()));
    info.set("internalCode", hvx::Value(result.error->code()));
    if (response) info.set("result", hvx::Value(code));
    if (std::optional<hvx::ValueDictionary> body = message->messageBody())
      info.set("messageBody", hvx::Value(std::move(*body)));
    if (std::optional<std::string> bagKey = message->bagKey()) info.set("bagKey", hvx::Value(*bagKey));
    const InvitationDeliveryReportCode reportCode = invitationDeliveryReportCode(className);
    result.report = HVXError(std::string(kHVXInvitationReportErrorDomain), reportCode.code, std::move(info));
    result.reportPosted = reportCode.posted;
    const std::string shown = invitationDeliveryReportDescription(*result.report);
    QLLog(kInvitationDeliveryLog, reportCode.posted ? "Posting error: %@" : "Not reporting error: %@", shown);
  }
  return result;
}

}  // namespace hvx::relaytest
