// The conference peer maps: storing, retargeting, the look-ups by peer and display ID, the pairs
// with the own token left out, the cap of a key's map, the purge timer on virtual time, and logs
// that name no whole map or token.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/peers/HVXConferencePeerMaps.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"

namespace {

using hvx::relaytest::HVXConferencePeerMaps;
using PeerList = HVXConferencePeerMaps::PeerList;

// The tokens differ from each other, so a returned token shows which entry it came from.
// kPeerMapsOwn counts as the own token only in a test that assigns it to own_.
const std::string kPeerMapsKey = "ACCOUNT-1";
const hvx::Data kPeerMapsT1(8, 0x11);
const hvx::Data kPeerMapsT2(8, 0x22);
const hvx::Data kPeerMapsOwn(8, 0x77);

// An argument left out leaves its key out of the entry altogether instead of storing an empty
// value, so a test can build a peer without an ID, a token or flags.
hvx::Value peerMapsEntry(std::optional<std::string> id, std::optional<hvx::Data> token,
                         std::optional<std::string> canonical = std::nullopt, std::optional<uint64_t> flags = std::nullopt) {
  hvx::ValueDictionary entry;
  if (id) entry.set("id", hvx::Value(*id));
  if (token) entry.set("push-token", hvx::Value(*token));
  if (canonical) entry.set("canonical-id", hvx::Value(*canonical));
  if (flags) entry.set("protocol-flags", hvx::Value(*flags));
  return hvx::Value(std::move(entry));
}

// The form in which the pair look-ups answer: the ID and the token and nothing else. Values are
// compared whole, so a further key carried over from the stored entry, such as "canonical-id",
// would fail a comparison.
hvx::Value peerMapsPair(const std::string& id, const hvx::Data& token) {
  return hvx::Value(hvx::ValueDictionary{{"id", hvx::Value(id)}, {"push-token", hvx::Value(token)}});
}

// engine_ stands before maps_ because members are built in this order and destroyed in reverse:
// the maps, which hold the purge timer, go while the engine still exists. GoogleTest builds a new
// fixture for each test, so no map carries over.
class ConferencePeerMapsFixture : public ::testing::Test {
 protected:
  platform::TestEngine engine_;
  std::optional<hvx::Data> own_;
  // The callback reads own_ at the time it is called, so a test may assign own_ after the peers
  // are stored. Until then it yields nullopt and no token counts as the own one.
  HVXConferencePeerMaps maps_{[this] { return own_; }};
};

}  // namespace

TEST_F(ConferencePeerMapsFixture, TheTwentySecondConferenceEmptiesTheKeysMapTheTwentyFirstDoesNot) {
  for (int i = 1; i <= 21; ++i) {
    maps_.setPeerInfoPeersConferenceID(kPeerMapsKey, PeerList{peerMapsEntry("p", kPeerMapsT1)}, "C" + std::to_string(i));
  }
  ASSERT_EQ(maps_.conferenceMap(kPeerMapsKey)->size(), 21u);
  // Stored before the 22nd conference of the first key, and under a conference ID that key also
  // uses, so its survival below shows that the emptying goes by key.
  maps_.setPeerInfoPeersConferenceID("OTHER", PeerList{peerMapsEntry("q", kPeerMapsT1)}, "C1");
  maps_.setPeerInfoPeersConferenceID(kPeerMapsKey, PeerList{peerMapsEntry("p", kPeerMapsT2)}, "C22");
  // The whole older map goes, not just its oldest conference: 21 entries become 1, and that one is
  // C22, the conference whose arrival went past the cap.
  ASSERT_EQ(maps_.conferenceMap(kPeerMapsKey)->size(), 1u);
  EXPECT_EQ(maps_.conferenceMap(kPeerMapsKey)->count("C22"), 1u);
  EXPECT_EQ(maps_.conferenceMap("OTHER")->size(), 1u) << "another key's map is its own";
}

TEST_F(ConferencePeerMapsFixture, NothingIsStoredWithoutAListOrAConference) {
  // The first call lacks the list, the second has an empty list but lacks the conference. Neither
  // may create a map for the key, which is why nullptr is expected and not an empty map, and
  // neither may arm the timer.
  maps_.setPeerInfoPeersConferenceID(kPeerMapsKey, std::nullopt, "C");
  maps_.setPeerInfoPeersConferenceID(kPeerMapsKey, PeerList{}, std::nullopt);
  EXPECT_EQ(maps_.conferenceMap(kPeerMapsKey), nullptr);
  EXPECT_FALSE(maps_.purgeTimerPending());
}

TEST_F(ConferencePeerMapsFixture, RetargetLeavesOnePeerWithTheCanonicalFormOfItsDisplayID) {
  maps_.setPeerInfoPeersConferenceID(
      kPeerMapsKey, PeerList{peerMapsEntry("A", kPeerMapsT1, "mailto:a@example.com"), peerMapsEntry("B", kPeerMapsT2)},
      "C");
  // No display ID is passed, so the one of A's stored entry is used and its "mailto:" prefix
  // dropped. The new token T2 replaces T1, and B's entry goes as the list shrinks to the one peer.
  maps_.retargetPeerIDPeerIDDisplayIDPushTokenConferenceID(kPeerMapsKey, "A", std::nullopt, kPeerMapsT2, "C");
  // This is a reference into the conference map, so it is read only before the next retarget; the
  // checks after that look the list up again.
  const PeerList& peers = maps_.conferenceMap(kPeerMapsKey)->at("C");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].get<std::string>("canonical-id"), "a@example.com") << "the display ID was the old entry's";
  EXPECT_EQ(maps_.peerIDPushTokenPairsForConferenceIDConferenceID(kPeerMapsKey, "C"),
            (PeerList{peerMapsPair("A", kPeerMapsT2)}));
  // B is no longer in the list at this point, and a peer that is not listed can still be the
  // target. Its given display ID loses blanks, brackets and hyphen: "+1 (555) 010-9999" becomes
  // "+15550109999".
  maps_.retargetPeerIDPeerIDDisplayIDPushTokenConferenceID(kPeerMapsKey, "B", "+1 (555) 010-9999", std::nullopt, "C");
  EXPECT_EQ(maps_.conferenceMap(kPeerMapsKey)->at("C")[0].get<std::string>("canonical-id"), "+15550109999");
  EXPECT_EQ(maps_.peerIDPushTokenPairsForConferenceIDConferenceID(kPeerMapsKey, "C"), std::nullopt)
      << "the one peer has no token";
}

TEST_F(ConferencePeerMapsFixture, TokensOfAPeerListedTwiceComeInListOrderAndTheLastOneWins) {
  maps_.setPeerInfoPeersConferenceID(kPeerMapsKey,
                                     PeerList{peerMapsEntry("A", kPeerMapsT1), peerMapsEntry("B", kPeerMapsOwn),
                                              peerMapsEntry("A", std::nullopt), peerMapsEntry("A", kPeerMapsT2)},
                                     "C");
  // The entry of A without a token adds nothing, and B's token between the two is passed over,
  // which leaves T1 and T2. The look-up for a single token takes the later of them.
  EXPECT_EQ(maps_.pushTokensForPeerIDPeerIDConferenceID(kPeerMapsKey, "A", "C"),
            (std::vector<hvx::Data>{kPeerMapsT1, kPeerMapsT2}));
  EXPECT_EQ(maps_.pushTokenForPeerIDPeerIDConferenceID(kPeerMapsKey, "A", "C"), kPeerMapsT2);
  // An unknown peer and an unknown conference give the same answer, so a caller can't tell them
  // apart by this look-up.
  EXPECT_EQ(maps_.pushTokenForPeerIDPeerIDConferenceID(kPeerMapsKey, "Z", "C"), std::nullopt);
  EXPECT_EQ(maps_.pushTokenForPeerIDPeerIDConferenceID(kPeerMapsKey, "A", "unknown"), std::nullopt);
}

TEST_F(ConferencePeerMapsFixture, PeerIDsOfADisplayIDMatchTheCanonicalOrTheAlternateID) {
  maps_.setPeerInfoPeersConferenceID(kPeerMapsKey,
                                     PeerList{peerMapsEntry("A", kPeerMapsT1, "tel:+15550100001"),
                                              peerMapsEntry("B", kPeerMapsT2, "mailto:b@example.com"),
                                              peerMapsEntry(std::nullopt, kPeerMapsT2, "tel:+15550100001")},
                                     "C");
  // B now answers to two display IDs, its canonical one and this alternate one; the cases below
  // check that the new one doesn't displace the old.
  maps_.setAlternateDisplayIDDisplayIDForPeerIDConferenceID(kPeerMapsKey, "bee@example.com", "B", "C");
  struct Case {
    std::string displayID;
    std::vector<std::string> peerIDs;
  };
  // The stored canonical IDs carry a prefix such as "tel:" while the display IDs asked for have
  // none, so a match needs the prefix taken off first.
  const std::vector<Case> cases = {
      {"+15550100001", {"A"}},  // the entry without "id" adds nothing
      {"b@example.com", {"B"}},
      {"bee@example.com", {"B"}},  // through the alternate display ID only
      {"nobody@example.com", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maps_.peerIDsForDiplayIDDisplayIDConferenceID(kPeerMapsKey, c.displayID, "C"), c.peerIDs) << c.displayID;
  }
  EXPECT_EQ(maps_.peerIDForDiplayIDDisplayIDConferenceID(kPeerMapsKey, "bee@example.com", "C"), "B");
  // An unknown conference gives nullopt, while an unknown display ID in a known conference gives
  // an empty list, as the last case above shows.
  EXPECT_EQ(maps_.peerIDsForDiplayIDDisplayIDConferenceID(kPeerMapsKey, "b@example.com", "none"), std::nullopt);
  // The alternate ID moved B's entry to the end of the list.
  EXPECT_EQ(maps_.conferenceMap(kPeerMapsKey)->at("C").back().get<std::string>("id"), "B");
}

TEST_F(ConferencePeerMapsFixture, AnAlternateDisplayIDForAnUnknownPeerChangesNoEntryButRearmsThePurge) {
  maps_.setPeerInfoPeersConferenceID(kPeerMapsKey, PeerList{peerMapsEntry("A", kPeerMapsT1)}, "C");
  engine_.advance(1000);
  // No entry has the ID Z, so the list must stay as it was, but the call still counts as an update
  // for the timer.
  maps_.setAlternateDisplayIDDisplayIDForPeerIDConferenceID(kPeerMapsKey, "x@example.com", "Z", "C");
  EXPECT_EQ(maps_.conferenceMap(kPeerMapsKey)->at("C"), (PeerList{peerMapsEntry("A", kPeerMapsT1)}));
  // The clock now stands at 2000 s. A purge armed by the first store alone would have run at 1800
  // s; re-armed at 1000 s it is due at 2800 s.
  engine_.advance(1000);
  EXPECT_NE(maps_.conferenceMap(kPeerMapsKey), nullptr) << "the purge was re-armed at 1000 s";
}

TEST_F(ConferencePeerMapsFixture, DisplayIDOfAPeer) {
  maps_.setPeerInfoPeersConferenceID(
      kPeerMapsKey, PeerList{peerMapsEntry("A", kPeerMapsT1, "mailto:a@example.com"), peerMapsEntry("B", kPeerMapsT2)},
      "C");
  struct Case {
    std::optional<std::string> conference;
    std::string peerID;
    std::optional<std::string> displayID;
  };
  // Within a known conference even an unlisted peer gets an answer, made from its own ID. Only a
  // missing or unknown conference gives nullopt.
  const std::vector<Case> cases = {
      {"C", "A", "a@example.com"},         // the canonical ID without prefix
      {"C", "B", "B"},                     // an entry without canonical ID: the peer ID
      {"C", "tel:+15550109999", "+15550109999"},  // unknown, prefixed: the prefix goes
      {"C", "device:XYZ", "XYZ"},
      {"none", "A", std::nullopt},         // a conference without peers
      {std::nullopt, "A", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maps_.displayIDForPeerIDPeerIDConferenceID(kPeerMapsKey, c.peerID, c.conference), c.displayID) << c.peerID;
  }
  EXPECT_TRUE(maps_.hasPeersForPeerIDPeerIDConferenceID(kPeerMapsKey, "B", "C"));
  EXPECT_FALSE(maps_.hasPeersForPeerIDPeerIDConferenceID(kPeerMapsKey, "a@example.com", "C"));
  EXPECT_FALSE(maps_.hasPeersForPeerIDPeerIDConferenceID("OTHER", "A", "C"));
}

// The bit is tested by mask, not by size: 16 is 0x10 and has it, 15 is 0x0f and 32 is 0x20 and
// both lack it, and 0x13 has it beside two lower bits. A peer without flags counts as not having
// it, and one peer with the bit is enough.
TEST_F(ConferencePeerMapsFixture, BreakBeforeMakeIsBitSixteenOfAnyPeer) {
  struct Case {
    std::vector<std::optional<uint64_t>> flags;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{16}, true}, {{15}, false}, {{32}, false}, {{std::nullopt, 0x13}, true}, {{std::nullopt}, false}, {{}, false},
  };
  for (const Case& c : cases) {
    PeerList peers;
    for (const auto& flag : c.flags) peers.push_back(peerMapsEntry("p", kPeerMapsT1, std::nullopt, flag));
    // Each pass stores under the same key and conference, so the new list has to replace the old
    // one: {15} expects false right after {16} gave true.
    maps_.setPeerInfoPeersConferenceID(kPeerMapsKey, peers, "C");
    EXPECT_EQ(maps_.anyPeersForConferenceIDMayRequireBreakBeforeMakeConferenceID(kPeerMapsKey, "C"), c.expected)
        << c.flags.size();
  }
  EXPECT_FALSE(maps_.anyPeersForConferenceIDMayRequireBreakBeforeMakeConferenceID(kPeerMapsKey, "none"));
}

TEST_F(ConferencePeerMapsFixture, PairsLeaveOutTheSkippedOnesAndTheOwnTokenWhateverThePeerID) {
  maps_.setPeerInfoPeersConferenceID(kPeerMapsKey,
                                     PeerList{peerMapsEntry("A", kPeerMapsT1), peerMapsEntry("ME", kPeerMapsOwn),
                                              peerMapsEntry("B", kPeerMapsT2), peerMapsEntry("C", std::nullopt),
                                              hvx::Value("not a dictionary")},
                                     "CONF");
  // own_ is still empty here, so ME's pair is included. The entry without a token and the value
  // that is no dictionary are left out without disturbing the others.
  EXPECT_EQ(maps_.peerIDPushTokenPairsForConferenceIDConferenceID(kPeerMapsKey, "CONF"),
            (PeerList{peerMapsPair("A", kPeerMapsT1), peerMapsPair("ME", kPeerMapsOwn), peerMapsPair("B", kPeerMapsT2)}));
  // Nothing is stored again after this. The own token is compared at look-up time, so the same
  // list now yields no pair for ME.
  own_ = kPeerMapsOwn;
  struct Case {
    std::string peerID;
    std::optional<PeerList> skipping;
    std::optional<PeerList> expected;
  };
  // A pair is skipped only if ID and token both match: skipping A with T2 removes neither A, whose
  // token is T1, nor B, whose token is T2. When nothing remains the answer is nullopt, not an
  // empty list.
  const std::vector<Case> cases = {
      {"nobody", std::nullopt, PeerList{peerMapsPair("A", kPeerMapsT1), peerMapsPair("B", kPeerMapsT2)}},
      {"A", PeerList{peerMapsPair("A", kPeerMapsT1)}, PeerList{peerMapsPair("B", kPeerMapsT2)}},
      {"A", PeerList{peerMapsPair("A", kPeerMapsT2)}, PeerList{peerMapsPair("A", kPeerMapsT1), peerMapsPair("B", kPeerMapsT2)}},
      {"A", PeerList{peerMapsPair("A", kPeerMapsT1), peerMapsPair("B", kPeerMapsT2)}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maps_.peerIDPushTokensPairsForPeerIDPeerIDConferenceIDSkippingPairs(kPeerMapsKey, c.peerID, "CONF",
                                                                                  c.skipping),
              c.expected)
        << c.peerID;
    // Called with the same arguments, this look-up must give the same pairs as the one above. In
    // neither does the ID narrow the result, since "nobody" still gets A and B.
    EXPECT_EQ(maps_.peerInfoForDisplayIDDisplayIDConferenceIDSkippingPairs(kPeerMapsKey, c.peerID, "CONF", c.skipping),
              c.expected)
        << c.peerID;
  }
  EXPECT_EQ(maps_.peerIDPushTokenPairsForConferenceIDConferenceID(kPeerMapsKey, "none"), std::nullopt);
}

TEST_F(ConferencePeerMapsFixture, ThePurgeClearsEveryMap1800SecondsAfterTheLastUpdate) {
  maps_.setPeerInfoPeersConferenceID(kPeerMapsKey, PeerList{peerMapsEntry("A", kPeerMapsT1)}, "C");
  engine_.advance(1000);
  // The key has no map yet and the retarget creates one, so two maps exist below. It also moves
  // the one purge, shared by all keys, from 1800 s to 2800 s.
  maps_.retargetPeerIDPeerIDDisplayIDPushTokenConferenceID("OTHER", "B", "b@example.com", kPeerMapsT2, "D");
  // The clock goes to 2799 s, one second before the purge is due. The next step reaches 2800 s and
  // clears both keys' maps together.
  engine_.advance(1799);
  EXPECT_EQ(maps_.conferenceMaps().size(), 2u) << "re-armed by the retarget";
  engine_.advance(1);
  EXPECT_TRUE(maps_.conferenceMaps().empty());
  EXPECT_FALSE(maps_.purgeTimerPending());
}

TEST_F(ConferencePeerMapsFixture, PurgingAKeyForgetsOnlyItsMapAndCancelsTheTimer) {
  maps_.setPeerInfoPeersConferenceID(kPeerMapsKey, PeerList{peerMapsEntry("A", kPeerMapsT1)}, "C");
  maps_.setPeerInfoPeersConferenceID("OTHER", PeerList{peerMapsEntry("B", kPeerMapsT2)}, "C");
  // The timer belongs to all keys, so forgetting one key also stops the purge of the others. OTHER
  // is therefore still there after 4000 s, well past the 1800 s limit.
  maps_.purgeMap(kPeerMapsKey);
  EXPECT_EQ(maps_.conferenceMap(kPeerMapsKey), nullptr);
  EXPECT_FALSE(maps_.purgeTimerPending());
  engine_.advance(4000);
  EXPECT_NE(maps_.conferenceMap("OTHER"), nullptr) << "no purge was pending any more";
}

TEST_F(ConferencePeerMapsFixture, LogsNameListsByCountAndTokensOnlyTruncated) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  // The sink has to be in place before the first call on the maps, or the records of that call
  // would be missed.
  const hvx::ScopedLogSink scoped(sink);
  const hvx::Data token = {0xde, 0xad, 0xbe, 0xef, 0xca, 0xfe, 0xba, 0xbe, 0x01, 0x02, 0x03, 0x04};
  maps_.setPeerInfoPeersConferenceID(kPeerMapsKey, PeerList{peerMapsEntry("A", token, "mailto:secret@example.com")}, "C");
  maps_.retargetPeerIDPeerIDDisplayIDPushTokenConferenceID(kPeerMapsKey, "A", std::nullopt, token, "C");
  (void)maps_.pushTokenForPeerIDPeerIDConferenceID(kPeerMapsKey, "A", "C");
  (void)maps_.peerInfoForDisplayIDDisplayIDConferenceIDSkippingPairs(kPeerMapsKey, "x", "C", std::nullopt);
  // The text pins the form of the message, double blank included: the list appears as a count and
  // the conference ID "C" as its length. It also proves that records reached the sink, without
  // which the loop below would pass with nothing to check.
  EXPECT_TRUE(sink->containsText("Setting peer info: 1 peer  for cid: <1 chars>"));
  for (const hvx::LogRecord& record : sink->records()) {
    // The search is for the first eight of the token's twelve bytes in hex, in either letter case.
    // A shorter prefix may appear in a log, eight bytes or more may not.
    EXPECT_EQ(record.text.find("deadbeefcafebabe"), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find("DEADBEEFCAFEBABE"), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find("secret@example.com"), std::string::npos) << record.text;
  }
}
