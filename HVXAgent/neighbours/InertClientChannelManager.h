#pragma once

#include "HVXAgent/pairing/api/HVXClientChannelManager.h"

namespace hvx {

// Stands in for the client-channel manager: opens no channels. It lives here, not under
// pairing/, until the pairing library that will replace it exists.
class InertClientChannelManager final : public ::HVXClientChannelManager {};

}  // namespace hvx
