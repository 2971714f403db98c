/*
 * Keeps providers and instances in tables under one mutex and hands out the two ends of each
 * instance's socketpair. The calls build on each other: register a provider, allocate an instance
 * from it, bind a port with a key, then take that port's end once. Both ways of taking an end go
 * through takeEndLocked, which makes the checks.
 */
#include "platform/nexus/SocketPairNexusController.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// The rings borrow the descriptor from fd_, not from the moved-from parameter; this relies on fd_
// being declared before them.
NexusChannel::NexusChannel(hvx::UniqueFd fd, NexusChannelAttributes attributes)
    : fd_(std::move(fd)), attributes_(attributes), tx_(fd_.get()), rx_(fd_.get()) {}

SocketPairNexusController::SocketPairNexusController(std::string interfaceName)
    : interfaceName_(std::move(interfaceName)) {}

int SocketPairNexusController::registerProvider(const std::string& name, NexusUUID* providerUUID) {
  if (name.empty() || !providerUUID) return EINVAL;
  NexusUUID uuid = randomNexusUUID();
  std::lock_guard<std::mutex> lock(mutex_);
  providers_.insert(uuid);
  *providerUUID = uuid;
  return 0;
}

int SocketPairNexusController::allocProviderInstance(const NexusUUID& providerUUID, NexusUUID* instanceUUID) {
  if (!instanceUUID) return EINVAL;
  int fds[2];
  {
    // Held only for the lookup, so the socketpair is created without blocking other callers.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!providers_.count(providerUUID)) return ENOENT;
  }
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return errno;
  Instance instance;
  // From here the instance owns both descriptors.
  instance.ports[kClientPort].end.reset(fds[0]);
  instance.ports[kDaemonPort].end.reset(fds[1]);
  NexusUUID uuid = randomNexusUUID();
  std::lock_guard<std::mutex> lock(mutex_);
  instances_[uuid] = std::move(instance);
  *instanceUUID = uuid;
  return 0;
}

int SocketPairNexusController::bindProviderInstance(const NexusUUID& instanceUUID, uint16_t port, pid_t pid,
                                                    const NexusUUID& key) {
  // Also keeps the index within the two-element ports array.
  if (port > kDaemonPort) return EINVAL;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = instances_.find(instanceUUID);
  if (found == instances_.end()) return ENOENT;
  Port& bound = found->second.ports[port];
  // A binding is never replaced: a second bind fails even with the same pid and key.
  if (bound.bound) return EEXIST;
  bound.bound = true;
  bound.pid = pid;
  bound.key = key;
  return 0;
}

// The caller must hold mutex_. The checks run from existence to key, process and availability, so
// a wrong key gives EACCES even when the end is already gone.
hvx::UniqueFd SocketPairNexusController::takeEndLocked(const NexusUUID& instanceUUID, uint16_t port,
                                                       const NexusUUID& key, bool daemonSide, int* error) {
  auto fail = [error](int code) {
    if (error) *error = code;
    return hvx::UniqueFd();
  };
  if (port > kDaemonPort) return fail(ENOENT);
  auto found = instances_.find(instanceUUID);
  if (found == instances_.end()) return fail(ENOENT);
  Port& bound = found->second.ports[port];
  if (!bound.bound) return fail(ENOENT);
  if (bound.key != key) return fail(EACCES);
  // getpid() is this process, so the daemon's port must have been bound to the process that opens
  // it.
  if (daemonSide && bound.pid != ::getpid()) return fail(EACCES);
  if (!bound.end) return fail(EBUSY);
  if (error) *error = 0;
  // Moving the end out leaves the port bound but empty, which a later call with the right key sees
  // as EBUSY.
  return std::move(bound.end);
}

std::unique_ptr<NexusChannel> SocketPairNexusController::openChannel(const NexusUUID& instanceUUID, uint16_t port,
                                                                     const NexusChannelAttributes& attributes,
                                                                     int* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  hvx::UniqueFd end = takeEndLocked(instanceUUID, port, attributes.key, port == kDaemonPort, error);
  if (!end) return nullptr;
  return std::make_unique<NexusChannel>(std::move(end), attributes);
}

hvx::UniqueFd SocketPairNexusController::takeClientEnd(const NexusUUID& instanceUUID, uint16_t port,
                                                       const NexusUUID& key, int* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The end is meant for another process, so the bound pid is not compared with this one.
  return takeEndLocked(instanceUUID, port, key, false, error);
}

int SocketPairNexusController::freeProviderInstance(const NexusUUID& instanceUUID) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing closes only the ends still stored here; an end already taken belongs to its taker and
  // stays open.
  return instances_.erase(instanceUUID) ? 0 : ENOENT;
}

size_t SocketPairNexusController::instanceCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instances_.size();
}

}  // namespace platform
