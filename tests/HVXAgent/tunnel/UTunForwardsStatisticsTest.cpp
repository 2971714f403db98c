#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXKernelTrace.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"

namespace {

// Flows of a service in the record's port table; each adds its counters to those it took over
// from the service's ended flows.
class UTunForwardsStatisticsFixture : public hvx::test::tunnel::UTunPacketPathFixture {
 protected:
  // The remote port is fixed, so the local port alone tells flows apart, and each flow in a test
  // needs its own. Callers may drop the returned pointer, as the flow stays in the record's table.
  std::shared_ptr<HVXGenericConnection> flowOf(const std::string& service, uint16_t localPort, uint64_t packetsSent,
                                               uint64_t bytesSent, uint64_t packetsReceived, uint64_t bytesReceived) {
    auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", service, "s-" + std::to_string(localPort));
    auto flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, IPPROTO_TCP, false);
    flow->uint32Key = HVXDeviceConnectionInfo::portKey(localPort, 1025);
    // Added, not assigned: a new flow may already hold its service's retired counters. With 100
    // packets retired, a flow given 1 here ends up with 101.
    flow->packetsSent += packetsSent;
    flow->bytesSent += bytesSent;
    flow->packetsReceived += packetsReceived;
    flow->bytesReceived += bytesReceived;
    SimpleUInt32ToObjectTable_SetObjectForKey(&record_->connectionsTableByLocalRemotePortKey(), flow->uint32Key, flow);
    return flow;
  }
  // Ends a flow of `service` with these counters: they go to the service's retired statistics.
  void retire(const std::string& service, uint64_t packetsSent, uint64_t bytesSent, uint64_t packetsReceived,
              uint64_t bytesReceived) {
    // This flow never enters the port table, so the local pointer is its last owner, and it ends
    // when the function returns.
    auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", service, "ended");
    auto flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, IPPROTO_TCP, false);
    flow->packetsSent += packetsSent;
    flow->bytesSent += bytesSent;
    flow->packetsReceived += packetsReceived;
    flow->bytesReceived += bytesReceived;
  }
  // Runs several rounds, which leaves room for work that queues more work.
  void run() {
    for (int i = 0; i < 4; ++i) engine_.runReady();
  }
  // A missing key or a value that isn't a uint64 reads as 0, so the tests expect nonzero numbers,
  // which an absent entry can't match.
  static uint64_t queueStat(const hvx::ValueDictionary& entry, const char* key) {
    const hvx::Value* value = entry.find(key);
    return value ? value->uint64Value().value_or(0) : 0;
  }
};

}  // namespace

// Every service with a flow, or those asked for; retired counters of a service are added once to
// its live flows' sum; a service with only retired counters does not appear.
TEST_F(UTunForwardsStatisticsFixture, TransferredAddsRetiredCountersOncePerService) {
  retire("svc.a", 100, 1000, 10, 10000);
  retire("svc.gone", 7, 7, 7, 7);
  flowOf("svc.a", 40001, 1, 10, 2, 20);  // takes over the retired counters of svc.a: 101 1010 12 10020
  // Starts from zero, because the flow before it has already taken what svc.a had retired.
  flowOf("svc.a", 40002, 3, 30, 4, 40);
  retire("svc.a", 1000, 1000, 1000, 1000);  // a later ended flow: retired once more
  flowOf("svc.b", 40003, 5, 50, 6, 60);
  flowOf("", 40004, 9, 9, 9, 9);  // no service: never counted

  struct Case {
    const char* name;
    std::vector<std::string> services;
    std::map<std::string, HVXServiceStatistics> expected;
  };
  // The order is packets sent, packets received, bytes sent, bytes received, unlike the arguments
  // of flowOf. Packets sent are the 1000 retired later plus 101 and 3 from the two live flows,
  // 1104 in all; adding the retired part once per flow would give 2104.
  const HVXServiceStatistics a{1101 + 3, 1012 + 4, 2010 + 30, 11020 + 40};
  const HVXServiceStatistics b{5, 6, 50, 60};
  const Case cases[] = {
      {"every service", {}, {{"svc.a", a}, {"svc.b", b}}},
      {"one asked for", {"svc.b"}, {{"svc.b", b}}},
      {"only retired", {"svc.gone"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(controller_->perServiceDataTransferredForDeviceServices(record_->cbuuid, c.services), c.expected);
  }
  // An empty or unknown device gives an empty result, not an error.
  EXPECT_TRUE(controller_->perServiceDataTransferredForDeviceServices("", {}).empty());
  EXPECT_TRUE(controller_->perServiceDataTransferredForDeviceServices("unknown-device", {}).empty());
}

// Sent and received per service sum the live flows only; the totals count only listed services.
TEST_F(UTunForwardsStatisticsFixture, SentReceivedAndTotalsCountLiveFlows) {
  retire("svc.a", 100, 100, 100, 100);
  flowOf("svc.a", 40001, 1, 10, 2, 20);  // starts from the retired 100s
  flowOf("svc.a", 40002, 3, 30, 4, 40);
  flowOf("svc.b", 40003, 5, 50, 6, 60);

  auto sent = controller_->perServiceDataSentForDeviceServices(record_->cbuuid, {});
  // The size is asserted first because operator[] on the map would quietly add a missing service.
  ASSERT_EQ(sent.size(), 2u);
  // The first flow took over 100 packets and 100 bytes, so the sums are 101 + 3 packets and 110 +
  // 30 bytes.
  EXPECT_EQ(queueStat(sent["svc.a"], "localDeliveryQueueStatMessageCount"), 104u);
  EXPECT_EQ(queueStat(sent["svc.a"], "localDeliveryQueueStatBytes"), 140u);
  auto received = controller_->perServiceDataReceivedForDeviceServices(record_->cbuuid, {"svc.b"});
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(queueStat(received["svc.b"], "localDeliveryQueueStatMessageCount"), 6u);
  EXPECT_EQ(queueStat(received["svc.b"], "localDeliveryQueueStatBytes"), 60u);
  EXPECT_TRUE(controller_->perServiceDataSentForDeviceServices("unknown-device", {}).empty());

  struct Case {
    const char* name;
    std::string device;
    std::vector<std::string> services;
    uint64_t sent;
    uint64_t received;
  };
  // An empty list means no services for the totals, while the per-service queries above take it as
  // every service. For both services, 104 + 5 packets were sent and 102 + 4 + 6 received.
  const Case cases[] = {
      {"empty set", record_->cbuuid, {}, 0, 0},
      {"both services", record_->cbuuid, {"svc.a", "svc.b"}, 109, 112},
      {"one service", record_->cbuuid, {"svc.b"}, 5, 6},
      {"unknown device", "unknown-device", {"svc.a"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(controller_->totalPacketsSentForDeviceServices(c.device, c.services), c.sent);
    EXPECT_EQ(controller_->totalPacketsReceivedForDeviceServices(c.device, c.services), c.received);
  }
}

// clearStats zeroes what ended flows left behind and leaves live flows' counters alone.
TEST_F(UTunForwardsStatisticsFixture, ClearStatsKeepsLiveCounters) {
  flowOf("svc.a", 40001, 1, 10, 2, 20);
  // Retired after the live flow was made, so that flow can't take these counters over and they are
  // still there to clear. Without the clearing, the sums would be 101, 102, 110 and 120.
  retire("svc.a", 100, 100, 100, 100);
  controller_->clearStats();
  const std::map<std::string, HVXServiceStatistics> expected{{"svc.a", HVXServiceStatistics{1, 2, 10, 20}}};
  EXPECT_EQ(controller_->perServiceDataTransferredForDeviceServices(record_->cbuuid, {}), expected);
  EXPECT_EQ(controller_->totalPacketsSentForDeviceServices(record_->cbuuid, {"svc.a"}), 1u);
}

// stopGlobalLink drops the session's tunnel state first (its waiting open ends with 5204, its
// record goes), also for the UDP form, then the link manager stops the link.
TEST_F(UTunForwardsStatisticsFixture, StoppingAGlobalLinkEndsTheSessionsWaitingOpensFirst) {
  struct Case {
    const char* name;
    bool udp;
    const char* call;
  };
  const Case cases[] = {{"global link", false, "stopGlobalLink path-peer"},
                        {"UDP global link", true, "stopUDPGlobalLinkForDevice path-peer"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopping the link removes the record from the controller, so each case has to put it back.
    // The control channel is made anew as well, and the link is marked as down so that the open
    // has to wait.
    controller_->setDeviceConnectionInfoForTesting(record_->cbuuid, record_);
    record_->controlChannel = HVXUTunControlChannel::create(record_->deviceUniqueID, record_->cbuuid, nullptr);
    record_->linkManagerConnected = false;
    // Tells three outcomes apart: 0 while the handler hasn't run, -1 if the open ended without an
    // error, and otherwise the error's code.
    int64_t code = 0;
    hvx::ValueDictionary options;
    options.set(std::string(HVXOpenSocketOptionCBUUIDKey), hvx::Value(record_->cbuuid));
    options.set("account", hvx::Value(std::string("acct")));
    options.set("service", hvx::Value(std::string("svc.session")));
    options.set(std::string(HVXOpenSocketOptionStreamNameKey), hvx::Value(std::string("media")));
    controller_->openSocketWithOptionsQueueCompletionHandler(
        options, platform::Queue::main(),
        [&code](const std::optional<std::string>&, uint64_t, const std::optional<HVXUTunController::UUIDBytes>&,
                uint16_t, int, const std::optional<HVXError>& error) { code = error ? error->code() : -1; });
    run();
    ASSERT_EQ(code, 0) << "the open must wait for the link";
    if (c.udp) {
      controller_->stopUDPGlobalLinkForDevice(record_->cbuuid);
    } else {
      controller_->stopGlobalLink(record_->cbuuid);
    }
    run();
    EXPECT_EQ(code, 5204);
    EXPECT_EQ(controller_->deviceConnectionInfoForCbuuid(record_->cbuuid), nullptr);
    // Guards back(), which is undefined on an empty list. The calls of earlier cases may still be
    // in the list, so just the last one is compared.
    ASSERT_FALSE(wire_->calls().empty());
    EXPECT_EQ(wire_->calls().back(), c.call);
  }
}

// The link statistics are the link manager's dictionary as it stands when asked.
TEST_F(UTunForwardsStatisticsFixture, LinkStatisticsAreTheLinkManagers) {
  // Empty until the link manager has something to report; the statistics set below must then show
  // up through the same controller, nested dictionary included.
  EXPECT_TRUE(controller_->copyLinkStatsDict().empty());
  hvx::ValueDictionary total;
  total.set("bytesSent", hvx::Value(uint64_t{4096}));
  hvx::ValueDictionary stats;
  stats.set("total", hvx::Value(total));
  wire_->setLinkStats(stats);
  EXPECT_EQ(controller_->copyLinkStatsDict(), stats);
}

// A device's link information is what the link manager answers on the transport thread, handed
// to the handler on the main queue: the default paired device's type alone, a session's global
// link on cellular with the radio technology, a device without a link (0, 0).
TEST_F(UTunForwardsStatisticsFixture, LinkInformationIsTheLinkManagersAnswerOnMain) {
  const std::string defaultDevice(kHVXDefaultPairedDeviceID);
  wire_->setLinkInformation(defaultDevice, 2, 0);
  wire_->setLinkInformation("SESSION-1", 4, 7);
  struct Case {
    std::string deviceID;
    int64_t linkType;
    int64_t ratType;
  };
  const Case cases[] = {{defaultDevice, 2, 0}, {"SESSION-1", 4, 7}, {"no-such-device", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceID);
    std::optional<std::pair<int64_t, int64_t>> answer;
    bool onMain = false;
    controller_->getLinkInformationForDeviceCompletionHandler(c.deviceID, [&](int64_t linkType, int64_t ratType) {
      answer = std::make_pair(linkType, ratType);
      onMain = platform::Queue::main().isCurrent();
    });
    EXPECT_FALSE(answer) << "asked on the transport thread first";
    run();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::make_pair(c.linkType, c.ratType));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(wire_->linkInformationAskedOnTransportThread());
  }
}

// The link manager's start of a local set-up is marked by its two trace points, around it.
TEST_F(UTunForwardsStatisticsFixture, LocalSetUpIsMarkedBeforeAndAfterTheLinkManagersStart) {
  hvx::ScopedKernelTraceRecorder recorder;
  controller_->startLocalSetup();
  EXPECT_TRUE(recorder.records().empty()) << "posted to the transport thread";
  run();
  std::vector<uint32_t> codes;
  for (const hvx::KernelTraceRecord& record : recorder.records()) codes.push_back(record.code);
  EXPECT_EQ(codes, (std::vector<uint32_t>{0x2B090014, 0x2B090018}));
  EXPECT_EQ(wire_->calls(), std::vector<std::string>{"startLocalSetup"});
}

// The forwards pass their arguments to the link manager; without one, the link information is
// (0, 0) and the link statistics are empty.
TEST_F(UTunForwardsStatisticsFixture, ForwardsReachTheLinkManagerOrAnswerAsWithoutOne) {
  controller_->startGlobalLinkForDefaultPairedDevice();
  controller_->stopUDPGlobalLinkForDefaultPairedDevice();
  controller_->startUDPGlobalLinkForDevice("dev-1");
  controller_->setPreferInfraWiFi(true);
  controller_->setLinkPreferences("svc.a");
  run();
  EXPECT_EQ(wire_->calls(),
            (std::vector<std::string>{"startGlobalLinkForDefaultPairedDevice", "stopGlobalLinkForDefaultPairedDevice",
                                      "startUDPGlobalLinkForDevice dev-1", "setPreferInfraWiFi YES",
                                      "setLinkPreferences"}));

  hvx::tunnel::UTunControllerDependencies dependencies;
  dependencies.interfaces = std::make_shared<platform::FakeVirtualInterfaceFactory>();
  dependencies.makeLinkManager = [](std::weak_ptr<HVXLinkDelegate>) { return std::shared_ptr<HVXLinkManager>(); };
  dependencies.isInternalInstall = [] { return true; };
  auto bare = hvx::tunnel::UTunController::create(std::move(dependencies));
  ASSERT_TRUE(bare);
  bool answered = false;
  bare->getLinkInformationForDeviceCompletionHandler("dev-1", [&answered](int64_t linkType, int64_t ratType) {
    answered = linkType == 0 && ratType == 0;
  });
  run();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(bare->copyLinkStatsDict().empty());
}
