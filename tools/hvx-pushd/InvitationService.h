#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/hvx-pushd/PushServer.h"
#include "tools/hvx-pushd/ServerCommandService.h"

namespace hvx::pushd {

// The invitation service (docs/formats.md, "Invitation service"): takes the invitation
// protocol's sends (commands 1 to 8 on the three invitation topics). An initiate is answered with
// a new 16-byte session token (or the one it carries) and the canonicalized peers of its "raw-id"
// URIs, resolved on the topic's service at the hvx-directoryd whose state directory it was
// given, and pushed to each of those devices; every other command is pushed to the peer token
// it names; an accept's answer, and the accept pushed, carry one TURN-style relay session made
// at the hvx-relayd of the relay state directory. Runs on the push server's queue; the admin
// requests to both servers (which block) are made off it, before the answer.
class InvitationService : public ServerCommandService, public std::enable_shared_from_this<InvitationService> {
 public:
  static constexpr const char* kTopics[] = {"com.vexlo.qvt", "com.vexlo.private.kq",
                                            "com.vexlo.private.ferrix.invitation.screensharing"};

  // Without a relay state directory an accept carries no relay parameters.
  InvitationService(std::filesystem::path directoryState, std::filesystem::path relayState)
      : directoryState_(std::move(directoryState)), relayState_(std::move(relayState)) {}

  bool takes(const std::string& topic, int64_t command) const override;
  // At once, with the other servers asked on the calling queue.
  Answer resultFor(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send) override;
  // The other servers asked on a global queue, then the answer on the push server's.
  void resultLater(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send,
                   Reply reply) override;
  void handle(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send) override;

 private:
  struct Recipient {
    hvx::Data token;
    hvx::ValueDictionary push;
  };
  // The devices of the service registered under the URI, with the user ID that holds it.
  struct Device {
    hvx::Data token;
    std::string userID;
    std::string uri;
  };
  // What a send's answer needs of the other servers: the devices of an initiate's "raw-id"
  // URIs, the relay session of an accept.
  struct Lookups {
    std::map<std::string, std::vector<Device>> devices;
    std::map<std::string, std::string> deviceErrors;
    std::optional<hvx::ValueDictionary> relay;
    std::string relayError;
  };
  // Asks hvx-directoryd and hvx-relayd (blocking); touches nothing of the service's state.
  Lookups lookUp(const platform::PushSendFrame& send) const;
  Answer resultWith(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send,
                    const Lookups& lookups);
  // The answer and pushes of a send before the admin interface's faults for its sender.
  Answer answerSend(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send, bool reachNoPeer,
                    const Lookups& lookups);
  std::vector<Device> devicesFor(const std::string& service, const std::string& uri, std::string* error) const;
  // One TURN-style relay session at hvx-relayd as the relay parameters of both sides ("t", "k",
  // "q", "r", "h", "o", "H", "O"); none with a reason.
  std::optional<hvx::ValueDictionary> relaySession(std::string* error) const;

  const std::filesystem::path directoryState_;
  const std::filesystem::path relayState_;
  // What an answered send still has to push, by send ID.
  std::map<uint64_t, std::vector<Recipient>> pending_;
};

// The push a recipient gets for a send: the body's keys with the command, the service's own
// addressing ("peers", "target-id", "target-token", "peer-media", "region") left out.
hvx::ValueDictionary invitationServiceForwardedPush(const hvx::ValueDictionary& body, int64_t command);

}  // namespace hvx::pushd
