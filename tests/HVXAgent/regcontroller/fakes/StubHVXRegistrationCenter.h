#pragma once

#include <memory>
#include <string>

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
  void queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(const Registration&, bool,
                                                                             ValidatedEmailsCompletion) override {}
  void reportSpamWithMessagesSelfURIRegistration(const hvx::Value::Array&, const std::string&,
                                                 const Registration&) override {}
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampSelfURIRegistration(const std::string&,
                                                                                 const std::string&,
                                                                                 const hvx::Value&,
                                                                                 const std::string&,
                                                                                 const Registration&) override {}
};

}  // namespace hvx::testing
