/*
 * Fills the body dictionary of a peer message one entry at a time. The steps take optional inputs
 * and leave a key out when there is nothing to store, some silently and some with a warning in the
 * log, so a missing value does not stop a message here. They keep no state between calls; what
 * ends up in the body depends on the inputs and on the order in which the caller runs them.
 */
#include "HVXAgent/delivery/messages/PeerMessageBody.h"

#include <cmath>
#include <limits>

#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/HVXEncryptionType.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/Clock.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::delivery {
namespace {

constexpr int64_t kDefaultPushPriority = 10;

}  // namespace

void warnMissingKey(const hvx::LogHandle& log, std::string_view key, const char* where) {
  QLWarn(log, "Warning, missing %@ to add to %s", std::string(key), where);
}

void addMessageUUID(hvx::ValueDictionary& body, const std::optional<std::string>& messageID,
                    const hvx::LogHandle& log) {
  if (!messageID) return;
  if (std::optional<hvx::Data> bytes = HVXGetUUIDData(*messageID)) {
    body.set(std::string(HVXUUIDKey), std::move(*bytes));
  } else {
    QLWarn(log, "Message ID %@ is not a UUID; sending the message without %@", *messageID, std::string(HVXUUIDKey));
  }
}

void addAdditionalEntries(hvx::ValueDictionary& body, const std::optional<hvx::ValueDictionary>& additional) {
  if (!additional) return;
  // An additional entry named "sP" or "U" replaces a value stored before this call and is replaced
  // by one stored after it.
  for (const auto& [key, value] : *additional) body.set(key, value);
}

void addSourcePeerID(hvx::ValueDictionary& body, const std::optional<std::string>& sourcePeerID,
                     const hvx::LogHandle& log) {
  if (sourcePeerID) {
    body.set("sP", *sourcePeerID);
  } else {
    warnMissingKey(log, "sP", "dictionary");
  }
}

std::optional<uint64_t> expirationSecondsSince1970(const hvx::Date& date) {
  const double seconds = platform::Clock::unixTimeFromDate(date.secondsSince2001);
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, whose
  // result is undefined for it.
  if (std::isnan(seconds)) return std::nullopt;
  if (seconds <= 0) return 0;
  // The literal is 2 to the 64th, the first double past the uint64_t range, and casting it or
  // anything larger is undefined. In between, the cast drops the fraction: 1700000000.9 gives
  // 1700000000.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seconds);
}

void addExpiration(hvx::ValueDictionary& body, bool fireAndForget, const std::optional<hvx::Date>& expirationDate) {
  // Fire-and-forget wins over a date passed along with it. A NaN date stores nothing.
  if (fireAndForget) {
    body.set(std::string(HVXExpirationDateKey), uint64_t{0});
  } else if (expirationDate) {
    if (std::optional<uint64_t> seconds = expirationSecondsSince1970(*expirationDate)) {
      body.set(std::string(HVXExpirationDateKey), *seconds);
    }
  }
}

void addEncryptionType(hvx::ValueDictionary& body, const std::optional<std::string>& encryptionType) {
  if (!encryptionType) return;
  if (hvx::asciiEqualIgnoringCase(*encryptionType, HVXEncryptionTypeStringFromEncryptionType(HVXEncryptionTypeNone))) {
    return;
  }
  body.set("E", *encryptionType);
}

void addPriority(hvx::ValueDictionary& body, const std::optional<int64_t>& priority) {
  // An absent priority and an explicit 10 give the same body, while 5 is written.
  if (priority && *priority != kDefaultPushPriority) body.set("pri", *priority);
}

}  // namespace hvx::delivery
