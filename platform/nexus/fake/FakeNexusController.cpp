/*
 * Forwards each nexus call to the socketpair controller, unless failStep() chose that step; then
 * the chosen error is returned and the base class is not reached. Binds and frees are also
 * recorded under recordMutex_, which is released before the base call.
 */
#include "platform/nexus/fake/FakeNexusController.h"

namespace platform {

int FakeNexusController::registerProvider(const std::string& name, NexusUUID* providerUUID) {
  if (fails(Step::registerProvider)) return failError_;
  return SocketPairNexusController::registerProvider(name, providerUUID);
}

int FakeNexusController::allocProviderInstance(const NexusUUID& providerUUID, NexusUUID* instanceUUID) {
  if (fails(Step::allocInstance)) return failError_;
  return SocketPairNexusController::allocProviderInstance(providerUUID, instanceUUID);
}

int FakeNexusController::bindProviderInstance(const NexusUUID& instanceUUID, uint16_t port, pid_t pid,
                                              const NexusUUID& key) {
  {
    // Recorded before the failure check, so binds() lists failed attempts too.
    std::lock_guard<std::mutex> lock(recordMutex_);
    binds_.push_back(Bind{instanceUUID, port, pid, key});
  }
  // Port 1 is tested against bindDaemonPort; any other port counts as the client's.
  if (fails(port == kDaemonPort ? Step::bindDaemonPort : Step::bindClientPort)) return failError_;
  return SocketPairNexusController::bindProviderInstance(instanceUUID, port, pid, key);
}

std::unique_ptr<NexusChannel> FakeNexusController::openChannel(const NexusUUID& instanceUUID, uint16_t port,
                                                               const NexusChannelAttributes& attributes, int* error) {
  if (fails(Step::openChannel)) {
    if (error) *error = failError_;
    return nullptr;
  }
  return SocketPairNexusController::openChannel(instanceUUID, port, attributes, error);
}

hvx::UniqueFd FakeNexusController::takeClientEnd(const NexusUUID& instanceUUID, uint16_t port, const NexusUUID& key,
                                                 int* error) {
  // A commanded failure leaves the instance's end untouched, so it can still be taken after
  // failStep(Step::none).
  if (fails(Step::takeClientEnd)) {
    if (error) *error = failError_;
    return {};
  }
  return SocketPairNexusController::takeClientEnd(instanceUUID, port, key, error);
}

int FakeNexusController::freeProviderInstance(const NexusUUID& instanceUUID) {
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    // Recorded whatever the base answers: freeing the same instance twice lists it twice. No step
    // makes this call fail on command.
    freed_.push_back(instanceUUID);
  }
  return SocketPairNexusController::freeProviderInstance(instanceUUID);
}

// Returns a copy taken under the lock, so a test can walk it while other threads keep binding.
std::vector<FakeNexusController::Bind> FakeNexusController::binds() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return binds_;
}

std::vector<NexusUUID> FakeNexusController::freed() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return freed_;
}

}  // namespace platform
