#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "tests/HVXAgent/tunnel/fakes/QuietUTunController.h"

namespace hvx::requests::testing {

// A tunnel controller that answers every open at once, on the queue asked for, with one end of a
// new stream socket pair (the other end closed) and nothing else; the rest does nothing. For the
// socket requests' benchmark and fuzzer, where only the descriptor's way to the client counts.
class SocketPairOpeningTunnel final : public hvx::tunnel::testing::QuietUTunController {
 public:
  void reloadSettings() override {}
  void cleanupSocketsForClient(const std::string&) override {}
  void stopGlobalLink(const std::string&) override {}
  void startGlobalLinkForDefaultPairedDevice() override {}
  void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary&, platform::Queue queue,
                                                   OpenSocketCompletion completion) override {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    ::close(ends[1]);
    queue.async([completion = std::move(completion), socket = ends[0]]() mutable {
      completion(std::nullopt, 0, std::nullopt, 0, socket, std::nullopt);
    });
  }
};

}  // namespace hvx::requests::testing
