#include "HVXAgent/store/incoming/IncomingSenderBounds.h"

namespace hvx::store {

bool IncomingSenderBounds::takeRetry(const hvx::Data& token, double now) {
  if (waitingRetries_ >= kMaxWaitingRetries) return false;
  Usage& usage = usageOf(token, now);
  if (usage.waitingRetries >= kMaxWaitingRetriesPerToken) return false;
  ++usage.waitingRetries;
  ++waitingRetries_;
  return true;
}

void IncomingSenderBounds::endRetry(const hvx::Data& token) {
  auto found = tokens_.find(token);
  if (found == tokens_.end() || found->second.waitingRetries == 0) return;
  --found->second.waitingRetries;
  --waitingRetries_;
}

bool IncomingSenderBounds::takeErrorReply(const hvx::Data& token, double now) {
  dropOldReplies(replies_, now);
  Usage& usage = usageOf(token, now);
  dropOldReplies(usage.replies, now);
  if (replies_.size() >= kMaxErrorReplies || usage.replies.size() >= kMaxErrorRepliesPerToken) return false;
  usage.replies.push_back(now);
  replies_.push_back(now);
  return true;
}

IncomingSenderBounds::Usage& IncomingSenderBounds::usageOf(const hvx::Data& token, double now) {
  auto found = tokens_.find(token);
  if (found == tokens_.end()) {
    forgetIdleTokens();
    found = tokens_.emplace(token, Usage{}).first;
  }
  found->second.lastUse = now;
  return found->second;
}

void IncomingSenderBounds::dropOldReplies(std::deque<double>& replies, double now) {
  while (!replies.empty() && now - replies.front() >= kErrorReplyWindowSeconds) replies.pop_front();
}

void IncomingSenderBounds::forgetIdleTokens() {
  // Room for one more: a token waiting for no retry goes, the one unused longest first. With
  // fewer retries allowed than tokens remembered, there always is one.
  while (tokens_.size() >= kMaxTokens) {
    auto oldest = tokens_.end();
    for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
      if (it->second.waitingRetries == 0 && (oldest == tokens_.end() || it->second.lastUse < oldest->second.lastUse)) {
        oldest = it;
      }
    }
    if (oldest == tokens_.end()) return;
    tokens_.erase(oldest);
  }
}

}  // namespace hvx::store
