#include "HVXAgent/relay/allocator/HVXTrexaAllocator.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/delivery/api/HVXServerStorageStateMachine.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/links/api/HVXGlobalLink.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXTrexaConstants.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/UUIDData.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace hvx::relay {
namespace {

constexpr hvx::LogHandle kTrexaAllocatorLog = OSLogHandleForTransportCategory("TrexaAllocator");

// The allocator's names of a status push's "s".
const char* trexaAllocatorStatusName(int64_t status) {
  switch (status) {
    case 0: return "Success";
    case 5001: return "ServerInternalError";
    case 5003: return "BadRequest";
    case 5004: return "ServerBusy";
    case 5008: return "MissingRequiredKey";
    case 5041: return "BadSessionToken";
    case 5042: return "ExpiredSessionToken";
    default: return "Unknown status";
  }
}
const char* const kTrexaAllocatorRequiredKeys[] = {"U", "qids", "txp", "txip", "txst", "txsi", "txsk", "IsInitiator"};

// Gives null for an absent key as well as for a value that is not text. The pointer refers into
// the dictionary, so it must not outlive it.
const std::string* trexaAllocatorString(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->stringValue() : nullptr;
}

// A session-info dictionary for the log: relay tokens and keys left out.
hvx::Value trexaAllocatorLoggable(const hvx::ValueDictionary& sessionInfo) {
  // Works on a copy because the caller still needs the token and key to connect.
  hvx::ValueDictionary loggable = sessionInfo;
  loggable.erase("txst");
  loggable.erase("txsk");
  return hvx::Value(std::move(loggable));
}

std::string trexaAllocatorTokenText(const hvx::Data& token) {
  return QLTruncatedLoggingStringForString(PXStringFromBaseData(token));
}

}  // namespace

// Objects must be owned by a shared_ptr: the posted blocks and the discard callback rely on
// weak_from_this.
std::shared_ptr<HVXTrexaAllocator> HVXTrexaAllocator::create() {
  return std::shared_ptr<HVXTrexaAllocator>(new HVXTrexaAllocator());
}

// Unregisters directly instead of calling enablePushHandler(false), whose posted block would find
// the weak pointer expired and do nothing.
HVXTrexaAllocator::~HVXTrexaAllocator() {
  if (pushHandler_) pushHandler_->removeListener(static_cast<const HVXPushHandlerDelegate*>(this));
}

TXAllocation::DiscardCallback HVXTrexaAllocator::discardCallback() {
  // Weak because the allocator owns the records: a record holding a strong pointer back would keep
  // both alive for good.
  std::weak_ptr<HVXTrexaAllocator> weakSelf = weak_from_this();
  return [weakSelf](const std::shared_ptr<TXAllocation>& allocation) {
    if (std::shared_ptr<HVXTrexaAllocator> self = weakSelf.lock()) self->invalidateAllocation(allocation);
  };
}

// ---- listening ----

void HVXTrexaAllocator::enablePushHandler(bool enable) {
  std::weak_ptr<HVXTrexaAllocator> weakSelf = weak_from_this();
  // The handler is changed only in this main-queue block, so the caller sees no effect until it
  // has run. Calls take effect in the order they were posted.
  platform::Queue::main().async([weakSelf, enable] {
    std::shared_ptr<HVXTrexaAllocator> self = weakSelf.lock();
    if (!self) return;
    // Enabling twice registers one listener, and disabling when already off does nothing.
    if (enable && !self->pushHandler_) {
      QLLog(kTrexaAllocatorLog, "enable push handler");
      self->pushHandler_ = HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName));
      // Asks for the two commands that the receive method tells apart, 200 for responses and 255
      // for status, delivered on the main queue where the tables live.
      self->pushHandler_->addListenerTopicsCommandsQueue(
          std::weak_ptr<HVXPushHandlerDelegate>(self), {std::string(kHVXTrexaPushTopic)}, {200, 255},
          platform::Queue::main());
    } else if (!enable && self->pushHandler_) {
      QLLog(kTrexaAllocatorLog, "disable push handler");
      // Must come before the reset, which drops the pointer this call is made through.
      self->pushHandler_->removeListener(static_cast<const HVXPushHandlerDelegate*>(self.get()));
      self->pushHandler_.reset();
    }
  });
}

void HVXTrexaAllocator::handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>&,
                                                                           const hvx::ValueDictionary& message,
                                                                           const std::string&,
                                                                           const std::optional<std::string>&,
                                                                           const hvx::ValueDictionary&) {
  platform::Queue::main().assertCurrent();
  const hvx::Value* command = message.find("c");
  // A missing or non-integer command gives none, which equals neither code and so ends in the
  // unexpected-message branch.
  const std::optional<int64_t> code = command ? command->int64Value() : std::nullopt;
  if (code == 255) {
    _handleStatusPush(message);
  } else if (code == 200) {
    _handleAllocateResponse(message);
  } else {
    QLLog(kTrexaAllocatorLog, "received an unexpected message %@", trexaAllocatorLoggable(message));
  }
}

void HVXTrexaAllocator::handlerReceivedOfflineMessagePendingForTopicMessageContext(
    const std::shared_ptr<HVXPushHandler>&, const std::string& topic, const hvx::ValueDictionary& messageContext) {
  QLLog(kTrexaAllocatorLog, "receivedOfflineMessagePendingForTopic: %@", topic);
  // The pending message is not fetched here; the storage state machine takes over, and without one
  // the notice is only logged.
  if (std::shared_ptr<HVXServerStorageStateMachine> storage = HVXServerStorageStateMachine::sharedInstance()) {
    storage->incomingStorageRequestForTopicMessageContext(topic, messageContext);
  }
}

// ---- responses ----

std::optional<hvx::ValueDictionary> HVXTrexaAllocator::sessionInfoFromResponse(const hvx::ValueDictionary& payload) {
  // Translates the parsed response into the session info that records store and links consume. IDs
  // change from 16 raw bytes to UUID text, the form the tables are keyed by.
  std::shared_ptr<HVXTrexaAllocateMessage> parsed = HVXTrexaAllocateMessage::initWithDictionary(payload);
  std::optional<std::string> requestID = parsed->requestID ? QJUUIDStringFromData(*parsed->requestID) : std::nullopt;
  std::optional<std::string> sessionID =
      parsed->HVXSessionID ? QJUUIDStringFromData(*parsed->HVXSessionID) : std::nullopt;
  // Without both IDs no record and no session can be found for it.
  if (!requestID || !sessionID) return std::nullopt;
  hvx::ValueDictionary info;
  info.set("U", hvx::Value(*requestID));
  info.set("qids", hvx::Value(*sessionID));
  // Connections for the default paired device carry the option that forces the relay.
  if (*sessionID == kHVXDefaultPairedDeviceID) info.set(HVXGlobalLinkOptionForceRelayKey, hvx::Value(true));
  if (parsed->relaySoftwareVersion && !parsed->relaySoftwareVersion->empty()) {
    hvx::Data softwareID = *parsed->relaySoftwareVersion;
    // The low byte of the protocol version is appended to the server's software version, so 4
    // bytes become 5. The ID is left out when the server sent no version or an empty one.
    softwareID.push_back(static_cast<uint8_t>(HVXTrexaProtocolVersionNumber & 0xff));
    info.set("tx-software-id", hvx::Value(std::move(softwareID)));
  }
  // A missing value is only logged here. Most of these keys are checked again before connecting,
  // which is where an incomplete info is stopped.
  auto put = [&info](const char* key, std::optional<hvx::Value> value) {
    if (value) {
      info.set(key, std::move(*value));
    } else {
      QLLog(kTrexaAllocatorLog, "Warning, missing %@ to add to %s", std::string(key), std::string("sessionInfo"));
    }
  };
  auto optionalValue = [](const auto& property) -> std::optional<hvx::Value> {
    if (!property) return std::nullopt;
    return hvx::Value(*property);
  };
  std::optional<hvx::Value> port;
  // Keeps the low 16 bits, so the port is always within 0 to 65535: 70000 would become 4464.
  if (parsed->relayPort) port = hvx::Value(static_cast<int64_t>(*parsed->relayPort & 0xffff));
  put("txp", port);
  put("txip", optionalValue(parsed->relayIP));
  put("txst", optionalValue(parsed->relaySessionToken));
  std::optional<std::string> relaySessionID =
      parsed->relaySessionID ? QJUUIDStringFromData(*parsed->relaySessionID) : std::nullopt;
  put("txsi", optionalValue(relaySessionID));
  put("txsk", optionalValue(parsed->relaySessionKey));
  put("qai", optionalValue(parsed->appID));
  // Always set, with 0 for an unknown expiry; the response handler reads it without checking that
  // it exists.
  info.set("qe", hvx::Value(parsed->relayExpiryTimeStamp.value_or(0.0)));
  return info;
}

void HVXTrexaAllocator::_handleAllocateResponse(const hvx::ValueDictionary& payload) {
  QLLog(kTrexaAllocatorLog, "received an allocate response with payload %@", trexaAllocatorLoggable(payload));
  std::optional<hvx::ValueDictionary> built = sessionInfoFromResponse(payload);
  if (!built) {
    QLLog(kTrexaAllocatorLog, "failed to compose a TX sessionInfo dict");
    return;
  }
  hvx::ValueDictionary info = std::move(*built);
  // Every stored response carries the version too: a recipient's waits for its session's
  // acceptance and is connected from the store, and a link refuses a session info without it.
  info.set("txpv", hvx::Value(HVXTrexaProtocolVersionNumber));
  // Dereferenced without a check because sessionInfoFromResponse returns nothing unless it has set
  // both IDs as text.
  const std::string requestID = *trexaAllocatorString(info, "U");
  const std::string sessionID = *trexaAllocatorString(info, "qids");
  const std::string* relaySessionID = trexaAllocatorString(info, "txsi");
  bool isInitiator = false;
  bool accepted = false;

  if (std::shared_ptr<TXAllocation> record = _findAllocationForSessionIDRequestIDStr(sessionID, requestID)) {
    // The same relay session ID under the same request means a repeated push, and it is dropped
    // before the record changes or a second connection starts. A response without that ID is never
    // taken for a duplicate.
    for (const hvx::ValueDictionary& held : record->responses()) {
      const std::string* heldRelaySessionID = trexaAllocatorString(held, "txsi");
      if (heldRelaySessionID && relaySessionID && *heldRelaySessionID == *relaySessionID) {
        QLLog(kTrexaAllocatorLog, "detected duplicate response. Ignore it.");
        return;
      }
    }
    const double expiry = info.find("qe")->doubleValue().value_or(0);
    // A record that holds a request was made by this side asking, which is what makes it the
    // initiator.
    if (record->request()) {
      isInitiator = true;
      info.set("IsInitiator", hvx::Value(true));
      if (record->request()->senderExternalIP) {
        QLLog(kTrexaAllocatorLog, "allocate response is for an auxiliary connection");
        // Uses the external address from the request, so the connection can be tied to the
        // interface address it was asked for.
        info.set("qsi", hvx::Value(*record->request()->senderExternalIP));
      }
      record->setPurgeAtExpiration(expiry);
      record->addResponse(info);
      // The clock is in seconds and the duration in milliseconds: 0.25 s after the start gives
      // 250. A start time of 0 means none was recorded and gives 0.
      record->setDuration(record->startTime() == 0 ? 0
                                                   : (HVXMonotonicTimeGetSeconds() - record->startTime()) * 1000.0);
      QLLog(kTrexaAllocatorLog, "allocate response ID %@ is for initiator and took %0.6lf ms.", requestID,
            record->duration());
      const hvx::Value* statusList = payload.find("qal");
      const hvx::Value::Array* statuses = statusList ? statusList->arrayValue() : nullptr;
      // Without a status list the response stays in the record but no connection is started. An
      // empty list does go on to connect, only without a token to note.
      if (!statuses) {
        QLLog(kTrexaAllocatorLog, "missing allocation status result for initiator");
        return;
      }
      if (!statuses->empty()) {
        // Only the first entry is read, so one recipient token is noted per response.
        const hvx::Value* tokenValue = statuses->front().find("t");
        const hvx::Data* token = tokenValue ? tokenValue->dataValue() : nullptr;
        if (!token) {
          QLLog(kTrexaAllocatorLog, "missing recipient push token in allocation status result");
        } else if (!relaySessionID) {
          QLLog(kTrexaAllocatorLog, "missing TX session ID");
        } else {
          auto acceptedToken = pendingInitiatorsAcceptedSessionsWithToken_.find(sessionID);
          // The session counts as accepted only if the device that accepted it is the one this
          // relay session was allocated for.
          if (acceptedToken != pendingInitiatorsAcceptedSessionsWithToken_.end() && acceptedToken->second == *token) {
            QLLog(kTrexaAllocatorLog, "detects that session %@ has been accepted by device with token %@", sessionID,
                  trexaAllocatorTokenText(*token));
            accepted = true;
          }
          // Feeds the two lookups between relay session ID and push token further down.
          record->txSessionIDToPushToken()[*relaySessionID] = *token;
        }
      }
    } else {
      // The record came from an earlier response with the same request ID and holds no request, so
      // this is one more allocation for a recipient.
      info.set("IsInitiator", hvx::Value(false));
      record->addResponse(info);
      record->setPurgeAtExpiration(expiry);
    }
  } else {
    QLLog(kTrexaAllocatorLog, "allocate response ID %@ is for recipient.", requestID);
    info.set("IsInitiator", hvx::Value(false));
    // The first response for a recipient creates its record. The discard callback gives the record
    // a way to have itself removed from the table.
    _addAllocationForSessionAllocation(sessionID, TXAllocation::initWithResponse(info, discardCallback()));
  }

  // A recipient's response connects right away if the session was accepted earlier; otherwise it
  // rests in its record until requestAllocationForRecipient picks it up.
  if (isInitiator || sessionID == kHVXDefaultPairedDeviceID || pendingRecipientsAcceptedSessions_.count(sessionID)) {
    QLLog(kTrexaAllocatorLog, "connecting with sessionInfo %@", trexaAllocatorLoggable(info));
    _startTXConnectionForSessionIsInitiatorsAcceptedSession(info, accepted);
  } else {
    QLLog(kTrexaAllocatorLog, "recipient waits for session acceptance");
  }
}

void HVXTrexaAllocator::_handleStatusPush(const hvx::ValueDictionary& payload) {
  const hvx::Value* statusValue = payload.find("s");
  const int64_t status = statusValue ? statusValue->int64Value().value_or(0) : 0;
  const hvx::Value* recipient = payload.find("p");
  if (status == 0 || !recipient || !recipient->dictionaryValue()) return;
  const hvx::Value* tokenValue = recipient->find("t");
  const hvx::Data* token = tokenValue ? tokenValue->dataValue() : nullptr;
  QLLog(kTrexaAllocatorLog, "Failed to allocate TX for recipient with token %@ with error %lu (%s)",
        token ? trexaAllocatorTokenText(*token) : std::string("(null)"), static_cast<uint64_t>(status),
        trexaAllocatorStatusName(status));
}

// ---- connections ----

void HVXTrexaAllocator::_startTXConnectionForSessionIsInitiatorsAcceptedSession(const hvx::ValueDictionary& info,
                                                                                bool isInitiatorsAcceptedSession) {
  // The loop runs to the end even after a gap, so the log names every missing key at once.
  bool missing = false;
  for (const char* key : kTrexaAllocatorRequiredKeys) {
    if (info.contains(key)) continue;
    QLLog(kTrexaAllocatorLog, " is missing required attributes %@ in sessionInfo %@", std::string(key),
          trexaAllocatorLoggable(info));
    missing = true;
  }
  if (missing) return;
  const std::string* requestID = trexaAllocatorString(info, "U");
  const std::string* sessionID = trexaAllocatorString(info, "qids");
  // The loop above checks presence only; this also rejects IDs that are not text.
  if (!requestID || !sessionID) return;
  const std::string request = *requestID;
  const std::string session = *sessionID;

  std::shared_ptr<HVXDSession> hvxSession;
  // The default paired device has no session object to look up, so it always falls through to the
  // tunnel branch below.
  if (session != kHVXDefaultPairedDeviceID) {
    if (std::shared_ptr<HVXDSessionController> sessions = HVXDSessionController::sharedInstance()) {
      hvxSession = sessions->sessionWithUniqueID(session);
    }
  }
  // May be null, for instance for a session info from the user defaults, whose request ID is
  // freshly made. Metrics are then skipped but the connection still goes ahead.
  std::shared_ptr<TXAllocation> record = _findAllocationForSessionIDRequestIDStr(session, request);
  if (hvxSession) {
    if (record) _sendQMTMetricsForAllocationStatusHasRecipientAccepted(record, 0, true);
    QLLog(kTrexaAllocatorLog, "passed sessionInfo to HVXSession ID %@ to connect", session);
    hvxSession->connectToTXServerWithSessionInfo(info);
    if (isInitiatorsAcceptedSession) {
      if (const std::string* relaySessionID = trexaAllocatorString(info, "txsi")) {
        // Done after the connect call, which gives the session the relay session that is now
        // marked as accepted.
        hvxSession->setAcceptedRelaySession(*relaySessionID);
      }
      // The token is used up here, so a later response for this session is not marked as accepted
      // on the strength of it.
      pendingInitiatorsAcceptedSessionsWithToken_.erase(session);
    }
    // The request has been served. If neither a session nor the paired device matches, the entry
    // stays until the session is invalidated.
    requestIDToSession_.erase(request);
    return;
  }
  QLLog(kTrexaAllocatorLog, "cannot find existing HVXSession %@ to start a connection", session);
  if (session == kHVXDefaultPairedDeviceID) {
    QLLog(kTrexaAllocatorLog, "bring up GlobalLink link for cloud messaging");
    if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) {
      tunnel->connectGlobalLinkForDefaultPairedDevice(HVXGlobalLinkSessionInfo{info, {}});
    }
    requestIDToSession_.erase(request);
  }
  // Reached without a session object, so the report says that no recipient has accepted.
  if (record) _sendQMTMetricsForAllocationStatusHasRecipientAccepted(record, 0, false);
}

void HVXTrexaAllocator::_sendQMTMetricsForAllocationStatusHasRecipientAccepted(
    const std::shared_ptr<TXAllocation>& allocation, uint32_t status, bool hasRecipientAccepted) {
  // Without a response there is no allocation result to report.
  if (allocation->responses().empty()) {
    QLLog(kTrexaAllocatorLog, "missing response. Skip QMT report");
    return;
  }
  std::shared_ptr<HVXQMTLogging> metrics = HVXQMTLogging::sharedInstance();
  if (!metrics) return;
  const std::shared_ptr<HVXTrexaAllocateMessage>& request = allocation->request();
  // A recipient's record has no request, so it reports an empty app ID and a payload size of 0.
  const std::string appID = request && request->appID ? *request->appID : std::string();
  const double duration = allocation->duration();
  // The guard comes before the cast because converting a NaN, infinite or negative double to an
  // unsigned integer is undefined or meaningless. The app ID serves as both topic and service.
  metrics->HVXTXAllocationResultHasRecipientAcceptedPayloadSizeTopicService(
      std::isfinite(duration) && duration > 0 ? static_cast<uint64_t>(duration) : 0, status,
      hasRecipientAccepted ? 1 : 0, request ? static_cast<uint32_t>(request->requestLength()) : 0, appID, appID);
}

// ---- acceptance ----

void HVXTrexaAllocator::requestAllocationForRecipient(const std::optional<std::string>& sessionID) {
  platform::Queue::main().assertCurrent();
  QLLog(kTrexaAllocatorLog, "HVXSession ID %@ requested for a TX allocation", sessionID.value_or("(null)"));
  if (!sessionID) {
    QLLog(kTrexaAllocatorLog, "missing sessionID in requestAllocationForRecipient");
    return;
  }
  // A session info set in the user defaults replaces the server's allocation. It gets a new
  // request ID and the caller's session ID, connects as recipient and returns before the stored
  // responses are looked at or the acceptance is recorded.
  if (std::optional<hvx::ValueDictionary> fixed = _parseTrexaDefaults()) {
    QLLog(kTrexaAllocatorLog, "use TX session info from user defaults: %@.", trexaAllocatorLoggable(*fixed));
    fixed->set("U", hvx::Value(StringGUID()));
    fixed->set("qids", hvx::Value(*sessionID));
    fixed->set("IsInitiator", hvx::Value(false));
    if (*sessionID == kHVXDefaultPairedDeviceID) fixed->set(HVXGlobalLinkOptionForceRelayKey, hvx::Value(true));
    _startTXConnectionForSessionIsInitiatorsAcceptedSession(*fixed, false);
    return;
  }
  // The responses are copied out first, because connecting calls into other objects and the loop
  // must not depend on the table staying unchanged meanwhile.
  std::vector<hvx::ValueDictionary> pending;
  if (const std::vector<std::shared_ptr<TXAllocation>>* list = _findAllocationListForSessionID(*sessionID)) {
    for (const std::shared_ptr<TXAllocation>& record : *list) {
      for (const hvx::ValueDictionary& response : record->responses()) pending.push_back(response);
    }
  }
  for (const hvx::ValueDictionary& response : pending) {
    if (const std::string* relaySessionID = trexaAllocatorString(response, "txsi")) {
      QLLog(kTrexaAllocatorLog, "found a pending TX allocation for HVXSession %@ with TX session ID %@", *sessionID,
            *relaySessionID);
    }
    // Each stored response is connected, and its own IsInitiator value travels with it.
    _startTXConnectionForSessionIsInitiatorsAcceptedSession(response, false);
  }
  if (pending.empty()) QLLog(kTrexaAllocatorLog, "there's no pending TX allocation for HVXSession %@", *sessionID);
  // Covers the other order of events: a response that arrives after this call finds the session
  // here and connects at once. The mark stays until the session is invalidated.
  pendingRecipientsAcceptedSessions_.insert(*sessionID);
}

void HVXTrexaAllocator::setInitiatorsAcceptedTokenPushToken(const std::optional<std::string>& sessionID,
                                                            const std::optional<hvx::Data>& pushToken) {
  platform::Queue::main().assertCurrent();
  if (!sessionID || !pushToken) return;
  QLLog(kTrexaAllocatorLog, "add accepted session %@ with token %@", *sessionID, trexaAllocatorTokenText(*pushToken));
  // One token is kept per session, and a newer one replaces it. The response handler compares it
  // on arrival, so it has to be set before the response to have an effect there.
  pendingInitiatorsAcceptedSessionsWithToken_[*sessionID] = *pushToken;
}

// ---- tables ----

void HVXTrexaAllocator::_addAllocationForSessionAllocation(const std::string& sessionID,
                                                           std::shared_ptr<TXAllocation> allocation) {
  // The index operator creates the list for a session's first record.
  sessionToAllocations_[sessionID].push_back(std::move(allocation));
}

// Returns null for an unknown session. The pointer refers into the table, so it must not be kept
// across a call that can remove the session.
const std::vector<std::shared_ptr<TXAllocation>>* HVXTrexaAllocator::_findAllocationListForSessionID(
    const std::string& sessionID) const {
  auto found = sessionToAllocations_.find(sessionID);
  return found == sessionToAllocations_.end() ? nullptr : &found->second;
}

std::shared_ptr<TXAllocation> HVXTrexaAllocator::_findAllocationForSessionIDRequestIDStr(
    const std::string& sessionID, const std::string& requestID) const {
  const std::vector<std::shared_ptr<TXAllocation>>* list = _findAllocationListForSessionID(sessionID);
  if (!list) return nullptr;
  for (const std::shared_ptr<TXAllocation>& record : *list) {
    // Case is ignored because the same UUID may be written in upper or lower case by the two sides
    // being compared.
    if (hvx::asciiEqualIgnoringCase(record->requestIDStr(), requestID)) return record;
  }
  return nullptr;
}

// Tokens are noted only for responses to this side's own requests, so a session with nothing but
// recipient records gives none.
std::optional<hvx::Data> HVXTrexaAllocator::getPushTokenForRelaySessionIDRelaySessionID(
    const std::string& sessionID, const std::string& relaySessionID) const {
  const std::vector<std::shared_ptr<TXAllocation>>* list = _findAllocationListForSessionID(sessionID);
  if (!list) {
    QLLog(kTrexaAllocatorLog, "failed to find allocation for session %@", sessionID);
    return std::nullopt;
  }
  for (const std::shared_ptr<TXAllocation>& record : *list) {
    auto found = record->txSessionIDToPushToken().find(relaySessionID);
    if (found != record->txSessionIDToPushToken().end()) return found->second;
  }
  return std::nullopt;
}

std::optional<std::string> HVXTrexaAllocator::getRelaySessionIDForHVXSessionIDPushToken(const std::string& sessionID,
                                                                                      const hvx::Data& pushToken) {
  platform::Queue::main().assertCurrent();
  const std::vector<std::shared_ptr<TXAllocation>>* list = _findAllocationListForSessionID(sessionID);
  if (!list) {
    QLLog(kTrexaAllocatorLog, "failed to find allocation for session %@", sessionID);
    return std::nullopt;
  }
  // The reverse lookup has no index and scans every record. If a token has several relay sessions,
  // the first one met is returned.
  for (const std::shared_ptr<TXAllocation>& record : *list) {
    for (const auto& [relaySessionID, token] : record->txSessionIDToPushToken()) {
      if (token == pushToken) return relaySessionID;
    }
  }
  return std::nullopt;
}

void HVXTrexaAllocator::invalidateSession(const std::string& sessionID) {
  std::weak_ptr<HVXTrexaAllocator> weakSelf = weak_from_this();
  // Posted even when already on the main queue, so a caller that is walking the records does not
  // lose them mid-loop. The session ID is copied into the block.
  platform::Queue::main().async([weakSelf, sessionID] {
    if (std::shared_ptr<HVXTrexaAllocator> self = weakSelf.lock()) self->_invalidateSession(sessionID);
  });
}

void HVXTrexaAllocator::invalidateAllocation(const std::shared_ptr<TXAllocation>& allocation) {
  std::weak_ptr<HVXTrexaAllocator> weakSelf = weak_from_this();
  // The block holds the record strongly, keeping it alive until it has been taken out of the
  // table.
  platform::Queue::main().async([weakSelf, allocation] {
    if (std::shared_ptr<HVXTrexaAllocator> self = weakSelf.lock()) self->_discardAllocation(allocation);
  });
}

// Clears all four tables together, so a session ID used again starts without old acceptances.
// Dropping the records releases the table's share of them; others may still hold one.
void HVXTrexaAllocator::_invalidateSession(const std::string& sessionID) {
  QLLog(kTrexaAllocatorLog, "invalidate all allocations for HVXSession ID %@", sessionID);
  sessionToAllocations_.erase(sessionID);
  pendingRecipientsAcceptedSessions_.erase(sessionID);
  pendingInitiatorsAcceptedSessionsWithToken_.erase(sessionID);
  // This table is keyed by request ID, so the session's entries have to be found by value.
  std::erase_if(requestIDToSession_, [&sessionID](const auto& entry) { return entry.second == sessionID; });
}

void HVXTrexaAllocator::_discardAllocation(const std::shared_ptr<TXAllocation>& allocation) {
  if (!allocation->sessionIDStr()) return;
  const std::string sessionID = *allocation->sessionIDStr();
  auto found = sessionToAllocations_.find(sessionID);
  // The session may have been invalidated between the posting of the discard and this point; there
  // is then nothing to remove.
  if (found == sessionToAllocations_.end()) return;
  // Compares pointers, so only this very record goes, even if another has the same request ID.
  std::erase(found->second, allocation);
  // When the last record goes, the session's acceptance marks go with it: a later recipient
  // response must wait for a new acceptance. The list itself is destroyed by this call, so it must
  // come last.
  if (found->second.empty()) _invalidateSession(sessionID);
}

}  // namespace hvx::relay
