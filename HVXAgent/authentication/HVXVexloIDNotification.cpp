/*
 * Fills the lists of a pending alert so that requests can be merged into it again and again
 * without doubling an alias, service type or session.
 */
#include "HVXAgent/authentication/HVXVexloIDNotification.h"

#include <algorithm>
#include <utility>

namespace hvx::authentication {

void HVXVexloIDNotification::addOnce(std::vector<std::string>& set, const std::string& value) {
  if (std::find(set.begin(), set.end(), value) == set.end()) set.push_back(value);
}

void HVXVexloIDNotification::addAlias(const std::optional<std::string>& alias) {
  if (alias) addOnce(aliases_, *alias);
}

void HVXVexloIDNotification::addServiceType(const std::optional<std::string>& serviceType) {
  if (serviceType) addOnce(serviceTypes_, *serviceType);
}

void HVXVexloIDNotification::addSession(const std::string& session) {
  if (!session.empty()) addOnce(sessions_, session);
}

// A null block or an empty session is ignored. A second block for the same session replaces the
// first, so one session is answered at most once.
void HVXVexloIDNotification::addCompletionBlockForSession(Completion block, const std::string& session) {
  if (block && !session.empty()) sessionToBlockMap_[session] = std::move(block);
}

bool HVXVexloIDNotification::hasAlias(const std::string& alias) const {
  return std::find(aliases_.begin(), aliases_.end(), alias) != aliases_.end();
}

}  // namespace hvx::authentication
