// The session's client data channel: its destination with the client channel manager, the
// connect handler that joins a client's channel to the direct path or a tunnel socket, and the
// write towards the client with its bounded cache.
#include <memory>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/pairing/api/HVXClientChannelData.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXNetworkingLogDump.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::sessions {

namespace {

// Without a device object the answer is false, so the log dump and the flood tests stay off.
bool sessionClientChannelInternalInstall() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device && device->isInternalInstall();
}

// Walks from account to service to identifier, and a gap at any step yields the text "(null)". The
// result only goes into the name of a log dump, so a missing account does no harm to the session.
std::string sessionClientChannelServiceName(const std::string& accountID) {
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account = registry ? registry->accountWithUniqueID(accountID) : nullptr;
  std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
  return service ? service->identifier() : std::string("(null)");
}

// A write with no packet and no metadata: pushes what the channel holds out to the client.
void sessionClientChannelFlush(const std::shared_ptr<::HVXClientChannel>& channel) {
  channel->writePacketBufferMetaDataMetadataSizeMoreComing(nullptr, nullptr, 0, false);
}

// Creates the cache on first use, so callers can add to the result without a null check.
std::shared_ptr<::HVXClientChannel::CachedData> sessionClientChannelCache(const std::shared_ptr<::HVXClientChannel>& channel) {
  std::shared_ptr<::HVXClientChannel::CachedData> cache = channel->cachedDataForClient();
  if (!cache) {
    cache = std::make_shared<::HVXClientChannel::CachedData>();
    channel->setCachedDataForClient(cache);
  }
  return cache;
}

}  // namespace

// Registers under "session:" plus the unique ID. Without a channel manager it returns quietly and
// no connect handler is installed.
void HVXDSession::_registerClientChannel() {
  platform::assertMainQueue();
  std::shared_ptr<::HVXClientChannelManager> channels = ::HVXClientChannelManager::sharedInstance();
  if (!channels) return;
  const std::string destination = "session:" + uniqueID_;
  // The handler holds the session until the destination is unregistered at clean-up.
  std::shared_ptr<HVXDSession> self = shared_from_this();
  auto handler = [self](const std::string&, const std::shared_ptr<::HVXClientChannel>& channel) {
    if (channel) self->clientChannelDidConnect(channel);
  };
  // With a known client owner the registration names that owner; otherwise the destination is
  // registered without one.
  if (clientOwner_) {
    channels->registerClientChannelDestinationOwnerConnectHandler(destination, *clientOwner_, std::move(handler));
  } else {
    channels->registerClientChannelDestinationConnectHandler(destination, std::move(handler));
  }
}

// The end always runs later as its own main-queue block, so transport-thread code can ask for it
// and finish its own work first. The weak reference means a session that has gone by then is
// simply skipped.
void HVXDSession::postEndSessionWithReason(uint32_t reason) {
  std::weak_ptr<HVXDSession> weak = weak_from_this();
  platform::Queue::main().async([weak, reason] {
    if (std::shared_ptr<HVXDSession> session = weak.lock()) session->_endSessionWithReason(reason);
  });
}

// Picks the mode on the main queue and leaves the joining to a transport-thread block. That block
// locks the session again and does nothing if it has gone or the block was cancelled.
void HVXDSession::clientChannelDidConnect(const std::shared_ptr<::HVXClientChannel>& channel) {
  platform::assertMainQueue();
  channel->setVerboseFunctionalLogging(verboseFunctionalLogging_);
  channel->setVerbosePerformanceLogging(verbosePerformanceLogging_);
  hvx::logDefault(kSessionLog, "Client channel connected %@ (connections claimed %lu)", channel->description(),
                  connectionClaimed_);
  std::weak_ptr<HVXDSession> weak = weak_from_this();
  if (useTXDirectly_ || clientType_ == kClientTypeCalling) {
    // Direct mode needs the metadata, which carries the link ID and traffic class of each
    // datagram, so a channel without it ends the session.
    if (!channel->hasMetadata()) {
      hvx::logDefault(kSessionLog, "<%@> client channel without metadata cannot be joined to the global link", uniqueID_);
      postEndSessionWithReason(kEndReasonClientChannelUnusable);
      return;
    }
    HVXTransportThreadAddBlock([weak, channel](bool cancelled) {
      std::shared_ptr<HVXDSession> session = weak.lock();
      if (cancelled || !session) return;
      // What the global link delivered before this channel (into the placeholder or an earlier
      // channel) goes out first.
      if (session->clientChannel_ && session->clientChannel_ != channel) {
        std::shared_ptr<::HVXClientChannel::CachedData> earlier = session->clientChannel_->cachedDataForClient();
        if (earlier && !earlier->empty()) {
          std::shared_ptr<::HVXClientChannel::CachedData> cache = sessionClientChannelCache(channel);
          // Inserted at the front to keep delivery order: earlier items A, B and a new cache
          // holding C become A, B, C. The old cache is then emptied so nothing is held for sending
          // twice.
          cache->insert(cache->begin(), earlier->begin(), earlier->end());
          earlier->clear();
        }
      }
      // The channel becomes the session's own and gets its packet handler before the cache is
      // sent. The flush comes last because cached items are written with the more-coming flag set.
      session->clientChannel_ = channel;
      session->_connectTXDirectlyToClientChannel(channel);
      session->_checkAndSendCachedDataForClient(channel);
      sessionClientChannelFlush(channel);
    });
    // Runs here on the main queue, which the tests assert; the join above has only been queued at
    // this point.
    if (sessionClientChannelInternalInstall()) _checkAndRunClientChannelTests(channel);
    return;
  }
  // The count decides which socket a client gets: the first takes the session's main socket, the
  // second the extra connection with key 0, the third key 1.
  const uint64_t claimed = connectionClaimed_;
  connectionClaimed_ = claimed + 1;
  int socket = -1;
  if (claimed == 0) {
    socket = socketDescriptor_;
  } else {
    // The lock covers just the lookup; the descriptor is copied out before the transport block is
    // queued.
    std::lock_guard<std::mutex> lock(extraConnectionsLock_);
    auto found = extraConnections_.find(claimed - 1);
    if (found != extraConnections_.end()) socket = found->second;
  }
  // The number stays claimed when its extra connection is missing, so the next client moves on to
  // the following key. A first client without a socket passes this test and is turned away in the
  // bridge step.
  if (claimed != 0 && socket == -1) {
    hvx::logDefault(kSessionLog, "Lost race condition - missing connection for extra connection %lu", claimed - 1);
    return;
  }
  HVXTransportThreadAddBlock([weak, channel, socket](bool cancelled) {
    std::shared_ptr<HVXDSession> session = weak.lock();
    if (cancelled || !session) return;
    session->_connectSocketDescriptorToClientChannel(socket, channel);
  });
}

// Tries a direct write and falls back to the channel's cache when the channel refuses or older
// items still wait. The write handler installed at the end resumes sending.
void HVXDSession::writeToClientChannelPacketBufferMetaDataMetadataSize(std::shared_ptr<::HVXClientChannel> channel,
                                                                      const HVXLinkPacketBuffer* packetBuffer,
                                                                      const uint8_t* metadata, uint32_t metadataSize) {
  platform::transportQueue().assertCurrent();
  if (!channel) {
    // Only direct mode keeps data that arrives before a client; in bridged mode a null channel
    // means the packet is dropped.
    if (!useTXDirectly_) {
      hvx::logDefault(kSessionLog,
                      "HVXClientChannel is nil - dropping packetBuffer %p (length %lu) metadata %p metadataSize %d",
                      static_cast<const void*>(packetBuffer), packetBuffer ? packetBuffer->length : int64_t{0},
                      static_cast<const void*>(metadata), static_cast<int64_t>(metadataSize));
      return;
    }
    // Until the client connects, everything is kept in a channel that refuses every write.
    channel = ::HVXClientChannel::init();
    if (!channel) {
      hvx::logDefault(kSessionLog, "HVXClientChannel is nil - no placeholder, dropping packetBuffer %p",
                      static_cast<const void*>(packetBuffer));
      return;
    }
    channel->setCachedDataForClient(std::make_shared<::HVXClientChannel::CachedData>());
    // Kept as the session's channel so that the connect step finds this placeholder and moves its
    // cache to the real channel.
    clientChannel_ = channel;
  }
  if (channel->closed()) {
    hvx::logDefault(kSessionLog, "HVXClientChannel %p closed", static_cast<const void*>(channel.get()));
    return;
  }
  // The order of the two conditions keeps packets in sequence: the new one is tried only once the
  // cache is empty, and otherwise joins the end of it.
  if (_checkAndSendCachedDataForClient(channel) &&
      channel->writePacketBufferMetaDataMetadataSizeMoreComing(packetBuffer, metadata, metadataSize, false)) {
    return;
  }
  std::shared_ptr<HVXClientChannelData> item =
      HVXClientChannelData::initWithPacketBufferMetadataMetadataSize(packetBuffer, metadata, metadataSize);
  if (!item) {
    hvx::logDefault(kSessionLog, "<%@> packet of %ld bytes with %u metadata bytes cannot be cached - dropped",
                    uniqueID_, packetBuffer ? packetBuffer->length : int64_t{0}, static_cast<uint64_t>(metadataSize));
    return;
  }
  std::shared_ptr<::HVXClientChannel::CachedData> cache = sessionClientChannelCache(channel);
  cache->push_back(std::move(item));
  const size_t cached = cache->size();
  // Going over the limit by one normally removes one packet, which brings the cache back to the
  // limit. If it holds nothing but metadata events, none is removed and it keeps growing.
  if (cached > kClientChannelCacheLimit) {
    // The dump is taken only while the overflow count is still zero, so a run of overflows doesn't
    // produce one dump per packet.
    if (channel->excessiveCachingCount() == 0 && sessionClientChannelInternalInstall()) {
      HVXNetworkingLogDump(sessionClientChannelServiceName(accountID_) + "-" + uniqueID_, -1);
    }
    if (channel->excessiveCachingReportCounter() == 0) {
      hvx::logDefault(kSessionLog, "Added cachedData - total %lu cached client data to send", static_cast<uint64_t>(cached));
    }
    // The counter wraps at the interval, so the message above appears on the first overflow and
    // then once per interval.
    channel->setExcessiveCachingReportCounter((channel->excessiveCachingReportCounter() + 1) %
                                              kClientChannelOverflowLogInterval);
    channel->setExcessiveCachingCount(channel->excessiveCachingCount() + 1);
    // Past this many overflows the channel is invalidated and the session's end is queued; the
    // rest of this call still trims the cache.
    if (channel->excessiveCachingCount() > kClientChannelOverflowLimit) {
      channel->invalidate();
      hvx::logDefault(kSessionLog, "HVXClientChannel has excessively cached too many packets");
      postEndSessionWithReason(kEndReasonClientChannelUnusable);
    }
    // The oldest packet goes; metadata-only events are never dropped.
    for (auto it = cache->begin(); it != cache->end(); ++it) {
      if ((*it)->packetBuffer()) {
        cache->erase(it);
        break;
      }
    }
  }
  // The channel keeps this handler, so a strong reference to the channel here would keep it alive
  // through itself.
  std::weak_ptr<HVXDSession> weak = weak_from_this();
  std::weak_ptr<::HVXClientChannel> weakChannel = channel;
  channel->setWriteHandler([weak, weakChannel] {
    std::shared_ptr<HVXDSession> session = weak.lock();
    std::shared_ptr<::HVXClientChannel> writable = weakChannel.lock();
    if (!session || !writable) return;
    session->_checkAndSendCachedDataForClient(writable);
    sessionClientChannelFlush(writable);
  });
}

// Returns true only when nothing is left waiting, which tells the writer that a new packet may go
// straight out. An empty cache returns true even on a closed channel.
bool HVXDSession::_checkAndSendCachedDataForClient(const std::shared_ptr<::HVXClientChannel>& channel) {
  platform::transportQueue().assertCurrent();
  std::shared_ptr<::HVXClientChannel::CachedData> cache = channel->cachedDataForClient();
  if (!cache || cache->empty()) return true;
  if (channel->closed()) return false;
  hvx::logDefault(kSessionLog, "Have %lu cached client data to send", static_cast<uint64_t>(cache->size()));
  size_t written = 0;
  while (written < cache->size()) {
    const std::shared_ptr<HVXClientChannelData>& item = (*cache)[written];
    // The more-coming flag batches the items. After a full drain, the callers follow with a flush
    // or a final write without the flag.
    if (!channel->writePacketBufferMetaDataMetadataSizeMoreComing(item->packetBuffer(), item->metadata(),
                                                                  item->metadataSize(), true)) {
      break;
    }
    ++written;
  }
  if (written == cache->size()) {
    cache->clear();
    channel->setWriteHandler(nullptr);
    return true;
  }
  // With five items and the third refused, two were written: they are flushed and erased, and
  // three stay in order for the write handler. If the first is refused there is nothing to flush
  // or erase.
  if (written == 0) return false;
  sessionClientChannelFlush(channel);
  cache->erase(cache->begin(), cache->begin() + static_cast<std::ptrdiff_t>(written));
  return false;
}

}  // namespace hvx::sessions
