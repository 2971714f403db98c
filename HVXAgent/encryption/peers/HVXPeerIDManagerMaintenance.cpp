// Upkeep of the cache: forgetting, flushing and clearing, noting a sender's device, and the
// presence checks that decide whether a query is needed.
#include <algorithm>
#include <string>
#include <vector>

#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/peers/PeerLookupLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/QLLog.h"
#include "platform/strings/TokenURIs.h"

namespace hvx::encryption {
namespace {

// Self-token mode keeps every cached token; the forgetting operations say so and stop.
bool refusesToForget() {
  if (!HVXPeerIDManager::shouldUseSelfTokens()) return false;
  QLLog(kPeerLookupLog, "Not forgetting tokens, we're in debilitated mode");
  return true;
}

}  // namespace

// Erases one peer's entry from the map filed under this service and sender. It checks neither the
// queue nor self-token mode, so every caller does both first. The purge callbacks are not told
// from here either; a caller that wants them told runs announcePurge beforehand.
void HVXPeerIDManager::forgetEntry(const std::string& uri, const std::string& fromURI, const std::string& service) {
  if (uri.empty()) return;
  QLLog(kPeerLookupLog, "Forgetting session tokens for URI: %@  from URI: %@  service: %@", loggableURI(uri),
        loggableURI(fromURI), service);
  // A plain find keeps an unknown sender from gaining an empty map. The peer key must go through
  // normalisedPeerURI, because a raw spelling could miss the stored entry.
  auto peerMap = peerMaps_.find(peerMapKey(service, fromURI));
  if (peerMap != peerMaps_.end()) peerMap->second.erase(normalisedPeerURI(uri));
}

// Drops the entry silently: purge callbacks hear nothing, unlike with the peer-token variant
// below.
void HVXPeerIDManager::forgetSessionTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                                               const std::string& service) {
  assertMainQueue();
  if (!refusesToForget()) forgetEntry(uri, fromURI, service);
}

void HVXPeerIDManager::forgetSessionTokensForURIsFromURIService(const std::vector<std::string>& URIs,
                                                                const std::string& fromURI,
                                                                const std::string& service) {
  assertMainQueue();
  // Asked once ahead of the loop, so a refusal is logged a single time however many URIs were
  // passed.
  if (refusesToForget()) return;
  QLLog(kPeerLookupLog, "Forgetting session tokens for URIs: %@  from URI: %@   service: %@", loggableURIs(URIs),
        loggableURI(fromURI), service);
  for (const std::string& uri : URIs) forgetEntry(uri, fromURI, service);
}

// Calls each registered purge callback for each token, finishing one token before the next: two
// tokens and three callbacks make six calls. Both callers run it before forgetEntry, so the
// callbacks see the entry while it is still cached.
void HVXPeerIDManager::announcePurge(const std::vector<Data>& tokens, const std::string& uri,
                                     const std::string& fromURI, const std::string& service) {
  for (const Data& token : tokens) {
    // A fresh snapshot per device: a callback may add or remove callbacks.
    std::vector<PurgeClientDataBlock> blocks;
    blocks.reserve(purgeClientDataBlocks_.size());
    for (const auto& [caller, block] : purgeClientDataBlocks_) blocks.push_back(block);
    // The calls go through the snapshot, so a callback removed during this round still hears of
    // the current token and drops out from the next token on.
    for (const PurgeClientDataBlock& block : blocks) block(service, token, uri, fromURI);
  }
}

void HVXPeerIDManager::forgetPeerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                                            const std::string& service) {
  assertMainQueue();
  // The mode is tested first, so a refusal is logged even when the URI is empty.
  if (refusesToForget() || uri.empty()) return;
  QLLog(kPeerLookupLog, "Forgetting peer tokens for URI: %@  from URI: %@  service: %@", loggableURI(uri),
        loggableURI(fromURI), service);
  announcePurge(peerTokensWithoutSelf(uri, fromURI, service, false), uri, fromURI, service);
  forgetEntry(uri, fromURI, service);
}

// Announces the peer's cached tokens and then erases the entry. The lookup is asked to ignore
// expiration, so that devices of an outdated entry can be announced too. With nothing cached the
// list stays empty, no callback runs and the erase does nothing harmful.
void HVXPeerIDManager::_flushTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                                        const std::string& service) {
  assertMainQueue();
  if (shouldUseSelfTokens()) {
    QLLog(kPeerLookupLog, "Not flushing tokens, we're in debilitated mode");
    return;
  }
  if (uri.empty()) return;
  std::vector<Data> tokens;
  if (const std::vector<Data>* cached = _peerTokensForURIFromURIServiceIgnoreExpiration(uri, fromURI, service, true)) {
    // Copied because the pointer leads to storage this method does not own, and a purge callback
    // that changes the cache could invalidate it during the announcement.
    tokens = *cached;
  }
  announcePurge(tokens, uri, fromURI, service);
  forgetEntry(uri, fromURI, service);
}

void HVXPeerIDManager::notePeerTokenForURIFromURIService(const Data& pushToken, const std::string& uri,
                                                         const std::string& fromURI, const std::string& service) {
  assertMainQueue();
  if (uri.empty() || pushToken.empty()) return;
  const std::vector<Data>* tokens = _peerTokensForURIFromURIService(uri, fromURI, service);
  QLLog(kPeerLookupLog, "Checking peer token: %@ for URI: %@   (Tokens: %@)", pushToken, loggableURI(uri), tokens);
  if (tokens && std::find(tokens->begin(), tokens->end(), pushToken) != tokens->end()) {
    QLLog(kPeerLookupLog, "  => Good to go, we have it");
    return;
  }
  const std::vector<Data>* listed = _peerTokensForURIFromURIServiceIgnoreExpiration(uri, fromURI, service, true);
  if (listed && std::find(listed->begin(), listed->end(), pushToken) == listed->end()) {
    // A token the last lookup did not list: a device registered since, or a sender that is no
    // device of the URI at all. The devices it did list keep their keys; the decryption's own
    // lookup learns of a new one.
    QLLog(kPeerLookupLog, "  => We don't have it - keeping the %lu devices the lookup listed", listed->size());
    return;
  }
  QLLog(kPeerLookupLog, "  => We don't have it - clearing that peer's map");
  _flushTokensForURIFromURIService(uri, fromURI, service);
}

// Empties the maps of all services and senders at once. Unlike the forgetting operations it does
// not look at self-token mode, and it calls no purge callbacks. Waiting completions and queued
// queries are left as they are.
void HVXPeerIDManager::clearCache() {
  assertMainQueue();
  QLLog(kPeerLookupLog, "Clearing peer and personal caches");
  QLLog(kPeerRegistrationLog, "Clearing peer and personal caches");
  peerMaps_.clear();
}

// Answers whether a query can be skipped. With A and B cached but only A listed as sendable, the
// plain URI gives false because of B, a URI naming A gives true, and a URI naming an uncached C
// gives false.
bool HVXPeerIDManager::hasPeerTokensForURIFromURIService(const std::string& uri, const std::string& fromURI,
                                                         const std::string& service) {
  assertMainQueue();
  // An empty URI counts as present, so it never triggers a query by itself.
  if (uri.empty()) return true;
  std::optional<Data> onlyToken;
  const std::string plainURI = _stripPotentialTokenURIWithToken(uri, &onlyToken);
  // Each cached device (or the one named) must be one the send path would list.
  PeerSessionTokensByURI sendable =
      sessionTokensForURIs({plainURI}, fromURI, service, Value(), true, false);
  const std::vector<Data>& listed = sendable[plainURI].pushTokens;
  // Fetched after the sessionTokensForURIs call, so nothing that call does to the cache can leave
  // this pointer stale.
  const std::vector<Data>* cached = _peerTokensForURIFromURIService(plainURI, fromURI, service);
  if (!cached || cached->empty()) return false;
  bool checked = false;
  for (const Data& token : *cached) {
    if (onlyToken && token != *onlyToken) continue;
    checked = true;
    if (std::find(listed.begin(), listed.end(), token) == listed.end()) return false;
  }
  // Still false when the URI names a device that matched no cached token; without this flag the
  // loop would end with nothing refuted and report success.
  return checked;
}

// Stops at the first URI that lacks tokens. An empty list yields true.
bool HVXPeerIDManager::hasPeerTokensForURIsFromURIService(const std::vector<std::string>& URIs,
                                                          const std::string& fromURI, const std::string& service) {
  assertMainQueue();
  return std::all_of(URIs.begin(), URIs.end(), [&](const std::string& uri) {
    return hasPeerTokensForURIFromURIService(uri, fromURI, service);
  });
}

// Distinguishes three results: nullopt for a missing sender or service, an empty list when no map
// exists or nothing in it is valid, and otherwise the URIs with a valid session. Expired entries
// are skipped, not erased.
std::optional<std::vector<std::string>> HVXPeerIDManager::activeURIsFromURIService(const std::string& fromURI,
                                                                                   const std::string& service) {
  assertMainQueue();
  if (fromURI.empty() || service.empty()) return std::nullopt;
  std::vector<std::string> active;
  const PeerMap* peerMap = _existingPeerMapFromURIService(fromURI, service);
  logDebug(kPeerLookupLog, "Active query for service: %@  from: %@  peers: %@", service, loggableURI(fromURI),
           peerMap ? peerMap->size() : 0);
  if (!peerMap) return active;
  for (const auto& [uri, entry] : *peerMap) {
    if (_uriHasOneSessionTokenValidInPeerMap(uri, peerMap)) {
      QLLog(kPeerLookupLog, "  Active sessions for: %@, adding...", loggableURI(uri));
      active.push_back(uri);
    } else {
      QLLog(kPeerLookupLog, "  Expired session for: %@, skipping...", loggableURI(uri));
    }
  }
  return active;
}

}  // namespace hvx::encryption
