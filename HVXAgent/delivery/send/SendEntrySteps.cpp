#include "HVXAgent/delivery/send/SendEntrySteps.h"

#include <utility>

#include "HVXAgent/delivery/send/AccountSendErrors.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/messaging/HVXCallerID.h"
#include "platform/messaging/UUIDData.h"
#include "platform/strings/VZIDs.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kSendLog = OSLogHandleForHVXCategory("AccountSend");
constexpr hvx::LogHandle kTransportLog = OSLogHandleForTransportCategory("Messaging");

std::optional<std::string> stripped(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return hvx::_stripVZIDPrefix(*id);
}

// Any value other than 300 and 200 is logged as Sync.
const char* priorityName(int64_t priority) {
  if (priority == 300) return "URGENT";
  if (priority == 200) return "Default";
  return "Sync";
}

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

std::string describeList(const std::optional<std::vector<std::string>>& list) {
  return list ? QLLoggingStringForArray(*list) : std::string("()");
}

std::string describeNames(const std::optional<std::vector<std::string>>& list) {
  std::string text = "(";
  if (list) {
    for (size_t i = 0; i < list->size(); ++i) text += (i ? ", " : "") + (*list)[i];
  }
  return text + ")";
}

std::string redactedDescription(const HVXSendParameters& p, uint64_t totalSize) {
  std::string text = p.message() ? std::string("sendMessage <<Redacted>>")
                                 : "sendMessage of size " + std::to_string(totalSize);
  const std::optional<int64_t> command = p.command();
  text += " fromID: " + (p.fromID() ? QLTruncatedLoggingStringForString(*p.fromID()) : std::string("(null)")) +
          " destinations: " + describeList(p.destinations()) +
          " useDictAsTopLevel: " + yesNo(p.useDictAsTopLevel()) + " encryptPayload: " + yesNo(p.encryptPayload()) +
          " wantsResponse: " + yesNo(p.wantsResponse()) + " wantsDeliveryStatus: " + yesNo(p.wantsDeliveryStatus()) +
          " timeout: " + (p.timeout() ? std::to_string(*p.timeout()) : std::string("(null)")) +
          " command: " + (command ? std::to_string(*command) : std::string("(null)")) +
          " deliveryStatusContext: " + (p.deliveryStatusContext() ? "set" : "(null)") + " messageUUID: " +
          (p.messageUUID() ? QJUUIDStringFromData(*p.messageUUID()).value_or("") : std::string("(null)")) +
          " priority: " + priorityName(p.priority()) + " localDelivery: " + yesNo(p.localDelivery());
  return text;
}

void chooseCallerID(HVXSendParameters& parameters, const SendEntryFacts& facts, SendTwin twin) {
  const std::optional<std::string> handle = stripped(facts.ksHandle);
  if (facts.useQalmoCallerID) {
    if (!parameters.originalfromID().value_or("").empty()) {
      if (twin == SendTwin::instance) {
        hvx::logDefault(kSendLog,
                        "Service would like to use Qalmo callerID for messages but provided their own FromID, "
                        "attempting to use that instead");
        parameters.setFromID(HVXCopyCallerID(parameters.fromID(), facts.aliasStrings, handle, facts.isKSBased, true));
      } else {
        hvx::logDefault(kSendLog,
                        "Service would like to use Qalmo callerID for messages however they specified their own "
                        "FromID, so we will attempt to use that");
      }
    } else {
      if (twin == SendTwin::instance) {
        hvx::logDefault(kSendLog, "Service would like to use Qalmo callerID for messages");
      } else {
        hvx::logDefault(kSendLog, "Service would like to use Qalmo callerID for messages, Attempting to use %@",
                        QLTruncatedLoggingStringForString(facts.displayName.value_or("(null)")));
      }
      parameters.setFromID(
          HVXCopyCallerID(stripped(facts.displayName), facts.aliasStrings, handle, facts.isKSBased, true));
    }
  }
  if (!parameters.fromID()) {
    parameters.setFromID(HVXCopyCallerID(std::nullopt, facts.aliasStrings, handle, facts.isKSBased,
                                         HVXPrefersPhoneNumbersForServiceIdentifier(facts.serviceIdentifier)));
  }
}

// The completion is taken by reference and called only on failure, so after a successful return
// the caller still holds it for the split. On failure the parameters keep their rewritten values.
std::optional<PreparedSend> prepareSend(HVXSendParameters& parameters, const SendEntryFacts& facts, SendTwin twin,
                                        std::vector<std::string> filteredDestinations,
                                        hvx::accounts::AccountSendCallbacks::Completion& completion) {
  if (facts.accountType == 2) {
    hvx::logDefault(kTransportLog, "Sending via account that's type Local -- forcing local delivery.");
    parameters.setLocalDelivery(true);
  }
  PreparedSend prepared;
  // The filtered list travels beside the parameters, whose own destinations stay unfiltered.
  prepared.filteredDestinations = std::move(filteredDestinations);
  chooseCallerID(parameters, facts, twin);
  // Shaping has to precede the size check, which judges the total it computes.
  prepared.payload = shapeSendPayload(parameters);
  const uint64_t total = prepared.payload.totalSize;
  hvx::logDebug(kSendLog, "%@", redactedDescription(parameters, total));

  // The verdict depends on the priority as well as the size, so the same payload may fit as a
  // default send and fail as an urgent one.
  switch (checkSendSize(total, parameters.priority(), parameters.bypassSizeCheck())) {
    case SendSizeVerdict::fits:
      return prepared;
    case SendSizeVerdict::tooBig:
      QLWarn("Payload length %lu for topic %@ is too big to send.", total, facts.pushTopic);
      break;
    case SendSizeVerdict::tooBigForUrgent:
      QLWarn("Payload length %lu for topic %@ is too big to send as urgent", total, facts.pushTopic);
      break;
  }
  // Both oversize verdicts end alike: code 8 as the last call, made before this function returns.
  // The caller must not report again when it gets none.
  if (completion) completion(8, sendError(8), true);
  return std::nullopt;
}

}  // namespace hvx::delivery
