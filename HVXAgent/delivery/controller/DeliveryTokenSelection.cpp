/*
 * Walks the token table once and decides for each token whether the send goes to it, in a form the
 * caller can replay in table order. Repeats are judged against the tokens picked so far, and
 * registration properties through the request's callback. Every token yields exactly one step,
 * either an index into the picked list or an empty one, so picked and skipped together add up to
 * the total.
 */
#include "HVXAgent/delivery/controller/DeliveryTokenSelection.h"

#include <algorithm>
#include <set>

#include "platform/log/QLLog.h"
#include "platform/strings/TokenURIs.h"

namespace hvx::delivery {
namespace {

bool contains(const std::vector<hvx::Data>& tokens, const hvx::Data& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

}  // namespace

TokenSelection selectDestinationTokens(const TokenSelectionRequest& request) {
  TokenSelection selection;
  if (!request.table) return selection;
  for (const auto& [uri, devices] : *request.table) selection.totalDestinations += devices.pushTokens.size();
  QLLogDebug("We will send %@ individual messages", static_cast<int64_t>(selection.totalDestinations));

  const HVXRegistrationProperties* properties = request.properties;
  const bool keepMap = request.report && properties && properties->hasAnyList();
  // Only picked tokens enter the two used lists. A token refused by the property rules is not
  // remembered, so under a later URI it is judged afresh. Example: token T listed under URIs A and
  // B is picked twice, but with onePerToken the one under B is skipped.
  std::vector<hvx::Data> usedBySend;
  for (const auto& [uri, devices] : *request.table) {
    std::vector<hvx::Data> usedByURI;
    for (size_t i = 0; i < devices.pushTokens.size(); ++i) {
      const hvx::Data& token = devices.pushTokens[i];
      const std::string tokenID = HVXCopyIDForTokenWithURI(token, uri).value_or(std::string());
      bool skip = false;
      if (contains(usedByURI, token)) {
        QLLog("    ** Already sent to this token, skipping");
        skip = true;
      } else if (request.onePerToken && contains(usedBySend, token)) {
        skip = true;
      }
      // The property rules are asked of every token, also one skipped above: the property map
      // and the skipped list show every device the rules hit.
      if (properties && request.hasProperty) {
        auto note = [&](const std::string& property) {
          if (keepMap) selection.propertyMap[property].push_back(tokenID);
        };
        // Interesting properties only feed the map and the log; lacking one never skips the
        // device.
        for (const std::string& property : properties->interesting.value_or(std::vector<std::string>())) {
          if (request.hasProperty(property, uri, token)) {
            note(property);
          } else {
            QLLog("    ** Token %@ lacks interesting property %@", tokenID, property);
          }
        }
        // Kept apart from skip so that skippedIDs names only devices the property rules refused,
        // each token once however many rules hit. A plain repeat raises skippedCount alone. The
        // loops run on after a hit so that the map gets the remaining properties too.
        bool propertySkip = false;
        for (const std::string& property : properties->requireAll.value_or(std::vector<std::string>())) {
          if (request.hasProperty(property, uri, token)) {
            note(property);
          } else {
            QLLog("    ** Token %@ lacks required property %@, skipping", tokenID, property);
            propertySkip = true;
          }
        }
        for (const std::string& property : properties->lackAll.value_or(std::vector<std::string>())) {
          if (request.hasProperty(property, uri, token)) {
            note(property);
            QLLog("    ** Token %@ has property %@ we do not want, skipping", tokenID, property);
            propertySkip = true;
          }
        }
        if (propertySkip) {
          skip = true;
          if (request.report) selection.skippedIDs.push_back(tokenID);
        }
      }
      if (skip) {
        ++selection.skippedCount;
        selection.steps.push_back(DestinationStep{});
        continue;
      }
      PickedDestination picked{uri, token, {}, std::nullopt, tokenID};
      if (i < devices.sessionTokens.size()) picked.sessionToken = devices.sessionTokens[i];
      if (i < devices.expireDates.size()) picked.expireDate = devices.expireDates[i];
      // The index is read before the push_back, so it names the entry appended next; in the other
      // order it would point one past it.
      selection.steps.push_back(DestinationStep{selection.picked.size()});
      selection.picked.push_back(std::move(picked));
      if (request.report) selection.pickedIDs.push_back(tokenID);
      usedByURI.push_back(token);
      usedBySend.push_back(token);
    }
  }
  return selection;
}

}  // namespace hvx::delivery
