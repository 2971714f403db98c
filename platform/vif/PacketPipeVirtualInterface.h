#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/vif/DescriptorVirtualInterface.h"

namespace platform {

// A virtual interface in user space, for a process that may not make TUN devices: a
// SOCK_SEQPACKET Unix socket pair, one IPv6 packet per message. This end is read and written
// like a TUN device; the other end (takeOtherSide) plays the kernel's IP stack. Name, MTU,
// addresses and the up flag are kept here and answer as a TUN device's would; no interface
// appears in any network namespace, and the index is 0.
class PacketPipeVirtualInterface final : public DescriptorVirtualInterface {
 public:
  // Makes the pipe named `name` (empty: "pipeN", the first N not in use). Null with an errno in
  // `error` (and its reason in `reason`): EINVAL for a name the kernel would refuse (longer than
  // 15 bytes, ".", "..", or holding '/', ':' or white space), EBUSY for the name of a live pipe
  // of this process, or the socket pair's failure. Its channel meets `channelFault`. Any thread.
  static std::shared_ptr<PacketPipeVirtualInterface> create(const std::string& name, int* error,
                                                           std::string* reason = nullptr,
                                                           ChannelFault channelFault = ChannelFault::none);

  VirtualInterfaceKind kind() const override { return VirtualInterfaceKind::packetPipe; }
  uint32_t index() const override { return 0; }
  int setMTU(uint32_t mtu) override;
  uint32_t mtu() const override;
  int addAddress(const VirtualInterfaceAddress& address) override;
  std::vector<VirtualInterfaceAddress> addresses() const override;
  int setUp(bool up) override;
  bool isUp() const override;
  hvx::UniqueFd takeOtherSide() override;

  PacketPipeVirtualInterface(std::string name, hvx::UniqueFd fd, hvx::UniqueFd otherSide,
                             ChannelFault channelFault = ChannelFault::none);
  ~PacketPipeVirtualInterface() override;

 protected:
  ssize_t readPacket(uint8_t* buffer, size_t size) override;
  ssize_t sendPacket(const uint8_t* packet, size_t size) override;
  bool otherSideClosed() override;
  void willClose() override;

 private:
  // Under mutex(); the defaults of a new TUN device.
  hvx::UniqueFd otherSide_;
  uint32_t mtu_ = 1500;
  bool up_ = false;
  std::vector<VirtualInterfaceAddress> addresses_;
};

}  // namespace platform
