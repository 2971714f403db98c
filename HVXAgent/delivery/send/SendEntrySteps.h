#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/delivery/send/SendPayloadShaping.h"
#include "platform/messaging/HVXSendParameters.h"

namespace hvx::delivery {

// What the send entry reads of the account and its service: from the live objects (instance
// twin) or from a send-message context (class twin).
struct SendEntryFacts {
  int64_t accountType = 0;
  std::string serviceIdentifier;
  std::string pushTopic;
  std::optional<std::string> displayName;
  std::vector<std::string> aliasStrings;
  std::optional<std::string> ksHandle;
  bool isKSBased = false;
  bool useQalmoCallerID = false;
  bool allowProxyDelivery = false;
  bool wantsReflectedSend = false;
  std::string accountDescription;
};

enum class SendTwin { instance, threadContext };

struct PreparedSend {
  std::vector<std::string> filteredDestinations;
  ShapedPayload payload;
};

// The entry's steps before the split, shared by both twins: forced local delivery of a Local
// account, the caller ID, the payload and the size limits; `filteredDestinations` is the
// parameters' destinations after the twin's self-token filter. None when the send ended here
// (the completion was called with code 8). Rewrites the parameters in place.
std::optional<PreparedSend> prepareSend(HVXSendParameters& parameters, const SendEntryFacts& facts, SendTwin twin,
                                        std::vector<std::string> filteredDestinations,
                                        hvx::accounts::AccountSendCallbacks::Completion& completion);

// The caller ID step alone.
void chooseCallerID(HVXSendParameters& parameters, const SendEntryFacts& facts, SendTwin twin);

// "(a, b)" for logs, of destinations, URIs and handles: each one truncated
// (QLTruncatedLoggingStringForString), as tokens and handles are in every log.
std::string describeList(const std::optional<std::vector<std::string>>& list);
// "(a, b)" of names that are no one's (registration property names), in full.
std::string describeNames(const std::optional<std::vector<std::string>>& list);
// The parameters for a log line, never the payload's contents.
std::string redactedDescription(const HVXSendParameters& parameters, uint64_t totalSize);

}  // namespace hvx::delivery
