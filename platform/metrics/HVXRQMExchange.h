#pragma once

#include <memory>

#include "platform/instances/SharedInstance.h"
#include "platform/metrics/HVXRQMMetricContainer.h"

// The foundation library's radio-manager exchange: it takes the daemon's traffic figures for the
// default paired device and gives them to the radio manager, which weighs links by them.
// The instance comes from the instance table (hvx::Instances): halvixd installs
// platform::LoggingRQMExchange, tests platform::RecordingRQMExchange.
class HVXRQMExchange : public hvx::SharedInstance<HVXRQMExchange> {
 public:
  virtual ~HVXRQMExchange() = default;

  // Takes the record before returning (the caller may change or drop its copy afterwards).
  // Nothing is answered and nothing fails. Any thread; runs on the caller's thread.
  virtual void submitMetric(const HVXRQMMetricContainer& metric) = 0;
};
