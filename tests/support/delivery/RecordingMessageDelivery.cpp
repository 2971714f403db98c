/*
 * Keeps each message given to it until the test answers or fails it, or until the delivery is
 * invalidated. sent_ is the lasting record, while pending_ holds sends still awaiting completion.
 * The answering methods first remove an entry through takePending() and then post the completion,
 * so one send cannot be completed twice.
 */
#include "tests/support/delivery/RecordingMessageDelivery.h"

#include <algorithm>

#include "platform/delivery/MessageCompletion.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/log/QLLog.h"

namespace hvx::delivery {

RecordingMessageDelivery::~RecordingMessageDelivery() { invalidate(); }


void RecordingMessageDelivery::sendMessage(std::shared_ptr<HVXBaseMessage> message) {
  if (!message) {
    QLWarn("Asked to send no message");
    return;
  }
  // Recorded before the key check, so a message refused for missing keys still shows up in
  // sentMessages().
  sent_.push_back(message);
  if (completeIfMissingRequiredKeys(message)) return;
  pending_.push_back(std::move(message));
}

void RecordingMessageDelivery::invalidate() {
  ++invalidations_;
  std::vector<std::shared_ptr<HVXBaseMessage>> unanswered;
  // Emptying pending_ before posting means none of these sends can be answered again afterwards.
  unanswered.swap(pending_);
  for (std::shared_ptr<HVXBaseMessage>& message : unanswered) {
    postCompletion(std::move(message), hvx::messageDeliveryError(PXMessageDeliveryErrorInvalidated),
                   kPXMessageDeliveryNoResultCode, std::nullopt);
  }
}

std::shared_ptr<HVXBaseMessage> RecordingMessageDelivery::currentMessage() const {
  return pending_.empty() ? nullptr : pending_.front();
}

bool RecordingMessageDelivery::takePending(const std::shared_ptr<HVXBaseMessage>& message) {
  // Compares pointers, not contents. A message sent twice has two entries, and each answer uses up
  // one.
  auto found = std::find(pending_.begin(), pending_.end(), message);
  if (found == pending_.end()) return false;
  pending_.erase(found);
  return true;
}

bool RecordingMessageDelivery::respondToMessage(const std::shared_ptr<HVXBaseMessage>& message,
                                                hvx::ValueDictionary response, std::optional<int64_t> resultCode) {
  if (!takePending(message)) return false;
  // Worked out before the response is moved away below. A given code wins: with status 200 in the
  // response and 500 passed in, the completion gets 500.
  const int64_t code = resultCode ? *resultCode : resultCodeOfResponse(response);
  postCompletion(message, std::nullopt, code, std::move(response));
  return true;
}

bool RecordingMessageDelivery::failMessage(const std::shared_ptr<HVXBaseMessage>& message, HVXError error,
                                           int64_t resultCode) {
  if (!takePending(message)) return false;
  postCompletion(message, std::move(error), resultCode, std::nullopt);
  return true;
}

}  // namespace hvx::delivery
