/*
 * Joins what the kernel reports about interfaces with what the interface file says of them.
 * forCurrentRoot parses the file once into kinds_, which is const from then on, so the queries
 * read it without a lock. In interfaceList the file's presented addresses replace the host's own
 * for that interface. ipv6Flags asks the kernel first and then falls back on the same map, since
 * the kernel need not hold a presented address.
 */
#include "platform/interfaces/SystemInterfaceProvider.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/interfaces/RtnetlinkAddressMessages.h"
#include "platform/interfaces/SockAddrText.h"
#include "platform/log/QLLog.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kSystemInterfacesLog = OSLogHandleForTransportCategory("GL");

// Null pointers and other families become none, which lets callers pass ifaddrs fields unchecked;
// a missing netmask then simply stays empty.
std::optional<HVXSockAddrWrapper> wrapIfAddress(const sockaddr* sa) {
  if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) return std::nullopt;
  return HVXSockAddrWrapper(sa);
}

// The presented entries of an interface the file gives addresses to.
void appendPresentedEntries(const std::string& name, const InterfaceKinds& kinds, std::vector<InterfaceEntry>& out) {
  for (const std::string& text : kinds.presentedAddresses) {
    InterfaceEntry entry;
    entry.name = name;
    // IFF_LOOPBACK is left out even when the real interface is lo, so a test for loopback does not
    // drop these entries.
    entry.flags = IFF_UP | IFF_RUNNING;
    entry.address = sockAddrFromText(text);
    // Text that does not parse is skipped here, before the netmask line reads the address's
    // family.
    if (!entry.address) continue;
    entry.netmask = sockAddrFromText(entry.address->family() == AF_INET ? "255.255.255.255"
                                                                          : "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    out.push_back(std::move(entry));
  }
}

// The IPv6 addresses of the host from one rtnetlink dump; none with the errno on failure.
std::optional<std::vector<RtnetlinkAddress>> dumpIPv6Addresses(int* errorNumber) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    *errorNumber = errno;
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    ifaddrmsg message;
  } request{};
  // The struct is sent as it lies in memory: a 16-byte header and an 8-byte ifaddrmsg, 24 bytes in
  // all.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.ifa_family = AF_INET6;
  // Bounds each recv to two seconds, so a reply that never comes ends as an error (EAGAIN) instead
  // of blocking the caller.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) < 0) {
    *errorNumber = errno;
    ::close(fd);
    return std::nullopt;
  }
  std::vector<RtnetlinkAddress> addresses;
  std::vector<uint8_t> buffer(32768);
  // The kernel spreads a dump over several datagrams, so reading goes on until one carries
  // NLMSG_DONE.
  for (int datagram = 0; datagram < 1024; ++datagram) {  // a dump of any host ends far sooner
    ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0) {
      *errorNumber = errno;
      ::close(fd);
      return std::nullopt;
    }
    RtnetlinkAddressBatch batch = parseRtnetlinkAddressMessages(buffer.data(), static_cast<size_t>(received));
    addresses.insert(addresses.end(), batch.addresses.begin(), batch.addresses.end());
    // An error part way discards the addresses gathered so far; the caller never gets them as if
    // they were the whole list.
    if (batch.error) {
      *errorNumber = batch.error;
      ::close(fd);
      return std::nullopt;
    }
    if (batch.done) break;
  }
  ::close(fd);
  return addresses;
}

}  // namespace

SystemInterfaceProvider::SystemInterfaceProvider(std::map<std::string, InterfaceKinds> kinds)
    : kinds_(std::move(kinds)) {}

std::shared_ptr<InterfaceProvider> SystemInterfaceProvider::forCurrentRoot() {
  std::ifstream file(interfaceKindsFilePath());
  std::stringstream text;
  // A file that cannot be opened leaves the text empty, and the provider is made all the same.
  if (file) text << file.rdbuf();
  std::vector<std::string> warnings;
  auto kinds = parseInterfaceKindsFile(text.str(), &warnings);
  for (const std::string& warning : warnings) QLWarn("%s: %s", interfaceKindsFilePath(), warning);
  return std::make_shared<SystemInterfaceProvider>(std::move(kinds));
}

std::optional<std::vector<InterfaceEntry>> SystemInterfaceProvider::interfaceList(int* errorNumber) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    if (errorNumber) *errorNumber = errno;
    return std::nullopt;
  }
  std::vector<InterfaceEntry> entries;
  std::map<std::string, bool> presented;
  for (const ifaddrs* item = list; item; item = item->ifa_next) {
    if (!item->ifa_name) continue;
    const std::string name = item->ifa_name;
    auto kinds = kinds_.find(name);
    if (kinds != kinds_.end() && !kinds->second.presentedAddresses.empty()) {
      if (!presented[name]) appendPresentedEntries(name, kinds->second, entries);
      presented[name] = true;
      continue;
    }
    InterfaceEntry entry;
    entry.name = name;
    entry.flags = item->ifa_flags;
    entry.address = wrapIfAddress(item->ifa_addr);
    // Drops items without an IPv4 or IPv6 address, such as the AF_PACKET item Linux gives for an
    // interface; one that has nothing else is not listed.
    if (!entry.address) continue;
    entry.netmask = wrapIfAddress(item->ifa_netmask);
    // ifa_dstaddr shares its storage with the broadcast address: a destination only on
    // point-to-point interfaces.
    if (item->ifa_flags & IFF_POINTOPOINT) entry.destination = wrapIfAddress(item->ifa_dstaddr);
    entries.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return entries;
}

std::optional<uint32_t> SystemInterfaceProvider::functionalType(const std::string& name) {
  auto kinds = kinds_.find(name);
  // An interface the file does not name answers 0, a successful result, not none.
  return kinds == kinds_.end() ? 0 : kinds->second.functionalType;
}

std::optional<uint64_t> SystemInterfaceProvider::extendedFlags(const std::string& name, int, int*) {
  auto kinds = kinds_.find(name);
  return kinds == kinds_.end() ? 0 : kinds->second.extendedFlags;
}

std::optional<uint32_t> SystemInterfaceProvider::ipv6Flags(const std::string& name, const sockaddr_in6& address,
                                                           int* errorNumber) {
  int dumpError = 0;
  std::optional<std::vector<RtnetlinkAddress>> addresses = dumpIPv6Addresses(&dumpError);
  if (!addresses) {
    if (errorNumber) *errorNumber = dumpError;
    return std::nullopt;
  }
  // An unknown name gives index 0, which no kernel address carries, so the loop then matches
  // nothing.
  const uint32_t index = if_nametoindex(name.c_str());
  for (const RtnetlinkAddress& known : *addresses) {
    // The index must match as well as the bytes, because the same link-local address can exist on
    // several interfaces with different states.
    if (known.family != AF_INET6 || known.interfaceIndex != index) continue;
    if (std::memcmp(known.address.data(), &address.sin6_addr, 16) != 0) continue;
    return enumerationFlagsFromLinuxAddressFlags(known.flags);
  }
  // A presented address that the interface does not hold (127.0.0.2 on lo) has no states.
  auto kinds = kinds_.find(name);
  // Reached only when the dump had no match, so the kernel's flags win for a presented address the
  // interface really holds.
  if (kinds != kinds_.end() && !kinds->second.presentedAddresses.empty()) return 0;
  if (errorNumber) *errorNumber = EADDRNOTAVAIL;
  return std::nullopt;
}

uint32_t SystemInterfaceProvider::interfaceIndex(const std::string& name) { return if_nametoindex(name.c_str()); }

}  // namespace platform
