#pragma once

#include <optional>

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"
#include "platform/value/Value.h"

namespace hvx::lifecycle {

// After a successful check of a Vexlo ID account: asks the account alert center to tell the user
// that the identity is now used on each device of `devices` that `previous` did not hold (the
// same push token under the same registration service type), one alert per handle of the
// device, this device (the record's own push token) skipped. Nothing for other account types;
// only logged when `previous` is none (the first check only stores the list). Main queue.
void alertForNewDevices(const Account& account, const HVXVexloRegistration& record,
                        const std::optional<hvx::Value::Array>& previous, const hvx::Value::Array& devices);

}  // namespace hvx::lifecycle
