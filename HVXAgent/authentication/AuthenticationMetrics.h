#pragma once

#include <cstdint>
#include <optional>

#include "platform/error/HVXError.h"
#include "platform/metrics/PXQMTRegistration.h"

namespace hvx::authentication {

// What the center's metrics report of one outcome: the connection type, the mapped response
// code and registration error, and the delivery error's code in the slot of its domain.
PXQMTRegistrationOutcome metricOutcome(bool success, int64_t responseCode, int64_t registrationError,
                                       const std::optional<HVXError>& deliveryError);

}  // namespace hvx::authentication
