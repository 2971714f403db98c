#pragma once

#include <memory>
#include <string>

#include "platform/vif/VirtualInterface.h"

namespace platform {

// Makes the virtual interfaces of the process (the tunnel's one per paired device, the client
// channels' one). halvixd installs SystemVirtualInterfaceFactory in hvx::Instances; tests install
// FakeVirtualInterfaceFactory or a system one of a chosen backend.
class VirtualInterfaceFactory {
 public:
  virtual ~VirtualInterfaceFactory() = default;

  // A new interface named `name` (empty: one the backend chooses), down, with its backend's
  // default MTU and no address. Null with the reason in `error`. Any thread.
  virtual std::shared_ptr<VirtualInterface> create(const std::string& name, std::string* error = nullptr) = 0;
};

}  // namespace platform
