// A tunnel controller that records what the sessions above it ask: the sockets opened (their
// completions kept, never called) and closed, the global links started, stopped and
// disconnected, the connection-data calls with their handlers for the test to answer, and the
// link information asked for, answered on the main queue with the link type and radio
// technology the test sets. Main queue, like the calls it stands in for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/runtime/Queue.h"
#include "tests/HVXAgent/tunnel/fakes/QuietUTunController.h"

namespace hvx::tunnel::testing {

class RecordingUTunController final : public QuietUTunController {
 public:
  void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue,
                                                   OpenSocketCompletion completion) override {
    openedSockets.push_back(options);
    openCompletions.push_back(std::move(completion));
  }
  void closeSocketWithOptions(const hvx::ValueDictionary& options) override { closedSockets.push_back(options); }
  void reloadSettings() override {}
  void cleanupSocketsForClient(const std::string&) override {}
  void stopGlobalLink(const std::string& deviceID) override { stoppedGlobalLinks.push_back(deviceID); }
  void startGlobalLinkForDefaultPairedDevice() override {}
  void disconnectGlobalLinkCompletionHandler(const std::string& sessionID, ErrorHandler handler) override {
    disconnected.push_back(sessionID);
    disconnectDone = std::move(handler);
  }
  void setAcceptedRelaySessionRelaySessionIDOptions(const std::string&, const OptionalID& relaySessionID,
                                                    const hvx::ValueDictionary&) override {
    acceptedRelaySessions.push_back(relaySessionID.value_or("(none)"));
  }
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID, bool isInitiator,
                                                                      const OptionalID&, bool) override {
    connectionsStarted.push_back(deviceID + (isInitiator ? " initiator" : " receiver"));
  }
  void startUDPGlobalLinkForDevice(const std::string& deviceID) override { started.push_back(deviceID); }
  void stopUDPGlobalLinkForDevice(const std::string& deviceID) override { stopped.push_back(deviceID); }
  void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string& deviceID, const std::string&,
                                                                 DataReadyHandler handler) override {
    created.push_back(deviceID);
    dataReady = std::move(handler);
  }
  void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(const std::string& deviceID,
                                                                                 const hvx::Data& remote,
                                                                                 ErrorHandler handler) override {
    processed.push_back(deviceID);
    remoteData = remote;
    processDone = std::move(handler);
  }
  void getLinkInformationForDeviceCompletionHandler(const std::string& deviceID,
                                                    LinkInformationHandler completionHandler) override {
    linkInformationAsked.push_back(deviceID);
    if (!completionHandler) return;
    auto handler = std::make_shared<LinkInformationHandler>(std::move(completionHandler));
    const int64_t link = linkType;
    const int64_t rat = radioAccessTechnology;
    platform::Queue::main().async([handler, link, rat] { (*handler)(link, rat); });
  }

  std::vector<std::string> started, stopped, created, processed;
  std::vector<std::string> stoppedGlobalLinks, disconnected, acceptedRelaySessions, connectionsStarted;
  std::vector<hvx::ValueDictionary> openedSockets, closedSockets;
  std::vector<OpenSocketCompletion> openCompletions;
  ErrorHandler disconnectDone;
  hvx::Data remoteData;
  DataReadyHandler dataReady;
  ErrorHandler processDone;
  std::vector<std::string> linkInformationAsked;
  // The link information's answer.
  int64_t linkType = 0;
  int64_t radioAccessTechnology = 0;
};

}  // namespace hvx::tunnel::testing
