/*
 * Registers the control commands that list, answer and cancel waiting password prompts. Each
 * handler checks its input first, then looks up the prompt table, then acts and sends one reply.
 * The handlers keep the source function and not a table, so the table is looked up afresh for each
 * command and may be absent at one time and present at another.
 */
#include "platform/passwords/PasswordPromptControlCommands.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/passwords/PXPasswordManager.h"
#include "platform/passwords/PasswordPrompts.h"

namespace platform {

namespace {

using PromptsSource = std::function<std::shared_ptr<PasswordPrompts>()>;

// A given source has the last word: when it returns null, the shared manager is not tried. The
// returned shared_ptr keeps the table alive while the command uses it.
std::shared_ptr<PasswordPrompts> promptsOf(const PromptsSource& source) {
  if (source) return source();
  std::shared_ptr<PXPasswordManager> manager = PXPasswordManager::sharedInstance();
  return manager ? manager->prompts() : nullptr;
}

// A refused earlier attempt gives a line such as "3 chat bob bad-password".
std::string listing(const std::vector<PasswordPrompts::Pending>& pending) {
  if (pending.empty()) return "no prompts\n";
  std::string text;
  for (const PasswordPrompts::Pending& prompt : pending) {
    text += prompt.promptID + " " + prompt.service + " " + prompt.username;
    if (prompt.badPassword) text += " bad-password";
    text += "\n";
  }
  return text;
}

// The one argument of "answer-prompt ID" and "cancel-prompt ID"; empty (with the usage given)
// when there is not exactly one.
std::string promptIDArgument(const ControlRequest& request, const char* usage, ControlResponder& responder) {
  // An empty ID counts as a missing one, because the empty return value is what tells the caller
  // that the failure has already been sent. The caller must then return without replying again.
  if (request.arguments().size() != 1 || request.arguments()[0].empty()) {
    responder.fail(std::string("usage: ") + usage);
    return {};
  }
  return request.arguments()[0];
}

}  // namespace

void addPasswordPromptControlCommands(ControlCommandRegistry& registry, PromptsSource prompts) {
  registry.add({"prompts", "prompts", "list the password prompts waiting for an answer",
                [prompts](const ControlRequest& request, ControlResponder responder) {
                  if (!request.arguments().empty()) {
                    responder.fail("usage: prompts");
                    return;
                  }
                  std::shared_ptr<PasswordPrompts> table = promptsOf(prompts);
                  if (!table) {
                    responder.fail("the password manager is not available");
                    return;
                  }
                  responder.succeed(hvx::Value(listing(table->pending())));
                }});

  registry.add({"answer-prompt", "answer-prompt ID", "answer a password prompt with the password read from standard input",
                [prompts](const ControlRequest& request, ControlResponder responder) {
                  const std::string promptID = promptIDArgument(request, "answer-prompt ID", responder);
                  if (promptID.empty()) return;
                  const hvx::Value* password = request.dictionary().find(kPasswordPromptAnswerKey);
                  const std::string* text = password ? password->stringValue() : nullptr;
                  // A missing, mistyped or empty password is refused before the table is touched,
                  // so the prompt stays pending and can still be answered.
                  if (!text || text->empty()) {
                    responder.fail("no password given (hvxctl reads it from standard input; cancel-prompt cancels)");
                    return;
                  }
                  std::shared_ptr<PasswordPrompts> table = promptsOf(prompts);
                  if (!table) {
                    responder.fail("the password manager is not available");
                    return;
                  }
                  // False also when the prompt was answered or cancelled a moment earlier. IDs are
                  // compared as text, so "01" does not find prompt "1".
                  if (!table->answer(promptID, hvx::SensitiveString(*text))) {
                    responder.fail("no prompt " + promptID + " is waiting");
                    return;
                  }
                  // Success means the prompt was taken and its answer handed on; the completion
                  // may not have run yet.
                  responder.succeed(hvx::Value("answered prompt " + promptID));
                }});

  registry.add({"cancel-prompt", "cancel-prompt ID", "cancel a password prompt",
                [prompts](const ControlRequest& request, ControlResponder responder) {
                  const std::string promptID = promptIDArgument(request, "cancel-prompt ID", responder);
                  if (promptID.empty()) return;
                  std::shared_ptr<PasswordPrompts> table = promptsOf(prompts);
                  if (!table) {
                    responder.fail("the password manager is not available");
                    return;
                  }
                  // Answering and cancelling compete for the same entry: whichever takes it first
                  // wins, and the other command ends up here.
                  if (!table->cancel(promptID)) {
                    responder.fail("no prompt " + promptID + " is waiting");
                    return;
                  }
                  responder.succeed(hvx::Value("cancelled prompt " + promptID));
                }});
}

}  // namespace platform
