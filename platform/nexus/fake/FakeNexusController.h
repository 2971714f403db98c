#pragma once

#include <atomic>
#include <vector>

#include "platform/nexus/SocketPairNexusController.h"

namespace platform {

// The socketpair controller for tests of the code above it: it records the binds and frees it is
// asked for and fails one chosen step on command.
class FakeNexusController final : public SocketPairNexusController {
 public:
  enum class Step { none, registerProvider, allocInstance, bindDaemonPort, bindClientPort, openChannel, takeClientEnd };
  struct Bind {
    NexusUUID instance;
    uint16_t port;
    pid_t pid;
    NexusUUID key;
  };

  FakeNexusController() : SocketPairNexusController("fake0") {}

  // Every later call of `step` answers `error` (Step::none: nothing fails).
  void failStep(Step step, int error = EIO) {
    failing_ = step;
    failError_ = error;
  }

  int registerProvider(const std::string& name, NexusUUID* providerUUID) override;
  int allocProviderInstance(const NexusUUID& providerUUID, NexusUUID* instanceUUID) override;
  int bindProviderInstance(const NexusUUID& instanceUUID, uint16_t port, pid_t pid, const NexusUUID& key) override;
  std::unique_ptr<NexusChannel> openChannel(const NexusUUID& instanceUUID, uint16_t port,
                                            const NexusChannelAttributes& attributes, int* error) override;
  hvx::UniqueFd takeClientEnd(const NexusUUID& instanceUUID, uint16_t port, const NexusUUID& key,
                              int* error) override;
  int freeProviderInstance(const NexusUUID& instanceUUID) override;

  std::vector<Bind> binds() const;
  std::vector<NexusUUID> freed() const;

 private:
  bool fails(Step step) const { return failing_.load() == step; }

  std::atomic<Step> failing_{Step::none};
  std::atomic<int> failError_{0};
  mutable std::mutex recordMutex_;
  std::vector<Bind> binds_;
  std::vector<NexusUUID> freed_;
};

}  // namespace platform
