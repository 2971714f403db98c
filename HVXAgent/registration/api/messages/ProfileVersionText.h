#pragma once

#include <optional>
#include <string>

#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/messages/PXProfileVersionNumber.h"

namespace hvx::registration_messages {

// PXProfileVersionNumber as decimal text; none while it is not available.
inline std::optional<std::string> profileVersionText() {
  const std::optional<int64_t> version = PXProfileVersionNumber();
  if (!version) return std::nullopt;
  return std::to_string(*version);
}

// HVXIDProtocolVersionNumber as decimal text.
inline std::string idProtocolVersionText() { return std::to_string(HVXIDProtocolVersionNumber()); }

}  // namespace hvx::registration_messages
