#pragma once

#include <memory>
#include <string>
#include <utility>

#include "HVXAgent/neighbours/api/InertCompletion.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "platform/runtime/Queue.h"

namespace hvx::regcontroller {

// Stands in for the device registration center: sends nothing and refuses to queue (so a
// record waits where it is), drops listeners without calling them. A hard deregistration and a
// validated e-mail query and a credential validation still complete, the query and the
// validation as failed with result 1.
class InertVexloHVXRegistrationCenter final : public ::HVXVexloHVXRegistrationCenter {
 public:
  void logState() override { logNotYetAvailable("HVXVexloHVXRegistrationCenter", "logState"); }
  void sendHardDeregisterCompletionBlock(UniqueFunction<void()> completion) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "sendHardDeregisterCompletionBlock");
    completeOnMainOnce(std::move(completion));
  }
  void addListener(const std::shared_ptr<HVXVexloHVXRegistrationCenterListener>&) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "addListener");
  }
  void removeListener(const HVXVexloHVXRegistrationCenterListener*) override {}
  bool authenticateRegistration(const Registration&) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "authenticateRegistration");
    return false;
  }
  bool sendRegistration(const Registration&) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "sendRegistration");
    return false;
  }
  bool sendDeregistration(const Registration&) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "sendDeregistration");
    return false;
  }
  void cancelActionsForRegistrationInfo(const Registration&) override {}
  void cancelRegisterActionsForRegistrationInfo(const Registration&) override {}
  bool isRegistering(const Registration&) override { return false; }
  std::optional<std::vector<Registration>> activeRegistrations() const override { return std::nullopt; }
  std::optional<hvx::Date> dateLastRegistered() const override { return std::nullopt; }
  std::shared_ptr<HVXGetDependentRegistrationsCenter> gdrCenter() const override { return nullptr; }
  bool sendRequest(const std::shared_ptr<HVXBaseMessage>&) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "sendRequest");
    return false;
  }
  bool queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(
      const Registration& registration, bool, ValidatedEmailsCompletion completion) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "queryValidatedEmailsForRegistration");
    completeOnMainOnce(std::move(completion), registration, int64_t{1}, false, hvx::Value());
    return false;
  }
  // Never sent: the completion runs once, later on the main queue, with no message and result 1.
  void sendValidateCredentialWithDeliveryCompletionBlock(const Registration&, HVXMessageCompletion completion) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "sendValidateCredential");
    if (!completion) return;
    platform::Queue::main().async([completion = std::move(completion)] {
      completion(nullptr, std::nullopt, int64_t{1}, std::nullopt);
    });
  }
  void reportSpamWithMessagesSelfURIRegistration(const hvx::Value::Array&, const std::string&,
                                                 const Registration&) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "reportSpamWithMessages");
  }
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampSelfURIRegistration(const std::string&,
                                                                                 const std::string&,
                                                                                 const hvx::Value&,
                                                                                 const std::string&,
                                                                                 const Registration&) override {
    logNotYetAvailable("HVXVexloHVXRegistrationCenter", "reportQalmoUnknownSender");
  }
};

}  // namespace hvx::regcontroller
