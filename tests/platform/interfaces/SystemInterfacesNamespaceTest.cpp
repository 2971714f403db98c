/*
 * Runs the system interface provider and configuration store against real kernel interfaces, each
 * test in a private network namespace so that the host's own set-up is neither used nor changed.
 * The body makes interfaces with the ip tool or takes lo, names their kinds in the text form of
 * the interface file, and then lists addresses or watches the store for changes. Inside the
 * namespace, results are collected in NamespaceChildChecks and returned as text; the outer test
 * turns that into a gtest result. The enumeration reads the installed instances, so tests that
 * call it install the provider and store first.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/instances/Instances.h"
#include "platform/interfaces/LocalInterfaceEnumeration.h"
#include "platform/interfaces/SystemInterfaceProvider.h"
#include "platform/interfaces/SystemNetworkConfigurationStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/NetworkNamespaces.h"

namespace {

using hvx::test::NamespaceChildChecks;

// `ip ...` in the child's namespace; true when it exited 0.
bool runIpInNamespace(const std::string& arguments) {
  // Output is thrown away, so a failed step is known only by the label its caller gives to
  // check().
  const std::string command = "ip " + arguments + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // The exit code means something only after a normal exit, so that is tested first. A shell that
  // could not be started (-1) or was ended by a signal counts as failure.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// A veth end that the interface file names Wi-Fi, with IPv4 and IPv6 addresses that need no
// duplicate detection, is listed from the host's own interface list with its BSSID and port.
TEST(SystemInterfacesNamespaceTest, AVethEndNamedWiFiIsListedWithItsBSSIDAndPort) {
  // A host that cannot make namespaces fails the test with the reason, rather than skipping it
  // silently.
  ASSERT_EQ(hvx::test::networkNamespacesUnavailableReason(), "");
  hvx::test::NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([]() -> std::string {
    NamespaceChildChecks checks;
    // The chain stops at the first step that fails, as the later ones need the link to exist. A
    // veth end has carrier only when both ends are up, hence the two "set up" commands.
    if (!checks.check(runIpInNamespace("link add hvxwifi0 type veth peer name hvxwifi1"), "veth pair") ||
        !checks.check(runIpInNamespace("addr add 10.23.0.1/24 dev hvxwifi0"), "IPv4 address") ||
        !checks.check(runIpInNamespace("addr add fd00:23a::1/64 dev hvxwifi0 nodad"), "IPv6 address") ||
        !checks.check(runIpInNamespace("link set hvxwifi0 up") && runIpInNamespace("link set hvxwifi1 up"), "up")) {
      return checks.failures();
    }
    std::vector<std::string> warnings;
    // The second line gives the peer another kind. It is up too and may get a link-local address
    // of its own, so the loop below would notice if it were taken for Wi-Fi.
    auto kinds = platform::parseInterfaceKindsFile("hvxwifi0 wifi 02:23:0a:00:00:01\nhvxwifi1 cellular\n", &warnings);
    // One provider serves both the enumeration and the store, so kinds, BSSIDs and addresses come
    // from the same source.
    auto provider = std::make_shared<platform::SystemInterfaceProvider>(std::move(kinds));
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(
        std::make_shared<platform::SystemNetworkConfigurationStore>(provider));

    // Version 2 asks for both families. No cellular interface is named, and none is wanted.
    auto list = platform::createLocalInterfaceAddressList({.ipVersion = 2, .wantsWiFi = true, .port = 16402},
                                                          std::nullopt);
    // The loop below dereferences the list, so its absence has to end the body here.
    if (!checks.check(list.has_value(), "no list")) return checks.failures();
    // A family that was not seen reads as 0 through operator[], so a missing address fails its
    // check below.
    std::map<int, int> byFamily;
    for (const auto& record : *list) {
      checks.check(record->name() == "hvxwifi0", "listed " + record->description());
      checks.check(record->bssid() == hvx::Data({0x02, 0x23, 0x0a, 0x00, 0x00, 0x01}), "BSSID of " + record->description());
      checks.check(record->address().saPortHostOrder() == 16402, "port of " + record->description());
      // The name is looked up inside the namespace, where the index belongs; the same name need
      // not exist on the host.
      checks.check(record->index() == if_nametoindex("hvxwifi0"), "index of " + record->description());
      ++byFamily[record->address().family()];
    }
    // The link-local IPv6 address the kernel adds may still be tentative; the global one is not.
    checks.check(byFamily[AF_INET] == 1, "one IPv4 address");
    checks.check(byFamily[AF_INET6] >= 1, "the IPv6 address");

    // Reads through the shared instance, which is the store installed above. The address is
    // expected without its /24 prefix, and the IPv6 addresses must not appear under the IPv4 key.
    auto state = platform::NetworkConfigurationStore::sharedInstance()->copyValue(
        platform::networkInterfaceStateKey("hvxwifi0", platform::kNetworkEntityIPv4));
    checks.check(state && state->get<hvx::Value::Array>(platform::kNetworkAddressesKey) ==
                              hvx::Value::Array{hvx::Value("10.23.0.1")},
                 "the store's IPv4 addresses");
    // Drops the installed provider and store before the body returns.
    hvx::Instances::resetForTesting();
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

// Adding and removing an address tells the store's observer of the interface's IPv4 key, and
// the store then lists the new addresses. Each wait ends on the notification (bounded).
TEST(SystemInterfacesNamespaceTest, AddressChangesNotifyTheStoresObserver) {
  ASSERT_EQ(hvx::test::networkNamespacesUnavailableReason(), "");
  hvx::test::NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([]() -> std::string {
    NamespaceChildChecks checks;
    // Declared before the provider and the store, so it is destroyed after them. Its runUntil()
    // calls below are what let notifications arrive.
    platform::TestEngine engine;
    if (!checks.check(runIpInNamespace("link add hvxwifi0 type veth peer name hvxwifi1"), "veth pair") ||
        !checks.check(runIpInNamespace("link set hvxwifi0 up"), "up")) {
      return checks.failures();
    }
    auto provider = std::make_shared<platform::SystemInterfaceProvider>(
        platform::parseInterfaceKindsFile("hvxwifi0 wifi 02:23:0a:00:00:01\n", nullptr));
    // Used directly and not installed, since nothing here calls the enumeration; there are no
    // instances to reset at the end.
    platform::SystemNetworkConfigurationStore store(provider);
    std::vector<std::vector<std::string>> notifications;
    // The pattern takes in both the IPv4 and the IPv6 key of this one interface. A token of 0
    // means that the observer was not accepted. The callback writes to notifications by reference.
    const uint64_t token = store.addChangeObserver("State:/Network/Interface/hvxwifi0/IPv*",
                                                   [&](const std::vector<std::string>& keys) {
                                                     notifications.push_back(keys);
                                                   });
    if (!checks.check(token != 0, "observer refused")) return checks.failures();
    const std::string key = platform::networkInterfaceStateKey("hvxwifi0", platform::kNetworkEntityIPv4);
    // No state for the key and a state without Addresses both give an empty array, so the check
    // after the removal accepts either form.
    auto addresses = [&] {
      std::optional<hvx::Value> state = store.copyValue(key);
      return state ? state->get<hvx::Value::Array>(platform::kNetworkAddressesKey).value_or(hvx::Value::Array{})
                   : hvx::Value::Array{};
    };

    checks.check(runIpInNamespace("addr add 10.23.1.1/24 dev hvxwifi0"), "add");
    // The IPv6 key may change too (the kernel's link-local address); the wait is for IPv4's.
    auto toldOfIPv4 = [&] {
      // A notification carries a batch of keys, so each batch received since the last clear() is
      // searched for the IPv4 key.
      return std::any_of(notifications.begin(), notifications.end(), [&](const std::vector<std::string>& keys) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
      });
    };
    checks.check(engine.runUntil(toldOfIPv4, 10.0), "no notification of the addition");
    // Read after the notification, since before it the store may still hold the earlier state.
    checks.check(addresses() == hvx::Value::Array{hvx::Value("10.23.1.1")}, "Addresses after the addition");

    // Needed before the removal: the addition's notification would satisfy toldOfIPv4 at once, and
    // the second wait would prove nothing.
    notifications.clear();
    checks.check(runIpInNamespace("addr del 10.23.1.1/24 dev hvxwifi0"), "del");
    checks.check(engine.runUntil(toldOfIPv4, 10.0), "no notification of the removal");
    checks.check(addresses().empty(), "Addresses after the removal");
    // notifications is declared after the store and so is destroyed before it. Removing the
    // observer here keeps the store from calling into a vector that is gone.
    store.removeChangeObserver(token);
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

// The one-host override: "lo" with chosen addresses stands for a Wi-Fi interface, so that two
// daemons on one host find usable local addresses.
TEST(SystemInterfacesNamespaceTest, TheOneHostOverridePresentsLoopbackAddressesAsWiFi) {
  ASSERT_EQ(hvx::test::networkNamespacesUnavailableReason(), "");
  hvx::test::NamespaceChildResult result = hvx::test::runInPrivateNetworkNamespace([]() -> std::string {
    NamespaceChildChecks checks;
    // No ip command is run: the three addresses come from the addresses= part of the line, not
    // from an assignment made by the test.
    auto provider = std::make_shared<platform::SystemInterfaceProvider>(platform::parseInterfaceKindsFile(
        "lo wifi 02:00:00:00:00:01 addresses=127.0.0.1,127.0.0.2,::1\n", nullptr));
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
    hvx::Instances::installForTesting<platform::NetworkConfigurationStore>(
        std::make_shared<platform::SystemNetworkConfigurationStore>(provider));
    auto list = platform::createLocalInterfaceAddressList({.ipVersion = 2, .wantsWiFi = true, .port = 5000},
                                                          std::nullopt);
    std::vector<std::string> described;
    if (list) {
      for (const auto& record : *list) described.push_back(record->address().description());
    }
    // The order is that of the addresses= list. Without a list the vector is empty, and the
    // message then says 0 addresses.
    checks.check(described == std::vector<std::string>{"127.0.0.1:5000", "127.0.0.2:5000", "[::1]:5000"},
                 "listed " + std::to_string(described.size()) + " addresses");
    checks.check(list && !list->empty() && (*list)[0]->bssid() == hvx::Data({2, 0, 0, 0, 0, 1}), "BSSID");
    // Naming lo as the cellular interface is not enough: its kind in the file is wifi, so nothing
    // passes and there is no list at all, not an empty one.
    auto withoutCellular = platform::createLocalInterfaceAddressList({.wantsCellular = true}, std::string("lo"));
    checks.check(!withoutCellular, "lo is not cellular");
    hvx::Instances::resetForTesting();
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}
