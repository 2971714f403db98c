#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "HVXAgent/regcontroller/api/RegistrationPushCommands.h"

namespace hvx::regcontroller {

// The registration pushes the directory server sends: 32 re-register, 90 reload the bag, 64
// e-mail confirmed, 66 profile handles updated, 34 devices updated (its token base64 text or
// bytes). Each reads its fields from the push and calls one operation on every listener of the
// handler's snapshot. Keeps no state.
class RegistrationPushCommandTable final : public RegistrationPushCommands {
 public:
  std::set<int64_t> commands() const override;
  bool handlePushForHandler(const hvx::ValueDictionary& push,
                            const std::shared_ptr<HVXRegistrationPushHandler>& handler) const override;
};

// Installs the table as the registration pushes' commands (hvx::Instances).
void installRegistrationPushCommands();

}  // namespace hvx::regcontroller
