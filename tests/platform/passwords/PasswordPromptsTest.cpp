// The password manager's prompts: each completion once, with the password or cancelled, on
// the manager's queue; the control commands a person answers them with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/ControlCommandRegistry.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/passwords/PasswordPromptControlCommands.h"
#include "platform/passwords/PasswordPrompts.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/passwords/PasswordManagerFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What one prompt's completion received, and how often.
struct Heard {
  // Counted rather than flagged, so that a second run of the completion shows as 2.
  int calls = 0;
  // Empty both before the completion runs and after a cancel, so it has to be read together with
  // calls.
  std::optional<std::string> password;
};

// The returned completion shares ownership of the record, which therefore lives as long as either
// the test or a stored completion needs it.
PasswordPrompts::Completion recordInto(const std::shared_ptr<Heard>& heard) {
  return [heard](std::optional<hvx::SensitiveString> password) {
    ++heard->calls;
    heard->password = password ? std::optional<std::string>(password->value()) : std::nullopt;
  };
}

class PasswordPromptsTest : public PasswordManagerFixture {
 protected:
  // Posted completions run when runReady is called or when cancelAllAndWait waits for them, which
  // lets a test look at the state between an answer and its completion.
  platform::TestEngine engine_;
};

// Ends prompt 1 by an answer and prompt 2 by a cancel, then tries IDs that have already ended or
// were not given out; those calls return false.
TEST_F(PasswordPromptsTest, EachPromptEndsOnceAnsweredOrCancelled) {
  PasswordPrompts prompts;
  auto first = std::make_shared<Heard>();
  auto second = std::make_shared<Heard>();
  const platform::Queue queue = platform::Queue::serial("test.prompts");
  // IDs are strings that count up from "1" within one PasswordPrompts, whatever the user or
  // service.
  EXPECT_EQ(prompts.add("a@example.com", "Qalmo", false, false, true, queue, recordInto(first)), "1");
  EXPECT_EQ(prompts.add("b@example.com", "Pellux", true, false, true, queue, recordInto(second)), "2");
  ASSERT_EQ(prompts.pending().size(), 2u);
  EXPECT_EQ(prompts.pending()[1].username, "b@example.com");
  EXPECT_TRUE(prompts.pending()[1].badPassword);

  EXPECT_TRUE(prompts.answer("1", hvx::SensitiveString("secret")));
  EXPECT_EQ(first->calls, 0);  // on its queue, not inside answer
  engine_.runReady();
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(first->password, "secret");
  EXPECT_FALSE(prompts.answer("1", hvx::SensitiveString("again")));
  EXPECT_FALSE(prompts.cancel("1"));

  EXPECT_TRUE(prompts.cancel("2"));
  engine_.runReady();
  EXPECT_EQ(second->calls, 1);
  EXPECT_FALSE(second->password);
  EXPECT_THAT(prompts.pending(), IsEmpty());
  EXPECT_FALSE(prompts.answer("7", hvx::SensitiveString("x")));
  // IDs are never reused.
  EXPECT_EQ(prompts.add("c@example.com", "Qalmo", false, false, true, queue, recordInto(first)), "3");
}

// The first prompt is ended by cancelAllAndWait, the second by the destructor at the end of the
// inner scope. Neither path is followed by runReady, so both must have run their completions by
// the time they return.
TEST_F(PasswordPromptsTest, ShutdownAndDestructionCancelWhatIsPending) {
  auto waited = std::make_shared<Heard>();
  auto destroyed = std::make_shared<Heard>();
  {
    PasswordPrompts prompts;
    prompts.add("a@example.com", "Qalmo", false, false, true, platform::Queue::serial("test.prompts"),
                recordInto(waited));
    EXPECT_EQ(prompts.cancelAllAndWait(), 1u);
    EXPECT_EQ(waited->calls, 1);
    EXPECT_FALSE(waited->password);
    // Added after cancelAllAndWait, so that call must not close the object to new prompts.
    prompts.add("b@example.com", "Qalmo", false, false, true, platform::Queue::serial("test.prompts"),
                recordInto(destroyed));
  }
  EXPECT_EQ(destroyed->calls, 1);
  EXPECT_FALSE(destroyed->password);
  // Still 1: the destructor must not end a prompt again that cancelAllAndWait has ended.
  EXPECT_EQ(waited->calls, 1);
}

// Follows a password request from prompt to answer, then an auth token request, which comes back
// cancelled without anyone answering.
TEST_F(PasswordPromptsTest, ThePasswordManagersPromptAndTokenRequest) {
  PXPasswordManager manager;
  std::string requestID;
  std::vector<PXCredentialRequestResult> results;
  manager.requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
      "Someone@Example.com", "Qalmo", false, false, true, &requestID,
      [&results, &manager](const PXCredentialRequestResult& result) {
        EXPECT_TRUE(manager.queue().isCurrent());
        results.push_back(result);
      });
  EXPECT_FALSE(requestID.empty());
  ASSERT_EQ(manager.prompts()->pending().size(), 1u);
  // A copy, so that the ID stays usable while the answer takes the entry off the pending list.
  const PasswordPrompts::Pending pending = manager.prompts()->pending()[0];
  // The mixed-case name passed in is expected in lower case, both here and in the result.
  EXPECT_EQ(pending.username, "someone@example.com");
  EXPECT_EQ(pending.service, "Qalmo");
  EXPECT_TRUE(pending.shouldRememberPassword);
  engine_.runReady();
  EXPECT_THAT(results, IsEmpty());  // it waits for a person

  ASSERT_TRUE(manager.prompts()->answer(pending.promptID, hvx::SensitiveString("typed")));
  engine_.runReady();
  ASSERT_EQ(results.size(), 1u);
  // Ties the result to the ID handed out through the out parameter when the request was made.
  EXPECT_EQ(results[0].requestID, requestID);
  EXPECT_EQ(results[0].username, "someone@example.com");
  EXPECT_EQ(results[0].passwordOrToken->value(), "typed");
  EXPECT_FALSE(results[0].cancelled);
  // Nothing of it was stored.
  EXPECT_FALSE(manager.blockingFetchPassword(std::nullopt, "someone@example.com", "Qalmo").passwordOrToken);

  manager.requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
      "D:1", "someone@example.com", "Qalmo", false, false, nullptr,
      [&results](const PXCredentialRequestResult& result) { results.push_back(result); });
  engine_.runReady();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[1].cancelled);
  EXPECT_FALSE(results[1].passwordOrToken);
  EXPECT_FALSE(manager.supportsAuthTokenRequests());
}

// A command's reply, run through the registry as the control socket runs it.
platform::ControlReply run(const platform::ControlCommandRegistry& registry, const std::string& command,
                           std::vector<std::string> arguments, std::optional<std::string> password = std::nullopt) {
  platform::ControlRequest request(command, std::move(arguments));
  // Left unset when no password is given, so a missing password and an empty one are different
  // requests; the table below expects both to be refused.
  if (password) request.set(platform::kPasswordPromptAnswerKey, hvx::Value(*password));
  platform::ControlReply reply;
  // The responder writes to the local reply by reference, so this helper suits commands that
  // respond before dispatch returns; a later response would write to a variable that is gone.
  registry.dispatch(request, platform::ControlResponder([&reply](platform::ControlReply r) { reply = std::move(r); }));
  return reply;
}

// Gives an empty string when the reply has no result or one that is not a string, so a failed
// command shows up as a mismatch and not as a null dereference.
std::string text(const platform::ControlReply& reply) {
  const std::string* value = reply.result ? reply.result->stringValue() : nullptr;
  return value ? *value : std::string();
}

TEST_F(PasswordPromptsTest, ControlCommands) {
  auto prompts = std::make_shared<PasswordPrompts>();
  platform::ControlCommandRegistry registry;
  // The commands take a function that yields the prompts, not the prompts themselves; its capture
  // shares ownership with the test.
  platform::addPasswordPromptControlCommands(registry, [prompts] { return prompts; });
  EXPECT_EQ(text(run(registry, "prompts", {})), "no prompts\n");

  auto heard = std::make_shared<Heard>();
  auto other = std::make_shared<Heard>();
  const platform::Queue queue = platform::Queue::serial("test.prompts");
  prompts->add("someone@example.com", "Qalmo", false, false, true, queue, recordInto(heard));
  prompts->add("other@example.com", "Pellux", true, false, true, queue, recordInto(other));
  EXPECT_EQ(text(run(registry, "prompts", {})), "1 Qalmo someone@example.com\n2 Pellux other@example.com bad-password\n");

  struct Refusal {
    const char* command;
    std::vector<std::string> arguments;
    std::optional<std::string> password;
    const char* error;
  };
  // Prompts 1 and 2 are both pending while the table runs, so a refusal that names ID 1 comes from
  // the arguments or the password, while ID 9 is refused as unknown.
  for (const Refusal& refusal : std::vector<Refusal>{
           {"prompts", {"extra"}, std::nullopt, "usage: prompts"},
           {"answer-prompt", {}, "pw", "usage: answer-prompt ID"},
           {"answer-prompt", {"1", "2"}, "pw", "usage: answer-prompt ID"},
           {"answer-prompt", {"1"}, std::nullopt, "no password given"},
           {"answer-prompt", {"1"}, "", "no password given"},
           {"answer-prompt", {"9"}, "pw", "no prompt 9 is waiting"},
           {"cancel-prompt", {}, std::nullopt, "usage: cancel-prompt ID"},
           {"cancel-prompt", {"9"}, std::nullopt, "no prompt 9 is waiting"},
       }) {
    const platform::ControlReply reply = run(registry, refusal.command, refusal.arguments, refusal.password);
    EXPECT_FALSE(reply.ok) << refusal.command;
    // A prefix match, so a usage line may go on with further text.
    EXPECT_THAT(reply.error, ::testing::StartsWith(refusal.error)) << refusal.command;
  }
  // A refused command must leave both prompts waiting, even when it named an existing ID.
  EXPECT_EQ(prompts->pending().size(), 2u);

  platform::ControlReply answered = run(registry, "answer-prompt", {"1"}, "typed password");
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(text(answered), "answered prompt 1");
  platform::ControlReply cancelled = run(registry, "cancel-prompt", {"2"});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(text(cancelled), "cancelled prompt 2");
  engine_.runReady();
  EXPECT_EQ(heard->password, "typed password");
  EXPECT_EQ(other->calls, 1);
  EXPECT_FALSE(other->password);
  EXPECT_EQ(text(run(registry, "prompts", {})), "no prompts\n");
  // The password never reaches the log.
  for (const hvx::LogRecord& record : log_->records()) EXPECT_EQ(record.text.find("typed password"), std::string::npos);
}

}  // namespace
