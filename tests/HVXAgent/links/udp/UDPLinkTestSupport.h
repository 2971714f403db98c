/*
 * Helpers for exercising a UDP link against real kernel sockets. One side is plain: a socket is
 * bound, and datagrams are sent and received on it with raw socket calls. The other is the link's:
 * packet buffers are built for it to send, and a delegate copies what it hands up. Addresses cross
 * between the two as HVXSockAddrWrapper values, so the bound address reported for a plain socket
 * can serve directly as a destination. Failures come back as -1, false or nullopt, not as test
 * assertions.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/foundation/HVXSockAddrWrapper.h"

namespace hvx::test::udplink {

// What a UDP link handed up, copied out of its reused buffer.
struct ReceivedDatagram {
  std::string bytes;
  std::optional<std::string> cbuuid;
  HVXSockAddrWrapper localAddress;
  uint32_t localInterfaceIndex = 0;
  HVXSockAddrWrapper remoteAddress;
  size_t headroom = 0;  // bytes between the buffer's storage and its data
};

// Keeps each received packet in arrival order and counts connects. Disconnects are accepted and
// leave no trace. There is no locking, so read the fields on the thread that runs the callbacks or
// once the callbacks have stopped.
class RecordingLinkDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {
    ++connects;
  }
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID& cbuuid) override {
    ReceivedDatagram datagram;
    // The length is passed explicitly, so zero bytes inside the payload survive the copy.
    datagram.bytes.assign(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->length));
    datagram.cbuuid = cbuuid;
    datagram.localAddress = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&packet->localAddress));
    datagram.localInterfaceIndex = packet->localInterfaceIndex;
    datagram.remoteAddress = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&packet->remoteAddress));
    // Pointer distance from the start of storage to the first payload byte; data sitting 15 bytes
    // in gives 15.
    datagram.headroom = static_cast<size_t>(packet->data - packet->storage);
    received.push_back(datagram);
    return true;
  }

  int connects = 0;
  std::vector<ReceivedDatagram> received;
};

inline HVXSockAddrWrapper socketAddress(const std::string& address, uint16_t port) {
  sockaddr_storage storage{};
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
  }
  return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&storage));
}

// A plain UDP socket bound to `address` at a port of the kernel's choice; -1 on failure.
inline int boundPlainSocket(const std::string& address, HVXSockAddrWrapper* bound) {
  // Port 0 asks the kernel to pick a free port, which getsockname then reports.
  const HVXSockAddrWrapper wanted = socketAddress(address, 0);
  const int fd = ::socket(wanted.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // The checks short-circuit in order, so a failed socket never reaches bind. On failure `bound`
  // is left untouched; on success the caller owns the descriptor and must close it.
  if (fd < 0 || ::bind(fd, wanted.sa(), wanted.length()) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *bound = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&storage));
  return fd;
}

// The next datagram on a plain socket within `timeoutMs`, with where it came from.
inline std::optional<std::string> receivePlain(int fd, HVXSockAddrWrapper* from = nullptr, int timeoutMs = 5000) {
  pollfd p{fd, POLLIN, 0};
  // Zero means the wait timed out and a negative result means poll failed; both give nullopt.
  if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
  char bytes[9000];
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const ssize_t n = ::recvfrom(fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&storage), &length);
  // Only an error gives nullopt. An empty datagram has n == 0 and returns an empty string, so
  // callers must test the optional and not the text.
  if (n < 0) return std::nullopt;
  if (from) *from = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&storage));
  return std::string(bytes, static_cast<size_t>(n));
}

inline bool sendPlain(int fd, const HVXSockAddrWrapper& to, const std::string& bytes) {
  return ::sendto(fd, bytes.data(), bytes.size(), 0, to.sa(), to.length()) == static_cast<ssize_t>(bytes.size());
}

// A packet buffer holding `bytes` (15 bytes of headroom), nothing addressed.
inline HVXLinkPacketBuffer* packetWith(const std::string& bytes) {
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
  // Nothing here checks the size: `bytes` must fit in the room after the headroom.
  std::memcpy(packet->data, bytes.data(), bytes.size());
  packet->length = static_cast<int64_t>(bytes.size());
  return packet;
}

// Clears the whole field first because an address fills only part of sockaddr_storage; otherwise
// bytes of a longer, earlier address would remain behind a shorter one.
inline void setAddress(sockaddr_storage& field, const HVXSockAddrWrapper& address) {
  std::memset(&field, 0, sizeof field);
  std::memcpy(&field, address.sa(), address.length());
}

}  // namespace hvx::test::udplink
