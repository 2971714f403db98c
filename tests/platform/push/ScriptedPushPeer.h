#pragma once

#include <sys/socket.h>

#include <optional>
#include <span>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrames.h"

namespace hvx::test {

// The server's end of one connection of the push connection under test, played by the test
// itself: it writes server frames and reads what the device wrote, without blocking.
class ScriptedPushPeer {
 public:
  explicit ScriptedPushPeer(hvx::UniqueFd fd) : fd_(std::move(fd)) {}

  bool write(const platform::PushServerFrame& frame) {
    std::optional<hvx::Data> bytes = platform::encodePushFrame(platform::pushFrameDictionary(frame));
    return bytes && writeBytes(*bytes);
  }
  bool writeBytes(std::span<const uint8_t> bytes) {
    return fd_ && ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                      static_cast<ssize_t>(bytes.size());
  }

  // Every frame the device has written since the last call; `closed()` tells whether it has
  // closed its end.
  std::vector<platform::PushClientFrame> read() {
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = fd_ ? ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT) : 0;
      if (n == 0) closed_ = true;
      if (n <= 0) break;
      reader_.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
    std::vector<platform::PushClientFrame> frames;
    hvx::ValueDictionary body;
    while (reader_.next(body) == platform::PushFrameReader::Status::frame) {
      if (auto frame = platform::decodePushClientFrame(body)) frames.push_back(*frame);
    }
    return frames;
  }

  // The frames of one type among those read now.
  template <typename Frame>
  std::vector<Frame> readAll() {
    std::vector<Frame> found;
    for (const platform::PushClientFrame& frame : read()) {
      if (const Frame* typed = std::get_if<Frame>(&frame)) found.push_back(*typed);
    }
    return found;
  }

  bool closed() const { return closed_; }
  void close() { fd_.reset(); }

 private:
  hvx::UniqueFd fd_;
  platform::PushFrameReader reader_;
  bool closed_ = false;
};

}  // namespace hvx::test
