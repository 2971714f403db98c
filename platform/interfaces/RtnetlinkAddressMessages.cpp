/*
 * Decodes the raw bytes of an rtnetlink datagram into address records, and translates Linux
 * address flags into the enumeration's bits. The outer loop steps from message to message and, for
 * an address message, hands the bytes after the fixed part to the attribute reader, which finds
 * the address and the wider flags. Both loops keep the offset within the length, so the unsigned
 * subtraction in their conditions cannot wrap. Headers are copied out with memcpy because the byte
 * buffer promises no alignment.
 */
#include "platform/interfaces/RtnetlinkAddressMessages.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>

#include "platform/interfaces/InterfaceEntry.h"

namespace platform {
namespace {

// Rounds up to the 4-byte boundary on which netlink places headers and attributes: 5 gives 8, and
// 8 stays 8.
constexpr size_t alignNetlink(size_t length) { return (length + 3) & ~size_t{3}; }

// The attributes of one address message, `bytes` of `length` after its ifaddrmsg.
void readAddressAttributes(const uint8_t* bytes, size_t length, size_t addressSize, RtnetlinkAddress& out,
                           bool& hasAddress) {
  size_t offset = 0;
  const uint8_t* local = nullptr;
  const uint8_t* peer = nullptr;
  while (length - offset >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, bytes + offset, sizeof attribute);
    // A length below the header size would wrap payloadLength, and a zero length would never
    // advance the loop. Returning here leaves hasAddress false, so the whole address is left out
    // even if an earlier attribute held it.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length - offset) return;
    const uint8_t* payload = bytes + offset + sizeof(rtattr);
    const size_t payloadLength = attribute.rta_len - sizeof(rtattr);
    if (attribute.rta_type == IFA_LOCAL && payloadLength == addressSize) local = payload;
    if (attribute.rta_type == IFA_ADDRESS && payloadLength == addressSize) peer = payload;
    // IFA_FLAGS has 32 bits while ifa_flags has only 8, so it overwrites the value the caller
    // filled in from the message.
    if (attribute.rta_type == IFA_FLAGS && payloadLength == sizeof(uint32_t)) std::memcpy(&out.flags, payload, 4);
    const size_t step = alignNetlink(attribute.rta_len);
    // The last attribute may come without its padding: with 18 bytes left and rta_len 18, step is
    // 20. Leaving the loop with break still lets the address found so far be used.
    if (step > length - offset) break;
    offset += step;
  }
  // IFA_LOCAL is the interface's own address where both are given (point-to-point links).
  if (const uint8_t* chosen = local ? local : peer) {
    std::memcpy(out.address.data(), chosen, addressSize);
    hasAddress = true;
  }
}

}  // namespace

RtnetlinkAddressBatch parseRtnetlinkAddressMessages(const uint8_t* bytes, size_t length) {
  RtnetlinkAddressBatch batch;
  size_t offset = 0;
  while (length - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, bytes + offset, sizeof header);
    // The length counts the header itself, so a smaller value would wrap bodyLength. Messages
    // decoded before this one stay in the batch.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) break;
    const uint8_t* body = bytes + offset + sizeof(nlmsghdr);
    const size_t bodyLength = header.nlmsg_len - sizeof(nlmsghdr);
    if (header.nlmsg_type == NLMSG_DONE) {
      batch.done = true;
      break;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      if (bodyLength >= sizeof(int)) {
        int code;
        std::memcpy(&code, body, sizeof code);
        // The kernel sends a negated errno; the most negative int has no positive to report.
        batch.error = code == INT_MIN ? INT_MAX : code < 0 ? -code : code;
      }
      break;
    }
    if ((header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) && bodyLength >= sizeof(ifaddrmsg)) {
      ifaddrmsg message;
      std::memcpy(&message, body, sizeof message);
      // Any other family gets size 0 and is passed over. The size also bounds the copy into the
      // 16-byte address array.
      const size_t addressSize = message.ifa_family == AF_INET6 ? 16 : message.ifa_family == AF_INET ? 4 : 0;
      if (addressSize) {
        RtnetlinkAddress address;
        address.removed = header.nlmsg_type == RTM_DELADDR;
        address.family = message.ifa_family;
        address.prefixLength = message.ifa_prefixlen;
        address.interfaceIndex = message.ifa_index;
        address.flags = message.ifa_flags;
        bool hasAddress = false;
        const size_t attributesAt = alignNetlink(sizeof(ifaddrmsg));
        if (bodyLength >= attributesAt) {
          readAddressAttributes(body + attributesAt, bodyLength - attributesAt, addressSize, address, hasAddress);
        }
        if (hasAddress) batch.addresses.push_back(address);
      }
    }
    const size_t step = alignNetlink(header.nlmsg_len);
    if (step > length - offset) break;
    offset += step;
  }
  return batch;
}

// Meant for IPv6 flags only: in the Linux headers IFA_F_TEMPORARY has the same value as
// IFA_F_SECONDARY, which marks secondary IPv4 addresses. The detached bit is not produced here.
uint32_t enumerationFlagsFromLinuxAddressFlags(uint32_t linuxFlags) {
  uint32_t flags = 0;
  if (linuxFlags & IFA_F_TENTATIVE) flags |= kIPv6AddressFlagTentative;
  if (linuxFlags & IFA_F_DADFAILED) flags |= kIPv6AddressFlagDuplicated;
  if (linuxFlags & IFA_F_DEPRECATED) flags |= kIPv6AddressFlagDeprecated;
  if (linuxFlags & IFA_F_TEMPORARY) flags |= kIPv6AddressFlagTemporary;
  return flags;
}

}  // namespace platform
