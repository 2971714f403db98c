/*
 * Makes a TUN device and configures it through the kernel, using one descriptor for packets and a
 * separate socket for interface ioctls. create() attaches the device, learns its final name and
 * index, and adjusts its IPv6 settings before anyone can bring it up through the object. MTU and
 * the up flag are asked of the kernel each time, while the addresses added here are also kept in a
 * list that setUp() waits on. Closing drops the control socket, and its absence is what makes the
 * configuration methods answer ENODEV, 0 or false.
 */
#include "platform/vif/TunVirtualInterface.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/vif/Ipv6AddressRequest.h"

namespace platform {
namespace {

// Copies at most 15 bytes into the zeroed 16-byte field, so the name always ends in a NUL; a
// 20-byte name would be cut to its first 15.
ifreq requestFor(const std::string& name) {
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  return request;
}

// The interface carries only the addresses its owner gives it: without this the kernel adds a
// link-local address of its own when the device comes up. Best effort: a host without IPv6
// configuration has no such file, and then no such address either.
void leaveAddressesToTheOwner(const std::string& name) {
  const std::string path = "/proc/sys/net/ipv6/conf/" + name + "/addr_gen_mode";
  hvx::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (file) (void)!::write(file.get(), "1", 1);  // IN6_ADDR_GEN_MODE_NONE
  // Nor does the kernel send router solicitations of its own into it: no router is there, and
  // the owner would read them as packets of no flow.
  const std::string solicitations = "/proc/sys/net/ipv6/conf/" + name + "/router_solicitations";
  hvx::UniqueFd solicitationsFile(::open(solicitations.c_str(), O_WRONLY | O_CLOEXEC));
  if (solicitationsFile) (void)!::write(solicitationsFile.get(), "0", 1);
}

int failure(int* error, std::string* reason, const std::string& what) {
  // Read first, because building the reason string could change errno. A caller with an error of
  // its own, such as the name length check, sets errno before calling.
  const int code = errno;
  if (error) *error = code;
  if (reason) *reason = what + ": " + std::strerror(code);
  return code;
}

}  // namespace

std::shared_ptr<TunVirtualInterface> TunVirtualInterface::create(const std::string& name,
                                                                 const std::string& devicePath, int* error,
                                                                 std::string* reason, ChannelFault channelFault) {
  if (name.size() > kMaxNameBytes) {
    errno = EINVAL;
    failure(error, reason, "interface name \"" + name + "\"");
    return nullptr;
  }
  hvx::UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    failure(error, reason, devicePath);
    return nullptr;
  }
  ifreq request = requestFor(name);
  // IFF_NO_PI leaves out the kernel's 4-byte packet information header, so each read and write
  // carries the bare IP packet.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    failure(error, reason, devicePath + ": cannot make a TUN device");
    return nullptr;
  }
  // The kernel writes the name it settled on back into the request, and it can differ from `name`,
  // for instance when that was empty. Later requests must use this one.
  const std::string given(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  hvx::UniqueFd control(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) {
    failure(error, reason, "configuration socket");
    return nullptr;
  }
  // A fresh request, since the flags and the index share a union in ifreq. If this step fails,
  // closing `fd` on return also removes the new device.
  ifreq indexRequest = requestFor(given);
  if (::ioctl(control.get(), SIOCGIFINDEX, &indexRequest) != 0) {
    failure(error, reason, given + ": interface index");
    return nullptr;
  }
  // Has to come before the interface is brought up, as that is when the kernel would create its
  // own link-local address.
  leaveAddressesToTheOwner(given);
  return std::make_shared<TunVirtualInterface>(given, std::move(fd), std::move(control),
                                               static_cast<uint32_t>(indexRequest.ifr_ifindex), channelFault);
}

TunVirtualInterface::TunVirtualInterface(std::string name, hvx::UniqueFd fd, hvx::UniqueFd control, uint32_t index,
                                         ChannelFault channelFault)
    : DescriptorVirtualInterface(std::move(name), std::move(fd), channelFault),
      control_(std::move(control)),
      index_(index) {}

int TunVirtualInterface::setMTU(uint32_t mtu) {
  if (mtu < 68 || mtu > 65535) return EINVAL;
  std::lock_guard<std::mutex> lock(mutex());
  if (!control_) return ENODEV;
  ifreq request = requestFor(name());
  request.ifr_mtu = static_cast<int>(mtu);
  return ::ioctl(control_.get(), SIOCSIFMTU, &request) == 0 ? 0 : errno;
}

uint32_t TunVirtualInterface::mtu() const {
  std::lock_guard<std::mutex> lock(mutex());
  if (!control_) return 0;
  ifreq request = requestFor(name());
  if (::ioctl(control_.get(), SIOCGIFMTU, &request) != 0) return 0;
  return static_cast<uint32_t>(request.ifr_mtu);
}

int TunVirtualInterface::addAddress(const VirtualInterfaceAddress& address) {
  if (address.prefixLength > 128) return EINVAL;
  std::lock_guard<std::mutex> lock(mutex());
  if (!control_) return ENODEV;
  if (const int error = addIpv6AddressWithoutDuplicateDetection(index_, address.address, address.prefixLength)) {
    return error;
  }
  // Recorded before the wait because the kernel already holds the address: a result of ETIMEDOUT
  // below still leaves it added and listed.
  addresses_.push_back(address);
  ifreq request = requestFor(name());
  const bool up = ::ioctl(control_.get(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);
  // On an interface that is down the local route does not appear yet, so waiting would only run
  // into the timeout; setUp(true) waits for it instead.
  return up ? waitUntilIpv6AddressesAreLocal({address.address}) : 0;
}

std::vector<VirtualInterfaceAddress> TunVirtualInterface::addresses() const {
  std::lock_guard<std::mutex> lock(mutex());
  return addresses_;
}

int TunVirtualInterface::setUp(bool up) {
  std::lock_guard<std::mutex> lock(mutex());
  if (!control_) return ENODEV;
  ifreq request = requestFor(name());
  // SIOCSIFFLAGS replaces the whole set, so the current flags are read first and only IFF_UP is
  // changed: 0x1090 becomes 0x1091 on the way up, and the reverse on the way down.
  if (::ioctl(control_.get(), SIOCGIFFLAGS, &request) != 0) return errno;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
  }
  if (::ioctl(control_.get(), SIOCSIFFLAGS, &request) != 0) return errno;
  if (!up) return 0;
  std::vector<in6_addr> local;
  // Waits for the whole list, including addresses added while the interface was down, so that
  // packets for them are accepted once this returns 0.
  for (const VirtualInterfaceAddress& address : addresses_) local.push_back(address.address);
  return waitUntilIpv6AddressesAreLocal(local);
}

bool TunVirtualInterface::isUp() const {
  std::lock_guard<std::mutex> lock(mutex());
  if (!control_) return false;
  ifreq request = requestFor(name());
  return ::ioctl(control_.get(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);
}

// The device was opened with O_NONBLOCK, so with no packet waiting this returns -1 with EAGAIN
// rather than blocking while the caller holds the mutex.
ssize_t TunVirtualInterface::readPacket(uint8_t* buffer, size_t size) { return ::read(fd(), buffer, size); }

ssize_t TunVirtualInterface::sendPacket(const uint8_t* packet, size_t size) { return ::write(fd(), packet, size); }

void TunVirtualInterface::willClose() {
  control_.reset();
  addresses_.clear();
}

}  // namespace platform
