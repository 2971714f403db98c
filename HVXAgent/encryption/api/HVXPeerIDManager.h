#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// The error domain of peer queries: code 2 the query could not start, code 3 a URI's answer was
// unusable or the device clock is off.
inline constexpr const char* HVXPeerIDManagerErrorDomain = "HVXPeerIDManagerErrorDomain";
// The user-info key under which a peer-query error carries the sender identity of the query.
inline constexpr const char* HVXPeerIDManagerFromIdentityUserInfoKey = "HVXPeerIDManagerFromIdentityUserInfoKey";

namespace hvx {

// The devices of one peer URI that can be sent to now: position i of every list is one device
// ("session-tokens", "push-tokens", "dates-refresh", "dates-expire" in docs/formats.md).
struct PeerSessionTokens {
  std::vector<Data> sessionTokens;
  std::vector<Data> pushTokens;
  std::vector<Date> refreshDates;
  std::vector<Date> expireDates;

  friend bool operator==(const PeerSessionTokens&, const PeerSessionTokens&) = default;
};

// Plain peer URI (token destinations reduced to their URI) -> its sendable devices.
using PeerSessionTokensByURI = std::map<std::string, PeerSessionTokens>;

}  // namespace hvx

// The peer-ID manager: the daemon's one cache of what the directory server said about peers.
// For a sender URI (the from URI of every operation) and a service it keeps, per peer URI, that
// peer's devices: push token, session token, refresh and expiry dates and the capability part of
// the device's client data. It is filled only by peer queries and lives in memory only.
//
// Peer URIs are compared lower-cased and with leading and trailing white space removed; sender
// URIs and services are compared exactly. A device whose session token has expired hides every
// device of its URI from the lookups that respect expiry, until a new answer replaces the entry.
// Self-token (debugging) mode refuses every forget and flush.
//
// Every operation runs on the main queue; callbacks are called there, synchronously, inside the
// operation that fires them, and may call back into the manager.
class HVXPeerIDManager : public hvx::SharedInstance<HVXPeerIDManager> {
 public:
  // (sender URI, results {URI: bool has tokens now}, service, success, {URI: error} or none,
  // entirely offline).
  using PeerQuerySignature = void(const std::string& fromURI, const hvx::Value& results, const std::string& service,
                                  bool success, const std::optional<hvx::Value>& errors, bool entirelyOffline);
  // A query's own callback: called once when its query ends.
  using PeerQueryCompletion = hvx::UniqueFunction<PeerQuerySignature>;
  // A kept callback: called after every finished query.
  using PeerQueryObserver = std::function<PeerQuerySignature>;
  // Told of every device stored from a query answer: (service, push token, peer URI as queried,
  // sender URI, the device's kept client data).
  using ClientDataUpdateBlock =
      std::function<void(const std::string& service, const hvx::Data& pushToken, const std::string& uri,
                         const std::string& fromURI, const hvx::ValueDictionary& clientData)>;
  // Told of every device forgotten with its client data: (service, push token, peer URI as the
  // caller gave it, sender URI).
  using PurgeClientDataBlock = std::function<void(const std::string& service, const hvx::Data& pushToken,
                                                  const std::string& uri, const std::string& fromURI)>;

  virtual ~HVXPeerIDManager() = default;

  // ---- queries ----

  // Registers `completion` (may be null) for the URIs and queues a peer query; the results go to
  // the cache. True when at least one URI was given; false for an empty list. The completion is
  // called exactly once: when the query ends, at once (success, no message) when every URI is
  // cached or dropped, or at once with every URI NO, an error of code 2 and success false when
  // the request cannot start (no sender URI, service or identity, no URIs, or 61 requests
  // waiting). `identity` is the sender's registration certificate (data). Requests for the same
  // URI set from the same sender and service while one is pending share its query.
  virtual bool startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      const std::vector<std::string>& URIs, const hvx::Value& identity, const std::string& fromURI,
      const std::string& service, bool forSending, bool forRefresh, PeerQueryCompletion completion) = 0;

  // ---- lookups ----

  // The distinct push tokens cached for the URI (order unspecified): empty when none is cached or
  // any of its session tokens has expired. The own device's token is left out when
  // `fullyRemoveSelf` is set, or when the URI is the sender's own (ignoring case).
  virtual std::vector<hvx::Data> peerTokensForURIFromURIServiceFullyRemoveSelf(const std::string& uri,
                                                                               const std::string& fromURI,
                                                                               const std::string& service,
                                                                               bool fullyRemoveSelf) = 0;

  // An entry for every destination's plain URI (token destinations restricted to their one
  // device), listing only devices with a valid session token and both dates. With
  // `includeSelfDevice` the own device stays in; otherwise it is removed as
  // peerTokensForURI...FullyRemoveSelf(`fullyRemoveSelfDevice`) does. A device past its refresh
  // date is still listed; when `identity` is given (not null) one refresh query for all the
  // destinations starts then.
  virtual hvx::PeerSessionTokensByURI sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
      const std::vector<std::string>& URIs, const std::string& fromURI, const std::string& service,
      const hvx::Value& identity, bool includeSelfDevice, bool fullyRemoveSelfDevice) = 0;

  // The session token of one device of the URI, or none when that device is not listed (then
  // the out-dates are left as they were); the supplied out-dates (may be null) receive the
  // device's expiry and refresh dates.
  virtual std::optional<hvx::Data> sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
      const std::string& uri, const hvx::Data& pushToken, const std::string& fromURI, const std::string& service,
      hvx::Date* expirationDate, hvx::Date* refreshDate, const hvx::Value& identity, bool includeSelfDevice) = 0;

  // How long an ID-status result for the URI may be cached, in seconds: for status 1 (valid)
  // the time until the URI's earliest expiry (negative once passed, 0 when not cached), for any
  // other status the server bag's cache time of that status.
  virtual double timeToCacheURIFromURIServiceForStatus(const std::string& uri, const std::string& fromURI,
                                                       const std::string& service, uint64_t status) = 0;

  // Whether the device's kept client data holds a non-zero number (or YES) under `property`;
  // false for a missing property name, an unknown device, an expired URI or a property that is
  // not kept.
  virtual bool hasPropertyForURIPushTokenFromURIService(const std::optional<std::string>& property,
                                                        const std::string& uri, const hvx::Data& pushToken,
                                                        const std::string& fromURI, const std::string& service) = 0;
  // hasProperty... for HVXRegistrationPropertyShowPeerErrors.
  virtual bool shouldShowPeerErrorsForPushTokenFromURIService(const std::string& uri, const hvx::Data& pushToken,
                                                              const std::string& fromURI,
                                                              const std::string& service) = 0;

  // ---- maintenance ----

  // Forget the URI's entry (its devices' observers are not told); each URI of a list in turn.
  virtual void forgetSessionTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                                       const std::string& service) = 0;
  virtual void forgetSessionTokensForURIsFromURIService(const std::vector<std::string>& URIs,
                                                        const std::string& fromURI, const std::string& service) = 0;
  // Forget the URI's entry after telling the purge callbacks of each of its devices: none when a
  // session token of the URI has expired, never the own device's.
  virtual void forgetPeerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                                    const std::string& service) = 0;
  // A message arrived from `pushToken` of the URI: when the cache lists that device only with an
  // expired session token (or holds no entry), the URI's entry is flushed (every cached device's
  // purge callbacks are told). A token the cached entry does not list at all flushes nothing:
  // the devices a lookup listed keep their keys whatever token a message names.
  virtual void notePeerTokenForURIFromURIService(const hvx::Data& pushToken, const std::string& uri,
                                                 const std::string& fromURI, const std::string& service) = 0;
  // Empties the cache of every sender and service; no callback fires. Runs in self-token mode too.
  virtual void clearCache() = 0;

  // Whether every cached device of the destination (only its one device for a token
  // destination) has a valid session token; true for an empty destination, false when nothing
  // is cached. No query is started.
  virtual bool hasPeerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                                 const std::string& service) = 0;
  // The same for every destination of the list; true for an empty list.
  virtual bool hasPeerTokensForURIsFromURIService(const std::vector<std::string>& URIs, const std::string& fromURI,
                                                  const std::string& service) = 0;
  // The peer URIs of the sender and service with at least one unexpired session token; none for
  // an empty sender or service.
  virtual std::optional<std::vector<std::string>> activeURIsFromURIService(const std::string& fromURI,
                                                                           const std::string& service) = 0;

  // ---- per-caller callbacks: one per caller token, a new one replacing the earlier ----
  // A missing token or callback keeps nothing (logged); removing a missing token is logged and
  // ignored.

  // Called after every finished query.
  virtual void addCompletionBlockForToken(PeerQueryObserver observer, const std::optional<std::string>& token) = 0;
  virtual void removeCompletionBlockForToken(const std::optional<std::string>& token) = 0;
  // Called for every device stored from a query answer.
  virtual void addClientDataUpdateBlockForToken(ClientDataUpdateBlock block,
                                                const std::optional<std::string>& token) = 0;
  virtual void removeClientDataUpdateBlockForToken(const std::optional<std::string>& token) = 0;
  // Called for every device that forgetPeerTokens... or a flush drops.
  virtual void addPurgeClientDataBlockForToken(PurgeClientDataBlock block, const std::optional<std::string>& token) = 0;
  virtual void removePurgeClientDataBlockForToken(const std::optional<std::string>& token) = 0;
};
