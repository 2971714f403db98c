/*
 * Checks the network namespace helpers by forking children into namespaces and comparing what they
 * see with what the host has. The fixture keeps a TCP listener open on the host's loopback, and
 * the isolation cases hand its port to a child, which must be refused there. Child bodies gather
 * failed checks as text, since an assertion made in a forked child does not reach the parent, and
 * the parent asserts on the result. Cases on a namespace's lifetime copy its name out of a block
 * and look for it again after the object or its maker is gone. The veth case runs one exchange in
 * two children at once and needs the port hand-over to come before the first datagram.
 */
#include "tests/support/NetworkNamespaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/ChildProcess.h"
#include "tests/support/ForkedChild.h"

namespace {

using hvx::test::NamedNetworkNamespace;
using hvx::test::NamespaceChildChecks;
using hvx::test::NamespaceChildResult;

// The array from if_nameindex ends with an entry whose index is 0. When the call fails the list
// stays empty, which differs from {"lo"}, so a failed listing cannot pass for an isolated
// namespace.
std::vector<std::string> namespaceInterfaceNames() {
  std::vector<std::string> names;
  if (struct if_nameindex* all = ::if_nameindex()) {
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(all);
  }
  return names;
}

bool loopbackIsUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  // Three bytes: "lo" and its terminating zero.
  std::memcpy(request.ifr_name, "lo", 3);
  // The kernel writes the flags back into the same request. A failed ioctl counts as down.
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);
  ::close(fd);
  return up;
}

// A TCP listener on 127.0.0.1 at a port of the kernel's choice; -1 on failure.
int loopbackListener(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port stays 0 from the zeroed address, which makes bind pick a free one; getsockname then
  // reads back which it was.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Nothing here calls accept: the kernel completes up to the backlog's connections by itself, so
  // a connect to this listener succeeds while the test does nothing more.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Gives 0 when the connection was made, else the errno of the failed connect.
int connectToLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Saved before close, which may change errno.
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// What a child sees of its network: only `lo`, up, and a loopback of its own (the parent's
// listener on `hostPort` is not there, one of its own is).
std::string checkOnlyOwnLoopback(uint16_t hostPort) {
  NamespaceChildChecks checks;
  checks.check(namespaceInterfaceNames() == std::vector<std::string>{"lo"}, "interfaces other than lo");
  checks.check(loopbackIsUp(), "lo is down");
  // Only a refusal counts. It shows that loopback answered and that nothing listens at that port;
  // another error, such as an unreachable network, fails the check too.
  checks.check(connectToLoopback(hostPort) == ECONNREFUSED, "reached the host's loopback listener");
  uint16_t ownPort = 0;
  // Opened only after the host's port was tried: the kernel may pick the same number in this
  // namespace, and the attempt above would then reach the child's own listener.
  const int own = loopbackListener(&ownPort);
  checks.check(own >= 0 && connectToLoopback(ownPort) == 0, "its own loopback does not work");
  if (own >= 0) ::close(own);
  return checks.failures();
}

// Waits, by inotify on /run/netns and at most 100 waits of 100 ms, until `name` is gone.
bool waitUntilNamespaceGone(const std::string& name) {
  // Non-blocking, so that the read below cannot hang. The watch is in place before the first look
  // at the name, so a deletion between a look and the poll still leaves an event that wakes the
  // poll.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(watch, "/run/netns", IN_DELETE);
  bool gone = false;
  // The condition looks the name up and keeps the answer in `gone`. A namespace that is already
  // away ends the loop without a wait.
  for (int polls = 0; polls < 100 && !(gone = !NamedNetworkNamespace::exists(name)); ++polls) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char events[4096];
      // The events are only drained, so that the next poll waits again. Their contents do not
      // matter: a deletion of some other namespace just leads to one more look at the name.
      ssize_t ignored = ::read(watch, events, sizeof events);
      (void)ignored;
    }
  }
  ::close(watch);
  return gone;
}

// Holds a listener on the host's loopback for the length of each case. Without it a refused
// connection in a child would prove nothing, as the port would be closed on the host as well.
class NetworkNamespacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostListener_ = loopbackListener(&hostPort_);
    ASSERT_GE(hostListener_, 0);
  }
  void TearDown() override { ::close(hostListener_); }

  int hostListener_ = -1;
  uint16_t hostPort_ = 0;
};

}  // namespace

TEST_F(NetworkNamespacesTest, APrivateChildSeesOnlyItsOwnLoopback) {
  // A local copy lets the lambda capture the number alone and not the fixture.
  const uint16_t port = hostPort_;
  NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([port] { return checkOnlyOwnLoopback(port); });
  EXPECT_TRUE(result.passed()) << result.failure;
}

TEST_F(NetworkNamespacesTest, AChildsFailureReachesTheTestWithHowItEnded) {
  struct Case {
    const char* what;
    hvx::test::NamespaceChildBody body;
    std::string expected;
  };
  // A returned text must arrive unchanged, while a body that never returns is described by its
  // wait status: `_exit(7)` gives "the child exited with 7 before its body returned".
  const std::vector<Case> cases = {
      {"a failed check", [] { return std::string("the check failed"); }, "the check failed"},
      {"an exit of its own", []() -> std::string { ::_exit(7); }, "the child exited with 7 before its body returned"},
      {"a crash", []() -> std::string { std::abort(); }, "the child was killed by Aborted before its body returned"},
  };
  for (const Case& c : cases) {
    NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace(c.body);
    // The body was entered in all three cases, so `ran` holds and it is the failure text that
    // keeps passed() false.
    EXPECT_TRUE(result.ran) << c.what;
    EXPECT_FALSE(result.passed()) << c.what;
    EXPECT_EQ(result.failure, c.expected) << c.what;
  }
}

TEST_F(NetworkNamespacesTest, ANamedNamespaceLastsAsLongAsItsObject) {
  // Declared outside the block, so that the name can still be looked up once the object is
  // destroyed.
  std::string name;
  {
    NamedNetworkNamespace ns("life");
    ASSERT_TRUE(ns.valid()) << ns.failure();
    name = ns.name();
    // rfind with position 0 tests for a prefix. For process 4321 the name must begin with
    // "hvxt-life-4321-"; the counter after it is left open.
    EXPECT_EQ(name.rfind("hvxt-life-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
    EXPECT_TRUE(NamedNetworkNamespace::exists(name));
    const uint16_t port = hostPort_;
    NamespaceChildResult inside = ns.run([port] { return checkOnlyOwnLoopback(port); });
    EXPECT_TRUE(inside.passed()) << inside.failure;
    // A program started inside it sees the same.
    hvx::test::ChildProcess program(ns.commandInside({"/bin/cat", "/proc/net/dev"}));
    ASSERT_EQ(program.waitForExitCode(), 0) << program.output();
    EXPECT_NE(program.output().find("lo:"), std::string::npos) << program.output();
    // Matches any interface with "eth" in its name, so a host's eth0 or a veth end showing up here
    // would fail the case.
    EXPECT_EQ(program.output().find("eth"), std::string::npos) << program.output();
  }
  EXPECT_FALSE(NamedNetworkNamespace::exists(name));
}

TEST_F(NetworkNamespacesTest, ANamedNamespaceGoesAfterAFailingChildAndAfterItsMakerDies) {
  std::string name;
  {
    NamedNetworkNamespace ns("crash");
    ASSERT_TRUE(ns.valid()) << ns.failure();
    name = ns.name();
    NamespaceChildResult inside = ns.run([]() -> std::string { std::abort(); });
    EXPECT_FALSE(inside.passed());
    // The abort ended only the forked child. The object in this process still owns the namespace,
    // which therefore must outlast the crash.
    EXPECT_TRUE(NamedNetworkNamespace::exists(name));
  }
  EXPECT_FALSE(NamedNetworkNamespace::exists(name));

  // A maker killed without running its destructor: the reaper deletes the namespace.
  int names[2];
  // Carries the namespace's name from the child, which is killed, to this process.
  ASSERT_EQ(::pipe2(names, O_CLOEXEC), 0);
  const int status = hvx::test::runInChildThenKill([&names] {
    // Never deleted, so that no destructor removes the namespace and only the reaper is left to do
    // it.
    NamedNetworkNamespace* leaked = new NamedNetworkNamespace("killed");
    // An invalid namespace sends an empty name. Nothing then enters the pipe, and the check on `n`
    // below reports it.
    const std::string made = leaked->valid() ? leaked->name() : "";
    ssize_t ignored = ::write(names[1], made.data(), made.size());
    (void)ignored;
  });
  ::close(names[1]);
  char buffer[256];
  // This process has closed its own write end by now, or the read could wait forever when no name
  // was sent. The name is short and written in one go, so one read takes it whole.
  const ssize_t n = ::read(names[0], buffer, sizeof buffer);
  ::close(names[0]);
  EXPECT_TRUE(hvx::test::killedBySigkill(status));
  ASSERT_GT(n, 0) << "the child could not make its namespace";
  const std::string killedName(buffer, static_cast<size_t>(n));
  // The deletion happens in another process at a time of its own, hence a wait here where the
  // destructor cases look just once.
  EXPECT_TRUE(waitUntilNamespaceGone(killedName)) << killedName << " is left behind";
}

TEST_F(NetworkNamespacesTest, AProgramStartsInAPrivateNamespaceOfItsOwn) {
  hvx::test::ChildProcess::Options options;
  options.inChild = &hvx::test::enterPrivateNetworkNamespaceInChild;
  hvx::test::ChildProcess program({"/bin/cat", "/proc/net/dev"}, options);
  // A set-up that failed before exec exits with 125, and so shows up here with what it wrote.
  ASSERT_EQ(program.waitForExitCode(), 0) << program.output();
  EXPECT_NE(program.output().find("lo:"), std::string::npos) << program.output();
  EXPECT_EQ(program.output().find("eth"), std::string::npos) << program.output();
}

TEST_F(NetworkNamespacesTest, WithoutCapNetAdminEveryHelperFailsSayingSo) {
  // In a namespace of its own, so that nothing would reach the host if a check were missing.
  NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([] {
    NamespaceChildChecks checks;
    std::string error;
    // The drop happens in the forked child, so the test process keeps its rights for later cases.
    // `error` is passed by reference, so check sees the text written during the call.
    if (!checks.check(hvx::test::dropNetAdminCapability(&error), error)) return checks.failures();
    const std::string reason = hvx::test::networkNamespacesUnavailableReason();
    checks.check(reason.find("needs CAP_NET_ADMIN") != std::string::npos, "reason: " + reason);
    // This body would pass if it ran, so `ran` being false shows the helper refused before
    // starting it.
    NamespaceChildResult nested = hvx::test::runInPrivateNetworkNamespace([] { return std::string(); });
    checks.check(!nested.ran && nested.failure == reason, "private namespace: " + nested.failure);
    NamedNetworkNamespace named("nocap");
    checks.check(!named.valid() && named.failure() == reason, "named namespace: " + named.failure());
    checks.check(!NamedNetworkNamespace::exists(named.name()), "the named namespace was made");
    checks.check(!named.run([] { return std::string(); }).ran, "ran inside an invalid namespace");
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

TEST_F(NetworkNamespacesTest, ATestThatNeedsTunDevicesFailsWithoutAUsableDeviceFile) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // The first path cannot be opened at all; the second opens but is no TUN device, so the two rows
  // reach different failures.
  for (const Case& c : {Case{"/nonexistent/net/tun", "cannot open /nonexistent/net/tun to make a TUN device"},
                        Case{"/dev/null", "/dev/null cannot make a TUN device"}}) {
    hvx::test::PrivateNamespaceOptions options;
    options.needsTunDevice = true;
    options.tunDevicePath = c.path;
    NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([] { return std::string(); }, options);
    EXPECT_FALSE(result.ran) << c.path;
    // Compares the beginning only, leaving room for more detail after it.
    EXPECT_EQ(result.failure.rfind(c.expected, 0), 0u) << result.failure;
  }
  // Keeps the default device path, so the case also needs a working /dev/net/tun on the machine
  // that runs it.
  hvx::test::PrivateNamespaceOptions usable;
  usable.needsTunDevice = true;
  NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([] { return std::string(); }, usable);
  EXPECT_TRUE(result.passed()) << result.failure;
}

namespace {

// A UDP socket of `family` bound to `address` (port 0); -1 on failure, the port in `port`.
int vethBoundUDPSocket(int family, const std::string& address, uint16_t* port) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind chooses one. The storage is large enough for either family,
  // and `length` tells bind which part is in use.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return fd;
}

// True when the whole text was accepted as one datagram. That says nothing of its arrival, which
// the receiving child checks.
bool vethSendTo(int fd, int family, const std::string& address, uint16_t port, const std::string& text) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  }
  return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&storage), length) ==
         static_cast<ssize_t>(text.size());
}

// Waits up to 5 s for one datagram. A timeout, an error and an empty datagram all give an empty
// string, which never equals the "from ..." text the caller expects.
std::string vethReceive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return {};
  char text[64];
  const ssize_t n = ::recv(fd, text, sizeof text, 0);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Two children, one in each namespace of a pair, reach each other over both families at the
// addresses the caller gave, at once (no address waits for duplicate detection); the
// namespaces go with the object.
TEST_F(NetworkNamespacesTest, AVethPairJoinsTwoNamedNamespacesOverBothFamilies) {
  std::string firstName;
  std::string secondName;
  {
    // Differs from the default addresses, so that a pair ignoring the caller's choice would fail
    // at bind.
    hvx::test::VethPairAddresses addresses;
    addresses.firstIPv4 = "10.231.0.1";
    addresses.secondIPv4 = "10.231.0.2";
    addresses.firstIPv6 = "fd00:231::1";
    addresses.secondIPv6 = "fd00:231::2";
    hvx::test::VethNamespacePair pair("veth", addresses);
    ASSERT_TRUE(pair.valid()) << pair.failure();
    firstName = pair.first().name();
    secondName = pair.second().name();
    EXPECT_TRUE(NamedNetworkNamespace::exists(firstName) && NamedNetworkNamespace::exists(secondName));
    auto echo = [&](int channel, bool first) -> std::string {
      NamespaceChildChecks checks;
      for (int family : {AF_INET, AF_INET6}) {
        const std::string own = family == AF_INET ? (first ? addresses.firstIPv4 : addresses.secondIPv4)
                                                  : (first ? addresses.firstIPv6 : addresses.secondIPv6);
        const std::string peer = family == AF_INET ? (first ? addresses.secondIPv4 : addresses.firstIPv4)
                                                   : (first ? addresses.secondIPv6 : addresses.firstIPv6);
        uint16_t port = 0;
        const int fd = vethBoundUDPSocket(family, own, &port);
        if (!checks.check(fd >= 0, "bind " + own)) return checks.failures();
        // Sent only once the socket is bound: a datagram that arrives before this child reads is
        // then queued, not lost. Both children take the families in the same order, so each port
        // line belongs to the same round.
        hvx::test::sendToPeerChild(channel, std::to_string(port));
        const std::optional<std::string> peerPort = hvx::test::receiveFromPeerChild(channel);
        if (checks.check(peerPort.has_value(), "no port from the peer")) {
          checks.check(vethSendTo(fd, family, peer, static_cast<uint16_t>(std::stoi(*peerPort)), "from " + own),
                       "send to " + peer);
          checks.check(vethReceive(fd) == "from " + peer, "nothing from " + peer);
        }
        ::close(fd);
      }
      return checks.failures();
    };
    auto [first, second] = pair.runBoth([&](int channel) { return echo(channel, true); },
                                        [&](int channel) { return echo(channel, false); });
    EXPECT_TRUE(first.passed()) << first.failure;
    EXPECT_TRUE(second.passed()) << second.failure;
  }
  EXPECT_FALSE(NamedNetworkNamespace::exists(firstName));
  EXPECT_FALSE(NamedNetworkNamespace::exists(secondName));
}
