#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/ValueDictionary.h"

namespace hvxctl {

// "hvxctl send": one message sent as a client does, with every update the daemon sends about it
// printed until the last one (docs/man/hvxctl.1).
//   send account=ID service=SERVICE to=DEST[,DEST...] (text=TEXT | file=PATH)
//        [from=ID] [priority=N] [wait=SECONDS]

// The send parameters of the arguments, or none with the reason in `error`.
std::optional<hvx::ValueDictionary> sendParametersFromArguments(const std::vector<std::string>& arguments,
                                                                std::string* service, double* waitSeconds,
                                                                std::string* error);

// Sets up listening to the service, sends the request and prints each update as
// "update CODE last|more [ERROR-DOMAIN ERROR-CODE [REASON]]" and each will-send event as
// "will-send [TO] skipped [SKIPPED]". Exit status: 0 when the last update has code 0, 1 when it
// has another code or none came within the wait (default 30 s), 2 for a command line it cannot
// use, 3 when the daemon cannot be reached.
int send(const std::filesystem::path& root, const std::vector<std::string>& arguments);

}  // namespace hvxctl
