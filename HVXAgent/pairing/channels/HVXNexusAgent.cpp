/*
 * Carries nexus requests and closes from the agent socket to the channel manager, and supplies the
 * domain, type and data block that describe the agent. The manager owns the agent and the agent
 * points back weakly, so the two don't keep each other alive. Each forwarded call locks that
 * pointer first. Start, assert and unassert calls are only logged and change no state.
 */
#include "HVXAgent/pairing/channels/HVXNexusAgent.h"

#include <unistd.h>

#include <cstring>

#include "HVXAgent/pairing/api/HVXClientChannelManager.h"
#include "platform/log/QLLog.h"

namespace hvx::pairing {

namespace {

constexpr hvx::LogHandle kNexusAgentLog = OSLogHandleForTransportCategory("HVXNexusAgent");

// There is no bounds check: the vector must already hold at least offset + 4 bytes.
void nexusAgentPut32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  std::memcpy(out.data() + offset, &value, sizeof value);  // native byte order
}

}  // namespace

HVXNexusAgent::HVXNexusAgent(std::weak_ptr<::HVXClientChannelManager> manager) : manager_(std::move(manager)) {}

// The real user id ends the domain, so agents of different users differ: uid 501 gives a domain
// ending in ".501".
std::string HVXNexusAgent::agentDomain() { return std::string(HVXNetworkAgentDomain) + std::to_string(::getuid()); }

// The data is ignored; the new agent depends on the manager alone.
std::shared_ptr<HVXNexusAgent> HVXNexusAgent::agentFromData(std::weak_ptr<::HVXClientChannelManager> manager,
                                                            const std::vector<uint8_t>&) {
  return std::make_shared<HVXNexusAgent>(std::move(manager));
}

std::vector<uint8_t> HVXNexusAgent::copyAgentData() const {
  // The block has a fixed size and starts zeroed, so every byte outside the two words written
  // below stays 0.
  std::vector<uint8_t> data(kHVXNexusAgentDataBytes, 0);
  nexusAgentPut32(data, 0, 4);
  nexusAgentPut32(data, 8, 2);
  return data;
}

std::string HVXNexusAgent::agentDescription() const { return "HVXNexusAgent " + agentDomain() + " : " + agentType(); }

bool HVXNexusAgent::requestNexusWithOptions(const platform::NetworkAgentOptions& options) {
  QLLog(kNexusAgentLog, "Client requested nexus: %@\n", platform::nexusUUIDString(options.clientUUID));
  std::shared_ptr<::HVXClientChannelManager> manager = manager_.lock();
  // With the manager gone the request is refused; otherwise the answer is addClient's own.
  return manager && manager->addClient(options.clientUUID);
}

void HVXNexusAgent::closeNexusWithOptions(const platform::NetworkAgentOptions& options) {
  QLLog(kNexusAgentLog, "Client closed nexus: %@\n", platform::nexusUUIDString(options.clientUUID));
  if (std::shared_ptr<::HVXClientChannelManager> manager = manager_.lock()) manager->removeClient(options.clientUUID);
}

bool HVXNexusAgent::startAgentWithOptions(const platform::NetworkAgentOptions& options) {
  QLLog(kNexusAgentLog, "Client triggered agent: %@\n", platform::nexusUUIDString(options.clientUUID));
  return true;
}

bool HVXNexusAgent::assertAgentWithOptions(const platform::NetworkAgentOptions& options) {
  QLLog(kNexusAgentLog, "Client asserted agent: %@\n", platform::nexusUUIDString(options.clientUUID));
  return true;
}

void HVXNexusAgent::unassertAgentWithOptions(const platform::NetworkAgentOptions& options) {
  QLLog(kNexusAgentLog, "Client unasserted agent: %@\n", platform::nexusUUIDString(options.clientUUID));
}

}  // namespace hvx::pairing
