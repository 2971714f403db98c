// The ID-status controller's requests: refusals, freshness, the hourly window, peer queries and
// what every finished peer query or purge teaches the cache.
#include <cmath>
#include <memory>
#include <utility>

#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/encryption/status/HVXIDStatusQueryController.h"
#include "HVXAgent/encryption/status/IDStatusLog.h"
#include "HVXAgent/encryption/status/IDStatusURIs.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/Clock.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/TokenURIs.h"

namespace hvx::encryption {

namespace {

constexpr const char* kQueryRequestor = "unknown";

// The heavy descriptions only when the line is written.
bool logging() { return QLWillLog(kIDQueryLog); }

int64_t queriesPerHour() {
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(1);
  // A limit past the most an hour may hold would take the cap away: it counts as missing.
  std::optional<double> limit =
      bag ? bag->numberForKeyWithin(HVXIDStatusQueryController::kQueriesPerHourBagKey, 0,
                                    static_cast<double>(HVXIDStatusQueryController::kMostQueriesPerHour))
          : std::nullopt;
  return limit ? static_cast<int64_t>(*limit) : HVXIDStatusQueryController::kDefaultQueriesPerHour;
}

// The error as it leaves the daemon: without the sender's certificate, which the peer query
// carries for the daemon's own use only.
HVXError withoutSenderIdentity(const HVXError& error) {
  // Most of the work is a rebuild: the error is const, so the dictionary is copied, the one key
  // erased and a new error made with the same domain and code.
  if (!error.userInfo().contains(HVXPeerIDManagerFromIdentityUserInfoKey)) return error;
  hvx::ValueDictionary userInfo = error.userInfo();
  userInfo.erase(HVXPeerIDManagerFromIdentityUserInfoKey);
  return HVXError(error.domain(), error.code(), std::move(userInfo));
}

}  // namespace

// What one finished peer query amounts to. The statuses are keyed by normalised URI, and hadError
// is set when at least one reported URI carried an error. An outcome with no statuses and no error
// means the results were empty or not a dictionary.
struct HVXIDStatusQueryController::QueryOutcome {
  StatusUpdates statuses;
  std::optional<HVXError> firstError;
  bool hadError = false;
};

// ---- requests ----

void HVXIDStatusQueryController::requestIDStatusForIDFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
    const std::string& ID, const hvx::Value& identity, const std::string& fromURI, const std::string& service,
    bool lightQuery, bool allowQuery, IDStatusCompletion completion) {
  requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
      {ID}, identity, fromURI, service, lightQuery, allowQuery, std::move(completion));
}

void HVXIDStatusQueryController::requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
    const std::vector<std::string>& IDs, const hvx::Value& identity, const std::string& fromURI,
    const std::string& service, bool, bool allowQuery, IDStatusCompletion completion) {
  // Runs ahead of the refusal below, so even a bogus request loads the cache.
  _loadIfNeeded();
  const bool missingIdentity = identity.isNull();
  // A refusal calls the completion before this method returns, with null results, success false
  // and no error, so the caller can tell it only by the flag. The unnamed bool parameter is the
  // light-query flag, which has no effect here.
  if (service.empty() || fromURI.empty() || missingIdentity ||
      hvx::asciiEqualIgnoringCase(fromURI, kHVXServiceDefaultsSentinelAlias)) {
    QLLog(kIDQueryLog, " => Bogus ID query for: %@   ignoring this request", describeURIs(IDs));
    QLLog(kIDQueryLog, " => From URI: %@", loggableURI(fromURI));
    QLLog(kIDQueryLog, " => From Service: %@", service);
    if (missingIdentity) QLLog(kIDQueryLog, " *** Missing identity, failing query");
    if (completion) completion(hvx::Value(), fromURI, service, false, std::nullopt);
    return;
  }
  // Shared because the completion may be used on the paths that answer at once or inside the
  // peer-query block later. The pointer itself is never null, but the function in it may be empty,
  // which is why the code below tests *completion.
  _lookupIDStatusForURIs(IDs, identity, fromURI, service, allowQuery,
                         std::make_shared<IDStatusCompletion>(std::move(completion)));
}

void HVXIDStatusQueryController::answerFromCache(const std::vector<std::string>& uris, const std::string& fromURI,
                                                 const std::string& service, const IDStatusCompletion& completion,
                                                 bool logLine) {
  // The common end of the requests that start no peer query. Observers are told first, then the
  // caller, both with the same results. Success is true even when the hourly limit was what
  // prevented a query.
  const hvx::Value results = _cachedResultsForURIsFromURIFromService(uris, fromURI, service);
  if (logLine) {
    QLLog(kIDQueryLog, "We didn't query anything, returning cached results %@",
          logging() ? describeStatusMap(results) : std::string());
  }
  _sendIDStatusChangesForServiceURISuccessError(results, service, fromURI, true, std::nullopt);
  if (completion) completion(results, fromURI, service, true, std::nullopt);
}

void HVXIDStatusQueryController::_lookupIDStatusForURIs(const std::vector<std::string>& uris,
                                                        const hvx::Value& identity, const std::string& fromURI,
                                                        const std::string& service, bool allowQuery,
                                                        std::shared_ptr<IDStatusCompletion> completion) {
  // An empty URI list fails here instead of giving an empty success. The check stands before the
  // traffic monitor, so refused requests are not noted there.
  if (uris.empty() || identity.isNull() || fromURI.empty()) {
    if (*completion) (*completion)(hvx::Value(), fromURI, service, false, std::nullopt);
    return;
  }
  if (std::shared_ptr<::HVXTrafficMonitor> traffic = ::HVXTrafficMonitor::sharedInstance()) {
    traffic->noteQueryRequestForServiceRequestor(service, kQueryRequestor);
  }
  _loadIfNeeded();
  std::vector<std::string> allURIs;
  std::vector<std::string> urisToQuery;
  bool answerableFromCache = false;
  {
    // Held over the whole loop, so that a URI's status, its lookup date and the stamp written for
    // it belong together. It is released before the hourly count, the peer query and the
    // callbacks.
    std::lock_guard guard(lock_);
    allURIs.reserve(uris.size());
    for (const std::string& given : uris) {
      const NormalisedIDStatusURI normalised = normaliseIDStatusURI(given);
      const std::string& uri = normalised.uri;
      // Added before validation: a bogus URI is never queried, but it stays in the list from which
      // the cached answer is built.
      allURIs.push_back(uri);
      if (const std::string reason = invalidIDStatusURIReason(normalised); !reason.empty()) {
        QLLog(kIDQueryLog, "%@", reason);
        QLLog(kIDQueryLog, " => Bogus ID query for: %@   ignoring this", loggableURI(uri));
        continue;
      }
      const int64_t status = storedStatus(uri, service);  // validated above
      const std::optional<double> lookupDate = _lookupDateForURIFromURIFromService(uri, fromURI, service);
      const double now = platform::Clock::now();
      // A valid status is not refreshed here, whatever its age. On most services it also settles
      // the whole request: with A valid and B stale, both are answered from the cache. On
      // kQueryEveryURIService A is merely skipped and B can still be queried.
      if (status == kIDStatusValid) {
        if (service != kQueryEveryURIService) {
          hvx::logDebug(kIDQueryLog, " => Not looking up... status is Valid");
          answerableFromCache = true;
        }
        continue;
      }
      const double needed = timeToCacheURI(uri, fromURI, service, status);
      // The absolute value keeps the age positive when the clock has been set back, so a date far
      // in the future counts as old instead of blocking queries until the clock catches up. The
      // 0.0 for a missing date only feeds the log lines.
      const double difference = lookupDate ? std::fabs(now - *lookupDate) : 0.0;
      if (!allowQuery) {
        hvx::logDebug(kIDQueryLog,
                      " => Not looking up, query not allowed... current status: %d  current time: %f   last looked "
                      "up: %f  difference: %f  difference needed: %f",
                      status, now, lookupDate.value_or(0.0), difference, needed);
        continue;
      }
      // A URI with no date passes straight through. Otherwise, if timeToCacheURI gave 3600, a
      // lookup 1000 s ago would be skipped, while one exactly 3600 s ago would be queried, as the
      // comparison is strict.
      if (lookupDate && needed > difference) {
        hvx::logDebug(kIDQueryLog,
                      " => Not looking up... current status: %d  current time: %f   last looked up: %f  difference: "
                      "%f  difference needed: %f",
                      status, now, *lookupDate, difference, needed);
        continue;
      }
      // Stamped before the query starts, so that a second request meanwhile does not query it.
      if (!lookupDate) {
        _updateCacheWithStatusUpdatesFromURIFromServiceSuccessHadError({{uri, kIDStatusUnknown}}, fromURI, service,
                                                                       false, false);
      }
      QLLog(kIDQueryLog,
            " => Issuing ID query for URIs: %@   (Current status: %d  Last time: %f   Current time: %f  Difference: "
            "%f  Needed Difference: %f)",
            loggableURI(uri), status, lookupDate.value_or(0.0), now, difference, needed);
      urisToQuery.push_back(uri);
    }
  }

  const double now = platform::Clock::now();
  // The window opens with the first request to get this far, not on the clock hour. Opened at
  // 1000, it still holds at 4600 and is replaced by the first request after that. A clock set back
  // by more than an hour also starts a new one.
  if (startQueryDate_ && std::fabs(now - *startQueryDate_) > kQueryWindowSeconds) {
    QLLog(kIDQueryLog, "Over an hour, resetting query per hour count");
    startQueryDate_.reset();
    numQueriesThisHour_ = 0;
  }
  if (!startQueryDate_) {
    startQueryDate_ = now;
    QLLog(kIDQueryLog, "New start query date %f", now);
  }
  const int64_t limit = queriesPerHour();
  // Tested before this request's URIs are counted, so a request is sent whole or not at all. With
  // the default limit, a count of 199 passes and a count of 200 is answered from the cache.
  if (numQueriesThisHour_ >= limit) {
    QLLog(kIDQueryLog, "We're at %d queries for this hour, can't do more", numQueriesThisHour_);
    answerFromCache(allURIs, fromURI, service, *completion, true);
    return;
  }
  // Logged here with its own wording, hence the false for logLine.
  if (answerableFromCache) {
    QLLog(kIDQueryLog, "We at least a single valid result, returning cached results %@",
          logging() ? describeStatusMap(_cachedResultsForURIsFromURIFromService(allURIs, fromURI, service))
                    : std::string());
    answerFromCache(allURIs, fromURI, service, *completion, false);
    return;
  }
  std::shared_ptr<::HVXPeerIDManager> peers = ::HVXPeerIDManager::sharedInstance();
  // The manager answers an empty list at once with an error, and this request from the cache.
  if (urisToQuery.empty() || !peers) {
    answerFromCache(allURIs, fromURI, service, *completion, true);
    return;
  }
  // Counts URIs, not requests: a query for three URIs adds 3. URIs skipped in the loop cost
  // nothing.
  numQueriesThisHour_ += static_cast<int32_t>(urisToQuery.size());
  QLLog(kIDQueryLog, "We're at %d queries for this hour", numQueriesThisHour_);
  // The block may outlive the controller, so it holds only a weak reference. If the controller is
  // gone, the completion is still called, with a failure, so the caller is not left waiting.
  std::weak_ptr<HVXIDStatusQueryController> weak = weak_from_this();
  peers->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      urisToQuery, identity, fromURI, service, true, false,
      [weak, allURIs, completion](const std::string& queryFromURI, const hvx::Value& results,
                                  const std::string& queryService, bool success, const std::optional<hvx::Value>& errors,
                                  bool) {
        std::shared_ptr<HVXIDStatusQueryController> self = weak.lock();
        if (!self) {
          if (*completion) (*completion)(hvx::Value(), queryFromURI, queryService, false, std::nullopt);
          return;
        }
        // The order matters: the cache takes in the outcome first, then the answer is read back
        // from it. That way the answer covers all the requested URIs, including those that were
        // fresh enough not to be queried.
        const QueryOutcome outcome = self->outcomeOfPeerQuery(results, errors, queryFromURI);
        self->_updateCacheWithStatusUpdatesFromURIFromServiceSuccessHadError(outcome.statuses, queryFromURI,
                                                                            queryService, success, outcome.hadError);
        std::optional<hvx::Value> answer;
        if (!outcome.statuses.empty() || !outcome.hadError) {
          answer = self->_cachedResultsForURIsFromURIFromService(allURIs, queryFromURI, queryService);
        }
        self->_sendIDStatusChangesForServiceURISuccessError(answer, queryService, queryFromURI, success,
                                                            outcome.firstError);
        // The success flag is passed on as the manager gave it, and of several errors the caller
        // gets just the first.
        if (*completion) {
          (*completion)(answer.value_or(hvx::Value()), queryFromURI, queryService, success, outcome.firstError);
        }
      });
}

// ---- what finished peer queries and purges teach ----

HVXIDStatusQueryController::QueryOutcome HVXIDStatusQueryController::outcomeOfPeerQuery(
    const hvx::Value& results, const std::optional<hvx::Value>& errors, const std::string& fromURI) const {
  // For results {A: true, B: false} without errors, A becomes valid and B invalid.
  QueryOutcome outcome;
  const hvx::ValueDictionary* reported = results.dictionaryValue();
  const hvx::ValueDictionary* errorMap = errors ? errors->dictionaryValue() : nullptr;
  // Without a results dictionary the errors are not looked at either: the outcome stays empty with
  // hadError false.
  if (!reported) return outcome;
  // The results drive the loop, and each error is looked up under the URI exactly as reported,
  // before normalisation.
  for (const auto& [uri, hasTokens] : *reported) {
    std::optional<HVXError> error;
    if (errorMap) {
      if (const hvx::Value* form = errorMap->find(uri)) error = HVXError::fromDictionaryRepresentation(*form);
    }
    // A value that is not a bool counts as false, hence invalid.
    int64_t status = hasTokens.as<bool>().value_or(false) ? kIDStatusValid : kIDStatusInvalid;
    // An error overrides the reported bool. Code 3 in the manager's own domain is taken as an
    // answer, so the URI is invalid; another error says nothing about the URI, so it becomes
    // unknown even if the bool was true. Both kinds set hadError.
    if (error) {
      status = hvx::asciiEqualIgnoringCase(error->domain(), HVXPeerIDManagerErrorDomain) && error->code() == 3
                   ? kIDStatusInvalid
                   : kIDStatusUnknown;
      outcome.hadError = true;
      if (!outcome.firstError) outcome.firstError = withoutSenderIdentity(*error);
    }
    hvx::logDebug(kIDQueryLog, "Completed ID query for URI %@ fromURI %@ (Error: %@)", loggableURI(uri),
                  loggableURI(fromURI), error ? error->description() : std::string("(null)"));
    hvx::logDebug(kIDQueryLog, "Complete ID query for URI: %@   (Error: %@)", loggableURI(uri),
                  error ? error->description() : std::string("(null)"));
    // Requests read the cache by normalised URI, so the statuses must use the same key. If two
    // reported forms normalise alike, the later one wins.
    outcome.statuses[normaliseIDStatusURI(uri).uri] = status;
  }
  return outcome;
}

// Teaches the cache from a finished query without answering any completion. Observers get the
// statuses of this query alone, taken from the outcome and not read back from the cache.
void HVXIDStatusQueryController::peerQueryCompleted(const std::string& fromURI, const hvx::Value& results,
                                                    const std::string& service, bool success,
                                                    const std::optional<hvx::Value>& errors) {
  const QueryOutcome outcome = outcomeOfPeerQuery(results, errors, fromURI);
  _updateCacheWithStatusUpdatesFromURIFromServiceSuccessHadError(outcome.statuses, fromURI, service, success,
                                                                 outcome.hadError);
  std::optional<hvx::Value> updates;
  if (!outcome.statuses.empty() || !outcome.hadError) {
    // Builds {service: {URI: status}}. A query that reported nothing and had no error gives the
    // service an empty dictionary.
    hvx::ValueDictionary statuses;
    for (const auto& [uri, status] : outcome.statuses) statuses.set(uri, hvx::Value(status));
    hvx::ValueDictionary map;
    map.set(service, hvx::Value(std::move(statuses)));
    updates = hvx::Value(std::move(map));
  }
  _sendIDStatusChangesForServiceURISuccessError(updates, service, fromURI, success, outcome.firstError);
}

void HVXIDStatusQueryController::peerClientDataPurged(const std::string& service, const std::string& uri,
                                                      const std::string& fromURI) {
  std::lock_guard guard(lock_);
  QLLog(kIDQueryLog, "Purging tokens forURI %@ fromURI %@ fromService %@", loggableURI(uri), loggableURI(fromURI),
        service);
  // A device's token destination stands for its URI.
  const std::string plain = hvx::_stripPotentialTokenURIWithToken(uri, nullptr);
  // Stripped first and normalised second, to arrive at the key that requests use. The status is
  // handed on as unknown, with the same two flags as the stamp made before a query.
  _updateCacheWithStatusUpdatesFromURIFromServiceSuccessHadError({{normaliseIDStatusURI(plain).uri, kIDStatusUnknown}},
                                                                 fromURI, service, false, false);
}

}  // namespace hvx::encryption
