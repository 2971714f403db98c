/*
 * Passes a device's messages to the air directly on the caller's thread and brings the air's
 * answers back through the device's queue. The closed flag and handlers live in a shared block,
 * which queued work holds in place of the transport.
 */
#include "platform/radio/fake/FakeRadioTransport.h"

#include <utility>

#include "platform/radio/fake/FakeRadioAir.h"

namespace platform {

FakeRadioTransport::~FakeRadioTransport() = default;

bool FakeRadioTransport::start(Queue queue, Handlers handlers, std::string* error) {
  const auto air = air_.lock();
  if (!air || air->isAway()) {
    if (error) *error = air ? "the fake radio is away" : "the fake radio is gone";
    return false;
  }
  queue_ = std::move(queue);
  shared_->handlers = std::move(handlers);
  return true;
}

void FakeRadioTransport::send(const radio::RadioMessage& message) {
  if (shared_->closed) return;
  if (const auto air = air_.lock()) air->received(*this, message);
}

void FakeRadioTransport::close() {
  if (shared_->closed) return;
  shared_->closed = true;
  shared_->handlers = {};
  if (const auto air = air_.lock()) air->detach(*this);
}

void FakeRadioTransport::deliver(radio::RadioMessage message, hvx::UniqueFd descriptor) {
  // Closed is tested when the work runs, so messages still queued at close() are dropped.
  queue_.async([shared = shared_, message = std::move(message), descriptor = std::move(descriptor)]() mutable {
    if (!shared->closed && shared->handlers.onMessage) shared->handlers.onMessage(std::move(message), std::move(descriptor));
  });
}

void FakeRadioTransport::endFromAir(const std::string& reason) {
  queue_.async([shared = shared_, reason] {
    if (shared->closed) return;
    shared->closed = true;
    // Handlers are moved out and closed is set before the callback, so a close() from within
    // onEnded returns at once.
    auto handlers = std::move(shared->handlers);
    shared->handlers = {};
    if (handlers.onEnded) handlers.onEnded(reason);
  });
}

}  // namespace platform
