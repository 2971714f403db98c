#pragma once

#include <cstdint>
#include <optional>

#include "platform/error/HVXError.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::requests {

// The codes of a refused account set-up, domain HVXAccountRegistrationErrorDomain.
inline constexpr int64_t kHVXAccountSetupErrorNoServiceName = 101;
inline constexpr int64_t kHVXAccountSetupErrorNoLoginID = 102;
inline constexpr int64_t kHVXAccountSetupErrorNotEntitled = 103;
inline constexpr int64_t kHVXAccountSetupErrorNoService = 104;
inline constexpr int64_t kHVXAccountSetupErrorInvalidAccountType = 105;
inline constexpr int64_t kHVXAccountSetupErrorAdHocService = 106;

// The error a finished set-up answers from the account's information: none without
// registration information, without an error-code entry or with code -1; else the code with
// the registration information's alert information as user information.
std::optional<HVXError> accountSetupError(const hvx::ValueDictionary& accountInfo);

}  // namespace hvx::requests
