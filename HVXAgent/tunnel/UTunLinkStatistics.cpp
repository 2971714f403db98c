// The links' statistics as the delivery statistics report them: the link manager's dictionary,
// read on the transport thread where the manager lives.
#include "HVXAgent/tunnel/UTunController.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

constexpr hvx::LogHandle kUTunLinkStatisticsLog = OSLogHandleForTransportCategory("UTun");

}  // namespace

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
  if (withoutManager) QLLog(kUTunLinkStatisticsLog, "copyLinkStatsDict failed due to invalid linkManager");
  return stats;
}

}  // namespace hvx::tunnel
