#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/metrics/QMTMetric.h"
#include "platform/metrics/QMTServerConnection.h"

namespace platform {

// The platform's metrics library as the daemon finds it at run time: its connection class and
// its record classes, each looked up by class name. A process without the library has no
// MetricsLibrary at all (null); one with the library may still lack a class, in which case the
// call for it gives null. Implementations are safe to call from any thread.
class MetricsLibrary {
 public:
  virtual ~MetricsLibrary() = default;

  // A connection for the component, made with the connection class's
  // initWithComponentId:andBlockOnConfiguration: (when blockOnConfiguration is true the call
  // returns once the service's configuration has been read). Null when the library has no
  // connection class.
  virtual std::shared_ptr<QMTServerConnection> connectionWithComponentIdAndBlockOnConfiguration(
      uint32_t componentId, bool blockOnConfiguration) = 0;

  // A new, empty record of the named record class; null when the library has no such class.
  virtual std::shared_ptr<QMTMetric> newMetricOfClass(std::string_view className) = 0;
};

}  // namespace platform
