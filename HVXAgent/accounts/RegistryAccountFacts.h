#pragma once

#include <memory>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/device/PXDeviceSupport.h"

namespace hvx::accounts {

// The device information the registry's change lines carry; empty without device support.
inline std::string deviceInformationString() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device ? device->deviceInformationString() : std::string();
}

// The identifier of the account's service; empty when it has none.
inline std::string serviceIdentifierOf(const std::shared_ptr<HVXDAccount>& account) {
  std::shared_ptr<HVXDService> service = account->service();
  return service ? service->identifier() : std::string();
}

}  // namespace hvx::accounts
