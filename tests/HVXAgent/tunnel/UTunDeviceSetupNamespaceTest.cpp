/*
 * Sets up real TUN devices in a private network namespace and compares the controller's records
 * with what the kernel reports. Each test passes a body to inUTunNamespace(); the body builds a
 * UTunSetupWorld, drives its controller and returns the failures gathered by NamespaceChildChecks,
 * which the test then reads from the result. Helpers ask the kernel through ioctls, /sys and
 * /proc, so a record is not checked only against itself. The tests cover addresses, cleanup after
 * faults and removal, and the choice between the channel, batched and single-packet read paths,
 * with datagrams sent through the interface to prove that the chosen path reads.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/SystemVirtualInterfaceFactory.h"
#include "platform/vif/TunVirtualInterface.h"
#include "tests/HVXAgent/tunnel/UTunTestSupport.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::NamespaceChildChecks;
using hvx::test::NamespaceChildResult;
using hvx::tunnel::UTunController;
using hvx::tunnel::UTunSetupFault;

// TUN devices whose channel fails as a test asks (the fault is given to each interface made).
class UTunSetupFaultingInterfaces final : public platform::VirtualInterfaceFactory {
 public:
  // A system factory is built for every call, so the fault in force at that moment goes into the
  // new interface. Changing the field later affects later interfaces only.
  std::shared_ptr<platform::VirtualInterface> create(const std::string& name, std::string* error) override {
    return platform::SystemVirtualInterfaceFactory(platform::VirtualInterfaceBackend::tun,
                                                   platform::TunVirtualInterface::kDefaultDevicePath, fault)
        .create(name, error);
  }
  platform::VirtualInterface::ChannelFault fault = platform::VirtualInterface::ChannelFault::none;
};

// What a namespace child needs: the test engine, a root for the settings, a controller over TUN
// devices of the namespace.
struct UTunSetupWorld {
  // The engine comes first so that it is destroyed last, after the controller and the interfaces.
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root{"hvx-utun-ns"};
  hvx::test::tunnel::UTunTestDependencies dependencies;
  std::shared_ptr<UTunSetupFaultingInterfaces> interfaces = std::make_shared<UTunSetupFaultingInterfaces>();
  std::shared_ptr<UTunController> controller;

  // The root member already exists when this body runs, and the settings are written before
  // create(), so the controller starts with them and needs no reload.
  explicit UTunSetupWorld(const std::vector<std::pair<std::string, hvx::Value>>& domain = {}) {
    engine.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    for (const auto& [key, value] : domain) QLSetDomainValueForKey(hvx::tunnel::kUTunSettingsDomain, key, value);
    controller = UTunController::create(dependencies.make(interfaces));
  }
  ~UTunSetupWorld() {
    // Released before the instances are reset, so the controller's teardown does not run after
    // them.
    controller.reset();
    hvx::Instances::resetForTesting();
  }
  // Returns a plain pointer, or null if the setup failed. The returned smart pointer is dropped
  // here, so the result is good only while the controller keeps the record; don't use it after
  // removing the device.
  HVXDeviceConnectionInfo* setUp(const std::string& cbuuid) {
    return controller
        ->setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(cbuuid, "unique-" + cbuuid,
                                                                                        std::nullopt)
        .get();
  }
};

hvx::test::NamespaceChildResult inUTunNamespace(const hvx::test::NamespaceChildBody& body) {
  hvx::test::PrivateNamespaceOptions options;
  options.needsTunDevice = true;
  return hvx::test::runInPrivateNetworkNamespace(body, options);
}

// The namespace's tunnel interfaces (the kernel may add tunnels of its own, as sit0).
std::set<std::string> namespaceInterfaces() {
  std::set<std::string> names;
  std::error_code error;
  // Passing an error code keeps a directory that can't be opened from throwing; the set is then
  // empty.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 tests for a prefix without searching the rest of the name.
    if (name.rfind("utun", 0) == 0) names.insert(name);
  }
  return names;
}

// Asks the kernel, not the record, and returns -1 if the interface is unknown. The socket is just
// a handle for the ioctl and is never bound or connected.
int kernelMTU(const std::string& name) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  // The request is zeroed and one byte is held back, so the name stays terminated even when it is
  // cut.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int mtu = ::ioctl(fd, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : -1;
  ::close(fd);
  return mtu;
}

// The /proc/net/if_inet6 line of `address` on `name`, or empty.
std::string kernelAddressLine(const in6_addr& address, const std::string& name) {
  // Room for 32 digits and the terminator. Each step writes two digits and a terminator that the
  // next step overwrites: fe80::1 becomes "fe80", 27 zeros and "1", the form used in
  // /proc/net/if_inet6.
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", address.s6_addr[i]);
  std::ifstream addresses("/proc/net/if_inet6");
  for (std::string line; std::getline(addresses, line);) {
    // A line starts with the address and ends with the interface name. The size is compared first,
    // because the subtraction below would wrap around on a shorter line.
    if (line.rfind(hex, 0) == 0 && line.size() > name.size() &&
        line.compare(line.size() - name.size(), name.size(), name) == 0) {
      return line;
    }
  }
  return {};
}

// Joins the last eight bytes of the address, most significant first, into one number: fe80::1:2
// gives 0x10002. The fe80 prefix is left out, since link-local addresses have it in common.
uint64_t interfaceIdentifier(const sockaddr_in6& address) {
  uint64_t identifier = 0;
  for (int i = 8; i < 16; ++i) identifier = identifier << 8 | address.sin6_addr.s6_addr[i];
  return identifier;
}

// Stricter than the link-local range fe80::/10: bytes 2 to 7 must be zero as well, which leaves
// exactly the prefix fe80::/64. The port must be unset too.
bool isBareLinkLocal(const sockaddr_in6& address) {
  const uint8_t* bytes = address.sin6_addr.s6_addr;
  bool zeros = true;
  for (int i = 2; i < 8; ++i) zeros = zeros && bytes[i] == 0;
  return bytes[0] == 0xfe && bytes[1] == 0x80 && zeros && address.sin6_port == 0;
}

// Datagrams from the record's local end to its remote end: the kernel routes them into the
// interface, where the record's read path takes them.
bool sendDatagramsTowardsTheDevice(const HVXDeviceConnectionInfo& record, int count) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 local = *record.localSA.sa6();
  // Binding fixes the source address. The port in the record is 0, so the kernel picks a free one.
  // If the bind fails, the loop is skipped and the result is false.
  bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  sockaddr_in6 remote = *record.remoteSA.sa6();
  // The record's remote address has no port and a datagram needs one. Nothing has to listen there,
  // because the packet is taken from the interface by the read path. The scope in the copied
  // address selects that interface.
  remote.sin6_port = htons(9);
  // Stops at the first failure, so true means that each datagram was accepted in full.
  for (int i = 0; i < count && sent; ++i) {
    sent = ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 4;
  }
  ::close(fd);
  return sent;
}

}  // namespace

TEST(UTunDeviceSetupNamespaceTest, TwoDevicesGetTwoTunInterfacesWithTheirOwnScopedAddresses) {
  NamespaceChildResult result = inUTunNamespace([] {
    NamespaceChildChecks checks;
    UTunSetupWorld world;
    // The checks only collect messages and do not stop the body, so it must return by itself
    // before using a null pointer.
    if (!checks.check(world.controller != nullptr, "no controller")) return checks.failures();
    HVXDeviceConnectionInfo* a = world.setUp("bt-a");
    HVXDeviceConnectionInfo* b = world.setUp("bt-b");
    if (!checks.check(a && b, "a device was not set up")) return checks.failures();
    checks.check(world.controller->deviceCount() == 2, "two records");
    checks.check(world.controller->deviceConnectionInfoForCbuuid("bt-a") == a, "the table finds bt-a");
    checks.check(a->vifName != b->vifName, "one interface each");
    std::set<uint64_t> identifiers;
    for (HVXDeviceConnectionInfo* record : {a, b}) {
      const std::string& name = record->vifName;
      // An index of 0 means that the kernel knows no interface of this name.
      const unsigned index = ::if_nametoindex(name.c_str());
      checks.check(index != 0 && record->vifRef->kind() == platform::VirtualInterfaceKind::tun, name + ": no TUN device");
      checks.check(kernelMTU(name) == 1380, name + ": MTU " + std::to_string(kernelMTU(name)));
      const sockaddr_in6 local = *record->localSA.sa6();
      const sockaddr_in6 remote = *record->remoteSA.sa6();
      checks.check(isBareLinkLocal(local) && isBareLinkLocal(remote), name + ": not fe80::/64 with port 0");
      // The same link-local address can exist on several links, so without the right scope the
      // kernel could not tell which interface is meant.
      checks.check(local.sin6_scope_id == index && remote.sin6_scope_id == index, name + ": scope is not its interface");
      const std::string line = kernelAddressLine(local.sin6_addr, name);
      // The fields in this file are hexadecimal, so 40 is a prefix length of 64.
      checks.check(line.find(" 40 ") != std::string::npos, name + ": local address line \"" + line + "\"");
      // The remote address belongs to the peer. If it were configured here, the kernel would
      // deliver the packets locally instead of sending them into the interface.
      checks.check(kernelAddressLine(remote.sin6_addr, name).empty(), name + ": the remote address is configured");
      checks.check(record->utunSocket >= 0, name + ": no interface socket");
      identifiers.insert(interfaceIdentifier(local));
      identifiers.insert(interfaceIdentifier(remote));
    }
    // Two records with a local and a remote address each make four. A smaller set means that two
    // of the addresses share an identifier.
    checks.check(identifiers.size() == 4, "the four identifiers are not distinct");

    // The link's events reach the record of their device: a waiting callback runs at the connect.
    checks.check(!a->linkManagerConnected, "bt-a connected at setup");
    int ran = 0;
    // Counts only a run that was not cancelled and came without an identifier, so a callback
    // flushed for another reason would leave ran at 0.
    a->addBlocksOnLinkConnect([&ran](bool cancelled, const std::optional<std::string>& id, bool*) {
      if (!cancelled && !id) ++ran;
    });
    // No unique ID is passed, so the record has to be found by its cbuuid alone. The check after
    // it also makes sure that bt-b did not take the event.
    world.controller->linkDidConnectForDeviceUniqueIDCbuuid(nullptr, std::nullopt, std::string("bt-a"));
    checks.check(a->linkManagerConnected && ran == 1 && !b->linkManagerConnected, "the connect");
    world.controller->linkDidDisconnectForDeviceUniqueIDCbuuid(nullptr, std::nullopt, std::string("bt-a"));
    checks.check(!a->linkManagerConnected, "the disconnect");
    // The link is up before the record exists and no connect event will follow, so the setup
    // itself has to ask the link manager.
    world.dependencies.linkManager->connected.insert("bt-c");
    HVXDeviceConnectionInfo* c = world.setUp("bt-c");
    checks.check(c && c->linkManagerConnected, "a device connected at setup is marked so");
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

// Makes the setup fail at three points in turn. Whatever was built before the failing point has to
// be undone, both in the controller's table and in the kernel.
TEST(UTunDeviceSetupNamespaceTest, AFailureAtAnyStepLeavesNoRecordAndNoInterface) {
  NamespaceChildResult result = inUTunNamespace([] {
    NamespaceChildChecks checks;
    UTunSetupWorld world;
    for (UTunSetupFault fault : {UTunSetupFault::createInterface, UTunSetupFault::duplicateSocket,
                                 UTunSetupFault::resolveAddress}) {
      const std::string step = std::to_string(static_cast<int>(fault));
      // The controller was created before this, so the faults object is shared with it and a
      // change counts from the next setup on.
      world.dependencies.faults->setup = fault;
      checks.check(world.setUp("bt-fail") == nullptr, "step " + step + ": a record came back");
      checks.check(world.controller->deviceCount() == 0, "step " + step + ": a record stayed");
      // No setup has succeeded so far in this namespace, so a utun interface found here was left
      // by a failed one.
      const std::set<std::string> left = namespaceInterfaces();
      checks.check(left.empty(), "step " + step + ": an interface stayed: " + (left.empty() ? "" : *left.begin()));
    }
    world.dependencies.faults->setup = UTunSetupFault::none;
    // Uses the same cbuuid as the failed attempts, which shows that they left nothing behind that
    // blocks a later setup.
    checks.check(world.setUp("bt-fail") != nullptr, "the setup without a fault failed");
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

TEST(UTunDeviceSetupNamespaceTest, InvalidationAndRemovalTakeTheInterfaceAway) {
  NamespaceChildResult result = inUTunNamespace([] {
    NamespaceChildChecks checks;
    UTunSetupWorld world;
    HVXDeviceConnectionInfo* a = world.setUp("bt-a");
    HVXDeviceConnectionInfo* b = world.setUp("bt-b");
    if (!checks.check(a && b, "not set up")) return checks.failures();
    // Copied now, because the names are needed after a's interface is gone and after b's record
    // has been removed.
    const std::string nameA = a->vifName, nameB = b->vifName;
    a->invalidate();
    checks.check(::if_nametoindex(nameA.c_str()) == 0, "invalidate left " + nameA);
    checks.check(!a->vifRef && a->utunSocket == -1 && !a->utunChannel, "invalidate left fields set");
    // Invalidating gives up the interface, the socket and the channel but keeps the entry in the
    // table, so the count is still 2. Only the removal below lowers it to 1, and that one is the
    // invalidated bt-a.
    checks.check(world.controller->deviceCount() == 2, "invalidate removed the record");
    // From here on b must not be used, since the controller has given up its record.
    world.controller->removeDeviceConnectionInfoForCbuuid("bt-b");
    checks.check(::if_nametoindex(nameB.c_str()) == 0, "removal left " + nameB);
    checks.check(world.controller->deviceCount() == 1, "removal");
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

TEST(UTunDeviceSetupNamespaceTest, TheChannelIsTheDefaultReadPathAndCarriesTheInterfacesPackets) {
  NamespaceChildResult result = inUTunNamespace([] {
    NamespaceChildChecks checks;
    UTunSetupWorld world;
    HVXDeviceConnectionInfo* record = world.setUp("bt-a");
    if (!checks.check(record != nullptr, "not set up")) return checks.failures();
    // The world was built without settings, so this is the path chosen by default.
    checks.check(record->readPath == HVXDeviceReadPath::kernelChannel, "not the channel");
    checks.check(record->utunChannel && record->utunChannelMaxSlotSize == 2048 && record->utunChannelRxRingSize == 64 &&
                     record->utunChannelRxRing && record->utunChannelTxRing &&
                     record->utunNexusUUID != HVXDeviceConnectionInfo::UUIDBytes{},
                 "the channel's fields");
    // Reading is driven by watching one descriptor. On this path it must be the channel's, not the
    // interface socket's, or arriving packets would wake nobody who reads the channel.
    checks.check(record->watchedSocket == record->utunChannel->fd(), "the channel's descriptor is not watched");
    checks.check(sendDatagramsTowardsTheDevice(*record, 3), std::string("send: ") + std::strerror(errno));
    // Held by reference, so that the condition below sees the counts grow while the engine runs.
    const auto& counts = world.controller->readCountsForTesting();
    // At least 3 and not exactly 3, because the kernel may send packets of its own into a new IPv6
    // interface.
    checks.check(world.engine.runUntil([&] { return counts.kernelChannel >= 3; }, 10.0),
                 "the channel read " + std::to_string(counts.kernelChannel) + " packets");
    checks.check(counts.singlePackets == 0 && counts.readMultiplePackets == 0, "another path read");
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

TEST(UTunDeviceSetupNamespaceTest, AFailingChannelTurnsThisAndLaterDevicesToAReadHandlerUntilTheReload) {
  // Each fault gets a fresh namespace and controller, because the first failure switches channels
  // off for that controller and would hide the second case.
  for (auto fault : {platform::VirtualInterface::ChannelFault::uuidRead, platform::VirtualInterface::ChannelFault::creation}) {
    SCOPED_TRACE(fault == platform::VirtualInterface::ChannelFault::uuidRead ? "UUID read" : "creation");
    NamespaceChildResult result = inUTunNamespace([fault] {
      NamespaceChildChecks checks;
      UTunSetupWorld world;
      world.interfaces->fault = fault;
      HVXDeviceConnectionInfo* first = world.setUp("bt-a");
      if (!checks.check(first != nullptr, "a failing channel failed the setup")) return checks.failures();
      // The failure costs only the channel: the device is still set up and falls back to reading
      // its interface socket packet by packet.
      checks.check(first->readPath == HVXDeviceReadPath::singlePacket && !first->utunChannel, "first: not a handler");
      checks.check(first->watchedSocket == first->utunSocket, "first: the interface socket is not watched");
      checks.check(!world.controller->settings().vifUseChannel, "the process still tries channels");
      // With the fault gone a channel would work again, so if bt-b still gets a handler, the
      // reason is the remembered setting and not a second failure.
      world.interfaces->fault = platform::VirtualInterface::ChannelFault::none;
      HVXDeviceConnectionInfo* second = world.setUp("bt-b");
      checks.check(second && second->readPath == HVXDeviceReadPath::singlePacket, "second: tried the channel again");
      // Reading the settings again brings back the channel, which the failure had switched off in
      // memory only. bt-b keeps its handler, as the datagrams sent to it below show.
      world.controller->reloadSettings();
      world.engine.runReady();
      HVXDeviceConnectionInfo* third = world.setUp("bt-c");
      checks.check(third && third->readPath == HVXDeviceReadPath::kernelChannel, "after the reload: no channel");
      // The checks above do not stop the body, so a failed setup of bt-b has to be skipped here.
      if (second) {
        checks.check(sendDatagramsTowardsTheDevice(*second, 2), "send");
        const auto& counts = world.controller->readCountsForTesting();
        checks.check(world.engine.runUntil([&] { return counts.singlePackets >= 2; }, 10.0), "the handler read nothing");
      }
      return checks.failures();
    });
    EXPECT_TRUE(result.passed()) << result.failure;
  }
}

TEST(UTunDeviceSetupNamespaceTest, ReadMultipleReadsInBatchesOfItsLimitAndSinglePacketsOneByOne) {
  struct ReadCase {
    const char* name;
    std::vector<std::pair<std::string, hvx::Value>> domain;
    HVXDeviceReadPath path;
    uint32_t limit;  // 0: not read in batches
  };
  // Both cases switch the channel off, since it would otherwise be the path in use, as the channel
  // test shows. What is left is decided by "utunReadMultiple".
  const std::vector<ReadCase> cases = {
      {"read multiple",
       {{"DisableCordrelChannelForUtun", true}, {"utunReadMultiple", true}, {"utunReadMultipleMaxPackets", 4}},
       HVXDeviceReadPath::readMultiple,
       4},
      {"single packets", {{"DisableCordrelChannelForUtun", true}}, HVXDeviceReadPath::singlePacket, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceChildResult result = inUTunNamespace([&c] {
      NamespaceChildChecks checks;
      // The settings differ from case to case and are read when the controller is created, so each
      // case has its own world in its own namespace.
      UTunSetupWorld world(c.domain);
      HVXDeviceConnectionInfo* record = world.setUp("bt-a");
      if (!checks.check(record != nullptr, "not set up")) return checks.failures();
      checks.check(record->readPath == c.path && !record->utunChannel, "the read path");
      checks.check(record->watchedSocket == record->utunSocket, "the interface socket is not watched");
      const auto& counts = world.controller->readCountsForTesting();
      checks.check(sendDatagramsTowardsTheDevice(*record, 10), "send");
      if (c.limit != 0) {
        // The limit from the settings must have reached the interface itself, not just the
        // controller.
        checks.check(record->vifRef->maxPendingPackets() == c.limit, "the interface's pending limit");
        checks.check(world.engine.runUntil([&] { return counts.readMultiplePackets >= 10; }, 10.0),
                     "read " + std::to_string(counts.readMultiplePackets));
        // With at most 4 packets in a batch, 10 packets need at least 3 batches, for example 4, 4
        // and 2. One large read would fail both conditions.
        checks.check(counts.largestMultipleBatch <= c.limit && counts.readMultipleBatches >= 3,
                     "batches of up to " + std::to_string(counts.largestMultipleBatch));
        checks.check(counts.singlePackets == 0, "single packets read");
        // A reload gives existing records the new limit.
        QLSetDomainIntForKey(hvx::tunnel::kUTunSettingsDomain, "utunReadMultipleMaxPackets", 2);
        world.controller->reloadSettings();
        world.engine.runReady();
        // The record was made under the limit 4 and is not set up again, so the 2 can only have
        // come through the reload.
        checks.check(record->vifRef->maxPendingPackets() == 2, "the reload did not reach the record");
      } else {
        // Without a batch limit the ten datagrams must arrive through the single-packet handler,
        // and the check after it makes sure that none came in a batch.
        checks.check(world.engine.runUntil([&] { return counts.singlePackets >= 10; }, 10.0),
                     "read " + std::to_string(counts.singlePackets));
        checks.check(counts.readMultiplePackets == 0, "batches read");
      }
      return checks.failures();
    });
    EXPECT_TRUE(result.passed()) << result.failure;
  }
}
