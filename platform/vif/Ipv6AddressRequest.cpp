/*
 * Adds IPv6 addresses to an interface and waits until the kernel treats them as its own, over
 * rtnetlink sockets. addIpv6AddressWithoutDuplicateDetection sends one RTM_NEWADDR and waits for
 * its acknowledgement. waitUntilIpv6AddressesAreLocal repeats route lookups through
 * deliveredLocally, sleeping between rounds until a route changes or a short time passes. Both
 * return 0 or an errno value, and both match answers to requests by sequence number with
 * visitNetlinkMessages.
 */
#include "platform/vif/Ipv6AddressRequest.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/UniqueFd.h"

namespace platform {
namespace {

// The request as it is sent: fixed headers, then room for exactly two address attributes.
struct AddressMessage {
  nlmsghdr header;
  ifaddrmsg address;
  char attributes[2 * RTA_SPACE(sizeof(in6_addr))];
};

// Appends at the aligned end of the message and moves nlmsg_len past it, so each call continues
// where the last one stopped. For an address request the length goes from 24 to 44 to 64 bytes:
// each attribute is 4 bytes of header and 16 of address. There is no bounds check; a third call
// would write past the struct's array.
void addAttribute(AddressMessage& message, uint16_t type, const in6_addr& value) {
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&message) + NLMSG_ALIGN(message.header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<uint16_t>(RTA_LENGTH(sizeof value));
  std::memcpy(RTA_DATA(attribute), &value, sizeof value);
  message.header.nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(message.header.nlmsg_len) + RTA_SPACE(sizeof value));
}

// Calls `visit` with each whole message in `bytes` until it returns true; false when none did.
template <typename Visit>
bool visitNetlinkMessages(const char* bytes, size_t size, Visit visit) {
  for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(bytes + offset);
    // A length shorter than the header could keep offset from advancing, and one beyond the
    // remaining bytes would make visit read past the data, so both end the walk.
    if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size - offset) return false;
    if (visit(header)) return true;
    // Messages start on aligned offsets. Padding may carry offset past size, which the loop
    // condition handles.
    offset += NLMSG_ALIGN(header->nlmsg_len);
  }
  return false;
}

struct RouteQuery {
  nlmsghdr header;
  rtmsg route;
  char attributes[RTA_SPACE(sizeof(in6_addr))];
};

// Whether a route lookup of `address` gives a local route; false on any failure.
bool deliveredLocally(int fd, const in6_addr& address, uint32_t sequence) {
  RouteQuery query{};
  query.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  query.header.nlmsg_type = RTM_GETROUTE;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = sequence;
  query.route.rtm_family = AF_INET6;
  // All 128 bits count: the lookup is for this one address, not a prefix.
  query.route.rtm_dst_len = 128;
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&query) + NLMSG_ALIGN(query.header.nlmsg_len));
  attribute->rta_type = RTA_DST;
  attribute->rta_len = static_cast<uint16_t>(RTA_LENGTH(sizeof address));
  std::memcpy(RTA_DATA(attribute), &address, sizeof address);
  query.header.nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(query.header.nlmsg_len) + RTA_SPACE(sizeof address));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &query, query.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  alignas(nlmsghdr) char answer[4096];
  for (int messages = 0; messages < 16; ++messages) {
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    // An interrupted receive is repeated but uses up one of the 16 tries, so the loop always ends.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bool local = false;
    const bool answered = visitNetlinkMessages(answer, static_cast<size_t>(n), [&](const nlmsghdr* header) {
      // Skips a late answer to an earlier lookup, which carries another number.
      if (header->nlmsg_seq != sequence) return false;
      // An error reply with this sequence number also counts as the answer, and leaves local
      // false.
      local = header->nlmsg_type == RTM_NEWROUTE && header->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) &&
              static_cast<const rtmsg*>(NLMSG_DATA(header))->rtm_type == RTN_LOCAL;
      return true;
    });
    if (answered) return local;
  }
  return false;
}

}  // namespace

int waitUntilIpv6AddressesAreLocal(const std::vector<in6_addr>& addresses) {
  if (addresses.empty()) return 0;
  hvx::UniqueFd query(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  // Change notices get a socket of their own, so they can't mix with the lookup answers or fill
  // that queue.
  hvx::UniqueFd changes(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!query || !changes) return errno;
  // Limits each receive on the query socket to one second; a timeout makes deliveredLocally return
  // false.
  timeval bound{1, 0};
  ::setsockopt(query.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_nl group{};
  group.nl_family = AF_NETLINK;
  group.nl_groups = RTMGRP_IPV6_ROUTE;
  if (::bind(changes.get(), reinterpret_cast<sockaddr*>(&group), sizeof group) != 0) return errno;
  // Subscribed before the first look, so a route added in between still wakes the wait.
  uint32_t sequence = 1;
  // Up to 21 rounds of lookups, each failed one followed by a wait of at most 100 ms, so the waits
  // add up to about 2.1 seconds at most. A route change ends a wait early.
  for (int waits = 0; waits <= 20; ++waits) {
    bool all = true;
    for (const in6_addr& address : addresses) {
      // The first address that isn't local ends the round, and the next round starts again from
      // the first address. Each lookup takes a fresh sequence number.
      if (!deliveredLocally(query.get(), address, ++sequence)) {
        all = false;
        break;
      }
    }
    if (all) return 0;
    pollfd p{changes.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      alignas(nlmsghdr) char drained[8192];
      // Empties the queued notices without reading them: they serve as a wake-up, and any left
      // behind would end the next poll at once.
      while (::recv(changes.get(), drained, sizeof drained, MSG_DONTWAIT) > 0) {
      }
    }
  }
  return ETIMEDOUT;
}

int addIpv6AddressWithoutDuplicateDetection(uint32_t index, const in6_addr& address, uint8_t prefixLength) {
  hvx::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return errno;
  // The kernel answers at once; the bound only keeps a lost answer from hanging the caller.
  timeval bound{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  AddressMessage message{};
  message.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  message.header.nlmsg_type = RTM_NEWADDR;
  // NLM_F_ACK asks for an answer on success too, and NLM_F_EXCL makes an address that already
  // exists fail instead of being replaced.
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  message.header.nlmsg_seq = 1;
  message.address.ifa_family = AF_INET6;
  message.address.ifa_prefixlen = prefixLength;
  // IFA_F_NODAD skips duplicate address detection, so the address doesn't pass through the
  // tentative state in which it can't be used yet.
  message.address.ifa_flags = IFA_F_NODAD | IFA_F_PERMANENT;
  message.address.ifa_index = index;
  // The local and the interface address are the same here, as there is no separate peer address.
  addAttribute(message, IFA_LOCAL, address);
  addAttribute(message, IFA_ADDRESS, address);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, message.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }
  alignas(nlmsghdr) char answer[1024];
  for (int messages = 0; messages < 16; ++messages) {
    const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN on this blocking socket means that the receive timeout ran out.
      return errno == EAGAIN ? ETIMEDOUT : errno;
    }
    int result = 0;
    const bool answered = visitNetlinkMessages(answer, static_cast<size_t>(n), [&](const nlmsghdr* header) {
      // The kernel acknowledges with NLMSG_ERROR as well, with error 0 for success. Failures are
      // negative errno values, so -EEXIST is returned as EEXIST.
      if (header->nlmsg_seq != 1 || header->nlmsg_type != NLMSG_ERROR) return false;
      result = header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))
                   ? EPROTO
                   : -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      return true;
    });
    if (answered) return result;
  }
  return EPROTO;
}

}  // namespace platform
