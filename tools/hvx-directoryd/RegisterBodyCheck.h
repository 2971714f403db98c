#pragma once

#include <optional>
#include <string>

#include "platform/value/Value.h"

namespace hvx::directoryd {

// The shape of a register body beyond its services and users: each service's capabilities
// element, each user's client data and the device's private device data (docs/formats.md,
// "Directory server"). The reason the body is refused, or none when it passes.
std::optional<std::string> registerBodyProblem(const hvx::Value& body);

}  // namespace hvx::directoryd
