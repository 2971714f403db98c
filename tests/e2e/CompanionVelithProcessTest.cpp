// Two real halvixd on one hvx-radiod: A's entitled client advertises a type-0 payload through
// its daemon, B's entitled client scanning for type 0 hears it discovered, and once A stops the
// simulator shows nothing advertised. A client without the proximity entitlement reaches the
// radio with nothing, and connect requests do nothing for anyone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/HVXEntitlements.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/AccountStatusEvents.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/support/RadioServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::e2e::ServiceClient;
using hvx::test::HalvixdDaemon;

// Both tests pass this name to ServiceClient::listen, so every client here connects to the same
// service and only the daemon behind it differs.
constexpr const char* kVelithProcessService = "com.vexlo.torvik";
constexpr const char* kVelithProcessDiscovered = "velithDidDiscoverType:withData:fromPeer:";
constexpr const char* kVelithProcessDeviceA = "0A0A0A0A-0000-4000-8000-00000000000A";
constexpr const char* kVelithProcessDeviceB = "0B0B0B0B-0000-4000-8000-00000000000B";

// `root` on the simulator as `identifier`; this test program holds the proximity entitlement
// there when `entitled`.
void velithProcessRoot(const fs::path& root, const hvx::test::RadioServerProcess& radio, const char* identifier,
                       bool entitled) {
  // An ofstream does not create missing directories, so without this step both files below would
  // silently stay unwritten.
  fs::create_directories(root / "conf");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the function goes on.
  std::ofstream(root / "conf" / "radio.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>SocketPath</key><string>"
      << radio.socketPath().string() << "</string><key>Identifier</key><string>" << identifier
      << "</string></dict></plist>";
  // This stream has a name because its content is built in several steps, one of them conditional.
  std::ofstream file(root / "conf" / "entitlements.plist");
  // The clients live in this test process, so the entry is keyed by the resolved path of the
  // running executable.
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" << fs::canonical("/proc/self/exe").string()
       << "</key><dict><key>*</key><dict>";
  // Without the entitlement the program still gets its entry, with an empty dictionary under "*".
  if (entitled) file << "<key>" << kHVXVelithEntitlement << "</key><true/>";
  file << "</dict></dict></dict></plist>";
  // Closing flushes the buffered text, so the whole file is on disk before its mode is set.
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

// What the simulator shows `identifier` advertising, as (type) entries.
size_t velithProcessAdvertised(const hvx::test::RadioServerProcess& radio, const char* identifier) {
  // Kept in a local because the pointer found below points into it.
  const hvx::ValueDictionary device = radio.device(identifier);
  const Value* advertising = device.find("advertising");
  // A missing key or a value that is not an array counts as 0, just like an empty list.
  return advertising && advertising->arrayValue() ? advertising->arrayValue()->size() : 0;
}

// A device counts as known once the simulator returns a non-empty dictionary for it.
bool velithProcessKnows(const hvx::test::RadioServerProcess& radio, const char* identifier) {
  return !radio.device(identifier).empty();
}

}  // namespace

TEST(CompanionVelithProcessTest, AnAdvertisementThroughOneDaemonIsDiscoveredThroughTheOtherOnlyForTheEntitled) {
  // Declared first and so destroyed last: clients, daemons and their roots all go before the
  // simulator they use.
  hvx::test::RadioServerProcess radio(HVX_RADIOD);
  ASSERT_TRUE(radio.start());
  hvx::test::TemporaryDirectory rootA("hvx-e2e-velith-a");
  hvx::test::TemporaryDirectory rootB("hvx-e2e-velith-b");
  ASSERT_FALSE(rootA.path().empty());
  ASSERT_FALSE(rootB.path().empty());
  velithProcessRoot(rootA.path(), radio, kVelithProcessDeviceA, true);
  velithProcessRoot(rootB.path(), radio, kVelithProcessDeviceB, true);

  // Each client reaches the daemon of the root current when it connects.
  HalvixdDaemon daemonA(rootA.path());
  ASSERT_TRUE(daemonA.ready()) << daemonA.process().output();
  std::unique_ptr<ServiceClient> clientA = ServiceClient::listen("e2e.velith.a", kVelithProcessService);
  ASSERT_NE(clientA, nullptr);
  // Started only after clientA has connected. With root B current any earlier, both clients would
  // end up on B's daemon.
  HalvixdDaemon daemonB(rootB.path());
  ASSERT_TRUE(daemonB.ready()) << daemonB.process().output();
  std::unique_ptr<ServiceClient> clientB = ServiceClient::listen("e2e.velith.b", kVelithProcessService);
  ASSERT_NE(clientB, nullptr);
  // Waits until the simulator lists both devices, so that neither the scan nor the advertisement
  // starts before its radio is there.
  ASSERT_TRUE(hvx::e2e::waitForDaemonAndClient(daemonA, *clientA, [&] {
    return velithProcessKnows(radio, kVelithProcessDeviceA) && velithProcessKnows(radio, kVelithProcessDeviceB);
  })) << Value(radio.devices()).description();

  const hvx::Data payload{0x11, 0x22, 0x33};
  ASSERT_TRUE(clientB->call("velithClientInstanceCreated", {}));
  // B scans before A advertises. The mask keeps only the first byte: payload 11 22 33 masked with
  // FF 00 00 gives 11 00 00, which equals the filter.
  ASSERT_TRUE(clientB->call("velithStartScanningForType:withData:mask:",
                            {Value(int64_t{0}), Value(hvx::Data{0x11, 0x00, 0x00}), Value(hvx::Data{0xFF, 0x00, 0x00})}));
  // Connect requests are accepted and do nothing.
  ASSERT_TRUE(clientA->call("velithConnectToPeer:", {Value(kVelithProcessDeviceB)}));
  ASSERT_TRUE(clientA->call("velithClientInstanceCreated", {}));
  ASSERT_TRUE(clientA->call("velithStartAdvertisingOfType:withData:withOptions:",
                            {Value(int64_t{0}), Value(payload), Value(hvx::ValueDictionary())}));
  // Discovery crosses two daemons and the simulator, so the test waits for the event instead of
  // expecting it when the call returns.
  ASSERT_TRUE(hvx::e2e::waitForDaemonAndClient(daemonB, *clientB, [&] {
    return !clientB->named(kVelithProcessDiscovered).empty();
  })) << Value(radio.devices()).description() << daemonB.process().output();
  // The wait above ended on a non-empty list, so index 0 exists. Its three arguments follow the
  // selector: type, data, peer.
  const Value::Array discovered = clientB->named(kVelithProcessDiscovered)[0];
  ASSERT_EQ(discovered.size(), 3u);
  EXPECT_EQ(discovered[0].int64Value(), std::optional<int64_t>(0));
  // The mask only selects: B receives all three bytes, not the masked 11 00 00.
  EXPECT_EQ(discovered[1], Value(payload));
  EXPECT_EQ(velithProcessAdvertised(radio, kVelithProcessDeviceA), 1u);
  // A device without the "leConnections" key passes as well, since value_or turns its absence into
  // an empty array.
  EXPECT_TRUE(Value(radio.device(kVelithProcessDeviceA)).get<Value::Array>("leConnections").value_or(Value::Array()).empty())
      << "a connect request reaches nothing";

  ASSERT_TRUE(clientA->call("velithStopAdvertisingOfType:", {Value(int64_t{0})}));
  // The count is polled because the stop request returning true does not show that the simulator
  // has already dropped the advertisement.
  EXPECT_TRUE(hvx::e2e::waitForDaemonAndClient(daemonA, *clientA, [&] {
    return velithProcessAdvertised(radio, kVelithProcessDeviceA) == 0;
  })) << Value(radio.devices()).description();
}

TEST(CompanionVelithProcessTest, AnUnentitledClientsAdvertisementNeverReachesTheSimulator) {
  hvx::test::RadioServerProcess radio(HVX_RADIOD);
  ASSERT_TRUE(radio.start());
  hvx::test::TemporaryDirectory root("hvx-e2e-velith-none");
  ASSERT_FALSE(root.path().empty());
  // The setup matches device A of the other test except for the entitlement, so a different
  // outcome comes from that alone.
  velithProcessRoot(root.path(), radio, kVelithProcessDeviceA, false);
  HalvixdDaemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.velith.none", kVelithProcessService);
  ASSERT_NE(client, nullptr);
  // True is expected here even without the entitlement, so the result of the call says nothing
  // about whether the request was granted.
  ASSERT_TRUE(client->call("velithStartAdvertisingOfType:withData:withOptions:",
                           {Value(int64_t{0}), Value(hvx::Data{0x01}), Value(hvx::ValueDictionary())}));
  // A request behind it that this client may make: its answer says the first was handled.
  ASSERT_TRUE(client->call("reunionSyncStartedForServices:requestID:", {Value(Value::Array{}), Value("marker")}));
  // The order matters: a count read before this answer could be 0 merely because the advertising
  // request was still on its way.
  ASSERT_TRUE(hvx::e2e::waitForDaemonAndClient(daemon, *client, [&] {
    return !client->named("localPairingResponseForRequestID:withError:").empty();
  })) << daemon.process().output();
  EXPECT_EQ(velithProcessAdvertised(radio, kVelithProcessDeviceA), 0u) << Value(radio.devices()).description();
}
