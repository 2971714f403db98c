#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"

namespace hvx::testing {

// A device registration center that sends and queues nothing: the base of the tests' own
// centers, which override what their test looks at.
class StubHVXRegistrationCenter : public ::HVXVexloHVXRegistrationCenter {
 public:
  void logState() override {}
  void sendHardDeregisterCompletionBlock(hvx::UniqueFunction<void()> completion) override {
    if (completion) completion();
  }
  void addListener(const std::shared_ptr<HVXVexloHVXRegistrationCenterListener>&) override {}
  void removeListener(const HVXVexloHVXRegistrationCenterListener*) override {}
  bool authenticateRegistration(const Registration&) override { return false; }
  bool sendRegistration(const Registration&) override { return false; }
  bool sendDeregistration(const Registration&) override { return false; }
  void cancelActionsForRegistrationInfo(const Registration&) override {}
  void cancelRegisterActionsForRegistrationInfo(const Registration&) override {}
  bool isRegistering(const Registration&) override { return false; }
  std::optional<std::vector<Registration>> activeRegistrations() const override { return std::nullopt; }
  std::optional<hvx::Date> dateLastRegistered() const override { return std::nullopt; }
  std::shared_ptr<HVXGetDependentRegistrationsCenter> gdrCenter() const override { return nullptr; }
  bool sendRequest(const std::shared_ptr<HVXBaseMessage>&) override { return false; }
  bool queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(const Registration&, bool,
                                                                             ValidatedEmailsCompletion) override {
    return false;
  }
  void sendValidateCredentialWithDeliveryCompletionBlock(const Registration&, HVXMessageCompletion) override {}
  void reportSpamWithMessagesSelfURIRegistration(const hvx::Value::Array&, const std::string&,
                                                 const Registration&) override {}
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampSelfURIRegistration(const std::string&,
                                                                                 const std::string&,
                                                                                 const hvx::Value&,
                                                                                 const std::string&,
                                                                                 const Registration&) override {}
};

}  // namespace hvx::testing
