/*
 * Drives a link's discovery of its external IPv4 address with fake sub-links and a hand-driven
 * clock, so no datagram leaves the process. A test writes server settings to a bag, starts a link
 * whose sockets report chosen addresses, starts discovery, then reads the probes that the fake UDP
 * sub-link recorded. Answers are built from a recorded probe, because the link has to find its own
 * nonce in them, and are handed straight to the response handler. The settings must be loaded
 * before discovery starts, and calls that act on the link go through the transport helper. The
 * message format is also checked alone, byte by byte.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/globallink/nexnat/HVXNexnatMessage.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using NexnatGlobalLink = hvx::globallink::HVXGlobalLink;
using hvx::globallink_test::globalLinkOnTransport;
using hvx::globallink_test::globalLinkPacket;
using hvx::globallink_test::GlobalLinkFakeSubLinks;
using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::globallink_test::v6;

constexpr const char* kNexnatLinkID = "7A6B5C4D-3E2F-4018-9A7B-C6D5E4F3A2B1";

// The interface addresses the link's sockets report, on loopback's index.
std::shared_ptr<HVXInterfaceAddress> nexnatInterface(const sockaddr_storage& address) {
  // The wrapper is built from the generic sockaddr view, so one helper serves IPv4 and IPv6
  // addresses alike. Callers test the result for null before they add it to a list.
  platform::InterfaceEntry entry;
  entry.name = "lo";
  entry.flags = IFF_UP;
  entry.address = HVXSockAddrWrapper(sa(address));
  return HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, 0, hvx::Data{2, 0, 0, 0, 0, 1});
}

// Owns the engine, the fake sub-links and the current link. Tests that loop over rows reuse this
// one fixture, so they have to clear the recorded datagrams and invalidate the link themselves
// between rows.
class GlobalLinkNexnatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    engine_.advance(100);
  }
  // A test can stop at a failed assertion before it has made a link, hence the null check. The
  // link is invalidated on the transport while the fakes its callbacks refer to still exist; the
  // shared instances are reset after that.
  void TearDown() override {
    globalLinkOnTransport([&] {
      if (link_) link_->invalidate();
    });
    hvx::Instances::resetForTesting();
  }

  // Encodes the values as an XML property list at the path for bag type 0, then makes the shared
  // bag load it. The temporary stream is closed at the end of its statement, so the bytes are on
  // file before the load. A failed assertion here leaves only this helper, not the test that
  // called it.
  void writeBag(const hvx::ValueDictionary& values) {
    const std::filesystem::path file = HVXServerBag::pathForBagType(0);
    std::filesystem::create_directories(file.parent_path());
    const hvx::Data encoded = *hvx::XmlPlistWriter::encode(hvx::Value(values)).bytes;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(encoded.data()),
                                                static_cast<std::streamsize>(encoded.size()));
    ASSERT_TRUE(HVXServerBag::sharedInstance()->forceBagLoad());
    engine_.runReady();
  }

  // A started link whose IPv4 socket reports `interfaces` (IPv6 ones through its IPv6 socket).
  void makeLink(const std::vector<sockaddr_storage>& interfaces, bool forceRelay = false) {
    // The address list is captured by value because the link can open sockets after the caller's
    // vector is gone. The fixture is captured by pointer and so must outlive the link.
    HVXGlobalLinkSubLinkMaker maker = [this, interfaces](const std::optional<std::string>& device,
                                                         const std::string& cbuuid,
                                                         HVXGlobalLinkPacketLengthCallback framing) {
      HVXGlobalLinkSubLinks links = subLinks_.maker()(device, cbuuid, std::move(framing));
      links.openSocket = [interfaces](HVXLink&, uint32_t ipVersion, uint16_t, bool, bool,
                                      const std::array<uint8_t, 16>&) {
        HVXInterfaceAddressList list;
        for (const sockaddr_storage& address : interfaces) {
          if ((address.ss_family == AF_INET6) != (ipVersion == 1)) continue;
          if (auto entry = nexnatInterface(address)) list.push_back(entry);
        }
        // With no address of the family the list is empty but the optional still holds it, so the
        // link sees an opened socket without addresses and not a missing result.
        return std::optional<HVXInterfaceAddressList>(list);
      };
      // What the sockets report after an address change: the first list plus the test's later ones.
      links.currentInterfaces = [this, interfaces](const HVXLink& udp) {
        // The family is told by object identity: the fake UDP sub-link is the IPv4 one, and a
        // different link passed here is treated as IPv6.
        const bool ipv6 = &udp != subLinks_.udp.get();
        HVXInterfaceAddressList list;
        std::vector<sockaddr_storage> all = interfaces;
        // Read through the fixture at call time, so an address that a test adds after the link was
        // made shows up in the next query. The list used when opening sockets does not change.
        all.insert(all.end(), laterInterfaces_.begin(), laterInterfaces_.end());
        for (const sockaddr_storage& address : all) {
          if ((address.ss_family == AF_INET6) != ipv6) continue;
          if (auto entry = nexnatInterface(address)) list.push_back(entry);
        }
        return std::optional<HVXInterfaceAddressList>(list);
      };
      return links;
    };
    link_ = NexnatGlobalLink::create(std::nullopt, kNexnatLinkID, maker);
    globalLinkOnTransport([&] {
      link_->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{0})},
                               {HVXGlobalLinkOptionForceRelayKey, hvx::Value(forceRelay)}});
    });
  }

  // The engine is run after the call so that work the discovery queued has finished when the test
  // looks at candidates and probes.
  void discover(int64_t transport) {
    globalLinkOnTransport([&] { link_->_startNexnatDiscovery(transport); });
    engine_.runReady();
  }

  // The probes sent so far: their bytes, each to the server.
  std::vector<std::vector<uint8_t>> probes() const {
    std::vector<std::vector<uint8_t>> found;
    for (const auto& bytes : subLinks_.udp->sent) {
      // A request is 16 bytes long and holds its type in the first four, high byte first, so type
      // 1 shows in byte 3. Other traffic on the same sub-link is filtered out by this test.
      if (bytes.size() == 16 && bytes[3] == 1) found.push_back(bytes);
    }
    return found;
  }

  // The server's answer to `probe`, from `external`.
  void answer(const std::vector<uint8_t>& probe, const sockaddr_storage& external) {
    // The first eight bytes are the type and the nonce. Copying them keeps the probe's nonce, by
    // which the link finds the request; then just the type is changed from 1 to 2.
    std::vector<uint8_t> bytes(probe.begin(), probe.begin() + 8);
    bytes[3] = 2;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&external);
    const auto* address = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    const auto* port = reinterpret_cast<const uint8_t*>(&sin->sin_port);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(~address[i]));
    for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<uint8_t>(~port[i]));
    // Two filler bytes bring 8 + 4 + 2 up to the fixed 16; a shorter message would be refused by
    // the reader.
    bytes.insert(bytes.end(), {0, 0});
    const sockaddr_storage local = v4("10.0.0.2", 5000);
    auto packet = globalLinkPacket(bytes, 15, &local);
    globalLinkOnTransport([&] { link_->_processNexnatResponse(packet.get()); });
    engine_.runReady();
  }

  size_t candidatesOfType(uint64_t type) const {
    size_t count = 0;
    for (const auto& candidate : link_->localCandidates()) count += candidate->type() == type ? 1 : 0;
    return count;
  }

  hvx::test::TemporaryRoot root_{"hvx-nexnat"};
  platform::TestEngine engine_;
  GlobalLinkFakeSubLinks subLinks_;
  std::shared_ptr<NexnatGlobalLink> link_;
  // Addresses that appear after the link was started. They reach the link through its query for
  // current interfaces and not through the opening of its sockets.
  std::vector<sockaddr_storage> laterInterfaces_;
};

// The server is given as address and port in one string, the time-out in seconds. With 3 s and one
// probe a second, a test can see a resend before the time-out.
const hvx::ValueDictionary kNexnatBag{{"lx-nexnat-main0", std::string("198.51.100.7:16384")},
                                      {"lx-p2p-nat-type-timeout", int64_t{3}}};

}  // namespace

// The probe's 16 bytes both ways, and the lengths a reader refuses.
TEST(HVXNexnatMessageTest, ProbesAndAnswersHaveTheirFixedSixteenBytes) {
  const sockaddr_storage local = v4("192.168.1.20", 500);
  HVXNexnatMessage request(HVXNexnatMessage::kTypeRequest, sa(local));
  EXPECT_EQ(request.nonce() & 0x80000000u, 0u) << "the nonce's top bit is clear";
  request.setNonce(258);
  uint8_t bytes[16];
  size_t length = 0;
  ASSERT_TRUE(request.writeOutputLength(bytes, &length));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length),
            (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 1, 2, 0xC0, 0xA8, 0x01, 0x14, 0x01, 0xF4, 0, 0}));
  EXPECT_FALSE(request.writeOutputLength(nullptr, &length));
  EXPECT_FALSE(request.writeOutputLength(bytes, nullptr));

  const std::vector<uint8_t> answer{0, 0, 0, 2, 0, 0, 1, 2, 0xFE, 0xFE, 0xFE, 0xFD, 0xFE, 0x0B, 0x5A, 0xA5};
  HVXNexnatMessage read(HVXNexnatMessage::kTypeResponse, nullptr);
  ASSERT_TRUE(read.readInputLength(answer.data(), answer.size()));
  EXPECT_EQ(read.type(), 2u);
  EXPECT_EQ(read.nonce(), 258u);
  EXPECT_TRUE(HVXSockAddrIsEqual(read.external(), sa(v4("1.1.1.2", 500))));
  for (const size_t size : {size_t{15}, size_t{17}}) {
    std::vector<uint8_t> wrong(answer);
    // Resizing cuts off the last byte or appends a zero and leaves the rest as it was in the
    // accepted answer, so the refusal can come only from the length.
    wrong.resize(size);
    EXPECT_FALSE(read.readInputLength(wrong.data(), wrong.size())) << size;
  }
}

// Over a UDP relay every usable address becomes a host candidate and each IPv4 one is probed
// once a second; the answer makes its server-reflexive candidate and ends discovery.
TEST_F(GlobalLinkNexnatTest, EachIPv4AddressIsProbedUntilItsAnswerMakesAServerReflexiveCandidate) {
  writeBag(kNexnatBag);
  makeLink({v4("10.0.0.2", 5000), v4("169.254.9.9", 5000), v6("2001:db8::2", 5000)});
  ASSERT_FALSE(link_->interfaceAddresses().empty());
  discover(kHVXStunTransportUDPRelay);
  EXPECT_EQ(candidatesOfType(HVXStunCandidate::kTypeHost), 2u) << "IPv4 and IPv6; none link-local";
  ASSERT_EQ(probes().size(), 1u) << "only the IPv4 address is probed";
  const std::vector<uint8_t> probe = probes()[0];
  // Bytes 8 to 13 of a request hold the local address and port uninverted: 5000 is 0x1388.
  EXPECT_EQ(std::vector<uint8_t>(probe.begin() + 8, probe.begin() + 14),
            (std::vector<uint8_t>{10, 0, 0, 2, 0x13, 0x88}));
  EXPECT_TRUE(HVXSockAddrIsEqual(sa(subLinks_.udp->sentRemote.back()), sa(v4("198.51.100.7", 16384))));
  EXPECT_FALSE(link_->nexnatDiscoveryDone());
  engine_.advance(1);
  EXPECT_EQ(probes().size(), 2u) << "resent a second later";

  // This answers the first probe although a second has been sent since; one answer is enough to
  // end discovery for the address.
  answer(probe, v4("203.0.113.9", 61000));
  EXPECT_TRUE(link_->nexnatDiscoveryDone());
  ASSERT_EQ(candidatesOfType(HVXStunCandidate::kTypeServerReflexive), 1u);
  for (const auto& candidate : link_->localCandidates()) {
    if (candidate->type() != HVXStunCandidate::kTypeServerReflexive) continue;
    EXPECT_TRUE(HVXSockAddrIsEqual(candidate->external(), sa(v4("203.0.113.9", 61000))));
  }
  // Three seconds would allow three more resends, so an unchanged count shows that the timer no
  // longer sends.
  engine_.advance(3);
  EXPECT_EQ(probes().size(), 2u) << "an answered probe is not sent again";
}

// What discovery does when it cannot or need not probe.
TEST_F(GlobalLinkNexnatTest, DiscoveryWithoutProbesEndsAtOnce) {
  // Each row changes one condition and states the host candidates, the probes and whether
  // discovery counts as done. A forced relay is the one row that gathers no host and is not marked
  // done. Port 65536 is one above the largest 16-bit value, and 61 s lies just above the
  // one-minute limit.
  struct Row {
    const char* name;
    hvx::ValueDictionary bag;
    bool forceRelay;
    int64_t transport;
    size_t hosts;
    size_t probesSent;
    bool done;
  } rows[] = {
      {"relay forced", kNexnatBag, true, kHVXStunTransportUDPRelay, 0, 0, false},
      {"over the TCP relay", kNexnatBag, false, kHVXStunTransportTCPRelay, 1, 0, true},
      {"no server setting", {{"lx-p2p-nat-type-timeout", int64_t{3}}}, false, kHVXStunTransportUDPRelay, 1, 0, true},
      {"a server without a port", {{"lx-nexnat-main0", std::string("198.51.100.7:65536")}}, false,
       kHVXStunTransportUDPRelay, 1, 0, true},
      {"no time-out: the probe times out unsent", {{"lx-nexnat-main0", std::string("198.51.100.7:16384")}}, false,
       kHVXStunTransportUDPRelay, 1, 0, true},
      // A bag cannot keep the probes going: a time-out above a minute, or not finite, counts as none.
      {"a time-out of a year", {{"lx-nexnat-main0", std::string("198.51.100.7:16384")},
                                {"lx-p2p-nat-type-timeout", int64_t{31536000}}},
       false, kHVXStunTransportUDPRelay, 1, 0, true},
      {"a time-out of 61 s", {{"lx-nexnat-main0", std::string("198.51.100.7:16384")},
                              {"lx-p2p-nat-type-timeout", 61.0}},
       false, kHVXStunTransportUDPRelay, 1, 0, true},
      {"an endless time-out", {{"lx-nexnat-main0", std::string("198.51.100.7:16384")},
                               {"lx-p2p-nat-type-timeout", std::numeric_limits<double>::infinity()}},
       false, kHVXStunTransportUDPRelay, 1, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The bag is a shared instance, so it is dropped before the row's settings are written;
    // otherwise settings of the row before could still be in force.
    hvx::Instances::resetForTesting();
    // The fake sub-links last for the whole test, and datagrams recorded for an earlier row would
    // be counted again.
    subLinks_.udp->sent.clear();
    writeBag(row.bag);
    makeLink({v4("10.0.0.2", 5000)}, row.forceRelay);
    discover(row.transport);
    EXPECT_EQ(candidatesOfType(HVXStunCandidate::kTypeHost), row.hosts);
    EXPECT_EQ(probes().size(), row.probesSent);
    EXPECT_EQ(link_->nexnatDiscoveryDone(), row.done);
    // Two seconds is longer than the resend interval, so a probe that was merely delayed would
    // show up here.
    engine_.advance(2);
    EXPECT_EQ(probes().size(), row.probesSent);
    // The next row replaces the link, and the teardown reaches just the last one, so each link is
    // ended in its own row.
    globalLinkOnTransport([&] { link_->invalidate(); });
  }
}

// A probe that timed out while another was pending is still answered late: the external address
// is recorded.
TEST_F(GlobalLinkNexnatTest, ALateAnswerIsStillRecorded) {
  writeBag(kNexnatBag);
  makeLink({v4("10.0.0.2", 5000)});
  discover(kHVXStunTransportUDPRelay);
  ASSERT_EQ(probes().size(), 1u);
  const std::vector<uint8_t> first = probes()[0];
  // The single probe went out at 0 s and the bag's time-out is 3 s, so discovery is already over
  // when the answer comes.
  engine_.advance(3);
  EXPECT_TRUE(link_->nexnatDiscoveryDone()) << "timed out";
  // The timed-out probe's nonce must still be known to the link, or this answer would have no
  // local address to give a candidate for.
  answer(first, v4("203.0.113.9", 61000));
  EXPECT_EQ(candidatesOfType(HVXStunCandidate::kTypeServerReflexive), 1u);
}

// An IPv4 address that appears later becomes a host candidate and is probed, unless the relay is
// forced: then it gets the host candidate only.
TEST_F(GlobalLinkNexnatTest, ANewIPv4AddressIsProbedUnlessTheRelayIsForced) {
  const struct {
    const char* name;
    bool forceRelay;
    size_t probesSent;
  } rows[] = {{"relay not forced", false, 1}, {"relay forced", true, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hvx::Instances::resetForTesting();
    subLinks_.udp->sent.clear();
    laterInterfaces_.clear();
    writeBag(kNexnatBag);
    makeLink({v4("10.0.0.2", 5000)}, row.forceRelay);
    // No discovery is started in this test. Marking it done puts the link in the state after the
    // first round, so a probe seen below comes from the address change.
    link_->setNexnatDiscoveryDoneForTesting(true);
    laterInterfaces_.push_back(v4("10.0.0.8", 5000));
    // The second argument says that no IPv6 address changed, which leaves the IPv4 socket's list
    // as the one of interest.
    globalLinkOnTransport([&] { link_->handleNetworkAddressChangesHasIPv6AddressChange(true, false); });
    engine_.runReady();
    bool hasHost = false;
    for (const auto& candidate : link_->localCandidates()) {
      hasHost |= candidate->type() == HVXStunCandidate::kTypeHost &&
                 HVXSockAddrIsEqual(candidate->address(), sa(v4("10.0.0.8", 5000)));
    }
    EXPECT_TRUE(hasHost);
    EXPECT_EQ(probes().size(), row.probesSent);
    globalLinkOnTransport([&] { link_->invalidate(); });
  }
}
