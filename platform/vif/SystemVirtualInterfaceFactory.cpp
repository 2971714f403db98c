/*
 * Chooses between kernel TUN devices and user-space pipes for each requested interface. The
 * backend is fixed at construction, usually from a property list, and create() then either goes
 * straight to a pipe or tries a TUN device first. Under the automatic backend, a failure that
 * rules TUN devices out sets an atomic flag, and later requests skip the attempt. Both paths pass
 * on the same channel fault and report failure as a null pointer with a reason string.
 */
#include "platform/vif/SystemVirtualInterfaceFactory.h"

#include <cerrno>
#include <optional>

#include "platform/files/PropertyListFile.h"
#include "platform/log/QLLog.h"
#include "platform/paths/RootDirectory.h"
#include "platform/vif/PacketPipeVirtualInterface.h"
#include "platform/vif/TunVirtualInterface.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kVirtualInterfaceFactoryLog = OSLogHandleForTransportCategory("VirtualInterface");

// The refusals that say the process cannot make TUN devices at all, whatever it asks.
bool cannotMakeTunDevices(int error) {
  // Errors outside this set concern the single request: EBUSY for a name in use leaves the next
  // request free to try a TUN device again.
  return error == EPERM || error == EACCES || error == ENOENT || error == ENODEV || error == ENXIO;
}

}  // namespace

SystemVirtualInterfaceFactory::SystemVirtualInterfaceFactory(VirtualInterfaceBackend backend,
                                                             std::string tunDevicePath,
                                                             VirtualInterface::ChannelFault channelFault)
    : backend_(backend), tunDevicePath_(std::move(tunDevicePath)), channelFault_(channelFault) {}

std::filesystem::path SystemVirtualInterfaceFactory::defaultSettingsPath() {
  return RootDirectory::conf() / kSettingsFileName;
}

VirtualInterfaceBackend SystemVirtualInterfaceFactory::backendFromSettings(const std::filesystem::path& path) {
  PropertyListFile::Result file = PropertyListFile::read(path);
  if (file.status == PropertyListFile::Status::refused) {
    QLWarn(kVirtualInterfaceFactoryLog, "%s refused: %s; virtual interfaces are TUN devices where possible",
           path.string(), file.reason);
    return VirtualInterfaceBackend::automatic;
  }
  // No warning here or for an absent key: having no setting is an ordinary state, unlike a refused
  // file or a value of the wrong type.
  if (file.status == PropertyListFile::Status::missing) return VirtualInterfaceBackend::automatic;
  const hvx::Value* value = file.dictionary.find(kPacketPipeKey);
  if (!value) return VirtualInterfaceBackend::automatic;
  const std::optional<bool> pipe = value->as<bool>();
  if (!pipe) {
    QLWarn(kVirtualInterfaceFactoryLog, "%s: \"%s\" is not a boolean; virtual interfaces are TUN devices where possible",
           path.string(), kPacketPipeKey);
    return VirtualInterfaceBackend::automatic;
  }
  // False means automatic, not tun, so a settings file cannot ask for TUN devices without the
  // fallback; only a direct constructor call can.
  return *pipe ? VirtualInterfaceBackend::packetPipe : VirtualInterfaceBackend::automatic;
}

std::shared_ptr<VirtualInterfaceFactory> SystemVirtualInterfaceFactory::fromConfiguration() {
  return std::make_shared<SystemVirtualInterfaceFactory>(backendFromSettings(defaultSettingsPath()));
}

std::shared_ptr<VirtualInterface> SystemVirtualInterfaceFactory::create(const std::string& name, std::string* error) {
  if (backend_ == VirtualInterfaceBackend::packetPipe) {
    // exchange() returns the previous value, so only the first caller logs, even when several
    // threads arrive together.
    if (!toldPipes_.exchange(true)) {
      QLLog(kVirtualInterfaceFactoryLog, "Virtual interfaces are user-space packet pipes, as the configuration asks");
    }
    return createPipe(name, error);
  }
  if (fellBack_) return createPipe(name, error);
  int code = 0;
  std::string reason;
  if (std::shared_ptr<TunVirtualInterface> tun = TunVirtualInterface::create(name, tunDevicePath_, &code, &reason, channelFault_)) {
    return tun;
  }
  // With the tun backend even EPERM falls through to the error return below, and no pipe is made.
  if (backend_ == VirtualInterfaceBackend::automatic && cannotMakeTunDevices(code)) {
    // Threads that passed the flag check together may each fail to make a TUN device. One of them
    // warns, and all of them still get a pipe.
    if (!fellBack_.exchange(true)) {
      QLWarn(kVirtualInterfaceFactoryLog, "Cannot make TUN devices (%s); virtual interfaces are user-space packet pipes",
             reason);
    }
    return createPipe(name, error);
  }
  if (error) *error = reason;
  return nullptr;
}

std::shared_ptr<VirtualInterface> SystemVirtualInterfaceFactory::createPipe(const std::string& name,
                                                                            std::string* error) {
  int code = 0;
  std::string reason;
  std::shared_ptr<PacketPipeVirtualInterface> pipe = PacketPipeVirtualInterface::create(name, &code, &reason, channelFault_);
  // `error` is written only on failure; after a success it keeps whatever the caller had in it.
  if (!pipe && error) *error = reason;
  return pipe;
}

}  // namespace platform
