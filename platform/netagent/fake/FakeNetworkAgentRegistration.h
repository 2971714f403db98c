#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/netagent/NetworkAgent.h"

namespace platform {

// A registration in memory for tests of the agent above it: the test adds clients' paths and
// plays their requests and closes; assignments are kept with the client's end of the channel.
class FakeNetworkAgentRegistration final : public NetworkAgentRegistration {
 public:
  struct Sent {
    NexusUUID clientUUID;
    NexusAssignment assignment;
    hvx::UniqueFd clientEnd;
  };

  bool registerNetworkAgent(std::weak_ptr<NetworkAgent> agent, std::string* error) override;
  bool isRegistered() const override { return registered_; }
  NexusUUID registrationUUID() const override { return NexusUUID{1}; }
  bool addNetworkAgentToInterfaceNamed(const std::string& interfaceName) override;
  std::optional<NetworkAgentClientPath> copyClientPath(const NexusUUID& clientUUID) const override;
  bool sendAssignNexusData(const NexusUUID& clientUUID, const NexusAssignment& assignment,
                           hvx::UniqueFd clientEnd) override;

  // The test's side.
  void failRegistration(bool fail) { failRegister_ = fail; }
  void failAttach(bool fail) { failAttach_ = fail; }
  void failAssignments(bool fail) { failAssign_ = fail; }
  // Records the path and asks the agent → its answer.
  bool requestFromClient(const NetworkAgentClientPath& path);
  void closeFromClient(const NexusUUID& clientUUID);
  // Takes the assignments sent so far.
  std::vector<Sent> takeSent();
  const std::string& attachedInterface() const { return interface_; }

 private:
  std::weak_ptr<NetworkAgent> agent_;
  bool registered_ = false;
  bool failRegister_ = false;
  bool failAttach_ = false;
  bool failAssign_ = false;
  std::string interface_;
  mutable std::mutex mutex_;
  std::map<NexusUUID, NetworkAgentClientPath> paths_;
  std::vector<Sent> sent_;
};

}  // namespace platform
