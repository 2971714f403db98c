#pragma once

#include <memory>
#include <vector>

#include "platform/delivery/MessageCompletion.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/delivery/URLLoadingError.h"

namespace hvx::test {

// The HTTP delivery of a device whose network can be cut: while `unreachable` says so, every
// message fails (later, on the main queue) as the libcurl delivery fails a request with no route
// to the network (-1009, the offline error); otherwise `inner` sends it. Loopback servers never
// give that error, and a lookup that fails offline is what parks a send. Main queue.
class UnreachableNetworkDelivery final : public PXMessageDelivery {
 public:
  UnreachableNetworkDelivery(std::shared_ptr<PXMessageDelivery> inner, std::shared_ptr<const bool> unreachable)
      : inner_(std::move(inner)), unreachable_(std::move(unreachable)) {}

  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override {
    if (!*unreachable_) {
      inner_->sendMessage(std::move(message));
      return;
    }
    hvx::delivery::postCompletion(std::move(message),
                                  hvx::urlLoadingError(HVXURLLoadingErrorNotConnectedToInternet, "no route to the network"),
                                  kPXMessageDeliveryNoResultCode, std::nullopt);
  }
  void invalidate() override { inner_->invalidate(); }
  std::shared_ptr<HVXBaseMessage> currentMessage() const override { return inner_->currentMessage(); }
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override { return inner_->queuedMessages(); }

 private:
  std::shared_ptr<PXMessageDelivery> inner_;
  std::shared_ptr<const bool> unreachable_;
};

}  // namespace hvx::test
