/*
 * Answers the tunnel's operations when no device record, connected link or link manager stands
 * behind them. Nothing is opened, sent or stored: operations that take a completion answer it with
 * fixed values or an error, and the rest log a line, release the buffer they were given or zero
 * their outputs. Completions are moved behind a shared pointer and posted to a queue rather than
 * run inside the call. The SKE data handler is the exception, as it runs before its method
 * returns. An empty completion is dropped without an answer.
 */
#include "HVXAgent/tunnel/api/HVXUTunController.h"

#include <memory>
#include <utility>

#include "platform/log/LogFormatter.h"
#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kUTunApiLog = OSLogHandleForTransportCategory("UTun");

// The description is taken by value and moved into the dictionary, so a freshly formatted text is
// not copied again.
HVXError uTunApiError(int64_t code, std::string description) {
  return HVXError(kHVXUTunErrorDomain, code, hvx::ValueDictionary{{kHVXErrorDescriptionKey, std::move(description)}});
}

// The code is the same for every domain passed in, so a caller has to look at the domain to tell
// which kind of link was absent.
HVXError noLinkError(const char* domain, const char* description) {
  return HVXError(domain, kHVXLinkManagerNoLinkErrorCode, hvx::ValueDictionary{{kHVXErrorDescriptionKey, description}});
}

// A handler posted to the main queue; queues hold copyable tasks, so the move-only callback
// travels behind a shared pointer.
template <class Handler, class... Args>
void postToMain(Handler handler, Args... args) {
  // Tested before the move, because an empty handler would otherwise be posted and then called on
  // the main queue.
  if (!handler) return;
  auto shared = std::make_shared<Handler>(std::move(handler));
  // The arguments are captured by value: the task may run after the caller's frame is gone, so
  // references to its locals would dangle.
  platform::Queue::main().async([shared, args...]() mutable { (*shared)(args...); });
}

}  // namespace

void HVXUTunController::openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options,
                                                                    platform::Queue queue,
                                                                    OpenSocketCompletion completion) {
  if (!completion) return;
  const hvx::Value* cbuuidValue = options.find(HVXOpenSocketOptionCBUUIDKey);
  // A missing option and one without a string value both end as an empty identifier. The open
  // still answers with its error, and the text merely lacks the identifier.
  const std::string* cbuuidText = cbuuidValue ? cbuuidValue->stringValue() : nullptr;
  const std::string cbuuid = cbuuidText ? *cbuuidText : std::string();
  const HVXError error = uTunApiError(
      kHVXUTunErrorUnableToCreateDevice,
      hvx::formatLog("%@: openSocketWithOptions unable to create new device - cannot continue", cbuuid));
  // The default differs from that of the close below: an open without a queue answers on the main
  // queue, a close on a global one.
  if (!queue) queue = platform::Queue::main();
  auto shared = std::make_shared<OpenSocketCompletion>(std::move(completion));
  // The six values are no version, capability flags 0, no instance ID, compatibility version 0,
  // socket -1 and the error. The error is captured by copy because the task outlives this call.
  queue.async([shared, error] { (*shared)(std::nullopt, 0, std::nullopt, 0, -1, error); });
}

void HVXUTunController::closeSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary&,
                                                                     platform::Queue queue,
                                                                     CloseSocketCompletion completion) {
  // With nobody to answer there is nothing left to do, as no flow exists here to be closed.
  if (!completion) return;
  if (!queue) queue = platform::Queue::global();
  auto shared = std::make_shared<CloseSocketCompletion>(std::move(completion));
  queue.async([shared] { (*shared)(0, 0, 0, 0); });
}

// The message is not kept for a later link: after this line it is gone, and a caller that still
// needs it has to send it again.
void HVXUTunController::sendOTRNegotiationMessageNegotiationCountNegotiationData(const std::string& token, uint32_t,
                                                                                 const hvx::Data&) {
  QLLog(kUTunApiLog, "Drop OTR negotiation message for %@, link is not connected.", token);
}

void HVXUTunController::sendSuspendOTRNegotiationMessage(const std::string& token) {
  QLLog(kUTunApiLog, "Drop suspend OTR negotiation message for %@, link is not connected.", token);
}

void HVXUTunController::createConnectionDataForDeviceLocalPartyIDDataReadyHandler(const std::string&,
                                                                                   const std::string&,
                                                                                   DataReadyHandler dataReadyHandler) {
  // The values are made in the task: g++ 12 takes a copied empty optional<vector> for uninitialised.
  if (!dataReadyHandler) return;
  auto shared = std::make_shared<DataReadyHandler>(std::move(dataReadyHandler));
  platform::Queue::main().async([shared] {
    (*shared)(std::nullopt, noLinkError(kHVXUDPGlobalLinkErrorDomain, "No UDPGlobalLink is found"));
  });
}

void HVXUTunController::processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
    const std::string&, const hvx::Data&, ErrorHandler completionHandler) {
  // The error is wrapped in an optional here because the template deduces its argument types from
  // what is passed, and the task then holds exactly that type.
  postToMain(std::move(completionHandler),
             std::optional<HVXError>(noLinkError(kHVXUDPGlobalLinkErrorDomain, "No UDPGlobalLink is found")));
}

// Reports under the GlobalLink domain, unlike the two connection-data methods above, although the
// numeric code is the same.
void HVXUTunController::connectGlobalLinkSessionInfoConnectReadyHandler(const std::string&,
                                                                        const HVXGlobalLinkSessionInfo&,
                                                                        ErrorHandler connectReadyHandler) {
  postToMain(std::move(connectReadyHandler),
             std::optional<HVXError>(noLinkError(kHVXGlobalLinkErrorDomain, "No GlobalLink is found.")));
}

void HVXUTunController::getLinkInformationForDeviceCompletionHandler(const std::string&,
                                                                     LinkInformationHandler completionHandler) {
  // The zeros are spelled as int64_t so that the values stored in the task already have the
  // handler's parameter type.
  postToMain(std::move(completionHandler), int64_t{0}, int64_t{0});
}

void HVXUTunController::setPreferInfraWiFi(bool) {
  QLLog(kUTunApiLog, "setPreferInfraWiFi failed due to invalid linkManager");
}

void HVXUTunController::setLinkPreferences(const std::string&) {
  QLLog(kUTunApiLog, "setLinkPreferences failed due to invalid linkManager");
}

hvx::ValueDictionary HVXUTunController::copyLinkStatsDict() {
  QLLog(kUTunApiLog, "copyLinkStatsDict failed due to invalid linkManager");
  // An empty dictionary is the whole answer, so a caller that must tell a failed fetch from empty
  // statistics has just the log line to go by.
  return {};
}

uint64_t HVXUTunController::onTransportThread_SendToGlobalLinkWithSessionIDPacketBuffer(
    const std::string&, HVXLinkPacketBuffer* packetBuffer) {
  // Ownership passes in with the call, so the buffer is given back even though nothing was sent. A
  // buffer marked callerOwned stays with its owner, and releasing it here would take it away from
  // under the caller. A null buffer is skipped and gets the same result.
  if (packetBuffer && !packetBuffer->callerOwned) HVXLinkPacketBufferRelease(packetBuffer);
  return HVXLinkSendResultUnknownError;
}

void HVXUTunController::onTransportThread_SendSKEDataSkeDataCompletionHandler(const std::string&, const hvx::Data&,
                                                                             ErrorHandler completionHandler) {
  // The handler runs inside this call, so a caller must be ready for it before the method returns
  // and should hold no lock that the handler takes.
  if (completionHandler) {
    completionHandler(noLinkError(kHVXLinkManagerErrorDomain, "there is no link for sendSKEData"));
  }
}

void HVXUTunController::onTransportThread_CurrentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(
    const std::string&, int32_t* signalRaw, int32_t* signalStrength, int32_t* signalGrade) {
  // Each output is optional. Those given are zeroed, so a caller does not read an uninitialised
  // variable when there is no link.
  if (signalRaw) *signalRaw = 0;
  if (signalStrength) *signalStrength = 0;
  if (signalGrade) *signalGrade = 0;
}
