// Client-channel mode "direct": the session's client talks to its global link itself. Stages of
// a datagram the client writes, all on the transport thread:
//   1. the channel's packet handler hands it to handleDirectClientDatagram;
//   2. its metadata's commands run (pre-connection data, the link ID and traffic class to send
//      on, signal queries);
//   3. it goes to the session's global link through the link manager handed to the session when
//      it was made, which takes the buffer.
// The other mode, "bridged" (a tunnel socket joined to the channel), is in
// HVXDSessionClientChannelBridge.cpp. Also the internal builds' flood tests.
#include <memory>

#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/links/api/HVXLinkSendResult.h"
#include "HVXAgent/sessions/session/ClientChannelMetadata.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "platform/foundation/HVXByteBuffer.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::sessions {

namespace {

constexpr size_t kSessionDirectTestMetadataBytes = 100;
// Writes made through the session after the channel has been filled, so that they exercise its
// cache.
constexpr int kSessionDirectTestExtraWrites = 80;

// Writes metadata-only test items straight into the channel until it refuses one → the count.
int sessionDirectFillChannel(const std::shared_ptr<::HVXClientChannel>& channel, const uint8_t* metadata,
                             uint32_t metadataSize) {
  int accepted = 0;
  // A channel holds a bounded number of slots: the loop ends at the first refusal.
  for (int i = 0; i < 100000; ++i) {
    // The more-coming flag is set and no flush follows, so the items are left to fill the channel.
    if (!channel->writePacketBufferMetaDataMetadataSizeMoreComing(nullptr, metadata, metadataSize, true)) break;
    ++accepted;
  }
  return accepted;
}

struct SessionDirectTestMetadata {
  uint8_t bytes[kSessionDirectTestMetadataBytes]{};
  uint32_t size = 0;
};

// Builds the smallest item the tests need, a single link ID field and no packet. The size is the
// writer's final position, not the size of the array.
SessionDirectTestMetadata sessionDirectTestMetadata() {
  SessionDirectTestMetadata metadata;
  HVXByteBuffer buffer;
  HVXByteBufferInitForWrite(&buffer, metadata.bytes, sizeof metadata.bytes);
  const uint8_t linkID = 1;
  HVXByteBufferWriteField(&buffer, kClientChannelMetadataType_PacketLinkID, &linkID, 1);
  metadata.size = static_cast<uint32_t>(buffer.position);
  return metadata;
}

}  // namespace

void HVXDSession::_connectTXDirectlyToClientChannel(const std::shared_ptr<::HVXClientChannel>& channel) {
  platform::transportQueue().assertCurrent();
  channel->connectWithTransportThread();
  // Weakly: the session holds the channel.
  std::weak_ptr<HVXDSession> weak = weak_from_this();
  channel->setPacketBufferHandler([weak](HVXLinkPacketBuffer* packetBuffer, const uint8_t* metadata,
                                         uint32_t metadataSize, const std::optional<HVXError>& error) {
    std::shared_ptr<HVXDSession> session = weak.lock();
    if (!session) {
      HVXLinkPacketBufferRelease(packetBuffer);
      return true;
    }
    return session->handleDirectClientDatagram(packetBuffer, metadata, metadataSize, error);
  });
  hvx::logDefault(kSessionLog, "TX directly connected to HVXClientChannel %p", static_cast<const void*>(channel.get()));
}

bool HVXDSession::handleDirectClientDatagram(HVXLinkPacketBuffer* packetBuffer, const uint8_t* metadata,
                                             uint32_t metadataSize, const std::optional<HVXError>& error) {
  platform::transportQueue().assertCurrent();
  const double entryTime = HVXMonotonicTimeGetSeconds();
  hvx::LinkPacketBufferPtr packet(packetBuffer);
  if (error) {
    hvx::logDefault(kSessionLog, "ClientChannel read error %@", error->description());
    postEndSessionWithReason(kEndReasonClientChannelReadError);
    return true;
  }
  ::HVXLinkManager* const links = linkManager_.get();
  ClientMetadataOutcome outcome;
  if (metadata && metadataSize > 0) {
    ClientMetadataCallbacks callbacks;
    callbacks.verboseFunctionalLogging = verboseFunctionalLogging_;
    std::weak_ptr<HVXDSession> weak = weak_from_this();
    callbacks.sendPreConnectionData = [this, weak, links](const hvx::Data& data) {
      if (!links) return;
      links->sendSKEDataSkeDataCompletionHandler(
          uniqueID_, data, [weak, data](const std::optional<HVXError>& sendError) {
            std::shared_ptr<HVXDSession> session = weak.lock();
            if (!session || !sendError) return;
            hvx::logDefault(kSessionLog, "sendSKEData failed with error: %@. Will retry.", sendError->description());
            session->setSkeData(data);
          });
    };
    callbacks.cellularSignal = [this](int32_t raw, int32_t strength, int32_t grade) {
      didReceiveCurrentCellularSignalRawSignalStrengthSignalGrade(raw, strength, grade);
    };
    outcome = runClientMetadataCommands(links, uniqueID_, metadata, metadataSize, callbacks);
  }
  if (packet) {
    if (outcome.linkID) packet->linkID = *outcome.linkID;
    if (outcome.trafficClass) packet->trafficClass = *outcome.trafficClass;
  }
  const double parseEnd = HVXMonotonicTimeGetSeconds();
  const int64_t length = packet ? packet->length : 0;
  // A session handed no link manager drops its datagrams; the log says so rather than success.
  uint64_t sendResult = links ? 0 : static_cast<uint64_t>(HVXLinkSendResultUnknownError);
  if (length >= 1 && links) {
    // The link manager takes the buffer over.
    sendResult = static_cast<uint64_t>(links->sendPacketBufferToDeviceUniqueIDCbuuid(packet.release(), uniqueID_, uniqueID_));
  }
  const double sendEnd = HVXMonotonicTimeGetSeconds();
  if (verbosePerformanceLogging_ || verboseFunctionalLogging_) {
    hvx::logDefault(kSessionLog,
                    "Client channel read datagram_size %lu metadata_size %lu sendResult %s processTime %0.6lf sendTime "
                    "%0.6lf [%013.6lf]",
                    static_cast<uint64_t>(length < 0 ? 0 : length), static_cast<uint64_t>(metadataSize),
                    HVXLinkSendResultString(sendResult), parseEnd - entryTime, sendEnd - parseEnd, sendEnd);
  }
  return true;
}

void HVXDSession::_checkAndRunClientChannelTests(const std::shared_ptr<::HVXClientChannel>& channel) {
  platform::assertMainQueue();
  const bool generate = QLGetDomainBoolForKey(platform::kDaemonPreferencesDomain, "generateClientChannelDataTest");
  const bool overflow = QLGetDomainBoolForKey(platform::kDaemonPreferencesDomain, "overflowClientChannelDataTest");
  std::weak_ptr<HVXDSession> weak = weak_from_this();
  std::weak_ptr<::HVXClientChannel> weakChannel = channel;
  if (generate) {
    ql_dispatch_after(
        [weakChannel] {
          HVXTransportThreadAddBlock([weakChannel](bool cancelled) {
            std::shared_ptr<::HVXClientChannel> target = weakChannel.lock();
            if (cancelled || !target) return;
            const SessionDirectTestMetadata metadata = sessionDirectTestMetadata();
            const int accepted = sessionDirectFillChannel(target, metadata.bytes, metadata.size);
            hvx::logDefault(kSessionLog, "generateClientChannelDataTest: wrote %d test metadata (size %u) into client channel %@",
                            static_cast<int64_t>(accepted), static_cast<uint64_t>(metadata.size), target->description());
          });
        },
        2);
  }
  if (!overflow) return;
  auto flood = [weak, weakChannel] {
    HVXTransportThreadAddBlock([weak, weakChannel](bool cancelled) {
      std::shared_ptr<HVXDSession> session = weak.lock();
      std::shared_ptr<::HVXClientChannel> target = weakChannel.lock();
      if (cancelled || !session || !target) return;
      const SessionDirectTestMetadata metadata = sessionDirectTestMetadata();
      const int accepted = sessionDirectFillChannel(target, metadata.bytes, metadata.size);
      for (int i = 0; i < kSessionDirectTestExtraWrites; ++i) {
        session->writeToClientChannelPacketBufferMetaDataMetadataSize(target, nullptr, metadata.bytes, metadata.size);
      }
      hvx::logDefault(kSessionLog, "overflowClientChannelDataTest wrote %d test metadata (size %u) into client channel %@",
                      static_cast<int64_t>(accepted + kSessionDirectTestExtraWrites), static_cast<uint64_t>(metadata.size),
                      target->description());
    });
  };
  ql_dispatch_after(flood, 2);
  ql_dispatch_after(flood, 4);
}

}  // namespace hvx::sessions
