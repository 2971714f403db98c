// The transport thread's real-time holds: counted, the first and the last logged.
#include <atomic>

#include "platform/runtime/RuntimeDiagnostics.h"
#include "platform/runtime/TransportThread.h"

namespace {

std::atomic<int> gTransportThreadRealTimeHolds{0};

}  // namespace

void HVXTransportThreadAssertRealTimeMode(bool enable) {
  if (enable) {
    // fetch_add returns the count before the addition, so 0 marks the first hold.
    if (gTransportThreadRealTimeHolds.fetch_add(1) == 0) {
      platform::runtimeDiagnostic("transport thread: real-time mode asserted");
    }
    return;
  }
  int holds = gTransportThreadRealTimeHolds.load();
  // A failed exchange reloads `holds`, so the zero check is repeated on the fresh count and the
  // total cannot go negative.
  while (holds > 0 && !gTransportThreadRealTimeHolds.compare_exchange_weak(holds, holds - 1)) {
  }
  // `holds` is the count before the decrement: 1 means none remain.
  if (holds == 1) platform::runtimeDiagnostic("transport thread: real-time mode released");
}

int HVXTransportThreadRealTimeModeHolds() { return gTransportThreadRealTimeHolds.load(); }
