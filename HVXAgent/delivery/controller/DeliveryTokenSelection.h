#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXRegistrationProperties.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"

namespace hvx::delivery {

// One device a send goes to.
struct PickedDestination {
  std::string uri;
  hvx::Data pushToken;
  hvx::Data sessionToken;              // empty when the table has none at this index
  std::optional<hvx::Date> expireDate;  // none when the table has none at this index
  std::string tokenID;                 // HVXCopyIDForTokenWithURI of (token, URI)
};

// Where one destination of the table ended, in table order: picked (index into `picked`), or
// skipped (counted once however many rules hit it).
struct DestinationStep {
  std::optional<size_t> picked;
};

struct TokenSelection {
  std::vector<PickedDestination> picked;
  std::vector<DestinationStep> steps;  // one per token of the table, in order
  size_t totalDestinations = 0;        // every token of the table
  size_t skippedCount = 0;
  // Kept only when the send has a will-send callback (`report`); the property map only when
  // it also has registration properties with a list.
  std::vector<std::string> pickedIDs;
  std::vector<std::string> skippedIDs;
  std::map<std::string, std::vector<std::string>> propertyMap;  // property -> token IDs that have it
};

struct TokenSelectionRequest {
  const hvx::PeerSessionTokensByURI* table = nullptr;
  bool onePerToken = false;
  const HVXRegistrationProperties* properties = nullptr;  // none: no property rules
  bool report = false;                                    // the send has a will-send callback
  // Whether the device (URI, push token) has the registration property.
  std::function<bool(const std::string& property, const std::string& uri, const hvx::Data& token)> hasProperty;
};

// Picks the devices of the token table a send goes to: URIs in table order, tokens by index;
// a token seen before in the same URI's list is skipped, and with one-per-token also a token
// picked for an earlier URI; with registration properties a device lacking a required one or
// having an unwanted one is skipped. Pure apart from `hasProperty`; any thread.
TokenSelection selectDestinationTokens(const TokenSelectionRequest& request);

}  // namespace hvx::delivery
