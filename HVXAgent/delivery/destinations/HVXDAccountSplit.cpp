#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/delivery/destinations/SelfTokenFilter.h"

// Interfaces first; the rules follow.

void HVXDAccount::_splitDestinationsIntoLocalDestinationsRemoteDestinationsExtraInformation(
    const std::vector<std::string>& destinations, LocalDestinationMap* localDestinations,
    std::vector<std::string>* remoteDestinations, const std::optional<hvx::ValueDictionary>&) const {
  if (localDestinations) localDestinations->clear();
  if (remoteDestinations) *remoteDestinations = destinations;
}

void HVXDAccount::_splitDestinationsIntoLocalDestinationsRemoteDestinationsThreadContext(
    const std::vector<std::string>& destinations, LocalDestinationMap* localDestinations,
    std::vector<std::string>* remoteDestinations, const std::shared_ptr<const HVXDAccountSendMessageContext>&) {
  if (localDestinations) localDestinations->clear();
  if (remoteDestinations) *remoteDestinations = destinations;
}

namespace hvx::delivery {

std::optional<std::string> selfTokenFilteredDestination(const HVXDAccount&, const std::string& destination) {
  return destination;
}
std::optional<std::string> selfTokenFilteredDestination(const std::shared_ptr<const HVXDAccountSendMessageContext>&,
                                                        const std::string& destination) {
  return destination;
}
std::vector<std::string> selfTokenFilteredDestinations(const HVXDAccount&,
                                                       const std::vector<std::string>& destinations) {
  return destinations;
}
std::vector<std::string> selfTokenFilteredDestinations(const std::shared_ptr<const HVXDAccountSendMessageContext>&,
                                                       const std::vector<std::string>& destinations) {
  return destinations;
}

}  // namespace hvx::delivery
