#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/netagent/NetworkAgent.h"

class HVXClientChannelManager;

namespace hvx::pairing {

// The values of the agent's domain and type on the agent socket (docs/formats.md).
inline constexpr const char* HVXNetworkAgentDomain = "org.halvix.networkagent.";
inline constexpr const char* HVXNetworkAgentClientChannelType = "ClientChannel";
inline constexpr size_t kHVXNexusAgentDataBytes = 200;

// The network agent the daemon registers for its client channels: a nexus provider that passes
// clients' requests and closes on to the channel manager. Main queue.
class HVXNexusAgent final : public platform::NetworkAgent {
 public:
  explicit HVXNexusAgent(std::weak_ptr<::HVXClientChannelManager> manager);

  static std::string agentDomain();
  static std::string agentType() { return HVXNetworkAgentClientChannelType; }
  static std::shared_ptr<HVXNexusAgent> agentFromData(std::weak_ptr<::HVXClientChannelManager> manager,
                                                      const std::vector<uint8_t>& data);
  std::vector<uint8_t> copyAgentData() const;
  std::string agentDescription() const;

  bool isVoluntary() const { return false; }
  bool isKernelActivated() const { return false; }
  bool isUserActivated() const { return false; }
  bool isSpecificUseOnly() const { return false; }
  bool isNetworkProvider() const { return false; }
  bool isNexusProvider() const { return true; }

  const platform::NexusUUID& agentUUID() const { return agentUUID_; }
  void setAgentUUID(const platform::NexusUUID& uuid) { agentUUID_ = uuid; }
  bool isActive() const { return active_; }
  void setActive(bool active) { active_ = active; }

  bool requestNexusWithOptions(const platform::NetworkAgentOptions& options) override;
  void closeNexusWithOptions(const platform::NetworkAgentOptions& options) override;
  bool startAgentWithOptions(const platform::NetworkAgentOptions& options);
  bool assertAgentWithOptions(const platform::NetworkAgentOptions& options);
  void unassertAgentWithOptions(const platform::NetworkAgentOptions& options);

 private:
  std::weak_ptr<::HVXClientChannelManager> manager_;
  platform::NexusUUID agentUUID_{};
  bool active_ = false;
};

}  // namespace hvx::pairing
