// A client's sockets to a companion device: opened and closed through the tunnel controller on
// a copy of the client's options that names the target device, with the open and close metrics
// and trace points. The opened descriptor travels to the calling client as a "device-socket"
// object; the daemon keeps none of it.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/RegistrationRequestsSupport.h"
#include "HVXAgent/requests/SocketRequestOptions.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/base/UniqueFd.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXKernelTrace.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::requests {

namespace {

constexpr hvx::LogHandle kSocketRequestsDaemonLog = OSLogHandleForHVXCategory("HVXDaemon");
constexpr hvx::LogHandle kSocketRequestsTransportLog = OSLogHandleForTransportCategory("UTun");
// The first trace point is written once the caller has passed the entitlement check, the second
// when the tunnel controller's completion runs. A refused open writes neither, and an open that
// finds no controller writes only the first.
constexpr uint32_t kSocketRequestsOpenTrace = 0x2B09006C;
constexpr uint32_t kSocketRequestsOpenReturnedTrace = 0x2B090070;

// Both open and close ask this before they touch the tunnel controller. Without a shared frame the
// answer is false, so the request is refused. `service` is empty when the client sent no "service"
// string, and it goes to the check in that state.
bool socketRequestCallerIsEntitled(const std::optional<std::string>& service, const QLMessageContext& context) {
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
  return frame && frame->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
                      context.localObject(), kHVXSelfSessionEntitlement, service);
}

// Sends the "device-socket" object to the calling client; without a client the descriptor is
// closed when `socket` goes.
void socketRequestsAnswer(const std::shared_ptr<QLLocalObject>& caller, hvx::UniqueFd socket,
                          const std::optional<std::string>& handlerID, const std::optional<HVXError>& error) {
  // The optional keys are left out rather than set to an empty value. A success therefore carries
  // no "error", and a client that gave no handler ID gets none back.
  hvx::ValueDictionary objectContext{{"object-type", hvx::Value(std::string("device-socket"))}};
  if (handlerID) objectContext.set("completionHandlerID", hvx::Value(*handlerID));
  if (error) objectContext.set("error", error->dictionaryRepresentation());
  std::shared_ptr<hvx::core::DaemonRequestFrame> frame = hvx::core::DaemonRequestFrame::sharedInstance();
  hvx::core::DaemonRequestFrame::EventProxy proxy = frame ? frame->listenerForLocalObject(caller) : nullptr;
  if (!proxy) return;
  // An empty descriptor is sent as well: refusals and failures reach the client through this same
  // call, told apart by the "error" entry.
  proxy->braskObjectObjectContext(std::move(socket), objectContext);
}

std::string socketRequestsServiceText(const std::optional<std::string>& service) { return service.value_or(""); }

}  // namespace

// A missing key and a value of another type both give nullopt, so callers cannot tell them apart.
// The text is copied out, so the result does not depend on the dictionary staying alive.
std::optional<std::string> socketRequestString(const hvx::ValueDictionary& options, std::string_view key) {
  const hvx::Value* value = options.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Three outcomes are possible. With the default flag true, the default ID is written and
// isToDefaultPairedDevice is true. With no true flag and a Bluetooth identifier "X", "X" is
// written and both flags stay false. With neither, the default ID is written,
// isToDefaultPairedDevice stays false and lacksBTUUID is true.
SocketRequestTarget socketRequestTarget(const hvx::ValueDictionary& clientOptions) {
  SocketRequestTarget target{clientOptions, false, false};
  const hvx::Value* isDefault = clientOptions.find(HVXDevicePropertyDefaultPairedDevice);
  if (isDefault && isDefault->boolValue().value_or(false)) {
    target.isToDefaultPairedDevice = true;
    target.options.set(std::string(HVXOpenSocketOptionCBUUIDKey), hvx::Value(std::string(kHVXDefaultPairedDeviceID)));
    // Returning here means a Bluetooth identifier sent along with the default flag is ignored, and
    // lacksBTUUID stays false because none was needed.
    return target;
  }
  std::optional<std::string> btuuid = socketRequestString(clientOptions, HVXDevicePropertyBTUUID);
  target.lacksBTUUID = !btuuid;
  target.options.set(std::string(HVXOpenSocketOptionCBUUIDKey),
                     hvx::Value(btuuid ? *btuuid : std::string(kHVXDefaultPairedDeviceID)));
  return target;
}

void HVXDaemonCompanionRequests::openSocketWithOptionsMessageContext(const std::optional<hvx::ValueDictionary>& options,
                                                                     const QLMessageContext& context) {
  platform::assertMainQueue();
  const hvx::ValueDictionary clientOptions = options.value_or(hvx::ValueDictionary{});
  const std::optional<std::string> service = socketRequestString(clientOptions, "service");
  const std::optional<std::string> handlerID = socketRequestString(clientOptions, "completionHandlerID");
  const std::shared_ptr<QLLocalObject> caller = context.localObject();
  if (!socketRequestCallerIsEntitled(service, context)) {
    // Answered, so that the client's pending handler learns of the refusal.
    socketRequestsAnswer(caller, hvx::UniqueFd(), handlerID,
                         HVXError(std::string(kHVXSocketRequestErrorDomain), kHVXSocketRequestNotEntitled));
    return;
  }
  hvx::kernelTracePoint(kSocketRequestsOpenTrace);
  QLLog(kSocketRequestsDaemonLog, "opensocket [%@] context=[%@] (handlerID:%@) ***\n", hvx::Value(clientOptions),
        std::string("client"), handlerID.value_or(""));
  SocketRequestTarget target = socketRequestTarget(clientOptions);
  if (target.lacksBTUUID) QLLog(kSocketRequestsDaemonLog, "opensocket was called for a non-default device without btuuid!!!!!!!!");
  std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance();
  if (!tunnel) {
    socketRequestsAnswer(caller, hvx::UniqueFd(), handlerID,
                         HVXError(std::string(kHVXSocketRequestErrorDomain), kHVXSocketRequestNoTunnel));
    return;
  }
  QLLog(kSocketRequestsTransportLog, "client directly calling UTUN's openSocketWithOptions");
  const bool isToDefault = target.isToDefaultPairedDevice;
  tunnel->openSocketWithOptionsQueueCompletionHandler(
      target.options, platform::Queue::main(),
      [caller, clientOptions, service, handlerID, isToDefault](
          const std::optional<std::string>&, uint64_t, const std::optional<HVXUTunController::UUIDBytes>&, uint16_t,
          int socket, const std::optional<HVXError>& error) {
        hvx::kernelTracePoint(kSocketRequestsOpenReturnedTrace);
        QLLog(kSocketRequestsTransportLog, "client's openSocketWithOptions call returned socket %d, error %@", socket,
              error ? error->description() : std::string("(null)"));
        if (std::shared_ptr<::HVXQMTLogging> metrics = ::HVXQMTLogging::sharedInstance()) {
          metrics->socketOpenedForServiceIsToDefaultPairedDeviceOpenErrorSocketError(
              socketRequestsServiceText(service), isToDefault, socket > 0 ? 0 : kHVXSocketOpenFailedMetricError,
              error ? static_cast<uint64_t>(error->code()) : 0);
        }
        // A descriptor that comes with an error is closed here, not handed on.
        hvx::UniqueFd descriptor(socket >= 0 ? socket : -1);
        if (error) descriptor.reset();
        QLLog(kSocketRequestsDaemonLog, "utun finished connection options[%@] socket(%d) handlerID[%@] error[%@] socketObject[%@]\n",
              hvx::Value(clientOptions), socket, handlerID.value_or(""),
              error ? error->description() : std::string("(null)"),
              std::string(descriptor.get() >= 0 ? "descriptor" : "(null)"));
        socketRequestsAnswer(caller, std::move(descriptor), handlerID, error);
      });
}

void HVXDaemonCompanionRequests::closeSocketWithOptionsMessageContext(const std::optional<hvx::ValueDictionary>& options,
                                                                      const QLMessageContext& context) {
  platform::assertMainQueue();
  const hvx::ValueDictionary clientOptions = options.value_or(hvx::ValueDictionary{});
  const std::optional<std::string> service = socketRequestString(clientOptions, "service");
  if (!socketRequestCallerIsEntitled(service, context)) return;
  QLLog(kSocketRequestsDaemonLog, "closesocket [%@]\n", hvx::Value(clientOptions));
  SocketRequestTarget target = socketRequestTarget(clientOptions);
  if (target.lacksBTUUID) QLWarn("closesocket was called for a non-default device without btuuid");
  std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance();
  if (!tunnel) return;
  const bool isToDefault = target.isToDefaultPairedDevice;
  tunnel->closeSocketWithOptionsQueueCompletionHandler(
      target.options, platform::Queue::main(),
      [service, isToDefault](uint64_t packetsSent, uint64_t bytesSent, uint64_t packetsReceived, uint64_t bytesReceived) {
        std::shared_ptr<::HVXQMTLogging> metrics = ::HVXQMTLogging::sharedInstance();
        if (!metrics) return;
        metrics->socketClosedForServiceIsToDefaultPairedDeviceCloseErrorSocketErrorBytesSentPacketsSentBytesReceivedPacketsReceived(
            socketRequestsServiceText(service), isToDefault, 0, 0, bytesSent, packetsSent, bytesReceived,
            packetsReceived);
      });
}

}  // namespace hvx::requests
