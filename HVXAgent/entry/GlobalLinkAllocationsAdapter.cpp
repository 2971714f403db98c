/*
 * Passes each request's arguments unchanged to the shared relay allocator, looked up anew per
 * call, so the adapter holds no state.
 */
#include "HVXAgent/entry/GlobalLinkAllocationsAdapter.h"

#include <memory>

#include "HVXAgent/relay/api/HVXTrexaAllocator.h"

namespace hvx::entry {

std::optional<std::string> GlobalLinkAllocationsAdapter::getAdditionalAllocationForAddressSelfAddressRelaySessionID(
    const std::string& sessionID, uint32_t selfAddress, const std::optional<std::string>& relaySessionID) {
  std::shared_ptr<HVXTrexaAllocator> allocator = HVXTrexaAllocator::sharedInstance();
  // Without an allocator the caller gets an empty answer, not a null dereference.
  if (!allocator) return std::nullopt;
  return allocator->getAdditionalAllocationForAddressSelfAddressRelaySessionID(sessionID, selfAddress, relaySessionID);
}

}  // namespace hvx::entry
