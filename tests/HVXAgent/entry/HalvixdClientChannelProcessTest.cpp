// The running halvixd's client data channels: the channel interface it makes, seen from inside
// the daemon's own network namespace, and the agent socket that refuses a client asking for a
// destination nobody registered.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/client/NexusClientChannel.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/ProgramOnPath.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

constexpr const char* kChannelInterfaceLog = "Created interface hvxchan0 for HVX Nexus";

// What `ip` says inside the network namespace of process `pid`: its output, empty on failure.
std::string ipInNamespaceOf(pid_t pid, const std::vector<std::string>& arguments) {
  const std::optional<std::string> nsenter = hvx::test::programOnPath("nsenter");
  if (!nsenter) return {};
  std::vector<std::string> command{*nsenter, "-t", std::to_string(pid), "-n", "ip"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  hvx::test::ChildProcess ip(command, hvx::test::ChildProcess::Options{.readErrors = true});
  if (!ip.started() || ip.waitForExitCode() != 0) return {};
  std::string out;
  for (const std::string& line : ip.lines()) out += line + "\n";
  return out;
}

struct ChannelInterfaceView {
  std::string link;                  // `ip -o link show hvxchan0`
  std::vector<std::string> inet6;    // the IPv6 addresses on it, as "address/prefix"
};

ChannelInterfaceView channelInterfaceOf(pid_t pid) {
  ChannelInterfaceView view;
  view.link = ipInNamespaceOf(pid, {"-o", "link", "show", "hvxchan0"});
  std::istringstream lines(ipInNamespaceOf(pid, {"-o", "-6", "addr", "show", "dev", "hvxchan0"}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name, family, address;
    fields >> index >> name >> family >> address;
    if (family == "inet6") view.inet6.push_back(address);
  }
  return view;
}

void writePacketPipeSetting(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "conf");
  std::ofstream(root / "conf" / "virtual-interface.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PacketPipe</key><true/></dict></plist>";
}

platform::NetworkAgentRequest requestFor(const std::string& destination) {
  platform::NetworkAgentRequest request;
  request.clientUUID[0] = 0x11;
  request.processUUID[0] = 0x22;
  request.host = destination;
  return request;
}

}  // namespace

// In a private namespace the daemon makes its channel interface as a TUN device: MTU 2000, up,
// with one link-local address of its own, a new one at every start; a client asking the agent
// for a destination that nobody registered is refused and the daemon says so.
TEST(HalvixdClientChannels, TheChannelInterfaceComesUpInTheDaemonsNamespaceAndAnUnknownDestinationIsRefused) {
  const std::string unavailable = hvx::test::networkNamespacesUnavailableReason();
  ASSERT_TRUE(unavailable.empty()) << "this test makes network namespaces: " << unavailable;
  ASSERT_TRUE(hvx::test::programOnPath("nsenter")) << "this test reads the daemon's namespace with nsenter (util-linux)";
  hvx::test::TemporaryDirectory root("hvx-halvixd-channels");
  ASSERT_FALSE(root.path().empty());

  std::set<std::string> addresses;
  for (int start = 0; start < 2; ++start) {
    hvx::test::HalvixdDaemon daemon(root.path(), nullptr, &hvx::test::enterPrivateNetworkNamespaceInChild);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    ASSERT_FALSE(daemon.waitForLineWith(kChannelInterfaceLog).empty()) << daemon.process().output();

    const ChannelInterfaceView view = channelInterfaceOf(daemon.process().pid());
    EXPECT_NE(view.link.find("mtu 2000"), std::string::npos) << view.link;
    EXPECT_NE(view.link.find(",UP"), std::string::npos) << view.link;
    ASSERT_EQ(view.inet6.size(), 1u) << view.link;
    EXPECT_EQ(view.inet6[0].rfind("fe80::", 0), 0u) << view.inet6[0];
    addresses.insert(view.inet6[0]);
    // Not on the host: the daemon's namespace is its own. (Whether the host has an interface of
    // that name says nothing: another test's daemon may have one there.)
    EXPECT_NE(std::filesystem::read_symlink("/proc/self/ns/net"),
              std::filesystem::read_symlink("/proc/" + std::to_string(daemon.process().pid()) + "/ns/net"));

    if (start == 0) {
      const std::filesystem::path agent = root.path() / "run" / "client-channel-agent";
      platform::NexusClientChannel::Connected connected =
          platform::NexusClientChannel::connect(agent, requestFor("session:nobody-registered"));
      EXPECT_FALSE(connected.channel);
      ASSERT_TRUE(connected.refusal) << connected.error;
      EXPECT_FALSE(daemon.waitForLineWith("Failed finding connectHandler for").empty()) << daemon.process().output();
    }
  }
  EXPECT_EQ(addresses.size(), 2u) << "the same link-local address at both starts";
}

// With the root's packet-pipe setting the daemon's channel interface is a user-space pipe, said
// once, and no device appears in its namespace.
TEST(HalvixdClientChannels, TheRootsPipeSettingGivesAPacketPipeAndNoDevice) {
  const std::string unavailable = hvx::test::networkNamespacesUnavailableReason();
  ASSERT_TRUE(unavailable.empty()) << "this test makes network namespaces: " << unavailable;
  hvx::test::TemporaryDirectory root("hvx-halvixd-channel-pipe");
  ASSERT_FALSE(root.path().empty());
  writePacketPipeSetting(root.path());

  hvx::test::HalvixdDaemon daemon(root.path(), nullptr, &hvx::test::enterPrivateNetworkNamespaceInChild);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  ASSERT_FALSE(daemon.waitForLineWith(kChannelInterfaceLog).empty()) << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("Virtual interfaces are user-space packet pipes"), 1u) << daemon.process().output();
  EXPECT_EQ(channelInterfaceOf(daemon.process().pid()).link, "");
}
