#pragma once

#include <filesystem>

// The prompts that the paired device's requests 5 and 7 raise on this device wait in the agent's
// password manager; a person answers them with hvxctl on the agent's own control socket,
// agents/credentials/run/control.sock of the root ("hvxctl --root ROOT/agents/credentials
// prompts", "answer-prompt ID", "cancel-prompt ID"). Main queue.
namespace HVXCredentialsPromptControl {

// The root hvxctl is pointed at: agents/credentials of the current root.
std::filesystem::path controlRoot();

// Opens the control socket (once per process); a socket that cannot be opened is logged.
void start();

}  // namespace HVXCredentialsPromptControl
