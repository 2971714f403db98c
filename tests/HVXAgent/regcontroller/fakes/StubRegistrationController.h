/*
 * Answers the registration controller interface as if it held no records: registering and
 * unregistering report false, the support and call checks say no, and the list getters have
 * nothing to give. Tracking calls leave no trace, so a record passed to a start or add call does
 * not show up in the getters afterwards. The class has no fields; a derived controller adds the
 * state its test reads.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"

namespace hvx::testing {

// A registration controller that registers nothing, keeps no lists and drops its listeners:
// the base of the tests' own controllers, which override what their test looks at.
class StubRegistrationController : public ::HVXVexloRegistrationController {
 public:
  // The listener is not held, so a test cannot wait for a callback through this base.
  void addListener(const std::shared_ptr<HVXVexloRegistrationControllerListener>&) override {}
  void removeListener(const HVXVexloRegistrationControllerListener*) override {}
  // The server heartbeat's test controller overrides this to note the guid and answer true.
  bool registerInfo(const Registration&) override { return false; }
  bool unregisterInfo(const Registration&) override { return false; }
  void cancelActionsForRegistrationInfo(const Registration&) override {}
  void reportSpamWithMessagesToURIRegistration(const hvx::Value::Array&, const std::string&,
                                               const Registration&) override {}
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIRegistration(const std::string&, const std::string&,
                                                                               const hvx::Value&, const std::string&,
                                                                               const Registration&) override {}
  // This check and the two after it refuse every record, whatever its type or state.
  bool registrationSupportedForRegistration(const Registration&) override { return false; }
  bool validRegistrationStateToAcceptCallsForRegistration(const Registration&) override { return false; }
  bool validRegistrationStateToMakeCallsForRegistration(const Registration&) override { return false; }
  void startTrackingRegistration(const Registration&) override {}
  void stopTrackingRegistration(const Registration&) override {}
  void addAuthenticatedRegistration(const Registration&) override {}
  void removeAuthenticatedRegistration(const Registration&) override {}
  void startTrackingActiveRegistration(const Registration&) override {}
  void stopTrackingActiveRegistration(const Registration&) override {}
  // These three getters can tell "no list" from "an empty list" and give the former; the filtered
  // getters below return a plain list and so give an empty one.
  std::optional<RegistrationList> trackedRegistrations() const override { return std::nullopt; }
  std::optional<RegistrationList> authenticatedRegistrations() const override { return std::nullopt; }
  std::optional<RegistrationList> activeRegistrations() const override { return std::nullopt; }
  RegistrationList activeRegistrationsMatchingUserID(const std::string&) const override { return {}; }
  RegistrationList activeRegistrationsOfType(int64_t) const override { return {}; }
  RegistrationList activeRegistrationsToRegister() const override { return {}; }
};

}  // namespace hvx::testing
