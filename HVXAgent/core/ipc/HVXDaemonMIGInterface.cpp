/*
 * Runs the listener on which the daemon's clients arrive and sorts what each one sends. Peer
 * events come in on the main queue and split three ways: a set-up request goes to the delegate and
 * is answered with a reply, while a descriptor hand-over and an ordinary call become invocations
 * queued on the connection's local object. Set-up therefore has to come first, since the other two
 * are dropped while the connection has no local object. The listener's life is tracked by a
 * started flag and a shutting-down flag, which tells an intended end from one that must terminate
 * the process. A system notification publishes whether the daemon is accepting.
 */
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"

#include <mutex>
#include <optional>
#include <utility>

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/core/ipc/EndpointPeerEvent.h"
#include "HVXAgent/core/ipc/InvocationCalls.h"
#include "HVXAgent/core/ipc/RequestQueues.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLBrask.h"
#include "platform/ipc/QLLocalObject.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/log/TruncatedValueDescription.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "platform/process/Process.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr hvx::LogHandle kEndpointLog = OSLogHandleForHVXCategory("HVXDaemonMIGInterface");
constexpr hvx::LogHandle kInterfaceRegistrationLog = OSLogHandleForRegistrationCategory("Registration");

constexpr const char* kRunningNotifyName = "_HVXDaemonRunningNotifyToken";
// The set-up marker, portName and setupInfo are read from the request; response is written into
// the reply, and only when the delegate supplied a value.
constexpr const char* kSetupRequestKey = "setup-request";
constexpr const char* kPortNameKey = "portName";
constexpr const char* kSetupInfoKey = "setupInfo";
constexpr const char* kResponseKey = "response";

template <class T>
std::optional<T> read(const platform::IpcMessage& message, const char* key) {
  const hvx::Value* value = message.body().find(key);
  return value ? value->as<T>() : std::nullopt;
}

// An empty optional compares unequal to true, so a missing marker counts as false.
bool isTrue(const platform::IpcMessage& message, const char* key) { return read<bool>(message, key) == true; }

// The dictionary under `key`, moved out of the request's body (which is not read again for it),
// so that a set-up does not copy the client's property list.
std::optional<hvx::ValueDictionary> takeDictionary(platform::IpcMessage& message, const char* key) {
  // find gives a pointer into the body, so the move empties the dictionary in place while its key
  // stays. Anything that needs the contents, such as logging the body, has to run before this.
  hvx::Value* value = message.body().find(key);
  hvx::ValueDictionary* dictionary = value ? value->mutableDictionary() : nullptr;
  if (!dictionary) return std::nullopt;
  return std::move(*dictionary);
}

// A string the peer sent, as a log line shows it: truncated (none stays none).
std::optional<std::string> truncatedPeerText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return QLTruncatedLoggingStringForString(*text);
}

// Whether the request's handler runs on the main queue whatever its priority.
bool requestRunsOnMainQueue(const platform::IpcMessage& message) {
  // A request with a missing selector gives false here, so with a priority of 100 it still goes to
  // that priority's queue and is left for decoding to judge.
  const std::optional<std::string> selector = read<std::string>(message, hvx::kCallSelectorKey);
  return selector && hvx::requestQueueForSelector(*selector) == hvx::RequestQueue::Main;
}

// A context naming the calling client, the frame that carried the call and its priority.
std::shared_ptr<QLMessageContext> contextFor(const std::shared_ptr<QLLocalObject>& localObject,
                                             const platform::IpcMessage& message, int64_t priority) {
  auto context = std::make_shared<QLMessageContext>();
  context->setLocalObject(localObject);
  context->setMessageID(message.messageId());
  context->setPriority(priority);
  return context;
}

}  // namespace

std::shared_ptr<HVXDaemonMIGInterface> HVXDaemonMIGInterface::sharedInstance() {
  // The factory must be in place before the first lookup; call_once makes threads racing here wait
  // until it is. It builds with make_shared because acceptIncomingGrantRequests needs
  // weak_from_this.
  static std::once_flag factoryInstalled;
  std::call_once(factoryInstalled, [] {
    hvx::Instances::setFactory<HVXDaemonMIGInterface>([] { return std::make_shared<HVXDaemonMIGInterface>(); });
  });
  return hvx::Instances::sharedInstance<HVXDaemonMIGInterface>();
}

HVXDaemonMIGInterface::HVXDaemonMIGInterface() = default;

HVXDaemonMIGInterface::~HVXDaemonMIGInterface() {
  // The callbacks hold only weak pointers, which can no longer be locked at this point, so
  // cancelling cannot lead back into this object.
  shuttingDown_ = true;
  if (server_) server_->cancel();
}

std::string HVXDaemonMIGInterface::description() const {
  std::string text = "<HVXDaemonMIGInterface ";
  text += kHVXDaemonAuthGrantPortName;
  text += server_ ? " listening" : (shuttingDown_ ? " closed" : " not listening");
  text += ">";
  return text;
}

void HVXDaemonMIGInterface::acceptIncomingGrantRequests() {
  // Later calls do nothing. denyIncomingGrantRequests leaves started_ set, so accepting cannot be
  // resumed on the same object.
  if (started_) return;
  started_ = true;
  QLLog(kEndpointLog, "Accepting Incoming Grant Requests");

  // The listener is owned by this object and keeps the callbacks, so a strong pointer in them
  // would form a cycle. The object must already be owned by a shared_ptr, else this pointer is
  // empty and every event is ignored.
  std::weak_ptr<HVXDaemonMIGInterface> weak = weak_from_this();
  auto died = [weak](const std::string& reason) {
    if (auto self = weak.lock()) self->portDied(reason);
  };
  server_ = QLBraskCreateServerConnection(
      kHVXDaemonAuthGrantPortName, died, died,
      [weak](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
        if (auto self = weak.lock()) self->handlePeerEvent(connection, event);
      },
      platform::Queue::main());
  if (!server_) {
    QLWarn(kEndpointLog, "HVXDaemonMIGInterface: Could not create server with name: %@", kHVXDaemonAuthGrantPortName);
    platform::Process::exit(-1);
    return;
  }
  // Resuming comes before publishing state 1, so a process woken by the notification finds the
  // listener already resumed.
  server_->resume();
  setRunningState(1);
}

void HVXDaemonMIGInterface::denyIncomingGrantRequests() {
  // Set before the cancel, so that if the cancel is reported as the listener's end, portDied
  // returns instead of exiting the process.
  shuttingDown_ = true;
  // Moving into a local empties server_ first and keeps the listener alive until cancel has
  // returned.
  if (std::shared_ptr<platform::IpcListener> server = std::move(server_)) server->cancel();
  server_.reset();
  setRunningState(0);
}

void HVXDaemonMIGInterface::setRunningState(uint64_t state) {
  const std::string name = QLUserScopedNotification(kRunningNotifyName);
  // Registration happens on first use and the token is kept. If registering fails, later calls
  // return below without trying again; only a missing notify_ is looked up anew.
  if (!notify_) {
    notify_ = platform::SystemNotify::shared();
    notifyToken_ = notify_ ? notify_->registerCheck(name) : platform::SystemNotify::kInvalidToken;
  }
  if (!notify_ || notifyToken_ == platform::SystemNotify::kInvalidToken) return;
  // The state is stored before the post, so an observer that reads it on being woken sees the new
  // value.
  notify_->setState(notifyToken_, state);
  notify_->post(name);
}

void HVXDaemonMIGInterface::portDied(const std::string& reason) {
  // Reached for both ways the listener can end. Only an end that nobody asked for goes on to
  // terminate the process with a failure status.
  if (shuttingDown_) return;
  QLWarn(kEndpointLog, "HVXDaemonMIGInterface auth port died: %@", *this);
  QLLog(kEndpointLog, "The listener ended: %@", reason);
  server_.reset();
  platform::Process::exit(-1);
}

void HVXDaemonMIGInterface::handlePeerEvent(const std::shared_ptr<platform::IpcConnection>& connection,
                                            platform::IpcPeerEvent& event) {
  if (QLShouldLog()) QLLog(kEndpointLog, "Incoming peer auth grant request");
  if (!hvx::endpointShouldReadPeerEvent(connection, event, kEndpointLog, "Connection")) return;
  if (!event.message) {
    QLLog(kEndpointLog, "received unknown from peer(%d): %s", connection->pid(), event.reason);
    return;
  }
  platform::IpcMessage& message = *event.message;
  // Set-up is tested first, so a message with both markers is a set-up request. One with neither
  // is treated as a call.
  if (isTrue(message, kSetupRequestKey)) {
    handleSetupRequest(connection, message);
  } else if (isTrue(message, hvx::kHandOverMarkerKey)) {
    handleDescriptorHandOver(connection, message);
  } else {
    // Moved, unlike in the other two branches, because a call with a priority outlives this event
    // on another queue.
    handleRequest(connection, std::move(message));
  }
}

void HVXDaemonMIGInterface::handleSetupRequest(const std::shared_ptr<platform::IpcConnection>& connection,
                                               platform::IpcMessage& message) {
  QLLog(kEndpointLog, "Incoming peer auth grant request");
  // Logged before takeDictionary below empties setupInfo in the body.
  if (QLShouldLog()) {
    QLLog(kEndpointLog, "received message from peer(%d): %s", connection->pid(),
          hvx::peerValueLoggingDescription(hvx::Value(message.body())));
  }
  std::shared_ptr<HVXDaemonMIGInterfaceDelegate> delegate = delegate_.lock();
  const std::optional<std::string> portName = read<std::string>(message, kPortNameKey);
  const std::optional<hvx::ValueDictionary> setupInfo = takeDictionary(message, kSetupInfoKey);
  // The identity given to the delegate comes from the connection, not from the body, which the
  // client writes itself.
  const platform::AuditToken& auditToken = connection->auditToken();
  std::optional<hvx::Value> response;
  bool granted = false;
  // With no delegate left, granted stays false and the client still gets its acknowledgement.
  if (delegate) {
    granted = delegate->daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
        *this, auditToken.pid, auditToken, portName, connection, setupInfo, &response);
  }
  QLLog(kInterfaceRegistrationLog, "Port name request for: %@ from pid: %d granted: %@", truncatedPeerText(portName),
        auditToken.pid, granted ? "YES" : "NO");

  // The reply only acknowledges the request, granted or not: the outcome reaches the client as
  // an event.
  std::optional<platform::IpcMessage> reply = QLBraskCreateReply(message);
  if (!reply) return;
  if (response) reply->body().set(kResponseKey, std::move(*response));
  connection->sendReply(std::move(*reply));
}

void HVXDaemonMIGInterface::handleDescriptorHandOver(const std::shared_ptr<platform::IpcConnection>& connection,
                                                     platform::IpcMessage& message) {
  QLLog(kEndpointLog, "Incoming file descriptor request");
  std::shared_ptr<QLLocalObject> localObject = ql_local_object_from_connection(connection);
  if (!localObject) {
    QLLog(kEndpointLog, "Dropping a descriptor hand-over from peer(%d): it has not completed set-up",
          connection->pid());
    return;
  }
  hvx::CallDecodeResult decoded = hvx::decodeDescriptorHandOver(hvx::Value(message.body()), message.descriptorCount());
  // Decoding runs first; if it refuses, the descriptors stay with the message. With two
  // descriptors, an object uid of 1 is accepted and 2 is refused, as it must be below the count.
  if (!decoded || !decoded.call->adoptDescriptors(std::move(message.descriptors()))) {
    QLWarn(kEndpointLog, "Dropping a descriptor hand-over from peer(%d): %@", connection->pid(), decoded.refusal);
    return;
  }
  // The descriptors belong to the call from here on.
  message.descriptors().clear();
  localObject->enqueueInvocation(hvx::invocationFromDecodedCall(std::move(*decoded.call)),
                                 contextFor(localObject, message, 0));
}

void HVXDaemonMIGInterface::handleRequest(const std::shared_ptr<platform::IpcConnection>& connection,
                                          platform::IpcMessage message) {
  std::shared_ptr<QLLocalObject> localObject = ql_local_object_from_connection(connection);
  if (!localObject) return;
  std::shared_ptr<const QLProtocol> protocol = localObject->protocol();
  if (!protocol) return;

  // A priority names one of the daemon's queues; any other value would reach the queue
  // controller's abort, so the request is dropped here.
  const std::optional<int64_t> priority = hvx::readCallPriority(hvx::Value(message.body()));
  // A missing priority has been read as 0 and passes; 150 gives none and ends here.
  if (!priority) {
    const hvx::Value* given = message.body().find(hvx::kCallPriorityKey);
    QLWarn(kEndpointLog, "Dropping a request from peer(%d) with a priority other than 0, 100, 200 or 300: %@",
           connection->pid(), hvx::peerValueLoggingDescription(given ? *given : hvx::Value()));
    return;
  }
  // A request without priority, or one whose handler works on the main queue's state, is
  // decoded and performed on the main queue, after the client's earlier requests there; the
  // context still names the priority the client gave.
  if (*priority == 0 || requestRunsOnMainQueue(message)) {
    // For example, a call with priority 200 whose selector maps to the main queue is decoded here
    // and queued without a priority, while its context still says 200.
    std::optional<QLInvocation> invocation = QLCreateInvocationFromBraskObjectWithProtocol(message, localObject, *protocol);
    if (invocation) localObject->enqueueInvocation(std::move(*invocation), contextFor(localObject, message, *priority));
    return;
  }
  // Held weakly so that waiting work does not keep a departed client's object alive; the block
  // finds it gone and drops the call. The protocol is held strongly, as decoding needs it then.
  std::weak_ptr<QLLocalObject> weakObject = localObject;
  // Decoding also happens inside the block, on the priority's queue. Only 100, 200 and 300 get
  // this far, so the narrowing cast loses nothing.
  hvx::core::HVXDaemonPriorityQueueController::shared()->performBlockWithPriorityPriority(
      [weakObject, protocol, message = std::move(message), priority = *priority]() mutable {
        std::shared_ptr<QLLocalObject> object = weakObject.lock();
        if (!object) return;
        std::optional<QLInvocation> invocation = QLCreateInvocationFromBraskObjectWithProtocol(message, object, *protocol);
        if (invocation) {
          object->enqueueInvocationWithPriority(std::move(*invocation), priority, contextFor(object, message, priority));
        }
      },
      static_cast<int32_t>(*priority));
}
