#pragma once

namespace hvx::relay {

// Installs the relay allocator as the program's HVXTrexaAllocator, in place of the inert one.
void installRelayAllocatorFactory();

}  // namespace hvx::relay
