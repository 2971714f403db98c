// What comes back of an ID query: each attempt's answer stored URI by URI, the retry decision
// with its back-off, the bad-signature recovery, the bag reloads after network failures, the
// metric and the final report to every callback of the request.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/delivery/api/HVXNetworkErrors.h"
#include "HVXAgent/delivery/api/HVXQMTCodeMaps.h"
#include "HVXAgent/encryption/peers/HVXIDQueryMessage.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/peers/PeerLookupLog.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/error/HVXError.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/log/QLLog.h"
#include "platform/metrics/PXQMTRegistration.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/QLTimer.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/TokenURIs.h"
#include "platform/system/QLPowerAssertion.h"

namespace hvx::encryption {
namespace {

// Carries the one "Query time was" line in this file, while the other lookup lines go to
// kPeerLookupLog.
constexpr hvx::LogHandle kChatLog = OSLogHandleForHVXCategory("Chat");
constexpr hvx::LogHandle kQueryRetryLog = OSLogHandleForRegistrationCategory("QueryRetry");
constexpr std::string_view kRegistrationDebugDomain = "com.vexlo.registration";
// The only result code that starts the certificate recovery in handleQueryCompletion.
constexpr int64_t kBadSignatureResultCode = 5032;
// Offline attempts get the smaller allowance. The check is strict and made before scheduleRetry
// counts up, so a set whose counter already stands at 6 gets no further ordinary retry while
// offline, but still does after an online error, up to 15.
constexpr int64_t kMaxOfflineRetries = 6;
constexpr int64_t kMaxRetries = 15;
// Compared with the counter after it was raised: the retry numbered 1 keeps the message's
// importance level, those numbered 2 and up are sent with level 1.
constexpr int64_t kHTTPOnlyFromRetry = 2;

const char* flagText(bool flag) { return flag ? "YES" : "NO"; }

// Both codes make handleQueryCompletion treat the answer as invalid: no identities are read and no
// ordinary retry follows.
bool isTimeOffResultCode(int64_t code) { return code == 5086 || code == 5087; }

// Asks for a fresh copy of the bag the manager's settings are read from; does nothing if there is
// no shared bag.
void forceDirectoryBagLoad() {
  if (std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(0)) bag->forceBagLoad();
}

// The metric of one attempt (docs/formats.md, "ID query").
PXQMTQalmoQueryOutcome queryOutcome(const HVXIDQueryMessage& message, const PeerQuerySet& set, bool success,
                                    int64_t resultCode, const std::optional<HVXError>& error) {
  // Must be filled before finishQuery, which closes the set. Time-off answers arrive here with
  // their error already replaced, so they are told apart by the response code alone.
  PXQMTQalmoQueryOutcome outcome;
  outcome.success = success;
  std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance();
  // The delivery mechanism is looked at first, so with mechanism 1 the Wi-Fi state plays no part.
  // Otherwise a missing network object counts as no Wi-Fi and gives 1.
  if (message.deliveryMechanism() == 1) {
    outcome.connectionType = 3;
  } else {
    outcome.connectionType = network && network->wiFiActiveAndReachable() ? 2 : 1;
  }
  // Measured from the start of the set, which the retry path here does not reset: for a third
  // attempt it includes the two earlier ones and the waits between them.
  outcome.seconds = platform::Clock::monotonicNow() - set.startTime;
  outcome.hasNonEmail = set.hasNonEmail;
  outcome.hasEmail = set.hasEmail;
  outcome.responseCode = success ? 1 : HVXQMTResponseCodeFromPXResponseCode(resultCode);
  // POSIX errors fill errorCode and posixErrorCode, URL loading and HTTP stack errors fill
  // errorCode and urlErrorCode. An error of another domain leaves all three at their defaults.
  if (error) {
    const bool posix = error->domain() == kHVXPOSIXErrorDomain;
    const bool url = error->domain() == kHVXURLLoadingErrorDomain || error->domain() == kHVXHTTPStackErrorDomain;
    if (posix || url) outcome.errorCode = error->code();
    if (url) outcome.urlErrorCode = error->code();
    if (posix) outcome.posixErrorCode = error->code();
  }
  outcome.attemptedPushChannel = message.attemptedPushChannel();
  return outcome;
}

}  // namespace

// Runs once per attempt. It sorts the answer into flags, stores the identities if there are any,
// sends the metric, and then either hands the set to scheduleRetry, which leaves it open, or to
// finishQuery, which closes it. The order matters: the time-off check overrules flags set before
// it, and the metric and the retry decision need the final values.
void HVXPeerIDManager::handleQueryCompletion(uint64_t querySetID, const std::shared_ptr<HVXBaseMessage>& answered,
                                             std::optional<HVXError> error, int64_t resultCode) {
  assertMainQueue();
  // The freed place is used before this answer is read.
  _dequeuePendingQueryIfPossible();
  // finishQuery removes a set when it reports, so an answer arriving after that finds nothing and
  // is dropped.
  auto found = openQuerySets_.find(querySetID);
  if (found == openQuerySets_.end()) return;
  std::shared_ptr<PeerQuerySet> set = found->second;
  HVXIDQueryMessage& message = *set->message;
  (void)answered;

  // The override replaces the error as well as the code. As an answer with an error is never a
  // candidate for storing, even an override of 0 makes the query fail.
  if (trustedDomainBoolForKey(kRegistrationDebugDomain, "overrideQueryResponseCode")) {
    resultCode = trustedDomainIntForKey(kRegistrationDebugDomain, "queryCodeOverride");
    error = HVXError(std::string(PXErrorDomain), resultCode);
    QLWarn("Overriding the query response code with %ld (switch it off with the preference %@)", resultCode,
           "overrideQueryResponseCode");
  }

  // Stays null if the field is absent or is not a dictionary. The attempt then cannot succeed, but
  // its error and code are still handled below.
  const ValueDictionary* identities = nullptr;
  if (const std::optional<Value>& response = message.responseIdentities()) {
    identities = response->dictionaryValue();
    if (!identities) {
      QLWarn("Response identities is not what we expected (%@ instead of a dictionary) %@, error %@, resultCode %ld",
             Value::kindName(response->kind()), message.description(), error ? error->description() : "(none)",
             resultCode);
    }
  }

  // Judged on the delivery's own error, before a time-off code can replace it further down.
  const bool networkError = error && HVXIsNetworkError(*error);
  if (networkError) {
    ++set->networkFailureCount;
    // The count grows over the whole set and is not cleared by other failures in between. Testing
    // for exactly 4 and 9 gives at most two reloads here per set, rather than one for each failure
    // from the fourth on.
    if ((set->networkFailureCount == 4 || set->networkFailureCount == 9) && !isServerBackoffModeActive()) {
      QLLog(kPeerLookupLog, "We have suffered %ld network failures. Forcing the server bag to reload.",
            set->networkFailureCount);
      forceDirectoryBagLoad();
    }
  } else {
    // One attempt that ends in anything but a network error clears this for good, and finishQuery
    // then does not reload the bag.
    set->allNetworkFailures = false;
  }
  QLLog(kPeerLookupLog, "Query completed with error %@. isNetworkError? %@ numNetworkFailures %d",
        error ? error->description() : "(none)", flagText(networkError), set->networkFailureCount);

  // Storing needs all of it: no error, code 0 or 1, and a dictionary with at least one entry.
  bool candidate = !error && (resultCode == 0 || resultCode == 1) && identities && !identities->empty();
  bool offline = false;
  // Also fills in offline, which picks the retry limit and the interval. Without an error the call
  // is not made, offline stays false and the set no longer counts as entirely offline.
  bool shouldRetry = error && HVXShouldRetryAfterError(*error, &offline);
  if (!offline) set->entirelyOffline = false;
  const bool timeOff = isTimeOffResultCode(resultCode);
  if (timeOff) {
    QLWarn("Time is off, considering this an invalid result");
    // Replaces whatever error came with the answer, so that the callbacks get error 3 of the
    // manager's own domain for each queried URI.
    error = HVXError(HVXPeerIDManagerErrorDomain, 3);
    shouldRetry = false;
    candidate = false;
  }
  const double elapsed = platform::Clock::monotonicNow() - set->startTime;
  QLLog(kChatLog, "Query time was: %f  (URIs: %@)", elapsed, set->loggableURIs);

  bool success = false;
  size_t foundCount = 0;
  if (candidate) {
    // Holds only if every URI yields a stored device. With three URIs of which one is missing,
    // foundCount is 2 and success is false; as there is no error, nothing is retried, and the set
    // finishes with the two found URIs stored and one entry in uriToError.
    success = true;
    const Value all(*identities);
    for (const std::string& uri : message.uris().value_or(std::vector<std::string>{})) {
      if (_setIdentityInfoForURIFromURIService(all, uri, set->fromURI, set->service)) {
        ++foundCount;
        continue;
      }
      if (!set->uriToError) set->uriToError.emplace();
      set->uriToError->set(uri, HVXError(HVXPeerIDManagerErrorDomain, 3).dictionaryRepresentation());
      // The server gave nothing usable for this URI, so tokens kept from an earlier answer must
      // not go on being used.
      forgetSessionTokensForURIFromURIService(uri, set->fromURI, set->service);
      success = false;
    }
  }

  int64_t maxRetries = offline ? kMaxOfflineRetries : kMaxRetries;
  // In backoff mode the server's limit replaces both constants for sending queries, whether
  // offline or not. It may be 0, which ends the query at its first failure unless the
  // bad-signature recovery applies.
  if (isServerBackoffModeActive() && set->forSending) {
    maxRetries = serverBackoffModeMaxSenderRetries();
    QLLog(kPeerLookupLog, " **** We are in backoff mode! Using override for maxRetries %d", maxRetries);
  }
  const size_t uriCount = message.uris() ? message.uris()->size() : 0;
  QLLog(kPeerLookupLog, "Looked up %@   success: %@   error: %@   will retry: %@   retries: %d  tried force cell: %@",
        set->loggableURIs, flagText(success), error ? error->description() : "(none)", flagText(shouldRetry),
        set->retries, flagText(message.forceCellular()));
  QLLog(kPeerLookupLog,
        "   success: %@  found: %lu/%lu  force cellular: %@  query time: %f  URIs: %@  error: %@  should retry: %@ "
        "(retries %d, offline %@)  max retries: %d  time off: %@",
        flagText(success), static_cast<unsigned long>(foundCount), static_cast<unsigned long>(uriCount),
        flagText(message.forceCellular()), elapsed, set->loggableURIs, error ? error->description() : "(none)",
        flagText(shouldRetry), set->retries, flagText(offline), maxRetries, flagText(timeOff));
  // Sent for each attempt, so a query that needed two retries reports three outcomes.
  PXQMTLogQalmoQueryFinished(0, queryOutcome(message, *set, success, resultCode, error));

  bool badSignatureRetry = false;
  if (resultCode == kBadSignatureResultCode) {
    if (isQueryRetryForBadSignatureEnabled()) {
      std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
      std::optional<Data> current =
          accounts ? accounts->deviceCertificateForServiceUri(set->service, set->fromURI) : std::nullopt;
      // Only a certificate that differs from the one sent is worth another try; with the same one
      // the query would go out unchanged. No certificate at all also means no recovery.
      if (current && current != message.IDCertificate()) {
        if (set->badSignatureRetries < queryRetryNumberForBadSignature()) {
          QLLog(kQueryRetryLog, "Query used old certificate, retrying");
          message.setIDCertificate(*current);
          // Kept in step with the message's certificate, because finishQuery puts this value into
          // the error it reports.
          set->fromIdentity = Value(*current);
          ++set->badSignatureRetries;
          badSignatureRetry = true;
        } else {
          QLLog(kQueryRetryLog, "Retries exhausted, not retrying");
        }
      }
    } else {
      QLLog(kQueryRetryLog, "Server has disabled bad query signature recovery");
    }
  }

  // A bad-signature retry is granted whatever the error says and is not held to maxRetries, as it
  // has its own limit. An ordinary one needs a failure, a retryable error and room under the
  // limit: with maxRetries 15, a counter at 14 still gives one more and 15 gives none.
  const bool retry = !success && shouldRetry ? (badSignatureRetry || set->retries < maxRetries) : badSignatureRetry;
  if (retry) {
    scheduleRetry(*set, offline, badSignatureRetry);
  } else {
    finishQuery(querySetID, error, success);
  }
}

// Prepares the same message for another attempt and starts the timer that leads to retryQuery. The
// set stays in openQuerySets_ meanwhile, and its callbacks hear nothing.
void HVXPeerIDManager::scheduleRetry(PeerQuerySet& set, bool offline, bool badSignatureRetry) {
  // Errors of this attempt must not reach the final report, which should speak of the last one.
  set.uriToError.reset();
  // Bad-signature retries raise this counter too, so they use up ordinary retries and lengthen the
  // way to neither limit.
  const int64_t retry = ++set.retries;
  HVXIDQueryMessage& message = *set.message;
  // Flipped every time, so successive attempts alternate between forcing cellular and not forcing
  // it.
  message.setForceCellular(!message.forceCellular());
  double interval = peerQueryRetryInterval(retry, offline);
  double badSignatureInterval = queryRetryIntervalForBadSignature();
  if (retry >= kHTTPOnlyFromRetry) message.setImportanceLevel(1);
  // Receiving queries wait as long as the server says, and both intervals are replaced so that a
  // bad-signature retry cannot come sooner. Sending queries keep their intervals, being limited by
  // the number of retries instead.
  if (isServerBackoffModeActive() && !set.forSending) {
    interval = badSignatureInterval = static_cast<double>(serverBackoffModeReceiverRetryInterval());
    QLLog(kPeerLookupLog, " **** We are in backoff mode! Overriding retry interval %f", interval);
  }
  const double delay = badSignatureRetry ? badSignatureInterval : interval;
  QLLog(kPeerLookupLog, " ** Retry base: %f  multiplier: %f  maximum: %f  interval: %f", offline ? 20.0 : 5.0,
        offline ? 10.0 : 3.0, offline ? 120.0 : 30.0, interval);
  QLLog(kPeerLookupLog, " ** Will retry in: %f", delay);
  // The timer holds neither the manager nor the set: if the manager is gone nothing happens, and
  // retryQuery looks the set up again by its ID.
  std::weak_ptr<HVXPeerIDManager> weak = weak_from_this();
  const uint64_t id = set.id;
  set.retryTimer = QLTimer::initWithTimeIntervalNameShouldWakeTargetSelectorUserInfo(
      delay, "HVXPeerIDManager query retry", false, [weak, id](QLTimer*) {
        if (std::shared_ptr<HVXPeerIDManager> self = weak.lock()) self->retryQuery(id);
      });
}

void HVXPeerIDManager::retryQuery(uint64_t querySetID) {
  assertMainQueue();
  auto found = openQuerySets_.find(querySetID);
  if (found == openQuerySets_.end()) return;
  std::shared_ptr<PeerQuerySet> set = found->second;
  set->retryTimer.reset();
  // Done after the wait, just before sending, so that it goes by the Wi-Fi of this moment rather
  // than that of the failed attempt.
  requestCellularIfWiFiIsPoor(*set->message);
  QLLog(kPeerLookupLog, " => Retrying query for URIs: %@", set->loggableURIs);
  // A retry takes no new place: it goes to the delivery whatever it holds.
  if (const std::shared_ptr<PXMessageDelivery>& delivery = queryDelivery()) delivery->sendMessage(set->message);
}

// Closes the set, completes the errors per URI, releases what the query held, and answers the
// request last.
void HVXPeerIDManager::finishQuery(uint64_t querySetID, const std::optional<HVXError>& error, bool success) {
  auto found = openQuerySets_.find(querySetID);
  if (found == openQuerySets_.end()) return;
  // This copy keeps the set alive once the map's entry is erased below.
  std::shared_ptr<PeerQuerySet> set = found->second;
  // Closed before anyone is told, so that a callback starting the same URIs again gets a query.
  openQuerySets_.erase(found);
  const std::vector<std::string> queried = set->message->uris().value_or(std::vector<std::string>{});
  if (error || !success) {
    if (error) {
      HVXError reported = *error;
      // Errors of this domain are rebuilt with the same code and a user info holding only the
      // identity the query was sent with; other errors are passed on as they are.
      if (error->domain() == PXErrorDomain) {
        ValueDictionary userInfo;
        if (!set->fromIdentity.isNull()) userInfo.set(HVXPeerIDManagerFromIdentityUserInfoKey, set->fromIdentity);
        reported = HVXError(std::string(PXErrorDomain), error->code(), std::move(userInfo));
      }
      if (!set->uriToError) set->uriToError.emplace();
      const Value form = reported.dictionaryRepresentation();
      // An error of the whole attempt applies to every queried URI and overwrites an entry already
      // there.
      for (const std::string& uri : queried) set->uriToError->set(uri, form);
    } else {
      // Without an error the entries come from the storing loop. This only logs the URIs that have
      // none, and adds nothing.
      for (const std::string& uri : queried) {
        if (!set->uriToError || !set->uriToError->contains(uri)) {
          QLWarn("Warning, missing %@ to add to %s", loggableURI(uri), "uriToError");
        }
      }
    }
  }
  // Held across all retries and given back once, here.
  if (std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance()) {
    network->removeFastDormancyDisableToken(set->fastDormancyToken);
  }
  QLLog(kPeerLookupLog, "  All done query set for: %@   success: %@  allNetworkFailures: %@  entirelyOffline: %@",
        set->loggableURIs, flagText(success), flagText(set->allNetworkFailures), flagText(set->entirelyOffline));
  if (set->allNetworkFailures && !isServerBackoffModeActive()) {
    QLLog(kPeerLookupLog, " **** Every failure was a network failure - forcing the bag to reload");
    forceDirectoryBagLoad();
  }
  // Answered from the stored tokens, not from this reply: a URI with tokens from an earlier answer
  // can be reported true though the query failed. Keys are the URIs without their token part, so
  // two requested URIs differing only in that part share one result.
  ValueDictionary results;
  for (const std::string& requested : set->requestedURIs) {
    const std::string uri = _stripPotentialTokenURIWithToken(requested, nullptr);
    results.set(uri, Value(hasPeerTokensForURIFromURIService(uri, set->fromURI, set->service)));
  }
  std::optional<Value> errors;
  if (set->uriToError) errors = Value(std::move(*set->uriToError));
  // Moving out of the optional leaves it engaged with an emptied dictionary, so it is cleared
  // explicitly.
  set->uriToError.reset();
  set->powerAssertion.reset();
  // Comes last, when the set is closed and its resources are released, since the callbacks may
  // start new queries.
  answerRequest(set->requestedURIs, set->fromURI, set->service, Value(std::move(results)), success, errors,
                set->entirelyOffline, true);
}

}  // namespace hvx::encryption
