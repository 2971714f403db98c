#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"

namespace hvx::tunneldelivery {

// Envelopes one class may hold at most, and their payload bytes together; past either the
// oldest go first (docs/formats.md, "Paired-device connection and OTR").
inline constexpr size_t kHVXUTunHeldIncomingMessagesMaxCount = 64;
inline constexpr size_t kHVXUTunHeldIncomingMessagesMaxBytes = 4u * 1024 * 1024;

// Received OTR envelopes of a protected class (C or A) kept as they came while the class's
// session keys cannot be used, per class key in arrival order, until the class is announced
// readable. Held envelopes are never acknowledged, so the sender still owns whatever is dropped
// here. Callers hold the OTR key storage's lock around a test of the keys and the hold that
// follows; the holder's own mutex only keeps its lists sound. Any thread.
class HVXUTunHeldIncomingMessages {
 public:
  struct Limits {
    size_t maxCount = kHVXUTunHeldIncomingMessagesMaxCount;
    size_t maxBytes = kHVXUTunHeldIncomingMessagesMaxBytes;
  };
  enum class HoldResult { kHeld, kAlreadyHeld };

  HVXUTunHeldIncomingMessages() = default;
  explicit HVXUTunHeldIncomingMessages(Limits limits) : limits_(limits) {}

  // Whether the class has a list, even an empty one.
  bool hasList(const std::string& classKey) const;
  // Appends `message` (creating the list); an envelope whose sequence number the class already
  // holds is not added again. Past the limits the oldest are dropped; an envelope larger than the
  // byte limit on its own is dropped at once and counts as held.
  HoldResult hold(const std::string& classKey, const std::shared_ptr<HVXSocketPairMessage>& message);
  // The class's envelopes in order; its list is gone afterwards.
  std::vector<std::shared_ptr<HVXSocketPairMessage>> take(const std::string& classKey);
  // The sequence numbers the class holds, oldest first (for the log and tests).
  std::vector<uint32_t> sequenceNumbers(const std::string& classKey) const;
  size_t bytes(const std::string& classKey) const;

 private:
  struct List {
    std::deque<std::shared_ptr<HVXSocketPairMessage>> messages;
    size_t bytes = 0;
  };
  static size_t sizeOf(const HVXSocketPairMessage& message) { return message.data().size(); }

  const Limits limits_{};
  mutable std::mutex mutex_;
  std::map<std::string, List> lists_;
};

}  // namespace hvx::tunneldelivery
