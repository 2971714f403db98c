/*
 * Builds the registration state and the off-Wi-Fi entitlement from the device facts in use at each
 * call.
 */
#include "platform/device/PXEntitlementSupport.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/instances/Instances.h"

std::shared_ptr<PXEntitlementSupport> PXEntitlementSupport::sharedInstance() {
  return hvx::Instances::sharedInstance<PXEntitlementSupport>();
}

PXEntitlementSupport::PXEntitlementSupport(std::shared_ptr<platform::DeviceFactsStore> store)
    : store_(std::move(store)) {}

hvx::ValueDictionary PXEntitlementSupport::registrationState() const {
  // Both entries come from this one snapshot, so the flag and the number belong to the same load
  // of the facts.
  const std::shared_ptr<const platform::DeviceFacts> facts = store_->snapshot();
  hvx::ValueDictionary state;
  state.set(std::string(PXCTRegistrationStatusCanRegisterKey),
            hvx::Value(int64_t{facts->flag(platform::DeviceFlag::registrationStateCanRegister) ? 1 : 0}));
  // Without a number the key is left out, not set to an empty value, so readers must be ready for
  // its absence.
  if (const std::optional<std::string>& number = facts->text(platform::DeviceText::telephoneNumber)) {
    state.set(std::string(PXCTRegistrationStatusPhoneNumberKey), hvx::Value(*number));
  }
  return state;
}

bool PXEntitlementSupport::pelluxNonWiFiEntitled() const {
  return store_->snapshot()->flag(platform::DeviceFlag::pelluxNonWiFiEntitled);
}
