#pragma once

#include <functional>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/radio/wire/RadioMessages.h"
#include "platform/runtime/Queue.h"

namespace platform {

// What carries a device's radio messages to the radio and back: hvx-radiod's socket
// (SocketRadioTransport) or the fakes' in-process air (FakeRadioAir). Messages from the radio
// arrive in order on the queue given to start(); `descriptor` is the pipe end of a
// PipeConnected, invalid otherwise. `onEnded` is called once when the radio went away (never
// after close()).
class RadioTransport {
 public:
  struct Handlers {
    std::function<void(radio::RadioMessage message, hvx::UniqueFd descriptor)> onMessage;
    std::function<void(const std::string& reason)> onEnded;
  };

  virtual ~RadioTransport() = default;

  // Starts delivering to `handlers` on `queue`. False (with the reason) when the radio cannot be
  // reached; nothing is called then. Called once, on `queue`.
  virtual bool start(Queue queue, Handlers handlers, std::string* error) = 0;
  // Sends one device message. On the start queue.
  virtual void send(const radio::RadioMessage& message) = 0;
  // Ends the transport: nothing more is sent or delivered. On the start queue; idempotent.
  virtual void close() = 0;
};

}  // namespace platform
