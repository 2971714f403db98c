/*
 * Turns a raw state-change dictionary into a call on the main queue, made only for a suspended
 * process. The returned handler owns the callback and copies it into each posted task, because one
 * handler serves many changes and a task may outlive the handler's run.
 */
#include "HVXAgent/core/ApplicationStateHandler.h"

#include <optional>
#include <utility>

#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Value.h"

namespace hvx::core {

PLSApplicationStateMonitor::Handler makeApplicationStateHandler(
    std::function<void(pid_t pid, std::optional<uint64_t> startTime)> pidSuspended) {
  return [pidSuspended = std::move(pidSuspended)](const hvx::ValueDictionary& change) {
    const hvx::Value information(change);
    QLLog("Application state changed: %@", information.description());
    const std::optional<int64_t> pid = information.get<int64_t>(PLSApplicationStateProcessIDKey);
    const std::optional<int64_t> state = information.get<int64_t>(PLSApplicationStateKey);
    if (!pid || !state || *state != PLSApplicationStateSuspended) return;
    QLLog(" => Pid %d suspended!", *pid);
    if (!pidSuspended) return;
    std::optional<uint64_t> startTime;
    // A negative start time is passed on as absent; cast to unsigned, -1 would become
    // 18446744073709551615 and look like a real time.
    if (std::optional<int64_t> reported = information.get<int64_t>(PLSApplicationStateProcessStartTimeKey);
        reported && *reported >= 0) {
      startTime = static_cast<uint64_t>(*reported);
    }
    platform::Queue::main().async(
        [pidSuspended, pid = static_cast<pid_t>(*pid), startTime] { pidSuspended(pid, startTime); });
  };
}

}  // namespace hvx::core
