#pragma once

#include <memory>
#include <string_view>

class HVXDAccount;

namespace hvx::lifecycle {

// How a registration request treats an ad hoc account: refuses it, lets it through, or hands
// the request to its primary account.
enum class AdHocRule { refuse, pass, forward };

// What the checks decided.
enum class CheckOutcome { proceed, refused, forwarded };

// The checks of a registration request, in this order: the registration is active; for
// AdHocRule::refuse, not ad hoc; not Local; for AdHocRule::forward, an ad hoc account is
// forwarded (" => Forwarding to Primary: %@", and *primary receives the primary account; an ad
// hoc account without one is refused). A failed check logs its warning with the unique ID and
// `operation`, the request's full name. A null account is refused silently. Main queue.
CheckOutcome checkRegistrationRequest(const std::shared_ptr<::HVXDAccount>& account, std::string_view operation,
                                      AdHocRule rule, std::shared_ptr<::HVXDAccount>* primary = nullptr);

// The device has not been unlocked since it started (false without a system monitor).
bool deviceIsUnderFirstLock();

}  // namespace hvx::lifecycle
