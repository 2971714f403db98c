#pragma once

#include <memory>
#include <vector>

#include "platform/delivery/PXMessageDelivery.h"

namespace hvx::delivery {

// The delivery of a process with no transport of its kind installed: logs "not yet available"
// and completes every message with PXMessageDeliveryErrorUnavailable (result code
// kPXMessageDeliveryNoResultCode for the HTTP kind, kVPNSMessageDeliveryNoResultCode for the push
// kind). Main queue.
class UnavailableMessageDelivery : public PXMessageDelivery {
 public:
  enum class Kind { http, push };

  explicit UnavailableMessageDelivery(Kind kind = Kind::http) : kind_(kind) {}
  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override;
  void invalidate() override {}
  std::shared_ptr<HVXBaseMessage> currentMessage() const override { return nullptr; }
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override { return {}; }

 private:
  Kind kind_;
};

}  // namespace hvx::delivery
