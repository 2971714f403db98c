#include "platform/vif/VirtualInterface.h"

namespace platform {

const char* virtualInterfaceKindName(VirtualInterfaceKind kind) {
  return kind == VirtualInterfaceKind::tun ? "tun" : "packet pipe";
}

}  // namespace platform
