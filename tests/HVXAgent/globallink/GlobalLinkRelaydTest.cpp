#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/entry/GlobalLinkSubLinksAdapter.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/FakeInterfaceProvider.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"
#include "tests/support/RelayServerProcess.h"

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

class GlobalLinkRelaydTest : public ::testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override {
    // Loopback listed as a Wi-Fi interface: its real index, so that datagrams leave through it.
    provider_->addInterface({.name = "wlan0", .index = if_nametoindex("lo"), .functionalType = 3});
    provider_->addAddress("wlan0", "127.0.0.1", "255.0.0.0");
    hvx::ValueDictionary entity;
    entity.set(std::string(platform::kNetworkBSSIDKey), hvx::Value(hvx::Data{2, 0, 0, 0, 0, 1}));
    store_->setValue(platform::networkInterfaceStateKey("wlan0", platform::kNetworkEntityWiFi),
                     hvx::Value(std::move(entity)));
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider_);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store_);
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

  void connectEnd(RelaydLinkEnd& end, bool isInitiator, int64_t transport) {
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
                                  {HVXGlobalLinkOptionPreferredAddressFamilyKey, hvx::Value(uint64_t{1})}});
      end.link->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(
          {info, {}}, nullptr, nullptr,
          [&end](const std::optional<HVXError>& error) { end.connectOutcomes.push_back(error); });
    });
  }

  static bool bound(const RelaydLinkEnd& end) {
    return !end.link->candidatePairs().empty() &&
           end.link->candidatePairs().front().second->state() == HVXStunCandidatePair::kStateSucceeded;
  }

  HVXLinkSendResult send(RelaydLinkEnd& end, const std::vector<uint8_t>& payload) {
    HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(kHVXGlobalLinkReceiveHeadroom);
    std::memcpy(packet->data, payload.data(), payload.size());
    packet->length = static_cast<int64_t>(payload.size());
    HVXLinkSendResult result = HVXLinkSendResultUnknownError;
    globalLinkOnTransport([&] { result = end.link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, std::nullopt); });
    return result;
  }

  int64_t allocationCount() const {
    const hvx::ValueDictionary entry = server_.session(session_.id);
    const hvx::Value* allocations = entry.find("allocations");
    return allocations && allocations->arrayValue() ? static_cast<int64_t>(allocations->arrayValue()->size()) : -1;
  }

  platform::TestEngine engine_;
  std::shared_ptr<platform::FakeInterfaceProvider> provider_ = std::make_shared<platform::FakeInterfaceProvider>();
  std::shared_ptr<platform::StaticNetworkConfigurationStore> store_ =
      std::make_shared<platform::StaticNetworkConfigurationStore>();
  hvx::test::RelayServerProcess server_{HVX_RELAYD};
  hvx::test::RelayServerProcess::Session session_;
  RelaydLinkEnd initiator_;
  RelaydLinkEnd receiver_;
};

}  // namespace

// Both ends of one relay session bind at a started relay; each first answer makes its pair the
// default, channel data crosses both ways, and disconnecting the still-connecting receiver ends
// it at once, hears once and releases its allocation.
TEST_P(GlobalLinkRelaydTest, BothEndsBindCarryChannelDataAndTheReceiverReleasesOnDisconnect) {
  const int64_t transport = GetParam();
  connectEnd(initiator_, true, transport);
  connectEnd(receiver_, false, transport);
  ASSERT_TRUE(engine_.runUntil([&] { return bound(initiator_) && bound(receiver_); }, 10))
      << "initiator bound: " << bound(initiator_) << ", receiver bound: " << bound(receiver_);
  for (RelaydLinkEnd* end : {&initiator_, &receiver_}) {
    EXPECT_EQ(end->link->headerOverhead(), 32u);
    globalLinkOnTransport([&] { EXPECT_EQ(end->link->defaultLinkType(), HVXLinkTypeTrexaWiFi); });
    EXPECT_EQ(end->link->outstandingStunRequestCount(), 0u);
    EXPECT_TRUE(end->connectOutcomes.empty()) << "nothing is decided before the session connects";
  }
  EXPECT_EQ(allocationCount(), 2);

  const std::vector<uint8_t> toReceiver{'t', 'o', ' ', 'B', 0, 1, 2};
  const std::vector<uint8_t> toInitiator(1200, 0x5A);
  EXPECT_EQ(send(initiator_, toReceiver), HVXLinkSendResultSuccess);
  ASSERT_TRUE(engine_.runUntil([&] { return !receiver_.delegate->received.empty(); }, 5));
  EXPECT_EQ(receiver_.delegate->received[0], toReceiver);
  EXPECT_EQ(send(receiver_, toInitiator), HVXLinkSendResultSuccess);
  ASSERT_TRUE(engine_.runUntil([&] { return !initiator_.delegate->received.empty(); }, 5));
  EXPECT_EQ(initiator_.delegate->received[0], toInitiator);

  std::vector<std::optional<HVXError>> disconnects;
  globalLinkOnTransport([&] {
    receiver_.link->disconnectWithCompletionHandler(
        [&](const std::optional<HVXError>& error) { disconnects.push_back(error); });
  });
  EXPECT_EQ(receiver_.link->state(), HVXLinkStateDisconnected);
  engine_.runReady();
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_FALSE(disconnects[0]);
  EXPECT_TRUE(engine_.runUntil([&] { return allocationCount() == 1; }, 5)) << "allocations: " << allocationCount();
  ASSERT_EQ(receiver_.connectOutcomes.size(), 1u);
  ASSERT_TRUE(receiver_.connectOutcomes[0]);
  EXPECT_EQ(receiver_.connectOutcomes[0]->code(), 10);
}

INSTANTIATE_TEST_SUITE_P(Transports, GlobalLinkRelaydTest,
                         ::testing::Values(kHVXStunTransportUDPRelay, kHVXStunTransportTCPRelay,
                                           kHVXStunTransportSSLRelay),
                         [](const ::testing::TestParamInfo<int64_t>& param) {
                           return param.param == kHVXStunTransportUDPRelay   ? std::string("Udp")
                                  : param.param == kHVXStunTransportTCPRelay ? std::string("Tcp")
                                                                            : std::string("Records");
                         });
