#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// A snapshot, taken on the main queue in one go, of every account and service setting the
// off-main send path reads, plus the four fields its creator fills for one send request
// (listenerID, entitlements, shouldIncludeDefaultDevice, subService). Made by
// HVXDAccount::newSendMessageContext, completed by its creator and then handed on as
// `std::shared_ptr<const HVXDAccountSendMessageContext>`: from then on nobody writes it, so the
// priority queues and the main queue read it without a lock. Nothing in it follows later
// changes of the account or the service.
class HVXDAccountSendMessageContext {
 public:
  using Strings = std::vector<std::string>;

  // ---- the service ----
  const std::optional<std::string>& serviceIdentifier() const { return serviceIdentifier_; }
  void setServiceIdentifier(std::optional<std::string> value) { serviceIdentifier_ = std::move(value); }
  const std::optional<std::string>& servicePushTopic() const { return servicePushTopic_; }
  void setServicePushTopic(std::optional<std::string> value) { servicePushTopic_ = std::move(value); }
  const std::optional<Strings>& serviceCadenzIdentifiers() const { return serviceCadenzIdentifiers_; }
  void setServiceCadenzIdentifiers(std::optional<Strings> value) { serviceCadenzIdentifiers_ = std::move(value); }
  uint32_t serviceAdHocType() const { return serviceAdHocType_; }
  void setServiceAdHocType(uint32_t value) { serviceAdHocType_ = value; }
  bool serviceIsKSBased() const { return serviceIsKSBased_; }
  void setServiceIsKSBased(bool value) { serviceIsKSBased_ = value; }
  bool serviceWantsReflectedSend() const { return serviceWantsReflectedSend_; }
  void setServiceWantsReflectedSend(bool value) { serviceWantsReflectedSend_ = value; }
  bool serviceAllowProxyDelivery() const { return serviceAllowProxyDelivery_; }
  void setServiceAllowProxyDelivery(bool value) { serviceAllowProxyDelivery_ = value; }
  bool serviceAllowLocalDelivery() const { return serviceAllowLocalDelivery_; }
  void setServiceAllowLocalDelivery(bool value) { serviceAllowLocalDelivery_ = value; }
  bool serviceAllowNearloDelivery() const { return serviceAllowNearloDelivery_; }
  void setServiceAllowNearloDelivery(bool value) { serviceAllowNearloDelivery_ = value; }
  bool serviceUseQalmoCallerID() const { return serviceUseQalmoCallerID_; }
  void setServiceUseQalmoCallerID(bool value) { serviceUseQalmoCallerID_ = value; }
  bool silentlyFailMessagesOnSwitch() const { return silentlyFailMessagesOnSwitch_; }
  void setSilentlyFailMessagesOnSwitch(bool value) { silentlyFailMessagesOnSwitch_ = value; }
  bool shouldProtectTrafficUsingClassA() const { return shouldProtectTrafficUsingClassA_; }
  void setShouldProtectTrafficUsingClassA(bool value) { shouldProtectTrafficUsingClassA_ = value; }
  bool shouldAllowCloudDelivery() const { return shouldAllowCloudDelivery_; }
  void setShouldAllowCloudDelivery(bool value) { shouldAllowCloudDelivery_ = value; }

  // ---- the account ----
  // 0 phone number, 1 account-based, 2 local.
  int32_t accountType() const { return accountType_; }
  void setAccountType(int32_t value) { accountType_ = value; }
  const std::optional<std::string>& primaryRegistrationKSHandle() const { return primaryRegistrationKSHandle_; }
  void setPrimaryRegistrationKSHandle(std::optional<std::string> value) {
    primaryRegistrationKSHandle_ = std::move(value);
  }
  const std::optional<Strings>& primaryRegistrationURIs() const { return primaryRegistrationURIs_; }
  void setPrimaryRegistrationURIs(std::optional<Strings> value) { primaryRegistrationURIs_ = std::move(value); }
  bool isRegistrationActive() const { return isRegistrationActive_; }
  void setIsRegistrationActive(bool value) { isRegistrationActive_ = value; }
  // The account's other devices, the paired device merged in.
  const std::optional<hvx::Value::Array>& dependentRegistrations() const { return dependentRegistrations_; }
  void setDependentRegistrations(std::optional<hvx::Value::Array> value) { dependentRegistrations_ = std::move(value); }
  // The one record of the default paired device, despite the plural name; none without one.
  const std::optional<hvx::ValueDictionary>& defaultPairedDependentRegistrations() const {
    return defaultPairedDependentRegistrations_;
  }
  void setDefaultPairedDependentRegistrations(std::optional<hvx::ValueDictionary> value) {
    defaultPairedDependentRegistrations_ = std::move(value);
  }
  // The devices of the service's first enabled account-based account; none without one.
  const std::optional<hvx::Value::Array>& vexloIDPrimaryDependentRegistrations() const {
    return vexloIDPrimaryDependentRegistrations_;
  }
  void setVexloIDPrimaryDependentRegistrations(std::optional<hvx::Value::Array> value) {
    vexloIDPrimaryDependentRegistrations_ = std::move(value);
  }
  const Strings& aliasStrings() const { return aliasStrings_; }
  void setAliasStrings(Strings value) { aliasStrings_ = std::move(value); }
  const std::optional<std::string>& accountDescription() const { return accountDescription_; }
  void setAccountDescription(std::optional<std::string> value) { accountDescription_ = std::move(value); }
  // The caller ID.
  const std::optional<std::string>& accountDisplayName() const { return accountDisplayName_; }
  void setAccountDisplayName(std::optional<std::string> value) { accountDisplayName_ = std::move(value); }

  // ---- filled by the context's creator ----
  const std::optional<hvx::Value>& listenerID() const { return listenerID_; }
  void setListenerID(std::optional<hvx::Value> value) { listenerID_ = std::move(value); }
  const std::optional<hvx::ValueDictionary>& entitlements() const { return entitlements_; }
  void setEntitlements(std::optional<hvx::ValueDictionary> value) { entitlements_ = std::move(value); }
  // Whether the message is reflected to the default paired device.
  bool shouldIncludeDefaultDevice() const { return shouldIncludeDefaultDevice_; }
  void setShouldIncludeDefaultDevice(bool value) { shouldIncludeDefaultDevice_ = value; }

  // 0 class C, 1 class A, 2 class D.
  uint32_t dataProtectionClass() const { return dataProtectionClass_; }
  void setDataProtectionClass(uint32_t value) { dataProtectionClass_ = value; }
  // The sub-service's push topic when the send is addressed to one; none otherwise.
  const std::optional<std::string>& subService() const { return subService_; }
  void setSubService(std::optional<std::string> value) { subService_ = std::move(value); }

 private:
  std::optional<std::string> serviceIdentifier_;
  std::optional<std::string> servicePushTopic_;
  std::optional<Strings> serviceCadenzIdentifiers_;
  uint32_t serviceAdHocType_ = 0;
  bool serviceIsKSBased_ = false;
  bool serviceWantsReflectedSend_ = false;
  bool serviceAllowProxyDelivery_ = false;
  bool serviceAllowLocalDelivery_ = false;
  bool serviceAllowNearloDelivery_ = false;
  bool serviceUseQalmoCallerID_ = false;
  bool silentlyFailMessagesOnSwitch_ = false;
  bool shouldProtectTrafficUsingClassA_ = false;
  bool shouldAllowCloudDelivery_ = false;
  int32_t accountType_ = 0;
  std::optional<std::string> primaryRegistrationKSHandle_;
  std::optional<Strings> primaryRegistrationURIs_;
  bool isRegistrationActive_ = false;
  std::optional<hvx::Value::Array> dependentRegistrations_;
  std::optional<hvx::ValueDictionary> defaultPairedDependentRegistrations_;
  std::optional<hvx::Value::Array> vexloIDPrimaryDependentRegistrations_;
  Strings aliasStrings_;
  std::optional<std::string> accountDescription_;
  std::optional<std::string> accountDisplayName_;
  std::optional<hvx::Value> listenerID_;
  std::optional<hvx::ValueDictionary> entitlements_;
  bool shouldIncludeDefaultDevice_ = false;
  uint32_t dataProtectionClass_ = 0;
  std::optional<std::string> subService_;
};
