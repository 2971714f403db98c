/*
 * Answers the delivery controller's peer lookups from tables that a test fills; started queries
 * and forgotten URIs are also passed on to the recording base. A started query changes no table:
 * it waits in pending until answerQuery() completes it, so a test puts devices in with
 * setDevices() before it answers. The lookups read the tables at call time. The check for peer
 * tokens, the session token table and forgetting strip a token from the URI first; the
 * single-token and property lookups use the URI as given.
 */
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"

namespace hvx::test {

// A peer-ID manager for the delivery controller's tests: the test fills the token table of
// each URI (every device sendable), the registration properties of devices, and answers each
// started query when it likes. Forgetting a URI empties its devices. Main queue.
class ScriptedPeerLookup : public RecordingPeerIDManager {
 public:
  struct Device {
    Data pushToken;
    Data sessionToken;
    // Serves as both refresh and expiry date in the token table.
    Date expires{1.0e9};
  };
  struct PendingQuery {
    std::vector<std::string> uris;
    PeerQueryCompletion completion;
  };

  void setDevices(const std::string& uri, std::vector<Device> devices) { devices_[uri] = std::move(devices); }
  void setProperty(const std::string& uri, const Data& token, const std::string& property) {
    properties_.insert({uri, token, property});
  }

  // Answers the oldest query still waiting; false when none waits.
  bool answerQuery(bool success, std::optional<Value> errors = std::nullopt, bool offline = false) {
    if (pending.empty()) return false;
    // Taken out of the queue before its completion runs, so a completion that starts another query
    // can append to pending without disturbing this one.
    PendingQuery query = std::move(pending.front());
    pending.erase(pending.begin());
    if (query.completion) query.completion("from", Value(ValueDictionary{}), "service", success, errors, offline);
    return true;
  }

  bool startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      const std::vector<std::string>& uris, const Value& identity, const std::string& fromURI,
      const std::string& service, bool forSending, bool forRefresh, PeerQueryCompletion completion) override {
    // Passes no completion on: this class alone answers the query, once, through pending.
    RecordingPeerIDManager::startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
        uris, identity, fromURI, service, forSending, forRefresh, nullptr);
    pending.push_back({uris, std::move(completion)});
    // An empty list returns false, yet its entry has been queued above and answerQuery() will
    // still complete it.
    return !uris.empty();
  }

  bool hasPeerTokensForURIFromURIService(const std::string& uri, const std::string&, const std::string&) override {
    const std::string plain = _stripPotentialTokenURIWithToken(uri, nullptr);
    auto found = devices_.find(plain);
    return found != devices_.end() && !found->second.empty();
  }

  PeerSessionTokensByURI sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
      const std::vector<std::string>& uris, const std::string&, const std::string&, const Value&, bool,
      bool) override {
    PeerSessionTokensByURI table;
    for (const std::string& uri : uris) {
      std::optional<std::vector<uint8_t>> only;
      const std::string plain = _stripPotentialTokenURIWithToken(uri, &only);
      // Creates the entry before the lookup, so a URI without devices is in the table with empty
      // lists. Two inputs with the same plain URI add to one entry.
      PeerSessionTokens& entry = table[plain];
      auto found = devices_.find(plain);
      if (found == devices_.end()) continue;
      for (const Device& device : found->second) {
        // A URI with a token selects the device with that token; a plain one takes all of them.
        if (only && device.pushToken != *only) continue;
        entry.pushTokens.push_back(device.pushToken);
        entry.sessionTokens.push_back(device.sessionToken);
        entry.refreshDates.push_back(device.expires);
        entry.expireDates.push_back(device.expires);
      }
    }
    return table;
  }

  // Leaves both date pointers unwritten; just the token is answered.
  std::optional<Data> sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
      const std::string& uri, const Data& token, const std::string&, const std::string&, Date*, Date*, const Value&,
      bool) override {
    auto found = devices_.find(uri);
    if (found == devices_.end()) return std::nullopt;
    for (const Device& device : found->second) {
      if (device.pushToken == token) return device.sessionToken;
    }
    return std::nullopt;
  }

  bool hasPropertyForURIPushTokenFromURIService(const std::optional<std::string>& property, const std::string& uri,
                                                const Data& token, const std::string&, const std::string&) override {
    return property && properties_.count({uri, token, *property}) != 0;
  }

  void forgetPeerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                            const std::string& service) override {
    RecordingPeerIDManager::forgetPeerTokensForURIFromURIService(uri, fromURI, service);
    // Properties set for the URI stay in place.
    devices_.erase(_stripPotentialTokenURIWithToken(uri, nullptr));
  }

  std::vector<PendingQuery> pending;

 private:
  std::map<std::string, std::vector<Device>> devices_;
  std::set<std::tuple<std::string, Data, std::string>> properties_;
};

}  // namespace hvx::test
