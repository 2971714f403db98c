/*
 * Wraps a peer-ID manager and passes calls through to it, except that starting a query only files
 * the arguments and the completion in a list. A test reads that list, puts what it needs into the
 * wrapped manager, and then calls answerNextQuery to release the oldest completion. Answering does
 * not touch the wrapped manager, so tokens must be stored before the answer if the completion is
 * to find them. Requests to forget peer tokens are both noted and forwarded.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/encryption/api/HVXPeerIDManager.h"

namespace hvx::test {

// A real peer-ID manager behind a seam that records the queries its callers start and holds
// their completions for the test to answer (the directory's answer is then stored into the
// real manager by hand, as the query would). Every other operation goes to the real manager.
// Main queue, like the manager.
class QueryRecordingPeerIDManager final : public ::HVXPeerIDManager {
 public:
  // One started query. The identity argument is not kept. An empty completion means that the query
  // has been answered or came without one, and answerNextQuery passes over it in both cases.
  struct Query {
    std::vector<std::string> uris;
    std::string fromURI;
    std::string service;
    bool forSending = false;
    bool forRefresh = false;
    PeerQueryCompletion completion;
  };

  // The manager must not be null: the forwarding methods use it without a check. Ownership is
  // shared, so a test can keep its own pointer and fill the same manager.
  explicit QueryRecordingPeerIDManager(std::shared_ptr<::HVXPeerIDManager> real) : real_(std::move(real)) {}

  // Answers the oldest unanswered query with `success` (results and errors as a finished query
  // gives them); false when none waits.
  bool answerNextQuery(bool success) {
    // Queries are scanned in the order they were started. With three queries of which the first is
    // answered, the next call skips index 0 and answers index 1.
    for (Query& query : queries) {
      if (!query.completion) continue;
      PeerQueryCompletion completion = std::move(query.completion);
      // A moved-from callable is not guaranteed to test as empty, so it is reset explicitly. That
      // reset is what marks the query as answered, and it happens before the completion runs.
      query.completion = PeerQueryCompletion();
      ValueDictionary results;
      // Each URI gets the same outcome. For URIs a and b with `success` false, the results are {a:
      // false, b: false} and the errors {a: "lookup failed", b: "lookup failed"}; with `success`
      // true the errors stay absent.
      for (const std::string& uri : query.uris) results.set(uri, Value(success));
      std::optional<Value> errors;
      if (!success) {
        ValueDictionary byURI;
        for (const std::string& uri : query.uris) byURI.set(uri, Value(std::string("lookup failed")));
        errors = Value(std::move(byURI));
      }
      completion(query.fromURI, Value(std::move(results)), query.service, success, errors, false);
      // Returning here limits a call to one query; a test with two waiting queries has to call
      // twice.
      return true;
    }
    return false;
  }

  bool startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      const std::vector<std::string>& uris, const Value&, const std::string& fromURI, const std::string& service,
      bool forSending, bool forRefresh, PeerQueryCompletion completion) override {
    // Recorded before the list is looked at, so a query for no URIs also appears here and keeps
    // its completion, although the caller is told false.
    queries.push_back({uris, fromURI, service, forSending, forRefresh, std::move(completion)});
    return !uris.empty();
  }

  // Reads show only what the wrapped manager holds; a query that is recorded but unanswered has no
  // influence on them.
  std::vector<Data> peerTokensForURIFromURIServiceFullyRemoveSelf(const std::string& uri, const std::string& fromURI,
                                                                  const std::string& service,
                                                                  bool fullyRemoveSelf) override {
    return real_->peerTokensForURIFromURIServiceFullyRemoveSelf(uri, fromURI, service, fullyRemoveSelf);
  }
  PeerSessionTokensByURI sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
      const std::vector<std::string>& uris, const std::string& fromURI, const std::string& service,
      const Value& identity, bool includeSelf, bool fullyRemoveSelf) override {
    return real_->sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
        uris, fromURI, service, identity, includeSelf, fullyRemoveSelf);
  }
  // The two date pointers are handed on as they are, so whatever is written to them comes from the
  // wrapped manager.
  std::optional<Data> sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
      const std::string& uri, const Data& pushToken, const std::string& fromURI, const std::string& service,
      Date* expiration, Date* refresh, const Value& identity, bool includeSelf) override {
    return real_->sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
        uri, pushToken, fromURI, service, expiration, refresh, identity, includeSelf);
  }
  double timeToCacheURIFromURIServiceForStatus(const std::string& uri, const std::string& fromURI,
                                               const std::string& service, uint64_t status) override {
    return real_->timeToCacheURIFromURIServiceForStatus(uri, fromURI, service, status);
  }
  bool hasPropertyForURIPushTokenFromURIService(const std::optional<std::string>& property, const std::string& uri,
                                                const Data& pushToken, const std::string& fromURI,
                                                const std::string& service) override {
    return real_->hasPropertyForURIPushTokenFromURIService(property, uri, pushToken, fromURI, service);
  }
  bool shouldShowPeerErrorsForPushTokenFromURIService(const std::string& uri, const Data& pushToken,
                                                      const std::string& fromURI, const std::string& service) override {
    return real_->shouldShowPeerErrorsForPushTokenFromURIService(uri, pushToken, fromURI, service);
  }
  // Forgetting session tokens is forwarded without a note; `forgotten` covers peer tokens alone.
  void forgetSessionTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                               const std::string& service) override {
    real_->forgetSessionTokensForURIFromURIService(uri, fromURI, service);
  }
  void forgetSessionTokensForURIsFromURIService(const std::vector<std::string>& uris, const std::string& fromURI,
                                                const std::string& service) override {
    real_->forgetSessionTokensForURIsFromURIService(uris, fromURI, service);
  }
  void forgetPeerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                            const std::string& service) override {
    // Only the URI is noted, without sender or service, and a repeated request adds a repeated
    // entry.
    forgotten.push_back(uri);
    real_->forgetPeerTokensForURIFromURIService(uri, fromURI, service);
  }
  void notePeerTokenForURIFromURIService(const Data& pushToken, const std::string& uri, const std::string& fromURI,
                                         const std::string& service) override {
    real_->notePeerTokenForURIFromURIService(pushToken, uri, fromURI, service);
  }
  // Empties nothing in this class: the recorded queries and forgotten URIs survive a cache clear.
  void clearCache() override { real_->clearCache(); }
  bool hasPeerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                         const std::string& service) override {
    return real_->hasPeerTokensForURIFromURIService(uri, fromURI, service);
  }
  bool hasPeerTokensForURIsFromURIService(const std::vector<std::string>& uris, const std::string& fromURI,
                                          const std::string& service) override {
    return real_->hasPeerTokensForURIsFromURIService(uris, fromURI, service);
  }
  std::optional<std::vector<std::string>> activeURIsFromURIService(const std::string& fromURI,
                                                                   const std::string& service) override {
    return real_->activeURIsFromURIService(fromURI, service);
  }
  // Observers are registered with the wrapped manager. answerNextQuery calls just the query's own
  // completion, so answering here does not notify them.
  void addCompletionBlockForToken(PeerQueryObserver observer, const std::optional<std::string>& token) override {
    real_->addCompletionBlockForToken(std::move(observer), token);
  }
  void removeCompletionBlockForToken(const std::optional<std::string>& token) override {
    real_->removeCompletionBlockForToken(token);
  }
  void addClientDataUpdateBlockForToken(ClientDataUpdateBlock block, const std::optional<std::string>& token) override {
    real_->addClientDataUpdateBlockForToken(std::move(block), token);
  }
  void removeClientDataUpdateBlockForToken(const std::optional<std::string>& token) override {
    real_->removeClientDataUpdateBlockForToken(token);
  }
  void addPurgeClientDataBlockForToken(PurgeClientDataBlock block, const std::optional<std::string>& token) override {
    real_->addPurgeClientDataBlockForToken(std::move(block), token);
  }
  void removePurgeClientDataBlockForToken(const std::optional<std::string>& token) override {
    real_->removePurgeClientDataBlockForToken(token);
  }

  // Answered queries stay in the list, so its size is the number of queries started and an index
  // keeps pointing at the same query.
  std::vector<Query> queries;
  std::vector<std::string> forgotten;  // the URIs forgetPeerTokens... was asked for, in order

 private:
  // Set once by the constructor and shared with whoever passed it in.
  std::shared_ptr<::HVXPeerIDManager> real_;
};

}  // namespace hvx::test
