// The initiate's peer results: the peer list and the alternate display IDs of reached peers,
// what counts as reached, and the peers given to cancels still waiting in the delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/peers/HVXInvitationPeerResults.h"
#include "tests/HVXAgent/relaytest/RelayTestSessionsWorld.h"

namespace {

using hvx::relaytest::HVXInvitationFixQueuedCancelPeers;
using hvx::relaytest::HVXInvitationProcessPeers;

// The hex form of kPeerResultsToken: 0x0a is "0A" and 0x0b is "0B". Change both together, because
// queued cancels carry the bytes while the functions under test are given this text.
const std::string kPeerResultsConference = "0A0B";
const hvx::Data kPeerResultsToken = {0x0a, 0x0b};
const std::string kPeerResultsTarget = "t@example.com";

// An argument of nullopt leaves its key out, so a missing field can be told from a wrong one. The
// status is a whole Value because the cases also need it as text and as bytes. Unless told
// otherwise, an entry carries the one-byte push token 1.
hvx::Value peerResultsEntry(std::optional<hvx::Value> status, std::optional<std::string> id,
                            std::optional<std::string> canonical, std::optional<hvx::Data> token = hvx::Data{1}) {
  hvx::ValueDictionary entry;
  if (status) entry.set("status", *status);
  if (id) entry.set("id", hvx::Value(*id));
  if (canonical) entry.set("canonical-id", hvx::Value(*canonical));
  if (token) entry.set("push-token", hvx::Value(*token));
  return hvx::Value(std::move(entry));
}

std::shared_ptr<HVXCancelMessage> peerResultsCancel(const std::string& target, std::optional<hvx::Data> token,
                                                    std::optional<hvx::Value::Array> peers = std::nullopt) {
  auto cancel = std::make_shared<HVXCancelMessage>();
  // The target travels in the user info under "ID" as a std::string inside std::any. A reader has
  // to ask for exactly that type, so passing a char pointer here would not be the same.
  cancel->setUserInfo(HVXMessageUserInfo{{"ID", std::any(target)}});
  cancel->setSessionToken(std::move(token));
  cancel->setPeers(std::move(peers));
  return cancel;
}

// GoogleTest builds a new fixture for each test, so the registry, log and delivery in world_ start
// afresh. Within one test they accumulate, which is why some checks below depend on their order.
class InvitationPeerResultsFixture : public ::testing::Test {
 protected:
  // "A1" is also the key under which recorded() looks for the peer maps, so the two have to stay
  // the same.
  void SetUp() override { session_ = world_.makeSession("K", "A1"); }
  // Points into the registry's own map, so don't keep the result across a purge or another call
  // that records peers. It is null both when "A1" has no map and when the map lacks the
  // conference.
  const hvx::Value::Array* recorded() {
    const auto* map = world_.registry->peerMaps().conferenceMap("A1");
    if (!map || map->count(kPeerResultsConference) == 0) return nullptr;
    return &map->at(kPeerResultsConference);
  }
  // Call this only after a list has been recorded, since recorded() is dereferenced unchecked. The
  // first entry with the ID decides; nullopt means either no such entry or one without an
  // alternate ID.
  std::optional<std::string> alternateOf(const std::string& peerID) {
    for (const hvx::Value& entry : *recorded()) {
      if (entry.get<std::string>("id") == peerID) return entry.get<std::string>("alternate-display-id");
    }
    return std::nullopt;
  }
  hvx::relaytest::testing::RelayTestSessionsWorld world_;
  std::shared_ptr<hvx::relaytest::HVXDInvitationSession> session_;
};

}  // namespace

TEST_F(InvitationPeerResultsFixture, WhatCountsAsReached) {
  struct Case {
    const char* name;
    hvx::Value::Array peers;
    bool reached;
    std::vector<std::string> alternates;  // the peers given the target as alternate display ID
  };
  // One reached peer is enough for true. A status of 0, the text "0" or no status at all counts as
  // reached; 5, "5", bytes and entries that are not dictionaries do not. In the second row A is
  // passed over for its 5 and B alone gets the target as its alternate.
  const std::vector<Case> cases = {
      {"status 0 under the target's own canonical ID",
       {peerResultsEntry(hvx::Value(0), "A", "mailto:t@example.com")}, true, {"A"}},
      {"a non-zero status first", {peerResultsEntry(hvx::Value(5), "A", "x"), peerResultsEntry(hvx::Value(0), "B", "y")},
       true, {"B"}},
      {"every status non-zero", {peerResultsEntry(hvx::Value(5), "A", "x"), peerResultsEntry(hvx::Value(1), "B", "y")},
       false, {}},
      {"no status counts as 0", {peerResultsEntry(std::nullopt, "A", std::nullopt)}, true, {"A"}},
      {"status as text", {peerResultsEntry(hvx::Value("0"), "A", "x"), peerResultsEntry(hvx::Value("5"), "B", "y")},
       true, {"A"}},
      {"status of another kind, entries that are not dictionaries",
       {peerResultsEntry(hvx::Value(hvx::Data{0}), "A", "x"), hvx::Value("B"), hvx::Value(3)}, false, {}},
  };
  for (const Case& c : cases) {
    // All rows use the same conference, so without the purge a list left by the row before could
    // satisfy the checks below.
    world_.registry->peerMaps().purgeMap("A1");
    EXPECT_EQ(HVXInvitationProcessPeers(*session_, hvx::Value(c.peers), kPeerResultsConference, kPeerResultsTarget),
              c.reached)
        << c.name;
    ASSERT_NE(recorded(), nullptr) << c.name << ": the list is recorded even when no peer was reached";
    // Peers that were not reached stay in the list, and so do the entries that are only text or a
    // number.
    EXPECT_EQ(recorded()->size(), c.peers.size()) << c.name;
    for (const hvx::Value& entry : *recorded()) {
      const std::optional<std::string> id = entry.get<std::string>("id");
      const bool expected = id && std::find(c.alternates.begin(), c.alternates.end(), *id) != c.alternates.end();
      // Both sides are bools, so this also fails when a peer that was not reached was given the
      // target. An absent alternate ID compares unequal to the target and counts as false.
      EXPECT_EQ(entry.get<std::string>("alternate-display-id") == kPeerResultsTarget, expected) << c.name << " " << *id;
    }
  }
  EXPECT_TRUE(world_.log->containsText("Skipping (non-0 status)"));
}

TEST_F(InvitationPeerResultsFixture, TheInvitedIDIsComparedWithTheCanonicalOne) {
  ASSERT_TRUE(HVXInvitationProcessPeers(
      *session_, hvx::Value(hvx::Value::Array{peerResultsEntry(hvx::Value(0), "A", "mailto:t@example.com")}),
      kPeerResultsConference, kPeerResultsTarget));
  EXPECT_TRUE(world_.log->containsText("Peer ID did not change:"));
  // Must come before the second call, which logs this very text into the same log.
  EXPECT_FALSE(world_.log->containsText("Peer ID was mapped from:"));
  ASSERT_TRUE(HVXInvitationProcessPeers(*session_,
                                        hvx::Value(hvx::Value::Array{peerResultsEntry(hvx::Value(0), "A", std::nullopt)}),
                                        kPeerResultsConference, kPeerResultsTarget));
  EXPECT_TRUE(world_.log->containsText("Peer ID was mapped from:")) << "no canonical ID reports a mapping";
  EXPECT_EQ(alternateOf("A"), kPeerResultsTarget);
}

TEST_F(InvitationPeerResultsFixture, NothingIsRecordedForAMissingOrEmptyListOrConference) {
  // A valid list with a reached peer, so the last two rows can be turned down only for their
  // conference.
  const hvx::Value one(hvx::Value::Array{peerResultsEntry(hvx::Value(0), "A", "x")});
  struct Case {
    std::optional<hvx::Value> peers;
    std::optional<std::string> conference;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kPeerResultsConference}, {hvx::Value(hvx::Value::Array{}), kPeerResultsConference},
      {hvx::Value("not a list"), kPeerResultsConference}, {one, ""}, {one, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(HVXInvitationProcessPeers(*session_, c.peers, c.conference, kPeerResultsTarget));
  }
  // Not even an empty map may appear for the account. Nothing is purged between the rows, so this
  // one check covers them all.
  EXPECT_EQ(world_.registry->peerMaps().conferenceMap("A1"), nullptr);
}

TEST_F(InvitationPeerResultsFixture, OnlyUnsentCancelsOfTheConferenceWithoutPeersGetTheTargetsPeers) {
  // The peers have to be recorded first: the pairs handed to the cancels below come from this
  // list.
  ASSERT_TRUE(HVXInvitationProcessPeers(
      *session_,
      hvx::Value(hvx::Value::Array{peerResultsEntry(hvx::Value(0), "A", "mailto:t@example.com", hvx::Data{0xa1}),
                                   peerResultsEntry(hvx::Value(0), "B", "mailto:other@example.com", hvx::Data{0xb1})}),
      kPeerResultsConference, kPeerResultsTarget));
  // "Z" is not among the recorded peers, so overwriting this list would show.
  const hvx::Value::Array named = {hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("Z")}})};
  auto waiting = peerResultsCancel(kPeerResultsTarget, kPeerResultsToken);
  auto emptyPeers = peerResultsCancel(kPeerResultsTarget, kPeerResultsToken, hvx::Value::Array{});
  auto withPeers = peerResultsCancel(kPeerResultsTarget, kPeerResultsToken, named);
  // Same target, but the token 0x0c belongs to another conference.
  auto otherConference = peerResultsCancel(kPeerResultsTarget, hvx::Data{0x0c});
  auto noToken = peerResultsCancel(kPeerResultsTarget, std::nullopt);
  auto beingSent = peerResultsCancel(kPeerResultsTarget, kPeerResultsToken);
  auto initiate = std::make_shared<HVXInitiateMessage>();
  // This cancel has the same target and token as waiting. Only its place differs, in sending
  // instead of held, so that alone keeps it unchanged.
  world_.delivery->sending = beingSent;
  // The initiate sits between the cancels to show that a message of another type is stepped over
  // and those behind it are still served.
  world_.delivery->held = {waiting, initiate, emptyPeers, withPeers, otherConference, noToken};

  HVXInvitationFixQueuedCancelPeers(*session_, *world_.delivery, kPeerResultsConference);
  // The pairs of the conference (not narrowed by the target; the maps answer them all).
  const hvx::Value::Array pairs = {
      hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("A")}, {"push-token", hvx::Value(hvx::Data{0xa1})}}),
      hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("B")}, {"push-token", hvx::Value(hvx::Data{0xb1})}}),
  };
  // Each pair has only the ID and push token; the status and canonical ID of the recorded entries
  // are left out.
  EXPECT_EQ(waiting->peers(), pairs);
  // An empty list is treated like a missing one and gets filled.
  EXPECT_EQ(emptyPeers->peers(), pairs);
  EXPECT_EQ(withPeers->peers(), named);
  // Left without a list, which is different from being given an empty one.
  EXPECT_EQ(otherConference->peers(), std::nullopt);
  EXPECT_EQ(noToken->peers(), std::nullopt);
  EXPECT_EQ(beingSent->peers(), std::nullopt) << "the message being sent is not queued any more";
}
