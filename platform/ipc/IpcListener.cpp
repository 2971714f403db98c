/*
 * Accepts clients on a Unix stream socket and turns each one that passes the identity checks into
 * an IpcConnection on the peers' queue. The socket is either bound by create() or handed to
 * adopt(); nothing is accepted until resume() watches it. onAcceptable() then takes waiting
 * clients on the transport thread, and accepted() checks, registers and starts each. mutex_ guards
 * the socket, the peer table and the flags that hold or pause accepting. finish() runs its work
 * once: it closes the socket, cancels the peers and reports the reason.
 */
#include "platform/ipc/IpcListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/ipc/IpcLog.h"
#include "platform/ipc/IpcSocketPath.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/ReadSource.h"
#include "platform/runtime/TransportThread.h"
#include "platform/unixsocket/SocketFile.h"
#include "platform/unixsocket/SocketPeer.h"

namespace platform {

namespace {

// Bounds one wake, so a flood of clients cannot keep the transport thread from its other sources;
// clients still waiting make the socket readable again.
constexpr int kAcceptsPerWake = 32;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr double kDescriptorShortagePauseSeconds = 0.1;

bool setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

// The order matters: bind, restrict the file to its owner, ask for credentials, and listen last,
// so no client can connect before the rest is in place.
std::shared_ptr<IpcListener> IpcListener::create(std::string_view name, Queue queue,
                                                 IpcConnection::EventHandler peerHandler, ErrorHandler onInvalid,
                                                 std::shared_ptr<PeerCredentialSource> credentials,
                                                 std::string* error) {
  if (name.empty()) {
    setError(error, "empty endpoint name");
    return nullptr;
  }
  if (!queue) {
    setError(error, "no queue");
    return nullptr;
  }
  if (!credentials) credentials = PeerCredentialSource::current();
  if (!credentials) {
    setError(error, "no peer-credential source installed");
    return nullptr;
  }
  std::shared_ptr<IpcListener> listener(new IpcListener(std::string(name), std::move(queue), std::move(peerHandler),
                                                        std::move(onInvalid), std::move(credentials)));
  // Kept in the listener, not in a local, because cancel(), finish() and the destructor need the
  // address again to remove the socket file.
  listener->address_.emplace(IpcSocketPath::addressForEndpoint(name));
  const DirectorySocketAddress& address = *listener->address_;
  if (!address.valid()) {
    setError(error, address.error());
    return nullptr;
  }
  hvx::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) {
    setError(error, std::string("socket: ") + std::strerror(errno));
    return nullptr;
  }
  // An answer from the existing socket means a live listener, which is left alone. In the two
  // failure cases the message is built from errno at once, before another call can change it.
  switch (SocketFile::bindReplacingStale(socket.get(), address)) {
    case SocketFile::BindResult::bound:
      break;
    case SocketFile::BindResult::answered:
      setError(error, "endpoint " + std::string(name) + " already has a listener");
      return nullptr;
    case SocketFile::BindResult::bindFailed:
      setError(error, std::string("bind: ") + std::strerror(errno));
      return nullptr;
    case SocketFile::BindResult::replaceFailed:
      setError(error, std::string("cannot replace a stale socket: ") + std::strerror(errno));
      return nullptr;
  }
  listener->socketFile_ = SocketFile::at(address);
  ::fchmodat(address.directoryFd(), address.name().c_str(), 0600, 0);
  // Accepted sockets inherit SO_PASSCRED at accept. Set only on the accepted socket, bytes a
  // client sends between the accept and that setsockopt would arrive without credentials, and the
  // sender check would close a well-behaved connection.
  const int passCredentials = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) != 0) {
    // The text is taken before unlinkat can overwrite errno. The file must be removed by hand
    // here, because socket_ is not set yet and the destructor skips its own removal without it.
    setError(error, std::string("setsockopt(SO_PASSCRED): ") + std::strerror(errno));
    ::unlinkat(address.directoryFd(), address.name().c_str(), 0);
    return nullptr;
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    setError(error, std::string("listen: ") + std::strerror(errno));
    ::unlinkat(address.directoryFd(), address.name().c_str(), 0);
    return nullptr;
  }
  listener->socket_ = std::move(socket);
  return listener;
}

// Sets neither address_ nor socketFile_, so this listener never removes the socket's file: the
// name belongs to whoever bound it.
std::shared_ptr<IpcListener> IpcListener::adopt(hvx::UniqueFd socket, std::string_view name, Queue queue,
                                                IpcConnection::EventHandler peerHandler, ErrorHandler onInvalid,
                                                std::shared_ptr<PeerCredentialSource> credentials,
                                                std::string* error) {
  if (name.empty() || !queue || !socket) {
    setError(error, "no endpoint name, queue or socket");
    return nullptr;
  }
  if (!credentials) credentials = PeerCredentialSource::current();
  if (!credentials) {
    setError(error, "no peer-credential source installed");
    return nullptr;
  }
  int domain = 0;
  int type = 0;
  int accepting = 0;
  socklen_t size = sizeof(int);
  // Asks the kernel what the descriptor is instead of relying on the caller. A connected stream
  // socket passes the first two questions but has SO_ACCEPTCONN 0 and is refused.
  const bool known = ::getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
                     ::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
                     ::getsockopt(socket.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0;
  if (!known || domain != AF_UNIX || type != SOCK_STREAM || !accepting) {
    setError(error, "the descriptor handed down is not a listening Unix stream socket");
    return nullptr;
  }
  const int flags = ::fcntl(socket.get(), F_GETFL);
  const int passCredentials = 1;
  // Non-blocking mode is needed because onAcceptable() accepts until EAGAIN with the mutex held; a
  // blocking accept would stall there and hold up cancel(). The existing status flags are read
  // first and kept.
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) != 0) {
    setError(error, std::string("cannot set up the socket handed down: ") + std::strerror(errno));
    return nullptr;
  }
  std::shared_ptr<IpcListener> listener(new IpcListener(std::string(name), std::move(queue), std::move(peerHandler),
                                                        std::move(onInvalid), std::move(credentials)));
  listener->socket_ = std::move(socket);
  return listener;
}

IpcListener::IpcListener(std::string name, Queue queue, IpcConnection::EventHandler peerHandler,
                         ErrorHandler onInvalid, std::shared_ptr<PeerCredentialSource> credentials)
    : name_(std::move(name)),
      queue_(std::move(queue)),
      peerHandler_(std::move(peerHandler)),
      credentials_(std::move(credentials)),
      onInvalid_(std::move(onInvalid)) {}

// Matters for a listener that was never resumed, since a resumed one holds itself through self_
// until finish(), which empties socket_.
IpcListener::~IpcListener() {
  if (source_) source_->cancel();
  if (socket_ && socketFile_) socketFile_->removeIfStillAt(*address_);
}

void IpcListener::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (resumed_ || ended_) return;
  resumed_ = true;
  std::weak_ptr<IpcListener> weak = weak_from_this();
  std::string error;
  // Accepting and identifying happen on the transport thread, whatever keeps the peers' queue
  // busy: the peer is read while it is still the process that connected.
  source_ = ReadSource::create(
      socket_.get(), transportQueue(),
      [weak] {
        if (auto self = weak.lock()) self->onAcceptable();
      },
      nullptr, &error);
  // Keeps the listener alive while it accepts, even if the caller drops its reference; finish()
  // gives this up.
  self_ = shared_from_this();
  if (!source_) {
    std::shared_ptr<IpcListener> self = self_;
    // Posted, not called: mutex_ is held here and finish() locks it again, which would deadlock.
    queue_.async([self, error] { self->finish("cannot watch the listening socket: " + error); });
    return;
  }
  // Applies a hold that was set before there was a source to tell.
  updateAcceptingLocked();
}

void IpcListener::setAcceptsHeld(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = held;
  updateAcceptingLocked();
}

// Called with mutex_ held after either flag changes. Reading needs both to be clear: if accepts
// are held during a shortage pause, the end of the pause leaves reading off until the hold is
// lifted too.
void IpcListener::updateAcceptingLocked() {
  if (!ended_ && source_) source_->setReading(!held_ && !pausedForDescriptors_);
}

void IpcListener::cancel() {
  {
    // The name goes at once: the process may end before the queue runs the rest.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_ && socket_ && socketFile_) socketFile_->removeIfStillAt(*address_);
    // With this gone, finish() and the destructor do not try the removal again, by which time a
    // new listener may have taken the name.
    socketFile_.reset();
  }
  std::shared_ptr<IpcListener> self = shared_from_this();
  queue_.async([self] { self->finish("cancelled"); });
}

// Ends its loop when no client is waiting, accepting is held, the listener has ended, or the bound
// on rounds is reached.
void IpcListener::onAcceptable() {
  for (int round = 0; round < kAcceptsPerWake; ++round) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_ || !socket_) return;
      if (held_) return;
      // Accepting under the mutex keeps finish() from closing the socket between the check and the
      // call, when the number could already belong to another descriptor.
      fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd >= 0) {
      // Outside the lock, because accepted() takes the mutex itself to register the peer.
      accepted(hvx::UniqueFd(fd));
      continue;
    }
    switch (errno) {
      // These concern an interrupted call or one client that went away, not the listening socket,
      // so the loop goes on; each still uses up a round.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EAGAIN:
        return;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // Level-triggered: without a pause the queue would spin on the waiting connection.
        QLWarn(kIpcLog, "IPC: listener %s cannot accept now (%s), pausing", name_, std::strerror(errno));
        std::lock_guard<std::mutex> lock(mutex_);
        pausedForDescriptors_ = true;
        updateAcceptingLocked();
        std::weak_ptr<IpcListener> weak = weak_from_this();
        // The weak reference lets a listener go during the pause. If it ended meanwhile,
        // updateAcceptingLocked() sees ended_ and leaves the cancelled source alone.
        transportQueue().after(kDescriptorShortagePauseSeconds, [weak] {
          auto self = weak.lock();
          if (!self) return;
          std::lock_guard<std::mutex> relock(self->mutex_);
          self->pausedForDescriptors_ = false;
          self->updateAcceptingLocked();
        });
        return;
      }
      default:
        finish(std::string("accept failed: ") + std::strerror(errno));
        return;
    }
  }
}

// Runs the checks from the kernel's record to the credential source, and each refusal closes the
// socket by dropping it. The connection is then registered, observed and resumed in that order.
void IpcListener::accepted(hvx::UniqueFd socket) {
  // The kernel's record of who connected: the uid it checks, the pid every read must come from.
  std::optional<SocketPeer> connector = SocketPeer::of(socket.get());
  // A pid of 0 or less names no single process, so the later check that every read comes from the
  // connecting process would have nothing to compare with.
  if (!connector || connector->pid <= 0) {
    QLWarn(kIpcLog, "IPC: %s refused a connection whose peer cannot be identified", name_);
    return;
  }
  if (!connector->isSameUserOrRoot()) {
    QLWarn(kIpcLog, "IPC: %s refused pid %d: uid %u is neither ours nor 0", name_, connector->pid, connector->uid);
    return;
  }
  std::optional<AuditToken> peer = credentials_->credentialsForSocket(socket.get());
  if (!peer) {
    QLWarn(kIpcLog, "IPC: %s refused a connection whose peer cannot be identified", name_);
    return;
  }
  std::shared_ptr<IpcConnection> connection =
      IpcConnection::create(std::move(socket), queue_, *peer, peerHandler_, connector->pid);
  if (!connection) return;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the same lock that adds the peer. Either finish() came first and this client is
    // dropped, or the peer is in the table and finish() cancels it.
    if (ended_) return;  // cancelled meanwhile: the connection closes unused
    id = nextPeer_++;
    peers_.emplace(id, connection);
  }
  std::weak_ptr<IpcListener> weak = weak_from_this();
  // Added before resume(), so a connection that ends at once still leaves the table. The weak
  // reference keeps a peer from prolonging the listener's life.
  connection->addCloseObserver([weak, id] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->peers_.erase(id);
  });
  connection->resume();
}

// The first caller sets ended_ and does the work; a cancel() that follows a failure finds it set
// and returns. State is taken out under the mutex and acted on after it is released.
void IpcListener::finish(std::string reason) {
  std::vector<std::shared_ptr<IpcConnection>> peers;
  ErrorHandler onInvalid;
  std::shared_ptr<IpcListener> keep = shared_from_this();
  std::shared_ptr<IpcListener> ownReference;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    ended_ = true;
    if (source_) source_->cancel();
    if (socket_ && socketFile_) socketFile_->removeIfStillAt(*address_);
    socket_.reset();
    for (auto& entry : peers_) {
      // The table holds weak references, so a peer already destroyed is skipped; those still alive
      // are held strongly until they have been cancelled.
      if (auto peer = entry.second.lock()) peers.push_back(std::move(peer));
    }
    peers_.clear();
    onInvalid = std::move(onInvalid_);
    onInvalid_ = nullptr;
    // Moved out so that dropping the listener's own reference cannot destroy it while its mutex is
    // locked.
    ownReference = std::move(self_);
  }
  // Each peer closes later on its queue, so onInvalid may run before the peers' own invalid
  // events.
  for (auto& peer : peers) peer->cancel();
  if (onInvalid) onInvalid(reason);
}

// Counts a connection from its registration until its close observer runs, so one that is still
// ending is included. After finish() the count is 0, even if peers are still closing.
size_t IpcListener::peerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_.size();
}

}  // namespace platform
