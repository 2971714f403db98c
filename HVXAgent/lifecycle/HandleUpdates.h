#pragma once

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"

namespace hvx::lifecycle {

// What keeps an active account in step with the server: a new push token makes it register
// again, a reload-bag push reloads the named server bags, and the handles query (one at a time
// per account) brings aliases, vetted aliases and alias states in line with the server's
// validated handles, offering new ones to the user. Main queue.
class HandleUpdates final : public HandleOperations {
 public:
  explicit HandleUpdates(const RegistrationParts& parts) : parts_(parts) {}

  void handlerPushTokenChanged(const Account& account, const std::optional<hvx::Data>& pushToken) override;
  void handlerReloadBag(const Account& account, const std::optional<std::string>& service) override;
  void updateHandles(const Account& account, bool allowPasswordPrompt) override;

  // The handles answer for the query sent with these snapshots of the aliases and vetted
  // aliases. Runs only while `record` is still the account's record.
  void handlesAnswer(const Account& account, const std::shared_ptr<HVXVexloRegistration>& record, bool succeeded,
                     const hvx::Value& result, const std::vector<std::string>& currentAliases,
                     const std::vector<std::string>& currentVettedAliases);

 private:
  const RegistrationParts& parts_;
};

}  // namespace hvx::lifecycle
