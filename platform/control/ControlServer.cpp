/*
 * Runs the listening side of the control socket: start() builds a shared Core, which binds,
 * listens and watches the socket from the main queue. When the socket turns readable, acceptAll()
 * drains the waiting clients and passes each to admit(), which checks the peer's uid and the
 * connection limit and then either serves the client or hands it to refuse(). Served connections
 * sit in a map and take themselves out through a close callback; shutdown() undoes everything and
 * also cleans up after a failed start. The callbacks hold Core weakly, so none of them keeps it
 * alive.
 */
#include "platform/control/ControlServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "platform/control/ControlConnection.h"
#include "platform/control/ControlProtocol.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/ReadSource.h"
#include "platform/unixsocket/DirectorySocketAddress.h"
#include "platform/unixsocket/SocketFile.h"
#include "platform/unixsocket/SocketPeer.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kControlLog = OSLogHandleForHVXCategory("Control");

// Reads errno, so call it straight after the system call that failed, before anything else can
// change it. It returns false so that callers can return its result directly.
bool fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

// Kept apart from ControlServer and held by shared_ptr so that callbacks can take a weak_ptr to
// it; a callback that runs after the server has gone fails to lock and does nothing.
struct ControlServer::Core : std::enable_shared_from_this<ControlServer::Core> {
  std::filesystem::path socketPath;
  std::unique_ptr<DirectorySocketAddress> address;
  std::optional<SocketFile> socketFile;
  hvx::UniqueFd listener;
  std::unique_ptr<ReadSource> source;
  std::shared_ptr<const ControlCommandRegistry> registry;
  Options options;
  std::map<uint64_t, std::shared_ptr<ControlConnection>> connections;
  std::shared_ptr<ControlConnection> refusal;  // the one connection beyond the limit, told why
  // Ids count up and are not reused, so a late close callback cannot erase a newer connection.
  uint64_t nextConnection = 1;

  bool listen(std::string* error);
  void acceptAll();
  void admit(hvx::UniqueFd fd);
  void refuse(hvx::UniqueFd fd, pid_t pid);
  void shutdown();
};

bool ControlServer::Core::listen(std::string* error) {
  listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return fail(error, "socket");
  // The three failures differ for the caller: a daemon that still answers is left alone and
  // reported by path, while the other two report errno.
  switch (SocketFile::bindReplacingStale(listener.get(), *address)) {
    case SocketFile::BindResult::bound:
      break;
    case SocketFile::BindResult::answered:
      if (error) *error = "another daemon answers on " + socketPath.string();
      return false;
    case SocketFile::BindResult::bindFailed:
    case SocketFile::BindResult::replaceFailed:
      return fail(error, "cannot bind " + socketPath.string());
  }
  // Nobody can connect before listen(), so the mode is set before anyone could use the socket.
  if (::fchmodat(address->directoryFd(), address->name().c_str(), 0600, 0) != 0) {
    return fail(error, "cannot set the mode of " + socketPath.string());
  }
  // Set only once the bind has succeeded; shutdown() removes the file only if this is set, so a
  // start that found another daemon leaves that daemon's file in place.
  socketFile = SocketFile::at(*address);
  if (::listen(listener.get(), 16) != 0) return fail(error, "listen");
  // Core owns the source, so a strong pointer in the handler would be a cycle and Core would never
  // be freed.
  std::weak_ptr<Core> weak = weak_from_this();
  source = ReadSource::create(listener.get(), Queue::main(), [weak] {
    if (auto self = weak.lock()) self->acceptAll();
  }, nullptr, error);
  return source != nullptr;
}

void ControlServer::Core::acceptAll() {
  for (;;) {
    hvx::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      // An interrupted call or a client that gave up before being accepted says nothing about the
      // clients queued behind it, so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: try again when readable
    }
    admit(std::move(fd));
  }
}

void ControlServer::Core::admit(hvx::UniqueFd fd) {
  std::optional<SocketPeer> peer = SocketPeer::of(fd.get());
  if (!peer) {
    QLWarn(kControlLog, "Refusing control client: no peer credentials");
    // Each early return drops fd, which closes the client's socket without a reply.
    return;
  }
  if (!peer->isSameUserOrRoot()) {
    QLWarn(kControlLog, "Refusing control client pid %d: uid %u is neither ours nor 0", peer->pid, peer->uid);
    return;
  }
  // The connection being refused is not in this map, so it does not count towards the limit.
  if (connections.size() >= ControlProtocol::kMaxConnections) {
    refuse(std::move(fd), peer->pid);
    return;
  }
  const uint64_t id = nextConnection++;
  std::weak_ptr<Core> weak = weak_from_this();
  auto connection = std::make_shared<ControlConnection>(
      std::move(fd), registry,
      [weak, id] {
        if (auto self = weak.lock()) self->connections.erase(id);
      },
      options.idleTimeoutSeconds, options.frameTimeLimitSeconds);
  std::string error;
  if (!connection->start(&error)) {
    QLWarn(kControlLog, "Cannot serve control client: %@", error);
    return;
  }
  // Only a connection that started enters the map, so a failed start takes up no slot.
  connections.emplace(id, std::move(connection));
}

void ControlServer::Core::refuse(hvx::UniqueFd fd, pid_t pid) {
  // One refusal at a time bounds the open clients at kMaxConnections + 1, however many try to
  // connect.
  if (refusal) {
    QLWarn(kControlLog, "Closing control client pid %d: %d clients already, and another one is being refused", pid,
           static_cast<int64_t>(connections.size()));
    return;
  }
  QLWarn(kControlLog, "Refusing control client pid %d: %d clients already", pid, static_cast<int64_t>(connections.size()));
  std::weak_ptr<Core> weak = weak_from_this();
  auto connection = std::make_shared<ControlConnection>(
      std::move(fd), registry,
      [weak] {
        if (auto self = weak.lock()) self->refusal.reset();
      },
      options.idleTimeoutSeconds, options.frameTimeLimitSeconds);
  // Stored before it starts, because the close callback is what empties this slot again. The local
  // pointer keeps the connection alive if that happens during the calls below.
  refusal = connection;
  std::string error;
  const std::string reason = "the daemon serves " + std::to_string(ControlProtocol::kMaxConnections) +
                             " control clients already; try again later";
  if (!connection->startRefusing(reason, &error)) {
    QLWarn(kControlLog, "Cannot refuse control client: %@", error);
    connection->close();
  }
}

void ControlServer::Core::shutdown() {
  // Cancelled first so that no new client is admitted while the others are being closed.
  if (source) source->cancel();
  // Closing calls back into the map; take it first.
  auto open = std::move(connections);
  connections.clear();
  // Each close() may run the callback that erases from connections; walking the moved-out map
  // keeps that erase from invalidating this loop.
  for (auto& [id, connection] : open) connection->close();
  if (std::shared_ptr<ControlConnection> refused = std::move(refusal)) refused->close();
  listener.reset();
  if (address && socketFile) socketFile->removeIfStillAt(*address);
}

std::unique_ptr<ControlServer> ControlServer::start(const std::filesystem::path& runDirectory,
                                                    std::shared_ptr<const ControlCommandRegistry> registry,
                                                    std::string* error) {
  return start(runDirectory, std::move(registry), Options(), error);
}

std::unique_ptr<ControlServer> ControlServer::start(const std::filesystem::path& runDirectory,
                                                    std::shared_ptr<const ControlCommandRegistry> registry,
                                                    Options options, std::string* error) {
  if (!registry) {
    if (error) *error = "no command registry";
    return nullptr;
  }
  auto core = std::make_shared<Core>();
  core->socketPath = runDirectory / ControlProtocol::kSocketName;
  core->registry = std::move(registry);
  core->options = options;
  core->address = std::make_unique<DirectorySocketAddress>(runDirectory, std::string(ControlProtocol::kSocketName));
  if (!core->address->valid()) {
    if (error) *error = core->address->error();
    return nullptr;
  }
  if (!core->listen(error)) {
    // listen() may have failed at any step; shutdown() checks for the source and the socket file
    // before using them, so it copes with a half-built Core.
    core->shutdown();
    return nullptr;
  }
  QLLog(kControlLog, "Control socket listening at %@ (idle time-out %g s)", core->socketPath.string(),
        options.idleTimeoutSeconds, options.frameTimeLimitSeconds);
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(core)));
}

ControlServer::ControlServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ControlServer::~ControlServer() { core_->shutdown(); }

const std::filesystem::path& ControlServer::socketPath() const { return core_->socketPath; }

size_t ControlServer::connectionCount() const { return core_->connections.size(); }

}  // namespace platform
