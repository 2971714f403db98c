#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"
#include "tools/common/AdminClient.h"

namespace hvx::tools {

// What the admin sub-command of every loopback server prints and reads.

// "<program> admin: <reason>" on standard error; exit status 1.
int failAdminCommand(const char* program, const std::string& reason);
// The answer's dictionary on standard output (exit status 0), or its error as failAdminCommand.
int printAdminReply(const char* program, const AdminClient::Reply& reply);
// The text of the file `name`, or of standard input for "-"; none when it cannot be read.
std::optional<std::string> readAdminInput(const std::string& name);

// One request of an admin sub-command: a GET of `path`, or a POST of `body` to it.
struct AdminCall {
  std::string path;
  std::optional<hvx::ValueDictionary> body;  // none: a GET
};

// Sends `call` to the running server of the state directory `state` (`Client`, a
// ServerAdminClient, finds it) and prints the answer as printAdminReply; a server that is not
// there fails as failAdminCommand.
template <typename Client>
int sendAdminCall(const std::filesystem::path& state, const AdminCall& call) {
  std::string error;
  std::optional<Client> client = Client::forStateDirectory(state, &error);
  if (!client) return failAdminCommand(Client::kProgram, error);
  return printAdminReply(Client::kProgram, call.body ? client->post(call.path, *call.body) : client->get(call.path));
}

}  // namespace hvx::tools
