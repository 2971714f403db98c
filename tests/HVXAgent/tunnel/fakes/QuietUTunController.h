// A tunnel controller with no interface, no device and no link manager: the statistics are empty,
// the pairing and link calls do nothing, an open answers socket -1 with error 5201 and a close
// four zeros (each once on its queue), the link requests with a handler answer their "no such
// link" error (8006) on the main queue, the link information (0, 0). Tests, fuzz targets and benchmarks of what sits above the tunnel derive
// from it and override only what their case looks at.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/runtime/Queue.h"

namespace hvx::tunnel::testing {

// Holds no state, so no call changes what a later one answers. Handlers that are answered are
// posted to a queue and not run inside the call, so a caller sees the same order as with an
// asynchronous controller: its own call returns first when it is on that serial queue. An empty
// handler is skipped before anything is queued. A derived class can override one method without
// keeping the others in step.
class QuietUTunController : public ::HVXUTunController {
 public:
  void reloadSettings() override {}
  void cleanupSocketsForClient(const std::string&) override {}
  void stopGlobalLink(const std::string&) override {}
  void startGlobalLinkForDefaultPairedDevice() override {}
  // A service that was asked for is absent from the result, not present with zeros, so callers
  // must cope with a missing key.
  std::map<std::string, HVXServiceStatistics> perServiceDataTransferredForDeviceServices(
      const std::string&, const std::vector<std::string>&) override {
    return {};
  }

  void startLocalSetup() override {}
  void addPairedDevice(const std::string&) override {}
  void connectPairedDevice(const std::string&) override {}
  void deletePairedDevice(const std::string&) override {}
  void obliterateConnectionInfo() override {}
  void tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string&, const std::optional<std::string>&) override {}
  void obliterateConnectionInfoWithCompletionBlockCompletionQueue(ObliterationCompletion completion,
                                                                  platform::Queue completionQueue) override {
    // Reports true although there was nothing to remove. The completion goes to the queue as
    // given, with no fallback for an empty one, unlike the socket calls below.
    if (completion) completionQueue.async([completion = std::move(completion)] { completion(true); });
  }
  std::map<std::string, HVXServiceStatistics> onTransportThread_PerServiceDataTransferredForDeviceServices(
      const std::string&, const std::vector<std::string>&) override {
    return {};
  }

  // Without a completion there is nobody to tell, so the call ends there. An empty queue is
  // replaced by the main queue, whereas the close below falls back to the global one.
  void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary&, platform::Queue queue,
                                                   OpenSocketCompletion completion) override {
    if (!completion) return;
    const HVXError error(kHVXUTunErrorDomain, kHVXUTunErrorUnableToCreateDevice);
    if (!queue) queue = platform::Queue::main();
    // The closure is not mutable, so its captures are const. Going through a shared pointer leaves
    // the completion itself callable as non-const and lets the closure be copied.
    auto shared = std::make_shared<OpenSocketCompletion>(std::move(completion));
    // The fifth argument is the socket and the sixth the error. The four before them stay empty,
    // as no socket was made.
    queue.async([shared, error] { (*shared)(std::nullopt, 0, std::nullopt, 0, -1, error); });
  }
  void closeSocketWithOptions(const hvx::ValueDictionary&) override {}
  // Answers even for a socket that was never opened, so code that waits for the close to finish
  // can go on.
  void closeSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary&, platform::Queue queue,
                                                    CloseSocketCompletion completion) override {
    if (!completion) return;
    if (!queue) queue = platform::Queue::global();
    auto shared = std::make_shared<CloseSocketCompletion>(std::move(completion));
    // The counters are packets sent, bytes sent, packets received and bytes received.
    queue.async([shared] { (*shared)(0, 0, 0, 0); });
  }
  void suspendSocketWithOptions(const hvx::ValueDictionary&) override {}
  void resumeSocketWithOptions(const hvx::ValueDictionary&) override {}
  // No value means that no version is known, which a caller can tell apart from an empty string.
  std::optional<std::string> controlChannelVersionForCbuuid(const std::string&) override { return std::nullopt; }

  void sendOTRNegotiationMessageNegotiationCountNegotiationData(const std::string&, uint32_t,
                                                                const hvx::Data&) override {}
  void sendSuspendOTRNegotiationMessage(const std::string&) override {}

  // Code running on this controller has to check for null before it uses the link manager.
  std::shared_ptr<HVXLinkManager> linkManager() const override { return nullptr; }
  void startUDPGlobalLinkForDevice(const std::string&) override {}
  void stopUDPGlobalLinkForDevice(const std::string&) override {}
  void stopUDPGlobalLinkForDefaultPairedDevice() override {}
  void createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string&, const std::string&,
                                                                  DataReadyHandler dataReadyHandler) override {
    if (!dataReadyHandler) return;
    // Posted here and not through postError because this handler takes two arguments: no data,
    // then the error. The closure does not hold the controller, so the answer still comes if the
    // controller is gone by then.
    platform::Queue::main().async([handler = std::move(dataReadyHandler)] {
      handler(std::nullopt, noLinkError(kHVXUDPGlobalLinkErrorDomain));
    });
  }
  void processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
      const std::string&, const hvx::Data&, ErrorHandler completionHandler) override {
    // The handler is moved along, and postError deals with an empty one.
    postError(std::move(completionHandler), kHVXUDPGlobalLinkErrorDomain);
  }
  // Takes no handler, so a caller gets no sign that the connection was not started.
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string&, bool, const OptionalID&,
                                                                      bool) override {}
  void connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo&) override {}
  void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string&, const HVXGlobalLinkSessionInfo&,
                                                       ErrorHandler connectReadyHandler) override {
    // Gives the same code as the UDP calls but in the global link's domain, so a handler that
    // looks at the domain can tell them apart.
    postError(std::move(connectReadyHandler), kHVXGlobalLinkErrorDomain);
  }
  // Only a session's global link answers a disconnect.
  void disconnectGlobalLinkCompletionHandler(const std::string&, ErrorHandler) override {}
  void setAcceptedRelaySessionRelaySessionIDOptions(const std::string&, const OptionalID&,
                                                    const hvx::ValueDictionary&) override {}
  // The two values are the link type and the radio access technology. There is no error argument,
  // so zeros are all that a caller learns about a missing link.
  void getLinkInformationForDeviceCompletionHandler(const std::string&,
                                                    LinkInformationHandler completionHandler) override {
    if (!completionHandler) return;
    auto shared = std::make_shared<LinkInformationHandler>(std::move(completionHandler));
    platform::Queue::main().async([shared] { (*shared)(0, 0); });
  }
  void setPreferInfraWiFi(bool) override {}
  void setLinkPreferences(const std::string&) override {}
  hvx::ValueDictionary copyLinkStatsDict() override { return {}; }

  PerServiceQueueStatistics perServiceDataSentForDeviceServices(const std::string&,
                                                                const std::vector<std::string>&) override {
    return {};
  }
  PerServiceQueueStatistics perServiceDataReceivedForDeviceServices(const std::string&,
                                                                    const std::vector<std::string>&) override {
    return {};
  }
  // Zero agrees with the empty per-service maps above: a caller that adds those up gets the same
  // total.
  uint64_t totalPacketsSentForDeviceServices(const std::string&, const std::vector<std::string>&) override {
    return 0;
  }
  uint64_t totalPacketsReceivedForDeviceServices(const std::string&, const std::vector<std::string>&) override {
    return 0;
  }
  void clearStats() override {}

 protected:
  // The code is fixed and the caller picks the domain, which keeps the handlers' errors alike.
  static HVXError noLinkError(const char* domain) { return HVXError(domain, kHVXLinkManagerNoLinkErrorCode); }
  // Shared by the calls whose handler takes only an error. The domain is kept as a bare pointer
  // until the task runs, so it must outlive the call; the callers here pass constants. Being
  // static, it needs no controller when the task runs.
  static void postError(ErrorHandler handler, const char* domain) {
    if (!handler) return;
    platform::Queue::main().async([handler = std::move(handler), domain] { handler(noLinkError(domain)); });
  }
};

}  // namespace hvx::tunnel::testing
