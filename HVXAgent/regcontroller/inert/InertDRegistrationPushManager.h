#pragma once

#include "HVXAgent/regcontroller/api/HVXDRegistrationPushManager.h"

namespace hvx::regcontroller {

// Stands in for the registration push manager: handles no pushes.
class InertDRegistrationPushManager final : public ::HVXDRegistrationPushManager {};

}  // namespace hvx::regcontroller
