// The query queue: admission of a request, the first-in first-out queue with its two bounds,
// the URI filters of a dequeued request and the sending of its ID query message.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/encryption/peers/HVXIDQueryMessage.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/peers/PeerLookupLog.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/device/NetworkChangeNotifier.h"
#include "platform/device/QLEmergencyNumbers.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/QLTimer.h"
#include "platform/runtime/Queue.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/AsciiWhitespace.h"
#include "platform/strings/EmailAddresses.h"
#include "platform/strings/TokenURIs.h"
#include "platform/strings/VZIDs.h"
#include "platform/system/QLPowerAssertion.h"

namespace hvx::encryption {
namespace {

constexpr const char* kQueryTopic = "com.vexlo.hvx.query";
constexpr const char* kQueryMessagingService = "com.vexlo.torvik";
// Applies when the service matches the messaging service; every other service gets the longer
// limit below.
constexpr double kMessagingQueryTimeout = 20;
constexpr double kQueryTimeout = 60;
// Set on each message first and lowered to the HTTP-only level for services that force HTTP
// queries.
constexpr int64_t kImportanceDual = 2;
constexpr int64_t kImportanceHTTPOnly = 1;
constexpr double kPowerAssertionTimeout = 60;
// An ad-hoc service of this type queries under its own name without a sub-service.
constexpr uint32_t kAdHocTypeWithoutSubService = 5;

std::string strip(const std::string& uri) { return _stripPotentialTokenURIWithToken(uri, nullptr); }

// The answer to a request that cannot start: every URI NO with an error of code 2.
struct UnstartableAnswer {
  Value results;
  Value errors;
};
// Both dictionaries are keyed by the URI without its token, so two requested URIs that differ only
// in the token share one entry.
UnstartableAnswer unstartableAnswer(const std::vector<std::string>& URIs) {
  ValueDictionary results;
  ValueDictionary errors;
  const Value failure = HVXError(HVXPeerIDManagerErrorDomain, 2).dictionaryRepresentation();
  for (const std::string& uri : URIs) {
    results.set(strip(uri), Value(false));
    errors.set(strip(uri), failure);
  }
  return {Value(std::move(results)), Value(std::move(errors))};
}

// Both sides are lowercased, and the alias matches anywhere in the text, not just as the whole
// URI.
bool containsSentinel(const std::string& text) {
  return asciiLowercase(text).find(asciiLowercase(kHVXServiceDefaultsSentinelAlias)) != std::string::npos;
}

}  // namespace

// Text for the log only. An identity that holds no data is shown as "(none)", and one that does is
// truncated.
std::string PendingPeerQuery::description() const {
  const Data* identity = fromIdentity.dataValue();
  std::string text = "{URIs = " + loggableURIs(URIs) + ", FromIdentity = ";
  text += identity ? truncatedLoggingStringForBytes(*identity) : std::string("(none)");
  text += ", FromURI = " + loggableURI(fromURI) + ", FromService = " + service;
  text += std::string(", ForSending = ") + (forSending ? "1" : "0") + ", forRefresh = " + (forRefresh ? "1" : "0") + "}";
  return text;
}

PeerQuerySet::PeerQuerySet() = default;
PeerQuerySet::~PeerQuerySet() {
  // Whoever releases the last reference to the set also ends its pending retry.
  if (retryTimer) retryTimer->invalidate();
}

// Grows linearly with the retry count between a floor and a ceiling. Online, retry 5 gives 5 * (3
// * 5 / 15 + 1) = 10, and the ceiling of 30 is reached at retry 25. Offline, retry 3 gives 20 *
// (10 * 3 / 15 + 1) = 60, and from retry 8 on the result is 120.
double peerQueryRetryInterval(int64_t retry, bool offline) {
  const double base = offline ? 20 : 5;
  const double multiplier = offline ? 10 : 3;
  const double maximum = offline ? 120 : 30;
  const double scaled = base * (multiplier * static_cast<double>(retry) / 15.0 + 1.0);
  return std::max(base, std::min(maximum, scaled));
}

// Returns false only for an empty URI list; true means the request was taken up or answered, not
// that it succeeded. The completion may run before this returns. A request that joins a waiting
// one for the same URI set starts nothing, so its identity and flags go unused.
bool HVXPeerIDManager::startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
    const std::vector<std::string>& URIs, const Value& identity, const std::string& fromURI, const std::string& service,
    bool forSending, bool forRefresh, PeerQueryCompletion completion) {
  assertMainQueue();
  if (queryStartHook_) queryStartHook_(URIs, forSending, forRefresh);
  if (URIs.empty()) {
    // Nothing to look up: the caller still hears once that nothing was found.
    if (completion) completion(fromURI, Value(ValueDictionary{}), service, false, std::nullopt, false);
    return false;
  }
  if (fromURI.empty()) {
    // No group can be filed without a sender: answered as a request that cannot start.
    QLLog(kPeerLookupLog, "  *** failing query for URIs: %@    cert: %@   fromURI: %@   fromService: %@",
          loggableURIs(URIs), identity, loggableURI(fromURI), service);
    if (completion) {
      UnstartableAnswer answer = unstartableAnswer(URIs);
      completion(fromURI, answer.results, service, false, answer.errors, false);
    }
    return true;
  }
  // The completion must be filed before the start, because a request that fails at once is
  // answered through that registry within the call.
  if (_addCompletionBlockForURIsFromURIFromService(std::move(completion), URIs, fromURI, service)) {
    _startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefresh(URIs, identity, fromURI, service, forSending,
                                                                        forRefresh);
  }
  return true;
}

void HVXPeerIDManager::_startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefresh(
    const std::vector<std::string>& URIs, const Value& identity, const std::string& fromURI,
    const std::string& service, bool forSending, bool forRefresh) {
  assertMainQueue();
  // The completion is already filed at this point, so a bare return would leave it waiting and
  // make later requests for the same set join it. failRequest answers it and clears the
  // registration.
  if (service.empty() || fromURI.empty() || identity.isNull() || URIs.empty()) {
    QLLog(kPeerLookupLog, "  *** failing query for URIs: %@    cert: %@   fromURI: %@   fromService: %@",
          loggableURIs(URIs), identity, loggableURI(fromURI), service);
    failRequest(URIs, fromURI, service);
    return;
  }
  // Bounds the waiting requests. At the limit the new request is refused and the older ones keep
  // their places.
  if (queryQueue_.size() >= kMaxWaitingQueries) {
    QLLog(kPeerLookupLog, "%@ uh-oh! Our queue is too long %lu. Dropping id query for URIs %@ fromService %@ fromURI %@",
          "HVXPeerIDManager", static_cast<unsigned long>(queryQueue_.size()), loggableURIs(URIs), service,
          loggableURI(fromURI));
    // Answered now, so that the URI set is not left registered with nothing under way.
    failRequest(URIs, fromURI, service);
  } else {
    queryQueue_.push_back(PendingPeerQuery{URIs, identity, fromURI, service, forSending, forRefresh});
    QLLog(kPeerLookupLog, "%@ enqueuing work %@. Current queue size is %lu", "HVXPeerIDManager",
          queryQueue_.back().description(), static_cast<unsigned long>(queryQueue_.size()));
  }
  // Also reached after a refusal, so a full queue gets a chance to move on.
  _dequeuePendingQueryIfPossible();
}

// Takes requests from the front until the queue is empty, the in-flight limit is reached or one
// message has gone out. It may be called at any time on the main queue, since it does nothing when
// there is no work or no room.
void HVXPeerIDManager::_dequeuePendingQueryIfPossible() {
  assertMainQueue();
  // A request answered without a message frees no place: the next one is tried at once.
  while (true) {
    const std::shared_ptr<PXMessageDelivery>& delivery = queryDelivery();
    // Read anew on each pass, because answering a request runs callbacks that may themselves start
    // queries. Without a delivery object the count is zero.
    const size_t held = delivery ? delivery->queuedMessages().size() : 0;
    if (queryQueue_.empty()) {
      logDebug(kPeerLookupLog, "Asked to _dequeuePendingQueryIfPossible but we have no queued queries");
      return;
    }
    if (held >= kMaxInFlightQueries) {
      QLLog(kPeerLookupLog, "Tried to _dequeuePendingQueryIfPossible but we currently have %lu in-flight queries",
            static_cast<unsigned long>(held));
      return;
    }
    // The entry leaves the queue before it is processed: sendQueryForEntry can run completions
    // that enqueue or dequeue again, which would invalidate a reference to the front or handle the
    // same entry twice.
    PendingPeerQuery entry = std::move(queryQueue_.front());
    queryQueue_.erase(queryQueue_.begin());
    QLLog(kPeerLookupLog, "Starting ID query for IDs: %@    from URI: %@   Service: %@", loggableURIs(entry.URIs),
          loggableURI(entry.fromURI), entry.service);
    // True means a message was prepared, and the follow-up dequeue has already been posted.
    if (sendQueryForEntry(std::move(entry))) return;
  }
}

// Filters the requested URIs and builds one message for those left. Returns false when none is
// left and the request was answered on the spot, which tells the dequeue loop to go on. A URI
// rejected by a filter is left out without stopping the others.
bool HVXPeerIDManager::sendQueryForEntry(PendingPeerQuery entry) {
  std::shared_ptr<HVXVexloRegistrationKeyManager> keys = HVXVexloRegistrationKeyManager::sharedInstance();
  hvx::crypto::KeyRef privateKey = keys ? keys->identityPrivateKey() : hvx::crypto::KeyRef();
  const double timeout =
      asciiEqualIgnoringCase(entry.service, kQueryMessagingService) ? kMessagingQueryTimeout : kQueryTimeout;

  auto set = std::make_shared<PeerQuerySet>();
  std::shared_ptr<HVXTrafficMonitor> monitor = HVXTrafficMonitor::sharedInstance();
  std::vector<std::string> covered;
  for (const std::string& requested : entry.URIs) {
    const std::string uri = strip(requested);
    // A refresh skips this test and asks again even for cached peers. The check gets the URI with
    // its token, so that a request naming one device is judged by that device.
    if (!entry.forRefresh && hasPeerTokensForURIsFromURIService({requested}, entry.fromURI, entry.service)) {
      QLLog(kPeerLookupLog, "               Skipping URI: %@   => already have tokens   (From: %@   Service: %@)",
            loggableURI(uri), loggableURI(entry.fromURI), entry.service);
      covered.push_back(uri);
      continue;
    }
    // The sender is the same for the whole entry, so a match here drops every URI that was not
    // already covered.
    if (containsSentinel(entry.fromURI)) {
      QLLog(kPeerLookupLog, "******** Found sentinel alias as from URI: %@, failing *********", loggableURI(entry.fromURI));
      continue;
    }
    if (containsSentinel(uri)) {
      QLLog(kPeerLookupLog, "******** Found sentinel alias in query set: %@, failing *********", loggableURI(uri));
      continue;
    }
    // The type is read from the URI with its prefix, while the phone and email tests below need
    // the bare form.
    const int64_t kind = _VZIDType(uri);
    const std::string bare(trimAsciiWhitespace(_stripVZIDPrefix(trimAsciiWhitespace(uri))));
    if (kind == kVZIDTypeEmail && uri.find('@') == std::string::npos) {
      QLLog(kPeerLookupLog, "******** Found malformed email in query set: %@, failing *********", loggableURI(uri));
      continue;
    }
    // Accepts the half-open range from the phone number type up to, but not including, the token
    // type.
    if (kind >= kVZIDTypeToken || kind < kVZIDTypePhoneNumber) {
      QLLog(kPeerLookupLog, "******** Found bad URI type in query set: %@ (%ld), failing *********", loggableURI(uri),
            kind);
      continue;
    }
    if (kind == kVZIDTypePhoneNumber && QLStringIsEmergencyPhoneNumber(bare)) {
      QLLog(kPeerLookupLog, "******** URI %@ is an emergency number, not performing query ********", loggableURI(uri));
      continue;
    }
    // Asked last because the call notes a query against the service's budget; a URI dropped by an
    // earlier filter should not use any of it. Without a monitor there is no limit.
    if (monitor && !monitor->noteQueryForServiceRequestor(entry.service, "unknown")) {
      QLWarn("******** Not querying URI %@ service is over budget, not performing query ********", loggableURI(uri));
      continue;
    }
    set->urisToQuery.push_back(uri);
    // Once both kinds have been seen, further URIs cannot change the flags and are not classified.
    if (!(set->hasEmail && set->hasNonEmail)) {
      if (QLStringIsEmail(bare)) {
        set->hasEmail = true;
      } else {
        set->hasNonEmail = true;
      }
    }
  }

  // Nothing needs asking, so the request is answered without a message. The results hold YES for
  // the covered URIs, and a URI dropped by a filter has no entry. Observers are not told, as no
  // query took place.
  if (set->urisToQuery.empty()) {
    QLLog(kPeerLookupLog,
          "The requestedURIsToQuery have already been covered by previous queries! Returning success for all checked "
          "URIs %@. Original requested URIs: %@",
          loggableURIs(covered), loggableURIs(entry.URIs));
    ValueDictionary results;
    for (const std::string& uri : covered) results.set(uri, Value(true));
    answerRequest(entry.URIs, entry.fromURI, entry.service, Value(std::move(results)), true, std::nullopt, false,
                  false);
    return false;
  }

  auto message = std::make_shared<HVXIDQueryMessage>();
  message->setURIs(set->urisToQuery);
  message->setSelfURI(entry.fromURI);
  // An identity that holds no data leaves the certificate unset.
  if (const Data* certificate = entry.fromIdentity.dataValue()) message->setIDCertificate(*certificate);
  message->setIdentityPrivateKey(std::move(privateKey));
  message->setTimeout(timeout);
  if (pushHandler_) message->setPushToken(pushHandler_->pushToken());
  message->setTopic(std::string(kQueryTopic));
  message->setUnderlyingService(entry.service);
  message->setImportanceLevel(kImportanceDual);
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  std::shared_ptr<HVXDService> definition = services ? services->serviceWithIdentifier(entry.service) : nullptr;
  bool primary = false;
  if (definition && services) {
    // Compares pointers, so the definition counts as primary only if the controller lists that
    // very object.
    for (const std::shared_ptr<HVXDService>& candidate : services->allPrimaryServices()) {
      primary = primary || candidate == definition;
    }
  }
  // A service without a definition is not primary and therefore also travels as a sub-service
  // under the common query topic.
  if (!primary && !(definition && definition->adHocServiceType() == kAdHocTypeWithoutSubService)) {
    message->setSubService(entry.service);
  }
  if (definition && definition->forceHTTPQueriesOnly()) {
    QLLog(kPeerLookupLog, "Service %@ forces HTTP queries only", entry.service);
    // Must come after the default level set above, which it overrides.
    message->setImportanceLevel(kImportanceHTTPOnly);
  }
  if (_shouldForceCelluarQueries()) {
    QLLog(kPeerLookupLog, "Forcing cellular queries only");
    message->setAlwaysForceCellular(true);
  }

  set->id = nextQuerySetID_++;
  // Monotonic time keeps a measured duration correct when the wall clock is changed.
  set->startTime = platform::Clock::monotonicNow();
  set->loggableURIs = loggableURIs(set->urisToQuery);
  set->fromURI = entry.fromURI;
  set->service = entry.service;
  set->fromIdentity = entry.fromIdentity;
  // The full list is kept beside the filtered one because the waiting callbacks are filed under
  // the requested set. If a and b were requested and only b is queried, the answer must still be
  // looked up with both.
  set->requestedURIs = entry.URIs;
  set->forSending = entry.forSending;
  set->message = message;
  set->powerAssertion = QLPowerAssertion::initWithIdentifierTimeout("HVXPeerIDLookup", kPowerAssertionTimeout);
  // The set remembers this token as the handle of its own entry with the network manager.
  set->fastDormancyToken = StringGUID();
  if (std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance()) {
    network->addFastDormancyDisableToken(set->fastDormancyToken);
  }
  std::weak_ptr<HVXPeerIDManager> weak = weak_from_this();
  const uint64_t id = set->id;
  // Captures a weak manager and the set's number, not the set. The set owns the message, so a
  // callback owning the set would form a cycle and keep both alive.
  message->setCompletionBlock([weak, id](const std::shared_ptr<HVXBaseMessage>& answered,
                                         const std::optional<HVXError>& error, int64_t resultCode,
                                         const std::optional<ValueDictionary>&) {
    if (std::shared_ptr<HVXPeerIDManager> self = weak.lock()) self->handleQueryCompletion(id, answered, error, resultCode);
  });
  // Filed before the message is sent, so that the set can be found by its number however soon the
  // completion runs.
  openQuerySets_.emplace(id, set);

  // Has to run before sending, since it may still change the message.
  requestCellularIfWiFiIsPoor(*message);
  QLLog(kPeerLookupLog, " => Sending query for URIs: %@  from URI: %@   service: %@", set->loggableURIs,
        loggableURI(entry.fromURI), entry.service);
  if (const std::shared_ptr<PXMessageDelivery>& delivery = queryDelivery()) delivery->sendMessage(message);
  if (std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(1); bag && bag->isServerAvailable()) {
    bag->startBagLoad();
  }
  // Posted instead of called, so that this send returns first and each turn of the main queue
  // sends at most one message from here. The weak reference lets the manager go away in the
  // meantime.
  platform::Queue::main().async([weak] {
    if (std::shared_ptr<HVXPeerIDManager> self = weak.lock()) self->_dequeuePendingQueryIfPossible();
  });
  return true;
}

// Any WiFi quality other than good, not just a bad one, leads to the cellular request. Without a
// notifier the message is left alone. This flag is separate from the always-force flag set earlier
// for cellular-only queries.
void HVXPeerIDManager::requestCellularIfWiFiIsPoor(HVXIDQueryMessage& message) {
  std::shared_ptr<NetworkChangeNotifier> network = NetworkChangeNotifier::sharedInstance();
  if (network && network->linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeWiFi) !=
                     NetworkChangeNotifier::kLinkQualityGood) {
    QLLog(kPeerLookupLog, " ** WiFi link quality is not good, requesting cellular preferred");
    message.setForceCellular(true);
  }
}

// Answers a filed request that never started, with NO and an error for each URI. Only the
// callbacks waiting for this URI set hear of it; the observers do not.
void HVXPeerIDManager::failRequest(const std::vector<std::string>& URIs, const std::string& fromURI,
                                   const std::string& service) {
  UnstartableAnswer answer = unstartableAnswer(URIs);
  answerRequest(URIs, fromURI, service, answer.results, false, answer.errors, false, false);
}

// Gives one answer to all callbacks waiting for the set, then to the observers if asked. It must
// get the URIs as requested, since another set finds no callbacks.
void HVXPeerIDManager::answerRequest(const std::vector<std::string>& requestedURIs, const std::string& fromURI,
                                     const std::string& service, const Value& results, bool success,
                                     const std::optional<Value>& errors, bool entirelyOffline, bool tellObservers) {
  std::optional<CompletionGroup> group = _completionBlocksForURIsFromURIFromService(requestedURIs, fromURI, service);
  // Removed before any callback runs. One that asks for the same URIs again then counts as a first
  // request and starts a new query, instead of joining a list that is already being answered.
  _removeCompletionBlocksForURIsFromURIFromService(requestedURIs, fromURI, service);
  if (group) {
    for (const std::shared_ptr<PeerQueryCompletion>& completion : *group) {
      if (completion && *completion) (*completion)(fromURI, results, service, success, errors, entirelyOffline);
    }
  }
  if (!tellObservers) return;
  // The observers are copied once for the whole round, so one added by a callback during this loop
  // first hears the next answer.
  for (const PeerQueryObserver& observer : queryObservers()) {
    if (observer) observer(fromURI, results, service, success, errors, entirelyOffline);
  }
}

}  // namespace hvx::encryption
