#pragma once

#include <optional>
#include <string>

#include "tools/common/AdminClient.h"

namespace hvx::tools {

// What the admin sub-command of every loopback server prints and reads.

// "<program> admin: <reason>" on standard error; exit status 1.
int failAdminCommand(const char* program, const std::string& reason);
// The answer's dictionary on standard output (exit status 0), or its error as failAdminCommand.
int printAdminReply(const char* program, const AdminClient::Reply& reply);
// The text of the file `name`, or of standard input for "-"; none when it cannot be read.
std::optional<std::string> readAdminInput(const std::string& name);

}  // namespace hvx::tools
