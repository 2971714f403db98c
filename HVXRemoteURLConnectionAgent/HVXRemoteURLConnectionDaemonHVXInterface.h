#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteAgentURLLoader.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLArchives.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLServicePort.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLWireArchives.h"
#include "platform/client/HVXService.h"
#include "platform/error/HVXError.h"
#include "platform/urlconnection/QLRemoteURLConnection.h"

// The URL-connection agent's side of its service with the same agent on the paired device,
// "com.vexlo.private.ferrix.hvxremoteurlconnection" (docs/formats.md, "The URL agents' messages
// between paired devices"). As responder it loads the default paired device's load requests
// and sends each result back to that device; as requester it keeps the bookkeeping of loaders
// sent to the paired device (send results, the 20 s response time-out, their completion by the
// paired device's response). Main queue.
class HVXRemoteURLConnectionDaemonHVXInterface : public std::enable_shared_from_this<HVXRemoteURLConnectionDaemonHVXInterface> {
 public:
  static constexpr const char* kServiceName = "com.vexlo.private.ferrix.hvxremoteurlconnection";
  // The most a message may carry (compressed): a result past it is answered with an error.
  static constexpr size_t kMaxMessageBytes = platform::QLRemoteURLConnection::kMaxBodyBytes;

  using AgentSource = std::function<std::shared_ptr<HVXAgentDaemon>()>;
  // Starts a configured loader (the agent's calls `load`).
  using LoadStarter = std::function<void(const std::shared_ptr<HVXRemoteAgentURLLoader>& loader)>;

  // The agent's: over its HVXService, the agent's loads and agent object.
  static std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> sharedInstance();
  // An interface over `port`; `agent` gives the agent object at use (may give null).
  static std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> create(
      std::shared_ptr<HVXRemoteURLServicePort> port, platform::RemoteURLConnectionEnvironment environment,
      AgentSource agent, LoadStarter starter = nullptr);
  ~HVXRemoteURLConnectionDaemonHVXInterface();
  HVXRemoteURLConnectionDaemonHVXInterface(const HVXRemoteURLConnectionDaemonHVXInterface&) = delete;
  HVXRemoteURLConnectionDaemonHVXInterface& operator=(const HVXRemoteURLConnectionDaemonHVXInterface&) = delete;

  // The isNearby of the service's default paired device; false when there is none.
  bool isNearby() const;

  // Sends one message to the default paired device at priority 300 with local delivery; with a
  // loader ID, a successful send is remembered for that loader, whose completion then comes from
  // the paired device's response, a failed send (error 1) or the time-out (error 2).
  bool sendHVXMessageForLoaderWithUniqueID(const hvx::ValueDictionary& message,
                                           const std::optional<std::string>& loaderUniqueID);

  // The service delegate's operations.
  void serviceAccountIncomingDataFromIDContext(const hvx::Data& data, const std::string& fromID,
                                               const hvx::ValueDictionary& context);
  void serviceAccountIdentifierDidSendWithSuccessError(const std::string& identifier, bool success,
                                                       const std::optional<HVXError>& error);
  void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(const std::string& deviceID,
                                                              std::function<void()> acknowledge);

  // The paired device's requests whose response is owed.
  size_t pendingResponseCount() const { return pendingResponses_.size(); }

 private:
  class Delegate;
  // One paired-device request being served: its loader once started (on the main queue after
  // the request), told apart from a later request of the same ID by its serial.
  struct PendingResponse {
    uint64_t serial = 0;
    std::shared_ptr<HVXRemoteAgentURLLoader> loader;
  };

  HVXRemoteURLConnectionDaemonHVXInterface(std::shared_ptr<HVXRemoteURLServicePort> port,
                                           platform::RemoteURLConnectionEnvironment environment, AgentSource agent,
                                           LoadStarter starter);
  void attachService(std::shared_ptr<HVXService> service);

  bool senderIsDefaultPairedDevice(const std::string& fromID) const;
  bool sendEncodedMessage(const hvx::ValueDictionary& message, const std::optional<hvx::Data>& data,
                          const std::optional<std::string>& loaderUniqueID);
  std::string pendingResponsesDescription() const;
  void handleLoadRequestMessageShouldUseSecureCoding(const hvx::ValueDictionary& message, bool secure);
  void handleLoadRequestResponseMessage(const hvx::ValueDictionary& message);
  void handleCancelMessage(const hvx::ValueDictionary& message);
  void startPeerLoad(const std::string& requestID, uint64_t serial, HVXRemoteURLLocalRequest load,
                     HVXRemoteURLArchiveForm form);
  void peerLoadFinished(const std::string& requestID, uint64_t serial, HVXRemoteURLArchiveForm form,
                        const std::optional<platform::RemoteURLResponse>& response, int64_t status,
                        const std::optional<hvx::Data>& data, const std::optional<platform::RemoteURLLoadError>& error);
  void sendLoadResponse(const std::optional<std::string>& requestID, HVXRemoteURLArchiveForm form,
                        const std::optional<platform::RemoteURLResponse>& response, int64_t status,
                        const std::optional<hvx::Data>& data, const std::optional<platform::RemoteURLLoadError>& error);
  void sendErrorResponse(const std::optional<std::string>& requestID, HVXRemoteURLArchiveForm form, int64_t code,
                         const std::string& description);
  // A local loader this agent sent to the paired device, when still registered.
  std::shared_ptr<HVXRemoteAgentURLLoader> sentLoaderForUniqueID(const std::string& uniqueID) const;
  void failSentLoader(const std::string& uniqueID, const std::string& messageID, int64_t code);

  const std::shared_ptr<HVXRemoteURLServicePort> port_;
  const platform::RemoteURLConnectionEnvironment environment_;
  const AgentSource agent_;
  const LoadStarter starter_;
  std::shared_ptr<HVXService> service_;
  std::shared_ptr<Delegate> delegate_;
  std::map<std::string, std::string> messageIDToLoaderUniqueIDMap_;
  std::set<std::string> sentLoaderUniqueIDs_;
  // The paired device's request ID -> the load serving it; only these produce a response.
  std::map<std::string, PendingResponse> pendingResponses_;
  uint64_t nextSerial_ = 1;
};
