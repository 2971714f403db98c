#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/value/Data.h"

namespace hvx::relayd {

// Reads one client's TCP stream, plain or in record mode (with the server's side of the
// pseudo-handshake), into whole packets (docs/formats.md, "Relay server"). Every packet is handed
// on once whole, so it holds at most the largest packet (a STUN message of 20 + 65535 bytes) and
// one read beyond; more is refused as a guard. One thread at a time.
class RelayStreamReader {
 public:
  static constexpr size_t kMaxBuffered = 20 + 65535 + 16384;

  using Bytes = std::function<void(std::span<const uint8_t>)>;

  explicit RelayStreamReader(bool recordMode) : recordMode_(recordMode) {}

  // Takes bytes received: each whole packet (channel data without its padding) goes to
  // `onPacket`, each handshake flight the server must write to `onReply`. False when the stream
  // is to be closed (bytes it cannot read, or too many unread ones); nothing more is handed on.
  bool take(std::span<const uint8_t> bytes, const Bytes& onPacket, const Bytes& onReply);

 private:
  bool cutPlain(size_t* at, const Bytes& onPacket);
  bool cutRecords(size_t* at, const Bytes& onPacket, const Bytes& onReply);

  enum class Handshake { hello, finished, open };
  bool recordMode_;
  Handshake handshake_ = Handshake::hello;
  bool sawChangeCipherSpec_ = false;
  bool closed_ = false;
  hvx::Data input_;
};

}  // namespace hvx::relayd
