/*
 * Exercises both directions of the adapter between protocol tables and invocations: a body built
 * by encodeCall is decoded into a QLInvocation, and an invocation is encoded into an IpcMessage
 * whose body must equal what the call encoding gives for the same call. The later tests pass
 * invocations straight to a DaemonRequestTarget, with no message in between, and look at what
 * reaches the recording handlers. Handlers and context come from the fixture, while each test
 * builds its own target, since one of them lets the target outlive the handlers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "HVXAgent/core/ipc/CallEncoding.h"
#include "HVXAgent/core/ipc/DaemonRequestTarget.h"
#include "HVXAgent/core/ipc/ProtocolTableAdapter.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/core/ipc/EndpointTestSupport.h"

namespace hvxtest {
namespace {

using platform::IpcMessage;

// Gives the read end of a new pipe, owned by the returned UniqueFd; the write end is closed here.
// If pipe fails, the result is an empty UniqueFd.
hvx::UniqueFd pipeEnd() {
  int fds[2];
  if (::pipe(fds) != 0) return hvx::UniqueFd();
  ::close(fds[1]);
  return hvx::UniqueFd(fds[0]);
}

// F_GETFD fails on a closed descriptor number and changes nothing on an open one, so it serves as
// a probe.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ProtocolTableAdapterTest, RequestDecodesToItsSelectorAndArguments) {
  const QLProtocol& protocol = *hvx::ProtocolTableAdapter::daemonProtocol();
  // The trailing 200 is not an argument of the selector: two colons, two arguments back.
  IpcMessage message(*hvx::encodeCall("setLoginID:forAccount:", {hvx::Value("me"), hvx::Value("a")}, 200).dictionaryValue());
  std::optional<QLInvocation> invocation = protocol.decodeInvocation(message, true);
  ASSERT_TRUE(invocation);
  EXPECT_EQ(invocation->selector, "setLoginID:forAccount:");
  EXPECT_EQ(invocation->arguments, (hvx::Value::Array{hvx::Value("me"), hvx::Value("a")}));
  EXPECT_TRUE(invocation->descriptors.empty());
}

TEST(ProtocolTableAdapterTest, RefusedRequestLeavesNoInvocation) {
  const QLProtocol& protocol = *hvx::ProtocolTableAdapter::daemonProtocol();
  // enableAccount: takes a string, so a bool is refused although the selector is known.
  IpcMessage message(*hvx::encodeCall("enableAccount:", {hvx::Value(true)}).dictionaryValue());
  EXPECT_FALSE(protocol.decodeInvocation(message, false));
  // daemonConnected belongs to the listener table, so the request protocol must refuse it even
  // with no arguments to check.
  IpcMessage event(*hvx::encodeCall("daemonConnected", {}).dictionaryValue());
  EXPECT_FALSE(protocol.decodeInvocation(event, true));
  EXPECT_TRUE(protocol.hasSelector("rollKeys"));
  EXPECT_FALSE(protocol.hasSelector("daemonConnected"));
}

TEST(ProtocolTableAdapterTest, EventEncodesAsAnEventOfTheCallEncoding) {
  const QLProtocol& protocol = *hvx::ProtocolTableAdapter::daemonListenerProtocol();
  std::optional<IpcMessage> message = protocol.encodeInvocation(QLInvocation("connectionComplete:", {hvx::Value(true)}), nullptr);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind(), platform::FrameKind::event);
  EXPECT_EQ(hvx::Value(message->body()), hvx::encodeCall("connectionComplete:", {hvx::Value(true)}));

  // Three separate refusals: a selector found only in the request table, a string where a bool is
  // due, and one argument too few.
  EXPECT_FALSE(protocol.encodeInvocation(QLInvocation("rollKeys", {}), nullptr));
  EXPECT_FALSE(protocol.encodeInvocation(QLInvocation("connectionComplete:", {hvx::Value("yes")}), nullptr));
  EXPECT_FALSE(protocol.encodeInvocation(QLInvocation("connectionComplete:", {}), nullptr));
}

TEST(ProtocolTableAdapterTest, HandOverEncodesAsAHandOverWithADuplicateDescriptor) {
  const QLProtocol& protocol = *hvx::ProtocolTableAdapter::daemonProtocol();
  QLInvocation invocation("braskObject:objectContext:", {hvx::Value(hvx::Uid{0}), hvx::Value()});
  invocation.descriptors.push_back(pipeEnd());
  std::optional<IpcMessage> message = protocol.encodeInvocation(invocation, nullptr);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind(), platform::FrameKind::message);
  EXPECT_EQ(hvx::Value(message->body()), hvx::encodeDescriptorHandOver(hvx::Value(hvx::Uid{0}), hvx::Value()));
  ASSERT_EQ(message->descriptorCount(), 1u);
  // Both descriptors are open at once, so differing numbers show that the message holds a
  // duplicate and the invocation still owns its original.
  EXPECT_NE(message->descriptors()[0].get(), invocation.descriptors[0].get());
  EXPECT_TRUE(isOpen(invocation.descriptors[0].get()));
}

class DaemonRequestTargetTest : public ::testing::Test {
 protected:
  // Declared first, so the engine exists before the handlers and context and is destroyed after
  // them.
  platform::TestEngine engine_;
  std::shared_ptr<RecordingDaemonHandlers> handlers_ = std::make_shared<RecordingDaemonHandlers>();
  std::shared_ptr<QLMessageContext> context_ = std::make_shared<QLMessageContext>();
};

TEST_F(DaemonRequestTargetTest, PerformsOnlyInvocationsThatCheckAgainstTheRequestTable) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this pointer, so each case builds a fresh invocation when its
    // turn comes.
    QLInvocation (*make)();
    size_t performed;
  };
  const Case cases[] = {
      {"valid", [] { return QLInvocation("enableAccount:", {hvx::Value("a")}); }, 1},
      {"argument of another kind", [] { return QLInvocation("enableAccount:", {hvx::Value(int64_t{1})}); }, 0},
      {"unknown selector", [] { return QLInvocation("enableAccountNow:", {hvx::Value("a")}); }, 0},
      {"without handler", [] { return QLInvocation("authenticationChangedForAccount:", {hvx::Value("a")}); }, 0},
      {"hand-over naming no descriptor",
       [] { return QLInvocation("braskObject:objectContext:", {hvx::Value(hvx::Uid{0}), hvx::Value()}); }, 0},
      {"hand-over without object", [] { return QLInvocation("braskObject:objectContext:", {hvx::Value(), hvx::Value()}); },
       1},
  };
  hvx::DaemonRequestTarget target(handlers_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handlers are shared by all cases; without clearing, the first case's call would be
    // counted again in the second, which expects 0.
    handlers_->performed.clear();
    QLInvocation invocation = c.make();
    target.performInvocation(invocation, context_);
    EXPECT_EQ(handlers_->performed.size(), c.performed);
  }
}

TEST_F(DaemonRequestTargetTest, HandlersGoneMeansNothingRuns) {
  std::weak_ptr<RecordingDaemonHandlers> weak = handlers_;
  hvx::DaemonRequestTarget target(weak);
  // Drops the last owner only if the target keeps no strong reference; the expired check below
  // would fail otherwise.
  handlers_.reset();
  QLInvocation invocation("rollKeys", {});
  target.performInvocation(invocation, context_);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace hvxtest
