/*
 * Runs relay sessions of a link from the session information to the release, with fake sub-links
 * in place of sockets and an engine whose clock the tests advance. A connect makes a candidate
 * pair and sends an allocbind; the tests read its transaction ID from the recorded bytes, build
 * the relay's signed answer around it and deliver that to the link's STUN entry point. Time-outs
 * are reached by advancing the clock, and results are read from the pair's state, the table of
 * outstanding requests and the recorded completion calls. Link calls that change state run on the
 * transport, and queued work has to be run before results are read.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"

namespace {

using SessionGlobalLink = hvx::globallink::HVXGlobalLink;
using hvx::globallink_test::globalLinkOnTransport;
using hvx::globallink_test::globalLinkPacket;
using hvx::globallink_test::GlobalLinkFakeSubLinks;
using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::globallink_test::v6;

constexpr const char* kRelaySessionLinkID = "3D2C1B0A-5F4E-4D6C-8B7A-69584736A5B4";
constexpr const char* kRelaySessionID = "A1B2C3D4-E5F6-4718-9A0B-1C2D3E4F5061";
// A second session ID is needed wherever a test wants another pair, because connecting again with
// the same ID adds none.
constexpr const char* kRelaySessionOtherID = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
// The same key goes into the session information and signs the built answers. The link verifies
// answers with the key it was given, so the two uses must stay equal.
const hvx::Data kRelaySessionKey(20, 0xB2);

std::shared_ptr<HVXInterfaceAddress> relaySessionInterface(const char* name, const sockaddr_storage& address,
                                                           bool cellular = false, bool ppp = false) {
  platform::InterfaceEntry entry;
  entry.name = name;
  // The point-to-point flag marks the ppp interface in the system's flags, while cellular is told
  // by the link's own flags below. The two are independent, so a test can build either kind alone.
  entry.flags = IFF_UP | (ppp ? IFF_POINTOPOINT : 0);
  entry.address = HVXSockAddrWrapper(sa(address));
  const uint8_t flags = cellular ? (HVXInterfaceAddressFlagCellular | HVXInterfaceAddressFlagExpensive) : 0;
  return HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(entry, flags, hvx::Data{2, 0, 0, 0, 0, 1});
}

// The session information of one relay allocation at 127.0.0.1:3478.
hvx::ValueDictionary relaySessionInfo(const char* sessionID = kRelaySessionID, bool initiator = true) {
  // A complete and valid set; tests for bad input remove or replace entries in a copy. The address
  // is four raw bytes, not text, and the port is a plain number in host order. The initiator flag
  // decides whether the 30 s release and the fallback to TCP and TLS come into play.
  return {{"U", hvx::Value(std::string("request-1"))},
          {"txsi", hvx::Value(std::string(sessionID))},
          {"txst", hvx::Value(hvx::Data(16, 0xA1))},
          {"txsk", hvx::Value(kRelaySessionKey)},
          {"txp", hvx::Value(uint64_t{3478})},
          {"txip", hvx::Value(hvx::Data{127, 0, 0, 1})},
          {"txpv", hvx::Value(uint64_t{1})},
          {"IsInitiator", hvx::Value(initiator)}};
}

// Every outcome a completion handler was given.
struct RelaySessionOutcomes {
  // An entry without a value is a call that reported success. The number of entries shows whether
  // a handler was called twice.
  std::vector<std::optional<HVXError>> calls;
  // Gives 0 both when the handler was not called and when it was called without an error, so tests
  // check the number of calls before they rely on 0.
  int64_t lastCode() const { return calls.empty() || !calls.back() ? 0 : calls.back()->code(); }
};

class RelaySessionDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer*,
                                                    const OptionalID&, const OptionalID&) override {
    return true;
  }
  void linkDidFailToConnectOverCloudCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                           const OptionalID&) override {
    ++failedToConnect;
  }
  int failedToConnect = 0;
};

// The request bytes' transaction ID and type.
struct RelaySessionSent {
  // Stays at -1 when the bytes cannot be parsed, which matches no message type, so a malformed
  // datagram fails a comparison of types instead of passing unnoticed.
  int64_t type = -1;
  std::array<uint8_t, 12> transactionID{};
};

// Parses with the same message class the link writes with, so the tests compare types and IDs and
// need no byte offsets of their own.
RelaySessionSent relaySessionRead(const std::vector<uint8_t>& bytes) {
  HVXStunMessage message(0);
  RelaySessionSent sent;
  if (!message.readInputLengthInternal(bytes.data(), static_cast<int32_t>(bytes.size()), false)) return sent;
  sent.type = message.type();
  if (message.transactionID()) sent.transactionID = *message.transactionID();
  return sent;
}

// A relay server's answer to `request`: `type`, the channel (0 none), signed with `key` (none
// unsigned), an ERROR-CODE when `errorCode` is set.
std::vector<uint8_t> relaySessionAnswer(const RelaySessionSent& request, int64_t type, uint16_t channel,
                                        const std::optional<hvx::Data>& key, int errorCode = 0) {
  HVXStunMessage message(type);
  HVXStunAttributeDictionary attributes;
  // Channel 0 leaves the attribute out, which suits answers that assign no channel, such as the
  // one to a release. The message then holds no channel number at all, not a zero.
  if (channel) attributes.emplace_back(HVXStunAttributeChannelNumberKey, int64_t{channel});
  attributes.emplace_back(HVXStunAttributeXORMappedAddressKey, HVXSockAddrWrapper(sa(v4("198.51.100.20", 40000))));
  if (key) attributes.emplace_back(HVXStunAttributeMessageIntegrityKey, *key);
  // The answer repeats the request's transaction ID; that is how the link finds the outstanding
  // request and, through it, the pair.
  const hvx::Data id(request.transactionID.begin(), request.transactionID.end());
  EXPECT_TRUE(message.setTransactionID(id));
  if (errorCode) {
    HVXStunAttribute error{};
    error.type = kHVXStunAttrErrorCode;
    // STUN splits an error code into hundreds and remainder: 486 becomes class 4 and number 86.
    error.value.errorCode.errorClass = errorCode / 100;
    error.value.errorCode.errorNumber = errorCode % 100;
    error.value.errorCode.len = 0;
    message.addAttribute(&error);
  }
  // The attributes come after the error code, the integrity last.
  EXPECT_TRUE(message.setTransactionIDAttributes(id, attributes));
  // The writer fills a buffer of 1500 bytes and reports the length it used. The rest is cut off,
  // since the receiver would otherwise get trailing zeros as part of the datagram.
  std::vector<uint8_t> bytes(1500);
  int32_t length = 0;
  EXPECT_TRUE(message.writeOutputLengthInternal(bytes, &length, false));
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

// Keeps every link it makes until the teardown, because tests that loop over rows create several
// on the same fake sub-links. Recorded datagrams and TCP connects therefore add up over the links
// of one test unless the test clears them.
class GlobalLinkRelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.advance(100);
    interfacesV4_ = {relaySessionInterface("en0", v4("10.0.0.2", 5000))};
  }
  void TearDown() override {
    globalLinkOnTransport([&] {
      for (auto& link : links_) link->invalidate();
    });
    hvx::Instances::resetForTesting();
  }

  HVXGlobalLinkSubLinkMaker maker() {
    return [this](const std::optional<std::string>& device, const std::string& cbuuid,
                  HVXGlobalLinkPacketLengthCallback framing) {
      HVXGlobalLinkSubLinks links = subLinks_.maker()(device, cbuuid, std::move(framing));
      links.openSocket = [this](HVXLink&, uint32_t ipVersion, uint16_t, bool, bool, const std::array<uint8_t, 16>&) {
        // Looked up through the fixture when a socket is opened, so the lists in force at that
        // moment count and not those at the time the link was made. Version 1 is IPv6.
        const HVXInterfaceAddressList& list = ipVersion == 1 ? interfacesV6_ : interfacesV4_;
        // An empty list is reported as no result at all, which is how a family without a usable
        // interface appears to the link.
        return list.empty() ? std::optional<HVXInterfaceAddressList>() : std::optional<HVXInterfaceAddressList>(list);
      };
      links.connectTCP = [this](HVXLink& tcp, uint32_t, sockaddr_storage*, uint16_t, const sockaddr* remote,
                                const std::array<uint8_t, 16>&) {
        // Records which sub-link was asked to connect and to which port, turned into host order.
        // The port lies at the same offset in IPv4 and IPv6 socket addresses, so reading it
        // through the IPv4 type works for both.
        tcpConnects.emplace_back(tcp.linkTypeString(), ntohs(reinterpret_cast<const sockaddr_in*>(remote)->sin_port));
        // The connect is reported as started although nothing is opened; the tests look only at
        // the choice of sub-link and port.
        return true;
      };
      return links;
    };
  }

  std::shared_ptr<SessionGlobalLink> makeLink(bool preferCellular = false) {
    auto link = SessionGlobalLink::create(std::nullopt, kRelaySessionLinkID, maker());
    link->setDelegate(delegate_);
    globalLinkOnTransport([&] {
      link->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{0})},
                              {HVXGlobalLinkOptionPreferCellularForCallSetupKey, hvx::Value(preferCellular)}});
    });
    // Kept for the teardown, which invalidates the link on the transport even if the test's own
    // pointer is already gone.
    links_.push_back(link);
    return link;
  }

  // Returns the record that the handler writes to. It is shared with the handler because an
  // outcome may come much later, for example after a time-out. Errors found at once are already in
  // it on return, since the engine's ready work has been run.
  std::shared_ptr<RelaySessionOutcomes> connect(const std::shared_ptr<SessionGlobalLink>& link,
                                                const hvx::ValueDictionary& info,
                                                std::shared_ptr<const HVXInterfaceAddress> interface = nullptr) {
    auto outcomes = std::make_shared<RelaySessionOutcomes>();
    globalLinkOnTransport([&] {
      link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(
          {info, {}}, std::move(interface), nullptr,
          [outcomes](const std::optional<HVXError>& error) { outcomes->calls.push_back(error); });
    });
    engine_.runReady();
    return outcomes;
  }

  // Hands `bytes` to the link as a datagram from the relay to the pair's local address.
  bool deliver(const std::shared_ptr<SessionGlobalLink>& link, const std::vector<uint8_t>& bytes) {
    // Takes the link's first pair, so at least one must exist, and with two pairs the datagram
    // still belongs to the first. The packet gets that pair's local address and the relay's
    // external address, which makes it look like traffic from that relay.
    const std::shared_ptr<HVXStunCandidatePair> pair = link->candidatePairs().front().second;
    sockaddr_storage local{};
    sockaddr_storage remote{};
    std::memcpy(&local, pair->local()->address(), sizeof local);
    std::memcpy(&remote, pair->remote()->external(), sizeof remote);
    auto packet = globalLinkPacket(bytes, 15, &local, &remote);
    bool handled = false;
    globalLinkOnTransport([&] {
      // The arrival time comes from the engine's clock, the same one that the tests advance, and
      // not from the system's.
      handled = link->_processStunPacketFromDeviceUniqueIDCbuuidArrivalTime(packet.get(), std::nullopt, std::nullopt,
                                                                           engine_.monotonicNow());
    });
    engine_.runReady();
    // The result is the link's own verdict. True means the message was consumed, not that it
    // changed something: an answer to an unknown transaction also gives true.
    return handled;
  }

  std::vector<RelaySessionSent> sentOver(const std::shared_ptr<hvx::globallink_test::GlobalLinkFakeSubLink>& sub) const {
    std::vector<RelaySessionSent> sent;
    for (const auto& bytes : sub->sent) sent.push_back(relaySessionRead(bytes));
    return sent;
  }
  // The relay requests over a sub-link, leaving out the control commands' indications.
  std::vector<RelaySessionSent> requestsOver(
      const std::shared_ptr<hvx::globallink_test::GlobalLinkFakeSubLink>& sub) const {
    std::vector<RelaySessionSent> sent;
    for (const RelaySessionSent& message : sentOver(sub)) {
      // 0x0016 and 0x0017 are the send and data indications. Control messages travel in them once
      // a pair is bound, and they would upset a count of allocbinds and releases.
      if (message.type != 0x0016 && message.type != 0x0017) sent.push_back(message);
    }
    return sent;
  }
  uint64_t pairState(const std::shared_ptr<SessionGlobalLink>& link) const {
    return link->candidatePairs().front().second->state();
  }

  platform::TestEngine engine_;
  GlobalLinkFakeSubLinks subLinks_;
  HVXInterfaceAddressList interfacesV4_;
  HVXInterfaceAddressList interfacesV6_;
  // Sub-link type and remote port of every TCP connect asked for, in the order of the calls.
  std::vector<std::pair<std::string, uint16_t>> tcpConnects;
  std::shared_ptr<RelaySessionDelegate> delegate_ = std::make_shared<RelaySessionDelegate>();
  std::vector<std::shared_ptr<SessionGlobalLink>> links_;
};

}  // namespace

// Each missing key is reported with its code; with several missing, the last check's code. The
// handler hears exactly once and the link makes no pair.
TEST_F(GlobalLinkRelaySessionTest, BadSessionInformationCompletesOnceWithTheLastFailingCheck) {
  // The rows with several faults show that the order of the checks decides, not the size of the
  // code. Without request ID and session ID, 12 is found first and 1 replaces it. Without token
  // and port and with version 0, the codes 2 and 5 give way to 13.
  struct Row {
    const char* name;
    std::vector<const char*> removed;
    std::vector<std::pair<const char*, hvx::Value>> replaced;
    int64_t code;
  } rows[] = {
      {"no request ID", {"U"}, {}, 12},
      {"no session ID", {"txsi"}, {}, 1},
      {"no request ID nor session ID", {"U", "txsi"}, {}, 1},
      {"no token", {"txst"}, {}, 2},
      {"no key", {"txsk"}, {}, 3},
      {"no address", {"txip"}, {}, 4},
      {"a 3-byte address", {}, {{"txip", hvx::Value(hvx::Data{127, 0, 0})}}, 4},
      {"port 0", {}, {{"txp", hvx::Value(uint64_t{0})}}, 5},
      {"no port", {"txp"}, {}, 5},
      {"version 0x100", {}, {{"txpv", hvx::Value(uint64_t{0x100})}}, 13},
      {"no token, no port, version 0", {"txst", "txp"}, {{"txpv", hvx::Value(uint64_t{0})}}, 13},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto link = makeLink();
    hvx::ValueDictionary info = relaySessionInfo();
    // Entries are removed first and replaced afterwards, each on a fresh copy, so a row's change
    // does not reach the next one.
    for (const char* key : row.removed) info.erase(key);
    for (const auto& [key, value] : row.replaced) info.set(key, value);
    auto outcomes = connect(link, info);
    ASSERT_EQ(outcomes->calls.size(), 1u);
    ASSERT_TRUE(outcomes->calls[0]);
    EXPECT_EQ(outcomes->calls[0]->domain(), "GlobalLink");
    EXPECT_EQ(outcomes->calls[0]->code(), row.code);
    EXPECT_EQ(outcomes->calls[0]->localizedDescription(), "Invalid session info");
    EXPECT_TRUE(link->candidatePairs().empty());
    // A refused session must leave the link as it was before, able to take a later connect.
    EXPECT_EQ(link->state(), HVXLinkStateNotReady);
  }
}

// With both lists empty neither socket yields an interface, so the session information passes its
// checks and the connect fails at the choice of the local address.
TEST_F(GlobalLinkRelaySessionTest, NoUsableInterfaceIsErrorSix) {
  interfacesV4_.clear();
  auto link = makeLink();
  auto outcomes = connect(link, relaySessionInfo());
  ASSERT_EQ(outcomes->calls.size(), 1u);
  EXPECT_EQ(outcomes->lastCode(), 6);
  EXPECT_EQ(outcomes->calls[0]->localizedDescription(), "No local interface available");
}

// A TCP or TLS relay is reached at its own port only when "link-protocol" names its transport;
// otherwise at 80 or 443.
TEST_F(GlobalLinkRelaySessionTest, TcpAndTlsRelaysUseTheGivenPortOnlyWhenLinkProtocolNamesThem) {
  struct Row {
    const char* name;
    std::optional<int64_t> linkProtocol;
    std::vector<std::optional<int64_t>> earlier;  // earlier sessions' "link-protocol", each failed to bind
    const char* subLink;
    uint16_t port;
  } rows[] = {
      {"link-protocol 3", 3, {}, "tcp", 3478},
      {"link-protocol 4", 4, {}, "tcpSSL", 3478},
      {"TCP chosen after a failed UDP relay", std::nullopt, {std::nullopt}, "tcp", 80},
      {"TLS chosen after failed UDP and TCP relays", std::nullopt, {std::nullopt, 3}, "tcpSSL", 443},
  };
  // The IDs differ from each other and from the session under test. A repeated ID would add no
  // pair, and the state set below would land on an older one.
  const char* earlierIDs[] = {kRelaySessionOtherID, "11111111-2222-4333-8444-555555555555"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto link = makeLink();
    for (size_t i = 0; i < row.earlier.size(); ++i) {
      // The sessions are those of a receiver, because an initiator stays with UDP before
      // acceptance whatever became of the earlier pairs.
      hvx::ValueDictionary earlier = relaySessionInfo(earlierIDs[i], false);
      if (row.earlier[i]) earlier.set("link-protocol", hvx::Value(*row.earlier[i]));
      connect(link, earlier);
      // The newest pair is marked failed directly, which saves waiting out its allocbind. The last
      // row fails a UDP pair and then a TCP one forced by protocol 3, so that TLS is what remains.
      link->candidatePairs().back().second->setState(HVXStunCandidatePair::kStateFailed);
    }
    // An earlier session forced to TCP has made a connect of its own, which must not count for the
    // session under test.
    tcpConnects.clear();
    hvx::ValueDictionary info = relaySessionInfo(kRelaySessionID, false);
    if (row.linkProtocol) info.set("link-protocol", hvx::Value(*row.linkProtocol));
    connect(link, info);
    ASSERT_EQ(tcpConnects.size(), 1u);
    EXPECT_EQ(tcpConnects[0].first, row.subLink);
    EXPECT_EQ(tcpConnects[0].second, row.port);
  }
}

// Over UDP an allocbind goes out at once and every second with one transaction ID; the first
// resend attempt more than 10 s after the first send fails the pair with error 7 and leaves the
// request table empty.
TEST_F(GlobalLinkRelaySessionTest, AllocbindIsResentEverySecondAndTimesOutWithErrorSeven) {
  auto link = makeLink();
  auto outcomes = connect(link, relaySessionInfo());
  EXPECT_EQ(link->state(), HVXLinkStateConnecting);
  ASSERT_EQ(subLinks_.udp->sent.size(), 1u);
  const RelaySessionSent first = relaySessionRead(subLinks_.udp->sent[0]);
  EXPECT_EQ(first.type, 0x0EE0);
  EXPECT_EQ(pairState(link), HVXStunCandidatePair::kStateInProgress);
  // The first send is at 0 s and the resends at 1 to 10 s, which makes 11 datagrams. At 10 s
  // exactly the limit is not yet passed, so that attempt still sends; the one at 11 s is the first
  // beyond it.
  for (int second = 1; second <= 10; ++second) engine_.advance(1);
  const std::vector<RelaySessionSent> sent = sentOver(subLinks_.udp);
  ASSERT_EQ(sent.size(), 11u);
  // One ID for all resends means that an answer to any of them completes the request.
  for (const RelaySessionSent& each : sent) EXPECT_EQ(each.transactionID, first.transactionID);
  EXPECT_TRUE(outcomes->calls.empty());
  // Eleven datagrams make a single entry in the table, since the entry goes by transaction ID.
  EXPECT_EQ(link->outstandingStunRequestCount(), 1u);

  engine_.advance(1);
  EXPECT_EQ(subLinks_.udp->sent.size(), 11u) << "the timed-out attempt sends nothing";
  ASSERT_EQ(outcomes->calls.size(), 1u);
  EXPECT_EQ(outcomes->lastCode(), 7);
  EXPECT_EQ(outcomes->calls[0]->localizedDescription(), "Allocbind timed out.");
  EXPECT_EQ(pairState(link), HVXStunCandidatePair::kStateFailed);
  EXPECT_EQ(link->outstandingStunRequestCount(), 0u);
  // Further time shows that the resend timer has stopped with the failure and that the handler is
  // not called again.
  engine_.advance(5);
  EXPECT_EQ(subLinks_.udp->sent.size(), 11u);
  EXPECT_EQ(outcomes->calls.size(), 1u);
}

// An error response ends nothing: the request is resent until a success response, which
// makes the pair the default and stops the resends.
TEST_F(GlobalLinkRelaySessionTest, AnErrorResponseKeepsResendingUntilASuccessMakesThePairTheDefault) {
  auto link = makeLink();
  connect(link, relaySessionInfo());
  const RelaySessionSent request = relaySessionRead(subLinks_.udp->sent[0]);
  // The error answer is unsigned and is accepted all the same. It takes the request out of the
  // table but leaves the pair's resend timer running.
  EXPECT_TRUE(deliver(link, relaySessionAnswer(request, 0x0FF0, 0, std::nullopt, 486)));
  EXPECT_FALSE(link->hasOutstandingStunRequest(request.transactionID));
  engine_.advance(1);
  ASSERT_EQ(subLinks_.udp->sent.size(), 2u);
  // The resend uses the old ID and enters it in the table again; without that the success below
  // would be an answer to nothing outstanding and would be ignored.
  EXPECT_EQ(relaySessionRead(subLinks_.udp->sent[1]).transactionID, request.transactionID);
  EXPECT_EQ(link->headerOverhead(), kHVXLinkHeaderOverheadUnusable);

  EXPECT_TRUE(deliver(link, relaySessionAnswer(request, 0x0FE0, 0x4005, kRelaySessionKey)));
  EXPECT_EQ(pairState(link), HVXStunCandidatePair::kStateSucceeded);
  EXPECT_EQ(link->outstandingStunRequestCount(), 0u);
  // The channel number is kept in network byte order, so the expected value has to be swapped too.
  EXPECT_EQ(link->candidatePairs().front().second->channelNumber(), htons(0x4005));
  EXPECT_EQ(link->headerOverhead(), 32u) << "IPv4 and a relay channel";
  EXPECT_GT(link->setupMilestones().allocbindEndTime, 0);
  engine_.advance(3);
  // Three seconds without a new request show that the success stopped the resends. Indications are
  // left out because a bound pair may send control messages.
  EXPECT_EQ(requestsOver(subLinks_.udp).size(), 2u);
}

// A response whose digest does not verify changes nothing and its request stays outstanding;
// a response to nothing outstanding is ignored.
TEST_F(GlobalLinkRelaySessionTest, AWrongDigestOrAnUnknownTransactionChangesNothing) {
  auto link = makeLink();
  connect(link, relaySessionInfo());
  const RelaySessionSent request = relaySessionRead(subLinks_.udp->sent[0]);
  // The answer is signed with a key of the right length and wrong content, so the refusal comes
  // from the digest check. Keeping the request in the table lets a genuine answer still succeed.
  EXPECT_FALSE(deliver(link, relaySessionAnswer(request, 0x0FE0, 0x4005, hvx::Data(20, 0x01))));
  EXPECT_TRUE(link->hasOutstandingStunRequest(request.transactionID));
  EXPECT_EQ(pairState(link), HVXStunCandidatePair::kStateInProgress);
  EXPECT_EQ(link->headerOverhead(), kHVXLinkHeaderOverheadUnusable);

  RelaySessionSent stranger = request;
  // Inverting all bits of one byte is certain to give a different ID. The key is the right one
  // here, so the ID alone makes the answer a stranger's, and it is consumed without effect.
  stranger.transactionID[0] ^= 0xFF;
  EXPECT_TRUE(deliver(link, relaySessionAnswer(stranger, 0x0FE0, 0x4005, kRelaySessionKey)));
  EXPECT_EQ(pairState(link), HVXStunCandidatePair::kStateInProgress);
  EXPECT_TRUE(link->hasOutstandingStunRequest(request.transactionID));
}

// The receiver releases a bound pair that sees no session-connected exchange within 30 s; the
// release's answer fails the connect with error 9 and empties the request table.
TEST_F(GlobalLinkRelaySessionTest, TheReceiversBoundPairIsReleasedAfterThirtySeconds) {
  auto link = makeLink();
  auto outcomes = connect(link, relaySessionInfo(kRelaySessionID, false));
  const RelaySessionSent request = relaySessionRead(subLinks_.udp->sent[0]);
  EXPECT_TRUE(deliver(link, relaySessionAnswer(request, 0x0FE0, 0x4005, kRelaySessionKey)));
  EXPECT_TRUE(link->candidatePairs().front().second->sessionConnectedTimerRunning());
  // Stopping at 29 s and then adding one second fixes the limit from both sides: nothing more is
  // sent before 30 s and the release goes out at 30 s.
  engine_.advance(29);
  ASSERT_EQ(subLinks_.udp->sent.size(), 1u);
  engine_.advance(1);
  ASSERT_EQ(subLinks_.udp->sent.size(), 2u);
  const RelaySessionSent release = relaySessionRead(subLinks_.udp->sent[1]);
  EXPECT_EQ(release.type, 0x0EE2);
  EXPECT_EQ(pairState(link), HVXStunCandidatePair::kStateDisconnecting);

  // A late allocbind success for the releasing pair is only counted.
  auto recording = std::make_shared<hvx::RecordingLogSink>();
  {
    hvx::ScopedLogSink sink(recording);
    globalLinkOnTransport([&] {
      // The first success has already taken the allocbind out of the table. It is entered again by
      // hand, for otherwise the late answer would be dropped as unknown and never reach the check
      // for a pair that is disconnecting.
      auto copy = std::make_shared<HVXStunMessage>(0x0EE0);
      copy->setTransactionID(request.transactionID);
      link->_saveStunRequestToken(copy, link->candidatePairs().front().first);
    });
    // The late answer offers channel 0x4009 while the pair holds 0x4005, so the check further down
    // would notice if the answer had overwritten it.
    EXPECT_TRUE(deliver(link, relaySessionAnswer(request, 0x0FE0, 0x4009, kRelaySessionKey)));
  }
  EXPECT_TRUE(recording->containsText("receive allocbind response while disconnecting, ignore."));
  EXPECT_EQ(link->candidatePairs().front().second->channelNumber(), htons(0x4005));
  EXPECT_EQ(pairState(link), HVXStunCandidatePair::kStateDisconnecting);

  // This handler has heard nothing until now, although the allocbind succeeded long ago: binding a
  // pair does not complete the connect, and the end of the release is its first outcome.
  EXPECT_TRUE(deliver(link, relaySessionAnswer(release, 0x0FE2, 0, kRelaySessionKey)));
  EXPECT_EQ(pairState(link), HVXStunCandidatePair::kStateDisconnected);
  ASSERT_EQ(outcomes->calls.size(), 1u);
  EXPECT_EQ(outcomes->lastCode(), 9);
  EXPECT_EQ(link->outstandingStunRequestCount(), 0u);
  // Twelve seconds cover the whole 10 s resend period of a release, so a timer left running would
  // have sent again.
  engine_.advance(12);
  EXPECT_EQ(subLinks_.udp->sent.size(), 2u) << "answered: no more resends";
}

// An unanswered release times out after 10 s and leaves the table; so does every request.
TEST_F(GlobalLinkRelaySessionTest, AnUnansweredReleaseTimesOutAndLeavesTheTableEmpty) {
  auto link = makeLink();
  connect(link, relaySessionInfo(kRelaySessionID, false));
  const RelaySessionSent request = relaySessionRead(subLinks_.udp->sent[0]);
  deliver(link, relaySessionAnswer(request, 0x0FE0, 0x4005, kRelaySessionKey));
  engine_.advance(30);
  // The allocbind was answered, so the one entry left is the release sent at 30 s.
  EXPECT_EQ(link->outstandingStunRequestCount(), 1u);
  // As with the allocbind, the attempt 11 s after the first send is past the 10 s limit and gives
  // up. The pair still ends as disconnected, not as failed.
  engine_.advance(11);
  EXPECT_EQ(pairState(link), HVXStunCandidatePair::kStateDisconnected);
  EXPECT_EQ(link->outstandingStunRequestCount(), 0u);
}

// One relay session gives one pair however often it comes; each handler hears once.
TEST_F(GlobalLinkRelaySessionTest, ASecondConnectOfOneRelaySessionAddsNoPairAndHearsTheFirstOutcome) {
  auto link = makeLink();
  auto first = connect(link, relaySessionInfo());
  // The second call carries the same session ID while the first allocbind is under way. It sends
  // nothing and its handler joins the first, so the time-out at 11 s is reported to both with code
  // 7.
  auto again = connect(link, relaySessionInfo());
  EXPECT_EQ(link->candidatePairs().size(), 1u);
  EXPECT_EQ(subLinks_.udp->sent.size(), 1u);
  engine_.advance(11);
  ASSERT_EQ(first->calls.size(), 1u);
  ASSERT_EQ(again->calls.size(), 1u);
  EXPECT_EQ(first->lastCode(), 7);
  EXPECT_EQ(again->lastCode(), 7);
}

// Disconnecting a link that has not connected ends it at once: the handler hears once with no
// error, a bound pair is released, and the allocbinds still under way stop.
TEST_F(GlobalLinkRelaySessionTest, DisconnectingAConnectingLinkEndsItAtOnceAndReleasesItsBoundPair) {
  auto link = makeLink();
  auto connectOutcomes = connect(link, relaySessionInfo(kRelaySessionID, false));
  // The first session is bound before the second one starts, because delivery goes to the link's
  // first pair. After this the link holds one bound pair and one that still waits for its answer.
  deliver(link, relaySessionAnswer(relaySessionRead(subLinks_.udp->sent[0]), 0x0FE0, 0x4005, kRelaySessionKey));
  connect(link, relaySessionInfo(kRelaySessionOtherID, false));
  ASSERT_EQ(subLinks_.udp->sent.size(), 2u);

  auto outcomes = std::make_shared<RelaySessionOutcomes>();
  globalLinkOnTransport([&] {
    link->disconnectWithCompletionHandler(
        [outcomes](const std::optional<HVXError>& error) { outcomes->calls.push_back(error); });
  });
  engine_.runReady();
  EXPECT_EQ(link->state(), HVXLinkStateDisconnected);
  ASSERT_EQ(outcomes->calls.size(), 1u);
  EXPECT_FALSE(outcomes->calls[0]);
  // Two allocbinds and one release: the bound pair has an allocation to give back, the other pair
  // has none yet and is just stopped.
  ASSERT_EQ(subLinks_.udp->sent.size(), 3u);
  EXPECT_EQ(relaySessionRead(subLinks_.udp->sent[2]).type, 0x0EE2);
  // Neither the unanswered release nor the second session's allocbind is repeated, though both
  // would be due every second on a living link.
  engine_.advance(12);
  EXPECT_EQ(subLinks_.udp->sent.size(), 3u) << "nothing is sent for a Disconnected link";
  EXPECT_EQ(link->outstandingStunRequestCount(), 0u);
  // The first session's handler was still waiting although its pair was bound, so the end of the
  // link is what it hears.
  ASSERT_EQ(connectOutcomes->calls.size(), 1u) << "the connect hears that the link ended";
  EXPECT_EQ(connectOutcomes->lastCode(), 10);

  // A later disconnect hears at once that the link is down.
  auto later = std::make_shared<RelaySessionOutcomes>();
  // A handler given to a link that is already down must be called too, or a caller would wait for
  // ever; it hears once and without an error.
  globalLinkOnTransport([&] {
    link->disconnectWithCompletionHandler([later](const std::optional<HVXError>& error) { later->calls.push_back(error); });
  });
  engine_.runReady();
  ASSERT_EQ(later->calls.size(), 1u);
  EXPECT_FALSE(later->calls[0]);
}

// The receiver's accept delay is in 1/65536 s.
TEST_F(GlobalLinkRelaySessionTest, TheReceiversAcceptDelayCountsSixtyFiveThousandFiveHundredThirtySixthsOfASecond) {
  auto link = makeLink();
  hvx::ValueDictionary info = relaySessionInfo(kRelaySessionID, false);
  // The invitation is dated 1.5 s before the present, which should give 1.5 * 65536 = 98304 units.
  // The tolerance of one unit allows for rounding when the difference is turned into an integer.
  info.set("HVXGlobalLinkOptionInviteRecvTimeKey", hvx::Value(engine_.monotonicNow() - 1.5));
  connect(link, info);
  EXPECT_NEAR(static_cast<double>(link->setupMilestones().acceptDelayU32), 1.5 * 65536, 1.0);
  // The conversion is also checked alone: 0.25 s is 16384 units.
  EXPECT_NEAR(static_cast<double>(HVXGlobalLinkAcceptDelay(10.0, 10.25)), 0.25 * 65536, 1.0);
}

// Which interface an allocation leaves from.
TEST_F(GlobalLinkRelaySessionTest, AnAllocationTakesTheInterfaceItsPreferenceAndThePairsInUseAllow) {
  const sockaddr_storage wifi = v4("10.0.0.2", 5000);
  const sockaddr_storage cell = v4("100.64.0.9", 5000);
  // The order matters: the ppp interface comes first and cellular before Wi-Fi, so a choice by
  // mere position would give an address that no row expects.
  interfacesV4_ = {relaySessionInterface("ppp0", v4("10.9.9.9", 5000), false, true),
                   relaySessionInterface("pdp_ip0", cell, true), relaySessionInterface("en0", wifi)};
  // The link-local address stands first for the same reason; the global one is right only if the
  // first is passed over.
  interfacesV6_ = {relaySessionInterface("en0", v6("fe80::1", 5000)), relaySessionInterface("en0", v6("2001:db8::2", 5000))};
  struct Row {
    const char* name;
    bool preferCellular;
    bool relayConnected;
    int64_t transport;
    int ipVersion;
    const sockaddr_storage* expected;  // null: the IPv6 global address
  } rows[] = {
      {"no relay yet: non-cellular", false, false, kHVXStunTransportUDPRelay, 0, &wifi},
      {"no relay yet, cellular preferred", true, false, kHVXStunTransportUDPRelay, 0, &cell},
      {"relay connected, TCP: non-cellular", true, true, kHVXStunTransportTCPRelay, 0, &wifi},
      {"relay connected, UDP: the first address no pair uses", false, true, kHVXStunTransportUDPRelay, 0, &wifi},
      {"IPv6 skips link-local", false, false, kHVXStunTransportUDPRelay, 1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The choice for a request ID is remembered by the link, and all rows ask for the same ID, so
    // every row needs a link of its own.
    auto link = makeLink(row.preferCellular);
    std::shared_ptr<HVXInterfaceAddress> chosen;
    globalLinkOnTransport([&] {
      if (row.relayConnected) {
        // A connected relay pair leaving from the cellular interface.
        auto local = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
            HVXStunCandidate::kTypeRelay, kHVXStunTransportUDPRelay, 5, 1400, 3, sa(cell), sa(cell));
        auto remote = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
            HVXStunCandidate::kTypeRelay, kHVXStunTransportUDPRelay, 8, 1450, -1, nullptr,
            sa(v4("127.0.0.1", 3478)));
        auto pair =
            HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(local, remote, kRelaySessionOtherID);
        // Set by hand, as no peer takes part. The pair occupies the cellular address, which leaves
        // Wi-Fi as the unused one for a further UDP allocation. For TCP the Wi-Fi address is taken
        // even though the row prefers cellular.
        pair->setState(HVXStunCandidatePair::kStateConnected);
        link->addCandidatePair(pair);
      }
      chosen = link->_selectInterfaceForAllocationStunTransportInterfaceIPVersion("request-7", row.transport,
                                                                                 row.ipVersion);
    });
    ASSERT_TRUE(chosen);
    if (row.expected) {
      EXPECT_TRUE(HVXSockAddrIsEqual(chosen->address().sa(), sa(*row.expected))) << chosen->address().description();
    } else {
      EXPECT_EQ(chosen->address().description(), "[2001:db8::2]:5000");
    }
  }
  // The choice of a request ID stays.
  auto link = makeLink();
  globalLinkOnTransport([&] {
    auto first = link->_selectInterfaceForAllocationStunTransportInterfaceIPVersion("request-8", kHVXStunTransportUDPRelay, 0);
    interfacesV4_.clear();
    auto again = link->_selectInterfaceForAllocationStunTransportInterfaceIPVersion("request-8", kHVXStunTransportUDPRelay, 0);
    // Shared pointers are compared, so the second call must return the very same object; an equal
    // address in another object would not pass.
    EXPECT_EQ(first, again);
  });
}

// An IPv6 interface without a cached prefix waits for discovery, then connects to the relay
// address synthesised from it; a second session on that interface uses the cached prefix.
TEST_F(GlobalLinkRelaySessionTest, AnIPv6InterfaceConnectsThroughTheDiscoveredAndThenCachedNAT64Prefix) {
  // Without an IPv4 interface the relay's IPv4 address can be reached only through a NAT64 prefix,
  // which brings the discovery into play.
  interfacesV4_.clear();
  interfacesV6_ = {relaySessionInterface("en0", v6("2001:db8::2", 5000))};
  auto link = makeLink();
  int discoveries = 0;
  bool answerWithPrefix = true;
  auto discovery = [&](uint32_t index, std::function<void(std::shared_ptr<HVXNAT64Prefix>)> done) {
    ++discoveries;
    HVXNAT64PrefixEntry entry{{0x00, 0x64, 0xff, 0x9b}, 96, {}};
    std::shared_ptr<HVXNAT64Prefix> record =
        answerWithPrefix ? HVXNAT64PrefixCreate(&entry, 1, static_cast<int32_t>(index)) : nullptr;
    // The result is delivered later from the main queue and not within the call. That leaves a
    // moment in which the link has to wait, which the test inspects.
    platform::Queue::main().async([done = std::move(done), record] { done(record); });
  };
  link->setNAT64Discovery(discovery);
  auto outcomes = std::make_shared<RelaySessionOutcomes>();
  // The fixture's connect helper is not used here, because it runs the engine before it returns
  // and the prefix would already have arrived at the check for no pair.
  globalLinkOnTransport([&] {
    link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(
        {relaySessionInfo(), {}}, nullptr, nullptr,
        [outcomes](const std::optional<HVXError>& error) { outcomes->calls.push_back(error); });
    EXPECT_TRUE(link->candidatePairs().empty()) << "waits for the prefix";
  });
  engine_.runReady();
  ASSERT_EQ(link->candidatePairs().size(), 1u);
  EXPECT_EQ(discoveries, 1);
  char text[kHVXSockAddrStringSize] = "";
  HVXSockAddrToString(text, link->candidatePairs().front().second->remote()->external());
  EXPECT_STREQ(text, "[64:ff9b::7f00:1]:3478");
  EXPECT_EQ(subLinks_.udpv6->sent.size(), 1u);

  // A different session ID is needed for a second pair. The unchanged count of discoveries then
  // shows that the prefix came from the link's own cache.
  connect(link, relaySessionInfo(kRelaySessionOtherID));
  EXPECT_EQ(discoveries, 1) << "the cached prefix";
  EXPECT_EQ(link->candidatePairs().size(), 2u);
  EXPECT_TRUE(outcomes->calls.empty());

  // Discovery failing is error 6.
  auto other = makeLink();
  other->setNAT64Discovery(discovery);
  answerWithPrefix = false;
  auto failed = connect(other, relaySessionInfo());
  ASSERT_EQ(failed->calls.size(), 1u);
  EXPECT_EQ(failed->lastCode(), 6);
  EXPECT_EQ(failed->calls[0]->localizedDescription(), "Cannot get NAT64 prefix");
}

// Every row of the incoming STUN dispatch: which messages reach a handler, and what is refused.
TEST_F(GlobalLinkRelaySessionTest, IncomingStunIsMatchedToItsPairCheckedAndDispatched) {
  auto link = makeLink();  // client type 0: secure control messages on
  connect(link, relaySessionInfo());
  const RelaySessionSent request = relaySessionRead(subLinks_.udp->sent[0]);
  deliver(link, relaySessionAnswer(request, 0x0FE0, 0x4005, kRelaySessionKey));
  // The rows depend on a bound pair with channel 0x4005; without it the indications would fail for
  // lack of a channel and prove nothing.
  ASSERT_EQ(pairState(link), HVXStunCandidatePair::kStateSucceeded);

  auto indication = [](int64_t type, std::optional<uint16_t> channel, bool withData) {
    HVXStunMessage message(type);
    HVXStunAttributeDictionary attributes;
    // An absent channel and channel 0 are different inputs here: no value leaves the attribute
    // out, while 0 is written to the message. The table has a row for each.
    if (channel) attributes.emplace_back(HVXStunAttributeChannelNumberKey, int64_t{*channel});
    if (withData) attributes.emplace_back(HVXStunAttributeDataKey, hvx::Data{1, 2, 3, 4});
    EXPECT_TRUE(message.setTransactionIDAttributes(std::nullopt, attributes));
    std::vector<uint8_t> bytes(1500);
    int32_t length = 0;
    EXPECT_TRUE(message.writeOutputLengthInternal(bytes, &length, false));
    bytes.resize(static_cast<size_t>(length));
    return bytes;
  };
  auto binding = [&](std::optional<hvx::Data> key) {
    HVXStunMessage message(0x0001);
    HVXStunAttributeDictionary attributes;
    // Without a key the request goes out unsigned, which the link refuses while secure control
    // messages are on.
    if (key) attributes.emplace_back(HVXStunAttributeMessageIntegrityKey, *key);
    EXPECT_TRUE(message.setTransactionIDAttributes(std::nullopt, attributes));
    std::vector<uint8_t> bytes(1500);
    int32_t length = 0;
    EXPECT_TRUE(message.writeOutputLengthInternal(bytes, &length, false));
    bytes.resize(static_cast<size_t>(length));
    return bytes;
  };
  std::vector<uint8_t> unreadable = indication(0x0017, 0x4005, true);
  // Byte 3 is the low byte of the STUN header's length field. Adding 8 announces eight bytes more
  // than the datagram holds, so parsing has to fail before any pair is looked for.
  unreadable[3] += 8;  // the length runs past the end

  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool handled;
  } rows[] = {
      {"unreadable", unreadable, false},
      {"data indication on the pair's channel", indication(0x0017, 0x4005, true), true},
      {"data indication without DATA", indication(0x0017, 0x4005, false), true},
      {"send indication on the pair's channel", indication(0x0016, 0x4005, true), true},
      {"indication without a channel", indication(0x0017, std::nullopt, true), false},
      {"indication on an unknown channel", indication(0x0017, 0x4777, true), false},
      {"indication on channel 0: no direct pair", indication(0x0017, 0, true), false},
      {"binding request, unsigned, secure on", binding(std::nullopt), false},
      {"binding request, control key", binding(link->controlMessageKey()), true},
      {"another request", [&] {
         std::vector<uint8_t> bytes = binding(std::nullopt);
         // The low byte of the message type changes from 1 to 3, which turns the binding request
         // into a request of another method. It is unsigned, so there is no digest that the change
         // could spoil.
         bytes[1] = 0x03;
         return bytes;
       }(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(deliver(link, row.bytes), row.handled);
  }

  // A realloc indication on a pair that has not connected waits, one per pair.
  const std::vector<uint8_t> realloc = [&] {
    // The indication is signed with the session key and names the pair's channel. The pair is
    // bound but not connected, so the link keeps the message for later.
    HVXStunMessage message(0x0EF1);
    EXPECT_TRUE(message.setTransactionIDAttributes(
        std::nullopt, {{HVXStunAttributeChannelNumberKey, int64_t{0x4005}}, {HVXStunAttributeMessageIntegrityKey, kRelaySessionKey}}));
    std::vector<uint8_t> bytes(1500);
    int32_t length = 0;
    EXPECT_TRUE(message.writeOutputLengthInternal(bytes, &length, false));
    bytes.resize(static_cast<size_t>(length));
    return bytes;
  }();
  EXPECT_TRUE(deliver(link, realloc));
  // The second copy is consumed like the first and adds no further entry.
  EXPECT_TRUE(deliver(link, realloc));
  EXPECT_EQ(link->deferredReallocIndicationCount(), 1u);

  // A response of a type no handler takes still ends its request (the binding check the signed
  // request started keeps its own).
  const size_t before = link->outstandingStunRequestCount();
  globalLinkOnTransport([&] {
    auto outstanding = std::make_shared<HVXStunMessage>(0x0001);
    outstanding->setTransactionID(request.transactionID);
    link->_saveStunRequestToken(outstanding, link->candidatePairs().front().first);
  });
  EXPECT_EQ(link->outstandingStunRequestCount(), before + 1);
  // The answer reuses the ID entered just before, so the request is found and removed although no
  // handler takes the type.
  EXPECT_TRUE(deliver(link, relaySessionAnswer(request, 0x0111, 0, std::nullopt)));
  EXPECT_EQ(link->outstandingStunRequestCount(), before);
}

// Which relay transport a session takes: "link-protocol" 3 or 4 forces TCP or TLS; otherwise UDP
// until UDP relays of the link have all failed to bind, then TCP, then TLS.
TEST_F(GlobalLinkRelaySessionTest, TheRelayTransportFollowsTheOverrideAndTheEarlierRelayPairs) {
  struct EarlierPair {
    int64_t transport;
    // In these rows 1 and 2 are states of a pair that is not bound, 3 is a bound pair and 4 a
    // connected one.
    uint64_t state;
  };
  struct Row {
    const char* name;
    std::optional<int64_t> linkProtocol;
    bool initiator;
    std::vector<EarlierPair> earlier;
    int64_t expected;
  } rows[] = {
      {"link-protocol 3", 3, false, {}, kHVXStunTransportTCPRelay},
      {"link-protocol 4", 4, true, {}, kHVXStunTransportSSLRelay},
      {"link-protocol 1 is no override", 1, false, {{kHVXStunTransportUDPRelay, 1}}, kHVXStunTransportTCPRelay},
      {"initiator before acceptance", std::nullopt, true, {{kHVXStunTransportUDPRelay, 1}}, kHVXStunTransportUDPRelay},
      {"receiver, no relay pair yet", std::nullopt, false, {}, kHVXStunTransportUDPRelay},
      {"receiver, a bound UDP relay", std::nullopt, false, {{kHVXStunTransportUDPRelay, 3}}, kHVXStunTransportUDPRelay},
      {"receiver, a connected relay", std::nullopt, false, {{kHVXStunTransportTCPRelay, 4}}, kHVXStunTransportUDPRelay},
      {"receiver, UDP not bound", std::nullopt, false, {{kHVXStunTransportUDPRelay, 2}}, kHVXStunTransportTCPRelay},
      {"receiver, UDP and TCP not bound",
       std::nullopt,
       false,
       {{kHVXStunTransportUDPRelay, 2}, {kHVXStunTransportTCPRelay, 1}},
       kHVXStunTransportSSLRelay},
      {"receiver, UDP not bound, TCP bound",
       std::nullopt,
       false,
       {{kHVXStunTransportUDPRelay, 2}, {kHVXStunTransportTCPRelay, 3}},
       kHVXStunTransportTCPRelay},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto link = makeLink();
    int64_t chosen = 0;
    globalLinkOnTransport([&] {
      uint16_t port = 6000;
      for (const EarlierPair& earlier : row.earlier) {
        // Each earlier pair gets its own local port, 6000 for the first and 6001 for the second,
        // so that no two share an address.
        const sockaddr_storage address = v4("10.0.0.2", port++);
        auto local = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
            HVXStunCandidate::kTypeRelay, earlier.transport, 0, 1418, 2, sa(address), sa(address));
        auto remote = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
            HVXStunCandidate::kTypeRelay, earlier.transport, 8, 1450, -1, nullptr, sa(v4("127.0.0.1", 3478)));
        auto pair = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(
            local, remote, std::to_string(port));
        // The state is set before the pair is added, so the link knows the pair in no other state.
        pair->setState(earlier.state);
        link->addCandidatePair(pair);
      }
      hvx::ValueDictionary info = relaySessionInfo(kRelaySessionID, row.initiator);
      if (row.linkProtocol) info.set("link-protocol", hvx::Value(*row.linkProtocol));
      // The choice is asked for directly, without a connect. No allocbind is sent, and the earlier
      // pairs are the only thing that can influence the answer besides the session information.
      chosen = link->_stunTransportWithSessionInfo({info, {}});
    });
    EXPECT_EQ(chosen, row.expected);
  }
}

// A Connected link's disconnect waits 3 s for the peer, then releases its relay pair: the
// release's answer completes the disconnect with no error, its time-out with error 8. A second
// disconnect meanwhile hears the same outcome once. The disconnect timer, started once, fires
// once and stops itself.
TEST_F(GlobalLinkRelaySessionTest, AConnectedLinksDisconnectCompletesWithTheReleasesOutcome) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "release answered" : "release unanswered");
    auto recording = std::make_shared<hvx::RecordingLogSink>();
    hvx::ScopedLogSink sink(recording);
    // Counts the log records that contain a text. The sink is new for each round, so the counts
    // start from zero.
    auto logged = [&recording](std::string_view text) {
      size_t count = 0;
      for (const hvx::LogRecord& record : recording->records()) count += record.text.find(text) != std::string::npos;
      return count;
    };
    subLinks_.udp->sent.clear();
    auto link = makeLink();
    connect(link, relaySessionInfo());
    deliver(link, relaySessionAnswer(relaySessionRead(subLinks_.udp->sent[0]), 0x0FE0, 0x4005, kRelaySessionKey));
    // The pair and then the link are put in the connected state by hand, since no peer exists to
    // answer the session-connected exchange. A link that is still connecting would end at once and
    // never start the timer.
    link->candidatePairs().front().second->setState(HVXStunCandidatePair::kStateConnected);
    link->setStateForTesting(HVXLinkStateConnected);

    auto first = std::make_shared<RelaySessionOutcomes>();
    auto second = std::make_shared<RelaySessionOutcomes>();
    globalLinkOnTransport([&] {
      link->disconnectWithCompletionHandler([first](const std::optional<HVXError>& e) { first->calls.push_back(e); });
      // The second call comes while the first is pending. It must join it: the log shows one
      // started timer, and both handlers are checked for a single call below.
      link->disconnectWithCompletionHandler([second](const std::optional<HVXError>& e) { second->calls.push_back(e); });
    });
    EXPECT_EQ(link->state(), HVXLinkStateDisconnecting);
    EXPECT_TRUE(link->disconnectTimerRunning());
    EXPECT_EQ(logged("start disconnect timer "), 1u);
    // 2.5 s and then 0.5 s approach the 3 s limit from below, so a release sent too early would be
    // seen.
    engine_.advance(2.5);
    // The single request is the allocbind. A connected link may send control indications to its
    // peer during the wait, which is why the filtered list is counted.
    ASSERT_EQ(requestsOver(subLinks_.udp).size(), 1u) << "nothing released before the 3 s";
    engine_.advance(0.5);
    ASSERT_EQ(requestsOver(subLinks_.udp).size(), 2u);
    EXPECT_EQ(logged("fired."), 1u);
    EXPECT_EQ(logged("stop disconnect timer "), 1u);
    EXPECT_FALSE(link->disconnectTimerRunning());
    const RelaySessionSent release = requestsOver(subLinks_.udp)[1];
    EXPECT_EQ(release.type, 0x0EE2);
    if (answered) {
      EXPECT_TRUE(deliver(link, relaySessionAnswer(release, 0x0FE2, 0, kRelaySessionKey)));
    } else {
      // The release gives up at its first attempt later than 10 s after sending, that is at 11 s.
      engine_.advance(11);
    }
    EXPECT_EQ(link->state(), HVXLinkStateDisconnected);
    for (const auto& outcomes : {first, second}) {
      ASSERT_EQ(outcomes->calls.size(), 1u);
      // Code 0 means success here, because the line before has made sure that the handler was
      // called.
      EXPECT_EQ(outcomes->lastCode(), answered ? 0 : 8);
    }
    EXPECT_EQ(link->outstandingStunRequestCount(), 0u);
    // Six seconds are two full periods of the 3 s timer, so a repeating timer would have logged
    // again.
    engine_.advance(6);
    EXPECT_EQ(logged("fired."), 1u) << "the timer went with its first fire";
  }
}
