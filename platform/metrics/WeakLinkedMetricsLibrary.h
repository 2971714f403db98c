#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "platform/metrics/MetricsLibrary.h"
#include "platform/weaklink/QLWeakLinkedClass.h"

namespace platform {

// The metrics library as an optional component, found by name at run time: a process that has
// it registers one of these under kMetricsConnectionClassName of kMetricsLibraryName in its
// WeakLinkRegistry (halvixd does at start, with LoggingMetricsLibrary), and the metrics object
// looks it up there. A process without the registration has no metrics library. Any thread.
class WeakLinkedMetricsLibrary final : public QLWeakLinkedClass {
 public:
  static constexpr std::string_view kMetricsLibraryName = "Signalyx";
  static constexpr std::string_view kMetricsConnectionClassName = "QMTServerConnection";

  explicit WeakLinkedMetricsLibrary(std::shared_ptr<MetricsLibrary> library) : library_(std::move(library)) {}

  const std::shared_ptr<MetricsLibrary>& library() const { return library_; }

 private:
  std::shared_ptr<MetricsLibrary> library_;
};

}  // namespace platform
