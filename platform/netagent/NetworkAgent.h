#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/netagent/NetworkAgentMessages.h"

namespace platform {

// The options a client's request or close arrives with.
struct NetworkAgentOptions {
  NexusUUID clientUUID{};
};

// What the network-agent facility calls on a registered agent, on the main queue.
class NetworkAgent {
 public:
  virtual ~NetworkAgent() = default;
  // The client asks for a nexus: true when it is accepted (an assignment follows).
  virtual bool requestNexusWithOptions(const NetworkAgentOptions& options) = 0;
  // The client closed its connection (once per request the facility passed on).
  virtual void closeNexusWithOptions(const NetworkAgentOptions& options) = 0;
};

// The facility's registration of one agent: where its clients' requests arrive and how their
// assignments go back.
class NetworkAgentRegistration {
 public:
  virtual ~NetworkAgentRegistration() = default;

  // Starts taking requests for `agent` (held weakly). False with a reason in `error`. Main queue.
  virtual bool registerNetworkAgent(std::weak_ptr<NetworkAgent> agent, std::string* error) = 0;
  virtual bool isRegistered() const = 0;
  virtual NexusUUID registrationUUID() const = 0;
  // Ties the agent to the interface its clients route through. Main queue.
  virtual bool addNetworkAgentToInterfaceNamed(const std::string& interfaceName) = 0;
  // The path of a client whose request is open, or none. Any thread.
  virtual std::optional<NetworkAgentClientPath> copyClientPath(const NexusUUID& clientUUID) const = 0;
  // Sends `assignment` with the client's channel end to the client → false when the client is
  // unknown or gone. Any thread.
  virtual bool sendAssignNexusData(const NexusUUID& clientUUID, const NexusAssignment& assignment,
                                   hvx::UniqueFd clientEnd) = 0;
};

}  // namespace platform
