#pragma once

#include <memory>
#include <optional>

#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::core {

// The reply to one request of the ID-status query endpoint, sent at most once: a fresh status
// query may be answered by its completion (which may be called more than once), or by its
// clean-up when the status query queue drops it. The connection is held weakly: a peer that
// went away gets nothing. Main queue.
class PendingQueryReply {
 public:
  PendingQueryReply(std::weak_ptr<platform::IpcConnection> connection, platform::IpcMessage reply)
      : connection_(std::move(connection)), reply_(std::move(reply)) {}

  // True until send() has run.
  bool isPending() const { return reply_.has_value(); }
  // The body still to be sent. Requires isPending().
  hvx::ValueDictionary& body() { return reply_->body(); }

  // Sends the reply and forgets it. Success: true. False when it was sent already, or the
  // connection has gone or refused it.
  bool send();

  // Set once the query has started; its clean-up then leaves the reply to the query.
  bool started() const { return started_; }
  void markStarted() { started_ = true; }

 private:
  std::weak_ptr<platform::IpcConnection> connection_;
  std::optional<platform::IpcMessage> reply_;
  bool started_ = false;
};

}  // namespace hvx::core
