// The links' statistics as the delivery statistics report them: the link manager's dictionary,
// read on the transport thread where the manager lives.
#include "HVXAgent/tunnel/UTunController.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {

hvx::ValueDictionary UTunController::copyLinkStatsDict() {
  hvx::ValueDictionary stats;
  bool withoutManager = false;
  HVXTransportThreadAddSyncBlock([this, &stats, &withoutManager](bool cancelled) {
    if (cancelled) return;
    if (!linkManager_) {
      withoutManager = true;
      return;
    }
    stats = linkManager_->copyLinkStatsDict();
  });
  // The api's answer without a manager: empty, with its log line.
  if (withoutManager) return ::HVXUTunController::copyLinkStatsDict();
  return stats;
}

}  // namespace hvx::tunnel
