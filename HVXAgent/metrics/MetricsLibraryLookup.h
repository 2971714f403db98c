#pragma once

#include <memory>

#include "platform/metrics/MetricsLibrary.h"

namespace hvx::metrics {

// The metrics library this process has, looked up by class name through QLWeakLinkClass
// (platform::WeakLinkedMetricsLibrary). Null when none is registered, or when the registration
// is of another kind: the metrics object then drops every metric. Any thread.
std::shared_ptr<platform::MetricsLibrary> weakLinkedMetricsLibrary();

}  // namespace hvx::metrics
