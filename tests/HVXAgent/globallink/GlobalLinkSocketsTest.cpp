#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "HVXAgent/entry/GlobalLinkSubLinksAdapter.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"

namespace {

using SessionGlobalLink = hvx::globallink::HVXGlobalLink;
using hvx::globallink_test::globalLinkOnTransport;

// The fixed port ranges are shared by every process of the machine: cases that bind them hold
// this lock so that side-by-side runs do not take each other's ports.
constexpr const char* kGlobalLinkPortRangeLock = "/tmp/hvx-globallink-port-ranges.lock";

// A UDP socket bound to the wildcard IPv4 address at `port`; -1 when the port is taken.
int globalLinkSocketsHoldPort(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // No address reuse is asked for, so a port already bound fails here. A failed socket() ends here
  // too, since binding descriptor -1 fails, and the caller sees -1 either way.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor, and the port stays taken until it is closed.
  return fd;
}

class GlobalLinkSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Close-on-exec keeps a spawned program from inheriting the descriptor and holding the lock
    // beyond this test.
    lock_ = ::open(kGlobalLinkPortRangeLock, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    ASSERT_GE(lock_, 0);
    // Blocks until any other process holding the lock lets go.
    ASSERT_EQ(::flock(lock_, LOCK_EX), 0);
    // Loopback addresses listed as one Wi-Fi interface.
    provider_->addInterface({.name = "wlan0", .index = 2, .functionalType = 3});
    provider_->addAddress("wlan0", "127.0.0.1", "255.0.0.0");
    provider_->addAddress("wlan0", "127.0.0.2", "255.0.0.0");
    // Two IPv4 addresses and one IPv6 address make the three that the address family case counts.
    provider_->addAddress("wlan0", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // An associated Wi-Fi interface has a BSSID.
    hvx::ValueDictionary entity;
    entity.set(std::string(platform::kNetworkBSSIDKey), hvx::Value(hvx::Data{2, 0, 0, 0, 0, 1}));
    store_->setValue(platform::networkInterfaceStateKey("wlan0", platform::kNetworkEntityWiFi),
                     hvx::Value(std::move(entity)));
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider_);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(store_);
  }
  void TearDown() override {
    // Links that a case has already invalidated are still in the list, so invalidate() runs twice
    // on them and has to tolerate that.
    globalLinkOnTransport([&] {
      for (auto& link : links_) link->invalidate();
    });
    for (int fd : held_) ::close(fd);
    hvx::Instances::resetForTesting();
    // Closing the descriptor releases the lock. It comes after the links and held sockets are
    // done, so the next process finds their ports free.
    if (lock_ >= 0) ::close(lock_);
  }
  // The block runs synchronously, so the link's ports and addresses can be read as soon as this
  // returns. The fixture keeps a reference for TearDown, even if the case drops its own.
  std::shared_ptr<SessionGlobalLink> start(const hvx::ValueDictionary& options) {
    auto link = SessionGlobalLink::create(std::nullopt, "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8",
                                      hvx::entry::makeGlobalLinkSubLinks);
    globalLinkOnTransport([&] { link->startWithOptions(options); });
    links_.push_back(link);
    return link;
  }
  static uint16_t boundPort(const std::shared_ptr<SessionGlobalLink>& link) {
    // The cast is unchecked and relies on makeGlobalLinkSubLinks supplying an HVXUDPLink as the
    // UDP sub-link.
    return std::static_pointer_cast<HVXUDPLink>(link->udpLink())->localAddress().saPortHostOrder();
  }
  // The first port from `first` on that nobody holds, held now for a moment to learn it.
  uint16_t firstFreePort(uint16_t first, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      const int fd = globalLinkSocketsHoldPort(static_cast<uint16_t>(first + i));
      if (fd >= 0) {
        ::close(fd);
        // The port is free again on return, so the answer holds only until someone binds it. For
        // 16393 and a count of 10 the candidates are 16393 to 16402.
        return static_cast<uint16_t>(first + i);
      }
    }
    // Zero means that no port of the range could be bound; it can't be mistaken for a real bound
    // port.
    return 0;
  }

  // Declared first so that it is destroyed last, after the links.
  platform::TestEngine engine_;
  std::shared_ptr<platform::FakeInterfaceProvider> provider_ = std::make_shared<platform::FakeInterfaceProvider>();
  std::shared_ptr<platform::StaticNetworkConfigurationStore> store_ =
      std::make_shared<platform::StaticNetworkConfigurationStore>();
  std::vector<std::shared_ptr<SessionGlobalLink>> links_;
  // Sockets that keep ports taken for the rest of the case; TearDown closes them.
  std::vector<int> held_;
  int lock_ = -1;
};

}  // namespace

// Each client type binds the first free port of its range, also with the first one taken,
// and any port once the whole range is taken.
TEST_F(GlobalLinkSocketsTest, EachClientTypeBindsTheFirstFreePortOfItsRangeOrAnyPort) {
  struct Row {
    uint64_t clientType;
    uint16_t first;
    int32_t count;
  } rows[] = {{1, 16393, 10}, {2, 16403, 70}, {3, 16403, 70}, {4, 0, 0}};
  // The ranges are the host's real ports, which daemons of tests running beside this one bind
  // too: a port another process took between the probe and the bind is probed again, a few
  // times at most.
  constexpr int kAttempts = 3;
  const auto bindsFirstFree = [&](const Row& row) {
    uint16_t expected = 0;
    uint16_t port = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      expected = firstFreePort(row.first, row.count);
      auto link = start({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(row.clientType)}});
      port = boundPort(link);
      globalLinkOnTransport([&] { link->invalidate(); });  // gives its ports back
      if (port == expected) break;
    }
    EXPECT_EQ(port, expected);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clientType);
    auto free = start({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(row.clientType)}});
    EXPECT_EQ(free->startPort(), row.first);
    EXPECT_EQ(free->portRange(), row.count);
    EXPECT_FALSE(free->interfaceAddresses().empty());
    const uint16_t port = boundPort(free);
    globalLinkOnTransport([&] { free->invalidate(); });
    if (row.count == 0) {
      EXPECT_NE(port, 0);
      continue;
    }
    bindsFirstFree(row);

    // The first free port taken: the next free one.
    const uint16_t firstFree = firstFreePort(row.first, row.count);
    ASSERT_NE(firstFree, 0);
    held_.push_back(globalLinkSocketsHoldPort(firstFree));
    bindsFirstFree(row);
  }

  // The call range all taken: any port outside it.
  for (uint16_t port = 16393; port < 16403; ++port) {
    const int fd = globalLinkSocketsHoldPort(port);
    if (fd >= 0) held_.push_back(fd);
  }
  auto anyPort = start({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{1})}});
  const uint16_t port = boundPort(anyPort);
  EXPECT_NE(port, 0);
  EXPECT_TRUE(port < 16393 || port >= 16403) << port;
  EXPECT_FALSE(anyPort->interfaceAddresses().empty());
}

TEST_F(GlobalLinkSocketsTest, PreferringIPv4OpensNoIPv6SocketAndNoIPv6Interface) {
  // Without options the link uses both address families, which gives the comparison for the IPv4
  // link.
  auto both = start({});
  auto v4only = start({{HVXGlobalLinkOptionPreferredAddressFamilyKey, hvx::Value(uint64_t{1})}});
  globalLinkOnTransport([&] {
    // The argument selects the family: 0 for IPv4, 1 for IPv6.
    EXPECT_TRUE(both->hasReachableInterface(0));
    EXPECT_TRUE(both->hasReachableInterface(1));
    EXPECT_TRUE(v4only->hasReachableInterface(0));
    EXPECT_FALSE(v4only->hasReachableInterface(1));
  });
  // The IPv6 sub-link object still exists; it just has no socket.
  EXPECT_EQ(std::static_pointer_cast<HVXUDPLink>(v4only->udpLinkv6())->socket(), -1);
  EXPECT_GE(std::static_pointer_cast<HVXUDPLink>(v4only->udpLink())->socket(), 0);
  EXPECT_EQ(both->interfaceAddresses().size(), 3u);
}

TEST_F(GlobalLinkSocketsTest, StartOptionsSetTheCallSecurityAndClientUUID) {
  auto call = start({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{1})},
                     {HVXGlobalLinkOptionEnableSKEKey, hvx::Value(true)},
                     {HVXGlobalLinkOptionClientUUIDKey, hvx::Value(std::string("00112233-4455-6677-8899-AABBCCDDEEFF"))}});
  // Client type 1 with SKE on is a call without secure control messages; client type 2 below gives
  // the opposite on both counts.
  EXPECT_TRUE(call->isPelluxCall());
  EXPECT_FALSE(call->useSecureControlMessage());
  EXPECT_TRUE(call->enableSKE());
  // The UUID text becomes 16 bytes in reading order: the leading "00" is byte 0 and the closing
  // "FF" is byte 15.
  EXPECT_EQ(call->clientUUID()[0], 0x00);
  EXPECT_EQ(call->clientUUID()[15], 0xFF);
  auto game = start({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(uint64_t{2})},
                     {HVXGlobalLinkOptionForceRelayKey, hvx::Value(true)},
                     {HVXGlobalLinkOptionClientUUIDKey, hvx::Value(std::string("not a uuid"))}});
  EXPECT_FALSE(game->isPelluxCall());
  EXPECT_TRUE(game->useSecureControlMessage());
  EXPECT_TRUE(game->forceTrexa());
  // Text that doesn't parse as a UUID leaves all 16 bytes zero, and the link still takes its other
  // options.
  EXPECT_EQ(game->clientUUID(), (std::array<uint8_t, 16>{}));
}
