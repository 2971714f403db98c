#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HVXAgent/pairing/api/HVXClientChannel.h"
#include "platform/instances/SharedInstance.h"

// The process that owns a destination: only its clients may take the destination's channel.
struct HVXClientChannelOwner {
  pid_t pid = 0;
  uint64_t startTime = 0;  // clock ticks after boot, as /proc gives it
};

// The client-channel manager: the registry of destinations ("session:" and a session's unique
// ID) with their connect handlers, and one HVXClientChannel per accepted client. Created once,
// during the daemon's deferred start-up. Registrations, client requests and removals run on the
// main queue; the two connects on the channel's mode's thread (the transport thread).
class HVXClientChannelManager : public hvx::SharedInstance<HVXClientChannelManager> {
 public:
  using ConnectHandler = std::function<void(const std::string& destination, const std::shared_ptr<HVXClientChannel>&)>;

  virtual ~HVXClientChannelManager() = default;

  // Keeps `handler` under `destination`, replacing an earlier one → YES. The handler runs on the
  // main queue inside addClient: it records the channel and posts further work.
  virtual bool registerClientChannelDestinationConnectHandler(const std::string& destination,
                                                              ConnectHandler handler) = 0;
  // The same, for a destination that only `owner`'s connections may take.
  virtual bool registerClientChannelDestinationOwnerConnectHandler(const std::string& destination,
                                                                   const HVXClientChannelOwner& owner,
                                                                   ConnectHandler handler) = 0;
  // Drops the handler → YES, also for an unknown destination.
  virtual bool unregisterClientChannelDestination(const std::string& destination) = 0;

  // A client asks for a channel (from the network agent) → accepted.
  virtual bool addClient(const HVXClientChannelUUID& clientUUID) = 0;
  // The client closed its connection: tears its channel down (nothing for an unknown one).
  virtual void removeClient(const HVXClientChannelUUID& clientUUID) = 0;
  virtual bool connectTransportThreadForClient(const std::shared_ptr<HVXClientChannel>& channel) = 0;
  virtual bool connectProtocolHandlerForClient(const std::shared_ptr<HVXClientChannel>& channel) = 0;

  // A channel no client is bound to (HVXClientChannel::init).
  virtual std::shared_ptr<HVXClientChannel> newClientChannel() = 0;
};
