// Which request of `hvxctl call` has a reply to end at, and which event is that reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/value/Value.h"
#include "tools/hvxctl/CallReply.h"

using hvx::Value;

TEST(CallReplyTest, TheRequestIDIsTheTextOfItsSelectorPart) {
  struct Row {
    const char* selector;
    Value::Array arguments;
    std::optional<std::string> identifier;
  };
  const Row rows[] = {
      {"addPairedDeviceWithID:requestID:", {Value("BT-1"), Value("pair-a")}, "pair-a"},
      {"getPairedDevicesWithRequestID:", {Value("listed")}, "listed"},
      {"setAllowedTrafficClassifiersForDevice:classifiers:requestID:",
       {Value("BT-1"), Value(Value::Array{Value(int64_t{2})}), Value("classes-a")}, "classes-a"},
      // No request ID named: the call keeps its quiet wait.
      {"getLocalDeviceInfo", {}, std::nullopt},
      {"setPairedDeviceInfo:", {Value("requestID")}, std::nullopt},
      {"addPairedDeviceWithID:requestID:", {Value("BT-1"), Value("")}, std::nullopt},
      {"addPairedDeviceWithID:requestID:", {Value("BT-1"), Value()}, std::nullopt},
      {"addPairedDeviceWithID:requestID:", {Value("BT-1")}, std::nullopt},
      // A part only containing the words is not a request ID.
      {"requestIDs:", {Value("x")}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    EXPECT_EQ(hvxctl::callRequestIdentifier(row.selector, row.arguments), row.identifier);
  }
}

TEST(CallReplyTest, OnlyAnEventCarryingTheSameIDInARequestIDPartIsTheReply) {
  struct Row {
    const char* selector;
    Value::Array arguments;
    bool reply;
  };
  const Row rows[] = {
      {"localPairingResponseForRequestID:withError:", {Value("pair-a"), Value()}, true},
      {"localPairingResponseForRequestID:withError:pairedDevices:", {Value("pair-a"), Value(), Value()}, true},
      // The ID in a later part (the status comes first).
      {"registrationControlStatusResponseForRequestID:requestID:withError:",
       {Value(int64_t{5}), Value("pair-a"), Value()},
       true},
      {"localPairingResponseForRequestID:withError:", {Value("pair-b"), Value()}, false},
      {"localPairingResponseForRequestID:withError:", {Value(), Value("pair-a")}, false},
      // The same text in a part that is no request ID.
      {"localDeviceInfo:", {Value("pair-a")}, false},
      {"localPairingResponseForRequestID:withError:", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    EXPECT_EQ(hvxctl::isCallReply("pair-a", row.selector, row.arguments), row.reply);
  }
}
