/*
 * Turns arbitrary chunks of a TCP stream into whole packets. Each call to take() appends to
 * `input_`, lets cutPlain or cutRecords hand on everything complete, then erases what they
 * consumed. Partial packets and the handshake state carry over to the next call, so chunks must
 * arrive in order. Once a call has returned false, the reader stays closed.
 */
#include "tools/hvx-relayd/RelayStreamReader.h"

#include "tools/hvx-relayd/RelayStreamFraming.h"

namespace hvx::relayd {

bool RelayStreamReader::take(std::span<const uint8_t> bytes, const Bytes& onPacket, const Bytes& onReply) {
  if (closed_) return false;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  const bool keep = recordMode_ ? cutRecords(&at, onPacket, onReply) : cutPlain(&at, onPacket);
  // Erased once after the loop, not per packet: the spans given to the callbacks point into
  // `input_`, so they are valid only during the callback.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
  // Only the unread rest counts against the limit, not what this call has already handed on.
  closed_ = !keep || input_.size() > kMaxBuffered;
  return !closed_;
}

bool RelayStreamReader::cutPlain(size_t* at, const Bytes& onPacket) {
  for (;;) {
    std::span<const uint8_t> rest(input_.data() + *at, input_.size() - *at);
    const RelayStreamCut cut = cutRelayStreamPacket(rest);
    if (cut.kind == RelayStreamCut::Kind::refused) return false;
    if (cut.kind == RelayStreamCut::Kind::wait) return true;
    *at += cut.consumed;
    onPacket(rest.first(cut.length));
  }
}

bool RelayStreamReader::cutRecords(size_t* at, const Bytes& onPacket, const Bytes& onReply) {
  for (;;) {
    std::span<const uint8_t> rest(input_.data() + *at, input_.size() - *at);
    const RelayRecordCut cut = cutRelayRecord(rest);
    if (cut.kind == RelayRecordCut::Kind::refused) return false;
    if (cut.kind == RelayRecordCut::Kind::wait) return true;
    std::span<const uint8_t> body = rest.subspan(cut.bodyOffset, cut.bodyLength);
    *at += cut.consumed;
    if (cut.type == kRelayRecordChangeCipherSpec) {
      sawChangeCipherSpec_ = true;
    } else if (cut.type == kRelayRecordHandshake) {
      // The client's hello opens the pseudo-handshake; the handshake record after its
      // change-cipher (its finished) completes it; the rest of its second flight is skipped.
      if (handshake_ == Handshake::hello) {
        // An empty handshake record is refused by cutRelayRecord, so `body[0]` exists. 1 is the
        // client hello type.
        if (body[0] != 1) return false;
        onReply(relayServerHelloFlight());
        handshake_ = Handshake::finished;
      } else if (handshake_ == Handshake::finished && sawChangeCipherSpec_) {
        onReply(relayServerFinishedFlight());
        handshake_ = Handshake::open;
      } else if (handshake_ == Handshake::open) {
        return false;
      }
    } else if (cut.type == kRelayRecordData) {
      // Application data before both flights have been answered ends the stream.
      if (handshake_ != Handshake::open) return false;
      std::span<const uint8_t> area = body.subspan(kRelayRecordDataPrefixLength);
      // A wait result is refused too, so a packet cannot continue in the next record.
      const RelayStreamCut packet = cutRelayStreamPacket(area);
      // One packet a record, padding included; anything else ends the stream.
      if (packet.kind != RelayStreamCut::Kind::packet || packet.consumed != area.size()) return false;
      onPacket(area.first(packet.length));
    }
    // Alerts that are not fatal are skipped.
  }
}

}  // namespace hvx::relayd
