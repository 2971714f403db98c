// The opening end of a data channel: a client's set-up adopts the flow the peer announced or makes
// a new one on a free local port and asks the peer with SetupChannel or SetupEncryptedChannel;
// a client's close tells the peer and removes the flow.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/control/UTunChannelSetupMessages.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/foundation/HVXSocketTrafficClass.h"
#include "platform/log/LogFormatter.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

constexpr hvx::LogHandle kUTunOpenLog = OSLogHandleForTransportCategory("UTunDataChannel");
// The channels opened here share this remote port, so the local port is what tells their port keys
// apart.
constexpr uint16_t kUTunDataChannelRemotePort = 1025;
constexpr int32_t kUTunDataChannelKeyMaterialLength = 60;
// Bounds the search for a port, so that it ends even when nearly all ports are taken.
constexpr int kUTunPortDrawAttempts = 4096;

std::string utunOpenLower(std::string text) {
  // The lambda takes an unsigned char because tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A missing key and a value that is not text both give an empty string, so callers cannot tell
// them apart.
std::string utunOpenString(const hvx::ValueDictionary& options, std::string_view key) {
  const hvx::Value* value = options.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? *text : std::string();
}

// The fallback stands in both for a missing key and for a value with no integer form.
int64_t utunOpenInt(const hvx::ValueDictionary& options, std::string_view key, int64_t fallback) {
  const hvx::Value* value = options.find(key);
  const std::optional<int64_t> number = value ? value->int64Value() : std::nullopt;
  return number.value_or(fallback);
}

}  // namespace

// Three services have a fixed class that overrides the client's priority: with priority 300, the
// tolvan service still gets 700, and an unlisted service gets 300. The name is lowercased first,
// so names compared here must be written in lowercase.
int64_t utunSocketTrafficClassForServicePriority(const std::string& service, int64_t priority) {
  const std::string lower = utunOpenLower(service);
  if (lower == "com.vexlo.private.ferrix.vocalo.proxy") return 600;
  if (lower == "com.vexlo.private.ferrix.phonevelith") return 800;
  if (lower == "com.vexlo.private.ferrix.tolvan" || lower == "com.vexlo.private.ferrix.tamrix.proxy") return 700;
  return priority;
}

// Draws random ports until one is free in both the port map and the table of live flows, then
// marks it as taken. The caller must release the port if it makes no flow. Nothing is returned
// when a draw fails or the attempts run out.
std::optional<uint16_t> UTunController::takeFreeLocalPort(HVXDeviceConnectionInfo& record) {
  // A port the map holds or a live flow's key uses is drawn again: reusing it would replace a flow.
  for (int attempt = 0; attempt < kUTunPortDrawAttempts; ++attempt) {
    uint16_t port = 0;
    if (HVXPortMapGetRandomPort(&record.portMap(), &port) != 0) return std::nullopt;
    if (portMapIsTaken(record.portMap(), port)) continue;
    // The map alone is not enough: a live flow may use a port the map does not hold. The key joins
    // both ports, for example local 50000 with remote 1025.
    if (SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
            &record.connectionsTableByLocalRemotePortKey(),
            HVXDeviceConnectionInfo::portKey(port, kUTunDataChannelRemotePort))) {
      continue;
    }
    HVXPortMapAllocatePort(&record.portMap(), port);
    return port;
  }
  return std::nullopt;
}

void UTunController::setupDataConnectionWithDeviceConnectionInfoOptions(HVXDeviceConnectionInfo& record,
                                                                        const hvx::ValueDictionary& options,
                                                                        platform::Queue queue,
                                                                        OpenSocketCompletion completion) {
  platform::transportQueue().assertCurrent();
  const std::string account = utunOpenString(options, "account");
  const std::string service = utunOpenString(options, "service");
  const std::string streamName = utunOpenString(options, HVXOpenSocketOptionStreamNameKey);
  std::string protocolText = utunOpenString(options, "protocol");
  if (std::optional<hvx::Value> override = QLGetDomainValueForKey(kUTunSettingsDomain, "UTunSocketProtocolOverride")) {
    if (const std::string* text = override->stringValue()) {
      QLLog(kUTunOpenLog, "UTunSocketProtocolOverride: %@ instead of %@", *text, protocolText);
      protocolText = *text;
    }
  }
  const int protocol = utunOpenLower(protocolText) == "udp" ? IPPROTO_UDP : IPPROTO_TCP;
  const int64_t priority = utunOpenInt(options, HVXOpenSocketOptionPriorityKey, HVXOpenSocketPriorityLevelDefault);
  const bool cloudEnabled = utunOpenInt(options, HVXOpenSocketOptionCloudEnabledKey, 0) != 0;
  const int64_t encryptionMethod = utunOpenInt(options, HVXOpenSocketOptionEncryptionMethodKey, 0);
  const std::string clientID = utunOpenString(options, HVXOpenSocketOptionClientIDKey);
  const int64_t trafficClass = utunSocketTrafficClassForServicePriority(service, priority);
  const bool isDefaultPairedDevice = record.cbuuid == kHVXDefaultPairedDeviceID;
  const auto id = HVXGenericConnectionID::idWithAccountServiceName(account, service, streamName);

  std::shared_ptr<HVXGenericConnection> flow = connectionForID(record, *id);
  if (flow && !(flow->stateFlags & kHVXConnectionOpened)) {
    // The peer announced it first: this client takes it over.
    flow->clientID = clientID;
    flow->priority = priority;
    flow->socketTrafficClass = trafficClass;
    flow->stateFlags |= kHVXConnectionOpened;
    flow->isCloudEnabled = cloudEnabled;
    flow->isDefaultPairedDevice = isDefaultPairedDevice;
    if (flow->sd != -1 || flow->connectError) {
      flow->stateFlags |= kHVXConnectionHandlerCalled;
      const int sd = flow->sd;
      const std::optional<HVXError> error = flow->connectError;
      flow->sd = -1;
      flow->connectError.reset();
      if (sd >= 0) {
        const int level = TrafficClassForHVXOpenSocketPriorityLevel(trafficClass);
        if (::setsockopt(sd, SOL_SOCKET, SO_PRIORITY, &level, sizeof level) != 0) {
          QLLog(kUTunOpenLog, "setting traffic class %d on socket %d failed", level, sd);
        }
      }
      auto held = std::make_shared<OpenSocketCompletion>(std::move(completion));
      const std::optional<std::string> version = record.controlChannelVersion;
      const uint64_t flags = record.capabilityFlags;
      const UUIDBytes instanceID = record.instanceID;
      const uint16_t serviceMin = record.serviceMinCompatibilityVersion;
      queue.async([held, version, flags, instanceID, serviceMin, sd, error] {
        (*held)(version, flags, instanceID, serviceMin, sd, error);
      });
    } else {
      flow->setOpenSocketCompletionHandler(std::move(completion));
      flow->setCompletionQueue(queue);
    }
    QLLog(kUTunOpenLog, "%@: adopted the announced flow %@", record.vifName, flow->description());
    return;
  }
  if (flow) {
    removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(flow, record, kUTunRemoveCodeReplace,
                                                                   "replace existing connection");
    flow.reset();
  }
  const std::optional<uint16_t> localPort = takeFreeLocalPort(record);
  if (!localPort) {
    hvx::ValueDictionary info;
    info.set(kHVXErrorDescriptionKey,
             hvx::Value(hvx::formatLog("%@: openSocketWithOptions unable to allocate new port - cannot continue",
                                       record.vifName)));
    const HVXError error(kHVXUTunErrorDomain, kHVXUTunErrorUnableToCreateDevice, std::move(info));
    auto held = std::make_shared<OpenSocketCompletion>(std::move(completion));
    queue.async([held, error] { (*held)(std::nullopt, 0, std::nullopt, 0, -1, error); });
    return;
  }
  const HVXSockAddrWrapperPair pair(HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(record.localSA, *localPort),
                                    HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(record.remoteSA,
                                                                                         kUTunDataChannelRemotePort));
  bool encrypted = settings_.encryptionEnabled && encryptionMethod == 0;
  if (encrypted && !(record.controlChannel && record.controlChannel->protectsNormalMessages())) {
    // The set-up would carry both key halves in the clear: a plain flow instead.
    QLLog(kUTunOpenLog, "%@: the control channel does not protect its messages, %@ gets no tunnel encryption",
          record.vifName, id->description());
    encrypted = false;
  }
  std::optional<UTunControlBytes> message;
  if (encrypted) {
    flow = HVXGenericConnection::initWithConnectionIDProtocolKeyMaterialLengthIsCloudEnabled(
        id, protocol, kUTunDataChannelKeyMaterialLength, cloudEnabled);
  } else {
    flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(id, protocol, cloudEnabled);
  }
  if (!flow) {
    HVXPortMapReleasePort(&record.portMap(), *localPort);
    QLLog(kUTunOpenLog, "%@: no flow could be made for %@", record.vifName, id->description());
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
    message = createSetupEncryptedChannelMessage(static_cast<uint8_t>(protocol), *localPort, kUTunDataChannelRemotePort,
                                                 flow->localConnectionGUID(), std::nullopt, account, service,
                                                 streamName, flow->SSRCSend, flow->seqSendStart,
                                                 flow->localKeyMaterial());
    SimpleUInt32ToObjectTable_SetObjectForKey(&record.outgoingEncryptionTableBySSRC(), flow->SSRCSend, flow);
  } else {
    message = createSetupChannelMessage(static_cast<uint8_t>(protocol), *localPort, kUTunDataChannelRemotePort,
                                        flow->localConnectionGUID(), std::nullopt, account, service, streamName);
  }
  flow->priority = priority;
  flow->socketTrafficClass = trafficClass;
  flow->hasMoreData = true;
  flow->stateFlags = kHVXConnectionOpened;
  flow->setOpenSocketCompletionHandler(std::move(completion));
  flow->setCompletionQueue(queue);
  flow->addressPair = pair;
  flow->clientID = clientID;
  flow->isDefaultPairedDevice = isDefaultPairedDevice;
  flow->localPortTaken = *localPort;
  record.connectionsByID()[connectionsByIDKey(*id)] = flow;
  if (message && record.controlChannel) record.controlChannel->sendMessage(*message);
  flow->stateFlags |= kHVXConnectionControlSent;
  QLLog(kUTunOpenLog, "%@: asked the peer for %@ on port %u (%s)", record.vifName, id->description(),
        static_cast<unsigned>(*localPort), encrypted ? "encrypted" : "plain");
}

void UTunController::closeDataConnectionWithDeviceConnectionInfoOptions(HVXDeviceConnectionInfo& record,
                                                                        const hvx::ValueDictionary& options) {
  platform::transportQueue().assertCurrent();
  const auto id = HVXGenericConnectionID::idWithAccountServiceName(
      utunOpenString(options, "account"), utunOpenString(options, "service"),
      utunOpenString(options, HVXOpenSocketOptionStreamNameKey));
  std::shared_ptr<HVXGenericConnection> flow = connectionForID(record, *id);
  if (!flow || !(flow->stateFlags & kHVXConnectionOpened)) return;
  const std::optional<std::string> remote =
      flow->remoteConnectionGUID.empty() ? std::nullopt : std::optional<std::string>(flow->remoteConnectionGUID);
  if (auto close = createCloseChannelMessage(flow->localConnectionGUID(), remote, id->account(), id->service(),
                                             id->name())) {
    if (record.controlChannel) record.controlChannel->sendMessage(*close);
  }
  removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(flow, record, kUTunRemoveCodeClose,
                                                                 "closeSocketWithOptions called");
}

}  // namespace hvx::tunnel
