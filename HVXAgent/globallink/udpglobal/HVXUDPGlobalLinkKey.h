#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/value/Data.h"

namespace hvx::globallink {

// The 16-byte MESSAGE-INTEGRITY key of a device's peer-to-peer UDP global link, made by the
// global link's one key function: HKDF-SHA256 over key material both paired devices hold, the
// CBUUID as info. Without that material, the CBUUID's 16 UUID bytes, a key anyone who knows the
// identifier has (the link warns about it). A CBUUID that is not a UUID string: the
// first 16 bytes of HKDF-SHA256 over the material, or of SHA-256 over the CBUUID's text
// without it, so that both ends still derive the same key. Any thread.
hvx::Data udpGlobalLinkKeyData(const std::string& cbuuid, std::span<const uint8_t> sharedKeyMaterial);

}  // namespace hvx::globallink
