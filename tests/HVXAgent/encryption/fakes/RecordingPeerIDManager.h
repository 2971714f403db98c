/*
 * Gives callers of the peer-ID interface fixed, empty answers and notes three things for the test
 * to read: queries started, peer tokens forgotten and cache clears. The lookups depend on their
 * arguments alone and not on the notes, so noting a peer token or starting a query does not change
 * a later answer. A caller that waits for a completion will not get one from here.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/encryption/api/HVXPeerIDManager.h"

namespace hvx::test {

// A peer-ID manager for the tests of its callers: it records the queries it is asked to start
// (answering none of them) and otherwise behaves as an empty cache that forgets nothing and
// keeps no callback. Main queue, like the real one.
class RecordingPeerIDManager : public ::HVXPeerIDManager {
 public:
  struct Query {
    std::vector<std::string> uris;
    Value identity;
    std::string fromURI;
    std::string service;
    bool forSending = false;
    bool forRefresh = false;
    // Whether a completion was passed. The completion itself is not kept, so a test can check that
    // one was given but cannot call it.
    bool hasCompletion = false;
  };

  bool startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      const std::vector<std::string>& uris, const Value& identity, const std::string& fromURI,
      const std::string& service, bool forSending, bool forRefresh, PeerQueryCompletion completion) override {
    // The explicit cast is needed because a callable does not convert to bool implicitly in this
    // list. The completion goes away when the call returns, together with what it captured.
    queries.push_back({uris, identity, fromURI, service, forSending, forRefresh, static_cast<bool>(completion)});
    // A list with URIs reports a started query even though no answer follows; an empty list
    // reports false but is recorded as well.
    return !uris.empty();
  }

  std::vector<Data> peerTokensForURIFromURIServiceFullyRemoveSelf(const std::string&, const std::string&,
                                                                  const std::string&, bool) override {
    return {};
  }
  PeerSessionTokensByURI sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
      const std::vector<std::string>& uris, const std::string&, const std::string&, const Value&, bool,
      bool) override {
    PeerSessionTokensByURI none;
    // Indexing alone inserts an empty entry, so each URI asked for is present in the result
    // without tokens. Asking for a and b gives two keys, not an empty map.
    for (const std::string& uri : uris) none[uri];
    return none;
  }
  // Leaves both date pointers unwritten, so a caller sees its own earlier values.
  std::optional<Data> sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
      const std::string&, const Data&, const std::string&, const std::string&, Date*, Date*, const Value&,
      bool) override {
    return std::nullopt;
  }
  double timeToCacheURIFromURIServiceForStatus(const std::string&, const std::string&, const std::string&,
                                               uint64_t) override {
    return 0;
  }
  bool hasPropertyForURIPushTokenFromURIService(const std::optional<std::string>&, const std::string&, const Data&,
                                                const std::string&, const std::string&) override {
    return false;
  }
  bool shouldShowPeerErrorsForPushTokenFromURIService(const std::string&, const Data&, const std::string&,
                                                      const std::string&) override {
    return false;
  }

  void forgetSessionTokensForURIFromURIService(const std::string&, const std::string&, const std::string&) override {}
  void forgetSessionTokensForURIsFromURIService(const std::vector<std::string>&, const std::string&,
                                                const std::string&) override {}
  void forgetPeerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                            const std::string& service) override {
    // Keeps all three arguments in one string, so a test can compare a single text, such as "a
    // from b on s".
    forgottenPeers.push_back(uri + " from " + fromURI + " on " + service);
  }
  void notePeerTokenForURIFromURIService(const Data&, const std::string&, const std::string&,
                                         const std::string&) override {}
  void clearCache() override { ++clearCacheCalls; }
  bool hasPeerTokensForURIFromURIService(const std::string& uri, const std::string&, const std::string&) override {
    // An empty URI counts as having tokens, since there is nothing to look up; a real URI gives
    // false.
    return uri.empty();
  }
  bool hasPeerTokensForURIsFromURIService(const std::vector<std::string>& uris, const std::string&,
                                          const std::string&) override {
    // An empty list is satisfied trivially. One URI in it is enough for false, as no tokens are
    // held here.
    return uris.empty();
  }
  std::optional<std::vector<std::string>> activeURIsFromURIService(const std::string& fromURI,
                                                                   const std::string& service) override {
    // Separates a question that cannot be asked, with no sender or no service, from a valid one
    // that finds no active URIs: absent against an empty list.
    if (fromURI.empty() || service.empty()) return std::nullopt;
    return std::vector<std::string>{};
  }

  // The callbacks are dropped on arrival, which leaves the matching removals nothing to undo.
  void addCompletionBlockForToken(PeerQueryObserver, const std::optional<std::string>&) override {}
  void removeCompletionBlockForToken(const std::optional<std::string>&) override {}
  void addClientDataUpdateBlockForToken(ClientDataUpdateBlock, const std::optional<std::string>&) override {}
  void removeClientDataUpdateBlockForToken(const std::optional<std::string>&) override {}
  void addPurgeClientDataBlockForToken(PurgeClientDataBlock, const std::optional<std::string>&) override {}
  void removePurgeClientDataBlockForToken(const std::optional<std::string>&) override {}

  std::vector<Query> queries;
  std::vector<std::string> forgottenPeers;  // "<uri> from <sender> on <service>"
  int clearCacheCalls = 0;
};

}  // namespace hvx::test
