#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::encryption {

// What the cache holds of one peer URI: its devices as five parallel lists, position i of
// every list describing the same device. The lists always have the same length, at least 1;
// an entry is only ever stored or removed whole.
struct PeerURIEntry {
  std::vector<Data> sessionTokens;           // "session-tokens"
  std::vector<Data> pushTokens;              // "push-tokens"
  std::vector<ValueDictionary> clientData;   // "client-data": the kept keys only, maybe empty
  std::vector<Date> refreshDates;            // "dates-refresh"
  std::vector<Date> expireDates;             // "dates-expire"

  size_t deviceCount() const { return pushTokens.size(); }
};

// The form under which a peer URI is stored and looked up: ASCII lower-cased, leading and
// trailing white space removed.
std::string normalisedPeerURI(std::string_view uri);

}  // namespace hvx::encryption
