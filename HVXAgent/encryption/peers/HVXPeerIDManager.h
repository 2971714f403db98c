#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/encryption/peers/PeerQuerySet.h"
#include "HVXAgent/encryption/peers/PeerURIEntry.h"
#include "platform/notifications/NotificationObserverToken.h"

class HVXBaseMessage;
class HVXError;
class HVXIDQueryMessage;
class HVXPushHandler;
class PXMessageDelivery;

namespace platform {
struct Notification;
}

namespace hvx::encryption {

// The peer-ID manager of the daemon: the cache, its upkeep and its observers. See the api
// header for the contract; every instance operation runs on the main queue (asserted), the
// class operations (the settings) on any queue.
//
// The cache is a map from peer-map key ("<service>,<sender URI>", exact) to a peer map, which
// maps the peer URI, lower-cased and trimmed, to its URI entry. Storing and every lookup use
// that same form, so a URI queried in another letter case or with surrounding blanks is found.
class HVXPeerIDManager final : public ::HVXPeerIDManager, public std::enable_shared_from_this<HVXPeerIDManager> {
 public:
  using PeerMap = std::unordered_map<std::string, PeerURIEntry>;
  // The plain URIs of one request's destinations.
  using URISet = std::set<std::string>;
  using CompletionGroup = std::vector<std::shared_ptr<PeerQueryCompletion>>;

  // The factory halvixd installs: a manager over a new HTTP delivery of the process's HTTP
  // delivery class and the push handler of the daemon's push port. Never null. Main queue.
  static std::shared_ptr<HVXPeerIDManager> create();
  // The same over the given deliveries (a test's); the dual-mode delivery may be null.
  static std::shared_ptr<HVXPeerIDManager> initWithMessageDeliveryDualMessageDelivery(
      std::shared_ptr<PXMessageDelivery> delivery, std::shared_ptr<PXMessageDelivery> dualDelivery);
  // Stops observing and invalidates both deliveries.
  ~HVXPeerIDManager() override;

  HVXPeerIDManager(const HVXPeerIDManager&) = delete;
  HVXPeerIDManager& operator=(const HVXPeerIDManager&) = delete;

  // ---- class operations: the settings, read afresh at every call (any queue) ----

  // Now plus `seconds` (none counts as 0).
  static Date timeToCacheKnownResults(std::optional<double> seconds);
  static double timeToCacheNegativeResultsForService(const std::string& service);
  static double timeToCacheUnknownResultsForService(const std::string& service);
  // Self-token mode: "ForceSelfTokens" (trusted debugging default), else the bag's
  // "vc-disaster-sender-self-tokens" above 0.
  static bool shouldUseSelfTokens();
  // "DebiliatedMode" (trusted debugging default), else the bag's debilitated mode.
  static bool isServerBackoffModeActive();
  static int64_t serverBackoffModeMaxSenderRetries();      // 0..15, 0 when missing
  static int64_t serverBackoffModeReceiverRetryInterval();  // 0..1800 s, 300 when missing
  static bool isQueryRetryForBadSignatureEnabled();         // YES when missing
  static double queryRetryIntervalForBadSignature();        // at least 1 s, 5 when missing
  static int64_t queryRetryNumberForBadSignature();         // 1 when missing
  // True when the date is not in the future, or missing.
  static bool _datePassed(std::optional<Date> date);

  // ---- the api ----

  bool startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      const std::vector<std::string>& URIs, const Value& identity, const std::string& fromURI,
      const std::string& service, bool forSending, bool forRefresh, PeerQueryCompletion completion) override;

  std::vector<Data> peerTokensForURIFromURIServiceFullyRemoveSelf(const std::string& uri, const std::string& fromURI,
                                                                  const std::string& service,
                                                                  bool fullyRemoveSelf) override;
  PeerSessionTokensByURI sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
      const std::vector<std::string>& URIs, const std::string& fromURI, const std::string& service,
      const Value& identity, bool includeSelfDevice, bool fullyRemoveSelfDevice) override;
  std::optional<Data> sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
      const std::string& uri, const Data& pushToken, const std::string& fromURI, const std::string& service,
      Date* expirationDate, Date* refreshDate, const Value& identity, bool includeSelfDevice) override;
  double timeToCacheURIFromURIServiceForStatus(const std::string& uri, const std::string& fromURI,
                                               const std::string& service, uint64_t status) override;
  bool hasPropertyForURIPushTokenFromURIService(const std::optional<std::string>& property, const std::string& uri,
                                                const Data& pushToken, const std::string& fromURI,
                                                const std::string& service) override;
  bool shouldShowPeerErrorsForPushTokenFromURIService(const std::string& uri, const Data& pushToken,
                                                      const std::string& fromURI, const std::string& service) override;

  void forgetSessionTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                               const std::string& service) override;
  void forgetSessionTokensForURIsFromURIService(const std::vector<std::string>& URIs, const std::string& fromURI,
                                                const std::string& service) override;
  void forgetPeerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                            const std::string& service) override;
  void notePeerTokenForURIFromURIService(const Data& pushToken, const std::string& uri, const std::string& fromURI,
                                         const std::string& service) override;
  void clearCache() override;
  bool hasPeerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                         const std::string& service) override;
  bool hasPeerTokensForURIsFromURIService(const std::vector<std::string>& URIs, const std::string& fromURI,
                                          const std::string& service) override;
  std::optional<std::vector<std::string>> activeURIsFromURIService(const std::string& fromURI,
                                                                   const std::string& service) override;

  void addCompletionBlockForToken(PeerQueryObserver observer, const std::optional<std::string>& token) override;
  void removeCompletionBlockForToken(const std::optional<std::string>& token) override;
  void addClientDataUpdateBlockForToken(ClientDataUpdateBlock block, const std::optional<std::string>& token) override;
  void removeClientDataUpdateBlockForToken(const std::optional<std::string>& token) override;
  void addPurgeClientDataBlockForToken(PurgeClientDataBlock block, const std::optional<std::string>& token) override;
  void removePurgeClientDataBlockForToken(const std::optional<std::string>& token) override;

  // ---- the query queue (main queue) ----

  // The most requests that wait, and the most queries the delivery holds before the next waits.
  static constexpr size_t kMaxWaitingQueries = 61;
  static constexpr size_t kMaxInFlightQueries = 6;

  // Checks a request and queues it (or refuses it, answering its callbacks), then dequeues.
  void _startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefresh(const std::vector<std::string>& URIs,
                                                                           const Value& identity,
                                                                           const std::string& fromURI,
                                                                           const std::string& service,
                                                                           bool forSending, bool forRefresh);
  // Starts the oldest waiting request while the delivery holds fewer than six messages.
  void _dequeuePendingQueryIfPossible();

  // The plain HTTP delivery of ID queries.
  const std::shared_ptr<PXMessageDelivery>& idQueryMessageDelivery() const { return idQueryMessageDelivery_; }
  // The delivery that carries every ID query: the dual-mode one, or the plain one when the
  // manager was made without it.
  const std::shared_ptr<PXMessageDelivery>& queryDelivery() const {
    return dualInterfaceidQueryMessageDelivery_ ? dualInterfaceidQueryMessageDelivery_ : idQueryMessageDelivery_;
  }
  // Queries go over the cellular link only: the device wants it and the cellular link is usable.
  bool _shouldForceCelluarQueries() const;

  // Stores the answer for one URI: `identities` maps each queried URI to its response record
  // ({"identities": [device, ...]}). True when a URI entry was stored, replacing the earlier one;
  // false (nothing changed) when the record is missing or no device in it is usable. Tells the
  // client-data callbacks of every stored device before it returns.
  bool _setIdentityInfoForURIFromURIService(const Value& identities, const std::string& uri,
                                            const std::string& fromURI, const std::string& service);
  // Drops the URI's entry after telling the purge callbacks of every cached device, expired
  // and own ones included. Refused in self-token mode.
  void _flushTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                        const std::string& service);

  // Completion groups: requests waiting for one query of a URI set. True when nothing was
  // waiting for the set, so the caller must start the query; `completion` may be null (then
  // nothing is filed). False, filing nothing, for an empty list or sender.
  bool _addCompletionBlockForURIsFromURIFromService(PeerQueryCompletion completion,
                                                    const std::vector<std::string>& URIs,
                                                    const std::string& fromURI, const std::string& service);
  // A snapshot of the callbacks waiting for the set; none for an empty list or no group.
  std::optional<CompletionGroup> _completionBlocksForURIsFromURIFromService(const std::vector<std::string>& URIs,
                                                                            const std::string& fromURI,
                                                                            const std::string& service) const;
  void _removeCompletionBlocksForURIsFromURIFromService(const std::vector<std::string>& URIs,
                                                        const std::string& fromURI, const std::string& service);
  // Snapshots of the per-caller query observers, in token order (called after a query's group).
  std::vector<PeerQueryObserver> queryObservers() const;

  // ---- the peer maps (main queue) ----

  // The peer map of the pair, created when missing; null when either argument is empty.
  PeerMap* _peerMapFromURIService(const std::string& fromURI, const std::string& service);
  // The peer map of the pair, or null; never creates one.
  const PeerMap* _existingPeerMapFromURIService(const std::string& fromURI, const std::string& service) const;
  // No expiry of the URI's entry has passed (true without an entry) / at least one has not
  // (false without an entry).
  static bool _uriHasAllSessionTokensValidInPeerMap(const std::string& uri, const PeerMap* peerMap);
  static bool _uriHasOneSessionTokenValidInPeerMap(const std::string& uri, const PeerMap* peerMap);
  // Forgets every URI of the pair's peer map (the map stays); nothing in self-token mode.
  void _purgeMapFromURIService(const std::string& fromURI, const std::string& service);
  // The session token a sender received for its own URI; at most five senders are kept.
  void _setDisasterModeTokenForURI(const Data& token, const std::string& fromURI);
  std::optional<Data> _disasterModeTokenForURI(const std::string& fromURI) const;
  // The push tokens of the URI's entry; null without one, and unless `ignoreExpiration`, null
  // while any session token of the URI has expired.
  const std::vector<Data>* _peerTokensForURIFromURIServiceIgnoreExpiration(const std::string& uri,
                                                                          const std::string& fromURI,
                                                                          const std::string& service,
                                                                          bool ignoreExpiration) const;
  const std::vector<Data>* _peerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                                           const std::string& service) const {
    return _peerTokensForURIFromURIServiceIgnoreExpiration(uri, fromURI, service, false);
  }
  // One device's session token and dates; in self-token mode the sender's disaster-mode token
  // (without dates) when it has one. `identity` is not used.
  std::optional<Data> _sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentity(
      const std::string& uri, const Data& pushToken, const std::string& fromURI, const std::string& service,
      Date* expirationDate, Date* refreshDate, const Value& identity);
  // The earliest expiry of the URI's devices; none when the URI is not cached.
  std::optional<Date> _earliestExpirationDateForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                                                  const std::string& service) const;

  // Reports a change of the server's back-off mode after each bag load.
  void _bagLoaded(const platform::Notification& notification);
  bool _isUnderFirstDataProtectionLock() const;
  // Writes nothing: the cache lives in memory only.
  void _save();

  // ---- what tests look at ----
  // Told of every query the manager is asked to start: its URIs and flags.
  using QueryStartHook = std::function<void(const std::vector<std::string>& URIs, bool forSending, bool forRefresh)>;
  void setQueryStartHookForTesting(QueryStartHook hook) { queryStartHook_ = std::move(hook); }
  size_t peerMapCountForTesting() const { return peerMaps_.size(); }
  const PeerURIEntry* entryForTesting(const std::string& uri, const std::string& fromURI,
                                      const std::string& service) const;
  const std::map<std::string, Data>& disasterModeTokensForTesting() const { return disasterModeTokens_; }
  bool hasCompletionGroupsForTesting() const { return !completionBlocksToURIsMap_.empty(); }
  size_t queryObserverCountForTesting() const { return extraCompletionBlocks_.size(); }
  size_t clientDataUpdateBlockCountForTesting() const { return clientDataUpdateBlocks_.size(); }
  size_t purgeClientDataBlockCountForTesting() const { return purgeClientDataBlocks_.size(); }
  size_t waitingQueryCountForTesting() const { return queryQueue_.size(); }
  size_t openQuerySetCountForTesting() const { return openQuerySets_.size(); }

 private:
  struct PrivateTag {};

 public:
  HVXPeerIDManager(PrivateTag, std::shared_ptr<PXMessageDelivery> delivery,
                   std::shared_ptr<PXMessageDelivery> dualDelivery);

 private:
  // Peer-map key of the pair: "<service>,<sender URI>".
  static std::string peerMapKey(std::string_view service, std::string_view fromURI);
  const PeerURIEntry* existingEntry(const std::string& uri, const std::string& fromURI,
                                    const std::string& service) const;
  // sessionTokensForURIs... without the queue check, for the manager's own callers.
  PeerSessionTokensByURI sessionTokensForURIs(const std::vector<std::string>& URIs, const std::string& fromURI,
                                              const std::string& service, const Value& identity,
                                              bool includeSelfDevice, bool fullyRemoveSelfDevice);
  // The distinct push tokens of the URI without the own device's where it must go.
  std::vector<Data> peerTokensWithoutSelf(const std::string& uri, const std::string& fromURI,
                                          const std::string& service, bool fullyRemoveSelf);
  // Removes the URI's entry (logged), unconditionally: the callers have checked self-token mode.
  void forgetEntry(const std::string& uri, const std::string& fromURI, const std::string& service);
  // Tells every purge callback (a snapshot per device) of each token.
  void announcePurge(const std::vector<Data>& tokens, const std::string& uri, const std::string& fromURI,
                     const std::string& service);
  void assertMainQueue() const;

  // ---- the query queue's steps (HVXPeerIDManagerQueries.cpp, HVXPeerIDManagerQueryAnswers.cpp) ----
  // Answers every callback filed for the URI set as a request that could not start (every URI
  // NO with an error of code 2, success NO) and removes the set's registration.
  void failRequest(const std::vector<std::string>& URIs, const std::string& fromURI, const std::string& service);
  // Calls every callback filed for the requested set (a snapshot, taken after the registration is
  // removed, so a callback may start the set again), then, when `tellObservers`, every kept
  // query observer.
  void answerRequest(const std::vector<std::string>& requestedURIs, const std::string& fromURI,
                     const std::string& service, const Value& results, bool success,
                     const std::optional<Value>& errors, bool entirelyOffline, bool tellObservers);
  // Builds, opens and sends the query of a dequeued request; false when nothing was left to
  // query (the request was answered then).
  bool sendQueryForEntry(PendingPeerQuery entry);
  // The delivery's answer to one attempt of the query set.
  void handleQueryCompletion(uint64_t querySetID, const std::shared_ptr<HVXBaseMessage>& message,
                             std::optional<HVXError> error, int64_t resultCode);
  void scheduleRetry(PeerQuerySet& set, bool offline, bool badSignatureRetry);
  void retryQuery(uint64_t querySetID);
  void finishQuery(uint64_t querySetID, const std::optional<HVXError>& error, bool success);
  // Asks for the cellular link when Wi-Fi is not good (logged).
  static void requestCellularIfWiFiIsPoor(HVXIDQueryMessage& message);

  std::shared_ptr<PXMessageDelivery> dualInterfaceidQueryMessageDelivery_;  // null until queries are sent
  std::shared_ptr<PXMessageDelivery> idQueryMessageDelivery_;
  std::shared_ptr<HVXPushHandler> pushHandler_;
  std::unordered_map<std::string, PeerMap> peerMaps_;  // peer-map key -> peer map
  std::map<std::string, std::map<URISet, CompletionGroup>> completionBlocksToURIsMap_;
  std::map<std::string, PeerQueryObserver> extraCompletionBlocks_;
  std::map<std::string, ClientDataUpdateBlock> clientDataUpdateBlocks_;
  std::map<std::string, PurgeClientDataBlock> purgeClientDataBlocks_;
  std::map<std::string, Data> disasterModeTokens_;  // sender URI -> its own session token
  std::vector<PendingPeerQuery> queryQueue_;         // waiting requests, oldest first
  std::map<uint64_t, std::shared_ptr<PeerQuerySet>> openQuerySets_;
  uint64_t nextQuerySetID_ = 1;
  std::mutex lock_;                                 // taken only by _save, which calls nothing back
  bool isInServerBackoffMode_ = false;
  platform::NotificationObserverToken bagObserver_;
  QueryStartHook queryStartHook_;
};

}  // namespace hvx::encryption
