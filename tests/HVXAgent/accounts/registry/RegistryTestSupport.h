#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/core/HVXDService.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"

namespace hvx::registry_test {

// A service definition with the given identifier and push topic; a legacy identifier and an ad
// hoc type when given.
inline std::shared_ptr<HVXDService> makeService(const std::string& identifier, const std::string& pushTopic,
                                                std::optional<std::string> legacyIdentifier = std::nullopt,
                                                std::optional<int64_t> adHocType = std::nullopt) {
  ValueDictionary properties;
  properties.set(std::string(HVXServicePropertyIdentifier), Value(identifier));
  properties.set(std::string(HVXServicePropertyPushTopic), Value(pushTopic));
  if (legacyIdentifier) properties.set(std::string(HVXServicePropertyLegacyIdentifier), Value(*legacyIdentifier));
  if (adHocType) properties.set(std::string(HVXServicePropertyAdHocServiceType), Value(*adHocType));
  return hvx::core::HVXDService::initWithServiceDictionary(properties);
}

// Restores a stored account as the account record does: refuses an empty unique ID, a missing
// service and an account type that is absent or not 0, 1 or 2. The account keeps the stored
// dictionary as its account info, so what the registry saves is what it loaded.
inline std::shared_ptr<::HVXDAccount> restoreAccount(const ValueDictionary& accountInfo,
                                                     const std::shared_ptr<HVXDService>& service,
                                                     const std::string& uniqueID) {
  std::optional<int64_t> type = Value(accountInfo).get<int64_t>(kHVXServiceDefaultsAccountTypeKey);
  if (uniqueID.empty() || !service || !type || *type < 0 || *type > 2) return nullptr;
  auto account = std::make_shared<testing::FakeAccount>();
  account->uniqueIDValue = uniqueID;
  account->serviceValue = service;
  account->accountTypeValue = *type;
  account->loginIDValue = Value(accountInfo).get<std::string>(kHVXServiceDefaultsLoginAsKey);
  account->accountInfoValue = accountInfo;
  return account;
}

// An account info of that type and login.
inline ValueDictionary accountInfo(int64_t type, const std::string& login) {
  ValueDictionary info;
  info.set(std::string(kHVXServiceDefaultsAccountTypeKey), Value(type));
  info.set(std::string(kHVXServiceDefaultsLoginAsKey), Value(login));
  return info;
}

}  // namespace hvx::registry_test
