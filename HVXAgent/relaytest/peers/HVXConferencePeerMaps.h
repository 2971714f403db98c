#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/Data.h"
#include "platform/value/Value.h"

namespace platform {
class Timer;
}

namespace hvx::relaytest {

// The peers the server named for each conference, per map key (an invitation session's account
// unique ID): one peer-info dictionary per device with "id", "push-token", "canonical-id",
// "status", "protocol-flags" and "alternate-display-id" (docs/formats.md, "Invitation
// sessions"). Peer IDs and display IDs compare as exact text; an "id" that is not text and a
// "push-token" that is not bytes count as missing. Every map is walked in key order. A purge
// timer clears every map 1800 s after the last update. Logs name lists by their peer count and
// tokens only truncated. Main queue.
class HVXConferencePeerMaps {
 public:
  using PeerList = hvx::Value::Array;
  using ConferenceMap = std::map<std::string, PeerList>;
  using ID = std::optional<std::string>;
  using Token = std::optional<hvx::Data>;
  // This device's push token, when it has one.
  using PushTokenSource = std::function<Token()>;

  static constexpr size_t kMaxConferencesBeforeEmptying = 20;
  static constexpr double kPurgeDelaySeconds = 1800;

  explicit HVXConferencePeerMaps(PushTokenSource ownPushToken);
  ~HVXConferencePeerMaps();
  HVXConferencePeerMaps(const HVXConferencePeerMaps&) = delete;
  HVXConferencePeerMaps& operator=(const HVXConferencePeerMaps&) = delete;

  const std::map<std::string, ConferenceMap>& conferenceMaps() const { return conferenceMaps_; }
  // The key's map, or null.
  const ConferenceMap* conferenceMap(const std::string& key) const;

  // Stores the list under the conference (a map of more than 20 conferences is emptied first)
  // and re-arms the purge timer; nothing without a list or a conference ID.
  void setPeerInfoPeersConferenceID(const std::string& key, const std::optional<PeerList>& peers,
                                    const ID& conferenceID);
  // Makes one peer the conference's only peer; without a display ID, the peer's known one.
  void retargetPeerIDPeerIDDisplayIDPushTokenConferenceID(const std::string& key, const ID& peerID, const ID& displayID,
                                                          const Token& pushToken, const ID& conferenceID);
  // Moves the first entry of the peer ID to the end with "alternate-display-id" set.
  void setAlternateDisplayIDDisplayIDForPeerIDConferenceID(const std::string& key, const ID& alternateDisplayID,
                                                           const ID& peerID, const ID& conferenceID);

  bool hasPeersForPeerIDPeerIDConferenceID(const std::string& key, const ID& peerID, const ID& conferenceID) const;
  // The peer's canonical ID without its prefix; the peer ID when its entry has none; the peer ID
  // without its prefix when no entry matches; none without peers.
  ID displayIDForPeerIDPeerIDConferenceID(const std::string& key, const ID& peerID, const ID& conferenceID) const;
  bool anyPeersForConferenceIDMayRequireBreakBeforeMakeConferenceID(const std::string& key,
                                                                    const ID& conferenceID) const;
  // {"id", "push-token"} of every entry holding both, in list order; none when there is none.
  std::optional<PeerList> peerIDPushTokenPairsForConferenceIDConferenceID(const std::string& key,
                                                                          const ID& conferenceID) const;
  std::optional<std::vector<hvx::Data>> pushTokensForPeerIDPeerIDConferenceID(const std::string& key, const ID& peerID,
                                                                              const ID& conferenceID) const;
  Token pushTokenForPeerIDPeerIDConferenceID(const std::string& key, const ID& peerID, const ID& conferenceID) const;
  // The peer IDs of the entries whose canonical ID (without prefix) or alternate display ID is
  // the display ID: empty when none matches, none without peers.
  std::optional<std::vector<std::string>> peerIDsForDiplayIDDisplayIDConferenceID(const std::string& key,
                                                                                  const ID& displayID,
                                                                                  const ID& conferenceID) const;
  ID peerIDForDiplayIDDisplayIDConferenceID(const std::string& key, const ID& displayID, const ID& conferenceID) const;
  // Every pair of the conference except those in `skippingPairs` and the one of this device's
  // own push token; the peer ID (display ID) does not narrow it. None when no pair remains.
  std::optional<PeerList> peerIDPushTokensPairsForPeerIDPeerIDConferenceIDSkippingPairs(
      const std::string& key, const ID& peerID, const ID& conferenceID,
      const std::optional<PeerList>& skippingPairs) const;
  std::optional<PeerList> peerInfoForDisplayIDDisplayIDConferenceIDSkippingPairs(
      const std::string& key, const ID& displayID, const ID& conferenceID,
      const std::optional<PeerList>& skippingPairs) const;

  // Cancels the purge timer and forgets the key's map.
  void purgeMap(const std::string& key);
  // Cancels the purge timer and arms it again for kPurgeDelaySeconds.
  void setPurgeTimer();
  bool purgeTimerPending() const;

 private:
  const PeerList* peersFor(const std::string& key, const ID& conferenceID) const;
  ConferenceMap& mapForStoring(const std::string& key);
  void purgeAllMaps();

  PushTokenSource ownPushToken_;
  std::map<std::string, ConferenceMap> conferenceMaps_;
  std::shared_ptr<platform::Timer> purgeTimer_;
};

// A conference ID (the hex of a session token, or a provisional key) for logs: truncated.
std::string HVXInvitationConferenceLogDescription(std::string_view conferenceID);

// "N peers" for logs: a list's size, never its tokens.
std::string HVXConferencePeerListLogDescription(const hvx::Value::Array& peers);

}  // namespace hvx::relaytest
