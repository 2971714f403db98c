#pragma once

#include <functional>
#include <memory>

#include "platform/control/ControlCommandRegistry.h"

class PasswordPrompts;

namespace platform {

// The request key under which "answer-prompt" takes the password (hvxctl reads it from its
// standard input; it never travels among the arguments).
inline constexpr const char* kPasswordPromptAnswerKey = "password";

// Adds the commands that let a person answer the password manager's prompts:
//   prompts                 one line per pending prompt, "<ID> <service> <user name>" (with
//                           " bad-password" when the last one was refused), or "no prompts"
//   answer-prompt ID        answers with the request's "password" (a non-empty string)
//   cancel-prompt ID        cancels the prompt
// `prompts` is asked when a command runs (by default the process's password manager's). Any
// thread; the commands run on the main queue.
void addPasswordPromptControlCommands(ControlCommandRegistry& registry,
                                      std::function<std::shared_ptr<PasswordPrompts>()> prompts = {});

}  // namespace platform
