/*
 * Three call events share one path: each entry point passes its own name and arguments to a
 * helper, which submits them to the shared registration sink.
 */
#include "platform/metrics/PXQMTCall.h"

#include <memory>
#include <utility>
#include <vector>

#include "platform/metrics/PXQMTRegistrationSink.h"

namespace {

hvx::Value pxqmtCallFlag(bool value) { return hvx::Value(int64_t{value ? 1 : 0}); }

void pxqmtCallSubmit(const char* function, int64_t first, bool isInitiator, bool isVideo, bool last) {
  std::shared_ptr<PXQMTRegistrationSink> sink = PXQMTRegistrationSink::sharedInstance();
  // Without a sink the event is dropped silently.
  if (!sink) return;
  // The values are positional, with flags sent as integers: 5, true, false, true becomes 5, 1, 0,
  // 1.
  sink->submit({function, {hvx::Value(first), pxqmtCallFlag(isInitiator), pxqmtCallFlag(isVideo), pxqmtCallFlag(last)}});
}

}  // namespace

void PXQMTLogCallAcceptReceived(int64_t first, bool isInitiator, bool isVideo, bool extra) {
  pxqmtCallSubmit("PXQMTLogCallAcceptReceived", first, isInitiator, isVideo, extra);
}

void PXQMTLogCallRelayInitiateReceived(int64_t first, bool isInitiator, bool isVideo, bool isSystemLocked) {
  pxqmtCallSubmit("PXQMTLogCallRelayInitiateReceived", first, isInitiator, isVideo, isSystemLocked);
}

void PXQMTLogCallRelayUpdatedReceived(int64_t first, bool isInitiator, bool isVideo, bool extra) {
  pxqmtCallSubmit("PXQMTLogCallRelayUpdatedReceived", first, isInitiator, isVideo, extra);
}
