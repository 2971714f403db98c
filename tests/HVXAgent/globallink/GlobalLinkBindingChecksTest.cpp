#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"

namespace {

using CheckedGlobalLink = hvx::globallink::HVXGlobalLink;
using hvx::globallink_test::globalLinkOnTransport;
using hvx::globallink_test::globalLinkPacket;
using hvx::globallink_test::GlobalLinkFakeSubLink;
using hvx::globallink_test::GlobalLinkFakeSubLinks;
using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::globallink_test::v6;

constexpr const char* kChecksLinkID = "1F2E3D4C-5B6A-4798-8877-665544332211";

std::shared_ptr<HVXStunCandidate> checksHost(const sockaddr_storage& address, int32_t index = 1) {
  return HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, 0, 1450, index, sa(address), sa(address));
}

// A sent STUN message: its type, transaction ID and destination.
struct ChecksSent {
  int64_t type = -1;
  std::array<uint8_t, 12> transactionID{};
  sockaddr_storage to{};
  std::optional<sockaddr_storage> mapped;
};

class GlobalLinkBindingChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.advance(100);
    link_ = CheckedGlobalLink::create(std::nullopt, kChecksLinkID, subLinks_.maker());
    globalLinkOnTransport([&] { link_->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{0})}}); });
  }
  void TearDown() override {
    globalLinkOnTransport([&] { link_->invalidate(); });
    hvx::Instances::resetForTesting();
  }

  bool add(const std::shared_ptr<HVXStunCandidate>& candidate, bool remote) {
    bool added = false;
    globalLinkOnTransport([&] {
      added = link_->_addCandidateIsRemoteCandidate(candidate, remote);
      if (added) link_->_addStunCheckPairIsRemoteCandidate(candidate, remote);
    });
    engine_.runReady();
    return added;
  }

  std::vector<ChecksSent> sent(int64_t type) const {
    std::vector<ChecksSent> found;
    for (size_t i = 0; i < subLinks_.udp->sent.size(); ++i) {
      const std::vector<uint8_t>& bytes = subLinks_.udp->sent[i];
      HVXStunMessage message(0);
      if (!message.readInputLengthInternal(bytes.data(), static_cast<int32_t>(bytes.size()), false) ||
          message.type() != type) {
        continue;
      }
      ChecksSent one{message.type(), *message.transactionID(), subLinks_.udp->sentRemote[i], std::nullopt};
      HVXStunAttribute attribute{};
      if (message.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &attribute)) one.mapped = attribute.value.ss;
      found.push_back(one);
    }
    return found;
  }

  // A STUN message from `from` to `to`, handed to the link's dispatch.
  void deliver(int64_t type, const std::array<uint8_t, 12>& transactionID, const sockaddr_storage& from,
               const sockaddr_storage& to, const std::optional<sockaddr_storage>& mapped = std::nullopt,
               bool signedWithKey = true) {
    HVXStunMessage message(type);
    HVXStunAttributeDictionary attributes;
    if (mapped) attributes.emplace_back(HVXStunAttributeXORMappedAddressKey, HVXSockAddrWrapper(sa(*mapped)));
    if (signedWithKey && link_->controlMessageKey()) {
      attributes.emplace_back(HVXStunAttributeMessageIntegrityKey, *link_->controlMessageKey());
    }
    ASSERT_TRUE(message.setTransactionIDAttributes(hvx::Data(transactionID.begin(), transactionID.end()), attributes));
    std::vector<uint8_t> bytes(1500);
    int32_t length = 0;
    ASSERT_TRUE(message.writeOutputLengthInternal(bytes, &length, false));
    bytes.resize(static_cast<size_t>(length));
    auto packet = globalLinkPacket(bytes, 15, &to, &from);
    packet->localInterfaceIndex = 1;
    globalLinkOnTransport([&] {
      link_->_processStunPacketFromDeviceUniqueIDCbuuidArrivalTime(packet.get(), std::nullopt, std::nullopt,
                                                                  engine_.monotonicNow());
    });
    engine_.runReady();
  }

  std::shared_ptr<HVXStunCandidatePair> checkPair() const {
    const std::string token =
        HVXCandidatePairTokenCreate(sa(local_), sa(remote_), kChecksLinkID);
    std::shared_ptr<HVXStunCandidatePair> found;
    globalLinkOnTransport([&] { found = link_->stunCheckPairForToken(token); });
    return found;
  }

  platform::TestEngine engine_;
  GlobalLinkFakeSubLinks subLinks_;
  std::shared_ptr<CheckedGlobalLink> link_;
  const sockaddr_storage local_ = v4("10.0.0.2", 5000);
  const sockaddr_storage remote_ = v4("10.0.0.3", 6000);
};

}  // namespace

// Which candidates join their list and which pairs are checked.
TEST_F(GlobalLinkBindingChecksTest, LinkLocalAndDuplicateCandidatesAndPrivateRemotesOfPublicLocalsAreLeftOut) {
  EXPECT_TRUE(add(checksHost(local_), false));
  EXPECT_FALSE(add(checksHost(v4("169.254.3.4", 5000)), false)) << "link-local";
  EXPECT_FALSE(add(checksHost(v6("fe80::1", 5000)), false)) << "link-local";
  EXPECT_FALSE(add(checksHost(local_), false)) << "equal to a stored one";
  EXPECT_TRUE(add(checksHost(v4("198.51.100.2", 5000)), false));
  EXPECT_EQ(link_->localCandidates().size(), 2u);
  EXPECT_TRUE(add(checksHost(v4("10.1.2.3", 6000), -1), true));
  EXPECT_EQ(link_->stunCheckPairCount(), 1u) << "the public local address is not paired with 10.1.2.3";
  EXPECT_FALSE(add(checksHost(v4("10.1.2.3", 6000), -1), true));
  EXPECT_EQ(link_->stunCheckPairCount(), 1u);
  EXPECT_EQ(sent(0x0001).size(), 1u) << "the new check pair is checked at once";
}

// A check re-sends its request every second with the same transaction ID and fails its pair at
// the first resend past 60 s, after which nothing more is sent.
TEST_F(GlobalLinkBindingChecksTest, ACheckIsResentEverySecondAndFailsAfterSixtySeconds) {
  add(checksHost(local_), false);
  add(checksHost(remote_, -1), true);
  ASSERT_EQ(sent(0x0001).size(), 1u);
  const std::array<uint8_t, 12> id = sent(0x0001)[0].transactionID;
  EXPECT_TRUE(HVXSockAddrIsEqual(sa(sent(0x0001)[0].to), sa(remote_)));
  EXPECT_EQ(checkPair()->state(), HVXStunCandidatePair::kStateInProgress);
  for (int second = 1; second <= 60; ++second) engine_.advance(1);
  const std::vector<ChecksSent> requests = sent(0x0001);
  EXPECT_EQ(requests.size(), 61u);
  for (const ChecksSent& request : requests) EXPECT_EQ(request.transactionID, id);
  EXPECT_EQ(checkPair()->state(), HVXStunCandidatePair::kStateInProgress);
  engine_.advance(1);
  EXPECT_EQ(checkPair()->state(), HVXStunCandidatePair::kStateFailed);
  engine_.advance(5);
  EXPECT_EQ(sent(0x0001).size(), 61u);
}

// A request from an address the link does not know is answered with the address it came from;
// the sender becomes a peer-reflexive remote candidate (MTU by family) with a check pair of its
// own, checked at once.
TEST_F(GlobalLinkBindingChecksTest, ARequestFromAnUnknownAddressIsAnsweredAndChecked) {
  struct Row {
    const char* name;
    sockaddr_storage local;
    sockaddr_storage from;
    uint32_t mtu;
  } rows[] = {
      {"IPv4", v4("10.0.0.2", 5000), v4("10.0.0.9", 7000), 1450},
      {"IPv6", v6("2001:db8::2", 5000), v6("2001:db8::9", 7000), 1280},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    subLinks_.udp->sent.clear();
    subLinks_.udp->sentRemote.clear();
    subLinks_.udpv6->sent.clear();
    subLinks_.udpv6->sentRemote.clear();
    const std::array<uint8_t, 12> id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, static_cast<uint8_t>(row.mtu)};
    const size_t remotesBefore = link_->remoteCandidates().size();
    deliver(0x0001, id, row.from, row.local);
    GlobalLinkFakeSubLink& out = row.from.ss_family == AF_INET6 ? *subLinks_.udpv6 : *subLinks_.udp;
    std::vector<uint8_t> response;
    for (const auto& bytes : out.sent) {
      if (bytes.size() > 1 && bytes[0] == 0x01 && bytes[1] == 0x01) response = bytes;
    }
    ASSERT_FALSE(response.empty()) << "answered";
    HVXStunMessage answer(0);
    ASSERT_TRUE(answer.readInputLengthInternal(response.data(), static_cast<int32_t>(response.size()), false));
    EXPECT_EQ(*answer.transactionID(), id);
    HVXStunAttribute mapped{};
    ASSERT_TRUE(answer.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &mapped));
    EXPECT_TRUE(HVXSockAddrIsEqual(reinterpret_cast<const sockaddr*>(&mapped.value.ss), sa(row.from)));
    ASSERT_EQ(link_->remoteCandidates().size(), remotesBefore + 1);
    const std::shared_ptr<HVXStunCandidate> reflexive = link_->remoteCandidates().back();
    EXPECT_EQ(reflexive->type(), HVXStunCandidate::kTypePeerReflexive);
    EXPECT_EQ(reflexive->mtu(), row.mtu);
    size_t triggered = 0;
    for (const auto& bytes : out.sent) triggered += bytes.size() > 1 && bytes[0] == 0x00 && bytes[1] == 0x01 ? 1 : 0;
    EXPECT_EQ(triggered, 1u) << "a triggered check";
  }
}

// The peer's requests on a pair whose check runs are each answered and trigger one request of
// that same series, but no second 60-s series: over ten seconds of a request a second from the
// peer the link sends its series' eleven requests plus ten triggered ones, all with one
// transaction ID, and nothing after the series ends.
TEST_F(GlobalLinkBindingChecksTest, RequestsOnARunningCheckTriggerInsideItAndStartNoSecondSeries) {
  add(checksHost(local_), false);
  add(checksHost(remote_, -1), true);
  const std::array<uint8_t, 12> id = sent(0x0001)[0].transactionID;
  for (int second = 1; second <= 10; ++second) {
    deliver(0x0001, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, static_cast<uint8_t>(second)}, remote_, local_);
    engine_.advance(1);
  }
  const std::vector<ChecksSent> requests = sent(0x0001);
  EXPECT_EQ(requests.size(), 21u);
  for (const ChecksSent& request : requests) EXPECT_EQ(request.transactionID, id);
  EXPECT_EQ(sent(0x0101).size(), 10u) << "every request answered";
  for (int second = 11; second <= 70; ++second) engine_.advance(1);
  EXPECT_EQ(checkPair()->state(), HVXStunCandidatePair::kStateFailed);
  EXPECT_EQ(sent(0x0001).size(), 71u) << "one series: 61 requests and 10 triggered";
}

// A success response makes the check pair Succeeded and one valid pair of the link; a mapped
// address other than the local one adds a peer-reflexive local candidate, not paired; a second
// response changes nothing; a nominated check pair's valid pair becomes the default at once.
TEST_F(GlobalLinkBindingChecksTest, ASuccessResponseMakesOneValidPair) {
  add(checksHost(local_), false);
  add(checksHost(remote_, -1), true);
  const size_t checkPairs = link_->stunCheckPairCount();
  globalLinkOnTransport([&] { link_->_updateNominatedCandidatePair(checkPair()->candidatePairToken()); });
  const std::array<uint8_t, 12> id = sent(0x0001)[0].transactionID;
  ASSERT_TRUE(link_->useSecureControlMessage());
  deliver(0x0101, id, remote_, local_, v4("203.0.113.5", 40000), false);
  EXPECT_EQ(checkPair()->state(), HVXStunCandidatePair::kStateInProgress) << "an unsigned answer is dropped";
  deliver(0x0101, id, remote_, local_, v4("203.0.113.5", 40000));
  EXPECT_EQ(checkPair()->state(), HVXStunCandidatePair::kStateSucceeded);
  ASSERT_EQ(link_->candidatePairs().size(), 1u);
  const std::shared_ptr<HVXStunCandidatePair> valid = link_->candidatePairs().front().second;
  EXPECT_EQ(valid->state(), HVXStunCandidatePair::kStateSucceeded);
  EXPECT_TRUE(valid->isNominated());
  EXPECT_TRUE(valid->isActive()) << "the nominated pair becomes the default";
  ASSERT_EQ(link_->localCandidates().size(), 2u);
  EXPECT_EQ(link_->localCandidates().back()->type(), HVXStunCandidate::kTypePeerReflexive);
  EXPECT_EQ(link_->stunCheckPairCount(), checkPairs) << "the discovered local candidate is not paired";
  const size_t requests = sent(0x0001).size();
  engine_.advance(3);
  EXPECT_EQ(sent(0x0001).size(), requests) << "the check stopped";

  // Its request is gone: a second answer is dropped; one to a fresh check of the same pair adds
  // no second valid pair.
  deliver(0x0101, id, remote_, local_, v4("203.0.113.5", 40000));
  EXPECT_EQ(link_->candidatePairs().size(), 1u);
}

// Nomination belongs to the initiator: the receiver's call changes nothing.
TEST_F(GlobalLinkBindingChecksTest, OnlyTheInitiatorNominates) {
  add(checksHost(local_), false);
  add(checksHost(remote_, -1), true);
  const std::string token = checkPair()->candidatePairToken();
  globalLinkOnTransport([&] { link_->_nominateCandidatePair(token); });
  EXPECT_EQ(link_->nominateCount(), 0);
  EXPECT_FALSE(checkPair()->isNominated());
  link_->setIsInitiatorForTesting(true);
  globalLinkOnTransport([&] { link_->_nominateCandidatePair(token); });
  EXPECT_EQ(link_->nominateCount(), 1);
  EXPECT_TRUE(checkPair()->isNominated());
}

// Connection data replaces the peer's candidates: new ones are paired and checked; a candidate
// whose IP address the new list lacks goes with its check pairs and its valid pair, which is
// disconnected first.
TEST_F(GlobalLinkBindingChecksTest, ThePeersConnectionDataAddsAndRemovesItsCandidates) {
  add(checksHost(local_), false);
  globalLinkOnTransport([&] { link_->_processRemoteCandidates({checksHost(remote_, -1)}); });
  ASSERT_EQ(link_->remoteCandidates().size(), 1u);
  ASSERT_TRUE(checkPair());
  deliver(0x0101, sent(0x0001)[0].transactionID, remote_, local_, local_);
  ASSERT_EQ(link_->candidatePairs().size(), 1u);
  const std::shared_ptr<HVXStunCandidatePair> valid = link_->candidatePairs().front().second;

  const sockaddr_storage moved = v4("10.0.0.3", 6001);
  const sockaddr_storage other = v4("10.0.0.4", 6000);
  globalLinkOnTransport([&] { link_->_processRemoteCandidates({checksHost(moved, -1), checksHost(other, -1)}); });
  EXPECT_EQ(link_->remoteCandidates().size(), 3u) << "a new port of a listed address keeps the old candidate";
  EXPECT_EQ(link_->stunCheckPairCount(), 3u);

  globalLinkOnTransport([&] { link_->_processRemoteCandidates({checksHost(other, -1)}); });
  ASSERT_EQ(link_->remoteCandidates().size(), 1u);
  EXPECT_TRUE(HVXSockAddrIsEqual(link_->remoteCandidates()[0]->address(), sa(other)));
  EXPECT_EQ(link_->stunCheckPairCount(), 1u);
  EXPECT_TRUE(link_->candidatePairs().empty());
  EXPECT_EQ(valid->state(), HVXStunCandidatePair::kStateDisconnected);
  const size_t requests = sent(0x0001).size();
  engine_.advance(2);
  EXPECT_EQ(sent(0x0001).size(), requests + 2) << "only the remaining pair's check goes on";
}
