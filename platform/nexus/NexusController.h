#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/nexus/NexusUUID.h"
#include "platform/nexus/SlotRing.h"

namespace platform {

// Attributes a channel is opened with: the binding key of its port and whether each slot is
// handed over as it is advanced (automatic synchronisation) or only on sync().
struct NexusChannelAttributes {
  NexusUUID key{};
  bool automaticSync = false;
};

// The daemon's end of a nexus instance's channel: a SOCK_SEQPACKET socket with one transmit
// and one receive slot ring over it. Destroying it closes the end.
class NexusChannel {
 public:
  NexusChannel(hvx::UniqueFd fd, NexusChannelAttributes attributes);

  int fd() const { return fd_.get(); }
  TransmitSlotRing& txRing() { return tx_; }
  ReceiveSlotRing& rxRing() { return rx_; }
  const NexusChannelAttributes& attributes() const { return attributes_; }

 private:
  hvx::UniqueFd fd_;
  NexusChannelAttributes attributes_;
  TransmitSlotRing tx_;
  ReceiveSlotRing rx_;
};

// The kernel nexus controller of one interface: a registered provider makes instances, each a
// pair of ports (1 for the daemon, 0 for the client) joined by a socketpair; a port is opened
// only with the key it was bound with, the daemon's port only by the process it was bound to.
// Calls return 0 or an errno. Any thread (the controller locks its tables).
class NexusController {
 public:
  static constexpr uint16_t kDaemonPort = 1;
  static constexpr uint16_t kClientPort = 0;

  virtual ~NexusController() = default;

  virtual int registerProvider(const std::string& name, NexusUUID* providerUUID) = 0;
  virtual int allocProviderInstance(const NexusUUID& providerUUID, NexusUUID* instanceUUID) = 0;
  // Binds `port` of the instance to the process `pid` and `key` (EEXIST when bound already).
  virtual int bindProviderInstance(const NexusUUID& instanceUUID, uint16_t port, pid_t pid, const NexusUUID& key) = 0;
  // Opens the daemon's port: null with `error` ENOENT (no such instance or port), EACCES (key
  // or process not the bound ones) or EBUSY (opened already).
  virtual std::unique_ptr<NexusChannel> openChannel(const NexusUUID& instanceUUID, uint16_t port,
                                                    const NexusChannelAttributes& attributes, int* error) = 0;
  // The client's end of a bound port, for handing over to the client (once; the same checks of
  // the key).
  virtual hvx::UniqueFd takeClientEnd(const NexusUUID& instanceUUID, uint16_t port, const NexusUUID& key,
                                      int* error) = 0;
  // Frees the instance and whatever ends it still holds (ENOENT when there is none).
  virtual int freeProviderInstance(const NexusUUID& instanceUUID) = 0;
};

}  // namespace platform
