#pragma once

#include <memory>
#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/control/ControlReply.h"

namespace platform {

// How a command handler answers: exactly one reply per request. Move-only; a handler may keep
// it and answer later from any thread. A responder dropped without answering answers with the
// error "the command gave no reply", so the client is never left waiting.
class ControlResponder {
 public:
  using Send = hvx::UniqueFunction<void(ControlReply)>;

  explicit ControlResponder(Send send);
  ControlResponder(ControlResponder&&) noexcept = default;
  ControlResponder& operator=(ControlResponder&&) noexcept;
  ControlResponder(const ControlResponder&) = delete;
  ControlResponder& operator=(const ControlResponder&) = delete;
  ~ControlResponder();

  // Sends the reply; later calls are ignored. Any thread.
  void reply(ControlReply reply);
  void succeed(std::optional<hvx::Value> result = std::nullopt) { reply(ControlReply::success(std::move(result))); }
  void fail(std::string error) { reply(ControlReply::failure(std::move(error))); }

  bool answered() const { return !send_; }

 private:
  Send send_;
};

}  // namespace platform
