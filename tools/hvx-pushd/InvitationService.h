#pragma once

#include <filesystem>
#include <map>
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
// requests to both servers are made there.
class InvitationService : public ServerCommandService {
 public:
  static constexpr const char* kTopics[] = {"com.vexlo.qvt", "com.vexlo.private.kq",
                                            "com.vexlo.private.ferrix.invitation.screensharing"};

  // Without a relay state directory an accept carries no relay parameters.
  InvitationService(std::filesystem::path directoryState, std::filesystem::path relayState)
      : directoryState_(std::move(directoryState)), relayState_(std::move(relayState)) {}

  bool takes(const std::string& topic, int64_t command) const override;
  Answer resultFor(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send) override;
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
  // The answer and pushes of a send before the admin interface's faults for its sender.
  Answer answerSend(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send, bool reachNoPeer);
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
