#pragma once

#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

// What an invitation session asks of its relay link beyond HVXLink: the conference it serves,
// and the relay parameters the server or the peer sent. Main queue.
class HVXRelayTestLink {
 public:
  virtual ~HVXRelayTestLink() = default;
  virtual void setConferenceID(std::optional<std::string> conferenceID) = 0;
  // The relay allocation's parameters (relay-parameter keys): allocate and bind the channel.
  // False when the link takes none (stopped, invalid, a duplicate).
  virtual bool processRelayParameters(const hvx::ValueDictionary& parameters) = 0;
  virtual bool processRelayUpdateWithDictionary(const std::optional<hvx::ValueDictionary>& dictionary) = 0;
};
