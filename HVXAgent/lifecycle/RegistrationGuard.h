#pragma once

#include <memory>
#include <string_view>

class HVXDAccount;
class HVXVexloRegistration;

namespace hvx::lifecycle {

// The checks every registration operation of an account begins with, in this order: its
// registration is active, it is not an ad hoc account, it is not a Local account. The first that
// fails logs its warning ("Registration is not active on account %@, ignoring...", "Ad hoc
// account %@, can't call %s, ignoring...", "Local account %@, can't call %s, ignoring...", with
// the unique ID and `operation`, the operation's full name) and the answer is false. A null
// account is refused silently. Main queue.
bool passesRegistrationGuard(const std::shared_ptr<::HVXDAccount>& account, std::string_view operation);

// The callback guard: first the record handed in must be the account's own record (the same
// object; otherwise false without a word, the report is another account's), then the checks
// above.
bool passesRegistrationCallbackGuard(const std::shared_ptr<::HVXDAccount>& account,
                                     const std::shared_ptr<HVXVexloRegistration>& registration,
                                     std::string_view operation);

}  // namespace hvx::lifecycle
