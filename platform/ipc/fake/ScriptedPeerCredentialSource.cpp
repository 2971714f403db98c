/*
 * Answers each credential request from a queue, then from a fallback, with one mutex over the
 * queue, the fallback and the hook.
 */
#include "platform/ipc/fake/ScriptedPeerCredentialSource.h"

namespace platform {

void ScriptedPeerCredentialSource::enqueue(AuditToken token) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(std::move(token));
}

void ScriptedPeerCredentialSource::setFallback(std::optional<AuditToken> token) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(token);
}

size_t ScriptedPeerCredentialSource::queuedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size();
}

void ScriptedPeerCredentialSource::setBeforeIdentifying(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  beforeIdentifying_ = std::move(hook);
}

std::optional<AuditToken> ScriptedPeerCredentialSource::credentialsForSocket(int) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = beforeIdentifying_;
  }
  // Runs a copy with the mutex free, so the hook may call enqueue() on this object; an identity it
  // queues can be handed out by this same call.
  if (hook) hook();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queued_.empty()) {
    AuditToken token = std::move(queued_.front());
    queued_.pop_front();
    return token;
  }
  // Copied rather than moved, so the fallback also serves later calls.
  return fallback_;
}

}  // namespace platform
