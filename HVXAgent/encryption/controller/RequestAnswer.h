#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "HVXAgent/encryption/api/HVXEncryptionController.h"

namespace hvx::encryption {

// The completion of one asynchronous request, shared by the function objects that carry the
// request from queue to queue, so that it is called exactly once: by the step that finishes the
// request, or, when every carrier is dropped unanswered (a queue or the controller gone, a
// lookup that never answers), with a failure of the request's current `droppedErrorType`, on
// the main queue. A request without a completion answers nothing. Any thread.
class RequestAnswer {
 public:
  using Completion = ::HVXEncryptionController::EncryptionCompletion;

  RequestAnswer(Completion completion, std::optional<hvx::Data> token, int64_t type, int64_t droppedErrorType);
  ~RequestAnswer();
  RequestAnswer(const RequestAnswer&) = delete;
  RequestAnswer& operator=(const RequestAnswer&) = delete;

  bool wantsAnswer() const;
  // What a drop answers from now on (600 while a lookup runs, 201 or 200 around the schemes).
  void setDroppedErrorType(int64_t errorType);
  // Calls the completion now, on the caller's thread (the first call only).
  void answer(const std::optional<hvx::Data>& token, int64_t type, bool success,
              const std::optional<hvx::Data>& result, int64_t errorType);
  // The same, later on the main queue.
  void answerOnMain(std::optional<hvx::Data> token, int64_t type, bool success, std::optional<hvx::Data> result,
                    int64_t errorType);

 private:
  Completion take();

  mutable std::mutex mutex_;
  Completion completion_;
  const std::optional<hvx::Data> token_;
  const int64_t type_;
  int64_t droppedErrorType_;
};

}  // namespace hvx::encryption
