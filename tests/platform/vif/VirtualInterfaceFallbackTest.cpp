#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fstream>

#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "platform/vif/SystemVirtualInterfaceFactory.h"
#include "tests/platform/vif/Ipv6UdpPackets.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::NamespaceChildChecks;
using hvx::test::NamespaceChildResult;
using namespace hvx::test::vif;

constexpr const char* kFallbackWarning = "Cannot make TUN devices";
constexpr const char* kAskedForPipes = "Virtual interfaces are user-space packet pipes, as the configuration asks";

// Counts just the records flagged for the structured log, so the same text sent elsewhere doesn't
// add to the total.
size_t recordsContaining(const hvx::RecordingLogSink& sink, const std::string& text) {
  size_t count = 0;
  for (const hvx::LogRecord& record : sink.records()) {
    if (record.toStructuredLog && record.text.find(text) != std::string::npos) ++count;
  }
  return count;
}

// The names of every interface of the caller's namespace.
std::vector<std::string> interfaceNames() {
  std::vector<std::string> names;
  // The array ends with an entry whose index is 0 and is released as a whole. If the call fails,
  // the list stays empty, which the comparison with "lo" below reports as a failure.
  if (struct if_nameindex* all = ::if_nameindex()) {
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(all);
  }
  return names;
}

// Two interfaces from `factory` are packet pipes that answer every operation, exchange a packet
// with the other side, and show up in no namespace; `expectedLog` was logged exactly once.
void checkTwoPipes(NamespaceChildChecks& checks, platform::VirtualInterfaceFactory& factory,
                   const hvx::RecordingLogSink& sink, const std::string& expectedLog) {
  platform::TestEngine engine;
  // Keeps both interfaces alive to the end, so the second is made while the first still exists.
  std::vector<std::shared_ptr<platform::VirtualInterface>> made;
  for (const char* name : {"hvxfb0", "hvxfb1"}) {
    std::string error;
    std::shared_ptr<platform::VirtualInterface> vif = factory.create(name, &error);
    if (!checks.check(vif != nullptr, std::string(name) + ": " + error)) return;
    checks.check(vif->kind() == platform::VirtualInterfaceKind::packetPipe, std::string(name) + " is not a pipe");
    // A pipe has no kernel device behind it, hence index 0 even though it carries the name asked
    // for.
    checks.check(vif->name() == name && vif->index() == 0, std::string(name) + ": name or index");
    checks.check(vif->setMTU(1380) == 0 && vif->mtu() == 1380, std::string(name) + ": MTU");
    // Both pipes take the same address without a clash, as each keeps its own list.
    checks.check(vif->addAddress({ipv6Address("fe80::22e"), 64}) == 0 && vif->addresses().size() == 1,
                 std::string(name) + ": address");
    checks.check(vif->setUp(true) == 0 && vif->isUp(), std::string(name) + ": up");
    made.push_back(vif);
  }
  // Counted after two creations, so 1 shows that the reason is logged for the factory and not for
  // each interface.
  checks.check(recordsContaining(sink, expectedLog) == 1,
               "\"" + expectedLog + "\" logged " + std::to_string(recordsContaining(sink, expectedLog)) + " times");
  // A fresh network namespace holds nothing but the loopback device, so any other name would be a
  // device made by the factory.
  checks.check(interfaceNames() == std::vector<std::string>{"lo"}, "an interface appeared in the namespace");

  std::vector<std::vector<uint8_t>> read;
  // The bytes are copied, so the comparison below doesn't depend on how long the span stays valid.
  made[0]->startReading(platform::Queue::main(), [&read](std::span<const uint8_t> p) { read.emplace_back(p.begin(), p.end()); });
  hvx::UniqueFd other = made[0]->takeOtherSide();
  const std::vector<uint8_t> in = buildUdpPacket({ipv6Address("fe80::1"), ipv6Address("fe80::22e"), 1, 2, "in"});
  checks.check(::send(other.get(), in.data(), in.size(), 0) == static_cast<ssize_t>(in.size()), "send on the other side");
  // The comparison runs only once the wait has succeeded, so read[0] exists by then.
  checks.check(engine.runUntil([&read] { return !read.empty(); }, 5.0) && read[0] == in, "the handler missed the packet");
  checks.check(made[0]->writePacket(in) == 0, "writePacket");
  // One byte more than expected, so that a longer packet shows. The packet has 40 bytes of IPv6
  // header, 8 of UDP header and 2 of data; a buffer of 50 would cut a longer one to the right
  // size, while 51 reveals it.
  std::vector<uint8_t> out(in.size() + 1);
  checks.check(::recv(other.get(), out.data(), out.size(), 0) == static_cast<ssize_t>(in.size()), "the other side missed the packet");
}

class VirtualInterfaceFallbackTest : public ::testing::Test {
 protected:
  // Instances are shared between tests, so what one test installed or created is dropped before
  // the next begins.
  void TearDown() override { hvx::Instances::resetForTesting(); }
};

}  // namespace

// Each way a process can lack TUN devices, in a namespace of the test's own so that nothing
// reaches the host even if a device were made.
TEST_F(VirtualInterfaceFallbackTest, WithoutTunDevicesTheAutomaticBackendFallsBackToPipesOnce) {
  struct Case {
    const char* what;
    bool dropNetAdmin;
    const char* devicePath;
  };
  // Each case takes away one thing: the first keeps the real device path but loses the capability,
  // the second keeps its rights but points at a path that doesn't exist.
  for (const Case& c : {Case{"without CAP_NET_ADMIN", true, "/dev/net/tun"},
                        Case{"without a device file", false, "/nonexistent/net/tun"}}) {
    NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([&c] {
      NamespaceChildChecks checks;
      std::string error;
      // Dropped before either factory is used, so both meet the same lack of rights.
      if (c.dropNetAdmin && !checks.check(hvx::test::dropNetAdminCapability(&error), error)) return checks.failures();
      // Installed ahead of tunOnly as well, so the single warning expected later also shows that
      // the refusal below didn't log one.
      auto sink = std::make_shared<hvx::RecordingLogSink>();
      hvx::ScopedLogSink scoped(sink);
      // Asked for TUN devices only, the factory refuses rather than falling back.
      platform::SystemVirtualInterfaceFactory tunOnly(platform::VirtualInterfaceBackend::tun, c.devicePath);
      checks.check(tunOnly.create("hvxfb0", &error) == nullptr && !error.empty(), "the tun backend made an interface");
      platform::SystemVirtualInterfaceFactory factory(platform::VirtualInterfaceBackend::automatic, c.devicePath);
      checkTwoPipes(checks, factory, *sink, kFallbackWarning);
      checks.check(factory.usesPacketPipes(), "usesPacketPipes");
      return checks.failures();
    });
    EXPECT_TRUE(result.passed()) << c.what << ": " << result.failure;
    // Looked up outside the private namespace, to show that nothing was left in the test's own.
    EXPECT_EQ(::if_nametoindex("hvxfb0"), 0u) << c.what;
  }
}

TEST_F(VirtualInterfaceFallbackTest, TheRootsSettingAsksForPipesEvenWithTheRights) {
  hvx::test::TemporaryRoot root;
  ASSERT_TRUE(root.ready());
  std::filesystem::create_directories(root.path() / "conf");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the body below reads the setting.
  std::ofstream(root.path() / "conf" / "virtual-interface.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>PacketPipe</key><true/></dict></plist>\n";
  NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([] {
    NamespaceChildChecks checks;
    // A precondition: if TUN devices couldn't be made here, the pipes could come from the fallback
    // and the setting would prove nothing.
    checks.check(hvx::test::tunDeviceUnavailableReason().empty(), "this namespace cannot make TUN devices");
    auto sink = std::make_shared<hvx::RecordingLogSink>();
    hvx::ScopedLogSink scoped(sink);
    // The factory halvixd installs reads the setting.
    std::shared_ptr<platform::VirtualInterfaceFactory> factory =
        hvx::Instances::sharedInstance<platform::VirtualInterfaceFactory>();
    if (!checks.check(factory != nullptr, "no factory installed")) return checks.failures();
    checkTwoPipes(checks, *factory, *sink, kAskedForPipes);
    checks.check(recordsContaining(*sink, kFallbackWarning) == 0, "logged as a fallback");
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
  EXPECT_EQ(::if_nametoindex("hvxfb0"), 0u);
}

TEST_F(VirtualInterfaceFallbackTest, SettingsOtherThanPacketPipeTrueKeepTheAutomaticBackend) {
  struct Case {
    const char* what;
    const char* contents;  // null: no file
    platform::VirtualInterfaceBackend expected;
    bool warns;
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  const std::vector<Case> cases = {
      {"no file", nullptr, platform::VirtualInterfaceBackend::automatic, false},
      {"true", "<key>PacketPipe</key><true/>", platform::VirtualInterfaceBackend::packetPipe, false},
      {"false", "<key>PacketPipe</key><false/>", platform::VirtualInterfaceBackend::automatic, false},
      {"no key", "<key>Other</key><true/>", platform::VirtualInterfaceBackend::automatic, false},
      {"a string", "<key>PacketPipe</key><string>yes</string>", platform::VirtualInterfaceBackend::automatic, true},
      {"not a property list", "", platform::VirtualInterfaceBackend::automatic, true},
  };
  // A new directory for each case, so no settings file is left over from the one before.
  for (const Case& c : cases) {
    hvx::test::TemporaryDirectory directory;
    const std::filesystem::path path = directory.path() / "virtual-interface.plist";
    if (c.contents) {
      // Scoped to this block, so the file is complete and closed before backendFromSettings opens
      // it.
      std::ofstream file(path);
      // Contents with at least one character are wrapped into a full property list; otherwise the
      // file gets plain text that can't be parsed as one.
      if (*c.contents) {
        file << head << c.contents << "</dict></plist>\n";
      } else {
        file << "not a plist";
      }
    }
    auto sink = std::make_shared<hvx::RecordingLogSink>();
    hvx::ScopedLogSink scoped(sink);
    EXPECT_EQ(platform::SystemVirtualInterfaceFactory::backendFromSettings(path), c.expected) << c.what;
    // A missing file or key is normal and stays silent. A value of the wrong type or an unreadable
    // file is reported, although the backend is automatic in these cases too.
    EXPECT_EQ(sink->containsText("virtual interfaces are TUN devices where possible"), c.warns) << c.what;
  }
}
