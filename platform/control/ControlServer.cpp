#include "platform/control/ControlServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/control/ControlConnection.h"
#include "platform/control/ControlProtocol.h"
#include "platform/control/DirectorySocketAddress.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/ReadSource.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kControlLog = OSLogHandleForHVXCategory("Control");

bool fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

// True when a server answers on the address (a live daemon on the same root).
bool someoneListens(const DirectorySocketAddress& address) {
  hvx::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.get(), address.address(), address.length()) == 0;
}

}  // namespace

struct ControlServer::Core : std::enable_shared_from_this<ControlServer::Core> {
  std::filesystem::path socketPath;
  std::unique_ptr<DirectorySocketAddress> address;
  ino_t socketInode = 0;
  hvx::UniqueFd listener;
  std::unique_ptr<ReadSource> source;
  std::shared_ptr<const ControlCommandRegistry> registry;
  std::map<uint64_t, std::shared_ptr<ControlConnection>> connections;
  uint64_t nextConnection = 1;

  bool listen(std::string* error);
  void acceptAll();
  void admit(hvx::UniqueFd fd);
  void shutdown();
};

bool ControlServer::Core::listen(std::string* error) {
  listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return fail(error, "socket");
  if (::bind(listener.get(), address->address(), address->length()) != 0) {
    if (errno != EADDRINUSE) return fail(error, "cannot bind " + socketPath.string());
    if (someoneListens(*address)) {
      if (error) *error = "another daemon answers on " + socketPath.string();
      return false;
    }
    ::unlinkat(address->directoryFd(), address->name().c_str(), 0);
    if (::bind(listener.get(), address->address(), address->length()) != 0) {
      return fail(error, "cannot bind " + socketPath.string());
    }
  }
  // Nobody can connect before listen(), so the mode is set before anyone could use the socket.
  if (::fchmodat(address->directoryFd(), address->name().c_str(), 0600, 0) != 0) {
    return fail(error, "cannot set the mode of " + socketPath.string());
  }
  struct stat info {};
  if (::fstatat(address->directoryFd(), address->name().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    socketInode = info.st_ino;
  }
  if (::listen(listener.get(), 16) != 0) return fail(error, "listen");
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
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: try again when readable
    }
    admit(std::move(fd));
  }
}

void ControlServer::Core::admit(hvx::UniqueFd fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    QLWarn(kControlLog, "Refusing control client: no peer credentials");
    return;
  }
  if (peer.uid != ::geteuid() && peer.uid != 0) {
    QLWarn(kControlLog, "Refusing control client pid %d: uid %u is neither ours nor 0", static_cast<int>(peer.pid),
           static_cast<unsigned>(peer.uid));
    return;
  }
  if (connections.size() >= ControlProtocol::kMaxConnections) {
    QLWarn(kControlLog, "Refusing control client pid %d: %d clients already", static_cast<int>(peer.pid),
           static_cast<int>(connections.size()));
    return;
  }
  const uint64_t id = nextConnection++;
  std::weak_ptr<Core> weak = weak_from_this();
  auto connection = std::make_shared<ControlConnection>(std::move(fd), registry, [weak, id] {
    if (auto self = weak.lock()) self->connections.erase(id);
  });
  std::string error;
  if (!connection->start(&error)) {
    QLWarn(kControlLog, "Cannot serve control client: %@", error);
    return;
  }
  connections.emplace(id, std::move(connection));
}

void ControlServer::Core::shutdown() {
  if (source) source->cancel();
  // Closing calls back into the map; take it first.
  auto open = std::move(connections);
  connections.clear();
  for (auto& [id, connection] : open) connection->close();
  listener.reset();
  struct stat info {};
  if (address && socketInode != 0 &&
      ::fstatat(address->directoryFd(), address->name().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      info.st_ino == socketInode) {
    ::unlinkat(address->directoryFd(), address->name().c_str(), 0);
  }
}

std::unique_ptr<ControlServer> ControlServer::start(const std::filesystem::path& runDirectory,
                                                    std::shared_ptr<const ControlCommandRegistry> registry,
                                                    std::string* error) {
  if (!registry) {
    if (error) *error = "no command registry";
    return nullptr;
  }
  auto core = std::make_shared<Core>();
  core->socketPath = runDirectory / ControlProtocol::kSocketName;
  core->registry = std::move(registry);
  core->address = std::make_unique<DirectorySocketAddress>(runDirectory, std::string(ControlProtocol::kSocketName));
  if (!core->address->valid()) {
    if (error) *error = core->address->error();
    return nullptr;
  }
  if (!core->listen(error)) {
    core->shutdown();
    return nullptr;
  }
  QLLog(kControlLog, "Control socket listening at %@", core->socketPath.string());
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(core)));
}

ControlServer::ControlServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ControlServer::~ControlServer() { core_->shutdown(); }

const std::filesystem::path& ControlServer::socketPath() const { return core_->socketPath; }

size_t ControlServer::connectionCount() const { return core_->connections.size(); }

}  // namespace platform
