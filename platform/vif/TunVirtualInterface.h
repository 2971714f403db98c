#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/vif/DescriptorVirtualInterface.h"

namespace platform {

// A virtual interface over a Linux TUN device (IFF_TUN | IFF_NO_PI: every read and write is one
// bare IP packet), configured with ioctls on a datagram socket of the process's network
// namespace (index, MTU, up) and, for its addresses, one rtnetlink request each, so that an
// address can be bound as soon as it is added. setUp(true), and addAddress on an interface that
// is up, return once the kernel takes packets for the addresses (ETIMEDOUT after about 2 s if it
// does not). The device lives as long as its descriptor: invalidate() removes it.
class TunVirtualInterface final : public DescriptorVirtualInterface {
 public:
  static constexpr const char* kDefaultDevicePath = "/dev/net/tun";

  // Makes the device named `name` (empty: the kernel names it "tunN") through `devicePath`.
  // Null with an errno in `error` (and its reason in `reason`): EPERM without CAP_NET_ADMIN,
  // ENOENT or ENODEV without a usable device file, EINVAL for a bad name, EBUSY for a name in
  // use. Its channel meets `channelFault`. Any thread.
  static std::shared_ptr<TunVirtualInterface> create(const std::string& name, const std::string& devicePath,
                                                     int* error, std::string* reason = nullptr,
                                                     ChannelFault channelFault = ChannelFault::none);

  VirtualInterfaceKind kind() const override { return VirtualInterfaceKind::tun; }
  uint32_t index() const override { return index_; }
  int setMTU(uint32_t mtu) override;
  uint32_t mtu() const override;
  int addAddress(const VirtualInterfaceAddress& address) override;
  std::vector<VirtualInterfaceAddress> addresses() const override;
  int setUp(bool up) override;
  bool isUp() const override;
  hvx::UniqueFd takeOtherSide() override { return {}; }

  TunVirtualInterface(std::string name, hvx::UniqueFd fd, hvx::UniqueFd control, uint32_t index,
                      ChannelFault channelFault = ChannelFault::none);

 protected:
  ssize_t readPacket(uint8_t* buffer, size_t size) override;
  ssize_t sendPacket(const uint8_t* packet, size_t size) override;
  void willClose() override;

 private:
  hvx::UniqueFd control_;  // AF_INET6 datagram socket for the configuration ioctls
  const uint32_t index_;
  std::vector<VirtualInterfaceAddress> addresses_;  // under mutex()
};

}  // namespace platform
