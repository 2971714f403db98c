/*
 * Takes calls through the whole trip: typed C++ arguments become a message, the message becomes
 * binary plist bytes and back, the result is decoded against a protocol table, and the decoded
 * call is dispatched to a recording object. Requests go to daemon handlers and events go to a
 * client listener, and each side accepts its own protocol alone. Expected values are rebuilt from
 * seeded samples, so a test must use one base for both sending and comparing. Descriptors travel
 * beside the message and are adopted by the decoded call before it is dispatched.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/CallEncoding.h"
#include "HVXAgent/core/ipc/DaemonEventDispatch.h"
#include "HVXAgent/core/ipc/DaemonListenerProtocolEncoder.h"
#include "HVXAgent/core/ipc/DaemonProtocolEncoder.h"
#include "HVXAgent/core/ipc/DaemonRequestDispatch.h"
#include "HVXAgent/core/ipc/SelectorNames.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "tests/HVXAgent/core/ipc/RecordingHandlers.h"

namespace hvxtest {
namespace {

using hvx::CallDecodeResult;
using hvx::DispatchOutcome;
using hvx::EncodedCall;
using hvx::OperationDisposition;
using hvx::ProtocolOperation;
using hvx::ProtocolTable;

// Goes through real plist bytes so that numbers, data and uids are compared as a peer would read
// them, not as they were built in memory.
Value callDispatchOverTheWire(const Value& message) {
  hvx::PlistEncodeResult bytes = hvx::BinaryPlistWriter::encode(message);
  EXPECT_TRUE(bytes) << bytes.error;
  return *hvx::BinaryPlistReader::decode(*bytes.bytes).value;
}

// F_GETFD fails on a closed number, so this probes without touching the descriptor's data or
// offset. A number that has been reused since would count as open, so ask soon after the close.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The round-trip tests turn this answer into the expected descriptor count of a message, 1 or 0.
bool takesDescriptor(const ProtocolOperation& operation) {
  for (ArgumentKind kind : operation.arguments) {
    if (kind == ArgumentKind::IPCObject) return true;
  }
  return false;
}

// A pipe whose read end stands in for the descriptors that travel with messages.
class CallDispatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0); }
  void TearDown() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  // Hands out fresh duplicates, each owned by its UniqueFd, so a call or handler may close them
  // while pipe_[0] stays open for TearDown.
  std::vector<hvx::UniqueFd> descriptorCopies(size_t count) {
    std::vector<hvx::UniqueFd> copies;
    for (size_t i = 0; i < count; ++i) copies.emplace_back(::dup(pipe_[0]));
    return copies;
  }

  int pipe_[2] = {-1, -1};
  // Tests compare the address of this object with the one a handler was given, to see that
  // dispatch passes the context through and does not replace it.
  TestMessageContext context_{7};
};

TEST_F(CallDispatch, EachRequestReachesExactlyItsHandlerWithItsValues) {
  for (const ProtocolOperation& operation : ProtocolTable::daemonProtocol().operations()) {
    // Operations with another disposition have no plain handler call to compare; the tests below
    // take up dropped requests and the hand-over.
    if (operation.disposition != OperationDisposition::Handled) continue;
    SCOPED_TRACE(std::string(operation.selector));
    // Argument i gets seed 10 + i, so two neighbouring strings become text-10 and text-11 and a
    // swapped order would show.
    const Value::Array arguments = sampleArguments(operation, 10);
    CallDecodeResult result = hvx::decodeCall(callDispatchOverTheWire(hvx::encodeCall(operation.selector, arguments)),
                                              ProtocolTable::daemonProtocol(), 1);
    ASSERT_TRUE(result) << result.refusal;
    // The number adopted must equal the count given to decodeCall. Here both are 1 for each
    // request, even for one such as rollKeys that has no descriptor argument.
    ASSERT_TRUE(result.call->adoptDescriptors(descriptorCopies(1)));

    RecordingHandlers handlers;
    EXPECT_EQ(hvx::dispatchRequest(*result.call, handlers, context_), DispatchOutcome::Performed);
    ASSERT_EQ(handlers.calls.size(), 1u);
    // A handler's name is derived in two steps, because its selector also takes the message
    // context: rollKeys on the wire ends up at rollKeysWithMessageContext.
    EXPECT_EQ(handlers.calls[0].method, hvx::methodNameForSelector(hvx::handlerSelectorFor(operation.selector)));
    EXPECT_EQ(Value(handlers.calls[0].arguments), Value(arguments));
    EXPECT_EQ(handlers.calls[0].context, &context_);
  }
}

// These selectors are in the table, so they decode without a refusal, and it is dispatch that
// reports the drop. That differs from a call of the wrong protocol, which makes dispatch throw.
TEST_F(CallDispatch, RequestsWithoutHandlerAreDroppedWithoutACall) {
  for (std::string_view selector :
       {"authenticationChangedForAccount:", "sendPersistedFile:userInfo:toDestinations:usingAccountWithUniqueID:identifier:"}) {
    const ProtocolOperation& operation = *ProtocolTable::daemonProtocol().find(selector);
    CallDecodeResult result = hvx::decodeCall(hvx::encodeCall(selector, sampleArguments(operation)),
                                              ProtocolTable::daemonProtocol(), 0);
    ASSERT_TRUE(result) << result.refusal;
    RecordingHandlers handlers;
    EXPECT_EQ(hvx::dispatchRequest(*result.call, handlers, context_), DispatchOutcome::DroppedWithoutHandler);
    EXPECT_TRUE(handlers.calls.empty()) << selector;
  }
}

TEST_F(CallDispatch, AHandedOverDescriptorMovesToTheHandler) {
  const Value context(hvx::ValueDictionary{{"kind", Value("socket")}});
  // Uid 0 names the first descriptor sent with the message, and the final 1 says that one
  // descriptor came along.
  CallDecodeResult result =
      hvx::decodeDescriptorHandOver(hvx::encodeDescriptorHandOver(Value(hvx::Uid{0}), context), 1);
  ASSERT_TRUE(result) << result.refusal;
  std::vector<hvx::UniqueFd> descriptors = descriptorCopies(1);
  // The number is noted now because the vector is moved into the call below.
  const int handedOver = descriptors[0].get();
  // A refused adoption must leave the call unchanged, since the next line adopts the right set
  // into the same call.
  EXPECT_FALSE(result.call->adoptDescriptors(descriptorCopies(2)));  // not what the message carried
  ASSERT_TRUE(result.call->adoptDescriptors(std::move(descriptors)));

  RecordingHandlers handlers;
  EXPECT_EQ(hvx::dispatchRequest(*result.call, handlers, context_), DispatchOutcome::Performed);
  ASSERT_EQ(handlers.calls.size(), 1u);
  EXPECT_EQ(handlers.calls[0].method, "braskObjectObjectContextMessageContext");
  EXPECT_EQ(handlers.calls[0].descriptor, handedOver);
  EXPECT_EQ(Value(handlers.calls[0].arguments), Value(Value::Array{Value(hvx::Uid{0}), context}));
  EXPECT_FALSE(isOpen(handedOver));  // the handler owned it and let it go
}

// Mixing up the two directions is a caller's mistake and not bad input, so dispatch throws instead
// of returning an outcome. It must do so before anything is called, which the empty recorders
// show.
TEST_F(CallDispatch, AnEventIsNotDispatchedAsARequest) {
  CallDecodeResult result =
      hvx::decodeCall(hvx::encodeCall("daemonConnected", {}), ProtocolTable::daemonListenerProtocol(), 0);
  ASSERT_TRUE(result);
  RecordingHandlers handlers;
  EXPECT_THROW(hvx::dispatchRequest(*result.call, handlers, context_), std::invalid_argument);
  CallDecodeResult request = hvx::decodeCall(hvx::encodeCall("rollKeys", {}), ProtocolTable::daemonProtocol(), 0);
  RecordingListener listener;
  EXPECT_THROW(hvx::dispatchEvent(*request.call, listener), std::invalid_argument);
  EXPECT_TRUE(handlers.calls.empty());
  EXPECT_TRUE(listener.calls.empty());
}

// The client's typed calls encode to what decodes back into the same values.
TEST_F(CallDispatch, TypedRequestsEncodeToMessagesThatDecodeBack) {
  std::vector<EncodedCall> sent;
  // The encoder hands each finished message to this callback. The 200 is the priority it writes
  // into requests, checked at the end of the loop below.
  hvx::DaemonProtocolEncoder encoder([&](EncodedCall call) { sent.push_back(std::move(call)); }, 200);
// The included list expands this macro once per operation. Each expansion builds typed samples for
// its argument kinds, with seeds from 10 up, and calls the encoder method of that name, so `sent`
// fills in the order of the list.
#define HVX_REQUEST(family, selector, method, disposition, ...)                                                    \
  callWithTypedSamples<HVX_PP_KINDS(__VA_ARGS__)>([&](auto&&... a) { encoder.method(std::move(a)...); }, 10, \
                                                  pipe_[0]);
#include "HVXAgent/core/ipc/HVXDaemonProtocolOperations.inc"
#undef HVX_REQUEST
  // Messages are matched to operations by index, so the included list and the protocol table must
  // agree in length and in order.
  const auto operations = ProtocolTable::daemonProtocol().operations();
  ASSERT_EQ(sent.size(), operations.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const ProtocolOperation& operation = operations[i];
    SCOPED_TRACE(std::string(operation.selector));
    EXPECT_EQ(sent[i].descriptors.size(), takesDescriptor(operation) ? 1u : 0u);
    const Value message = callDispatchOverTheWire(sent[i].message);
    // A hand-over has its own message form without a selector, so it needs its own decoder.
    CallDecodeResult result = operation.disposition == OperationDisposition::FromHandOver
                                  ? hvx::decodeDescriptorHandOver(message, sent[i].descriptors.size())
                                  : hvx::decodeCall(message, ProtocolTable::daemonProtocol(), sent[i].descriptors.size());
    ASSERT_TRUE(result) << result.refusal;
    // Comparing addresses shows that the decoded call refers to the table's own entry and not to a
    // lookalike.
    EXPECT_EQ(&result.call->operation(), &operation);
    EXPECT_EQ(Value(result.call->arguments()), Value(sampleArguments(operation, 10)));
    // The hand-over form carries no priority, so it reads back as 0 while other requests keep the
    // encoder's 200.
    EXPECT_EQ(result.call->priority(), operation.disposition == OperationDisposition::FromHandOver ? 0 : 200);
  }
}

// Every event, from the daemon's typed call to the client's listener method, over the wire.
TEST_F(CallDispatch, EveryEventRoundTripsToItsListenerMethod) {
  std::vector<EncodedCall> sent;
  hvx::DaemonListenerProtocolEncoder encoder([&](EncodedCall call) { sent.push_back(std::move(call)); });
// Works as for the requests above, but with base 20, which the comparison in the loop has to
// repeat.
#define HVX_EVENT(family, selector, method, ...)                                                                   \
  callWithTypedSamples<HVX_PP_KINDS(__VA_ARGS__)>([&](auto&&... a) { encoder.method(std::move(a)...); }, 20, \
                                                  pipe_[0]);
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT
  const auto operations = ProtocolTable::daemonListenerProtocol().operations();
  ASSERT_EQ(sent.size(), operations.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const ProtocolOperation& operation = operations[i];
    SCOPED_TRACE(std::string(operation.selector));
    // Counted before the descriptors are moved into the call, because the last check still needs
    // the number.
    const size_t carried = sent[i].descriptors.size();
    EXPECT_EQ(carried, takesDescriptor(operation) ? 1u : 0u);
    CallDecodeResult result = hvx::decodeCall(callDispatchOverTheWire(sent[i].message), ProtocolTable::daemonListenerProtocol(), carried);
    ASSERT_TRUE(result) << result.refusal;
    EXPECT_EQ(result.call->claimedDescriptorCount(), carried);
    ASSERT_TRUE(result.call->adoptDescriptors(std::move(sent[i].descriptors)));

    RecordingListener listener;
    EXPECT_EQ(hvx::dispatchEvent(*result.call, listener), DispatchOutcome::Performed);
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].method, hvx::methodNameForSelector(operation.selector));
    EXPECT_EQ(Value(listener.calls[0].arguments), Value(sampleArguments(operation, 20)));
    EXPECT_EQ(listener.calls[0].descriptor >= 0, carried == 1);
  }
}

TEST_F(CallDispatch, EncodersWriteSetsOnceAndAbsentValuesAsNull) {
  std::vector<EncodedCall> sent;
  hvx::DaemonProtocolEncoder requests([&](EncodedCall call) { sent.push_back(std::move(call)); });
  // Repeats in a set are dropped and the first occurrence keeps its place: a, b, a travels as a, b
  // and 227, 227 as one 227.
  requests.setListenerServicesCommandsCapabilities(Value::Array{Value("a"), Value("b"), Value("a")},
                                                   Value::Array{Value(227), Value(227)}, 5);
  // An absent value still takes up its position as null, so the message keeps its three arguments
  // and `true` stays third.
  requests.sendInvitationWithDataDeclineOnError(std::nullopt, std::nullopt, true);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message, hvx::encodeCall("setListenerServices:commands:capabilities:",
                                             {Value(Value::Array{Value("a"), Value("b")}),
                                              Value(Value::Array{Value(227)}), Value(5)}));
  EXPECT_EQ(sent[1].message, hvx::encodeCall("sendInvitation:withData:declineOnError:", {Value(), Value(), Value(true)}));

  hvx::DaemonListenerProtocolEncoder events([&](EncodedCall call) { sent.push_back(std::move(call)); });
  // An empty UniqueFd adds no descriptor to the message, and its argument travels as null in place
  // of a uid.
  events.openedSocketForHandlerIDError(hvx::UniqueFd(), "handler", HVXError("d", 2));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2].descriptors.empty());
  EXPECT_EQ(sent[2].message, hvx::encodeCall("openedSocket:forHandlerID:error:",
                                             {Value(), Value("handler"), HVXError("d", 2).dictionaryRepresentation()}));
}

// Requests and events fail differently: a request that cannot be encoded throws to its caller,
// while such an event is swallowed.
TEST_F(CallDispatch, EncodersRefuseValuesThatCannotTravelAsTheirKind) {
  int sent = 0;
  hvx::DaemonProtocolEncoder requests([&](EncodedCall) { ++sent; });
  EXPECT_THROW(requests._reregisterAndReidentifyAccount(Value("not a number"), "id"), std::invalid_argument);
  // The check looks inside containers as well. A uid stands for a descriptor of the message and
  // may not hide in a dictionary.
  EXPECT_THROW(requests.updateAccountWithAccountInfo("id", hvx::ValueDictionary{{"fd", Value(hvx::Uid{0})}}),
               std::invalid_argument);
  // An event that cannot travel is dropped: its arguments may be a peer's.
  hvx::DaemonListenerProtocolEncoder events([&](EncodedCall) { ++sent; });
  EXPECT_NO_THROW(events.registrationFailedForAccountNeedsDeletion("id", Value(hvx::Data{})));
  EXPECT_NO_THROW(events.sessionInvitationReceivedWithPayloadForTopicSessionIDToIdentifierFromIDTransportType(
      hvx::ValueDictionary{{"archived", Value(hvx::Uid{1})}}, "topic", "session", "to", "from", 1));
  // Both callbacks raise the same counter, so 0 means that nothing was sent, neither before a
  // throw nor for a dropped event.
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace hvxtest
