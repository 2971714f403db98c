#include "HVXAgent/entry/UTunOTRNegotiationAdapter.h"

#include <memory>

#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"

namespace hvx::entry {

void UTunOTRNegotiationAdapter::suspendSessionNegotiationAskedByPairedDevice(const std::string& token) {
  if (std::shared_ptr<HVXOTRController> otr = HVXOTRController::sharedInstance()) {
    otr->suspendSessionNegotiationAskedByPairedDevice(token, true);
  }
}

void UTunOTRNegotiationAdapter::resumeSessionNegotiation() {
  if (std::shared_ptr<HVXOTRController> otr = HVXOTRController::sharedInstance()) otr->resumeSessionNegotiation();
}

void UTunOTRNegotiationAdapter::processNegotiationData(const std::vector<uint8_t>& data,
                                                       const std::string& deviceUniqueID,
                                                       const std::optional<std::string>& token,
                                                       uint32_t negotiationCount) {
  if (std::shared_ptr<HVXOTRController> otr = HVXOTRController::sharedInstance()) {
    otr->processNegotiationDataDeviceUniqueIDTokenNegotiationCount(data, deviceUniqueID, token, negotiationCount);
  }
}

}  // namespace hvx::entry
