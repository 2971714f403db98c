#pragma once

#include <memory>
#include <string_view>

#include "platform/device/DeviceFactsStore.h"
#include "platform/value/ValueDictionary.h"

// The keys of PXEntitlementSupport::registrationState (values: docs/formats.md).
inline constexpr std::string_view PXCTRegistrationStatusCanRegisterKey = "PXCTRegistrationStatusCanRegisterKey";
inline constexpr std::string_view PXCTRegistrationStatusPhoneNumberKey = "PXCTRegistrationStatusPhoneNumberKey";

// What the carrier entitles the device to, from the device facts (conf/device.plist): the
// telephony registration state and whether Pellux may run off Wi-Fi. A change of the
// registration state is posted as PXCTRegistrationStatusChangedNotification by the facts'
// reload. Every read answers the facts in use at the moment of the call; any thread.
class PXEntitlementSupport {
 public:
  // The process's instance (through hvx::Instances), over DeviceFactsStore::shared(). Any thread.
  static std::shared_ptr<PXEntitlementSupport> sharedInstance();

  explicit PXEntitlementSupport(std::shared_ptr<platform::DeviceFactsStore> store);

  // {PXCTRegistrationStatusCanRegisterKey: 1 or 0 (registrationStateCanRegister),
  //  PXCTRegistrationStatusPhoneNumberKey: the telephone number, only when there is one}.
  hvx::ValueDictionary registrationState() const;
  // Pellux may use a cellular network (pelluxNonWiFiEntitled).
  bool pelluxNonWiFiEntitled() const;

 private:
  std::shared_ptr<platform::DeviceFactsStore> store_;
};
