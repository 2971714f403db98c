/*
 * Plays the registration facility in memory so that a test can drive an agent directly.
 * registerNetworkAgent keeps a weak reference to the agent; requestFromClient and closeFromClient
 * then add or remove a client's path and call the agent on the calling thread. The agent's
 * assignments come back through sendAssignNexusData, which keeps them until takeSent empties the
 * list.
 */
#include "platform/netagent/fake/FakeNetworkAgentRegistration.h"

namespace platform {

bool FakeNetworkAgentRegistration::registerNetworkAgent(std::weak_ptr<NetworkAgent> agent, std::string* error) {
  if (failRegister_) {
    if (error) *error = "refused by the test";
    return false;
  }
  agent_ = std::move(agent);
  registered_ = true;
  return true;
}

bool FakeNetworkAgentRegistration::addNetworkAgentToInterfaceNamed(const std::string& interfaceName) {
  if (failAttach_) return false;
  interface_ = interfaceName;
  return true;
}

std::optional<NetworkAgentClientPath> FakeNetworkAgentRegistration::copyClientPath(const NexusUUID& clientUUID) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = paths_.find(clientUUID);
  if (found == paths_.end()) return std::nullopt;
  return found->second;
}

bool FakeNetworkAgentRegistration::sendAssignNexusData(const NexusUUID& clientUUID, const NexusAssignment& assignment,
                                                       hvx::UniqueFd clientEnd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failAssign_ || !paths_.count(clientUUID)) return false;
  sent_.push_back(Sent{clientUUID, assignment, std::move(clientEnd)});
  return true;
}

// The path is stored before the agent is asked, and the mutex released, because the agent may call
// copyClientPath or sendAssignNexusData from inside its request and both take the same
// non-recursive mutex. False also when no live agent is registered; the path stays either way
// until closeFromClient.
bool FakeNetworkAgentRegistration::requestFromClient(const NetworkAgentClientPath& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[path.request.clientUUID] = path;
  }
  std::shared_ptr<NetworkAgent> agent = agent_.lock();
  return agent && agent->requestNexusWithOptions(NetworkAgentOptions{path.request.clientUUID});
}

void FakeNetworkAgentRegistration::closeFromClient(const NexusUUID& clientUUID) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.erase(clientUUID);
  }
  if (std::shared_ptr<NetworkAgent> agent = agent_.lock()) agent->closeNexusWithOptions(NetworkAgentOptions{clientUUID});
}

std::vector<FakeNetworkAgentRegistration::Sent> FakeNetworkAgentRegistration::takeSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(sent_, {});
}

}  // namespace platform
