#pragma once

#include <cstdint>
#include <optional>

#include "platform/value/ValueDictionary.h"

namespace hvx::pushd {

// What the admin interface scripts for one token (docs/formats.md, "Push service"). Each fault
// holds until the token's faults are set again.
struct PushFaults {
  std::optional<int64_t> responseCode;  // sends to the token are answered with this, not taken
  bool withholdAcceptance = false;      // sends from the token get no "accepted"
  bool withholdResponse = false;        // sends to the token get no response (nor a result)
  bool dropConnection = false;          // a send from the token is accepted, then its connection closed
  bool refuseConnect = false;           // the token's device is refused after its hello
  std::optional<int64_t> tunnelResultCode;  // web-tunnel requests from the token answered with this, not made
  bool withholdTunnel = false;          // web-tunnel requests from the token are accepted and never answered
  // Relay allocations for the token as a recipient (the relay service):
  std::optional<int64_t> relayStatus;  // no session; the requester gets a status push with this "s"
  bool relayWithholdResponse = false;  // the requester's response for the token is not pushed
  bool relayDuplicateResponse = false; // both responses for the token are pushed twice
  bool relayWithoutStatusList = false; // the requester's response for the token has no "qal"
  // Invitation sends from the token (the invitation service):
  std::optional<int64_t> invitationResultCode;  // answered with this code; pushed only for 5020
  bool invitationNoPeers = false;               // an initiate reaches no peer (every status 1, no push)

  bool empty() const {
    return !responseCode && !withholdAcceptance && !withholdResponse && !dropConnection && !refuseConnect &&
           !tunnelResultCode && !withholdTunnel && !relayStatus && !relayWithholdResponse && !relayDuplicateResponse &&
           !relayWithoutStatusList && !invitationResultCode && !invitationNoPeers;
  }

  hvx::ValueDictionary dictionary() const;
  // The faults a dictionary names; none with a reason when a value has the wrong kind.
  static std::optional<PushFaults> fromDictionary(const hvx::ValueDictionary& entries, std::string* error);
};

}  // namespace hvx::pushd
