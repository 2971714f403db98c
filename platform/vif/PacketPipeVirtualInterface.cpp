/*
 * Keeps one end of a Unix socket pair as the interface and gives the other away on request, while
 * a process-wide set reserves the names of live pipes. create() reserves a name before building
 * the object, and willClose() gives it back. The configuration lives in fields guarded by the same
 * mutex as the descriptor, and a negative fd() marks a closed interface. readPacket() and
 * sendPacket() need that mutex held by their caller, whereas otherSideClosed() takes it itself.
 */
#include "platform/vif/PacketPipeVirtualInterface.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace platform {
namespace {

// The names of the process's live pipes, so that two never share one (as two TUN devices of a
// namespace cannot).
std::mutex& pipeNamesMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& pipeNames() {
  static std::set<std::string> names;
  return names;
}

bool validInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > VirtualInterface::kMaxNameBytes || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c));
  });
}

bool sameAddress(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

std::shared_ptr<PacketPipeVirtualInterface> PacketPipeVirtualInterface::create(const std::string& name, int* error,
                                                                               std::string* reason,
                                                                               ChannelFault channelFault) {
  auto fail = [&](int code, const std::string& why) {
    if (error) *error = code;
    if (reason) *reason = why;
    return nullptr;
  };
  // Held from the lookup to the insert, so two threads asking for the same name cannot both find
  // it free.
  std::unique_lock<std::mutex> names(pipeNamesMutex());
  std::string chosen = name;
  if (chosen.empty()) {
    // The empty `chosen` forces the first pass. With pipe0 and pipe1 live, the loop tries both and
    // stops at pipe2.
    for (unsigned n = 0; chosen.empty() || pipeNames().count(chosen); ++n) chosen = "pipe" + std::to_string(n);
  } else if (!validInterfaceName(chosen)) {
    return fail(EINVAL, "interface name \"" + name + "\": " + std::strerror(EINVAL));
  } else if (pipeNames().count(chosen)) {
    return fail(EBUSY, "interface name \"" + name + "\": " + std::strerror(EBUSY));
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    const int code = errno;
    return fail(code, std::string("packet pipe: ") + std::strerror(code));
  }
  hvx::UniqueFd own(ends[0]);
  hvx::UniqueFd other(ends[1]);
  // The other side blocks as an ordinary socket does; its taker may change that.
  ::fcntl(other.get(), F_SETFL, ::fcntl(other.get(), F_GETFL) & ~O_NONBLOCK);
  pipeNames().insert(chosen);
  names.unlock();
  return std::make_shared<PacketPipeVirtualInterface>(chosen, std::move(own), std::move(other), channelFault);
}

PacketPipeVirtualInterface::PacketPipeVirtualInterface(std::string name, hvx::UniqueFd fd, hvx::UniqueFd otherSide,
                                                       ChannelFault channelFault)
    : DescriptorVirtualInterface(std::move(name), std::move(fd), channelFault), otherSide_(std::move(otherSide)) {}

// Closing here, while this class's part still exists, lets the virtual willClose() reach the
// override above the base; from the base destructor it no longer would, and the name would stay
// reserved.
PacketPipeVirtualInterface::~PacketPipeVirtualInterface() { invalidate(); }

int PacketPipeVirtualInterface::setMTU(uint32_t mtu) {
  if (mtu < 68 || mtu > 65535) return EINVAL;
  std::lock_guard<std::mutex> lock(mutex());
  if (fd() < 0) return ENODEV;
  mtu_ = mtu;
  return 0;
}

uint32_t PacketPipeVirtualInterface::mtu() const {
  std::lock_guard<std::mutex> lock(mutex());
  return fd() < 0 ? 0 : mtu_;
}

int PacketPipeVirtualInterface::addAddress(const VirtualInterfaceAddress& address) {
  if (address.prefixLength > 128) return EINVAL;
  std::lock_guard<std::mutex> lock(mutex());
  if (fd() < 0) return ENODEV;
  // The prefix length plays no part: an address held as /64 gives EEXIST when offered again as
  // /128.
  for (const VirtualInterfaceAddress& known : addresses_) {
    if (sameAddress(known.address, address.address)) return EEXIST;
  }
  addresses_.push_back(address);
  return 0;
}

std::vector<VirtualInterfaceAddress> PacketPipeVirtualInterface::addresses() const {
  std::lock_guard<std::mutex> lock(mutex());
  return addresses_;
}

int PacketPipeVirtualInterface::setUp(bool up) {
  std::lock_guard<std::mutex> lock(mutex());
  if (fd() < 0) return ENODEV;
  up_ = up;
  return 0;
}

bool PacketPipeVirtualInterface::isUp() const {
  std::lock_guard<std::mutex> lock(mutex());
  return fd() >= 0 && up_;
}

hvx::UniqueFd PacketPipeVirtualInterface::takeOtherSide() {
  std::lock_guard<std::mutex> lock(mutex());
  // Until the other end is taken and closed, this object keeps it open, so otherSideClosed() sees
  // no hang-up.
  return std::move(otherSide_);
}

// MSG_TRUNC gives a message's whole length, so a message longer than any packet is noticed.
ssize_t PacketPipeVirtualInterface::readPacket(uint8_t* buffer, size_t size) {
  // A 2000-byte message read into a 1500-byte buffer returns 2000 with 1500 bytes stored. A result
  // of 0 may be an empty message or a closed peer, which otherSideClosed() tells apart.
  return ::recv(fd(), buffer, size, MSG_DONTWAIT | MSG_TRUNC);
}

// A TUN device that is down takes no packets from the process either.
ssize_t PacketPipeVirtualInterface::sendPacket(const uint8_t* packet, size_t size) {
  if (!up_) {
    errno = EIO;
    return -1;
  }
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
  // by default ends the process.
  return ::send(fd(), packet, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool PacketPipeVirtualInterface::otherSideClosed() {
  std::lock_guard<std::mutex> lock(mutex());
  pollfd p{fd(), POLLIN | POLLRDHUP, 0};
  return fd() >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
}

void PacketPipeVirtualInterface::willClose() {
  otherSide_.reset();
  addresses_.clear();
  // Lock order: the interface's mutex, then the names mutex. create() holds only the second, so
  // the two cannot deadlock.
  std::lock_guard<std::mutex> names(pipeNamesMutex());
  pipeNames().erase(name());
}

}  // namespace platform
