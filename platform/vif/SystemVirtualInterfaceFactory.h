#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/vif/VirtualInterface.h"
#include "platform/vif/VirtualInterfaceFactory.h"

namespace platform {

enum class VirtualInterfaceBackend {
  automatic,   // a TUN device where the process may make one, else a packet pipe
  tun,         // TUN devices only (a failure is an error)
  packetPipe,  // packet pipes only
};

// The production factory. In the automatic backend the first TUN device that cannot be made for
// want of the right or of a usable device file (EPERM, EACCES, ENOENT, ENODEV, ENXIO) turns the
// factory to packet pipes for good, with one warning; other refusals (a bad or busy name) are
// the request's error and fall back to nothing.
class SystemVirtualInterfaceFactory final : public VirtualInterfaceFactory {
 public:
  static constexpr const char* kSettingsFileName = "virtual-interface.plist";
  static constexpr const char* kPacketPipeKey = "PacketPipe";

  // Every interface made meets `channelFault` (halvixd's: none; a test's fault).
  explicit SystemVirtualInterfaceFactory(
      VirtualInterfaceBackend backend, std::string tunDevicePath = "/dev/net/tun",
      VirtualInterface::ChannelFault channelFault = VirtualInterface::ChannelFault::none);

  // The backend conf/virtual-interface.plist of the current root asks for: "PacketPipe" true
  // gives packetPipe; a missing file or key, false, a value of another kind or a refused file
  // give automatic (the last two with a warning). Any thread.
  static VirtualInterfaceBackend backendFromSettings(const std::filesystem::path& path);
  static std::filesystem::path defaultSettingsPath();
  // halvixd's factory: the backend of the current root's settings.
  static std::shared_ptr<VirtualInterfaceFactory> fromConfiguration();

  std::shared_ptr<VirtualInterface> create(const std::string& name, std::string* error = nullptr) override;

  VirtualInterfaceBackend backend() const { return backend_; }
  // True once the factory makes packet pipes (asked for, or fallen back to).
  bool usesPacketPipes() const { return backend_ == VirtualInterfaceBackend::packetPipe || fellBack_; }

 private:
  std::shared_ptr<VirtualInterface> createPipe(const std::string& name, std::string* error);

  const VirtualInterfaceBackend backend_;
  const std::string tunDevicePath_;
  const VirtualInterface::ChannelFault channelFault_;
  std::atomic<bool> fellBack_{false};
  std::atomic<bool> toldPipes_{false};
};

}  // namespace platform
