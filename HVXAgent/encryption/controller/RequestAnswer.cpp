/*
 * Holds a completion that can be taken out once, and calls it with the outcome of a request. The
 * two answer methods and the destructor all go through take, so whichever comes first gets the
 * completion and the others find it empty and do nothing.
 */
#include "HVXAgent/encryption/controller/RequestAnswer.h"

#include <utility>

#include "platform/runtime/Queue.h"

namespace hvx::encryption {

RequestAnswer::RequestAnswer(Completion completion, std::optional<hvx::Data> token, int64_t type,
                             int64_t droppedErrorType)
    : completion_(std::move(completion)), token_(std::move(token)), type_(type), droppedErrorType_(droppedErrorType) {}

RequestAnswer::~RequestAnswer() {
  Completion completion = take();
  if (!completion) return;
  // The token and numbers are copied into the lambda because this object is gone by the time the
  // main queue runs it.
  platform::Queue::main().async(
      [completion = std::move(completion), token = token_, type = type_, errorType = droppedErrorType_]() mutable {
        completion(token, type, false, std::nullopt, errorType);
      });
}

bool RequestAnswer::wantsAnswer() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<bool>(completion_);
}

void RequestAnswer::setDroppedErrorType(int64_t errorType) {
  std::lock_guard<std::mutex> guard(mutex_);
  droppedErrorType_ = errorType;
}

RequestAnswer::Completion RequestAnswer::take() {
  // The lock covers only the swap; the completion is called after it is released, so it may use
  // this object again without deadlocking.
  std::lock_guard<std::mutex> guard(mutex_);
  return std::exchange(completion_, Completion());
}

void RequestAnswer::answer(const std::optional<hvx::Data>& token, int64_t type, bool success,
                           const std::optional<hvx::Data>& result, int64_t errorType) {
  if (Completion completion = take()) completion(token, type, success, result, errorType);
}

void RequestAnswer::answerOnMain(std::optional<hvx::Data> token, int64_t type, bool success,
                                 std::optional<hvx::Data> result, int64_t errorType) {
  Completion completion = take();
  if (!completion) return;
  platform::Queue::main().async([completion = std::move(completion), token = std::move(token), type, success,
                                 result = std::move(result), errorType]() mutable {
    completion(token, type, success, result, errorType);
  });
}

}  // namespace hvx::encryption
