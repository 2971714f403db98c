#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/entry/GlobalLinkSubLinksAdapter.h"
#include "HVXAgent/globallink/connectiondata/StunConnectionDataController.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"
#include "tests/HVXAgent/globallink/LoopbackAsWiFi.h"
#include "tests/support/RelayServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TurnServerProcess.h"

namespace {

using SessionGlobalLink = hvx::globallink::HVXGlobalLink;
using hvx::globallink_test::globalLinkOnTransport;

constexpr const char* kRelaydLinkSessionID = "5B6A7988-1C2D-4E3F-9061-72839405A6B7";

class RelaydLinkDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    received.emplace_back(packet->data, packet->data + packet->length);
    return true;
  }
  std::vector<std::vector<uint8_t>> received;
};

struct RelaydLinkEnd {
  std::shared_ptr<SessionGlobalLink> link;
  std::shared_ptr<RelaydLinkDelegate> delegate = std::make_shared<RelaydLinkDelegate>();
  std::vector<std::optional<HVXError>> connectOutcomes;
};

class GlobalLinkRelaydBase : public ::testing::Test {
 protected:
  explicit GlobalLinkRelaydBase(std::vector<std::string> serverArguments = {})
      : server_(HVX_RELAYD, std::move(serverArguments)) {}
  void SetUp() override {
    hvx::globallink_test::installLoopbackAsWiFi(provider_, store_);
    ASSERT_TRUE(server_.start()) << ::testing::PrintToString(server_.output());
    std::optional<hvx::test::RelayServerProcess::Session> session = server_.makeSession(kRelaydLinkSessionID);
    ASSERT_TRUE(session);
    session_ = *session;
  }
  void TearDown() override {
    globalLinkOnTransport([&] {
      for (RelaydLinkEnd* end : {&initiator_, &receiver_}) {
        if (end->link) end->link->invalidate();
      }
    });
    hvx::Instances::resetForTesting();
  }

  uint16_t relayPort(int64_t transport) const {
    return transport == kHVXStunTransportTCPRelay   ? server_.ports().tcp
           : transport == kHVXStunTransportSSLRelay ? server_.ports().tls
                                                    : server_.ports().udp;
  }

  // `beforeConnect` runs on the transport thread once the end's UDP socket is open.
  void connectEnd(RelaydLinkEnd& end, bool isInitiator, int64_t transport, bool forceRelay = false,
                  const std::function<void(RelaydLinkEnd&)>& beforeConnect = {}) {
    end.link = SessionGlobalLink::create(std::nullopt, kRelaydLinkSessionID, hvx::entry::makeGlobalLinkSubLinks);
    ASSERT_TRUE(end.link);
    end.link->setDelegate(end.delegate);
    hvx::ValueDictionary info{{"U", hvx::Value(std::string(isInitiator ? "allocation-A" : "allocation-B"))},
                              {"txsi", hvx::Value(session_.id)},
                              {"txst", hvx::Value(session_.token)},
                              {"txsk", hvx::Value(session_.key)},
                              {"txp", hvx::Value(static_cast<uint64_t>(relayPort(transport)))},
                              {"txip", hvx::Value(hvx::Data{127, 0, 0, 1})},
                              {"txpv", hvx::Value(uint64_t{1})},
                              {"IsInitiator", hvx::Value(isInitiator)}};
    if (transport != kHVXStunTransportUDPRelay) info.set("link-protocol", hvx::Value(transport));
    globalLinkOnTransport([&] {
      end.link->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{0})},
                                  {HVXGlobalLinkOptionPreferredAddressFamilyKey, hvx::Value(uint64_t{1})},
                                  {HVXGlobalLinkOptionForceRelayKey, hvx::Value(forceRelay)}});
      if (beforeConnect) beforeConnect(end);
      end.link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(
          {info, {}}, nullptr, nullptr,
          [&end](const std::optional<HVXError>& error) { end.connectOutcomes.push_back(error); });
    });
  }

  static bool bound(const RelaydLinkEnd& end) {
    return !end.link->candidatePairs().empty() &&
           end.link->candidatePairs().front().second->state() == HVXStunCandidatePair::kStateSucceeded;
  }
  static bool connected(const RelaydLinkEnd& end) {
    return end.link->state() == HVXLinkStateConnected && !end.link->candidatePairs().empty() &&
           end.link->candidatePairs().front().second->state() == HVXStunCandidatePair::kStateConnected;
  }

  // A bound for waits on the relay's real answers alone, with the test clock held: no timer of
  // the links can fire meanwhile, so only a hang ends such a wait, however slow the machine is.
  static constexpr double kRelaydAnswersSeconds = 20;

  // Connects the receiver and waits for its allocation to bind, then the initiator, whose
  // session-connected command so finds the receiver's allocation at the relay: both ends
  // connect on the relay's answers with the test clock held, needing no resend.
  ::testing::AssertionResult connectBothEnds(int64_t transport, bool forceRelay,
                                             const std::function<void(RelaydLinkEnd&)>& beforeReceiver = {}) {
    connectEnd(receiver_, false, transport, forceRelay, beforeReceiver);
    if (::testing::Test::HasFatalFailure()) return ::testing::AssertionFailure() << "the receiver did not start";
    if (!engine_.runUntil([&] { return bound(receiver_); }, kRelaydAnswersSeconds)) {
      return ::testing::AssertionFailure() << "the receiver's allocation is not bound, receiver "
                                           << HVXLinkStateString(receiver_.link->state());
    }
    connectEnd(initiator_, true, transport, forceRelay);
    if (::testing::Test::HasFatalFailure()) return ::testing::AssertionFailure() << "the initiator did not start";
    if (!engine_.runUntil([&] { return connected(initiator_) && connected(receiver_); }, kRelaydAnswersSeconds)) {
      return ::testing::AssertionFailure() << "initiator: " << HVXLinkStateString(initiator_.link->state())
                                           << ", receiver: " << HVXLinkStateString(receiver_.link->state());
    }
    return ::testing::AssertionSuccess();
  }

  // Sends `payload` from one end and waits, on the relay's answers, for the other to receive it.
  ::testing::AssertionResult carries(RelaydLinkEnd& from, RelaydLinkEnd& to, const std::vector<uint8_t>& payload) {
    const size_t before = to.delegate->received.size();
    const HVXLinkSendResult result = send(from, payload);
    if (result != HVXLinkSendResultSuccess) return ::testing::AssertionFailure() << "send result " << result;
    if (!engine_.runUntil([&] { return to.delegate->received.size() > before; }, kRelaydAnswersSeconds)) {
      return ::testing::AssertionFailure() << "nothing received";
    }
    if (to.delegate->received[before] != payload) return ::testing::AssertionFailure() << "other bytes received";
    return ::testing::AssertionSuccess();
  }

  HVXLinkSendResult send(RelaydLinkEnd& end, const std::vector<uint8_t>& payload) {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kHVXGlobalLinkReceiveHeadroom);
    std::memcpy(packet->data, payload.data(), payload.size());
    packet->length = static_cast<int64_t>(payload.size());
    HVXLinkSendResult result = HVXLinkSendResultUnknownError;
    globalLinkOnTransport([&] { result = end.link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, std::nullopt); });
    return result;
  }

  int64_t counter(const std::string& name) const { return server_.sessionCounter(session_.id, name); }

  int64_t allocationCount() const { return server_.sessionAllocationCount(session_.id); }

  platform::TestEngine engine_;
  std::shared_ptr<platform::FakeInterfaceProvider> provider_ = std::make_shared<platform::FakeInterfaceProvider>();
  std::shared_ptr<platform::StaticNetworkConfigurationStore> store_ =
      std::make_shared<platform::StaticNetworkConfigurationStore>();
  hvx::test::RelayServerProcess server_;
  hvx::test::RelayServerProcess::Session session_;
  RelaydLinkEnd initiator_;
  RelaydLinkEnd receiver_;
};

// A TCP socket bound to an IPv4 address and port, so that nothing else can bind that port for TCP.
struct RelaydHeldTcpPort {
  bool hold(const sockaddr* address) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    port = ntohs(v4.sin_port);
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return socket >= 0 && ::bind(socket, reinterpret_cast<const sockaddr*>(&v4), sizeof v4) == 0;
  }
  ~RelaydHeldTcpPort() {
    if (socket >= 0) ::close(socket);
  }
  int socket = -1;
  uint16_t port = 0;
};

class GlobalLinkRelaydTest : public GlobalLinkRelaydBase, public ::testing::WithParamInterface<int64_t> {};
class GlobalLinkRelaydFaultTest : public GlobalLinkRelaydBase {};

// A relay of the test's own on a loopback TCP port, for what one read of the stream holds.
class GlobalLinkLiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::globallink_test::installLoopbackAsWiFi(provider_, store_);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    globalLinkOnTransport([&] {
      if (end_.link) end_.link->invalidate();
    });
    if (accepted_ >= 0) ::close(accepted_);
    if (listener_ >= 0) ::close(listener_);
    hvx::Instances::resetForTesting();
  }
  // Reads one whole STUN message from the accepted connection while the engine runs.
  std::vector<uint8_t> readStunMessage() {
    std::vector<uint8_t> bytes;
    engine_.runUntil(
        [&] {
          if (accepted_ < 0) accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (accepted_ < 0) return false;
          uint8_t chunk[512];
          const ssize_t got = ::recv(accepted_, chunk, sizeof chunk, MSG_DONTWAIT);
          if (got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
          return bytes.size() >= 20 && bytes.size() >= 20u + ((bytes[2] << 8) | bytes[3]);
        },
        5);
    return bytes;
  }

  platform::TestEngine engine_;
  std::shared_ptr<platform::FakeInterfaceProvider> provider_ = std::make_shared<platform::FakeInterfaceProvider>();
  std::shared_ptr<platform::StaticNetworkConfigurationStore> store_ =
      std::make_shared<platform::StaticNetworkConfigurationStore>();
  int listener_ = -1;
  int accepted_ = -1;
  uint16_t port_ = 0;
  RelaydLinkEnd end_;
};

}  // namespace

// The relay's allocbind answer and the first channel data on the channel it names arrive in one
// read of a live TCP stream: the answer is handled before the data is cut, so the data is known.
TEST_F(GlobalLinkLiveStreamTest, AnAnswerAndChannelDataOnItsChannelInOneReadAreBothHandled) {
  const hvx::Data token(16, 0xA1);
  const hvx::Data key(20, 0xB2);
  end_.link = SessionGlobalLink::create(std::nullopt, kRelaydLinkSessionID, hvx::entry::makeGlobalLinkSubLinks);
  end_.link->setDelegate(end_.delegate);
  hvx::ValueDictionary info{{"U", hvx::Value(std::string("allocation-A"))},
                            {"txsi", hvx::Value(std::string(kRelaydLinkSessionID))},
                            {"txst", hvx::Value(token)},
                            {"txsk", hvx::Value(key)},
                            {"txp", hvx::Value(static_cast<uint64_t>(port_))},
                            {"txip", hvx::Value(hvx::Data{127, 0, 0, 1})},
                            {"txpv", hvx::Value(uint64_t{1})},
                            {"IsInitiator", hvx::Value(false)},
                            {"link-protocol", hvx::Value(int64_t{kHVXStunTransportTCPRelay})}};
  globalLinkOnTransport([&] {
    end_.link->startWithOptions({{HVXGlobalLinkOptionPreferredAddressFamilyKey, hvx::Value(uint64_t{1})}});
    end_.link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler({info, {}}, nullptr, nullptr, {});
  });
  const std::vector<uint8_t> request = readStunMessage();
  HVXStunMessage sent(0);
  ASSERT_TRUE(sent.readInputLengthInternal(request.data(), static_cast<int32_t>(request.size()), false));
  ASSERT_EQ(sent.type(), 0x0EE0);

  HVXStunMessage answer(0x0FE0);
  const hvx::Data id(sent.transactionID()->begin(), sent.transactionID()->end());
  ASSERT_TRUE(answer.setTransactionIDAttributes(
      id, {{HVXStunAttributeChannelNumberKey, int64_t{0x4001}}, {HVXStunAttributeMessageIntegrityKey, key}}));
  std::vector<uint8_t> stream(1500);
  int32_t length = 0;
  ASSERT_TRUE(answer.writeOutputLengthInternal(stream, &length, false));
  stream.resize(static_cast<size_t>(length));
  const std::vector<uint8_t> payload{'f', 'i', 'r', 's', 't'};
  const std::vector<uint8_t> channelData{0x40, 0x01, 0x00, 0x05, 'f', 'i', 'r', 's', 't', 0x14, 0x14, 0x14};
  stream.insert(stream.end(), channelData.begin(), channelData.end());
  ASSERT_EQ(::send(accepted_, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));

  ASSERT_TRUE(engine_.runUntil([&] { return !end_.delegate->received.empty(); }, 5));
  EXPECT_EQ(end_.delegate->received[0], payload);
  EXPECT_EQ(end_.link->candidatePairs().front().second->state(), HVXStunCandidatePair::kStateSucceeded);
}

// Both ends of one relay session bind at a started relay and confirm the session with the
// session-connected exchange: each connect handler hears once with no error, channel data
// crosses both ways, and the initiator's disconnect is answered by the receiver's own, so both
// ends release their allocations without waiting for the disconnect timer.
TEST_P(GlobalLinkRelaydTest, BothEndsConnectCarryChannelDataAndDisconnectTogether) {
  const int64_t transport = GetParam();
  ASSERT_TRUE(connectBothEnds(transport, true));
  engine_.runReady();
  for (RelaydLinkEnd* end : {&initiator_, &receiver_}) {
    EXPECT_EQ(end->link->headerOverhead(), 32u);
    globalLinkOnTransport([&] { EXPECT_EQ(end->link->defaultLinkType(), HVXLinkTypeTrexaWiFi); });
    ASSERT_EQ(end->connectOutcomes.size(), 1u);
    EXPECT_FALSE(end->connectOutcomes[0]);
  }
  EXPECT_EQ(allocationCount(), 2);

  EXPECT_TRUE(carries(initiator_, receiver_, {'t', 'o', ' ', 'B', 0, 1, 2}));
  EXPECT_TRUE(carries(receiver_, initiator_, std::vector<uint8_t>(1200, 0x5A)));

  std::vector<std::optional<HVXError>> disconnects;
  globalLinkOnTransport([&] {
    initiator_.link->disconnectWithCompletionHandler(
        [&](const std::optional<HVXError>& error) { disconnects.push_back(error); });
  });
  EXPECT_EQ(initiator_.link->state(), HVXLinkStateDisconnecting);
  // With the clock held the disconnect timers cannot fire: only the receiver's own disconnect,
  // through the relay, can end the initiator's, and each end's release of its allocation.
  const auto bothDisconnected = [&] {
    return !disconnects.empty() && initiator_.link->state() == HVXLinkStateDisconnected &&
           receiver_.link->state() == HVXLinkStateDisconnected && allocationCount() == 0;
  };
  ASSERT_TRUE(engine_.runUntil(bothDisconnected, kRelaydAnswersSeconds))
      << "initiator: " << HVXLinkStateString(initiator_.link->state())
      << ", receiver: " << HVXLinkStateString(receiver_.link->state()) << ", allocations: " << allocationCount();
  // The timers, once due, find both disconnects done.
  engine_.advance(kHVXGlobalLinkDisconnectTimeout);
  engine_.runUntil([&] { return false; }, 0.2);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_FALSE(disconnects[0]);
  for (RelaydLinkEnd* end : {&initiator_, &receiver_}) {
    EXPECT_EQ(end->link->state(), HVXLinkStateDisconnected);
    EXPECT_EQ(end->connectOutcomes.size(), 1u) << "the connect handler is not called again";
  }
}

// A peer that does not force relay only acknowledges the disconnect and never sends its own:
// the initiator's 3-s disconnect timer ends it, releasing its allocation, and its handler hears
// once; the peer's link stays Connected.
TEST_F(GlobalLinkRelaydFaultTest, TheDisconnectTimerEndsADisconnectThePeerNeverAnswers) {
  ASSERT_TRUE(connectBothEnds(kHVXStunTransportUDPRelay, false));
  std::vector<std::optional<HVXError>> disconnects;
  globalLinkOnTransport([&] {
    initiator_.link->disconnectWithCompletionHandler(
        [&](const std::optional<HVXError>& error) { disconnects.push_back(error); });
  });
  // The acknowledgement arrives with the clock held, so the timer has not fired yet.
  ASSERT_TRUE(engine_.runUntil(
      [&] { return initiator_.link->candidatePairs().front().second->recvDisconnectedAck(); }, kRelaydAnswersSeconds));
  EXPECT_EQ(allocationCount(), 2) << "nothing is released before the timer";
  EXPECT_TRUE(disconnects.empty());
  engine_.advance(kHVXGlobalLinkDisconnectTimeout);
  ASSERT_TRUE(engine_.runUntil([&] { return allocationCount() == 1 && !disconnects.empty(); }, kRelaydAnswersSeconds))
      << "allocations: " << allocationCount();
  engine_.runUntil([&] { return false; }, 0.2);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_FALSE(disconnects[0]);
  EXPECT_EQ(initiator_.link->state(), HVXLinkStateDisconnected);
  EXPECT_EQ(receiver_.link->state(), HVXLinkStateConnected);
}

// The end's UDP port is already held for TCP on its address, so its relay connection is bound to
// another port: the relay pair is made from the address the connection was bound to, so the
// allocbind goes out on that connection, the relay's answers find the pair and data crosses.
TEST_F(GlobalLinkRelaydFaultTest, ARelayConnectionBoundToAnotherPortCarriesTheSession) {
  RelaydHeldTcpPort held;
  const auto holdTheUdpPortForTcp = [&held](RelaydLinkEnd& end) {
    ASSERT_FALSE(end.link->interfaceAddresses().empty());
    ASSERT_TRUE(held.hold(end.link->interfaceAddresses().front()->address().sa())) << errno;
  };
  ASSERT_TRUE(connectBothEnds(kHVXStunTransportTCPRelay, true, holdTheUdpPortForTcp));
  sockaddr_in local{};
  std::memcpy(&local, receiver_.link->candidatePairs().front().second->local()->address(), sizeof local);
  EXPECT_NE(ntohs(local.sin_port), held.port) << "the pair names the port the connection was bound to";
  EXPECT_TRUE(carries(initiator_, receiver_, {'m', 'o', 'v', 'e', 'd'}));
  EXPECT_TRUE(carries(receiver_, initiator_, {'b', 'a', 'c', 'k'}));
}

INSTANTIATE_TEST_SUITE_P(Transports, GlobalLinkRelaydTest,
                         ::testing::Values(kHVXStunTransportUDPRelay, kHVXStunTransportTCPRelay,
                                           kHVXStunTransportSSLRelay),
                         [](const ::testing::TestParamInfo<int64_t>& param) {
                           return param.param == kHVXStunTransportUDPRelay   ? std::string("Udp")
                                  : param.param == kHVXStunTransportTCPRelay ? std::string("Tcp")
                                                                            : std::string("Records");
                         });

// The relay's scripted faults over UDP, on virtual time: a relay that answers nothing or only
// refuses gets resends every second and the connect hears error 7 at the first resend after
// 10 s; a first answer whose digest fails leaves the request to its resend, which binds.
TEST_F(GlobalLinkRelaydFaultTest, SilenceAndRefusalsTimeOutWhileAWrongDigestIsResentAndBinds) {
  struct Row {
    const char* name;
    hvx::ValueDictionary faults;
    const char* counterName;
    bool binds;
  } rows[] = {
      {"silence", {{"silence", hvx::Value(true)}}, "silenced", false},
      {"refused", {{"errorCode", hvx::Value(int64_t{486})}}, "refused", false},
      {"a wrong digest first", {{"wrongDigest", hvx::Value(int64_t{1})}}, "wrongDigests", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_.setFaults(session_.id, row.faults));
    RelaydLinkEnd end;
    connectEnd(end, true, kHVXStunTransportUDPRelay);
    ASSERT_TRUE(engine_.runUntil([&] { return counter(row.counterName) >= 1; }, kRelaydAnswersSeconds))
        << counter(row.counterName);
    engine_.runUntil([&] { return false; }, 0.2);  // the answer, if any, is handled
    EXPECT_FALSE(bound(end));
    // Each second's resend is waited for at the relay with the clock held, however slowly it
    // answers: the one that binds, or the relay's count of the request it silenced or refused.
    for (int second = 1; second <= 10 && !bound(end); ++second) {
      engine_.advance(1);
      if (row.binds) {
        engine_.runUntil([&] { return bound(end); }, kRelaydAnswersSeconds);
      } else {
        EXPECT_TRUE(engine_.runUntil([&] { return counter(row.counterName) >= second + 1; }, kRelaydAnswersSeconds))
            << "a request every second: " << counter(row.counterName) << " after " << second << " s";
      }
    }
    if (row.binds) {
      EXPECT_TRUE(bound(end));
      EXPECT_EQ(end.link->outstandingStunRequestCount(), 0u);
    } else {
      EXPECT_TRUE(end.connectOutcomes.empty());
      engine_.advance(1);
      engine_.runReady();
      ASSERT_EQ(end.connectOutcomes.size(), 1u);
      ASSERT_TRUE(end.connectOutcomes[0]);
      EXPECT_EQ(end.connectOutcomes[0]->code(), 7);
      EXPECT_EQ(end.link->outstandingStunRequestCount(), 0u);
    }
    globalLinkOnTransport([&] { end.link->invalidate(); });
    ASSERT_TRUE(server_.setFaults(session_.id, {}));
    std::optional<hvx::test::RelayServerProcess::Session> fresh = server_.makeSession();
    ASSERT_TRUE(fresh);
    session_ = *fresh;
  }
}

// The relay moves the session to its second port: each end makes one new pair towards it and
// binds it with a realloc request, whose answer sends a heartbeat on the new pair; the peer's
// acknowledgement, back through the new port, switches that end over: the new pair takes the
// old one's link ID and default role, the old pair is released, and data crosses on the moved
// allocations.
TEST_F(GlobalLinkRelaydFaultTest, ARelayMoveSwitchesBothEndsOverThroughTheHeartbeatOnTheNewPort) {
  ASSERT_TRUE(connectBothEnds(kHVXStunTransportUDPRelay, false));
  std::vector<std::shared_ptr<HVXStunCandidatePair>> olds;
  for (RelaydLinkEnd* end : {&initiator_, &receiver_}) olds.push_back(end->link->candidatePairs().front().second);
  const int8_t defaults[] = {initiator_.link->defaultLinkID(), receiver_.link->defaultLinkID()};

  ASSERT_EQ(server_.realloc(session_.id), 2u);
  const auto switched = [](const RelaydLinkEnd& end) {
    return end.link->candidatePairs().size() == 2 && !end.link->candidatePairs()[1].second->pendingRealloc();
  };
  ASSERT_TRUE(engine_.runUntil([&] { return switched(initiator_) && switched(receiver_); }, kRelaydAnswersSeconds))
      << "reallocated: " << counter("reallocated");
  EXPECT_EQ(counter("reallocated"), 2);
  engine_.runUntil([&] { return false; }, 0.2);  // the old pairs' releases are answered
  size_t index = 0;
  for (RelaydLinkEnd* end : {&initiator_, &receiver_}) {
    SCOPED_TRACE(index == 0 ? "initiator" : "receiver");
    ASSERT_EQ(end->link->candidatePairs().size(), 2u) << "one new pair";
    const std::shared_ptr<HVXStunCandidatePair> fresh = end->link->candidatePairs()[1].second;
    EXPECT_EQ(fresh->state(), HVXStunCandidatePair::kStateConnected);
    EXPECT_EQ(fresh->linkID(), defaults[index]) << "the new pair inherits the link ID";
    EXPECT_TRUE(fresh->isActive()) << "and the default role";
    EXPECT_EQ(end->link->defaultLinkID(), defaults[index]);
    EXPECT_GE(olds[index]->state(), HVXStunCandidatePair::kStateDisconnecting) << "the old pair is released";
    EXPECT_EQ(end->link->state(), HVXLinkStateConnected);
    ++index;
  }

  const std::vector<uint8_t> toReceiver{'m', 'o', 'v', 'e', 'd'};
  EXPECT_EQ(send(initiator_, toReceiver), HVXLinkSendResultSuccess);
  ASSERT_TRUE(engine_.runUntil([&] { return !receiver_.delegate->received.empty(); }, 5));
  EXPECT_EQ(receiver_.delegate->received[0], toReceiver);
  const std::vector<uint8_t> toInitiator{'b', 'a', 'c', 'k'};
  EXPECT_EQ(send(receiver_, toInitiator), HVXLinkSendResultSuccess);
  ASSERT_TRUE(engine_.runUntil([&] { return !initiator_.delegate->received.empty(); }, 5));
  EXPECT_EQ(initiator_.delegate->received[0], toInitiator);
  EXPECT_EQ(allocationCount(), 2) << "the moved allocations stay";
  const hvx::ValueDictionary entry = server_.session(session_.id);
  const hvx::Value* allocations = entry.find("allocations");
  ASSERT_TRUE(allocations && allocations->arrayValue());
  for (const hvx::Value& allocation : *allocations->arrayValue()) {
    const hvx::Value* transport =
        allocation.dictionaryValue() ? allocation.dictionaryValue()->find("transport") : nullptr;
    EXPECT_EQ(transport && transport->stringValue() ? *transport->stringValue() : "", "udp-realloc");
  }
}

namespace {

// 127.77.X.Y from the pid, so that tests side by side each have their own responder address.
std::string relaydNexnatAddress() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  return "127.77." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 1);
}

// Both ends with hvx-relayd's NAT-discovery responder named in the server bag.
class GlobalLinkRelaydNexnatTest : public GlobalLinkRelaydBase {
 protected:
  GlobalLinkRelaydNexnatTest() : GlobalLinkRelaydBase({"--nexnat-address", relaydNexnatAddress()}) {}
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    const std::filesystem::path file = HVXServerBag::pathForBagType(0);
    std::filesystem::create_directories(file.parent_path());
    const hvx::ValueDictionary bag{{"lx-nexnat-main0", nexnatAddress_ + ":16384"},
                                   {"lx-p2p-nat-type-timeout", int64_t{5}}};
    const hvx::Data encoded = *hvx::XmlPlistWriter::encode(hvx::Value(bag)).bytes;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
    ASSERT_TRUE(HVXServerBag::sharedInstance()->forceBagLoad());
    hvx::Instances::installForTesting<::HVXStunConnectionDataController>(
        hvx::globallink::HVXStunConnectionDataController::create());
    GlobalLinkRelaydBase::SetUp();
  }

  const std::string nexnatAddress_ = relaydNexnatAddress();
  hvx::test::TemporaryRoot root_{"hvx-relayd-nexnat"};
};

}  // namespace

// Once the relay session is up each end probes the responder from its IPv4 address; the real
// answer, the address the responder saw, is recorded on the probe's server-reflexive candidate,
// discovery ends and the connection data reaches the peer through the relay.
TEST_F(GlobalLinkRelaydNexnatTest, TheRespondersAnswerEndsDiscoveryAndTheConnectionDataCrosses) {
  ASSERT_TRUE(connectBothEnds(kHVXStunTransportUDPRelay, false));
  ASSERT_TRUE(engine_.runUntil(
      [&] { return initiator_.link->nexnatDiscoveryDone() && receiver_.link->nexnatDiscoveryDone(); },
      kRelaydAnswersSeconds));
  for (RelaydLinkEnd* end : {&initiator_, &receiver_}) {
    EXPECT_EQ(end->link->pendingNexnatRequestCount(), 0u);
    ASSERT_EQ(end->link->nexnatCandidates().size(), 1u) << "one probe for the one IPv4 address";
    const std::shared_ptr<HVXStunCandidate> reflexive = end->link->nexnatCandidates().front();
    EXPECT_TRUE(HVXSockAddrIsEqual(reflexive->external(), reflexive->address()))
        << "on loopback the responder sees the address itself";
  }
  ASSERT_TRUE(engine_.runUntil(
      [&] { return initiator_.link->remoteConnDataCounter() >= 1 && receiver_.link->remoteConnDataCounter() >= 1; },
      kRelaydAnswersSeconds));
}

// With the relay session up, both ends send their host candidates in their connection data
// through the relay, check the direct pair across loopback, and the initiator's nomination
// moves both ends' default from the relay pair to the direct pair; data then flows directly.
TEST_F(GlobalLinkRelaydNexnatTest, TheDirectPairIsCheckedAndNominatedOverTheRelayPair) {
  ASSERT_TRUE(connectBothEnds(kHVXStunTransportUDPRelay, false));
  const auto directDefault = [](const RelaydLinkEnd& end) {
    for (const auto& [token, pair] : end.link->candidatePairs()) {
      if (!pair->isRelayStunCandidatePair() && pair->isActive()) return true;
    }
    return false;
  };
  ASSERT_TRUE(engine_.runUntil([&] { return directDefault(initiator_) && directDefault(receiver_); },
                               kRelaydAnswersSeconds))
      << "initiator pairs: " << initiator_.link->candidatePairs().size()
      << ", receiver pairs: " << receiver_.link->candidatePairs().size();
  for (RelaydLinkEnd* end : {&initiator_, &receiver_}) {
    EXPECT_EQ(end->link->remoteCandidates().size(), 1u) << "the peer's host candidate";
    EXPECT_EQ(end->link->candidatePairs().front().second->isActive(), false) << "the relay pair is no longer default";
  }
  const int64_t relayedBefore = counter("channelData");
  const std::vector<uint8_t> direct{'d', 'i', 'r', 'e', 'c', 't'};
  EXPECT_EQ(send(initiator_, direct), HVXLinkSendResultSuccess);
  ASSERT_TRUE(engine_.runUntil([&] { return !receiver_.delegate->received.empty(); }, 5));
  EXPECT_EQ(receiver_.delegate->received.back(), direct);
  EXPECT_EQ(counter("channelData"), relayedBefore) << "the data no longer passes the relay";
}

namespace {

// One link with a started coturn (STUN only) on loopback as its remote candidate.
class GlobalLinkTurnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::globallink_test::installLoopbackAsWiFi(provider_, store_);
    ASSERT_TRUE(turn_.start()) << "coturn is needed for this test: " << turn_.error();
  }
  void TearDown() override {
    globalLinkOnTransport([&] {
      if (link_) link_->invalidate();
    });
    hvx::Instances::resetForTesting();
  }

  // A call's link whose host candidate is paired with coturn's address; its check pair.
  std::shared_ptr<HVXStunCandidatePair> checkAgainstTurnServer(bool secure) {
    link_ = SessionGlobalLink::create(std::nullopt, kRelaydLinkSessionID, hvx::entry::makeGlobalLinkSubLinks);
    std::shared_ptr<HVXStunCandidatePair> check;
    globalLinkOnTransport([&] {
      link_->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{1})},
                               {HVXGlobalLinkOptionPreferredAddressFamilyKey, hvx::Value(uint64_t{1})}});
      link_->setUseSecureControlMessageForTesting(secure);
      if (link_->interfaceAddresses().empty()) return;
      const std::shared_ptr<HVXInterfaceAddress> interface = link_->interfaceAddresses().front();
      auto host = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
          HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, 0, 1450, static_cast<int32_t>(interface->index()),
          interface->address().sa(), interface->address().sa());
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(turn_.port());
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      auto remote = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
          HVXStunCandidate::kTypeHost, kHVXStunTransportUDP, 0, 1450, -1, reinterpret_cast<const sockaddr*>(&server),
          reinterpret_cast<const sockaddr*>(&server));
      link_->_addCandidateIsRemoteCandidate(host, false);
      if (link_->_addCandidateIsRemoteCandidate(remote, true)) link_->_addStunCheckPairIsRemoteCandidate(remote, true);
      check = link_->stunCheckPairForToken(HVXCandidatePairTokenCreate(host->address(), remote->external(),
                                                                       kRelaydLinkSessionID));
    });
    return check;
  }

  platform::TestEngine engine_;
  std::shared_ptr<platform::FakeInterfaceProvider> provider_ = std::make_shared<platform::FakeInterfaceProvider>();
  std::shared_ptr<platform::StaticNetworkConfigurationStore> store_ =
      std::make_shared<platform::StaticNetworkConfigurationStore>();
  hvx::test::TurnServerProcess turn_;
  std::shared_ptr<SessionGlobalLink> link_;
};

}  // namespace

// coturn answers the link's Binding request without MESSAGE-INTEGRITY: with secure control
// messages off the answer makes the check pair Succeeded and a valid pair; with them on it is
// dropped, and the check fails after 60 s on the test clock.
TEST_F(GlobalLinkTurnServerTest, AStunServersAnswerCountsOnlyWithoutSecureControlMessages) {
  std::shared_ptr<HVXStunCandidatePair> open = checkAgainstTurnServer(false);
  ASSERT_TRUE(open);
  ASSERT_TRUE(engine_.runUntil([&] { return open->state() == HVXStunCandidatePair::kStateSucceeded; }, 5))
      << HVXStunCandidatePair::stateName(open->state());
  ASSERT_EQ(link_->candidatePairs().size(), 1u);
  EXPECT_FALSE(link_->candidatePairs().front().second->isRelayStunCandidatePair());
  globalLinkOnTransport([&] { link_->invalidate(); });

  std::shared_ptr<HVXStunCandidatePair> secure = checkAgainstTurnServer(true);
  ASSERT_TRUE(secure);
  engine_.runUntil([&] { return false; }, 0.3);  // coturn's first answer arrives and is dropped
  EXPECT_EQ(secure->state(), HVXStunCandidatePair::kStateInProgress);
  for (int second = 1; second <= 61 && secure->state() != HVXStunCandidatePair::kStateFailed; ++second) {
    engine_.advance(1);
    engine_.runUntil([&] { return false; }, 0.01);
  }
  EXPECT_EQ(secure->state(), HVXStunCandidatePair::kStateFailed);
  EXPECT_TRUE(link_->candidatePairs().empty());
}
