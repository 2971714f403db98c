#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/UniqueFd.h"
#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/PeerCredentialSource.h"
#include "platform/runtime/Queue.h"
#include "platform/unixsocket/DirectorySocketAddress.h"
#include "platform/unixsocket/SocketFile.h"

namespace platform {

class ReadSource;

// A named endpoint: a listening Unix stream socket at run/<hash>.sock of the current root.
// Connections are accepted on the transport thread, and each is identified there at once: a
// peer whose uid (SO_PEERCRED) is neither this process's effective uid nor 0 is closed, the
// others get their identity from the PeerCredentialSource and become an IpcConnection on the
// listener's queue whose events go to the peer handler. Every later read of such a connection
// must come from the process that connected (IpcConnection's sender binding).
class IpcListener : public std::enable_shared_from_this<IpcListener> {
 public:
  using ErrorHandler = std::function<void(const std::string& reason)>;

  // Binds the endpoint's socket (a stale socket file left by a dead process is replaced; one a
  // live listener answers on is not). Nothing is accepted before resume(). Null with a reason
  // when run/ is missing, the name is taken or the socket cannot be made. `onInvalid` runs once
  // on `queue` when the listener ends: cancelled, or accepting failed for good. Any thread.
  static std::shared_ptr<IpcListener> create(std::string_view name, Queue queue,
                                             IpcConnection::EventHandler peerHandler, ErrorHandler onInvalid,
                                             std::shared_ptr<PeerCredentialSource> credentials = nullptr,
                                             std::string* error = nullptr);
  // Takes over a listening socket another process bound to the endpoint and handed down (a
  // service launcher's): it must be a listening Unix stream socket. It is made non-blocking and
  // close-on-exec; its socket file stays the launcher's and is left alone at the end. Null with
  // a reason for anything else. Any thread.
  static std::shared_ptr<IpcListener> adopt(hvx::UniqueFd socket, std::string_view name, Queue queue,
                                            IpcConnection::EventHandler peerHandler, ErrorHandler onInvalid,
                                            std::shared_ptr<PeerCredentialSource> credentials = nullptr,
                                            std::string* error = nullptr);
  ~IpcListener();

  // Starts accepting. Idempotent. Any thread.
  void resume();

  // Stops accepting, removes the socket file (when it is still ours), cancels every peer
  // connection it accepted that is still open, and runs onInvalid on the queue. Idempotent.
  // Any thread.
  void cancel();

  // Tests: while held, nothing is accepted; new connections wait in the backlog, unidentified,
  // until the hold ends. Any thread.
  void setAcceptsHeld(bool held);

  const std::string& name() const { return name_; }
  // Open peer connections. Any thread.
  size_t peerCount() const;

 private:
  IpcListener(std::string name, Queue queue, IpcConnection::EventHandler peerHandler, ErrorHandler onInvalid,
              std::shared_ptr<PeerCredentialSource> credentials);

  void onAcceptable();                       // the transport thread
  void accepted(hvx::UniqueFd socket);       // the transport thread
  void updateAcceptingLocked();
  void finish(std::string reason);  // on the queue

  const std::string name_;
  const Queue queue_;
  const IpcConnection::EventHandler peerHandler_;
  const std::shared_ptr<PeerCredentialSource> credentials_;
  ErrorHandler onInvalid_;

  mutable std::mutex mutex_;
  hvx::UniqueFd socket_;
  std::optional<DirectorySocketAddress> address_;
  std::optional<SocketFile> socketFile_;  // the file bound, removed at the end while still ours
  std::unique_ptr<ReadSource> source_;
  bool resumed_ = false;
  bool ended_ = false;
  bool pausedForDescriptors_ = false;
  bool held_ = false;
  uint64_t nextPeer_ = 1;
  std::map<uint64_t, std::weak_ptr<IpcConnection>> peers_;
  std::shared_ptr<IpcListener> self_;  // while resumed and not ended
};

}  // namespace platform
