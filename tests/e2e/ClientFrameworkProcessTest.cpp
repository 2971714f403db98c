// The client framework in a program of its own (hvx_client_framework_peer) against the two
// daemons of TwoDeviceHarness: A's service sends data to B's account, B's delegate gets it once
// with its sender and it is acknowledged to B's daemon, A's delegate hears the outcome once;
// A's account controller lists its enabled account and its ID query answers B's URI; while B's
// daemon is down B's accounts are gone and a send is refused, and after its restart B's service
// connects again by itself and sees its account again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/PipedChildProcess.h"
#include "tests/e2e/TwoDeviceHarness.h"

namespace {

namespace fs = std::filesystem;
using hvx::e2e::PipedChildProcess;
using hvx::e2e::TwoDeviceHarness;

// The harness's programs and the framework peer: registration, messaging and urgent-priority
// messaging for the service, and the ID-status query endpoint.
bool clientFrameworkPolicy(TwoDeviceHarness::Device& device) {
  const std::string service = "<array><string>com.vexlo.torvik</string></array>";
  std::ofstream file(device.root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (const std::string& program : {fs::canonical("/proc/self/exe").string(), fs::canonical(HVX_HVXCTL).string(),
                                     fs::canonical(HVX_CLIENT_FRAMEWORK_PEER).string()}) {
    file << "<key>" << program << "</key><dict><key>*</key><dict>"
         << "<key>com.vexlo.private.hvx.registration</key>" << service
         << "<key>com.vexlo.private.hvx.messaging</key>" << service
         << "<key>com.vexlo.private.hvx.urgent-priority-messaging</key>" << service
         << "<key>com.vexlo.private.hvx.id-query-cache</key><true/></dict></dict>";
  }
  file << "</dict></plist>";
  file.close();
  ::chmod((device.root / "conf" / "entitlements.plist").c_str(), 0644);
  return true;
}

// The framework peer on a device's root, listening to the messaging service.
std::unique_ptr<PipedChildProcess> clientFrameworkPeer(const TwoDeviceHarness::Device& device) {
  return std::make_unique<PipedChildProcess>(
      device.root / "framework-peer.fifo",
      std::vector<std::string>{HVX_CLIENT_FRAMEWORK_PEER, "--root", device.root.string(), hvx::e2e::kMessagingService});
}

}  // namespace

TEST(ClientFrameworkProcessTest, AsDataReachesBsDelegateOnceAndEachSideHearsWhatItShould) {
  TwoDeviceHarness harness(TwoDeviceHarness::Options{.prepareRoot = clientFrameworkPolicy});
  ASSERT_TRUE(harness.start()) << harness.error() << "\n" << harness.logs();
  TwoDeviceHarness::Device& a = harness.a();
  TwoDeviceHarness::Device& b = harness.b();

  std::unique_ptr<PipedChildProcess> peerB = clientFrameworkPeer(b);
  ASSERT_TRUE(peerB->started());
  ASSERT_EQ(peerB->waitForLineStartingWith("accounts "), "accounts " + b.uniqueID) << peerB->process().output();
  std::unique_ptr<PipedChildProcess> peerA = clientFrameworkPeer(a);
  ASSERT_TRUE(peerA->started());
  ASSERT_EQ(peerA->waitForLineStartingWith("accounts "), "accounts " + a.uniqueID) << peerA->process().output();

  ASSERT_TRUE(peerA->writeLine("enabled"));
  EXPECT_EQ(peerA->waitForLineStartingWith("enabled"), "enabled " + a.uniqueID);
  ASSERT_TRUE(peerA->writeLine("query " + b.uri()));
  EXPECT_EQ(peerA->waitForLineStartingWith("status"), "status " + b.uri() + " 1") << harness.logs();

  ASSERT_TRUE(peerA->writeLine("send " + b.uri() + " hello-from-a"));
  const std::string accepted = peerA->waitForLineStartingWith("accepted ");
  ASSERT_FALSE(accepted.empty()) << peerA->process().output();
  const std::string identifier = accepted.substr(std::string("accepted ").size());
  const std::string data = peerB->waitForLineStartingWith("data ");
  ASSERT_FALSE(data.empty()) << harness.logs() << peerB->process().output();
  EXPECT_NE(data.find(a.uri()), std::string::npos) << data;
  EXPECT_NE(data.find(" hello-from-a"), std::string::npos) << data;
  EXPECT_EQ(peerA->waitForLineStartingWith("sent "), "sent " + identifier + " ok") << harness.logs();
  ASSERT_TRUE(b.daemon->process().waitUntil(
      [&] { return b.daemon->countLinesWith("Received acknowledgement for message") > 0; }))
      << b.log();
  EXPECT_EQ(peerB->linesStartingWith("data "), 1u);
  EXPECT_EQ(peerA->linesStartingWith("sent "), 1u);

  // B's daemon goes: B's service has no account and refuses to send; it comes back by itself.
  const size_t before = peerB->process().lines().size();
  EXPECT_EQ(harness.stop(b), 0);
  EXPECT_EQ(peerB->waitForLineStartingWith("accounts", before), "accounts");
  ASSERT_TRUE(peerB->writeLine("send " + a.uri() + " while-down"));
  EXPECT_EQ(peerB->waitForLineStartingWith("refused ", before), "refused 1");
  const size_t down = peerB->process().lines().size();
  ASSERT_TRUE(harness.restart(b)) << harness.error();
  EXPECT_EQ(peerB->waitForLineStartingWith("accounts ", down), "accounts " + b.uniqueID)
      << peerB->process().output();
  EXPECT_EQ(peerA->finish(), 0) << peerA->process().output();
  EXPECT_EQ(peerB->finish(), 0) << peerB->process().output();
}
