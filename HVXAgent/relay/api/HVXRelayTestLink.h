#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error/HVXError.h"
#include "platform/value/ValueDictionary.h"

// What an invitation session asks of its relay link beyond HVXLink: invite data for an
// invitation, the conference it serves, the relay parameters the server or the peer sent (under
// the link's keys), and its end. Handlers are called on the main queue. Main queue.
class HVXRelayTestLink {
 public:
  using Callback =
      std::function<void(const std::optional<hvx::ValueDictionary>& dictionary, const std::optional<HVXError>& error)>;
  virtual ~HVXRelayTestLink() = default;
  // Probes the NAT and hands back the invite data ("InviteDataConnectionBlob"); false when it
  // cannot start.
  virtual bool requestInviteData(const std::string& participantID, uint32_t callID, Callback handler) = 0;
  virtual void setConferenceID(std::optional<std::string> conferenceID) = 0;
  // The relay allocation's parameters: allocate and bind the channel; the handler gets the
  // link's relay dictionary once allocated. False when the link takes none.
  virtual bool processRelayParameters(const hvx::ValueDictionary& parameters, Callback handler) = 0;
  virtual bool processRelayUpdateWithDictionary(const std::optional<hvx::ValueDictionary>& dictionary) = 0;
  virtual void stopLink() = 0;
};
