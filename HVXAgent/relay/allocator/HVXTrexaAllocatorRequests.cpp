// The allocator's requests: allocations for a session or the default paired device, extra
// allocations cloned from a session's first request, and the fixed relay settings.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/links/api/HVXGlobalLink.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/relay/allocator/HVXTrexaAllocator.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXTrexaConstants.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/UUIDData.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/VZIDs.h"

namespace hvx::relay {
namespace {

constexpr hvx::LogHandle kTrexaRequestsLog = OSLogHandleForTransportCategory("TrexaAllocator");

// The handler sees 7001 when there is no recipient to ask and 7002 when no default paired device
// exists.
HVXError trexaRequestsError(int64_t code, const char* description) {
  return HVXError(HVXTrexaAllocatorErrorDomain, code, hvx::ValueDictionary{{kHVXErrorDescriptionKey, description}});
}

// The result points into the dictionary, so it is valid only while that dictionary lives
// unchanged. A missing key and a value of another type both give null.
const hvx::Data* trexaRequestsData(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->dataValue() : nullptr;
}

// A preference stored as something other than a string counts as missing.
std::optional<std::string> trexaRequestsPreferenceText(std::string_view key) {
  std::optional<hvx::Value> value = QLGetAppValueForKey(key);
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

std::optional<hvx::Data> trexaRequestsPreferenceBase64(std::string_view key) {
  std::optional<std::string> text = trexaRequestsPreferenceText(key);
  if (!text) return std::nullopt;
  return hvx::_PXDataFromBase64String(*text);
}

// The lookup's error for the last recipient URI, when it gives one.
std::optional<HVXError> trexaRequestsLookupError(const std::vector<std::string>& uris,
                                                 const std::optional<hvx::Value>& errors) {
  // The empty check must come before back(), which is undefined on an empty vector.
  if (!errors || uris.empty()) return std::nullopt;
  const hvx::Value* last = errors->find(uris.back());
  return last ? HVXError::fromDictionaryRepresentation(*last) : std::nullopt;
}

}  // namespace

// All or nothing: the address, port, session ID, token and key must all be present and readable,
// otherwise the result is none and the callers go on to a real request.
std::optional<hvx::ValueDictionary> HVXTrexaAllocator::_parseTrexaDefaults() {
  std::optional<std::string> address = trexaRequestsPreferenceText("FixedTrexaServerAddress");
  if (!address) return std::nullopt;
  const size_t colon = address->find(':');
  // Exactly one colon is accepted, splitting the text into host and port. An IPv6 literal has
  // several and is turned away here.
  if (colon == std::string::npos || address->find(':', colon + 1) != std::string::npos) return std::nullopt;
  const std::string host = address->substr(0, colon);
  in_addr parsed{};
  // Only a dotted IPv4 address passes; a host name is not resolved and ends the parse.
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
    QLLog(kTrexaRequestsLog, "faied to get address in FixedTrexaServerAddress defaults");
    return std::nullopt;
  }
  // Text that does not start with a number parses to 0, and 65536 becomes 0 once masked to 16
  // bits. Both are refused by the port check below.
  const uint16_t port = static_cast<uint16_t>(std::strtoll(address->c_str() + colon + 1, nullptr, 10) & 0xffff);
  QLLog(kTrexaRequestsLog, "decoded relay-server-address %@:%u", host, static_cast<uint32_t>(port));
  std::optional<std::string> relaySessionID;
  // The preference holds the raw UUID bytes in base64, while the session info carries the ID as a
  // UUID string, hence the two conversions.
  if (std::optional<hvx::Data> bytes = trexaRequestsPreferenceBase64("FixedTrexaSessionID")) {
    relaySessionID = QJUUIDStringFromData(*bytes);
    if (relaySessionID) QLLog(kTrexaRequestsLog, "decoded base64 relay-session-id %@", *relaySessionID);
  }
  std::optional<hvx::Data> token = trexaRequestsPreferenceBase64("FixedTrexaSessionToken");
  std::optional<hvx::Data> key = trexaRequestsPreferenceBase64("FixedTrexaSessionKey");
  if (port == 0 || !relaySessionID || !token || !key) {
    QLLog(kTrexaRequestsLog, "Missing a defaults for hardcoded TX session info");
    return std::nullopt;
  }
  hvx::Data addressBytes(4);
  // inet_pton leaves the address in network byte order, so a plain copy keeps the four bytes in
  // the order they were written, whatever the host's endianness. Do not add a byte swap.
  std::memcpy(addressBytes.data(), &parsed.s_addr, 4);
  QLLog(kTrexaRequestsLog, " using preallocated tokens from user defaults");
  // Uses the same short keys as the request options, where "txip", "txst" and "txsk" describe an
  // existing relay session.
  return hvx::ValueDictionary{{"txip", hvx::Value(std::move(addressBytes))},
                              {"txp", hvx::Value(static_cast<int64_t>(port))},
                              {"txsi", hvx::Value(*relaySessionID)},
                              {"txst", hvx::Value(std::move(*token))},
                              {"txsk", hvx::Value(std::move(*key))},
                              {"txpv", hvx::Value(HVXTrexaProtocolVersionNumber)},
                              {"qai", hvx::Value(std::string(kHVXTrexaPushTopic))}};
}

// Builds the session info that a server response would otherwise provide and starts the connection
// directly. No request is sent and no entry is added to requestIDToSession_ here.
bool HVXTrexaAllocator::_startTXConnectionWithDefaults(const std::string& sessionID) {
  std::optional<hvx::ValueDictionary> fixed = _parseTrexaDefaults();
  if (!fixed) return false;
  // The session token and key are removed from a copy so they stay out of the log; the original
  // keeps them because the connection needs them.
  hvx::ValueDictionary loggable = *fixed;
  loggable.erase("txst");
  loggable.erase("txsk");
  QLLog(kTrexaRequestsLog, "use TX session info from user defaults: %@.", hvx::Value(std::move(loggable)));
  // Session info needs "U" and "qids", which normally come with a response. With no response here,
  // a new GUID and the caller's session ID fill them in.
  fixed->set("U", hvx::Value(StringGUID()));
  fixed->set("qids", hvx::Value(sessionID));
  fixed->set("IsInitiator", hvx::Value(true));
  // Only the default paired device's session gets the force-relay option; other sessions keep the
  // plain settings.
  if (sessionID == kHVXDefaultPairedDeviceID) fixed->set(HVXGlobalLinkOptionForceRelayKey, hvx::Value(true));
  _startTXConnectionForSessionIsInitiatorsAcceptedSession(*fixed, false);
  return true;
}

// Checks the sender and session, tries the fixed settings, then starts an asynchronous peer query.
// Its completion block reads the devices' tokens, drops duplicates and unwanted devices, and
// passes the rest to _setupAllocationFromURISessionIDOptionsConnectReadyHandler.
void HVXTrexaAllocator::setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
    const std::vector<std::string>& recipientURIs, const std::optional<std::string>& sessionID,
    const std::optional<hvx::Data>& fromIdentity, const std::optional<std::string>& fromURI,
    const std::string& service, const std::optional<hvx::ValueDictionary>& options, ConnectReadyHandler handler) {
  if (!fromIdentity || !fromURI) {
    QLLog(kTrexaRequestsLog, "Unable to setup TX allocation for unregistered account for %@ service", service);
    return;
  }
  if (!sessionID) {
    QLLog(kTrexaRequestsLog, "missing sessionID to setup a TX allocation");
    return;
  }
  // Comes before the recipient check, so fixed settings work even with an empty recipient list.
  if (_startTXConnectionWithDefaults(*sessionID)) return;
  // An option "t" narrows the request to the one device with that push token. The default paired
  // device route sets it; without it, every device found is a candidate.
  std::optional<hvx::Data> expectedToken;
  if (options) {
    if (const hvx::Data* token = trexaRequestsData(*options, "t")) expectedToken = *token;
  }
  if (recipientURIs.empty()) {
    if (handler) handler(trexaRequestsError(7001, "Missing recipientIDs"));
    return;
  }
  std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance();
  if (!peers) return;
  // The query may finish after the allocator is gone. A weak pointer lets the block notice that,
  // without the pending query keeping the allocator alive.
  std::weak_ptr<HVXTrexaAllocator> weakSelf = weak_from_this();
  const hvx::Value identity(*fromIdentity);
  const std::string senderURI = *fromURI;
  const std::string session = *sessionID;
  // The block runs after this call has returned, so it works on copies and not on the caller's
  // references.
  const hvx::ValueDictionary givenOptions = options.value_or(hvx::ValueDictionary{});
  peers->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      recipientURIs, identity, senderURI, service, true, false,
      [weakSelf, recipientURIs, identity, senderURI, session, givenOptions, expectedToken, handler](
          const std::string& queriedFromURI, const hvx::Value&, const std::string& queriedService, bool success,
          const std::optional<hvx::Value>& errors, bool) {
        std::shared_ptr<HVXTrexaAllocator> self = weakSelf.lock();
        if (!self) return;
        if (!success) {
          QLLog(kTrexaRequestsLog, "peer ID query lookup failed for ID %@ with errors %@ ", recipientURIs,
                errors.value_or(hvx::Value()));
          if (handler) handler(trexaRequestsLookupError(recipientURIs, errors));
          return;
        }
        std::shared_ptr<HVXPeerIDManager> lookup = HVXPeerIDManager::sharedInstance();
        if (!lookup) return;
        const hvx::PeerSessionTokensByURI found =
            lookup->sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
                recipientURIs, queriedFromURI, queriedService, identity, false, false);
        hvx::Value::Array destinations;
        // Tokens already accepted, across all URIs. One device can be listed under several URIs,
        // and without this it would be asked once for each.
        std::vector<hvx::Data> taken;
        for (const auto& [uri, devices] : found) {
          QLLog(kTrexaRequestsLog, "  => look up peer with URI: %@", uri);
          for (size_t i = 0; i < devices.pushTokens.size(); ++i) {
            const hvx::Data& token = devices.pushTokens[i];
            // The first URI to supply a token wins. If token A appears under two URIs, one
            // destination is built and it carries the first URI visited.
            if (std::find(taken.begin(), taken.end(), token) != taken.end()) {
              QLLog(kTrexaRequestsLog, "Skipping duplicate token %@",
                    QLTruncatedLoggingStringForString(PXStringFromBaseData(token)));
              continue;
            }
            if (expectedToken && *expectedToken != token) continue;
            // Push tokens and session tokens are matched by index. With three push tokens and two
            // session tokens, the third (i = 2) has no partner and is skipped.
            if (i >= devices.sessionTokens.size()) continue;
            // Recorded only after the checks above, so a token skipped here for lack of a session
            // token can still be accepted under a later URI.
            taken.push_back(token);
            destinations.push_back(hvx::Value(hvx::ValueDictionary{{"t", hvx::Value(token)},
                                                                   {"sT", hvx::Value(devices.sessionTokens[i])},
                                                                   {"tP", hvx::Value(uri)}}));
          }
        }
        // Reached both when the lookup held no devices and when the filters removed them all.
        if (destinations.empty()) {
          QLLog(kTrexaRequestsLog, "could not look up recipient's push tokens");
          if (expectedToken) {
            QLLog(kTrexaRequestsLog, "Missing expected default paired device's push token %@",
                  QLTruncatedLoggingStringForString(PXStringFromBaseData(*expectedToken)));
          }
          if (handler) handler(trexaRequestsError(7001, "No recipient is found."));
          return;
        }
        // The request goes out under the caller's sender URI; the URI handed back by the query
        // served only for the token lookup.
        self->_setupAllocationFromURISessionIDOptionsConnectReadyHandler(destinations, senderURI, session,
                                                                         givenOptions, handler);
      });
}

// Fills in one allocate message, hands it to the delivery controller and files a record under the
// session. It returns the request ID without waiting for an answer; the new setup and the cloning
// path both end here.
std::optional<std::string> HVXTrexaAllocator::_setupAllocationFromURISessionIDOptionsConnectReadyHandler(
    const hvx::Value::Array& destinations, const std::string& fromURI, const std::string& sessionID,
    const hvx::ValueDictionary& options, ConnectReadyHandler handler) {
  auto message = std::make_shared<HVXTrexaAllocateMessage>();
  message->HVXSessionID = HVXGetUUIDData(sessionID);
  message->senderURI = fromURI;
  // Done before sending so the request ID is already known when an answer arrives. The ID is read
  // without a check, so a new message must have one from construction.
  requestIDToSession_[*message->requestIDStr] = sessionID;
  const int64_t provider = QLGetAppIntForKey("TrexaServerProvider");
  // Only 1 and 2 are passed on. Any other value, such as 3, leaves the message's provider
  // untouched.
  if (provider == 1 || provider == 2) {
    message->provider = provider;
    QLLog(kTrexaRequestsLog, "requested TX allocation for specific provider %ld.", provider);
  } else {
    QLLog(kTrexaRequestsLog, "requested TX allocation for any provider");
  }
  const hvx::Data* existingIP = trexaRequestsData(options, "txip");
  const hvx::Data* existingToken = trexaRequestsData(options, "txst");
  const hvx::Data* existingKey = trexaRequestsData(options, "txsk");
  // An existing relay session is described only when address, token and key are all given. The key
  // itself is not put in the message: it signs the token with HMAC-SHA256, and the signature goes
  // in its place.
  if (existingIP && existingToken && existingKey) {
    message->existingRelayIP = *existingIP;
    message->existingRelaySessionToken = *existingToken;
    hvx::crypto::CryptoResult<hvx::crypto::Bytes> signature = hvx::crypto::hmacSHA256(*existingKey, *existingToken);
    if (signature) message->existingRelaySignature = hvx::Data(signature->begin(), signature->end());
  }
  // The cloning path sets "qsi" from its selfAddress argument, as four raw bytes.
  if (const hvx::Data* selfAddress = trexaRequestsData(options, "qsi")) {
    QLLog(kTrexaRequestsLog, "request allocation for a specific address %@", hvx::Value(*selfAddress));
    message->senderExternalIP = *selfAddress;
  }
  const hvx::Value* appID = options.find("qai");
  // A missing app ID, or one that is not a string, falls back to the relay topic. The paired
  // device route passes its own.
  message->appID = appID && appID->stringValue() ? *appID->stringValue() : std::string(kHVXTrexaPushTopic);
  message->allocateProtocolVersion = 1;
  message->relayProtocolVersion = HVXTrexaProtocolVersionNumber;
  message->recipients = destinations;
  message->setWantsResponse(true);
  message->setTopic(std::string(kHVXTrexaPushTopic));
  QLLog(kTrexaRequestsLog, "sent allocate request %@", message->description());
  // Copied so the completion block can name the request in its log without holding the message or
  // the allocator.
  const std::string requestID = *message->requestIDStr;
  if (std::shared_ptr<HVXDeliveryController> delivery = HVXDeliveryController::sharedInstance()) {
    delivery->sendHVXMessageServiceTopicCompletionBlock(
        message, std::string(kHVXTrexaPushTopic), std::string(kHVXTrexaPushTopic),
        [requestID](const std::shared_ptr<HVXDeliveryController>&, const std::optional<HVXDeliveryController::URIs>&,
                    int64_t code, const std::optional<HVXError>& error, bool) {
          if (code != 0) {
            QLLog(kTrexaRequestsLog, "failed sending allocate request: %@ error: %@  code: %ld", requestID,
                  error ? error->description() : std::string("(null)"), code);
          }
        });
  }
  // The record keeps the message itself, which is what later lets an additional allocation copy
  // its recipients, sender and app ID.
  std::shared_ptr<TXAllocation> record = TXAllocation::initWithRequest(message, discardCallback());
  // Set before the record is filed, so whatever finds it through the session also finds its
  // handler.
  record->setConnectReadyHandler(std::move(handler));
  _addAllocationForSessionAllocation(sessionID, std::move(record));
  return requestID;
}

// Finds the paired device through the cloud messaging account, then reuses the general setup with
// that device's push token as the filter. The session ID is the constant
// kHVXDefaultPairedDeviceID, so allocations made this way share one session.
void HVXTrexaAllocator::setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(
    const std::optional<hvx::ValueDictionary>& options, ConnectReadyHandler handler) {
  const std::string pairedID(kHVXDefaultPairedDeviceID);
  if (_startTXConnectionWithDefaults(pairedID)) return;
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  // Each step of this chain gives null or none when the one before it did, so the single test on
  // paired covers a missing controller, service, account or device. Past that test, account is
  // known to be non-null.
  std::shared_ptr<HVXDService> service =
      services ? services->serviceWithPushTopic(HVXRegistrationServiceTypeCloudMessaging) : nullptr;
  std::shared_ptr<HVXDAccount> account = service && accounts ? accounts->accountOnServiceWithType(service, 1) : nullptr;
  std::optional<hvx::ValueDictionary> paired = account ? account->defaultPairedDependentRegistration() : std::nullopt;
  if (!paired) {
    QLLog(kTrexaRequestsLog, "No default paired device found");
    if (handler) handler(trexaRequestsError(7002, "No default paired device found"));
    return;
  }
  const hvx::Data* pushToken = trexaRequestsData(*paired, HVXDevicePropertyPushToken);
  if (!pushToken) {
    QLLog(kTrexaRequestsLog, "No push token found for default paired device");
    return;
  }
  hvx::ValueDictionary requestOptions = options.value_or(hvx::ValueDictionary{});
  // This token makes the lookup keep just the paired device, though the account's URIs may lead to
  // several. Other options from the caller are passed through.
  requestOptions.set("t", hvx::Value(*pushToken));
  requestOptions.set("qai", hvx::Value(std::string(HVXRegistrationServiceTypeCloudMessaging)));
  // The account's handle is preferred, and a URI guessed from the login ID is the fallback. If
  // neither exists, the sender stays empty and the general setup stops at its account check, as it
  // does without a registration certificate.
  std::optional<std::string> senderURI = account->ksHandle();
  if (!senderURI && account->loginID()) senderURI = _bestGuessURI(*account->loginID());
  std::optional<hvx::Data> identity;
  if (std::shared_ptr<HVXVexloRegistration> primary = account->primaryRegistration()) {
    identity = primary->registrationCert();
  }
  QLLog(kTrexaRequestsLog, "setup allocation for %@ service to default paired device", service->identifier());
  // The account's own URIs serve as recipients, since the paired device is one of the account's
  // dependent registrations.
  setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      account->uris(), pairedID, identity, senderURI, service->identifier(), requestOptions, std::move(handler));
}

// Repeats the session's first request without a new peer lookup, either for all its recipients or
// for the one behind a given relay session. It returns none, and sends nothing, when there is no
// request to copy or no recipient matches.
std::optional<std::string> HVXTrexaAllocator::getAdditionalAllocationForAddressSelfAddressRelaySessionID(
    const std::string& sessionID, uint32_t selfAddress, const std::optional<std::string>& relaySessionID) {
  QLLog(kTrexaRequestsLog, "HVXSession ID %@ requested additional allocation for TX Session ID %@", sessionID,
        relaySessionID.value_or("(null)"));
  const std::vector<std::shared_ptr<TXAllocation>>* list = _findAllocationListForSessionID(sessionID);
  // Only the first record is considered, and it must hold a request. The order of these tests
  // matters, since front() needs a non-empty list.
  if (!list || list->empty() || !list->front()->request()) {
    QLLog(kTrexaRequestsLog, "could not find original allocate request to clone %@", sessionID);
    return std::nullopt;
  }
  // Holds its own reference to the request. Filing the new record adds to this session's list, so
  // the list pointer must not be relied on after that.
  const std::shared_ptr<HVXTrexaAllocateMessage> model = list->front()->request();
  hvx::ValueDictionary options;
  if (selfAddress != 0) {
    hvx::Data bytes(4);
    // The bytes are copied as they lie in memory, with no byte-order conversion, so the order the
    // caller supplies is the order that is sent.
    std::memcpy(bytes.data(), &selfAddress, 4);
    options.set("qsi", hvx::Value(std::move(bytes)));
  }
  // Carries the app ID over; otherwise the new request would fall back to the relay topic, which
  // is wrong for a copy of a paired device request.
  if (model->appID) options.set("qai", hvx::Value(*model->appID));
  hvx::Value::Array destinations;
  if (relaySessionID) {
    // Turns the relay session ID into a push token, the value that identifies a device among the
    // recipients.
    std::optional<hvx::Data> token = getPushTokenForRelaySessionIDRelaySessionID(sessionID, *relaySessionID);
    if (!token) {
      QLLog(kTrexaRequestsLog, "could not find original push token to clone for TX session %@", *relaySessionID);
      return std::nullopt;
    }
    // For recipients with tokens A, B and C and a session that belongs to B, just B's entry is
    // copied. The whole entry is taken, so its session token and URI come along, and the search
    // stops at the first match.
    for (const hvx::Value& entry : model->recipients.value_or(hvx::Value::Array{})) {
      const hvx::Value* entryToken = entry.find("t");
      if (entryToken && entryToken->dataValue() && *entryToken->dataValue() == *token) {
        destinations.push_back(entry);
        break;
      }
    }
  } else {
    destinations = model->recipients.value_or(hvx::Value::Array{});
  }
  // Covers a token that matches no recipient as well as a first request that had none.
  if (destinations.empty()) {
    QLLog(kTrexaRequestsLog, "could not find existing recipient to clone");
    return std::nullopt;
  }
  // No handler is attached, so the caller follows the allocation by the returned request ID. The
  // options hold no "txip", "txst" or "txsk", so the copy does not refer to an existing relay
  // session.
  return _setupAllocationFromURISessionIDOptionsConnectReadyHandler(destinations, model->senderURI.value_or(""),
                                                                    sessionID, options, nullptr);
}

}  // namespace hvx::relay
