#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/radio/client/RadioTransport.h"
#include "platform/radio/wire/RadioMessageReader.h"
#include "platform/radio/wire/RadioWireSocket.h"
#include "platform/runtime/ReadSource.h"

namespace platform {

// The radio as hvx-radiod's device socket: frames read with their descriptors, messages sent
// through a bounded send queue (docs/formats.md, "Radio simulator"). A malformed stream, a
// failed send or an overrun queue ends it. On the start queue.
class SocketRadioTransport final : public RadioTransport, public std::enable_shared_from_this<SocketRadioTransport> {
 public:
  static constexpr size_t kReadChunk = size_t{64} << 10;
  static constexpr int kReadsPerWake = 16;

  explicit SocketRadioTransport(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}
  ~SocketRadioTransport() override;

  bool start(Queue queue, Handlers handlers, std::string* error) override;
  void send(const radio::RadioMessage& message) override;
  void close() override;

  // Hands bytes (and the descriptors that came with them) to the reader and delivers every
  // whole message: the reading half, without a socket. False once the stream is malformed
  // (the reason in `error`). On the start queue.
  static bool deliverBytes(radio::RadioMessageReader& reader, std::span<const uint8_t> bytes,
                           std::vector<hvx::UniqueFd> descriptors, const Handlers& handlers, std::string* error);

 private:
  void readable();
  void writable();
  void end(const std::string& reason);

  const std::filesystem::path socketPath_;
  hvx::UniqueFd fd_;
  Handlers handlers_;
  std::unique_ptr<ReadSource> source_;
  radio::RadioMessageReader reader_{true};
  radio::RadioSendQueue sendQueue_;
  bool closed_ = false;
};

}  // namespace platform
