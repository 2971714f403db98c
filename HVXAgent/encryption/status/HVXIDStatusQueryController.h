#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/encryption/api/HVXIDStatusQueryController.h"
#include "HVXAgent/encryption/status/IDStatusCacheDomain.h"
#include "platform/runtime/QLTimer.h"

namespace hvx::encryption {

// The ID-status query controller (::HVXIDStatusQueryController says what each operation does).
//
// The cache (service -> URI -> status and lookup date) is read from the preference domain
// kIDStatusCacheDomain on first use, and saved and dropped from memory 120 s after the last use
// (the timer kPurgeTimerName), or at an orderly exit when that comes first. Stale or unknown
// entries are refreshed through the peer-ID manager, at most "device-queries-per-hour" URIs an
// hour. Every peer query the daemon makes and every device it forgets update the cache, and the
// status-change observers hear of them.
//
// Threads: the entry points run on the main queue; one recursive lock guards the cache and the
// loaded flag all the same. The timer, the observers, the hourly window and its count belong to
// the main queue.
class HVXIDStatusQueryController final : public ::HVXIDStatusQueryController,
                                         public std::enable_shared_from_this<HVXIDStatusQueryController> {
 public:
  static constexpr double kPurgeDelaySeconds = 120.0;
  static constexpr const char* kPurgeTimerName = "com.vexlo.halvix.id-status-cache";
  static constexpr double kQueryWindowSeconds = 3600.0;
  static constexpr int64_t kDefaultQueriesPerHour = 200;
  // The bag's limit is taken from 0 to this; a larger one counts as missing.
  static constexpr int64_t kMostQueriesPerHour = 10000;
  static constexpr const char* kQueriesPerHourBagKey = "device-queries-per-hour";
  // The caller token under which it observes the peer-ID manager.
  static constexpr const char* kPeerObserverToken = "HVXIDStatusQueryController";
  // The one service on which a valid URI does not answer the whole request from the cache.
  static constexpr const char* kQueryEveryURIService = "com.vexlo.torvik";

  // The factory halvixd installs: registers with the peer-ID manager and for the pre-exit
  // flush. Main queue.
  static std::shared_ptr<HVXIDStatusQueryController> create();
  ~HVXIDStatusQueryController() override;

  void requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
      const std::vector<std::string>& IDs, const hvx::Value& identity, const std::string& fromURI,
      const std::string& service, bool lightQuery, bool allowQuery, IDStatusCompletion completion) override;
  // The one-URI form of the request.
  void requestIDStatusForIDFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
      const std::string& ID, const hvx::Value& identity, const std::string& fromURI, const std::string& service,
      bool lightQuery, bool allowQuery, IDStatusCompletion completion);
  int64_t cachedIDStatusForIDFromURIFromService(const std::string& ID, const std::string& fromURI,
                                                const std::string& service) override;
  std::optional<hvx::Value> currentCacheForService(const std::string& service) override;
  // {service: {URI: status}} for every service.
  hvx::Value currentCache();
  void setCachedIDStatusForIDFromURIFromService(int64_t status, const std::string& ID, const std::string& fromURI,
                                                const std::string& service) override;
  void addCompletionBlockForUniqueIdentifier(IDStatusCompletion completion,
                                             const std::optional<std::string>& uniqueIdentifier) override;
  void removeCompletionBlockForUniqueIdentifier(const std::optional<std::string>& uniqueIdentifier) override;
  void clearCache() override;

  // ---- for tests ----
  bool isLoaded() const;
  bool hasPurgeTimer() const { return purgeTimer_ && purgeTimer_->isScheduled(); }  // main queue
  int32_t queriesThisHour() const { return numQueriesThisHour_; }                   // main queue

 private:
  using StatusUpdates = std::map<std::string, int64_t>;  // URI -> status
  struct QueryOutcome;

  HVXIDStatusQueryController() = default;
  void start();

  // Cache.
  void _updateCacheWithStatusUpdatesFromURIFromServiceSuccessHadError(const StatusUpdates& updates,
                                                                      const std::string& fromURI,
                                                                      const std::string& service, bool success,
                                                                      bool hadError);
  int64_t _IDStatusForURIFromURIFromService(const std::string& uri, const std::string& fromURI,
                                            const std::string& service);
  // The stored status of a URI already normalised and validated (0 when none).
  int64_t storedStatus(const std::string& uri, const std::string& service);
  std::optional<double> _lookupDateForURIFromURIFromService(const std::string& uri, const std::string& fromURI,
                                                            const std::string& service);
  hvx::Value _cachedResultsForURIsFromURIFromService(const std::vector<std::string>& uris,
                                                     const std::string& fromURI, const std::string& service);
  // cachedIDStatusForID... for the controller's own reads, which re-arm no timer: the entry
  // point that led to them did.
  int64_t cachedStatus(const std::string& ID, const std::string& fromURI, const std::string& service);
  double timeToCacheURI(const std::string& uri, const std::string& fromURI, const std::string& service,
                        int64_t status) const;

  // Lookups.
  void _lookupIDStatusForURIs(const std::vector<std::string>& uris, const hvx::Value& identity,
                              const std::string& fromURI, const std::string& service, bool allowQuery,
                              std::shared_ptr<IDStatusCompletion> completion);
  void answerFromCache(const std::vector<std::string>& uris, const std::string& fromURI, const std::string& service,
                       const IDStatusCompletion& completion, bool logLine);
  QueryOutcome outcomeOfPeerQuery(const hvx::Value& results, const std::optional<hvx::Value>& errors,
                                  const std::string& fromURI) const;
  void peerQueryCompleted(const std::string& fromURI, const hvx::Value& results, const std::string& service,
                          bool success, const std::optional<hvx::Value>& errors);
  void peerClientDataPurged(const std::string& service, const std::string& uri, const std::string& fromURI);
  void _sendIDStatusChangesForServiceURISuccessError(const std::optional<hvx::Value>& updates,
                                                     const std::string& service, const std::string& fromURI,
                                                     bool success, const std::optional<HVXError>& error);

  // Persistence.
  void _loadIfNeeded();
  void loadWithoutRearming();
  void _loadCache();
  void _saveCache();
  void _flush();
  void _setPurgeTimer();
  void purgeEnqueue();
  void purgeCancel();
  void cancelPurgeTimer();
  // Runs `step` now on the main queue, else hands it there.
  void onMainQueue(void (HVXIDStatusQueryController::*step)());
  void runPreExitFlush();

  std::shared_ptr<QLTimer> purgeTimer_;  // main queue
  mutable std::recursive_mutex lock_;
  std::optional<IDStatusCache> idStatusCache_;
  std::optional<std::map<std::string, IDStatusCompletion>> completionBlocks_;  // main queue
  std::optional<double> startQueryDate_;                                         // main queue
  bool loaded_ = false;
  int32_t numQueriesThisHour_ = 0;  // main queue
};

}  // namespace hvx::encryption
