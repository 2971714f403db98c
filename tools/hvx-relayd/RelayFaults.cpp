/*
 * Checks the fault settings of an admin request and turns fault and counter structs back into
 * dictionaries. Reading starts from a RelayFaults whose defaults mean no fault, overwrites the
 * fields as their values pass, and gives up at the first bad one, so a caller gets either a
 * complete set or none with a reason.
 */
#include "tools/hvx-relayd/RelayFaults.h"

#include "tools/common/AdminProtocol.h"

namespace hvx::relayd {
namespace {

bool relayFaultCount(const hvx::ValueDictionary& body, const char* key, int64_t low, int64_t high, int64_t* out,
                     std::string* error) {
  return hvx::tools::AdminProtocol::readInteger(body, key, low, high, "a number", *out, error);
}

}  // namespace

std::optional<RelayFaults> RelayFaults::fromDictionary(const hvx::ValueDictionary& body, std::string* error) {
  RelayFaults faults;
  if (const hvx::Value* silence = body.find("silence")) {
    if (!silence->boolValue()) {
      *error = "\"silence\" must be a boolean";
      return std::nullopt;
    }
    faults.silence = *silence->boolValue();
  }
  constexpr int64_t kMany = 1000000000;
  // The chain stops at the first value refused, so one reason is reported. These ranges are coarse
  // for errorCode and trexaAnswer, which the checks below narrow.
  if (!relayFaultCount(body, "drop", 0, kMany, &faults.drop, error) ||
      !relayFaultCount(body, "wrongDigest", 0, kMany, &faults.wrongDigest, error) ||
      !relayFaultCount(body, "duplicate", 0, kMany, &faults.duplicate, error) ||
      !relayFaultCount(body, "delay", 0, 600000, &faults.delayMs, error) ||
      !relayFaultCount(body, "errorCode", 0, 699, &faults.errorCode, error) ||
      !relayFaultCount(body, "withoutInternalID", 0, kMany, &faults.withoutInternalID, error) ||
      !relayFaultCount(body, "trexaAnswer", 0, 0xFFFF, &faults.trexaAnswer, error)) {
    return std::nullopt;
  }
  // The range above lets 1 to 299 through: 299 is refused here, while 0 and 300 pass.
  if (faults.errorCode != 0 && faults.errorCode < 300) {
    *error = "\"errorCode\" must be 0 or from 300 to 699";
    return std::nullopt;
  }
  // A type such as 0x2101 lies inside the range read above and is refused only here.
  if (faults.trexaAnswer != 0 && faults.trexaAnswer != 0x2103 && faults.trexaAnswer != 0x2111 &&
      faults.trexaAnswer != 0x2113 && faults.trexaAnswer != 0x2114) {
    *error = "\"trexaAnswer\" must be 0, 0x2103, 0x2111, 0x2113 or 0x2114";
    return std::nullopt;
  }
  return faults;
}

// Uses the same keys as fromDictionary, so delayMs goes out as "delay"; a key renamed here must
// change there too.
hvx::ValueDictionary RelayFaults::dictionary() const {
  return {{"silence", silence},         {"drop", drop},           {"errorCode", errorCode},
          {"wrongDigest", wrongDigest}, {"duplicate", duplicate}, {"delay", delayMs},
          {"withoutInternalID", withoutInternalID}, {"trexaAnswer", trexaAnswer}};
}

hvx::ValueDictionary RelayCounters::dictionary() const {
  return {{"requests", requests},         {"answered", answered},     {"refused", refused},
          {"silenced", silenced},         {"dropped", dropped},       {"delayed", delayed},
          {"duplicated", duplicated},     {"wrongDigests", wrongDigests}, {"scriptedErrors", scriptedErrors},
          {"channelData", channelData},   {"indications", indications}, {"unrouted", unrouted},
          {"reallocated", reallocated},   {"released", released}};
}

}  // namespace hvx::relayd
