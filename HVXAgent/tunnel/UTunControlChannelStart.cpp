// The control channel's life in the controller: the local socket of a flow, the channel's start
// with its process-wide retry back-off, and the receive handler that restarts it.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/api/HVXUTunDeliveryEvents.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSocketTrafficClass.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

// Log category for opening, failing and restarting the control channel; the message dispatcher
// logs under its own category.
constexpr hvx::LogHandle kUTunStartLog = OSLogHandleForTransportCategory("UTunControlStart");
// Seconds to wait after the first failed open; a successful open brings the delay back to this
// value.
constexpr int64_t kUTunStartFirstRetryDelay = 4;
// The delay grows by half of itself while it is at most this value, so the last step starts at 42
// and ends at 63, where it stays.
constexpr int64_t kUTunStartLargestGrowingDelay = 59;
constexpr double kUTunStartDefaultDeviceGiveUpSeconds = 30;

// Process-wide, touched only on the transport thread.
int64_t gUTunStartRetryDelay = kUTunStartFirstRetryDelay;
// Monotonic seconds of the default paired device's first failed open in the current run of
// failures. Zero means that no run is in progress, and an open that succeeds for any device sets
// it back to zero.
double gUTunStartFirstFailureTime = 0;

HVXError utunStartError(int64_t code, const std::string& text) {
  hvx::ValueDictionary info;
  info.set(kHVXErrorDescriptionKey, hvx::Value(text));
  return HVXError("HVXUTun", code, std::move(info));
}

// "<what>: errno=<n>: <text>", the failure's description.
std::string utunStartErrnoText(const std::string& what, int error) {
  // With what "socket() failed" and error 24 this gives "socket() failed: errno=24: Too many open
  // files". The caller passes an errno it has already saved, because building the string may
  // change the global one.
  return what + ": errno=" + std::to_string(error) + ": " + std::strerror(error);
}

}  // namespace

// Returns a reference to the static hook, so a test replaces it by assigning to the result. The
// default is built on the first call and ends the process with the given status.
UTunControlChannelExitHook& utunControlChannelExitHook() {
  static UTunControlChannelExitHook hook = [](int status) { std::exit(status); };
  return hook;
}

// Delay and first-failure time are reset together, as after a successful open; a leftover time
// would let the next test's first failure count as the end of a long run.
void utunResetControlChannelBackoffForTesting() {
  gUTunStartRetryDelay = kUTunStartFirstRetryDelay;
  gUTunStartFirstFailureTime = 0;
}

int64_t utunControlChannelRetryDelayForTesting() { return gUTunStartRetryDelay; }

// Runs straight through on the transport thread: socket, non-blocking mode, options, bind,
// connect. A failure of the socket, the mode, the bind or the connect closes what was opened and
// reports -1 with an error; a failed option is just logged. Since the completion runs inside this
// call, callers may capture their locals by reference.
void UTunController::internalOpenSocketWithDestinationLocalSARemoteSAProtocolTrafficClassCompletionHandler(
    const std::string& destination, const HVXSockAddrWrapper& localSA, const HVXSockAddrWrapper& remoteSA,
    int protocol, int64_t trafficClass, const InternalOpenCompletion& completion) {
  platform::transportQueue().assertCurrent();
  // A step a test makes fail answers -1 with the test's errno, as the call itself would.
  const auto failsHere = [this](UTunOpenSocketFault step) {
    // The faults object is read again at each step, so one a test has changed in the meantime
    // counts from the next step on. The constructor fills in an object without faults, which is
    // why the pointer is not checked.
    if (dependencies_.faults->openSocket != step) return false;
    errno = dependencies_.faults->openSocketErrno;
    return true;
  };
  // Addresses are IPv6 throughout. A protocol other than UDP gets a stream socket, and
  // SOCK_CLOEXEC keeps the descriptor out of programs the process executes.
  const int fd = failsHere(UTunOpenSocketFault::socket)
                     ? -1
                     : ::socket(AF_INET6, (protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved at once, because the assertion and the string building that follow may overwrite
    // errno.
    const int error = errno;
    HVXAssertNonFatalErrno(-1, "socket()", error);
    completion(-1, utunStartError(5001, utunStartErrnoText("device " + destination + ": socket() failed", error)));
    return;
  }
  const int on = 1;
  // A blocking socket would stall the transport thread, which reads and writes it: it is not used.
  const int flags = failsHere(UTunOpenSocketFault::nonBlocking) ? -1 : ::fcntl(fd, F_GETFL);
  // The existing flags are read first and kept, since F_SETFL replaces the whole set. If reading
  // them failed, the second call is skipped and errno still belongs to the first.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Copied before close(), which can set errno itself and so hide the real cause.
    const int error = errno;
    ::close(fd);
    completion(-1, utunStartError(5001, utunStartErrnoText("device " + destination + ": socket not non-blocking",
                                                           error)));
    return;
  }
  // Without these options the socket still works: a bind that then finds the port taken fails on
  // its own, and a socket without TCP_NODELAY is only slower.
  const auto setOption = [&](int level, int name, const char* what) {
    // An injected fault skips the real setsockopt, so the errno logged on the next line is the one
    // the test chose.
    const bool fails = failsHere(UTunOpenSocketFault::socketOption) || ::setsockopt(fd, level, name, &on, sizeof(on)) != 0;
    if (fails) QLLog(kUTunStartLog, "device %@: setting %s failed: errno=%d", destination, what, errno);
  };
  // Set before bind(), where address and port reuse take effect. A restarted control channel binds
  // the same local port 1024 again, possibly while an earlier connection on it is still winding
  // down.
  setOption(SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR");
  setOption(SOL_SOCKET, SO_REUSEPORT, "SO_REUSEPORT");
  // Broken pipes are suppressed per send (MSG_NOSIGNAL); this host has no TCP option 0x209.
  if (protocol != IPPROTO_UDP && trafficClass >= 500 && trafficClass <= 900 && trafficClass % 100 == 0) {
    // Reached for stream sockets with class 500, 600, 700, 800 or 900; 650 or 1000 does not
    // qualify. The control channel asks for 900, so its small messages are not held back to be
    // merged.
    setOption(IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY");
  }
  // The traffic class is translated to a socket priority for SO_PRIORITY. A failure is logged and
  // the open goes on, as with the options above.
  const int priority = TrafficClassForHVXOpenSocketPriorityLevel(trafficClass);
  if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority)) != 0) {
    QLLog(kUTunStartLog, "device %@: setting traffic class %d failed: errno=%d", destination, priority, errno);
  }
  // Binding comes before connect(), which would otherwise pick a local port itself; the flow is
  // looked up by its port pair, so the local port has to be the given one.
  if (failsHere(UTunOpenSocketFault::bind) || ::bind(fd, localSA.sa(), localSA.length()) != 0) {
    const int error = errno;
    ::close(fd);
    // The scope id is part of the text because a link-local IPv6 address can be bound only
    // together with the right interface.
    completion(-1, utunStartError(5002, utunStartErrnoText("device " + destination + ": can't bind to [" +
                                                               localSA.description() + " @ scopeid=" +
                                                               std::to_string(localSA.sa6()->sin6_scope_id) + "]",
                                                           error)));
    return;
  }
  // On a non-blocking socket EINPROGRESS means that the handshake has begun, so it counts as
  // success. A connection that fails later is not reported here.
  if (failsHere(UTunOpenSocketFault::connect) ||
      (::connect(fd, remoteSA.sa(), remoteSA.length()) != 0 && errno != EINPROGRESS)) {
    const int error = errno;
    ::close(fd);
    completion(-1, utunStartError(5003, utunStartErrnoText("device " + destination + ": can't connect to " +
                                                               remoteSA.description(),
                                                           error)));
    return;
  }
  // The descriptor now belongs to the completion. It may still be connecting, so the receiver has
  // to wait until it is writable before relying on the connection.
  completion(fd, std::nullopt);
}

// Files a new control flow, opens its socket and hands that to the channel with the Hello, then
// replays a SYN that arrived before the restart. A record without a channel is left as it is.
void UTunController::startControlChannelWithDevice(HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  if (!record.controlChannel) return;
  // Both ends use port 1024, which gives the fixed flow key (1024 << 16) | 1024 = 67109888.
  const HVXSockAddrWrapperPair pair(HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(record.localSA, 1024),
                                    HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(record.remoteSA, 1024));
  std::shared_ptr<HVXGenericConnection> flow = HVXGenericConnection::initWithAddressPairProtocol(pair, IPPROTO_TCP);
  flow->uint32Key = kUTunControlChannelFlowKey;
  flow->isDefaultPairedDevice = record.cbuuid == kHVXDefaultPairedDeviceID;
  // The flow is filed before the socket is opened, so that lookups by the fixed key find this flow
  // and not one from an earlier start.
  SimpleUInt32ToObjectTable_SetObjectForKey(&record.connectionsTableByLocalRemotePortKey(), kUTunControlChannelFlowKey,
                                            flow);
  internalOpenSocketWithDestinationLocalSARemoteSAProtocolTrafficClassCompletionHandler(
      record.cbuuid, pair.localAddress(), pair.remoteAddress(), IPPROTO_TCP, 900,
      [this, &record, &flow](int sd, const std::optional<HVXError>& error) {
        if (error) {
          controlChannelOpenFailed(record, *error);
          return;
        }
        // An open that succeeds for any device ends the shared back-off: the next failure waits 4
        // seconds again and the 30-second count starts afresh.
        gUTunStartRetryDelay = kUTunStartFirstRetryDelay;
        gUTunStartFirstFailureTime = 0;
        QLLog(kUTunStartLog, "startControlChannelWithDevice: finished with sd=%d [%@]", sd, record.cbuuid);
        if (sd != -1) {
          // The flow gets a second descriptor for the same socket, so closing the channel's one
          // does not invalidate the flow's. If duplicating fails, the channel still starts with sd
          // and sdCopy stays negative.
          flow->sdCopy = ::fcntl(sd, F_DUPFD_CLOEXEC, 0);
          if (flow->sdCopy < 0) HVXAssertNonFatalErrno(-1, "UTunController dup() failed", errno);
        }
        record.controlChannel->useSocketWithFirstMessage(sd, buildHelloForDeviceConnectionInfo(record));
      });
  // Comes after the open because the kept SYN is addressed to local port 1024, which the new
  // socket has just bound.
  replayCachedControlChannelSYN(record, *flow);
}

// The second half of a retry, hopping from the timer's queue to the transport thread that owns the
// table. The record pointer serves purely for comparison and is not dereferenced, since the record
// may have been destroyed during the wait.
void UTunController::startControlChannelLaterIfStillInTable(const std::string& cbuuid,
                                                             const HVXDeviceConnectionInfo* record) {
  const std::weak_ptr<UTunController> weakController = weak_from_this();
  HVXTransportThreadAddBlock([weakController, cbuuid, record](bool cancelled) {
    auto controller = weakController.lock();
    if (cancelled || !controller) return;
    // Only the very record still in the table is started again.
    HVXDeviceConnectionInfo* current = controller->deviceConnectionInfoForCbuuid(cbuuid);
    if (current && current == record) controller->startControlChannelWithDevice(*current);
  });
}

// Logs the failure and schedules another start after the shared delay. For the default paired
// device it also measures how long opens have been failing and ends the process once that exceeds
// 30 seconds.
void UTunController::controlChannelOpenFailed(HVXDeviceConnectionInfo& record, const HVXError& error) {
  platform::transportQueue().assertCurrent();
  QLLog(kUTunStartLog, "UTunController control channel for [%@] creation failed: %@", record.cbuuid,
        error.description());
  if (settings_.hasFixedDestination) {
    QLLog(kUTunStartLog, "For the fixedInterface case, obliterate the connection.");
  }
  if (record.cbuuid == kHVXDefaultPairedDeviceID) {
    const double now = HVXMonotonicTimeGetSeconds();
    // The first failure just notes the time. With that device alone failing, tries follow at about
    // 4, 10, 19 and 32 seconds, and the one at 32 is the first past the limit.
    if (gUTunStartFirstFailureTime == 0) {
      gUTunStartFirstFailureTime = now;
    } else if (now - gUTunStartFirstFailureTime > kUTunStartDefaultDeviceGiveUpSeconds) {
      QLLog(kUTunStartLog,
            "UTunController control channel for default paired device could not be started for %0.3lf seconds",
            now - gUTunStartFirstFailureTime);
      utunControlChannelExitHook()(EXIT_FAILURE);
      // The default hook does not come back, but a test's hook does; returning here then leaves no
      // retry behind.
      return;
    }
  }
  const std::weak_ptr<UTunController> weakController = weak_from_this();
  const std::string cbuuid = record.cbuuid;
  const HVXDeviceConnectionInfo* recordPointer = &record;
  // Weak pointer and copied identifier let the timer outlive both controller and record without
  // keeping either alive.
  platform::Queue::main().after(static_cast<double>(gUTunStartRetryDelay), [weakController, cbuuid, recordPointer] {
    if (auto controller = weakController.lock()) controller->startControlChannelLaterIfStillInTable(cbuuid, recordPointer);
  });
  // Integer halves give 4, 6, 9, 13, 19, 28, 42, 63. The timer above was set with the old value,
  // so the growth applies to the next failure, whichever device has it.
  if (gUTunStartRetryDelay <= kUTunStartLargestGrowingDelay) gUTunStartRetryDelay += gUTunStartRetryDelay / 2;
}

void UTunController::replayCachedControlChannelSYN(HVXDeviceConnectionInfo& record, HVXGenericConnection& flow) {
  platform::transportQueue().assertCurrent();
  if (!record.controlChannelCachedSYN) return;
  // Moved out and cleared before it is written, so one kept SYN is replayed at most once even if
  // the write fails.
  const std::vector<uint8_t> segment = std::move(*record.controlChannelCachedSYN);
  record.controlChannelCachedSYN.reset();
  // Stays -1, and is logged as such, when the flow has no address pair or the record has neither a
  // transmit ring nor an interface.
  int result = -1;
  if (flow.addressPair) {
    // Source and destination are swapped against the flow's view: the segment has to reach the
    // local stack as if it had just come from the peer.
    const sockaddr_in6& source = *flow.addressPair->remoteAddress().sa6();
    const sockaddr_in6& destination = *flow.addressPair->localAddress().sa6();
    if (record.utunChannelTxRing) {
      result = handleUtunChannelWrite(record, source, destination, IPPROTO_TCP, segment.data(), segment.size());
    } else if (record.vifRef) {
      result = record.vifRef->writeIPPayload(source, destination, IPPROTO_TCP, segment);
    }
  }
  QLLog(kUTunStartLog, "%@: replayed the cached control-channel SYN: result %d, %lu bytes", record.vifName, result,
        static_cast<unsigned long>(segment.size()));
  // Bytes 4 to 7 of a TCP header hold the sequence number, high byte first: 00 00 10 00 gives
  // 4096, and 4097 is expected next, since a SYN takes up one number. After ffffffff the unsigned
  // sum wraps to 0, as TCP numbers do.
  if (segment.size() >= 8) {
    flow.firstIncomingSYNSequenceNumber = (uint32_t{segment[4]} << 24) | (uint32_t{segment[5]} << 16) |
                                          (uint32_t{segment[6]} << 8) | segment[7];
    // As for a SYN the incoming path takes: a later reset of this flow must carry the peer's
    // next sequence number, or the local stack ignores it and the connection outlives the flow.
    flow.expectedNextIncomingSequenceNumber = flow.firstIncomingSYNSequenceNumber + 1;
  }
  // An assignment, not an OR: other state bits of the flow are dropped. It also applies when the
  // segment was too short to hold a sequence number.
  flow.stateFlags = kHVXConnectionReceivedPacket;
}

// Handles two kinds of report. One with a message goes to the dispatcher and ends there; one
// without a message means trouble, and unless it is corruption the control flow is reset and the
// channel started again.
void UTunController::controlChannelReceived(const std::string& cbuuid, const std::optional<std::string>& deviceUniqueID,
                                            const std::optional<std::vector<uint8_t>>& message, bool resetAll,
                                            bool decryptionFailed, bool corruptionDetected) {
  platform::transportQueue().assertCurrent();
  HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(cbuuid);
  if (!record || !record->controlChannel) return;
  if (message) {
    const auto& channelID = record->controlChannel->deviceUniqueID();
    if (cbuuid != kHVXDefaultPairedDeviceID && channelID) {
      // Copied because channelID refers into the channel, which may have changed or gone by the
      // time the main queue runs the block.
      const std::string uniqueID = *channelID;
      platform::Queue::main().async([uniqueID, cbuuid] {
        if (auto delivery = HVXUTunDeliveryEvents::sharedInstance()) delivery->lockVelithPeerBtUUID(uniqueID, cbuuid);
      });
    }
    receiveControlChannelMessageFromCbuuidDeviceUniqueID(*message, cbuuid, deviceUniqueID);
    return;
  }
  QLLog(kUTunStartLog, "%@: control channel reports resetAll %d decryptionFailed %d corruption %d", record->vifName,
        resetAll ? 1 : 0, decryptionFailed ? 1 : 0, corruptionDetected ? 1 : 0);
  // Corruption is left to the link manager's recovery: the flow is not reset and the channel is
  // not restarted from here, even when resetAll is set too.
  if (corruptionDetected) {
    if (linkManager_) linkManager_->triggerBTCorruptionRecoveryForCBUUID(cbuuid);
    return;
  }
  // The shared pointer keeps the flow alive through the reset, even if its table entry goes
  // meanwhile.
  if (std::shared_ptr<HVXGenericConnection> flow = controlChannelFlowForDeviceConnectionInfo(*record)) {
    resetTCPConnectionForDeviceConnectionInfo(*flow, *record);
  }
  // Done before the restart below, since it would otherwise remove the new control flow and clear
  // the channel that had just received its socket.
  if (resetAll) {
    resetAllConnectionsForDevice(*record);
    record->controlChannel->clearChannel();
  }
  startControlChannelNowOrOnLinkConnect(*record);
  // A Velith candidate whose control message does not decrypt is not the device that spoke:
  // the delivery controller lets the next candidate of the identifier try.
  const auto& channelID = record->controlChannel->deviceUniqueID();
  if (decryptionFailed && cbuuid != kHVXDefaultPairedDeviceID && channelID) {
    const std::string uniqueID = *channelID;
    platform::Queue::main().async([uniqueID, cbuuid] {
      if (auto delivery = HVXUTunDeliveryEvents::sharedInstance()) delivery->velithCandidateFailed(cbuuid, uniqueID);
    });
  }
}

// Starts the channel at once when the link is up. Otherwise the start is left with the record as a
// block to run on link connect.
void UTunController::startControlChannelNowOrOnLinkConnect(HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  if (!dependencies_.startsControlChannels) {
    QLLog(kUTunStartLog, "%@: control channel not started by itself (turned off)", record.vifName);
    return;
  }
  if (record.linkManagerConnected) {
    startControlChannelWithDevice(record);
    return;
  }
  const std::weak_ptr<UTunController> weakController = weak_from_this();
  const std::string cbuuid = record.cbuuid;
  const HVXDeviceConnectionInfo* recordPointer = &record;
  record.addBlocksOnLinkConnect(
      [weakController, cbuuid, recordPointer](bool cancelled, const std::optional<std::string>& cancelID, bool*) {
        auto controller = weakController.lock();
        // A block that is cancelled or called with a cancel identifier starts nothing.
        if (cancelled || cancelID || !controller) return;
        // The record is looked up again and compared by address, because it may have been removed
        // or replaced while the block waited for a link.
        HVXDeviceConnectionInfo* current = controller->deviceConnectionInfoForCbuuid(cbuuid);
        if (current && current == recordPointer) controller->startControlChannelWithDevice(*current);
      });
}

}  // namespace hvx::tunnel
