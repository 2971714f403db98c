#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace platform {

// 16 bytes that name a nexus provider, instance, agent, client or process, or serve as a
// channel's binding key.
using NexusUUID = std::array<uint8_t, 16>;

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hexadecimal.
std::string nexusUUIDString(const NexusUUID& uuid);

// A random version-4 UUID from the cryptographic random source (keys and instance names must
// not be guessable); all zero when the source fails. Any thread.
NexusUUID randomNexusUUID();

}  // namespace platform
