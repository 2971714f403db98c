#pragma once

#include <cstdint>
#include <string>

class HVXDAccount;

namespace hvx::lifecycle {

// An alias's validation status: 3 when the account's vetted aliases hold it or it is the
// sentinel alias (ignoring case); else the status stored with the first alias entry of that very
// alias (an entry without an alias counts as absent); 0 for an empty alias or one without an
// entry. Main queue.
int64_t _validationStatusForAlias(const ::HVXDAccount& account, const std::string& alias);

}  // namespace hvx::lifecycle
