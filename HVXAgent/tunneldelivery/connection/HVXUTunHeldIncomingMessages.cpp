/*
 * Stores messages in one list per class key, with a running byte total that changes along with
 * each list. hold adds a message and makes room for it, and take hands over the whole list and
 * removes it. Each public method locks the mutex for its full length.
 */
#include "HVXAgent/tunneldelivery/connection/HVXUTunHeldIncomingMessages.h"

#include <algorithm>

#include "platform/log/QLLog.h"

namespace hvx::tunneldelivery {

bool HVXUTunHeldIncomingMessages::hasList(const std::string& classKey) const {
  std::lock_guard guard(mutex_);
  return lists_.count(classKey) != 0;
}

HVXUTunHeldIncomingMessages::HoldResult HVXUTunHeldIncomingMessages::hold(
    const std::string& classKey, const std::shared_ptr<HVXSocketPairMessage>& message) {
  std::lock_guard guard(mutex_);
  // The list is created before any check, so hasList is true afterwards even if the message is
  // dropped as too large.
  List& list = lists_[classKey];
  const uint32_t sequenceNumber = message->sequenceNumber();
  const bool known = std::any_of(list.messages.begin(), list.messages.end(), [&](const auto& held) {
    return held == message || held->sequenceNumber() == sequenceNumber;
  });
  if (known) return HoldResult::kAlreadyHeld;
  const size_t size = sizeOf(*message);
  if (size > limits_.maxBytes) {
    QLWarn("Held %@ message (%u) of %lu bytes exceeds the limit, dropped.", classKey, sequenceNumber,
           static_cast<uint64_t>(size));
    return HoldResult::kHeld;
  }
  // The new message fits the limit by itself, so dropping from the front makes enough room. With a
  // 4 MiB limit and three messages of 1 MiB held, one of 2 MiB pushes out just the oldest.
  while (!list.messages.empty() &&
         (list.messages.size() >= limits_.maxCount || list.bytes + size > limits_.maxBytes)) {
    const auto& oldest = list.messages.front();
    QLWarn("Too many held %@ messages, dropping the oldest (%u).", classKey, oldest->sequenceNumber());
    // `oldest` refers into the deque, so its size must be read before the pop.
    list.bytes -= sizeOf(*oldest);
    list.messages.pop_front();
  }
  list.messages.push_back(message);
  list.bytes += size;
  return HoldResult::kHeld;
}

std::vector<std::shared_ptr<HVXSocketPairMessage>> HVXUTunHeldIncomingMessages::take(const std::string& classKey) {
  std::lock_guard guard(mutex_);
  auto it = lists_.find(classKey);
  if (it == lists_.end()) return {};
  std::vector<std::shared_ptr<HVXSocketPairMessage>> out(it->second.messages.begin(), it->second.messages.end());
  lists_.erase(it);
  return out;
}

std::vector<uint32_t> HVXUTunHeldIncomingMessages::sequenceNumbers(const std::string& classKey) const {
  std::lock_guard guard(mutex_);
  std::vector<uint32_t> out;
  auto it = lists_.find(classKey);
  if (it == lists_.end()) return out;
  for (const auto& message : it->second.messages) out.push_back(message->sequenceNumber());
  return out;
}

size_t HVXUTunHeldIncomingMessages::bytes(const std::string& classKey) const {
  std::lock_guard guard(mutex_);
  auto it = lists_.find(classKey);
  return it == lists_.end() ? 0 : it->second.bytes;
}

}  // namespace hvx::tunneldelivery
