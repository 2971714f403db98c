#include "platform/ipc/IpcListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/ipc/IpcLog.h"
#include "platform/ipc/IpcSocketPath.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/ReadSource.h"

namespace platform {

namespace {

constexpr int kAcceptsPerWake = 32;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr double kDescriptorShortagePauseSeconds = 0.1;

bool setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// True when a listener answers at the address: connecting succeeds or waits for a backlog.
bool someoneListens(const sockaddr_un& address, socklen_t length) {
  hvx::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return true;  // cannot tell: do not remove anything
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace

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
  std::shared_ptr<IpcListener> listener(new IpcListener(std::string(name), std::move(queue), std::move(peerHandler),
                                                        std::move(onInvalid), std::move(credentials)));
  listener->runDirectory_ = IpcSocketPath::openRunDirectory(error);
  if (!listener->runDirectory_) return nullptr;
  listener->fileName_ = IpcSocketPath::fileNameForEndpoint(name);
  socklen_t length = 0;
  std::optional<sockaddr_un> address =
      IpcSocketPath::addressThrough(listener->runDirectory_.get(), listener->fileName_, &length);
  if (!address) {
    setError(error, "socket address too long");
    return nullptr;
  }
  hvx::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) {
    setError(error, std::string("socket: ") + std::strerror(errno));
    return nullptr;
  }
  const sockaddr* raw = reinterpret_cast<const sockaddr*>(&*address);
  if (::bind(socket.get(), raw, length) != 0) {
    if (errno != EADDRINUSE) {
      setError(error, std::string("bind: ") + std::strerror(errno));
      return nullptr;
    }
    if (someoneListens(*address, length)) {
      setError(error, "endpoint " + std::string(name) + " already has a listener");
      return nullptr;
    }
    // A socket file left by a process that died: replace it, but never anything else.
    struct stat existing = {};
    if (::fstatat(listener->runDirectory_.get(), listener->fileName_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(existing.st_mode) ||
        ::unlinkat(listener->runDirectory_.get(), listener->fileName_.c_str(), 0) != 0 ||
        ::bind(socket.get(), raw, length) != 0) {
      setError(error, std::string("cannot replace a stale socket: ") + std::strerror(errno));
      return nullptr;
    }
  }
  struct stat bound = {};
  if (::fstatat(listener->runDirectory_.get(), listener->fileName_.c_str(), &bound, AT_SYMLINK_NOFOLLOW) == 0) {
    listener->boundDevice_ = bound.st_dev;
    listener->boundInode_ = bound.st_ino;
  }
  ::fchmodat(listener->runDirectory_.get(), listener->fileName_.c_str(), 0600, 0);
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    setError(error, std::string("listen: ") + std::strerror(errno));
    ::unlinkat(listener->runDirectory_.get(), listener->fileName_.c_str(), 0);
    return nullptr;
  }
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

IpcListener::~IpcListener() {
  if (source_) source_->cancel();
  if (socket_ && runDirectory_) {
    struct stat current = {};
    if (::fstatat(runDirectory_.get(), fileName_.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        current.st_dev == boundDevice_ && current.st_ino == boundInode_) {
      ::unlinkat(runDirectory_.get(), fileName_.c_str(), 0);
    }
  }
}

void IpcListener::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (resumed_ || ended_) return;
  resumed_ = true;
  std::weak_ptr<IpcListener> weak = weak_from_this();
  std::string error;
  source_ = ReadSource::create(
      socket_.get(), queue_,
      [weak] {
        if (auto self = weak.lock()) self->onAcceptable();
      },
      nullptr, &error);
  self_ = shared_from_this();
  if (!source_) {
    std::shared_ptr<IpcListener> self = self_;
    queue_.async([self, error] { self->finish("cannot watch the listening socket: " + error); });
  }
}

void IpcListener::cancel() {
  std::shared_ptr<IpcListener> self = shared_from_this();
  queue_.async([self] { self->finish("cancelled"); });
}

void IpcListener::onAcceptable() {
  for (int round = 0; round < kAcceptsPerWake; ++round) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_ || !socket_) return;
      fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd >= 0) {
      accepted(hvx::UniqueFd(fd));
      continue;
    }
    switch (errno) {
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
        if (source_) source_->setReading(false);
        std::weak_ptr<IpcListener> weak = weak_from_this();
        queue_.after(kDescriptorShortagePauseSeconds, [weak] {
          auto self = weak.lock();
          if (!self) return;
          std::lock_guard<std::mutex> relock(self->mutex_);
          if (!self->ended_ && self->source_) self->source_->setReading(true);
        });
        return;
      }
      default:
        finish(std::string("accept failed: ") + std::strerror(errno));
        return;
    }
  }
}

void IpcListener::accepted(hvx::UniqueFd socket) {
  std::optional<AuditToken> peer = credentials_->credentialsForSocket(socket.get());
  if (!peer) {
    QLWarn(kIpcLog, "IPC: %s refused a connection whose peer cannot be identified", name_);
    return;
  }
  std::shared_ptr<IpcConnection> connection = IpcConnection::create(std::move(socket), queue_, *peer, peerHandler_);
  if (!connection) return;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextPeer_++;
    peers_.emplace(id, connection);
  }
  std::weak_ptr<IpcListener> weak = weak_from_this();
  connection->addCloseObserver([weak, id] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->peers_.erase(id);
  });
  connection->resume();
}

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
    struct stat current = {};
    if (socket_ && ::fstatat(runDirectory_.get(), fileName_.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        current.st_dev == boundDevice_ && current.st_ino == boundInode_) {
      ::unlinkat(runDirectory_.get(), fileName_.c_str(), 0);
    }
    socket_.reset();
    for (auto& entry : peers_) {
      if (auto peer = entry.second.lock()) peers.push_back(std::move(peer));
    }
    peers_.clear();
    onInvalid = std::move(onInvalid_);
    onInvalid_ = nullptr;
    ownReference = std::move(self_);
  }
  for (auto& peer : peers) peer->cancel();
  if (onInvalid) onInvalid(reason);
}

size_t IpcListener::peerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_.size();
}

}  // namespace platform
