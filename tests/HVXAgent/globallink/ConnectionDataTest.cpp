// The version-1 connection-data blob both ways and its controller's cache and delivery status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HVXAgent/globallink/connectiondata/ConnectionDataBlob.h"
#include "HVXAgent/globallink/connectiondata/StunConnectionDataController.h"
#include "platform/foundation/HVXSockAddr.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"

using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::globallink_test::v6;

namespace {

using ConnDataCandidates = std::vector<std::shared_ptr<HVXStunCandidate>>;

// Builds a candidate with a fixed transport of 1, MTU of 1500 and index of 2. The reader is
// expected to give another MTU and index, so a test can tell that those two do not travel in the
// blob. A null external address stands for a candidate that has none.
std::shared_ptr<HVXStunCandidate> connDataCandidate(uint64_t type, const sockaddr_storage& address,
                                                    const sockaddr_storage* external, uint64_t rat = 0) {
  return HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      type, 1, rat, 1500, 2, sa(address), external ? sa(*external) : nullptr);
}

// Turns spaced hex text into bytes. Characters that are not hex digits are skipped, and a last
// digit without a partner is dropped.
hvx::Data connDataHex(const char* text) {
  hvx::Data out;
  // The first digit of a byte while its partner is awaited, or -1 when a new byte begins; zero
  // would not do, as it is a valid digit.
  int high = -1;
  for (const char* c = text; *c; ++c) {
    // The cast matters: passing a negative char to the character functions is undefined.
    if (!std::isxdigit(static_cast<unsigned char>(*c))) continue;
    const int nibble = std::isdigit(static_cast<unsigned char>(*c)) ? *c - '0' : std::tolower(*c) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      // For example, "1B" leaves 1 in high and then gives 1 << 4 | 11, which is 27.
      out.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

}  // namespace

// Builds each blob, compares it byte for byte, then reads it back, so that a matching mistake in
// builder and reader cannot hide.
TEST(ConnectionDataBlob, GoldenBlobsAndTheirCandidates) {
  const sockaddr_storage host = v4("192.0.2.1", 5000);
  const sockaddr_storage reflexive = v4("192.0.2.1", 6000);
  const sockaddr_storage host6 = v6("2001:db8::1", 5000);
  struct Case {
    const char* name;
    ConnDataCandidates candidates;
    const char* blob;
  };
  const Case cases[] = {
      {"one host", {connDataCandidate(0, host, nullptr)}, "20 41 40 00 C0 00 02 01 00 20 13 88"},
      {"host and peer reflexive on one address",
       {connDataCandidate(0, host, nullptr), connDataCandidate(2, v4("10.0.0.2", 5000), &reflexive)},
       "20 42 40 00 C0 00 02 01 00 20 13 88 20 20 17 70"},
      {"IPv6 host on LTE", {connDataCandidate(0, host6, nullptr, 5)},
       "20 41 D4 00 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 00 20 13 88"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<hvx::Data> blob = hvx::globallink::buildConnectionDataBlob(c.candidates);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(*blob, connDataHex(c.blob));
    const auto read = hvx::globallink::readConnectionDataBlob(*blob);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), c.candidates.size());
    for (size_t i = 0; i < read->size(); ++i) {
      const HVXStunCandidate& remote = *(*read)[i];
      EXPECT_EQ(remote.type(), c.candidates[i]->type());
      EXPECT_EQ(remote.transport(), 1);
      // The builder was given index 2; a candidate read from a blob has none of its own and gets
      // -1.
      EXPECT_EQ(remote.index(), -1);
      EXPECT_TRUE(remote.active());
      EXPECT_EQ(remote.radioAccessTechnology(), c.candidates[i]->radioAccessTechnology());
      // The MTU comes from the address family, not from the 1500 the candidates were built with.
      EXPECT_EQ(remote.mtu(), remote.address()->sa_family == AF_INET6 ? 1280u : 1450u);
      const sockaddr* sent = c.candidates[i]->type() == 0 ? c.candidates[i]->address() : c.candidates[i]->external();
      EXPECT_TRUE(HVXSockAddrIsEqual(remote.address(), sent)) << remote.description();
      EXPECT_TRUE(HVXSockAddrIsEqual(remote.external(), sent)) << remote.description();
    }
  }
}

// Covers the candidates the builder skips, the builds that fail because nothing is left, and the
// limits on addresses and candidates.
TEST(ConnectionDataBlob, WhatTheBuilderLeavesOutOrRefuses) {
  const sockaddr_storage host = v4("192.0.2.1", 5000);
  const sockaddr_storage external = v4("203.0.113.7", 7000);
  // The entry's form follows the address sent: an IPv6 candidate reflexive at an IPv4 address.
  const auto mixed = hvx::globallink::buildConnectionDataBlob({connDataCandidate(1, v6("2001:db8::5", 5000), &external)});
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, connDataHex("20 41 40 00 CB 00 71 07 10 20 1B 58"));
  // Relay candidates and reflexive ones without an external address are skipped.
  EXPECT_FALSE(hvx::globallink::buildConnectionDataBlob({connDataCandidate(3, host, &external)}).has_value());
  // With its single candidate skipped the blob would be empty, and the builder answers nothing
  // instead of a bare header.
  EXPECT_FALSE(hvx::globallink::buildConnectionDataBlob({connDataCandidate(1, host, nullptr)}).has_value());
  EXPECT_FALSE(hvx::globallink::buildConnectionDataBlob({connDataCandidate(2, host, nullptr)}).has_value());
  EXPECT_FALSE(hvx::globallink::buildConnectionDataBlob({}).has_value());
  // A skipped relay candidate does not spoil the rest, nor does its address take an entry: 2
  // header bytes, 6 for the one IPv4 address and 4 for the one candidate make 12.
  const auto withRelay = hvx::globallink::buildConnectionDataBlob(
      {connDataCandidate(3, host, &external), connDataCandidate(0, host, nullptr)});
  ASSERT_TRUE(withRelay.has_value());
  EXPECT_EQ(withRelay->size(), 12u);

  // 31 addresses and 63 candidates fit; a 32nd address or 64th candidate fails the build.
  ConnDataCandidates many;
  // Each round adds two candidates on one address, which gives 31 addresses and 62 candidates.
  for (int i = 0; i < 31; ++i) {
    const sockaddr_storage address = v4(("198.51.100." + std::to_string(i + 1)).c_str(), 4000);
    many.push_back(connDataCandidate(0, address, nullptr));
    many.push_back(connDataCandidate(1, address, &address));
  }
  // The 63rd candidate reuses the first address with another port. Addresses are shared regardless
  // of port, so the address count stays at 31.
  many.push_back(connDataCandidate(0, v4("198.51.100.1", 4001), nullptr));
  const auto full = hvx::globallink::buildConnectionDataBlob(many);
  ASSERT_TRUE(full.has_value());
  // 2 + 186 + 252, or 440 bytes.
  EXPECT_EQ(full->size(), 2u + 31 * 6 + 63 * 4);
  ConnDataCandidates tooManyCandidates = many;
  // Again a known address with a new port, so the candidate limit alone is passed.
  tooManyCandidates.push_back(connDataCandidate(0, v4("198.51.100.2", 4001), nullptr));
  EXPECT_FALSE(hvx::globallink::buildConnectionDataBlob(tooManyCandidates).has_value());
  // One address kept from before and 31 new ones make 32, with 32 candidates, well below the
  // candidate limit.
  ConnDataCandidates tooManyAddresses(many.begin(), many.begin() + 1);
  for (int i = 0; i < 31; ++i) {
    tooManyAddresses.push_back(connDataCandidate(0, v4(("203.0.113." + std::to_string(i + 1)).c_str(), 4000), nullptr));
  }
  EXPECT_FALSE(hvx::globallink::buildConnectionDataBlob(tooManyAddresses).has_value());
}

// Two kinds of bad input are kept apart: a blob whose structure does not add up is refused whole,
// while a well-formed blob with an unusable candidate is read without that candidate.
TEST(ConnectionDataBlob, MalformedBlobsRefusedOrReadWithout) {
  struct Case {
    const char* name;
    const char* blob;
    int candidates;  // -1: refused
  };
  // Most rows alter the valid one-host blob in one place. The length must match the counts
  // exactly, so both a missing entry and a single extra byte are refused. In the index row the
  // first candidate is good and survives, which leaves one.
  const Case cases[] = {
      {"empty", "", -1},
      {"one byte", "20", -1},
      {"header only", "20 41", -1},
      {"address cut off", "20 41 40 00 C0 00", -1},
      {"counts past the entries", "20 42 40 00 C0 00 02 01 00 20 13 88", -1},
      {"one byte too many", "20 41 40 00 C0 00 02 01 00 20 13 88 00", -1},
      {"IPv6 flag with an IPv4 address", "20 41 C0 00 C0 00 02 01 00 20 13 88", -1},
      {"address index out of range", "20 42 40 00 C0 00 02 01 00 20 13 88 00 25 13 88", 1},
      {"relay type", "20 41 40 00 C0 00 02 01 30 20 13 88", 0},
      {"unknown type", "20 41 40 00 C0 00 02 01 F0 20 13 88", 0},
      {"zero address", "20 41 40 00 00 00 00 00 00 20 13 88", 0},
      {"zero port", "20 41 40 00 C0 00 02 01 00 20 00 00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = hvx::globallink::readConnectionDataBlob(connDataHex(c.blob));
    if (c.candidates < 0) {
      EXPECT_FALSE(read.has_value());
    } else {
      // An empty list is still a successful read, unlike the refusal above.
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(static_cast<int>(read->size()), c.candidates);
    }
  }
}

// Steps build on one another: peer-a's entry is made, found again, removed and rebuilt on the same
// controller.
TEST(ConnectionDataController, CachesPerTokenUntilRemovedAndNeedsAToken) {
  auto controller = hvx::globallink::HVXStunConnectionDataController::create();
  const ConnDataCandidates first = {connDataCandidate(0, v4("192.0.2.1", 5000), nullptr)};
  const ConnDataCandidates second = {connDataCandidate(0, v4("192.0.2.9", 5009), nullptr)};
  EXPECT_FALSE(controller->dataFromCandidatesToken(first, std::nullopt).has_value());
  // The blob is the valid one-host blob, so the missing token is what makes this fail.
  EXPECT_FALSE(controller->candidatesFromDataToken(connDataHex("20 41 40 00 C0 00 02 01 00 20 13 88"), std::nullopt));
  const auto made = controller->dataFromCandidatesToken(first, std::string("peer-a"));
  ASSERT_TRUE(made.has_value());
  // Other candidates under a known token still give the first blob; the cache looks at the token,
  // not at the candidates.
  EXPECT_EQ(controller->dataFromCandidatesToken(second, std::string("peer-a")), made);
  EXPECT_NE(controller->dataFromCandidatesToken(second, std::string("peer-b")), made);
  // A failed build must leave nothing in the cache, or the next call for this token could not
  // succeed.
  EXPECT_FALSE(controller->dataFromCandidatesToken({}, std::string("peer-c")).has_value());
  EXPECT_TRUE(controller->dataFromCandidatesToken(second, std::string("peer-c")).has_value());  // nothing cached before

  EXPECT_EQ(controller->deliveryStatus(std::string("peer-a")), 0u);
  EXPECT_EQ(controller->deliveryStatus(std::nullopt), 0u);
  controller->setDeliveryStatusStatus(std::string("peer-a"), 1);
  // A missing token is accepted here and must leave peer-a's status at 1.
  controller->setDeliveryStatusStatus(std::nullopt, 2);
  EXPECT_EQ(controller->deliveryStatus(std::string("peer-a")), 1u);
  // Drops both things kept for the token: the status goes back to 0, and the next build uses the
  // candidates it is given.
  controller->removeData(std::string("peer-a"));
  EXPECT_EQ(controller->deliveryStatus(std::string("peer-a")), 0u);
  EXPECT_NE(controller->dataFromCandidatesToken(second, std::string("peer-a")), made);
  controller->removeData(std::nullopt);

  const auto remote = controller->candidatesFromDataToken(*made, std::string("peer-a"));
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->size(), 1u);
}
