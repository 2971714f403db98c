/*
 * Makes sure a held send function is called once, by reply() or else on destruction or
 * reassignment.
 */
#include "platform/control/ControlResponder.h"

namespace platform {

ControlResponder::ControlResponder(Send send) : send_(std::move(send)) {}

ControlResponder& ControlResponder::operator=(ControlResponder&& other) noexcept {
  if (this != &other) {
    if (send_) send_(ControlReply::failure("the command gave no reply"));
    send_ = std::move(other.send_);
  }
  return *this;
}

ControlResponder::~ControlResponder() {
  if (send_) send_(ControlReply::failure("the command gave no reply"));
}

void ControlResponder::reply(ControlReply reply) {
  if (!send_) return;
  // Emptied before the call, so a nested reply() or a destructor run during it finds nothing to
  // send.
  Send send = std::move(send_);
  send_ = nullptr;
  send(std::move(reply));
}

}  // namespace platform
