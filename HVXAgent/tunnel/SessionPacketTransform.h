#pragma once

#include <memory>

#include "HVXAgent/tunnel/api/HVXSessionPacketTransforms.h"

namespace hvx::tunnel {

// The sessions' transform maker over the tunnel's counter-mode packet transform.
std::shared_ptr<HVXSessionPacketTransforms> makeSessionPacketTransforms();

}  // namespace hvx::tunnel
