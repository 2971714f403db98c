/*
 * Gives up the stored reply before trying the connection, so a failed send is not retried.
 */
#include "HVXAgent/core/query/PendingQueryReply.h"

#include <utility>

namespace hvx::core {

bool PendingQueryReply::send() {
  if (!reply_) return false;
  platform::IpcMessage reply = std::move(*reply_);
  reply_.reset();
  std::shared_ptr<platform::IpcConnection> connection = connection_.lock();
  return connection && connection->sendReply(std::move(reply));
}

}  // namespace hvx::core
