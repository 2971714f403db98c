/*
 * Maps a numeric priority to one of three serial queues and runs blocks there, either handed off
 * or with the caller waiting. The constructor fixes each queue together with its context key, and
 * entryForPriority is the single place where a priority becomes such a pair. Both the thread check
 * and the waiting form ask currentContextValueForKey, so they agree on what counts as already
 * being on the right queue.
 */
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"

#include <cstring>
#include <string>

#include "platform/log/Backtrace.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"

namespace hvx::encryption {
namespace {

constexpr hvx::LogHandle kWarningLog = OSLogHandleForHVXCategory("Warning");

// Allocated once and never deleted, so the line stays usable for logging while static objects are
// destroyed at exit.
const std::string& asteriskLine() {
  static const std::string* line = new std::string(109, '*');
  return *line;
}

}  // namespace

std::shared_ptr<HVXEncryptionController> HVXEncryptionController::create() {
  std::shared_ptr<HVXEncryptionController> controller(new HVXEncryptionController());
  // Registration takes a weak pointer to the controller, which exists only once a shared_ptr owns
  // it, so this step cannot move into the constructor.
  controller->registerPeerCallbacks();
  return controller;
}

HVXEncryptionController::HVXEncryptionController()
    : syncQueue_{platform::Queue::serial("_HVXEncryptionQueueSync", platform::QualityOfService::Utility,
                                         "HVXEncSync"),
                 "_MessageEncryptionContextSync"},
      defaultQueue_{platform::Queue::serial("_HVXEncryptionQueueDefault", platform::QualityOfService::Default,
                                            "HVXEncDefault"),
                    "_MessageEncryptionContextDefault"},
      urgentQueue_{platform::Queue::serial("_HVXEncryptionQueueUrgent", platform::QualityOfService::UserInitiated,
                                           "HVXEncUrgent"),
                   "_MessageEncryptionContextUrgent"} {}

const HVXEncryptionController::PriorityQueue& HVXEncryptionController::entryForPriority(int64_t priority) const {
  if (priority == 100) return syncQueue_;
  if (priority == 300) return urgentQueue_;
  return defaultQueue_;
}

platform::Queue HVXEncryptionController::_queueForPriority(int64_t priority) const {
  return entryForPriority(priority).queue;
}

const char* HVXEncryptionController::_specificForPriority(int64_t priority) const {
  return entryForPriority(priority).contextKey;
}

std::optional<int> HVXEncryptionController::currentContextValueForKey(const char* key) const {
  for (const PriorityQueue* entry : {&syncQueue_, &defaultQueue_, &urgentQueue_}) {
    // Both conditions must hold: a known key asked for from another queue still yields nullopt.
    // Keys are compared by text, not by address.
    if (std::strcmp(entry->contextKey, key) == 0 && entry->queue.isCurrent()) return 1;
  }
  return std::nullopt;
}

void HVXEncryptionController::checkThreadPriority(int64_t priority) {
  // A mismatch is only logged, with a backtrace; the caller then carries on.
  if (currentContextValueForKey(_specificForPriority(priority))) return;
  QLWarn(kWarningLog, "%@", asteriskLine());
  QLWarn(kWarningLog,
         "********************** Access to encryption on the wrong thread, please file this asap "
         "**********************");
  QLWarn(kWarningLog, "%@", asteriskLine());
  QLLogBacktrace(kWarningLog);
  QLWarn(kWarningLog, "%@", asteriskLine());
}

void HVXEncryptionController::performBlockPriority(Block block, int64_t priority) {
  if (!block) return;
  platform::Queue queue = _queueForPriority(priority);
  if (!queue) {
    QLWarn(kWarningLog, "Missing queue for encryption priority, not running");
    // Returning here destroys the block unrun together with its captures; a RequestAnswer held
    // only there then reports the failure.
    return;
  }
  queue.async(std::move(block));
}

void HVXEncryptionController::performBlockWaitUntilDonePriority(Block block, bool waitUntilDone, int64_t priority) {
  if (!waitUntilDone) {
    performBlockPriority(std::move(block), priority);
    return;
  }
  if (!block) return;
  platform::Queue queue = _queueForPriority(priority);
  if (!queue) {
    QLWarn(kWarningLog, "Missing queue for encryption priority, not running");
    return;
  }
  // A caller already serving this priority runs the work itself: waiting on its own queue
  // would never return.
  if (currentContextValueForKey(_specificForPriority(priority))) {
    block();
    return;
  }
  // Returns only after the block has run, which lets callers capture their locals by reference.
  queue.sync(std::move(block));
}

}  // namespace hvx::encryption
