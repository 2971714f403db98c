#include "HVXAgent/core/broadcast/ClientWake.h"

#include <memory>
#include <optional>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/broadcast/BroadcastTraceLog.h"
#include "platform/ipc/QLBrask.h"
#include "platform/notify/SystemNotify.h"

namespace hvx::core {

namespace {

// Our stand-in for the system trace facility: one line under the transport log's "SystemTrace"
// category that names the event code.
void emitSystemTraceEvent(unsigned code) {
  QLLog(OSLogHandleForTransportCategory("SystemTrace"), "trace event 0x%08X", code);
}

bool sendWakeMessage(const std::string& launchService) {
  platform::Queue queue = platform::Queue::current();
  if (!queue) queue = platform::Queue::main();
  std::string error;
  // Nothing comes back on this connection that the daemon needs; its end is all it reports.
  std::shared_ptr<platform::IpcConnection> connection = QLBraskCreateConnectionForService(
      launchService, [](const std::shared_ptr<platform::IpcConnection>&, platform::IpcPeerEvent&) {}, queue, &error);
  if (!connection) {
    QLWarn(kBroadcastLog, "Could not open launch service %@ to wake its client: %@", launchService, error);
    return false;
  }
  hvx::ValueDictionary body;
  body.set(kHVXClientWakeKey, hvx::Value(launchService));
  const bool sent = connection->send(platform::IpcMessage(std::move(body)));
  // A frame this small is written at once into a fresh socket; closing drops only what the
  // kernel did not take, which a peer that never reads would not read anyway.
  if (sent && connection->queuedSendBytes() != 0) {
    QLWarn(kBroadcastLog, "Wake message to %@ not fully written before closing", launchService);
  }
  connection->cancel();
  if (!sent) QLWarn(kBroadcastLog, "Wake message to %@ not sent", launchService);
  return sent;
}

}  // namespace

ClientWakeResult wakeClientForServiceTopic(const ::HVXDService& service, const std::string& topic) {
  if (std::optional<std::string> launchService = service.launchMachServiceNotification()) {
    traceBroadcast("Waking launch service %@ for topic %@", *launchService, topic);
    if (!sendWakeMessage(*launchService)) return ClientWakeResult::launchServiceAbsent;
    if (topic.rfind(kClientWakeTracedTopicPrefix, 0) == 0) emitSystemTraceEvent(kClientWakeTraceEventCode);
    return ClientWakeResult::sentWakeMessage;
  }
  if (std::optional<std::string> notifyName = service.launchTesselNotification()) {
    traceBroadcast("Posting launch notification %@ for topic %@", *notifyName, topic);
    std::shared_ptr<platform::SystemNotify> notify = platform::SystemNotify::shared();
    if (notify && notify->post(*notifyName)) return ClientWakeResult::postedNotifyName;
    QLWarn(kBroadcastLog, "Could not post launch notification %@ for topic %@", *notifyName, topic);
  }
  return ClientWakeResult::nothingToWake;
}

}  // namespace hvx::core
