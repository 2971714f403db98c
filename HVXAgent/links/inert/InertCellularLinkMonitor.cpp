/*
 * Keeps a list of weak delegate references behind one mutex and turns down the telephony requests
 * with a log line each. Adding or removing a non-null delegate also prunes the expired entries
 * under the same lock, so dead references do not pile up and no separate sweep is needed. The
 * request methods take no lock, touch no shared state and leave their arguments unread.
 */
#include "HVXAgent/links/inert/InertCellularLinkMonitor.h"

#include <algorithm>

#include "platform/log/QLLog.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kInertCellularLog = OSLogHandleForTransportCategory("GL");

}  // namespace

void InertCellularLinkMonitor::addCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& delegate) {
  if (!delegate) return;
  std::lock_guard lock(mutex_);
  std::erase_if(delegates_, [](const auto& held) { return held.expired(); });
  // Delegates are compared by identity, so adding the same one twice leaves a single entry and one
  // removal is enough to drop it.
  bool present = std::any_of(delegates_.begin(), delegates_.end(),
                             [&](const auto& held) { return held.lock() == delegate; });
  if (present) return;
  delegates_.push_back(delegate);
  QLLog(kInertCellularLog, "add cellularLinkDelegate %p.", static_cast<const void*>(delegate.get()));
}

void InertCellularLinkMonitor::removeCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& delegate) {
  if (!delegate) return;
  std::lock_guard lock(mutex_);
  QLLog(kInertCellularLog, "remove cellularLinkDelegate %p.", static_cast<const void*>(delegate.get()));
  // Removing a delegate that was never added still clears the expired entries and is logged like
  // any other removal.
  std::erase_if(delegates_, [&](const auto& held) { return held.expired() || held.lock() == delegate; });
}

bool InertCellularLinkMonitor::setPacketNotificationFilterRemoteUniqueTag(const sockaddr*, const sockaddr*, uint32_t) {
  QLLog(kInertCellularLog, "cannot set packet notification filter without a telephony connection.");
  return false;
}

bool InertCellularLinkMonitor::dropIPPacketsLocalAddressRemoteAddressIsRelay(const std::vector<hvx::ValueDictionary>&,
                                                                             const sockaddr*, const sockaddr*, bool) {
  QLLog(kInertCellularLog, "cannot drop IP packets without a telephony connection.");
  return false;
}

void InertCellularLinkMonitor::updateProtocolQualityOfServiceLocalAddress(bool, const sockaddr*) {
  QLLog(kInertCellularLog, "cannot update protocol QoS without a telephony connection.");
}

// The three out pointers are not written, so the caller's variables keep what they held before the
// call.
void InertCellularLinkMonitor::currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t*, int32_t*, int32_t*) {
  QLLog(kInertCellularLog, "cannot get cellular signal strength without a telephony connection.");
}

size_t InertCellularLinkMonitor::delegateCount() const {
  std::lock_guard lock(mutex_);
  // The list size would be too high here, since an entry outlives its delegate until the next add
  // or remove: with two added and one since destroyed, the list holds 2 and the result is 1.
  return static_cast<size_t>(std::count_if(delegates_.begin(), delegates_.end(),
                                           [](const auto& held) { return !held.expired(); }));
}

}  // namespace hvx::links
