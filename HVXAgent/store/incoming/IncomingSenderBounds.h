#pragma once

#include <cstddef>
#include <deque>
#include <map>

#include "platform/value/Data.h"

namespace hvx::store {

// What messages naming one sender token ("t") may cost the receive path after their decryption
// failed: retries waiting at once, and error replies within a window. The token is the
// sender's word only, so the whole process has bounds of its own as well. At most kMaxTokens
// tokens are remembered (the one unused longest, and waiting for no retry, is forgotten first).
// Main queue.
class IncomingSenderBounds {
 public:
  static constexpr size_t kMaxWaitingRetriesPerToken = 4;
  static constexpr size_t kMaxWaitingRetries = 64;
  static constexpr size_t kMaxErrorRepliesPerToken = 3;
  static constexpr size_t kMaxErrorReplies = 30;
  static constexpr double kErrorReplyWindowSeconds = 60;
  static constexpr size_t kMaxTokens = 256;

  // Takes a place for one retry of a message from `token`: true, or false when the token or the
  // process already has as many retries waiting as it may. endRetry gives the place back.
  bool takeRetry(const hvx::Data& token, double now);
  void endRetry(const hvx::Data& token);

  // Takes one error reply to `token` at `now` (monotonic seconds): true, or false when the token
  // or the process has had as many replies within the window before `now` as it may.
  bool takeErrorReply(const hvx::Data& token, double now);

  size_t waitingRetries() const { return waitingRetries_; }
  size_t rememberedTokens() const { return tokens_.size(); }

 private:
  struct Usage {
    size_t waitingRetries = 0;
    std::deque<double> replies;  // times of the replies within the window, oldest first
    double lastUse = 0;
  };
  Usage& usageOf(const hvx::Data& token, double now);
  static void dropOldReplies(std::deque<double>& replies, double now);
  void forgetIdleTokens();

  std::map<hvx::Data, Usage> tokens_;
  std::deque<double> replies_;  // every token's, within the window
  size_t waitingRetries_ = 0;
};

}  // namespace hvx::store
