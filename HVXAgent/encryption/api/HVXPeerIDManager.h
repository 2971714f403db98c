#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// The user-info key under which a peer-query error carries the sender identity of the query.
inline constexpr const char* HVXPeerIDManagerFromIdentityUserInfoKey = "HVXPeerIDManagerFromIdentityUserInfoKey";

// The peer-ID manager: looks up the push tokens and keys of peers' devices and caches them.
// Main queue unless said.
class HVXPeerIDManager : public hvx::SharedInstance<HVXPeerIDManager> {
 public:
  // (sender URI, results {URI: bool has tokens now}, service, success, {URI: error} or none,
  // entirely offline). Called on the main queue.
  using PeerQuerySignature = void(const std::string& fromURI, const hvx::Value& results, const std::string& service,
                                  bool success, const std::optional<hvx::Value>& errors, bool entirelyOffline);
  // A query's own callback: called once when its query ends.
  using PeerQueryCompletion = hvx::UniqueFunction<PeerQuerySignature>;
  // A kept callback: called after every finished query.
  using PeerQueryObserver = std::function<PeerQuerySignature>;

  virtual ~HVXPeerIDManager() = default;

  // Registers `completion` (may be null) for the URIs and queues a peer query; the results go to
  // the peer cache. True when at least one URI was given and a query is under way; false
  // otherwise (a given completion is then still called once, with success false).
  // `identity` is the sender's registration certificate (data).
  virtual bool startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      const std::vector<std::string>& URIs, const hvx::Value& identity, const std::string& fromURI,
      const std::string& service, bool forSending, bool forRefresh, PeerQueryCompletion completion) = 0;

  // Keeps `observer` under the token (replacing an earlier one); a missing token keeps nothing.
  virtual void addCompletionBlockForToken(PeerQueryObserver observer, const std::optional<std::string>& token) = 0;
  // Drops the observer kept under the token.
  virtual void removeCompletionBlockForToken(const std::optional<std::string>& token) = 0;

  // Empties the peer map (tokens and session tokens of every peer).
  virtual void clearCache() = 0;
};
