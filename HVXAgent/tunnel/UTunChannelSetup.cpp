// The receiving end of data-channel set-up and close over the control channel: the peer's
// SetupChannel or SetupEncryptedChannel makes or completes a flow, answers it and connects the
// flow's local socket; its CloseChannel removes the flow.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/control/UTunChannelSetupMessages.h"
#include "HVXAgent/tunnel/packets/HVXSRTP.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXSocketTrafficClass.h"
#include "platform/log/LogFormatter.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

constexpr hvx::LogHandle kUTunChannelSetupLog = OSLogHandleForTransportCategory("UTunChannelSetup");
// Flows of this service, compared without regard to case, do not get header compression started
// when their socket connects.
constexpr const char* kUTunChannelSetupNoCompressionService = "com.vexlo.private.ferrix.phonevelith";
constexpr int64_t kUTunChannelSetupConnectFailed = 5005;

// The size test comes first because std::equal reads as many characters from `b` as `a` has. The
// casts are needed because tolower is undefined for negative char values.
bool utunChannelSetupEqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The separator keeps the parts apart: without it, account "a" with service "bc" and account "ab"
// with service "c" would give the same key.
std::string UTunController::connectionsByIDKey(const HVXGenericConnectionID& id) {
  return id.account() + '\x1f' + id.service() + '\x1f' + id.name();
}

// Scans all flows and compares the IDs themselves rather than building the map key. The returned
// reference keeps the flow alive even if the caller then removes it from the record.
std::shared_ptr<HVXGenericConnection> UTunController::connectionForID(HVXDeviceConnectionInfo& record,
                                                                      const HVXGenericConnectionID& id) {
  for (const auto& [key, flow] : record.connectionsByID()) {
    if (flow && flow->connectionID() && *flow->connectionID() == id) return flow;
  }
  return nullptr;
}

void UTunController::handleChannelSetupMessage(const std::vector<uint8_t>& message, HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  UTunChannelSetupReadResult read = UTunReadChannelSetup(message);
  const bool encrypted = !message.empty() && message[0] == UTCMType_SetupEncryptedChannel;
  const char* label = encrypted ? "SetupEncryptedChannel" : "UTCMType_SetupChannel";
  if (!read.setup) {
    QLLog(kUTunChannelSetupLog, "%@: %s %s", record.vifName, label, read.failure);
    return;
  }
  UTunChannelSetup& m = *read.setup;
  const auto id = HVXGenericConnectionID::idWithAccountServiceName(m.account, m.service, m.name);
  std::shared_ptr<HVXGenericConnection> flow = connectionForID(record, *id);
  const HVXSockAddrWrapperPair pair(HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(record.localSA, m.senderRemotePort),
                                    HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(record.remoteSA, m.senderLocalPort));
  QLLog(kUTunChannelSetupLog, "%@: got control message: %s proto %u ports [%u:::%u] guid [%@ -> %@] %@ %@ %@ flow %@",
        record.vifName, label, static_cast<unsigned>(m.protocol), static_cast<unsigned>(m.senderRemotePort),
        static_cast<unsigned>(m.senderLocalPort), m.senderGUID, m.receiverGUID.value_or("(none)"), m.account,
        m.service, m.name, flow ? flow->description() : std::string("(none)"));

  if (m.receiverGUID && !flow) {
    QLLog(kUTunChannelSetupLog, "control message in reply to cleaned up connection");
    return;
  }
  if (m.receiverGUID && *m.receiverGUID != flow->localConnectionGUID()) {
    QLLog(kUTunChannelSetupLog,
          "control message not for current connection - assume local is current for now (message is old) and send "
          "CloseChannel for remote attempt");
    // First GUID: what the sender's attempt holds as its remote GUID; second: the attempt's own.
    sendCloseChannel(record, m.receiverGUID, m.senderGUID, m);
    return;
  }
  if (flow && (flow->stateFlags & kHVXConnectionControlReceived)) {
    if (m.receiverGUID) {
      QLLog(kUTunChannelSetupLog, "control message repeated for current connection - assume local is current and remote "
                                  "reconciled");
      return;
    }
    removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(flow, record, kUTunRemoveCodeStale,
                                                                   "stale connection");
    checkSuspendTrafficForDeviceWait(record, true);
    flow.reset();
  }
  if (encrypted) {
    // Two live flows receiving with one SSRC would take each other's packets.
    auto holder = SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
        &record.incomingEncryptionTableBySSRC(), m.ssrc);
    if (holder && holder != flow) {
      QLLog(kUTunChannelSetupLog, "%@: SetupEncryptedChannel ssrc %08x is already taken by %@, refused", record.vifName,
            m.ssrc, holder->localConnectionGUID());
      sendCloseChannel(record, m.receiverGUID, m.senderGUID, m);
      return;
    }
  }

  if (flow) {
    if (encrypted && static_cast<size_t>(flow->keyMaterialLength()) != m.keyMaterial.size()) {
      QLLog(kUTunChannelSetupLog, "%@: nonmatching key material length (local:%u remote:%u)", record.vifName,
            static_cast<unsigned>(flow->keyMaterialLength()), static_cast<unsigned>(m.keyMaterial.size()));
      return;
    }
    if (flow->localConnectionGUID() > m.senderGUID) {
      QLLog(kUTunChannelSetupLog, "%@: found connection [%@] - remote wins", record.vifName, flow->description());
      if (flow->addressPair) {
        SimpleUInt32ToObjectTable_RemoveObjectForKey(&record.connectionsTableByLocalRemotePortKey(), flow->uint32Key);
      }
      flow->addressPair = pair;
    }
  } else {
    flow = encrypted ? HVXGenericConnection::initWithConnectionIDProtocolKeyMaterialLengthIsCloudEnabled(
                           id, m.protocol, static_cast<int32_t>(m.keyMaterial.size()), false)
                     : HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, m.protocol, false);
    if (!flow) {
      QLLog(kUTunChannelSetupLog, "%@: no flow for %@, set-up dropped", record.vifName, id->description());
      return;
    }
    if (encrypted) {
      do {
        flow->SSRCSend = static_cast<uint32_t>(platform::Random::next());
      } while (SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
          &record.outgoingEncryptionTableBySSRC(), flow->SSRCSend));
      flow->seqSendStart = static_cast<uint16_t>(platform::Random::next() & 0xFFFF);
      flow->seqSend = flow->seqSendStart;
      flow->encryptionEnabled = true;
    }
    flow->isDefaultPairedDevice = record.cbuuid == kHVXDefaultPairedDeviceID;
    flow->addressPair = pair;
    record.connectionsByID()[connectionsByIDKey(*id)] = flow;
    const uint16_t localPort = pair.localAddress().saPortHostOrder();
    const uint16_t remotePort = pair.remoteAddress().saPortHostOrder();
    std::optional<UTunControlBytes> answer;
    if (encrypted) {
      QLLog(kUTunChannelSetupLog, "%@: send setup encrypted channel message ports[%u:::%u] guid[%s] ssrc:%08x startSeq:%04x",
            record.vifName, static_cast<unsigned>(localPort), static_cast<unsigned>(remotePort),
            flow->localConnectionGUID(), flow->SSRCSend, static_cast<unsigned>(flow->seqSendStart));
      answer = createSetupEncryptedChannelMessage(m.protocol, localPort, remotePort, flow->localConnectionGUID(),
                                                  m.senderGUID, m.account, m.service, m.name, flow->SSRCSend,
                                                  flow->seqSendStart, flow->localKeyMaterial());
    } else {
      QLLog(kUTunChannelSetupLog, "%@: send setup channel message ports[%u:::%u] guid[%s]", record.vifName,
            static_cast<unsigned>(localPort), static_cast<unsigned>(remotePort), flow->localConnectionGUID());
      answer = createSetupChannelMessage(m.protocol, localPort, remotePort, flow->localConnectionGUID(), m.senderGUID,
                                         m.account, m.service, m.name);
    }
    if (answer && record.controlChannel) record.controlChannel->sendMessage(*answer);
    flow->stateFlags |= kHVXConnectionControlSent;
    if (encrypted) {
      SimpleUInt32ToObjectTable_SetObjectForKey(&record.outgoingEncryptionTableBySSRC(), flow->SSRCSend, flow);
    }
  }

  if (encrypted) {
    flow->SSRCRecv = m.ssrc;
    flow->seqRecvStart = m.startSequence;
    // Both ends XOR the other's half into their own: they then hold the same key.
    flow->combineKeyMaterial(m.keyMaterial);
    std::fill(m.keyMaterial.begin(), m.keyMaterial.end(), 0);
    if (!record.controlChannelVersion || std::atoi(record.controlChannelVersion->c_str()) != 1) {
      flow->srtpProtocolVersion = 1;
    }
    const int role = flow->localConnectionGUID() > m.senderGUID ? 1 : 0;
    const std::vector<uint8_t>& key = flow->localKeyMaterial();
    const int32_t setup = HVXSRTPSetup(flow->encryptionState(), key.data(), key.size(), role, flow->SSRCSend,
                                       flow->seqSendStart, flow->SSRCRecv, flow->seqRecvStart,
                                       flow->srtpProtocolVersion);
    if (setup != kHVXSRTPOK) QLLog(kUTunChannelSetupLog, "%@: HVXSRTPSetup failed: %d", record.vifName, setup);
    SimpleUInt32ToObjectTable_SetObjectForKey(&record.incomingEncryptionTableBySSRC(), flow->SSRCRecv, flow);
  }
  flow->uint32Key = HVXDeviceConnectionInfo::portKey(flow->addressPair->localAddress().saPortHostOrder(),
                                                      flow->addressPair->remoteAddress().saPortHostOrder());
  SimpleUInt32ToObjectTable_SetObjectForKey(&record.connectionsTableByLocalRemotePortKey(), flow->uint32Key, flow);
  flow->stateFlags |= kHVXConnectionControlReceived;
  flow->remoteConnectionGUID = m.senderGUID;
  const std::weak_ptr<HVXGenericConnection> weakFlow = flow;
  internalOpenSocketWithDestinationLocalSARemoteSAProtocolTrafficClassCompletionHandler(
      record.cbuuid, flow->addressPair->localAddress(), flow->addressPair->remoteAddress(), m.protocol, flow->priority,
      [this, &record, weakFlow](int sd, const std::optional<HVXError>& error) {
        if (auto opened = weakFlow.lock()) {
          dataChannelSocketOpened(*opened, record, sd, error);
        } else if (sd >= 0) {
          ::close(sd);
        }
      });
}

void UTunController::sendCloseChannel(HVXDeviceConnectionInfo& record, const std::optional<std::string>& first,
                                      const std::optional<std::string>& second, const UTunChannelSetup& about) {
  platform::transportQueue().assertCurrent();
  const std::optional<UTunControlBytes> close =
      createCloseChannelMessage(first, second, about.account, about.service, about.name);
  if (close && record.controlChannel) {
    record.controlChannel->sendMessage(*close);
  } else {
    QLLog(kUTunChannelSetupLog, "%@: no CloseChannel for the sender's attempt (no GUID to name)", record.vifName);
  }
}

void UTunController::dataChannelSocketOpened(HVXGenericConnection& flow, HVXDeviceConnectionInfo& record, int sd,
                                             const std::optional<HVXError>& error) {
  platform::transportQueue().assertCurrent();
  if (error) {
    QLLog(kUTunChannelSetupLog, "error creating socket with [%@] [%@]", record.cbuuid, error->description());
    if (flow.hasOpenSocketCompletionHandler() && !(flow.stateFlags & kHVXConnectionHandlerCalled)) {
      flow.stateFlags |= kHVXConnectionHandlerCalled;
      auto completion =
          std::make_shared<HVXGenericConnection::OpenSocketCompletion>(flow.takeOpenSocketCompletionHandler());
      const HVXError failure = *error;
      flow.completionQueue().async(
          [completion, failure] { (*completion)(std::nullopt, 0, std::nullopt, 0, -1, failure); });
    } else {
      flow.sd = -1;
      flow.connectError = error;
    }
    return;
  }
  flow.sdOriginal = sd;
  if (flow.encryptionEnabled) {
    QLLog(kUTunChannelSetupLog, "about to wait for connect ready");
  } else {
    QLLog(kUTunChannelSetupLog, "about to wait for connect ready for socket %d", sd);
  }
  const std::weak_ptr<UTunController> weakController = weak_from_this();
  const std::string cbuuid = record.cbuuid;
  const std::shared_ptr<const HVXGenericConnectionID> id = flow.connectionID();
  HVXTransportThreadAddSocket(sd, nullptr, [weakController, cbuuid, id, sd] {
    auto controller = weakController.lock();
    HVXDeviceConnectionInfo* current = controller ? controller->deviceConnectionInfoForCbuuid(cbuuid) : nullptr;
    std::shared_ptr<HVXGenericConnection> owner = current && id ? controller->connectionForID(*current, *id) : nullptr;
    if (!owner || owner->sdOriginal != sd) {
      // The flow went meanwhile (its removal ends this watch; the flow closes the socket).
      HVXTransportThreadRemoveSocket(sd);
      return;
    }
    controller->dataChannelConnectReady(*owner, *current);
  });
  if (flow.encryptionEnabled) {
    QLLog(kUTunChannelSetupLog, "scheduled wait for connect ready");
  } else {
    QLLog(kUTunChannelSetupLog, "scheduled wait for connect ready for socket %d", sd);
  }
}

void UTunController::dataChannelConnectReady(HVXGenericConnection& flow, HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  int sd = flow.sdOriginal;
  flow.sdOriginal = -1;
  HVXTransportThreadRemoveSocket(sd);  // the owner's from now on
  int socketError = 0;
  socklen_t length = sizeof socketError;
  if (::getsockopt(sd, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) socketError = errno;
  QLLog(kUTunChannelSetupLog, "connect ready for socket %d [%u:::%u] error %d %@ %@", sd,
        static_cast<unsigned>(flow.addressPair ? flow.addressPair->localAddress().saPortHostOrder() : 0),
        static_cast<unsigned>(flow.addressPair ? flow.addressPair->remoteAddress().saPortHostOrder() : 0), socketError,
        flow.connectionID() ? flow.connectionID()->description() : std::string(), record.description());
  std::optional<HVXError> error;
  if (socketError != 0) {
    hvx::ValueDictionary info;
    info.set(kHVXErrorDescriptionKey,
             hvx::Value(hvx::formatLog("%@: socket failed (errno=%d)", record.vifName, socketError)));
    error = HVXError(kHVXUTunErrorDomain, kUTunChannelSetupConnectFailed, std::move(info));
    ::close(sd);
    sd = -1;
  } else {
    flow.sdCopy = ::fcntl(sd, F_DUPFD_CLOEXEC, 0);
    if (flow.sdCopy < 0) HVXAssertNonFatalErrno(-1, "UTunController dup() failed", errno);
  }
  if (flow.hasOpenSocketCompletionHandler() && !(flow.stateFlags & kHVXConnectionHandlerCalled)) {
    flow.stateFlags |= kHVXConnectionHandlerCalled;
    auto completion =
        std::make_shared<HVXGenericConnection::OpenSocketCompletion>(flow.takeOpenSocketCompletionHandler());
    if (sd >= 0) {
      const int trafficClass = TrafficClassForHVXOpenSocketPriorityLevel(flow.socketTrafficClass);
      if (::setsockopt(sd, SOL_SOCKET, SO_PRIORITY, &trafficClass, sizeof trafficClass) != 0) {
        QLLog(kUTunChannelSetupLog, "setting traffic class %d on socket %d failed: errno=%d", trafficClass, sd, errno);
      }
    }
    const std::optional<std::string> version = record.controlChannelVersion;
    const uint64_t flags = record.capabilityFlags;
    const UUIDBytes instanceID = record.instanceID;
    const uint16_t serviceMin = record.serviceMinCompatibilityVersion;
    flow.completionQueue().async([completion, version, flags, instanceID, serviceMin, sd, error] {
      (*completion)(version, flags, instanceID, serviceMin, sd, error);
    });
  } else {
    flow.sd = sd;
    flow.connectError = error;
  }
  const std::string service = flow.connectionID() ? flow.connectionID()->service() : std::string();
  if (utunChannelSetupEqualsIgnoringCase(service, kUTunChannelSetupNoCompressionService)) {
    QLLog(kUTunChannelSetupLog, "%@: no header compression for %@", record.vifName, service);
  } else if (!error && flow.compressionInfo().state <= 1) {
    startCompressionForConnectionDeviceConnectionInfo(&flow, &record);
  }
}

void UTunController::handleChannelCloseMessage(const std::vector<uint8_t>& message, HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  const UTunChannelCloseReadResult read = UTunReadChannelClose(message);
  if (!read.close) {
    QLLog(kUTunChannelSetupLog, "%@: UTCMType_CloseChannel %s", record.vifName, read.failure);
    return;
  }
  const UTunChannelClose& m = *read.close;
  const auto id = HVXGenericConnectionID::idWithAccountServiceName(m.account, m.service, m.name);
  std::shared_ptr<HVXGenericConnection> flow = connectionForID(record, *id);
  QLLog(kUTunChannelSetupLog,
        "%@: got control message: close channel remoteConnectionGUID[%@] account:[%@] service[%@] name[%@] for "
        "connection[%@] deviceInfo[%@]",
        record.vifName, m.senderGUID.value_or("(none)"), m.account, m.service, m.name,
        flow ? flow->description() : std::string("(none)"), record.description());
  if (flow && m.senderGUID && flow->remoteConnectionGUID == *m.senderGUID &&
      !(flow->stateFlags & kHVXConnectionResetReceived)) {
    removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(flow, record, kUTunRemoveCodeRemoteClose,
                                                                   "remote close");
    checkSuspendTrafficForDeviceWait(record, true);
  }
}

}  // namespace hvx::tunnel
