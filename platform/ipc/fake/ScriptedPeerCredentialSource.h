#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "platform/ipc/PeerCredentialSource.h"

namespace platform {

// A test double: every in-process client connects with the test's own SO_PEERCRED, so the
// test says who each one is. Identities are handed out to accepted connections in the order
// they were queued; with none queued, the fallback is used when set, else the peer is refused.
// Any thread.
class ScriptedPeerCredentialSource : public PeerCredentialSource {
 public:
  void enqueue(AuditToken token);
  void setFallback(std::optional<AuditToken> token);
  size_t queuedCount() const;
  // Called (on the accepting thread, without the lock) before each identity is handed out: a
  // test can act between the accept and the connection's creation.
  void setBeforeIdentifying(std::function<void()> hook);

  std::optional<AuditToken> credentialsForSocket(int fd) override;

 private:
  mutable std::mutex mutex_;
  std::deque<AuditToken> queued_;
  std::optional<AuditToken> fallback_;
  std::function<void()> beforeIdentifying_;
};

}  // namespace platform
