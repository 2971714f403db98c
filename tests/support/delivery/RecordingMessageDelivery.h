#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/PXMessageDeliveryError.h"

namespace hvx::delivery {

// The stand-in HTTP delivery for tests: it records every message it is given and answers only
// when the test says so. Each sendMessage completes exactly once, on the main queue: when the
// test answers or fails it, when the delivery is invalidated or destroyed, or at once (in a
// task posted to the main queue) with PXMessageDeliveryErrorMissingRequiredKeys for a message
// whose hasRequiredKeys says no. An invalidated delivery stays usable. Main queue.
class RecordingMessageDelivery : public PXMessageDelivery {
 public:
  RecordingMessageDelivery() = default;
  ~RecordingMessageDelivery() override;

  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override;
  void invalidate() override;
  std::shared_ptr<HVXBaseMessage> currentMessage() const override;
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override { return pending_; }

  // Every message given to sendMessage, in order, answered or not.
  const std::vector<std::shared_ptr<HVXBaseMessage>>& sentMessages() const { return sent_; }
  // How often invalidate has been called.
  size_t invalidationCount() const { return invalidations_; }

  // Answers the earliest pending send of `message` with the response; the result code is the
  // response's integer "status" (kPXMessageDeliveryNoResultCode without one) unless given.
  // True when the message was pending; false (nothing done) otherwise.
  bool respondToMessage(const std::shared_ptr<HVXBaseMessage>& message, hvx::ValueDictionary response,
                        std::optional<int64_t> resultCode = std::nullopt);
  // Fails the earliest pending send of `message` with a transport error and no response.
  // True when the message was pending.
  bool failMessage(const std::shared_ptr<HVXBaseMessage>& message, HVXError error,
                   int64_t resultCode = kPXMessageDeliveryNoResultCode);

 private:
  // Removes the earliest pending send of `message`; false when there is none.
  bool takePending(const std::shared_ptr<HVXBaseMessage>& message);

  std::vector<std::shared_ptr<HVXBaseMessage>> sent_;
  std::vector<std::shared_ptr<HVXBaseMessage>> pending_;
  size_t invalidations_ = 0;
};

}  // namespace hvx::delivery
