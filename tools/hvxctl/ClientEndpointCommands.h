#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hvx::client {
class BlockingServiceConnection;
}

namespace hvxctl {

// The subcommands that speak to the daemon's client endpoint as a client does, rather than to
// its control socket:
//   setup [SERVICE ...]   sets up as a client listening to the services and prints the
//                         setupCompleteWithInfo: dictionary the daemon sends back.
//   call SELECTOR [ARGUMENT ...]
//                         sets up, sends one request and prints the events that come back.
//   id-status SERVICE DESTINATION ...
//                         asks the ID-status query endpoint for a fresh status of each
//                         destination and prints "URI: STATUS" lines (status 1 when the daemon
//                         gave no status).
//   send account=ID service=SERVICE to=DEST ... (SendCommand.h)
//                         sends one message and prints every update until the last one.
//   listen [--count N] SERVICE  consumes the service's incoming messages, printing and
//                         acknowledging each.
// The exit status of the command, or none when `command` is not one of these. Statuses
// (HvxctlStatus.h): 0 done; 1 the daemon refused or never answered, or no daemon runs on the
// root; 3 the daemon could not be reached.
std::optional<int> runClientEndpointCommand(const std::filesystem::path& root, const std::string& command,
                                            const std::vector<std::string>& arguments);

// Connects to the daemon's client endpoint of `root` and sends the set-up request listening to
// `services`; null (reported, with the exit status in `status`) when no daemon runs there, it
// cannot be reached or does not answer. With `capabilities`, the client consumes what they say
// and listens to the services' notifications too.
std::unique_ptr<hvx::client::BlockingServiceConnection> connectAndSetUp(const std::filesystem::path& root,
                                                                        const std::vector<std::string>& services,
                                                                        int* status, uint32_t capabilities = 0);

// Prints the events that come back until one has `selector`; that one's first argument is
// printed as the result when asked. False when none comes in time or the connection ends.
bool printUntil(hvx::client::BlockingServiceConnection& connection, const std::string& selector,
                bool printResult = true);

}  // namespace hvxctl
