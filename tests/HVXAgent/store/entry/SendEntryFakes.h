#pragma once

// What the client send entry reads around it, for its tests and its fuzz target: one service,
// an addressed account with a Local account beside it, and a send side whose snapshots carry
// the service and the account.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"

namespace send_fakes {

// One service, found by its push topic.
class OneService final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  OneService(std::string identifier, std::string topic) : identifier_(std::move(identifier)), topic_(std::move(topic)) {
    setService();
  }
  ServicePointer serviceWithIdentifier(std::optional<std::string_view>) const override { return service; }
  ServicePointer serviceWithName(std::optional<std::string_view>) const override { return service; }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override {
    return topic && *topic == topic_ ? service : nullptr;
  }
  std::vector<ServicePointer> allServices() const override { return {service}; }
  std::vector<std::string> allServicesStrings() const override { return {topic_}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {service}; }
  // The service anew with these properties beside its identifier and topic.
  void setService(hvx::ValueDictionary extra = {}) {
    hvx::ValueDictionary properties{{std::string(HVXServicePropertyIdentifier), hvx::Value(identifier_)},
                                    {std::string(HVXServicePropertyPushTopic), hvx::Value(topic_)}};
    for (const auto& [key, value] : extra) properties.set(key, value);
    service = hvx::core::HVXDService::initWithServiceDictionary(properties);
  }
  ServicePointer service;

 private:
  std::string identifier_;
  std::string topic_;
};

// The addressed account and the service's first enabled Local account.
class MainAndLocalAccounts final : public hvx::testing::StubAccountController {
 public:
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& id) const override {
    for (const auto& account : {main, local}) {
      if (account && account->uniqueID() == id) return account;
    }
    return nullptr;
  }
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>&,
                                                        int64_t type) const override {
    return type == 2 ? local : nullptr;
  }
  std::shared_ptr<hvx::testing::FakeAccount> main;
  std::shared_ptr<hvx::testing::FakeAccount> local;
};

// Snapshots carry the service, the account's type and its ID (as its description), class D.
class SnapshotSendSide final : public hvx::accounts::testing::QuietAccountSendSide {
 public:
  SnapshotSendSide(std::string identifier, std::string topic)
      : identifier_(std::move(identifier)), topic_(std::move(topic)) {}
  void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend) override {}
  std::shared_ptr<HVXDAccountSendMessageContext> newSendMessageContext(const ::HVXDAccount& account) override {
    auto context = std::make_shared<HVXDAccountSendMessageContext>();
    context->setServiceIdentifier(identifier_);
    context->setServicePushTopic(topic_);
    context->setServiceAdHocType(adHocType);
    context->setSilentlyFailMessagesOnSwitch(silentlyFail);
    context->setAccountType(static_cast<int32_t>(account.accountType()));
    context->setAccountDescription(account.uniqueID());
    context->setDataProtectionClass(2);
    return context;
  }
  bool shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(const ::HVXDAccount&,
                                                                  const std::optional<std::string>&) override {
    return false;
  }
  uint32_t adHocType = 0;
  bool silentlyFail = false;

 private:
  std::string identifier_;
  std::string topic_;
};

}  // namespace send_fakes
