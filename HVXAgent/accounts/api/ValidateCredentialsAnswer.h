#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/UniqueFunction.h"

namespace hvx::accounts {

// The directory server's answer to an account's credential check: its message, the user ID, a
// status (0 is success) and an origin (the re-register action the server asks for next). All
// none when no answer came.
struct ValidateCredentialsAnswer {
  std::optional<std::string> message;
  std::optional<std::string> userID;
  std::optional<int64_t> status;
  std::optional<int64_t> origin;
};

// Called once on the main queue with the answer.
using ValidateCredentialsCompletion = hvx::UniqueFunction<void(const ValidateCredentialsAnswer&)>;

}  // namespace hvx::accounts
