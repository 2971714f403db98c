#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/netagent/NetworkAgent.h"
#include "platform/runtime/ReadSource.h"

namespace platform {

// The production registration: a SOCK_SEQPACKET listener at `socketPath` (halvixd: run/
// client-channel-agent). Each connection is one client: its first message is the request; its
// pid and start time come from the socket's peer credentials; peers of another user than this
// process's (root aside) are closed. A malformed request, or one for a client UUID that is open
// already, is refused and closed; a request the agent refuses is answered with a refusal and the
// connection stays until the client closes it, which reaches the agent as a close. Listening and
// reading run on the main queue; sendAssignNexusData on any thread.
class SocketNetworkAgentRegistration final : public NetworkAgentRegistration {
 public:
  static constexpr const char* kSocketName = "client-channel-agent";

  explicit SocketNetworkAgentRegistration(std::filesystem::path socketPath);
  ~SocketNetworkAgentRegistration() override;

  bool registerNetworkAgent(std::weak_ptr<NetworkAgent> agent, std::string* error) override;
  bool isRegistered() const override;
  NexusUUID registrationUUID() const override { return registrationUUID_; }
  bool addNetworkAgentToInterfaceNamed(const std::string& interfaceName) override;
  std::optional<NetworkAgentClientPath> copyClientPath(const NexusUUID& clientUUID) const override;
  bool sendAssignNexusData(const NexusUUID& clientUUID, const NexusAssignment& assignment,
                           hvx::UniqueFd clientEnd) override;

  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  std::string exitCloseName() const;
  struct Connection;

  void acceptClients();
  void readFrom(const std::shared_ptr<Connection>& connection);
  void drop(const std::shared_ptr<Connection>& connection);

  const std::filesystem::path socketPath_;
  const NexusUUID registrationUUID_;
  std::weak_ptr<NetworkAgent> agent_;
  hvx::UniqueFd listener_;
  std::unique_ptr<ReadSource> listenerSource_;
  std::string interfaceName_;
  mutable std::mutex mutex_;
  std::map<int, std::shared_ptr<Connection>> connections_;           // by descriptor; main queue
  std::map<NexusUUID, std::shared_ptr<Connection>> clients_;         // open requests; under mutex_
};

}  // namespace platform
