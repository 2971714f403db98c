// Header-compression negotiation of a flow over the device's control channel: each side asks
// (type 4) before it compresses what it sends, and compresses only once the peer has answered
// (type 5) with the matching decompression context in place.
#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/control/UTunControlMessages.h"
#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

// Runs a two-message handshake per flow and per direction, leaving a decompression context at the
// receiver and a compression context at the asker. The asker takes a compression ID, notes it in
// the flow's HVXHCInfo and sends it with its last sent sequence and acknowledgement numbers. The
// receiver finds its own flow for the message, builds its context from those numbers and answers.
// The answer makes the asker build the matching context from what HVXHCInfo holds, so
// startCompressionForConnectionDeviceConnectionInfo has to run first.
constexpr hvx::LogHandle kUTunCompressionLog = OSLogHandleForTransportCategory("UTunCompression");

// Why a request or response was refused, for the log; empty when it was read.
std::string utunCompressionReadFailure(const UTunCompressionReadResult& read, size_t size) {
  switch (read.error) {
    case UTunCompressionReadError::none:
      // Both callers take an empty text as success, so each real failure has to return a non-empty
      // one.
      return {};
    case UTunCompressionReadError::headerTooShort:
      return "header too short (" + std::to_string(size) + " bytes)";
    case UTunCompressionReadError::sizeMismatch:
      return "size mismatch: " + std::to_string(size) + " bytes, expected " + std::to_string(read.expectedSize);
    case UTunCompressionReadError::undecodableString:
      return "cannot decode " + read.undecodableName;
  }
  // Reached only when read.error holds a value outside the listed enumerators. The text is
  // non-empty, so such a message is refused as well.
  return "unreadable";
}

}  // namespace

void UTunController::startCompressionForConnectionDeviceConnectionInfo(HVXGenericConnection* flow,
                                                                      HVXDeviceConnectionInfo* record) {
  platform::transportQueue().assertCurrent();
  if (!flow || !record) {
    QLLog(kUTunCompressionLog, "startCompression: no flow (%d) or no device record (%d)", flow ? 1 : 0, record ? 1 : 0);
    return;
  }
  const uint16_t cid = record->nextAvailableLocalCID();
  if (cid == 0xFFFF) {
    QLLog(kUTunCompressionLog, "%@: no free compression ID for %@", record->vifName, flow->localConnectionGUID());
    return;
  }
  HVXHCInfo& info = flow->compressionInfo();
  info.localCID = cid;
  info.reqCount = static_cast<uint16_t>(info.reqCount + 1);
  flow->compressionState = 1;
  UTunCompressionMessage request;
  request.localConnectionGUID = flow->localConnectionGUID();
  request.remoteConnectionGUID = flow->remoteConnectionGUID;
  if (const auto& id = flow->connectionID()) {
    request.account = id->account();
    request.service = id->service();
    request.streamName = id->name();
  }
  request.requestCount = info.reqCount;
  request.cid = cid;
  request.startSequence = info.lastSentSeq;
  request.startAcknowledgement = info.lastSentAck;
  const std::optional<UTunControlBytes> body = UTunBuildCompressionRequest(request);
  if (!body || !record->controlChannel) {
    QLLog(kUTunCompressionLog, "%@: compression request for %@ not sent", record->vifName, flow->localConnectionGUID());
    return;
  }
  QLLog(kUTunCompressionLog, "%@: send compression request %u, CID %u for %@", record->vifName,
        static_cast<unsigned>(info.reqCount), static_cast<unsigned>(cid), flow->localConnectionGUID());
  record->controlChannel->sendMessage(*body);
}

// Finds the flow by account, service and stream name, then confirms it by the GUID pair, so a
// message meant for an earlier connection of the same name is refused. Returns null on any
// mismatch; the shared pointer keeps the flow alive while the caller works on it.
std::shared_ptr<HVXGenericConnection> UTunController::compressionFlowForMessage(const UTunCompressionMessage& message,
                                                                                HVXDeviceConnectionInfo& record) {
  std::shared_ptr<HVXGenericConnection> found;
  for (const auto& [key, flow] : record.connectionsByID()) {
    // Null table entries and flows without a connection ID are passed over. The scan ends at the
    // first match, and only that flow has its GUIDs checked.
    const auto& id = flow ? flow->connectionID() : nullptr;
    if (id && id->account() == message.account && id->service() == message.service &&
        id->name() == message.streamName) {
      found = flow;
      break;
    }
  }
  // The sender's local GUID is this side's remote one, and the other way round.
  if (!found || found->localConnectionGUID() != message.remoteConnectionGUID ||
      found->remoteConnectionGUID != message.localConnectionGUID) {
    // The message's GUIDs are printed swapped, so a matching pair would read the same in both
    // brackets. With local A and remote B here, a valid message carries local B and remote A,
    // printed as [A / B].
    QLLog(kUTunCompressionLog, "%@: compression message mismatch: flow [%@ / %@], message [%@ / %@]", record.vifName,
          found ? found->localConnectionGUID() : std::string("(none)"),
          found ? found->remoteConnectionGUID : std::string("(none)"), message.remoteConnectionGUID,
          message.localConnectionGUID);
    return nullptr;
  }
  return found;
}

bool UTunController::processCompressionRequestFromDeviceConnectionInfo(const std::vector<uint8_t>& body,
                                                                       HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  const UTunCompressionReadResult read = UTunReadCompressionRequest(body);
  if (const std::string failure = utunCompressionReadFailure(read, body.size()); !failure.empty()) {
    QLLog(kUTunCompressionLog, "%@: compression request refused: %s", record.vifName, failure);
    return false;
  }
  std::shared_ptr<HVXGenericConnection> flow = compressionFlowForMessage(read.message, record);
  if (!flow || !flow->addressPair) return false;
  HVXHCInfo& info = flow->compressionInfo();
  info.remoteCID = read.message.cid;
  HVXHCContext* context = nullptr;
  const int created = HVXHC_CreateContext(&context, static_cast<uint8_t>(flow->protocol()), read.message.cid,
                                          flow->addressPair->remoteAddress().saPortHostOrder(),
                                          flow->addressPair->localAddress().saPortHostOrder(),
                                          read.message.startSequence, read.message.startAcknowledgement);
  if (created != kHVXHCOK) {
    QLLog(kUTunCompressionLog, "%@: no decompression context for %@: %d", record.vifName, flow->localConnectionGUID(),
          created);
    return false;
  }
  info.setRemoteContext(context);
  UTunCompressionMessage response;
  response.localConnectionGUID = flow->localConnectionGUID();
  response.remoteConnectionGUID = flow->remoteConnectionGUID;
  response.account = read.message.account;
  response.service = read.message.service;
  response.streamName = read.message.streamName;
  response.requestCount = read.message.requestCount;
  const std::optional<UTunControlBytes> answer = UTunBuildCompressionResponse(response);
  if (answer && record.controlChannel) record.controlChannel->sendMessage(*answer);
  QLLog(kUTunCompressionLog, "%@: compression request %u answered, remote CID %u for %@", record.vifName,
        static_cast<unsigned>(read.message.requestCount), static_cast<unsigned>(read.message.cid),
        flow->localConnectionGUID());
  return true;
}

bool UTunController::processCompressionResponseFromDeviceConnectionInfo(const std::vector<uint8_t>& body,
                                                                        HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  const UTunCompressionReadResult read = UTunReadCompressionResponse(body);
  if (const std::string failure = utunCompressionReadFailure(read, body.size()); !failure.empty()) {
    QLLog(kUTunCompressionLog, "%@: compression response refused: %s", record.vifName, failure);
    return false;
  }
  std::shared_ptr<HVXGenericConnection> flow = compressionFlowForMessage(read.message, record);
  if (!flow || !flow->addressPair) return false;
  HVXHCInfo& info = flow->compressionInfo();
  if (read.message.requestCount >= info.reqCount) info.reqCount = read.message.requestCount;
  HVXHCContext* context = nullptr;
  const int created = HVXHC_CreateContext(&context, static_cast<uint8_t>(flow->protocol()), info.localCID,
                                          flow->addressPair->localAddress().saPortHostOrder(),
                                          flow->addressPair->remoteAddress().saPortHostOrder(), info.lastSentSeq,
                                          info.lastSentAck);
  if (created != kHVXHCOK) {
    QLLog(kUTunCompressionLog, "%@: no compression context for %@: %d", record.vifName, flow->localConnectionGUID(),
          created);
    return false;
  }
  info.setLocalContext(context);
  info.state = 2;
  QLLog(kUTunCompressionLog, "%@: compressing %@ with CID %u", record.vifName, flow->localConnectionGUID(),
        static_cast<unsigned>(info.localCID));
  return true;
}

}  // namespace hvx::tunnel
