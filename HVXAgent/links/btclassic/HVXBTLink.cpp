/*
 * Frames packets onto a non-blocking Bluetooth stream and parses the bytes read back into packets
 * for a delegate. start() registers two handlers with the transport thread: read readiness fills
 * one receive buffer that is parsed in place, and write readiness connects the link, finishes a
 * waiting frame and then tells the delegate there is space. A send writes at once and keeps just
 * the unwritten rest. Corruption sets a resync flag, and input is then discarded until the stream
 * runs dry. A delegate call or a failed write can close the channel, so both handlers test
 * dataChannel_ again before they use it.
 */
#include "HVXAgent/links/btclassic/HVXBTLink.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/foundation/HVXBufferChecksum.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/QLSimpleMetrics.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kBTLinkLog = OSLogHandleForTransportCategory("BTLink");
constexpr const char* kBTLinkDontSubmitCorruptionKey = "DontSubmitDataCorruptionToTallyd";
constexpr const char* kBTLinkReportCorruptionKey = "ReportDataCorruption";
constexpr const char* kBTLinkRecoveryMetric = "com.vexlo.HVX.FluxarDataCorruptionRecoveryTimeInMs";
constexpr const char* kBTLinkCorruptionMetric = "com.vexlo.HVX.FluxarDataCorruption";
// Reads of one readable event that filled all the free space; the level-triggered watch calls
// again for the rest, so a fast peer cannot hold the transport thread.
constexpr int kBTLinkReadsPerEvent = 16;

bool btLinkPreference(const char* key) { return QLGetDomainBoolForKey(platform::kDaemonPreferencesDomain, key); }

// These errors mean there is no room at the moment, so the frame is kept for a later try; other
// write errors close the link.
bool btLinkTemporaryWriteError(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

}  // namespace

std::shared_ptr<HVXBTLink> HVXBTLink::initWithPipeUseCordrelChannelWithDeviceUniqueIDCbuuid(
    std::shared_ptr<platform::BluetoothPipe> pipe, bool /*useCordrelChannel*/,
    std::optional<std::string> deviceUniqueID, std::optional<std::string> /*cbuuid*/) {
  if (!pipe) return nullptr;
  // This host's pipes carry no kernel channel: the stream is the channel whatever is preferred.
  const int fd = pipe->outputStreamDescriptor();
  if (fd < 0) {
    QLWarn(kBTLinkLog, "pipe %@ has no stream socket; no link", pipe->name());
    return nullptr;
  }
  // The current flags are read first so that O_NONBLOCK is added without clearing the others. On a
  // blocking descriptor a peer that stops reading would stall the transport thread.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    QLWarn(kBTLinkLog, "cannot make the stream of pipe %@ non-blocking (errno %d); no link", pipe->name(),
           int64_t{errno});
    return nullptr;
  }
  // The constructor is private, so std::make_shared cannot reach it. An early return below runs
  // the destructor, which destroys the channel; pipe_ is still unset then, so invalidate() does
  // not close the pipe's streams.
  std::shared_ptr<HVXBTLink> link(new HVXBTLink());
  link->dataChannel_ = HVXOSDataChannelCreate(fd, nullptr);
  if (!link->dataChannel_) return nullptr;
  link->corruptionCommand_.reset(HVXLinkPacketBufferCreateWithStart(kReceiveHeadroom));
  link->currentIncomingPacket_.reset(HVXLinkPacketBufferCreateWithStart(kReceiveHeadroom));
  if (!link->corruptionCommand_ || !link->currentIncomingPacket_) return nullptr;
  // releaseUnlessKept() passes over a callerOwned buffer, so this one buffer serves every
  // corruption command the link sends.
  link->corruptionCommand_->callerOwned = 1;
  // The cbuuid argument is unused: the link starts with the default device's key, and a send
  // naming a different key is answered WrongDevice.
  link->cbuuid_ = std::string(kHVXDefaultPairedDeviceID);
  link->deviceUniqueID_ = std::move(deviceUniqueID);
  link->traffic_.beginReportAt(HVXMonotonicTimeGetSeconds());
  link->pipe_ = pipe;
  link->peer_ = pipe->peer();
  if (link->peer_) {
    // A strong pointer here would keep the link alive for as long as the observer is registered,
    // and the destructor that removes the observer would not run.
    std::weak_ptr<HVXBTLink> weak = link;
    link->hostObserverToken_ = link->peer_->addHostStateObserver([weak](int64_t hostState) {
      if (const std::shared_ptr<HVXBTLink> self = weak.lock()) self->hostStateChanged(hostState);
    });
  }
  return link;
}

// invalidate() leaves a half-sent frame in place, so it is released here. A host-state call that
// arrives during destruction finds the weak pointer expired and does nothing.
HVXBTLink::~HVXBTLink() {
  invalidate();
  releaseUnlessKept(currentOutgoingPacket_);
  currentOutgoingPacket_ = nullptr;
  if (peer_ && hostObserverToken_ != 0) peer_->removeHostStateObserver(hostObserverToken_);
}

void HVXBTLink::start() {
  // A closed or already watched link is left alone. Write events start switched on because the
  // first write-ready event is what moves the link to connected; until then sends answer
  // NotConnected.
  if (!dataChannel_ || watchedFd_ >= 0) return;
  const int fd = HVXOSDataChannelFd(dataChannel_);
  std::weak_ptr<HVXBTLink> weak = weak_from_this();
  const bool added = HVXTransportThreadAddSocket(
      fd,
      [weak] {
        if (const std::shared_ptr<HVXBTLink> self = weak.lock()) self->_processIncomingPacket();
      },
      [weak] {
        if (const std::shared_ptr<HVXBTLink> self = weak.lock()) self->_processOutgoingPacket();
      });
  if (!added) {
    QLWarn(kBTLinkLog, "cannot watch the stream of pipe %@", pipe_ ? pipe_->name() : std::string());
    return;
  }
  watchedFd_ = fd;
  writeSuspended_ = false;
}

void HVXBTLink::invalidate() {
  if (!dataChannel_) return;
  // The watch goes before the descriptor is closed, since the system may give the same number to
  // another file. Clearing dataChannel_ makes a second call, and late handler calls, return at
  // once.
  if (watchedFd_ >= 0) HVXTransportThreadRemoveSocket(watchedFd_);
  watchedFd_ = -1;
  HVXOSDataChannelDestroy(dataChannel_);
  dataChannel_ = nullptr;
  dataChannelPendingTx_ = 0;
  // The descriptor is the pipe's: closing its streams ends the pipe at both sides.
  if (pipe_) pipe_->closeStreams();
}

void HVXBTLink::releaseUnlessKept(HVXLinkPacketBuffer* buffer) {
  if (buffer && !buffer->callerOwned) HVXLinkPacketBufferRelease(buffer);
}

// Does nothing while the socket is unwatched. writeSuspended_ mirrors the watch, so callers can
// skip a switch already made.
void HVXBTLink::setWriteEvents(bool on) {
  if (watchedFd_ < 0) return;
  if (on) {
    HVXTransportThreadResumeSocket(watchedFd_, kHVXTransportDirectionWrite);
  } else {
    HVXTransportThreadSuspendSocket(watchedFd_, kHVXTransportDirectionWrite);
  }
  writeSuspended_ = !on;
}

// ---- sending ----

HVXLinkPacketBuffer* HVXBTLink::frame(HVXLinkPacketBuffer* packet) {
  // A packet of 5 bytes starting with 0x81 gains 2 checksum bytes: body is 7, header 1 and the
  // frame 8 bytes, so framing in place needs 3 bytes of headroom.
  const size_t n = packet->length > 0 ? static_cast<size_t>(packet->length) : 0;
  const bool checksummed = n > 0 && (packet->data[0] & 0x80) != 0;
  const size_t body = checksummed ? n + 2 : n;
  const size_t header = body <= 127 ? 1 : 2;
  const size_t headroom = static_cast<size_t>(packet->data - packet->storage);
  uint8_t* out;
  HVXLinkPacketBuffer* framed = packet;
  if (headroom >= header + (checksummed ? 2 : 0)) {
    // In place: the checksum and the length go into the headroom.
    if (checksummed) {
      // The first byte is saved and the sum taken before anything moves, because the old place of
      // the first byte becomes data[2] and is overwritten by the low checksum byte. The body then
      // reads first byte, high byte, low byte, remaining bytes.
      const uint8_t first = packet->data[0];
      const uint16_t sum = bufferChecksum(packet->data + 1, n - 1, first);
      packet->data -= 2;
      packet->data[0] = first;
      packet->data[1] = static_cast<uint8_t>(sum >> 8);
      packet->data[2] = static_cast<uint8_t>(sum & 0xFF);
    }
    packet->data -= header;
    out = packet->data;
  } else {
    // No room in front: a fresh buffer holds the frame, and the caller's is released.
    framed = HVXLinkPacketBufferCreateWithStart(0);
    // The fresh buffer starts without headroom, so header and body together must fit its capacity.
    // On failure the packet is given up as well, and the caller must not release it again.
    if (!framed || header + body > framed->capacity) {
      if (framed) HVXLinkPacketBufferRelease(framed);
      releaseUnlessKept(packet);
      return nullptr;
    }
    out = framed->data;
    uint8_t* bodyOut = out + header;
    if (checksummed) {
      const uint16_t sum = bufferChecksum(packet->data + 1, n - 1, packet->data[0]);
      bodyOut[0] = packet->data[0];
      bodyOut[1] = static_cast<uint8_t>(sum >> 8);
      bodyOut[2] = static_cast<uint8_t>(sum & 0xFF);
      std::memcpy(bodyOut + 3, packet->data + 1, n - 1);
    } else if (n > 0) {
      std::memcpy(bodyOut, packet->data, n);
    }
    releaseUnlessKept(packet);
  }
  // Bit 7 of the first length byte marks the two-byte form, leaving 15 bits for the body size. A
  // body of 100 is written as 0x64, one of 300 (0x12C) as 0x81 0x2C.
  if (header == 1) {
    out[0] = static_cast<uint8_t>(body);
  } else {
    out[0] = static_cast<uint8_t>(0x80 | (body >> 8));
    out[1] = static_cast<uint8_t>(body & 0xFF);
  }
  framed->length = static_cast<int64_t>(header + body);
  // auxLength keeps the full frame size while length shrinks with partial writes, so the finished
  // frame can be counted once and whole.
  framed->auxLength = framed->length;
  framed->flush = 1;
  return framed;
}

HVXLinkSendResult HVXBTLink::sendPacketBufferToDeviceUniqueIDCbuuid(
    HVXLinkPacketBuffer* packet, const std::optional<std::string>& /*deviceUniqueID*/,
    const std::optional<std::string>& cbuuid) {
  // A send without a cbuuid skips this check, which is how the corruption command goes out.
  if (cbuuid && *cbuuid != this->cbuuid().value_or(std::string())) return HVXLinkSendResultWrongDevice;
  if (!packet) return HVXLinkSendResultInvalidParameter;
  // A closed channel is never touched again, whatever the state says.
  if (state_ != HVXLinkStateConnected || !dataChannel_) {
    releaseUnlessKept(packet);
    return HVXLinkSendResultNotConnected;
  }
  // A new frame written now would land in the middle of the one still waiting and break the peer's
  // parsing.
  if (currentOutgoingPacket_) {
    releaseUnlessKept(packet);
    return HVXLinkSendResultBufferFull;
  }
  // 0x7FFD plus the two checksum bytes is 0x7FFF, the largest body a 15-bit length can express.
  if (packet->length < 0 || packet->length > 0x7FFD) {
    releaseUnlessKept(packet);
    return HVXLinkSendResultMessageTooBig;
  }
  HVXLinkPacketBuffer* framed = frame(packet);
  if (!framed) return HVXLinkSendResultUnknownError;
  int outFlag = 0;
  const size_t total = static_cast<size_t>(framed->length);
  const ssize_t put = HVXOSDataChannelWrite(dataChannel_, framed->data, total, 0, 1, &dataChannelPendingTx_, &outFlag);
  if (put == static_cast<ssize_t>(total)) {
    traffic_.record(LinkTraffic::Direction::Sent, static_cast<uint64_t>(framed->auxLength));
    releaseUnlessKept(framed);
    return HVXLinkSendResultSuccess;
  }
  if (put == 0) {
    releaseUnlessKept(framed);
    return HVXLinkSendResultBufferFull;
  }
  size_t written = 0;
  if (put < 0) {
    // errno is copied before logging or closing can change it. After a temporary error written
    // stays 0, so the whole frame waits.
    const int error = errno;
    if (!btLinkTemporaryWriteError(error)) {
      QLWarn(kBTLinkLog, "write failed (errno %d); closing the link", int64_t{error});
      invalidate();
      releaseUnlessKept(framed);
      return HVXLinkSendResultUnknownError;
    }
  } else {
    written = static_cast<size_t>(put);
  }
  // The unwritten rest waits for write readiness.
  if (framed->callerOwned) {
    // The owner may reuse its buffer once this call returns, so the rest is copied: with 60 of 100
    // bytes written, 40 are copied and auxLength stays 100.
    HVXLinkPacketBuffer* rest = HVXLinkPacketBufferCreateWithStart(0);
    if (!rest) return HVXLinkSendResultUnknownError;
    std::memcpy(rest->data, framed->data + written, total - written);
    rest->length = static_cast<int64_t>(total - written);
    rest->auxLength = framed->auxLength;
    currentOutgoingPacket_ = rest;
  } else {
    framed->data += written;
    framed->length -= static_cast<int64_t>(written);
    currentOutgoingPacket_ = framed;
  }
  if (writeSuspended_) setWriteEvents(true);
  return HVXLinkSendResultSuccessWait;
}

HVXBTLink::WriteOutcome HVXBTLink::writePending() {
  // Handles one write attempt per call. While the result is blocked or partial the frame stays in
  // currentOutgoingPacket_ and further sends are refused with BufferFull.
  HVXLinkPacketBuffer* pending = currentOutgoingPacket_;
  int outFlag = 0;
  const ssize_t put = HVXOSDataChannelWrite(dataChannel_, pending->data, static_cast<size_t>(pending->length), 0, 1,
                                            &dataChannelPendingTx_, &outFlag);
  if (put == 0) return WriteOutcome::blocked;
  if (put < 0) {
    const int error = errno;
    if (btLinkTemporaryWriteError(error)) return WriteOutcome::blocked;
    QLWarn(kBTLinkLog, "write failed (errno %d); closing the link", int64_t{error});
    invalidate();
    return WriteOutcome::failed;
  }
  if (put < pending->length) {
    pending->data += put;
    pending->length -= put;
    return WriteOutcome::partial;
  }
  traffic_.record(LinkTraffic::Direction::Sent, static_cast<uint64_t>(pending->auxLength));
  currentOutgoingPacket_ = nullptr;
  releaseUnlessKept(pending);
  return WriteOutcome::complete;
}

void HVXBTLink::_processOutgoingPacket() {
  if (!dataChannel_) return;
  // A suspended link switches write events off, because a writable socket would otherwise wake
  // this handler again and again. The same reason applies at the end, when no frame is waiting.
  if (state_ <= HVXLinkStateSuspended) {
    if (linkSuspended_) {
      state_ = HVXLinkStateSuspended;
      if (!writeSuspended_) setWriteEvents(false);
      return;
    }
    state_ = HVXLinkStateConnected;
    if (std::shared_ptr<HVXLinkDelegate> delegate = this->delegate().lock()) {
      delegate->linkDidConnectForDeviceUniqueIDCbuuid(shared_from_this(), deviceUniqueID(), cbuuid());
    }
    // The delegate may have closed the link in the call above, and writePending() needs an open
    // channel.
    if (!dataChannel_) return;
  }
  // Space is announced after the waiting frame is completely gone; earlier, a send made from the
  // delegate would be refused.
  if (currentOutgoingPacket_ && writePending() != WriteOutcome::complete) return;
  if (std::shared_ptr<HVXLinkDelegate> delegate = this->delegate().lock()) {
    delegate->linkHasSpaceAvailableDeviceUniqueIDCbuuid(shared_from_this(), true, deviceUniqueID(), cbuuid());
  }
  // The delegate may have sent a frame that now waits for readiness.
  if (!currentOutgoingPacket_) setWriteEvents(false);
}

// ---- receiving ----

void HVXBTLink::resetReceiveBuffer() {
  receiveStart_ = 0;
  receiveLength_ = 0;
}

void HVXBTLink::compactReceiveBuffer() {
  if (receiveStart_ == 0) return;
  uint8_t* base = currentIncomingPacket_->storage + kReceiveHeadroom;
  // The ranges can overlap, hence memmove. With receiveStart_ 100 and receiveLength_ 30, bytes 100
  // to 129 move to 0 to 29.
  std::memmove(base, base + receiveStart_, receiveLength_);
  receiveStart_ = 0;
}

void HVXBTLink::closeForReadError() {
  resetReceiveBuffer();
  resyncing_ = false;
  invalidate();
}

bool HVXBTLink::parseFrames(bool* tookAny) {
  // Offsets count from the storage, not from the buffer's data pointer, which is moved to each
  // delivered packet below.
  uint8_t* base = currentIncomingPacket_->storage + kReceiveHeadroom;
  while (receiveLength_ > 0) {
    const uint8_t* at = base + receiveStart_;
    size_t header = 1;
    size_t body = at[0];
    if (at[0] & 0x80) {
      if (receiveLength_ < 2) return true;  // the second length byte is still coming
      header = 2;
      body = (static_cast<size_t>(at[0] & 0x7F) << 8) | at[1];
    }
    // This test comes before the incomplete test: a frame that can never fit would otherwise be
    // waited for until the buffer had no space left.
    if (header + body > kReceiveCapacity) {
      QLWarn(kBTLinkLog, "frame of %llu bytes cannot fit the receive buffer: stream corrupt",
             static_cast<unsigned long long>(body));
      return false;
    }
    if (header + body > receiveLength_) return true;  // incomplete
    uint8_t* bodyStart = base + receiveStart_ + header;
    uint8_t* packet = bodyStart;
    size_t packetLength = body;
    // frame() makes a checksummed body of at least 3 bytes, a first byte and the sum. A shorter
    // body is passed on unchanged.
    if (body >= 3 && (bodyStart[0] & 0x80)) {
      const uint16_t expected = static_cast<uint16_t>((bodyStart[1] << 8) | bodyStart[2]);
      if (bufferChecksum(bodyStart + 3, body - 3, bodyStart[0]) != expected) {
        QLWarn(kBTLinkLog, "checksum mismatch in a frame of %llu bytes: stream corrupt",
               static_cast<unsigned long long>(body));
        return false;
      }
      // The first byte is copied over the low checksum byte so that the packet lies in one piece.
      // A body of 7 becomes a packet of 5 that starts at bodyStart + 2. The sum must have been
      // compared by then.
      bodyStart[2] = bodyStart[0];
      packet = bodyStart + 2;
      packetLength = body - 2;
    }
    const size_t frameSize = header + body;
    *tookAny = true;
    // A frame with an empty body is stepped over: it is neither delivered nor counted.
    if (body > 0) {
      HVXLinkPacketBuffer* buffer = currentIncomingPacket_.get();
      // The packet is a window into the receive buffer, set up anew for each frame. Its bytes hold
      // for the length of the delegate call, since later compaction and reads overwrite them.
      buffer->data = packet;
      buffer->length = static_cast<int64_t>(packetLength);
      buffer->capacity = packetLength;  // the bytes behind it are the next frames'
      buffer->auxLength = static_cast<int64_t>(frameSize);
      buffer->callerOwned = 1;
      buffer->fromGlobalLink = buffer->cloudEnabled = buffer->controlChannel = buffer->flush = 0;
      buffer->defaultPairedDevice = 0;
      bool accepted = false;
      if (std::shared_ptr<HVXLinkDelegate> delegate = this->delegate().lock()) {
        accepted = delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(shared_from_this(), buffer, deviceUniqueID(),
                                                                          cbuuid());
      } else {
        accepted = true;  // nobody to decode it: dropped, not corruption
      }
      // This test precedes the one on accepted, so a refusal from a delegate that closed the link
      // is not treated as corruption.
      if (!dataChannel_) return true;  // closed meanwhile
      if (!accepted) {
        QLWarn(kBTLinkLog, "packet of %llu bytes could not be decoded: stream corrupt",
               static_cast<unsigned long long>(packetLength));
        return false;
      }
      // frameSize includes the length prefix and any checksum, matching the way sent frames are
      // counted.
      traffic_.record(LinkTraffic::Direction::Received, frameSize);
    }
    receiveStart_ += frameSize;
    receiveLength_ -= frameSize;
  }
  resetReceiveBuffer();
  return true;
}

bool HVXBTLink::drain() {
  uint8_t* base = currentIncomingPacket_->storage + kReceiveHeadroom;
  for (;;) {
    // Each read overwrites the last at the start of the buffer, as the bytes are unwanted. A full
    // read may have left more behind; a short one or EAGAIN ends the drain.
    const ssize_t got = HVXOSDataChannelRead(dataChannel_, base, kReceiveCapacity);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      closeForReadError();
      return false;
    }
    if (got == static_cast<ssize_t>(kReceiveCapacity)) continue;
    break;
  }
  resyncing_ = false;
  resetReceiveBuffer();
  const double now = HVXMonotonicTimeGetSeconds();
  // lastResyncTime_ was set when the corruption was found, so finding it at 10.0 s and running dry
  // at 10.25 s gives 250 ms.
  const double recoveryMs = (now - lastResyncTime_) * 1000.0;
  lastResyncTime_ = now;
  QLLog(kBTLinkLog, "stream drained after corruption in %.0f ms", recoveryMs);
  if (!btLinkPreference(kBTLinkDontSubmitCorruptionKey)) {
    QLSubmitSimpleAggegateMetric(kBTLinkRecoveryMetric, static_cast<int64_t>(recoveryMs));
  }
  return true;
}

void HVXBTLink::_processIncomingPacket() {
  if (!dataChannel_ || !currentIncomingPacket_) return;
  if (resyncing_) {
    drain();
    return;
  }
  uint8_t* base = currentIncomingPacket_->storage + kReceiveHeadroom;
  for (int reads = 0; reads < kBTLinkReadsPerEvent; ++reads) {
    const size_t used = receiveStart_ + receiveLength_;
    // space stays above 0 here, which matters because a read of 0 bytes is taken as end of stream.
    // A partial frame always starts at offset 0 between reads, and one that passed the size test
    // is complete before the buffer is full.
    const size_t space = kReceiveCapacity - used;
    const ssize_t got = HVXOSDataChannelRead(dataChannel_, base + used, space);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      if (got == 0) {
        QLLog(kBTLinkLog, "end of stream; closing the link");
      } else {
        QLWarn(kBTLinkLog, "read failed (errno %d); closing the link", int64_t{errno});
      }
      closeForReadError();
      return;
    }
    totalReceivedRawBytes_ += static_cast<uint32_t>(got);
    receiveLength_ += static_cast<size_t>(got);
    bool tookAny = false;
    // The remaining bytes are dropped before the peer is told, because frame boundaries can no
    // longer be trusted once one frame is bad.
    if (!parseFrames(&tookAny)) {
      resetReceiveBuffer();
      _localDetectedCorruption();
    } else if (tookAny && receiveLength_ > 0) {
      compactReceiveBuffer();  // once per read, the partial frame to the front
    }
    if (!dataChannel_) return;
    // A short read means the socket is empty for now, so another read is saved. If corruption was
    // just found, the next readable event starts the drain; after a full read it starts right
    // below.
    if (static_cast<size_t>(got) < space) return;
    if (resyncing_) {
      drain();
      return;
    }
  }
}

// ---- corruption ----

void HVXBTLink::_localDetectedCorruption() {
  // Framing in place moves data and length, so both are restored for each use. 0x44 has bit 7
  // clear and gets no checksum, so the bytes sent are 0x01 0x44.
  HVXLinkPacketBuffer* command = corruptionCommand_.get();
  command->data = command->storage + kReceiveHeadroom;
  command->data[0] = kCorruptionCommand;
  command->length = 1;
  const HVXLinkSendResult result = sendPacketBufferToDeviceUniqueIDCbuuid(command, std::nullopt, std::nullopt);
  if (HVXLinkSendResultMeansNoSpace(result)) {
    if (std::shared_ptr<HVXLinkDelegate> delegate = this->delegate().lock()) {
      delegate->linkHasSpaceAvailableDeviceUniqueIDCbuuid(shared_from_this(), false, deviceUniqueID(), cbuuid());
    }
  }
  // The flag is set whatever the send returned: the local stream must be drained even if the
  // command did not go out.
  resyncing_ = true;
  lastResyncTime_ = HVXMonotonicTimeGetSeconds();
  _dumpLogsIsDownstream(lastResyncTime_, true);
}

// Unparsed bytes need no reset here, as the drain on the next readable event overwrites them.
void HVXBTLink::triggerBTCorruptionRecovery() { _localDetectedCorruption(); }

void HVXBTLink::remoteDetectedCorruption() { _dumpLogsIsDownstream(HVXMonotonicTimeGetSeconds(), false); }

void HVXBTLink::_dumpLogsIsDownstream(double now, bool isDownstream) {
  std::optional<double>& last = isDownstream ? lastDownstreamDumpLogTime_ : lastUpstreamDumpLogTime_;
  // Each direction has its own limit, and the first report passes because its time is unset. After
  // a report at 100 s, one at 160 s is still dropped and one at 161 s goes out. A dropped report
  // does not extend the wait.
  if (last && now - *last <= kDiagnosticsIntervalSeconds) return;
  // A report is a log line: there is no device log to copy and no log collector on this host.
  if (btLinkPreference(kBTLinkReportCorruptionKey)) {
    QLLog(kBTLinkLog, "%s data corruption at %.06f", isDownstream ? "Downstream" : "Upstream", now);
  }
  if (!btLinkPreference(kBTLinkDontSubmitCorruptionKey)) QLSubmitSimpleAggegateMetric(kBTLinkCorruptionMetric, 1);
  QLSubmitSimpleQMTMetric(kDataCorruptionQMTMetric, 1);
  last = now;
}

// ---- the rest ----

void HVXBTLink::flushBuffer(int direction) {
  if (direction != HVXLinkDirectionTransmit && direction != HVXLinkDirectionReceive) {
    QLWarn(kBTLinkLog, "flushBuffer: unknown direction %d", int64_t{direction});
    return;
  }
  if (!dataChannel_) return;
  HVXOSDataChannelSync(dataChannel_, direction == HVXLinkDirectionTransmit, &dataChannelPendingTx_);
}

// Repeating the current setting has no effect. A link that is still connecting keeps its state
// here; _processOutgoingPacket() reads linkSuspended_ later and makes it suspended instead of
// connected. Sends answer NotConnected while the state is suspended.
void HVXBTLink::suspendLink(bool suspend) {
  if (suspend && !linkSuspended_) {
    linkSuspended_ = true;
    if (state_ == HVXLinkStateConnected) state_ = HVXLinkStateSuspended;
  } else if (!suspend && linkSuspended_) {
    linkSuspended_ = false;
    if (state_ == HVXLinkStateSuspended) state_ = HVXLinkStateConnected;
  }
}

void HVXBTLink::hostStateChanged(int64_t hostState) {
  // Every state other than asleep counts as awake.
  const bool awake = hostState != platform::kBluetoothHostStateAsleep;
  {
    std::lock_guard lock(mutex_);
    // Repeats are dropped, except that the first report passes even when it matches the initial
    // value of awake. The lock ends with this block, so it is not held while the delegate is
    // looked up or the block is queued.
    if (awake == remoteHostAwake_ && postedFirstHostStateChange_) return;
    remoteHostAwake_ = awake;
    postedFirstHostStateChange_ = true;
  }
  const std::shared_ptr<HVXLinkDelegate> delegate = this->delegate().lock();
  if (!delegate) return;
  // The host state comes on the radio's queue; link events are the transport thread's.
  std::weak_ptr<HVXBTLink> weak = weak_from_this();
  // The block holds the delegate strongly but the link weakly, so a link destroyed before the
  // block runs is not reported on. A cancelled block tells nobody.
  HVXTransportThreadAddBlock([weak, delegate, awake](bool cancelled) {
    const std::shared_ptr<HVXBTLink> self = cancelled ? nullptr : weak.lock();
    if (self) delegate->linkHostAwakeDidChangeDeviceUniqueIDCbuuid(self, awake, self->deviceUniqueID(), self->cbuuid());
  });
}

// Answers true until a first host-state report says otherwise.
bool HVXBTLink::isRemoteHostAwake() const {
  std::lock_guard lock(mutex_);
  return remoteHostAwake_;
}

// The totals are plain integers without a lock, so this belongs on the thread that sends and
// receives. The interval was begun at creation, so the first call already yields text.
std::optional<std::string> HVXBTLink::generateLinkReportIsCurrentLink(double now, bool isCurrentLink) {
  return traffic_.reportLine(now, isCurrentLink, std::string("Fluxar    (") + HVXLinkStateString(state_) + ") ");
}

hvx::ValueDictionary HVXBTLink::copyLinkStatsDict() { return traffic_.statsDictionary(); }

}  // namespace hvx::links
