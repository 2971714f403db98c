/*
 * Remembers the peers of conferences in two levels: a string key leads to a map from conference ID
 * to a list of peer entries, which are dictionary values. Stores replace or amend a list and
 * restart one purge timer shared by all keys; when it fires, everything is forgotten, so a caller
 * must expect a list stored earlier to be gone. Lookups go through peersFor() and hand out copies,
 * with nullopt when no list is stored. There is no locking and the timer fires on the main queue,
 * so calls belong on that queue too.
 */
#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"

#include <algorithm>
#include <set>
#include <span>

#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"
#include "platform/strings/VZIDs.h"

namespace hvx::relaytest {

namespace {

const hvx::LogHandle kConferencePeerMapsLog = hvx::LogHandle(hvx::LogFamily::HVX, "SessionController");

const hvx::ValueDictionary* conferencePeerEntry(const hvx::Value& entry) { return entry.dictionaryValue(); }

// Null when the entry is not a dictionary, the key is missing or the value is not a string, so
// callers need a single check. The pointer is borrowed from the entry and must not outlive it.
const std::string* conferencePeerText(const hvx::Value& entry, std::string_view key) {
  const hvx::ValueDictionary* info = conferencePeerEntry(entry);
  const hvx::Value* value = info ? info->find(key) : nullptr;
  return value ? value->stringValue() : nullptr;
}

// Like conferencePeerText(), but the value has to be bytes; a token stored as text counts as
// missing.
const hvx::Data* conferencePeerToken(const hvx::Value& entry) {
  const hvx::ValueDictionary* info = conferencePeerEntry(entry);
  const hvx::Value* value = info ? info->find("push-token") : nullptr;
  return value ? value->dataValue() : nullptr;
}

// Peer IDs are devices' push tokens in hex: logged truncated like the tokens.
std::string conferencePeerIDLog(const std::string& peerID) { return QLTruncatedLoggingStringForString(peerID); }

std::string conferencePeerTokenLog(const hvx::Data* token) {
  return token ? hvx::truncatedLoggingStringForBytes(std::span<const uint8_t>(*token)) : std::string("none");
}

std::string conferencePeerTokenLog(const std::optional<hvx::Data>& token) {
  return conferencePeerTokenLog(token ? &*token : nullptr);
}

// The exact form matters: skipping pairs are compared with these as whole values, so a pair with
// an extra key or another token does not match.
hvx::Value conferencePeerPair(const std::string& peerID, const hvx::Data& token) {
  return hvx::Value(hvx::ValueDictionary{{"id", hvx::Value(peerID)}, {"push-token", hvx::Value(token)}});
}

}  // namespace

std::string HVXInvitationConferenceLogDescription(std::string_view conferenceID) {
  return QLTruncatedLoggingStringForString(conferenceID);
}

std::string HVXConferencePeerListLogDescription(const hvx::Value::Array& peers) {
  return std::to_string(peers.size()) + (peers.size() == 1 ? " peer" : " peers");
}

HVXConferencePeerMaps::HVXConferencePeerMaps(PushTokenSource ownPushToken) : ownPushToken_(std::move(ownPushToken)) {}

HVXConferencePeerMaps::~HVXConferencePeerMaps() {
  // The timer's callback holds a plain pointer to this object, so a pending one must not fire
  // after destruction.
  if (purgeTimer_) purgeTimer_->invalidate();
}

// Searches without inserting, unlike operator[] in mapForStoring(), so a lookup does not leave an
// empty map behind for an unknown key.
const HVXConferencePeerMaps::ConferenceMap* HVXConferencePeerMaps::conferenceMap(const std::string& key) const {
  auto found = conferenceMaps_.find(key);
  return found == conferenceMaps_.end() ? nullptr : &found->second;
}

// Null means the conference ID is absent, the key is unknown or the conference has no list; a
// stored list that is empty still gives a pointer. The pointer leads into the map, so do not hold
// it across a store or a purge.
const HVXConferencePeerMaps::PeerList* HVXConferencePeerMaps::peersFor(const std::string& key,
                                                                       const ID& conferenceID) const {
  if (!conferenceID) return nullptr;
  const ConferenceMap* map = conferenceMap(key);
  if (!map) return nullptr;
  auto found = map->find(*conferenceID);
  return found == map->end() ? nullptr : &found->second;
}

// Creates the key's map if needed and bounds its growth. The test runs before the caller inserts
// and uses a strict comparison: with a limit of 10, a map may reach 11 conferences, and the next
// store clears all 11 before adding its own. That also happens when the store only replaces a
// conference already present, so fetch nothing from the map before this call that is needed after
// it.
HVXConferencePeerMaps::ConferenceMap& HVXConferencePeerMaps::mapForStoring(const std::string& key) {
  ConferenceMap& map = conferenceMaps_[key];
  if (map.size() > kMaxConferencesBeforeEmptying) map.clear();
  return map;
}

void HVXConferencePeerMaps::setPeerInfoPeersConferenceID(const std::string& key, const std::optional<PeerList>& peers,
                                                         const ID& conferenceID) {
  // Without peers or a conference ID nothing is stored, and a running purge timer keeps its time.
  // An empty list is not the same as no list: it is stored and replaces the earlier one.
  if (!peers || !conferenceID) return;
  ConferenceMap& map = mapForStoring(key);
  map[*conferenceID] = *peers;
  QLLog(kConferencePeerMapsLog, "Setting peer info: %@  for cid: %@", HVXConferencePeerListLogDescription(*peers),
        HVXInvitationConferenceLogDescription(*conferenceID));
  setPurgeTimer();
}

// Replaces the conference's whole list with a single entry built from the arguments; peers stored
// before are not merged in. Parts that are absent are left out of the entry, so lookups that need
// them will skip it or fall back.
void HVXConferencePeerMaps::retargetPeerIDPeerIDDisplayIDPushTokenConferenceID(const std::string& key, const ID& peerID,
                                                                               const ID& displayID,
                                                                               const Token& pushToken,
                                                                               const ID& conferenceID) {
  QLLog(kConferencePeerMapsLog, "Retargeting peer ID: %@   display ID: %@   token: %@   cid: %@",
        conferencePeerIDLog(peerID.value_or("")), QLTruncatedLoggingStringForString(displayID.value_or("")),
        conferencePeerTokenLog(pushToken), HVXInvitationConferenceLogDescription(conferenceID.value_or("")));
  // Has to run before the store below, because the fallback reads the old list that the store
  // replaces. If that list has no entry for the peer, the fallback is the peer ID itself without
  // its prefix; if there is no list at all, the entry gets no "canonical-id".
  const ID display = displayID ? displayID : displayIDForPeerIDPeerIDConferenceID(key, peerID, conferenceID);
  hvx::ValueDictionary entry;
  // Stored in the form _IDFromVZIDType gives, which is why readers pass "canonical-id" through
  // _stripVZIDPrefix before comparing or returning it.
  if (display)
    entry.set("canonical-id", hvx::Value(hvx::_IDFromVZIDType(*display, hvx::_VZBestGuessVZIDType(*display))));
  if (peerID) entry.set("id", hvx::Value(*peerID));
  if (pushToken) entry.set("push-token", hvx::Value(*pushToken));
  QLLog(kConferencePeerMapsLog, "Resulting peerInfo with %d keys", static_cast<int64_t>(entry.size()));
  if (conferenceID) {
    ConferenceMap& map = mapForStoring(key);
    map[*conferenceID] = PeerList{hvx::Value(std::move(entry))};
    QLLog(kConferencePeerMapsLog, "Conference map after retarget: %d conferences", static_cast<int64_t>(map.size()));
    QLLog(kConferencePeerMapsLog, "All maps after retarget: %d keys", static_cast<int64_t>(conferenceMaps_.size()));
  }
  // Reached without a conference ID as well: nothing is stored then, but the purge is still put
  // off.
  setPurgeTimer();
}

void HVXConferencePeerMaps::setAlternateDisplayIDDisplayIDForPeerIDConferenceID(const std::string& key,
                                                                                const ID& alternateDisplayID,
                                                                                const ID& peerID,
                                                                                const ID& conferenceID) {
  if (!alternateDisplayID || !peerID || !conferenceID) return;
  // Uses find() rather than mapForStoring(), since amending an entry must neither create a map nor
  // trigger the emptying of a full one.
  auto mapFound = conferenceMaps_.find(key);
  if (mapFound == conferenceMaps_.end()) return;
  QLLog(kConferencePeerMapsLog, "Setting alternate display ID: %@ for peer ID: %@ cid: %@",
        QLTruncatedLoggingStringForString(*alternateDisplayID), *peerID,
        HVXInvitationConferenceLogDescription(*conferenceID));
  auto listFound = mapFound->second.find(*conferenceID);
  if (listFound != mapFound->second.end()) {
    PeerList& peers = listFound->second;
    // Only the first entry with this ID is amended; further entries with the same ID keep their
    // values.
    auto match = std::find_if(peers.begin(), peers.end(), [&](const hvx::Value& entry) {
      const std::string* id = conferencePeerText(entry, "id");
      return id && *id == *peerID;
    });
    if (match != peers.end()) {
      // The entry is copied before the erase, which invalidates the iterator. The amended copy
      // goes to the end, so the order changes: A, B, C with A amended becomes B, C, A. Order
      // counts for pushTokenForPeerIDPeerIDConferenceID(), which takes the last token found.
      hvx::ValueDictionary updated = *conferencePeerEntry(*match);
      updated.set("alternate-display-id", hvx::Value(*alternateDisplayID));
      peers.erase(match);
      peers.push_back(hvx::Value(std::move(updated)));
    }
  }
  setPurgeTimer();
}

bool HVXConferencePeerMaps::hasPeersForPeerIDPeerIDConferenceID(const std::string& key, const ID& peerID,
                                                                const ID& conferenceID) const {
  const PeerList* peers = peersFor(key, conferenceID);
  if (!peers || !peerID) return false;
  return std::any_of(peers->begin(), peers->end(), [&](const hvx::Value& entry) {
    const std::string* id = conferencePeerText(entry, "id");
    return id && *id == *peerID;
  });
}

// The first entry with the peer ID decides. Its "canonical-id" is returned without prefix, or the
// peer ID unchanged if it has none. If no entry matches, the answer is the peer ID without prefix,
// so a value does not prove that the peer is known; use hasPeersForPeerIDPeerIDConferenceID() for
// that. Nullopt is left for a missing list or a missing peer ID.
HVXConferencePeerMaps::ID HVXConferencePeerMaps::displayIDForPeerIDPeerIDConferenceID(const std::string& key,
                                                                                      const ID& peerID,
                                                                                      const ID& conferenceID) const {
  const PeerList* peers = peersFor(key, conferenceID);
  if (!peers) {
    QLWarn(kConferencePeerMapsLog, "No peers found for peer id: %@  cid: %@", conferencePeerIDLog(peerID.value_or("")),
           HVXInvitationConferenceLogDescription(conferenceID.value_or("")));
    return std::nullopt;
  }
  if (!peerID) return std::nullopt;
  for (const hvx::Value& entry : *peers) {
    const std::string* id = conferencePeerText(entry, "id");
    if (!id || *id != *peerID) continue;
    const std::string* canonical = conferencePeerText(entry, "canonical-id");
    if (!canonical) {
      QLWarn(kConferencePeerMapsLog, "Found no display ID for peer ID: %@", conferencePeerIDLog(*peerID));
      return peerID;
    }
    std::string display = hvx::_stripVZIDPrefix(*canonical);
    QLLog(kConferencePeerMapsLog, "Found display ID: %@ for peer ID: %@", QLTruncatedLoggingStringForString(display),
          conferencePeerIDLog(*peerID));
    return display;
  }
  QLWarn(kConferencePeerMapsLog, "Found no mapping at all for peer ID: %@", conferencePeerIDLog(*peerID));
  return hvx::_stripVZIDPrefix(*peerID);
}

bool HVXConferencePeerMaps::anyPeersForConferenceIDMayRequireBreakBeforeMakeConferenceID(const std::string& key,
                                                                                         const ID& conferenceID) const {
  const PeerList* peers = peersFor(key, conferenceID);
  if (!peers) {
    QLWarn(kConferencePeerMapsLog, "No peers found for cid: %@",
           HVXInvitationConferenceLogDescription(conferenceID.value_or("")));
    return false;
  }
  for (const hvx::Value& entry : *peers) {
    const hvx::ValueDictionary* info = conferencePeerEntry(entry);
    const hvx::Value* flags = info ? info->find("protocol-flags") : nullptr;
    // Missing flags, or flags that do not read as an unsigned integer, count as not requiring it.
    const std::optional<uint64_t> bits = flags ? flags->uint64Value() : std::nullopt;
    // Tests bit 4 alone: flags of 0x12 give 0x10 and match, while 0x0F gives 0 and does not. One
    // such peer settles the answer for the conference.
    if (bits && (*bits & 0x10) != 0) {
      const std::string* id = conferencePeerText(entry, "id");
      QLLog(kConferencePeerMapsLog, "Peer: %@   requires break before make!",
            conferencePeerIDLog(id ? *id : std::string()));
      return true;
    }
  }
  return false;
}

// Reduces the entries to their ID and token, dropping the other keys. An entry lacking either is
// skipped with a warning rather than failing the call, and a result with no pairs becomes nullopt,
// so a returned list has at least one pair.
std::optional<HVXConferencePeerMaps::PeerList> HVXConferencePeerMaps::peerIDPushTokenPairsForConferenceIDConferenceID(
    const std::string& key, const ID& conferenceID) const {
  const PeerList* peers = peersFor(key, conferenceID);
  if (!peers) {
    QLWarn(kConferencePeerMapsLog, "No peers found for cid: %@",
           HVXInvitationConferenceLogDescription(conferenceID.value_or("")));
    return std::nullopt;
  }
  PeerList pairs;
  for (const hvx::Value& entry : *peers) {
    const std::string* id = conferencePeerText(entry, "id");
    const hvx::Data* token = conferencePeerToken(entry);
    if (!id || !token) {
      QLWarn(kConferencePeerMapsLog, "Peer didn't have a token %@ or peer ID: %@", conferencePeerTokenLog(token),
             conferencePeerIDLog(id ? *id : std::string("none")));
      continue;
    }
    pairs.push_back(conferencePeerPair(*id, *token));
  }
  if (pairs.empty()) {
    // The conference ID can be dereferenced here because peersFor() gives a list only when it is
    // set.
    QLWarn(kConferencePeerMapsLog, "Couldn't build peerID to push token map for cid: %@",
           HVXInvitationConferenceLogDescription(*conferenceID));
    return std::nullopt;
  }
  return pairs;
}

// Collects the token of every entry with this peer ID, in list order and with duplicates kept,
// since one ID may occur more than once. An entry without a token is passed over and the search
// goes on.
std::optional<std::vector<hvx::Data>> HVXConferencePeerMaps::pushTokensForPeerIDPeerIDConferenceID(
    const std::string& key, const ID& peerID, const ID& conferenceID) const {
  const PeerList* peers = peersFor(key, conferenceID);
  if (!peers) {
    QLWarn(kConferencePeerMapsLog, "No peers found for peer id: %@  cid: %@", conferencePeerIDLog(peerID.value_or("")),
           HVXInvitationConferenceLogDescription(conferenceID.value_or("")));
    return std::nullopt;
  }
  std::vector<hvx::Data> tokens;
  if (peerID) {
    for (const hvx::Value& entry : *peers) {
      const std::string* id = conferencePeerText(entry, "id");
      if (!id || *id != *peerID) continue;
      const hvx::Data* token = conferencePeerToken(entry);
      if (!token) {
        QLWarn(kConferencePeerMapsLog, "Found no token for peer ID: %@", conferencePeerIDLog(*peerID));
        continue;
      }
      QLLog(kConferencePeerMapsLog, "Found token: %@ for peer ID: %@", conferencePeerTokenLog(token),
            conferencePeerIDLog(*peerID));
      tokens.push_back(*token);
    }
  }
  // Also reached when no peer ID was given, as the search is skipped then. Returning nullopt here
  // is what lets pushTokenForPeerIDPeerIDConferenceID() call back() without testing for an empty
  // vector.
  if (tokens.empty()) {
    QLWarn(kConferencePeerMapsLog, "Found no mapping at all for peer ID: %@", conferencePeerIDLog(peerID.value_or("")));
    return std::nullopt;
  }
  return tokens;
}

HVXConferencePeerMaps::Token HVXConferencePeerMaps::pushTokenForPeerIDPeerIDConferenceID(const std::string& key,
                                                                                         const ID& peerID,
                                                                                         const ID& conferenceID) const {
  std::optional<std::vector<hvx::Data>> tokens = pushTokensForPeerIDPeerIDConferenceID(key, peerID, conferenceID);
  if (!tokens) return std::nullopt;
  // With several tokens for the peer, the one latest in the list wins.
  return tokens->back();
}

// Finds peers by their canonical or alternate display ID. Two different misses can be told apart:
// nullopt when the conference has no list, an empty vector when it has one but nobody matches or
// no display ID was given.
std::optional<std::vector<std::string>> HVXConferencePeerMaps::peerIDsForDiplayIDDisplayIDConferenceID(
    const std::string& key, const ID& displayID, const ID& conferenceID) const {
  const PeerList* peers = peersFor(key, conferenceID);
  if (!peers) {
    QLWarn(kConferencePeerMapsLog, "No peers found for display id: %@  cid: %@",
           QLTruncatedLoggingStringForString(displayID.value_or("")),
           HVXInvitationConferenceLogDescription(conferenceID.value_or("")));
    return std::nullopt;
  }
  // The set drops repeated peer IDs and sorts them, so the result is in string order, not in the
  // order of the list.
  std::set<std::string> found;
  if (displayID) {
    for (const hvx::Value& entry : *peers) {
      const std::string* canonical = conferencePeerText(entry, "canonical-id");
      const std::string* alternate = conferencePeerText(entry, "alternate-display-id");
      // The canonical ID is compared without its prefix, the alternate exactly as it was stored.
      // The display ID must therefore be passed without a prefix to match a canonical one.
      const bool matches =
          (canonical && hvx::_stripVZIDPrefix(*canonical) == *displayID) || (alternate && *alternate == *displayID);
      if (!matches) continue;
      const std::string* id = conferencePeerText(entry, "id");
      if (!id) {
        QLWarn(kConferencePeerMapsLog, "Found no ref ID in peer info: %@",
               std::to_string(conferencePeerEntry(entry) ? conferencePeerEntry(entry)->size() : 0) + " keys");
        continue;
      }
      QLLog(kConferencePeerMapsLog, "Found peer ID: %@ for display ID: %@", conferencePeerIDLog(*id),
            QLTruncatedLoggingStringForString(*displayID));
      found.insert(*id);
    }
  }
  if (found.empty()) {
    QLWarn(kConferencePeerMapsLog, "Found no peers for display ID: %@",
           QLTruncatedLoggingStringForString(displayID.value_or("")));
  }
  return std::vector<std::string>(found.begin(), found.end());
}

HVXConferencePeerMaps::ID HVXConferencePeerMaps::peerIDForDiplayIDDisplayIDConferenceID(const std::string& key,
                                                                                        const ID& displayID,
                                                                                        const ID& conferenceID) const {
  std::optional<std::vector<std::string>> peerIDs =
      peerIDsForDiplayIDDisplayIDConferenceID(key, displayID, conferenceID);
  // The empty test is needed besides the nullopt test, as the call above may return an empty
  // vector.
  if (!peerIDs || peerIDs->empty()) return std::nullopt;
  // The IDs are sorted, so this is the greatest string and not the peer stored last: of "b2"
  // stored first and "a1" second, "b2" is returned.
  return peerIDs->back();
}

// Starts from all pairs of the conference and removes those in skippingPairs and those with this
// device's own push token. With pairs A, B and C, B to be skipped and C holding the own token,
// only A is left.
std::optional<HVXConferencePeerMaps::PeerList>
HVXConferencePeerMaps::peerIDPushTokensPairsForPeerIDPeerIDConferenceIDSkippingPairs(
    const std::string& key, const ID& peerID, const ID& conferenceID,
    const std::optional<PeerList>& skippingPairs) const {
  (void)peerID;  // every pair of the conference is answered
  std::optional<PeerList> pairs = peerIDPushTokenPairsForConferenceIDConferenceID(key, conferenceID);
  if (!pairs) return std::nullopt;
  // Asked once per call, so all pairs are compared with the same token. Without a source, or when
  // it has no token to give, the own-device filter is simply off.
  const Token own = ownPushToken_ ? ownPushToken_() : std::nullopt;
  PeerList remaining;
  for (hvx::Value& pair : *pairs) {
    if (skippingPairs && std::find(skippingPairs->begin(), skippingPairs->end(), pair) != skippingPairs->end())
      continue;
    const hvx::Data* token = conferencePeerToken(pair);
    if (own && token && *token == *own) continue;
    remaining.push_back(std::move(pair));
  }
  // Nothing left to address gives nullopt, the same answer as for an unknown conference.
  if (remaining.empty()) return std::nullopt;
  return remaining;
}

std::optional<HVXConferencePeerMaps::PeerList>
HVXConferencePeerMaps::peerInfoForDisplayIDDisplayIDConferenceIDSkippingPairs(
    const std::string& key, const ID& displayID, const ID& conferenceID,
    const std::optional<PeerList>& skippingPairs) const {
  // The display ID is passed where a peer ID is expected, which has no effect on the result
  // because the called method does not use that argument. Here it only shows up in the log.
  std::optional<PeerList> pairs =
      peerIDPushTokensPairsForPeerIDPeerIDConferenceIDSkippingPairs(key, displayID, conferenceID, skippingPairs);
  QLLog(kConferencePeerMapsLog, "Skipping pairs: %@    for display id: %@   conference: %@  Built peer info: %@",
        HVXConferencePeerListLogDescription(skippingPairs.value_or(PeerList{})),
        QLTruncatedLoggingStringForString(displayID.value_or("")),
        HVXInvitationConferenceLogDescription(conferenceID.value_or("")),
        pairs ? HVXConferencePeerListLogDescription(*pairs) : std::string("none"));
  return pairs;
}

void HVXConferencePeerMaps::purgeMap(const std::string& key) {
  if (purgeTimer_) purgeTimer_->invalidate();
  purgeTimer_.reset();
  // Logged before the erase so that the count is the one being dropped; a key without a map logs
  // 0, and the erase then does nothing.
  QLLog(kConferencePeerMapsLog, "Puring conference maps %@ for %@",
        std::to_string(conferenceMap(key) ? conferenceMap(key)->size() : 0) + " conferences", key);
  conferenceMaps_.erase(key);
}

void HVXConferencePeerMaps::setPurgeTimer() {
  // Each call starts the full delay again, so the maps are cleared only after kPurgeDelaySeconds
  // without another store. The old timer is invalidated first, otherwise it would still fire at
  // its earlier time.
  if (purgeTimer_) purgeTimer_->invalidate();
  // The timer dies with this object, so it may hold it plainly.
  purgeTimer_ = platform::Timer::start(platform::Queue::main(), kPurgeDelaySeconds, 0, [this] { purgeAllMaps(); });
}

// The pointer alone is not enough: purgeAllMaps() leaves the fired timer in purgeTimer_, so its
// schedule has to be asked too.
bool HVXConferencePeerMaps::purgeTimerPending() const { return purgeTimer_ && purgeTimer_->isScheduled(); }

void HVXConferencePeerMaps::purgeAllMaps() {
  QLLog(kConferencePeerMapsLog, "Purge timer fired: clearing %d conference maps",
        static_cast<int64_t>(conferenceMaps_.size()));
  // Drops the conferences of all keys at once, whichever key restarted the timer last.
  conferenceMaps_.clear();
}

}  // namespace hvx::relaytest
