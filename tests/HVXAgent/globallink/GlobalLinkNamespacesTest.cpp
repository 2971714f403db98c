/*
 * Joins two network namespaces by a veth pair and checks that a session begun through a relay
 * moves to a direct pair between the two ends. One test runs a link inside each namespace child on
 * virtual time and inspects it directly; the other starts a host program in each child and reads
 * the lines it prints. In both, the first child starts hvx-relayd and makes the session before it
 * sends the session line to the second, which therefore never connects too early. After that the
 * children keep in step by messages on one channel, so each send needs its matching receive on the
 * other side. Each child gathers its failures as text, and the test body judges them once runBoth
 * has returned.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "HVXAgent/entry/GlobalLinkSubLinksAdapter.h"
#include "HVXAgent/globallink/connectiondata/StunConnectionDataController.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/RelayServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::globallink_test::globalLinkOnTransport;
using hvx::test::NamespaceChildChecks;
using hvx::test::receiveFromPeerChild;
using hvx::test::sendToPeerChild;
using hvx::test::VethNamespacePair;

// One id serves three uses that must agree: it names the link on both sides, the session asked of
// the relay, and the entry whose counters are read back.
constexpr const char* kNamespacesLinkSessionID = "7C8D9EA0-2B3C-4D5E-8F60-718293A4B5C6";

// Private addresses on the veth pair, so that the links' private-address rules apply for real.
hvx::test::VethPairAddresses namespacesLinkAddresses() {
  hvx::test::VethPairAddresses addresses;
  addresses.firstIPv4 = "10.77.0.1";
  addresses.secondIPv4 = "10.77.0.2";
  return addresses;
}

// Writes two lower-case digits for each byte, so {0x0a, 0xff} gives "0aff". The leading zero
// matters because the reader cuts the text into pairs, and the absence of spaces keeps the value
// one field of the session line.
std::string namespacesLinkHex(const hvx::Data& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

// The inverse of namespacesLinkHex: "0aff" is read at 0 and 2 and gives 0x0a and 0xff. A lone last
// digit is left out, while a pair that does not start as a number makes std::stoi throw.
hvx::Data namespacesLinkBytes(const std::string& hex) {
  hvx::Data bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  return bytes;
}

// A null or non-IPv4 address gives an empty text, which equals neither veth address, so a
// comparison with one fails instead of crashing.
std::string namespacesLinkAddressText(const sockaddr* address) {
  if (!address || address->sa_family != AF_INET) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  return text;
}

class NamespacesLinkDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    // The bytes are copied out, so the comparison made later does not depend on the packet buffer
    // still being there.
    received.emplace_back(packet->data, packet->data + packet->length);
    return true;
  }
  std::vector<std::vector<uint8_t>> received;
};

// The daemon's connection-data controller, noting each delivery status the link moves to.
class NamespacesRecordingConnectionData : public ::HVXStunConnectionDataController {
 public:
  std::optional<hvx::Data> dataFromCandidatesToken(const std::vector<std::shared_ptr<HVXStunCandidate>>& candidates,
                                                   const std::optional<std::string>& token) override {
    return real_->dataFromCandidatesToken(candidates, token);
  }
  std::optional<std::vector<std::shared_ptr<HVXStunCandidate>>> candidatesFromDataToken(
      const hvx::Data& data, const std::optional<std::string>& token) override {
    return real_->candidatesFromDataToken(data, token);
  }
  uint64_t deliveryStatus(const std::optional<std::string>& token) const override {
    return real_->deliveryStatus(token);
  }
  void setDeliveryStatusStatus(const std::optional<std::string>& token, uint64_t status) override {
    // Only changes are noted: 1, 1, 2 after the initial 0 leaves {0, 1, 2}, while a step back from
    // 2 to 1 would add another entry. The list does not tell tokens apart; it follows whichever
    // was set last.
    if (statuses.back() != status) statuses.push_back(status);
    real_->setDeliveryStatusStatus(token, status);
  }
  void removeData(const std::optional<std::string>& token) override { real_->removeData(token); }

  // Starts with 0, the status before anything is sent, which also keeps back() valid from the
  // first call on.
  std::vector<uint64_t> statuses{0};

 private:
  std::shared_ptr<hvx::globallink::HVXStunConnectionDataController> real_ =
      hvx::globallink::HVXStunConnectionDataController::create();
};

// One session link in a namespace child: its veth end listed as the Wi-Fi interface with its
// private address, the test engine's clock, and the relay session handed over by the peer.
class NamespacesLinkSide {
 public:
  // The members are built before this body runs, so the engine exists by the time the interface,
  // the Wi-Fi entry and the instances are set up. Construct it inside the namespace child: the
  // index lookup sees only the interfaces of the current namespace.
  NamespacesLinkSide(const char* interfaceName, const std::string& address) : address_(address) {
    provider_->addInterface({.name = "wlan0", .index = if_nametoindex(interfaceName), .functionalType = 3});
    provider_->addAddress("wlan0", address, "255.255.255.0");
    hvx::ValueDictionary entity;
    entity.set(std::string(platform::kNetworkBSSIDKey), hvx::Value(hvx::Data{2, 0, 0, 0, 0, 1}));
    store_->setValue(platform::networkInterfaceStateKey("wlan0", platform::kNetworkEntityWiFi),
                     hvx::Value(std::move(entity)));
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider_);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store_);
    hvx::Instances::installForTesting<::HVXStunConnectionDataController>(controller_);
  }
  // The link is invalidated first, on the transport thread, while the installed instances are
  // still in place; only then are they reset. The link is null when connect gave up before
  // creating it.
  ~NamespacesLinkSide() {
    globalLinkOnTransport([&] {
      if (link) link->invalidate();
    });
    hvx::Instances::resetForTesting();
  }

  // Connects through the relay at `relayAddress`:`relayPort` with the session `line` carries.
  bool connect(bool isInitiator, const std::string& relayAddress, const std::string& line) {
    std::istringstream fields(line);
    std::string id, token, key;
    uint64_t port = 0;
    // Fields are split at white space, so "S 0aff 01 5000" gives the id S, a token of two bytes, a
    // key of one byte and port 5000. A missing field or a port that is no number returns false
    // before any link exists.
    if (!(fields >> id >> token >> key >> port)) return false;
    in_addr relay{};
    if (inet_pton(AF_INET, relayAddress.c_str(), &relay) != 1) return false;
    const auto* relayBytes = reinterpret_cast<const uint8_t*>(&relay.s_addr);
    link = hvx::globallink::HVXGlobalLink::create(std::nullopt, kNamespacesLinkSessionID,
                                                  hvx::entry::makeGlobalLinkSubLinks);
    if (!link) return false;
    link->setDelegate(delegate);
    hvx::ValueDictionary info{{"U", hvx::Value(std::string(isInitiator ? "allocation-A" : "allocation-B"))},
                              {"txsi", hvx::Value(id)},
                              {"txst", hvx::Value(namespacesLinkBytes(token))},
                              {"txsk", hvx::Value(namespacesLinkBytes(key))},
                              {"txp", hvx::Value(port)},
                              {"txip", hvx::Value(hvx::Data(relayBytes, relayBytes + 4))},
                              {"txpv", hvx::Value(uint64_t{1})},
                              {"IsInitiator", hvx::Value(isInitiator)}};
    // Start and connect go in one block, in this order, so no other work on the transport thread
    // comes between them.
    globalLinkOnTransport([&] {
      link->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{0})},
                              {HVXGlobalLinkOptionPreferredAddressFamilyKey, hvx::Value(uint64_t{1})}});
      link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(
          {info, {}}, nullptr, nullptr, [](const std::optional<HVXError>&) {});
    });
    // True means only that the connection was asked for. Whether it came up is for the caller to
    // find out with runUntil and connected().
    return true;
  }

  // Runs the link on the relay's and the peer's real datagrams while virtual time moves on in
  // 0.1-s steps (so that resends come due);
  // at most `virtualSeconds`.
  template <typename Done>
  bool runUntil(Done done, double virtualSeconds) {
    // Each step first gives the engine a chance to meet the condition and only then moves the
    // clock. The bound is inclusive, so 0.2 gives three steps, at 0, 0.1 and 0.2; the last return
    // looks once more, as the final advance may have met the condition.
    for (double passed = 0; passed <= virtualSeconds; passed += 0.1) {
      if (engine_.runUntil(done, 0.1)) return true;
      engine_.advance(0.1);
    }
    return done();
  }

  // Needs a link, so call it only after connect returned true. The test for an empty list has to
  // come before front(), and the link's own state is not enough: its first pair, the relay one,
  // must be connected too.
  bool connected() const {
    return link->state() == HVXLinkStateConnected && !link->candidatePairs().empty() &&
           link->candidatePairs().front().second->state() == HVXStunCandidatePair::kStateConnected;
  }
  // The default pair when it is a direct one, else null.
  std::shared_ptr<HVXStunCandidatePair> directDefault() const {
    // Both conditions are needed: before the switch the active pair is the relay one, and a direct
    // pair can be listed without being active.
    for (const auto& [token, pair] : link->candidatePairs()) {
      if (!pair->isRelayStunCandidatePair() && pair->isActive()) return pair;
    }
    return nullptr;
  }

  // Sends on the transport thread and returns the result after the block has run. The result
  // starts as an error, so a block that never set it could not pass for a successful send.
  HVXLinkSendResult send(const std::vector<uint8_t>& payload) {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kHVXGlobalLinkReceiveHeadroom);
    std::memcpy(packet->data, payload.data(), payload.size());
    // Copying the payload leaves the packet's length alone, so it is set here to the number of
    // bytes copied.
    packet->length = static_cast<int64_t>(payload.size());
    HVXLinkSendResult result = HVXLinkSendResultUnknownError;
    globalLinkOnTransport([&] { result = link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, std::nullopt); });
    return result;
  }

  // What a direct default pair must look like: from this side's private address to the peer's.
  std::string checkDirectPair(const std::string& peerAddress) const {
    // Each mismatch adds its own phrase, so one run reports them all; an empty text means that the
    // pair is as expected.
    const std::shared_ptr<HVXStunCandidatePair> pair = directDefault();
    if (!pair) return "no direct default pair";
    std::string failures;
    if (namespacesLinkAddressText(pair->local()->address()) != address_) failures += "local is not the veth address; ";
    if (namespacesLinkAddressText(pair->remote()->external()) != peerAddress) failures += "remote is not the peer's; ";
    // Asked separately because finding an active direct pair does not show that the relay pair,
    // first in the list, has stopped being active.
    if (link->candidatePairs().front().second->isActive()) failures += "the relay pair is still the default; ";
    return failures;
  }

  // Declared first so that it is built before the link and destroyed after it; members are
  // destroyed in reverse order.
  platform::TestEngine engine_;
  std::shared_ptr<hvx::globallink::HVXGlobalLink> link;
  std::shared_ptr<NamespacesLinkDelegate> delegate = std::make_shared<NamespacesLinkDelegate>();
  // A reference to the live list, which grows while the engine runs, so a condition polled by
  // runUntil sees new statuses.
  const std::vector<uint64_t>& deliveryStatuses() const { return controller_->statuses; }

 private:
  std::string address_;
  std::shared_ptr<platform::FakeInterfaceProvider> provider_ = std::make_shared<platform::FakeInterfaceProvider>();
  std::shared_ptr<platform::StaticNetworkConfigurationStore> store_ =
      std::make_shared<platform::StaticNetworkConfigurationStore>();
  std::shared_ptr<NamespacesRecordingConnectionData> controller_ =
      std::make_shared<NamespacesRecordingConnectionData>();
};

// What the relay has forwarded for the session: channel data and data indications.
int64_t namespacesRelayForwarded(const hvx::test::RelayServerProcess& server, const std::string& session) {
  // Adds the two counters, so 3 channel-data messages and 2 indications give 5. If either is
  // missing the answer is -1, which no real sum can be and which fails the callers' "at least 1"
  // checks. The entry is kept in a local because the pointers below lead into it.
  const hvx::ValueDictionary entry = server.session(session);
  const hvx::Value* counters = entry.find("counters");
  int64_t forwarded = 0;
  for (const char* name : {"channelData", "indications"}) {
    const hvx::Value* value = counters && counters->dictionaryValue() ? counters->dictionaryValue()->find(name) : nullptr;
    if (!value || !value->int64Value()) return -1;
    forwarded += *value->int64Value();
  }
  return forwarded;
}

// Prepares what both children share before they are started: the addresses, a temporary root and
// the server bag file inside it.
class GlobalLinkNamespacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the needed rights the test fails with the reason; it is not skipped.
    const std::string reason = hvx::test::networkNamespacesUnavailableReason();
    ASSERT_EQ(reason, "") << "this test makes two network namespaces and a veth pair: it needs CAP_NET_ADMIN";
    ASSERT_TRUE(root_.ready());
    // Both children read this bag: hvx-relayd's NAT-discovery responder on the first veth address.
    const std::filesystem::path file = HVXServerBag::pathForBagType(0);
    std::filesystem::create_directories(file.parent_path());
    const hvx::ValueDictionary bag{{"lx-nexnat-main0", addresses_.firstIPv4 + ":16384"},
                                   {"lx-p2p-nat-type-timeout", int64_t{5}}};
    const hvx::Data encoded = *hvx::XmlPlistWriter::encode(hvx::Value(bag)).bytes;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the test body starts the children that read it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
  }

  const hvx::test::VethPairAddresses addresses_ = namespacesLinkAddresses();
  hvx::test::TemporaryRoot root_{"hvx-globallink-netns"};
};

}  // namespace

// hvx-relayd serves on the first veth address in the first namespace; a link in each namespace
// connects through it, the connection data crosses (delivery status 0, then 1, then 2), each
// side probes the responder and learns its own private address, the private-private pair
// across the veth is checked, and the initiator's nomination moves both defaults off the relay
// pair. Data then goes directly: the relay's channel-data counter, which the connection data
// raised, stays where it was.
TEST_F(GlobalLinkNamespacesTest, TheDirectPairAcrossTheVethReplacesTheRelayPair) {
  VethNamespacePair pair("globallink", addresses_);
  ASSERT_TRUE(pair.valid()) << pair.failure();
  const std::vector<uint8_t> direct{'d', 'i', 'r', 'e', 'c', 't'};
  // The whole course of one end, run in both children. Steps that the rest depends on return at
  // once when they fail; later checks only add to the failures, so one run shows as much as
  // possible. The server is null on the receiver's side and is used only in the initiator's
  // branch.
  const auto side = [&](bool isInitiator, int channel, const std::string& sessionLine,
                        const hvx::test::RelayServerProcess* server, NamespaceChildChecks& checks) {
    // Loaded before the link starts, because the responder's address for the discovery comes from
    // this bag.
    if (!checks.check(HVXServerBag::sharedInstance()->forceBagLoad(), "the server bag did not load")) return;
    const std::string own = isInitiator ? addresses_.firstIPv4 : addresses_.secondIPv4;
    const std::string peer = isInitiator ? addresses_.secondIPv4 : addresses_.firstIPv4;
    NamespacesLinkSide link(isInitiator ? VethNamespacePair::kFirstInterface : VethNamespacePair::kSecondInterface,
                            own);
    // Both ends are given the first address, not their own, since the relay listens there; the
    // second end reaches it across the veth.
    if (!checks.check(link.connect(isInitiator, addresses_.firstIPv4, sessionLine), "could not start the link")) return;
    if (!checks.check(link.runUntil([&] { return link.connected(); }, 10), "not connected through the relay")) return;
    checks.check(link.runUntil([&] { return link.link->nexnatDiscoveryDone(); }, 5), "discovery did not end");
    checks.check(link.link->nexnatCandidates().size() == 1 &&
                     namespacesLinkAddressText(link.link->nexnatCandidates().front()->external()) == own,
                 "the responder did not report the private address");
    checks.check(link.runUntil([&] { return link.directDefault() != nullptr; }, 10), "the direct pair never became default");
    // Waited for on its own, because the direct pair may become default before the last status has
    // arrived.
    checks.check(link.runUntil([&] { return link.deliveryStatuses().back() == 2; }, 2), "connection data not acknowledged");
    std::string statuses;
    // Each number brings its own leading space, so the message reads "delivery statuses: 0 1 2".
    for (uint64_t status : link.deliveryStatuses()) statuses += " " + std::to_string(status);
    // The whole list is compared, so a skipped status or a step back fails even when the last one
    // is 2.
    checks.check(link.deliveryStatuses() == std::vector<uint64_t>{0, 1, 2}, "delivery statuses:" + statuses);
    const std::string pairFailures = link.checkDirectPair(peer);
    checks.check(pairFailures.empty(), pairFailures);
    checks.check(link.link->remoteCandidates().size() == 1, "not exactly the peer's host candidate");
    // Both ends send before they receive, so neither blocks the other. Past this point both have
    // left the relay pair, which the counter reading below relies on.
    sendToPeerChild(channel, "direct");
    checks.check(receiveFromPeerChild(channel, 5000).value_or("") == "direct", "the peer did not reach its direct pair");
    if (isInitiator) {
      // Read after both ends have switched and before the payload is sent. It must be at least 1,
      // which shows that the counters do move for relayed traffic; otherwise an unchanged value
      // later would prove nothing.
      const int64_t relayed = namespacesRelayForwarded(*server, kNamespacesLinkSessionID);
      checks.check(relayed >= 1, "the connection data did not pass the relay: " + std::to_string(relayed));
      checks.check(link.send(direct) == HVXLinkSendResultSuccess, "the direct send failed");
      // The counters are read again only after the receiver has confirmed the packet. Read
      // earlier, they could look unchanged merely because the packet was still under way.
      checks.check(receiveFromPeerChild(channel, 5000).value_or("") == "received", "the peer got no direct packet");
      // Equality is the proof: 4 before and 4 after means the packet went around the relay, while
      // 5 would mean it was forwarded.
      checks.check(namespacesRelayForwarded(*server, kNamespacesLinkSessionID) == relayed,
                   "the data still passed the relay");
    } else {
      // The receiver has to keep its engine running here, as its link takes in datagrams only
      // while the engine is driven. It confirms even after a failed check, so the initiator is not
      // left to wait out its timeout.
      checks.check(link.runUntil([&] { return !link.delegate->received.empty(); }, 5) &&
                       link.delegate->received.back() == direct,
                   "no direct packet");
      sendToPeerChild(channel, "received");
    }
    // Neither side invalidates while the other may still be waiting on it. Every wait is short, so
    // that a failing child ends, stopping its hvx-relayd, well within the namespace child's 30 s.
    sendToPeerChild(channel, "end");
    // The answer is not looked at: the message or the end of the 5 s both let this side go on and
    // take its link down.
    receiveFromPeerChild(channel, 5000);
  };
  auto [first, second] = pair.runBoth(
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        // Lives in the first child's function, outside side(), so the relay and the responder
        // outlast the initiator's link and the final exchange.
        hvx::test::RelayServerProcess server(
            HVX_RELAYD, {"--address", addresses_.firstIPv4, "--nexnat-address", addresses_.firstIPv4});
        if (!checks.check(server.start(), "hvx-relayd did not start on the veth address")) return checks.failures();
        const std::optional<hvx::test::RelayServerProcess::Session> session =
            server.makeSession(kNamespacesLinkSessionID);
        if (!checks.check(session.has_value(), "no relay session")) return checks.failures();
        // Four fields parted by spaces, in the order connect reads them: id, token, key, UDP port.
        const std::string line = session->id + " " + namespacesLinkHex(session->token) + " " +
                                 namespacesLinkHex(session->key) + " " + std::to_string(server.ports().udp);
        sendToPeerChild(channel, line);
        side(true, channel, line, &server, checks);
        return checks.failures();
      },
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        // When the first child gives up before it has a session, no line comes and the receiver
        // reports that instead of starting a link.
        const std::optional<std::string> line = receiveFromPeerChild(channel);
        if (!checks.check(line.has_value(), "no relay session from the first namespace")) return checks.failures();
        // No server is passed: it belongs to the other child, so only the initiator can read the
        // relay's counters.
        side(false, channel, *line, nullptr, checks);
        return checks.failures();
      });
  EXPECT_TRUE(first.passed()) << "initiator with hvx-relayd: " << first.failure;
  EXPECT_TRUE(second.passed()) << "receiver: " << second.failure;
}

namespace {

// The host program's lines so far, in the order printed.
std::string namespacesHostEvents(const hvx::test::ChildProcess& host) {
  // Joins the lines with ", " for failure messages, for example "connected, status 1"; a host that
  // printed nothing gives an empty text.
  std::string events;
  for (const std::string& line : host.lines()) events += (events.empty() ? "" : ", ") + line;
  return events;
}

}  // namespace

// The same across the veth with each link in a process of its own (the namespace host program)
// on the production engine's real clock: each prints its relay connection, its delivery
// statuses 1 then 2, its direct pair from its own private address to the peer's, and the
// initiator's packet arrives at the receiver once the direct pair is the default.
TEST_F(GlobalLinkNamespacesTest, EachEndsHostProgramReportsTheDirectPairAndTheDelivery) {
  VethNamespacePair pair("globallinkhost", addresses_);
  ASSERT_TRUE(pair.valid()) << pair.failure();
  const std::string root = root_.path().string();
  // Runs the host program for one end and judges it by its output alone. The session line is split
  // only to pass its fields on, so the port stays text here and the host program turns it into a
  // number.
  const auto host = [&](bool isInitiator, int channel, const std::string& sessionLine,
                        NamespaceChildChecks& checks) {
    std::istringstream fields(sessionLine);
    std::string id, token, key, port;
    if (!checks.check(static_cast<bool>(fields >> id >> token >> key >> port), "a bad session line")) return;
    const std::string own = isInitiator ? addresses_.firstIPv4 : addresses_.secondIPv4;
    const std::string peer = isInitiator ? addresses_.secondIPv4 : addresses_.firstIPv4;
    // The order is fixed by the host program, which takes exactly nine arguments: root, interface,
    // own address, relay address, id, token, key, port and role. The root is the one SetUp wrote
    // the bag into, so the separate process reads the same bag.
    hvx::test::ChildProcess program(
        {HVX_GLOBALLINK_NAMESPACE_HOST, root,
         isInitiator ? VethNamespacePair::kFirstInterface : VethNamespacePair::kSecondInterface, own,
         addresses_.firstIPv4, id, token, key, port, isInitiator ? "initiator" : "receiver"},
        {});
    if (!checks.check(program.started(), "the host program did not start")) return;
    for (const std::string& line : {std::string("connected"), std::string("status 2"), "direct " + own + " " + peer,
                                    std::string(isInitiator ? "sent" : "received direct")}) {
      if (!checks.check(program.waitForLine(line), "no \"" + line + "\" in: " + namespacesHostEvents(program))) return;
    }
    std::vector<std::string> statuses;
    for (const std::string& line : program.lines()) {
      // rfind with position 0 matches only at the start of the line, so this picks out the status
      // lines.
      if (line.rfind("status ", 0) == 0) statuses.push_back(line);
    }
    // "status 1" is not waited for above but must be here: it is printed before "status 2", so it
    // is already among the lines. The starting status 0 is absent because the host prints only
    // changes.
    checks.check(statuses == std::vector<std::string>{"status 1", "status 2"},
                 "delivery statuses out of order: " + namespacesHostEvents(program));
    // The receiver's end is kept until the initiator has seen all of its own.
    sendToPeerChild(channel, "end");
    // Only the waiting counts; the text is dropped, and after 5 s this side goes on regardless.
    receiveFromPeerChild(channel, 5000);
  };
  auto [first, second] = pair.runBoth(
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        hvx::test::RelayServerProcess server(HVX_RELAYD, {"--address", addresses_.firstIPv4});
        if (!checks.check(server.start(), "hvx-relayd did not start on the veth address")) return checks.failures();
        const std::optional<hvx::test::RelayServerProcess::Session> session =
            server.makeSession(kNamespacesLinkSessionID);
        if (!checks.check(session.has_value(), "no relay session")) return checks.failures();
        const std::string line = session->id + " " + namespacesLinkHex(session->token) + " " +
                                 namespacesLinkHex(session->key) + " " + std::to_string(server.ports().udp);
        sendToPeerChild(channel, line);
        host(true, channel, line, checks);
        // Asked after the host run has ended and while the server still exists. Only "at least 1"
        // is checked, since the count is not compared before and after the payload here; a missing
        // counter, reported as -1, fails as well.
        checks.check(namespacesRelayForwarded(server, kNamespacesLinkSessionID) >= 1,
                     "the connection data did not pass the relay");
        return checks.failures();
      },
      [&](int channel) -> std::string {
        NamespaceChildChecks checks;
        const std::optional<std::string> line = receiveFromPeerChild(channel);
        if (!checks.check(line.has_value(), "no relay session from the first namespace")) return checks.failures();
        // Starts the second program only once the session line is in hand, so its relay and
        // session already exist.
        host(false, channel, *line, checks);
        return checks.failures();
      });
  EXPECT_TRUE(first.passed()) << "initiator with hvx-relayd: " << first.failure;
  EXPECT_TRUE(second.passed()) << "receiver: " << second.failure;
}
