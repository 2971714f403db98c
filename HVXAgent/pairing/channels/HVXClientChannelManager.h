#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/pairing/api/HVXClientChannelManager.h"
#include "HVXAgent/pairing/channels/HVXClientChannel.h"
#include "HVXAgent/pairing/channels/HVXNexusAgent.h"
#include "platform/netagent/NetworkAgent.h"
#include "platform/nexus/FrameProtocol.h"
#include "platform/nexus/NexusController.h"
#include "platform/nexus/UserNexus.h"
#include "platform/vif/VirtualInterfaceFactory.h"

namespace hvx::pairing {

// The manager: its interface, nexus provider and agent are made once by create(); the registry
// and the channel table belong to the main queue; a transport-thread connect runs on the
// transport thread and touches only the channel and the thread-safe controller and registration.
class HVXClientChannelManager final : public ::HVXClientChannelManager,
                                      public std::enable_shared_from_this<HVXClientChannelManager> {
 public:
  static constexpr const char* kInterfaceName = "hvxchan0";
  static constexpr uint32_t kInterfaceMTU = 2000;
  static constexpr const char* kNexusName = "HVXClientChannelNexus";
  static constexpr const char* kOsNexusName = "HVXClientChannelNexusOS";
  // Input frames a protocol-handler channel takes in one batch.
  static constexpr uint32_t kMostInputFramesPerBatch = 16;
  static constexpr const char* kClosingErrorDomain = "ClientChannel";
  static constexpr int64_t kClosingErrorCode = 9001;

  struct Dependencies {
    std::shared_ptr<platform::VirtualInterfaceFactory> interfaces;
    std::function<std::shared_ptr<platform::NexusController>(const std::string& interfaceName)> makeNexusController;
    std::shared_ptr<platform::NetworkAgentRegistration> registration;
  };

  // Null (with a log line naming the failed step) when a set-up step fails. Main queue.
  static std::shared_ptr<HVXClientChannelManager> create(Dependencies dependencies);
  // halvixd's: the instance table's interface factory, socketpair nexus controllers and the
  // agent socket in run/.
  static std::shared_ptr<HVXClientChannelManager> createForDaemon();

  bool registerClientChannelDestinationConnectHandler(const std::string& destination, ConnectHandler handler) override;
  bool registerClientChannelDestinationOwnerConnectHandler(const std::string& destination,
                                                           const HVXClientChannelOwner& owner,
                                                           ConnectHandler handler) override;
  bool unregisterClientChannelDestination(const std::string& destination) override;
  bool addClient(const HVXClientChannelUUID& clientUUID) override;
  void removeClient(const HVXClientChannelUUID& clientUUID) override;
  bool connectTransportThreadForClient(const std::shared_ptr<::HVXClientChannel>& channel) override;
  bool connectProtocolHandlerForClient(const std::shared_ptr<::HVXClientChannel>& channel) override;
  std::shared_ptr<::HVXClientChannel> newClientChannel() override { return HVXClientChannel::create(); }

  // For tests and the state dump. Main queue.
  std::shared_ptr<HVXClientChannel> channelForClient(const HVXClientChannelUUID& clientUUID) const;
  const std::shared_ptr<platform::VirtualInterface>& vifRef() const { return vifRef_; }
  const std::string& interfaceAddressText() const { return interfaceAddressText_; }
  const std::shared_ptr<HVXNexusAgent>& agent() const { return agent_; }
  const std::shared_ptr<platform::UserNexus>& nexus() const { return nexus_; }

  // The tables every protocol record of a protocol-handler channel points at: the identifier
  // (zero but for a 32-bit 4 at offset 32) and the callbacks (input and output available).
  static const platform::FrameProtocolIdentifier& protocolIdentifier();
  static const platform::FrameProtocolCallbacks& protocolCallbacks();

  explicit HVXClientChannelManager(Dependencies dependencies);

 private:
  struct Registration {
    ConnectHandler handler;
    std::optional<HVXClientChannelOwner> owner;
  };

  bool setUp();
  std::string registrySummary() const;

  Dependencies dependencies_;
  std::shared_ptr<platform::UserNexus> nexus_;
  std::map<std::string, Registration> clientChannelRegistrations_;
  std::map<HVXClientChannelUUID, std::shared_ptr<HVXClientChannel>> clientChannels_;
  std::map<HVXClientChannelUUID, std::string> acceptedDestinations_;  // channels handed to an owner
  std::shared_ptr<platform::VirtualInterface> vifRef_;
  std::shared_ptr<platform::NexusController> osNexusController_;
  platform::NexusUUID osNexusUUID_{};
  std::shared_ptr<HVXNexusAgent> agent_;
  std::shared_ptr<platform::NetworkAgentRegistration> registration_;
  std::string interfaceAddressText_;
};

// The receive loop of transport-thread mode, run on the transport thread on every read event.
void _clientChannel_read_datagrams(const std::shared_ptr<HVXClientChannel>& channel);

// One batch of protocol-handler mode's input drain: at most kMostInputFramesPerBatch frames to
// the channel's read handler → true when frames came (the drain runs it again), false without a
// read handler or frames. Where the platform delivers the channel's input (the transport thread).
bool _clientChannel_read_frames(HVXClientChannel& channel, platform::FrameProtocolRecord* protocol,
                                platform::FrameChannel& frames);

}  // namespace hvx::pairing
