#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"

namespace hvx::tunneldelivery {

// Stands in for the OTR session controller: no sessions to resume.
class InertOTRController final : public ::HVXOTRController {
 public:
  void resumeSessionNegotiation() override { logNotYetAvailable("HVXOTRController", "resumeSessionNegotiation"); }
};

}  // namespace hvx::tunneldelivery
