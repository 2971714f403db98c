#pragma once

#include <utility>

#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/neighbours/api/InertCompletion.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::encryption {

// Stands in for the peer-ID manager: starts no query. A query's own completion is called once,
// on the main queue, with no results and success false; kept observers are dropped.
class InertPeerIDManager final : public ::HVXPeerIDManager {
 public:
  bool startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      const std::vector<std::string>&, const Value&, const std::string& fromURI, const std::string& service, bool,
      bool, PeerQueryCompletion completion) override {
    logNotYetAvailable("HVXPeerIDManager", "startQueryForURIs");
    completeOnMainOnce(std::move(completion), fromURI, Value(ValueDictionary{}), service, false,
                       std::optional<Value>(), false);
    return false;
  }
  void addCompletionBlockForToken(PeerQueryObserver, const std::optional<std::string>&) override {
    logNotYetAvailable("HVXPeerIDManager", "addCompletionBlockForToken");
  }
  void removeCompletionBlockForToken(const std::optional<std::string>&) override {}
  void clearCache() override { logNotYetAvailable("HVXPeerIDManager", "clearCache"); }
};

}  // namespace hvx::encryption
