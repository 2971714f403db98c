/*
 * Declares the socketpair controller and its tables. An instance holds both socket ends from
 * allocation on; binding records who may take an end, and taking moves it out to a channel or a
 * bare descriptor. One mutex guards both tables, so the public calls that use them may come from
 * several threads.
 */
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "platform/nexus/NexusController.h"

namespace platform {

// The production controller: each instance is a SOCK_SEQPACKET socketpair made at allocation,
// both ends close-on-exec and non-blocking.
class SocketPairNexusController : public NexusController {
 public:
  explicit SocketPairNexusController(std::string interfaceName);

  int registerProvider(const std::string& name, NexusUUID* providerUUID) override;
  int allocProviderInstance(const NexusUUID& providerUUID, NexusUUID* instanceUUID) override;
  int bindProviderInstance(const NexusUUID& instanceUUID, uint16_t port, pid_t pid, const NexusUUID& key) override;
  std::unique_ptr<NexusChannel> openChannel(const NexusUUID& instanceUUID, uint16_t port,
                                            const NexusChannelAttributes& attributes, int* error) override;
  hvx::UniqueFd takeClientEnd(const NexusUUID& instanceUUID, uint16_t port, const NexusUUID& key,
                              int* error) override;
  int freeProviderInstance(const NexusUUID& instanceUUID) override;

  const std::string& interfaceName() const { return interfaceName_; }
  size_t instanceCount() const;

 private:
  struct Port {
    // Set once by the bind and not cleared when the end is taken.
    bool bound = false;
    pid_t pid = 0;
    NexusUUID key{};
    // Empty once taken, while the binding stays.
    hvx::UniqueFd end;
  };
  struct Instance {
    // Indexed by port number: 0 is the client's, 1 the daemon's.
    Port ports[2];
  };

  hvx::UniqueFd takeEndLocked(const NexusUUID& instanceUUID, uint16_t port, const NexusUUID& key, bool daemonSide,
                              int* error);

  const std::string interfaceName_;
  // Mutable so that the const instanceCount() can lock it.
  mutable std::mutex mutex_;
  std::set<NexusUUID> providers_;
  std::map<NexusUUID, Instance> instances_;
};

}  // namespace platform
