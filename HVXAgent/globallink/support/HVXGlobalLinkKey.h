#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/value/Data.h"

// The one place that makes a global link's control-message key from a device identifier.
// Without shared key material: the identifier's 16 UUID bytes (the form peers have always
// used; the caller warns once that it is a key anyone knowing the identifier has). With key
// material both paired devices hold: HKDF-SHA256 over it, no salt, the identifier's text as
// info, 16 bytes. None for an identifier that is not a UUID, or when HKDF fails. Any thread.
std::optional<hvx::Data> HVXGlobalLinkKeyForDeviceIdentifier(const std::string& deviceIdentifier,
                                                             std::span<const uint8_t> sharedKeyMaterial = {});
