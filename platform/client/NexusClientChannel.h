#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/netagent/NetworkAgentMessages.h"

namespace platform {

// The client's side of a datagram channel to the daemon: asks the client-channel agent at its
// socket for a nexus for a destination, receives the assignment with its end of the channel,
// and then sends and receives one datagram (with its metadata block when the request's port is
// above 0) per message. Closing it closes the agent connection, which ends the daemon's side.
// Blocking; one thread at a time.
class NexusClientChannel {
 public:
  struct Connected {
    std::unique_ptr<NexusClientChannel> channel;      // null when refused or failed
    std::optional<NetworkAgentRefusal> refusal;       // the daemon's answer when it refused
    std::string error;                                // why, for logs
  };
  struct Datagram {
    std::vector<uint8_t> data;
    std::vector<uint8_t> metadata;
  };

  // Waits at most `timeoutMilliseconds` for the answer.
  static Connected connect(const std::filesystem::path& agentSocket, const NetworkAgentRequest& request,
                           int timeoutMilliseconds = 5000);

  bool hasMetadata() const { return hasMetadata_; }
  const NexusAssignment& assignment() const { return assignment_; }
  int channelFd() const { return channel_.get(); }

  // → 0, or an errno (EMSGSIZE for metadata above 65535 bytes, EAGAIN when the channel is full).
  int send(std::span<const uint8_t> data, std::span<const uint8_t> metadata = {});
  // Raw body bytes, as they go into one slot (for tests of the daemon's parser).
  int sendBody(std::span<const uint8_t> body);
  // The next datagram, or none on time-out, at the channel's end or for a body that does not
  // parse.
  std::optional<Datagram> receive(int timeoutMilliseconds);
  // Closes the agent connection (the daemon tears its side down) and the channel.
  void close();

 private:
  NexusClientChannel(hvx::UniqueFd agent, hvx::UniqueFd channel, NexusAssignment assignment, bool hasMetadata);

  hvx::UniqueFd agent_;
  hvx::UniqueFd channel_;
  NexusAssignment assignment_;
  bool hasMetadata_;
};

}  // namespace platform
