// A tunnel controller that records what the code above it asks: the sockets opened and closed,
// the global links started, stopped, connected and disconnected, the relay sessions accepted,
// the connection-data calls, the statistics and link information asked for, the link
// preferences set, the statistics cleared, and the client clean-ups. Handlers are kept for the test to answer (connects, disconnects, connection data).
// The answers are the test's to set: an open's completion is kept unless the test sets an open
// answer or an `onOpen` handler, a disconnect's unless it sets `onDisconnect`, a close with a completion answers the counters set, the statistics are the map set,
// the link information the link type and radio technology set (on the main queue). The stops,
// closes, disconnects and clean-ups are also logged in order in `calls`, one line each, and told
// to `onCall` for a test that orders them against other fakes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/runtime/Queue.h"
#include "tests/HVXAgent/tunnel/fakes/QuietUTunController.h"

namespace hvx::tunnel::testing {

class RecordingUTunController final : public QuietUTunController {
 public:
  // How an open answers when the test asks for it: the socket and the error, on the open's queue.
  struct OpenAnswer {
    int socket = -1;
    std::optional<HVXError> error;
  };
  struct Open {
    hvx::ValueDictionary options;
    platform::Queue queue;
    OpenSocketCompletion completion;
  };
  struct Connect {
    std::string sessionID;
    HVXGlobalLinkSessionInfo info;
    ErrorHandler handler;
  };
  struct Accepted {
    std::string sessionID;
    std::optional<std::string> relaySessionID;
    hvx::ValueDictionary options;
  };

  void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                   OpenSocketCompletion completion) override {
    if (onOpen) {
      opens.push_back(Open{options, queue, nullptr});
      onOpen(options, queue, std::move(completion));
      return;
    }
    if (!openAnswer) {
      opens.push_back(Open{options, queue, std::move(completion)});
      return;
    }
    opens.push_back(Open{options, queue, nullptr});
    queue.async([completion = std::move(completion), answer = *openAnswer]() mutable {
      completion(std::nullopt, 0, std::nullopt, 0, answer.socket, answer.error);
    });
  }
  void closeSocketWithOptions(const hvx::ValueDictionary& options) override {
    closedSockets.push_back(options);
    tell("close " + streamOf(options) + " @" + deviceOf(options));
  }
  void closeSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                    CloseSocketCompletion completion) override {
    closedWithCompletion.push_back(options);
    if (!completion) return;
    if (!queue) queue = platform::Queue::global();
    queue.async([completion = std::move(completion), c = closeCounters]() mutable { completion(c[0], c[1], c[2], c[3]); });
  }
  void reloadSettings() override {}
  void cleanupSocketsForClient(const std::string& listenerID) override {
    cleanedUpClients.push_back(listenerID);
    tell("cleanupSocketsForClient " + listenerID);
  }
  void stopGlobalLink(const std::string& deviceID) override {
    stoppedGlobalLinks.push_back(deviceID);
    tell("stopGlobalLink " + deviceID);
  }
  void startGlobalLinkForDefaultPairedDevice() override {
    ++defaultGlobalLinkStarts;
    tell("startGlobalLinkForDefaultPairedDevice");
  }
  void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& info) override {
    defaultGlobalLinkConnects.push_back(info.values);
  }
  std::map<std::string, HVXServiceStatistics> perServiceDataTransferredForDeviceServices(
      const std::string& deviceID, const std::vector<std::string>&) override {
    statisticsAsked.push_back(deviceID);
    return statistics;
  }
  void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                       const HVXGlobalLinkSessionInfo& info,
                                                       ErrorHandler handler) override {
    connects.push_back(Connect{sessionID, info, std::move(handler)});
  }
  void disconnectGlobalLinkCompletionHandler(const std::string& sessionID, ErrorHandler handler) override {
    disconnected.push_back(sessionID);
    tell("disconnectGlobalLink " + sessionID);
    if (onDisconnect) {
      onDisconnect(sessionID, std::move(handler));
      return;
    }
    disconnects.push_back(std::move(handler));
  }
  void setAcceptedRelaySessionRelaySessionIDOptions(const std::string& sessionID, const OptionalID& relaySessionID,
                                                    const hvx::ValueDictionary& options) override {
    accepted.push_back(Accepted{sessionID, relaySessionID, options});
  }
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID, bool isInitiator,
                                                                      const OptionalID&, bool) override {
    connectionsStarted.push_back(deviceID + (isInitiator ? " initiator" : " receiver"));
  }
  void startUDPGlobalLinkForDevice(const std::string& deviceID) override { started.push_back(deviceID); }
  void stopUDPGlobalLinkForDevice(const std::string& deviceID) override {
    stopped.push_back(deviceID);
    tell("stopUDPGlobalLink " + deviceID);
  }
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

  // Answers the kept open at `index` with the socket (-1 and an error for a failure).
  void complete(size_t index, int socket, std::optional<HVXError> error = std::nullopt) {
    opens.at(index).completion(std::nullopt, 0, std::nullopt, 0, socket, error);
  }
  // The handler of the last disconnect (out_of_range before any).
  ErrorHandler& disconnectDone() { return disconnects.at(disconnects.size() - 1); }
  static std::string streamOf(const hvx::ValueDictionary& options) { return text(options, HVXOpenSocketOptionStreamNameKey); }
  static std::string deviceOf(const hvx::ValueDictionary& options) { return text(options, HVXOpenSocketOptionCBUUIDKey); }

  void stopUDPGlobalLinkForDefaultPairedDevice() override { ++defaultUDPGlobalLinkStops; }
  void setPreferInfraWiFi(bool prefer) override { preferInfraWiFi.push_back(prefer); }
  void setLinkPreferences(const std::string& service) override { linkPreferences.push_back(service); }
  hvx::ValueDictionary copyLinkStatsDict() override {
    ++linkStatsReads;
    return linkStats;
  }
  uint64_t totalPacketsReceivedForDeviceServices(const std::string&, const std::vector<std::string>&) override {
    return socketPacketsReceived;
  }
  PerServiceQueueStatistics perServiceDataSentForDeviceServices(const std::string&,
                                                                const std::vector<std::string>&) override {
    return sentStatistics;
  }
  PerServiceQueueStatistics perServiceDataReceivedForDeviceServices(const std::string&,
                                                                    const std::vector<std::string>&) override {
    return receivedStatistics;
  }
  void clearStats() override { ++statsCleared; }

  std::vector<std::string> started, stopped, created, processed;
  std::vector<std::string> stoppedGlobalLinks, disconnected, connectionsStarted;
  std::vector<std::string> cleanedUpClients, statisticsAsked;
  std::vector<std::string> calls;
  int defaultGlobalLinkStarts = 0;
  int defaultUDPGlobalLinkStops = 0;
  int statsCleared = 0;
  int linkStatsReads = 0;
  std::vector<bool> preferInfraWiFi;
  std::vector<std::string> linkPreferences;
  std::vector<hvx::ValueDictionary> defaultGlobalLinkConnects;
  std::vector<Open> opens;
  std::vector<hvx::ValueDictionary> closedSockets, closedWithCompletion;
  std::vector<Connect> connects;
  std::vector<ErrorHandler> disconnects;
  std::vector<Accepted> accepted;
  hvx::Data remoteData;
  DataReadyHandler dataReady;
  ErrorHandler processDone;
  std::vector<std::string> linkInformationAsked;

  // The answers.
  std::optional<OpenAnswer> openAnswer;
  // Answers each open itself when set (a test that hands out real sockets); the open is still recorded.
  std::function<void(const hvx::ValueDictionary&, platform::Queue, OpenSocketCompletion)> onOpen;
  std::array<uint64_t, 4> closeCounters{0, 0, 0, 0};  // packets sent, bytes sent, packets received, bytes received
  std::map<std::string, HVXServiceStatistics> statistics;
  hvx::ValueDictionary linkStats;
  uint64_t socketPacketsReceived = 0;
  PerServiceQueueStatistics sentStatistics, receivedStatistics;
  int64_t linkType = 0;
  int64_t radioAccessTechnology = 0;
  // Answers each disconnect itself when set, in place of keeping its handler.
  std::function<void(const std::string& sessionID, ErrorHandler handler)> onDisconnect;
  std::function<void(const std::string& call)> onCall;

 private:
  void tell(const std::string& call) {
    calls.push_back(call);
    if (onCall) onCall(call);
  }
  static std::string text(const hvx::ValueDictionary& options, std::string_view key) {
    const hvx::Value* value = options.find(key);
    return value && value->stringValue() ? *value->stringValue() : std::string();
  }
};

}  // namespace hvx::tunnel::testing
