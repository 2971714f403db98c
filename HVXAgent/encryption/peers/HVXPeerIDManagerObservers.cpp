// Who hears what the cache does: the callbacks waiting for one query of a URI set, and the
// per-caller callbacks of every finished query, every stored device and every forgotten one.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/peers/PeerLookupLog.h"
#include "platform/log/QLLog.h"
#include "platform/strings/TokenURIs.h"

namespace hvx::encryption {
namespace {

// Builds the key under which waiting callbacks are filed. Tokens are stripped and order and
// repeats vanish, so requests for [a, b] and [b, a, a] share one key. Adding, finding and removing
// must all use it, or a registered callback could not be found again.
HVXPeerIDManager::URISet plainURISet(const std::vector<std::string>& URIs) {
  HVXPeerIDManager::URISet set;
  for (const std::string& destination : URIs) set.insert(_stripPotentialTokenURIWithToken(destination, nullptr));
  return set;
}

const char* yesOrNo(bool flag) { return flag ? "YES" : "NO"; }

// Keeps `callback` under the token, replacing an earlier one; the texts name what is missing.
template <class Callback>
void addForToken(std::map<std::string, Callback>& registry, Callback callback, const std::optional<std::string>& token,
                 const char* emptyTokenText, const char* emptyBlockText) {
  // Without a token or with an empty callback the registry stays untouched, so passing an empty
  // callback does not remove an earlier one; that takes removeForToken.
  if (!token) {
    QLLog(kPeerLookupLog, emptyTokenText);
    return;
  }
  if (!callback) {
    // This text is a format with one placeholder for the token, while the empty-token text has
    // none.
    QLLog(kPeerLookupLog, emptyBlockText, *token);
    return;
  }
  registry.insert_or_assign(*token, std::move(callback));
}

// Only a missing token is logged. Erasing a token that was never registered is a silent no-op.
template <class Callback>
void removeForToken(std::map<std::string, Callback>& registry, const std::optional<std::string>& token,
                    const char* emptyTokenText) {
  if (!token) {
    QLLog(kPeerLookupLog, emptyTokenText);
    return;
  }
  registry.erase(*token);
}

}  // namespace

// Files the callback and tells the caller whether it must start the query. The first request for
// {a, b} gets true; a second for {b, a} gets false and simply waits for the same answer. An empty
// URI list or sender also gives false and drops the callback, so startQuery answers those cases
// before coming here.
bool HVXPeerIDManager::_addCompletionBlockForURIsFromURIFromService(PeerQueryCompletion completion,
                                                                   const std::vector<std::string>& URIs,
                                                                   const std::string& fromURI,
                                                                   const std::string& service) {
  assertMainQueue();
  if (URIs.empty() || fromURI.empty()) return false;
  const std::string key = peerMapKey(service, fromURI);
  URISet set = plainURISet(URIs);
  size_t waiting = 0;
  // Looked up with find so that merely counting the waiters creates no empty group.
  if (auto group = completionBlocksToURIsMap_.find(key); group != completionBlocksToURIsMap_.end()) {
    if (auto list = group->second.find(set); list != group->second.end()) waiting = list->second.size();
  }
  // Decided before the push below, which would otherwise make every request look like a later one.
  const bool first = waiting == 0;
  if (completion) {
    QLLog(kPeerLookupLog, "Adding queued query for URIs: %@   fromURI: %@  service: %@   first query: %@",
          loggableURIs(URIs), loggableURI(fromURI), service, yesOrNo(first));
    // The callback is held by shared pointer, so the copy of the list that answerRequest takes
    // refers to the same callable instead of duplicating it.
    completionBlocksToURIsMap_[key][std::move(set)].push_back(
        std::make_shared<PeerQueryCompletion>(std::move(completion)));
  } else {
    // Nothing is filed here, so such a request leaves no trace and the next one for the same set
    // is again reported as first.
    QLLog(kPeerLookupLog, "No block supplied, but is this the first query: %@", yesOrNo(first));
  }
  return first;
}

// Returns a copy of the list, which lets answerRequest remove the registration and still call the
// callbacks. A set nobody waits for gives nullopt.
std::optional<HVXPeerIDManager::CompletionGroup> HVXPeerIDManager::_completionBlocksForURIsFromURIFromService(
    const std::vector<std::string>& URIs, const std::string& fromURI, const std::string& service) const {
  assertMainQueue();
  if (URIs.empty()) return std::nullopt;
  auto group = completionBlocksToURIsMap_.find(peerMapKey(service, fromURI));
  if (group == completionBlocksToURIsMap_.end()) return std::nullopt;
  auto list = group->second.find(plainURISet(URIs));
  if (list == group->second.end()) return std::nullopt;
  return list->second;
}

// Removes all callbacks of the set together; a single waiter cannot be withdrawn.
void HVXPeerIDManager::_removeCompletionBlocksForURIsFromURIFromService(const std::vector<std::string>& URIs,
                                                                       const std::string& fromURI,
                                                                       const std::string& service) {
  assertMainQueue();
  if (URIs.empty()) return;
  bool found = false;
  auto group = completionBlocksToURIsMap_.find(peerMapKey(service, fromURI));
  if (group != completionBlocksToURIsMap_.end()) {
    found = group->second.erase(plainURISet(URIs)) > 0;
    // Dropping the emptied group keeps the map from collecting one entry per sender and service
    // ever used. The iterator is invalid afterwards and must not be used again.
    if (group->second.empty()) completionBlocksToURIsMap_.erase(group);
  }
  QLLog(kPeerLookupLog,
        "Removing queued query for URIs: %@   fromURI: %@  service: %@ URIs set found in completion block map: %@",
        loggableURIs(URIs), loggableURI(fromURI), service, yesOrNo(found));
}

// Hands out copies, so an observer may add or remove observers while answerRequest is still going
// through the list.
std::vector<HVXPeerIDManager::PeerQueryObserver> HVXPeerIDManager::queryObservers() const {
  std::vector<PeerQueryObserver> observers;
  observers.reserve(extraCompletionBlocks_.size());
  for (const auto& [token, observer] : extraCompletionBlocks_) observers.push_back(observer);
  return observers;
}

// These observers are called by answerRequest, and only when it is told to inform them; a request
// that failed before starting does not reach them.
void HVXPeerIDManager::addCompletionBlockForToken(PeerQueryObserver observer, const std::optional<std::string>& token) {
  assertMainQueue();
  addForToken(extraCompletionBlocks_, std::move(observer), token, "Empty token for completion block",
              "Empty completion block for token: %@");
}

// A removal made while answerRequest is calling its copied list takes effect from the next answer.
void HVXPeerIDManager::removeCompletionBlockForToken(const std::optional<std::string>& token) {
  assertMainQueue();
  removeForToken(extraCompletionBlocks_, token, "Empty token for removing completion block");
}

// The token identifies the caller: registering again under the same token replaces the earlier
// block, so one caller holds at most one.
void HVXPeerIDManager::addClientDataUpdateBlockForToken(ClientDataUpdateBlock block,
                                                        const std::optional<std::string>& token) {
  assertMainQueue();
  addForToken(clientDataUpdateBlocks_, std::move(block), token, "Empty token for client data update block",
              "Empty client data update block for token: %@");
}

void HVXPeerIDManager::removeClientDataUpdateBlockForToken(const std::optional<std::string>& token) {
  assertMainQueue();
  removeForToken(clientDataUpdateBlocks_, token, "Empty token for removing client data update block");
}

// The block is run by announcePurge, once per forgotten device token and before the cache entry
// goes.
void HVXPeerIDManager::addPurgeClientDataBlockForToken(PurgeClientDataBlock block,
                                                       const std::optional<std::string>& token) {
  assertMainQueue();
  addForToken(purgeClientDataBlocks_, std::move(block), token, "Empty token for purge client data block",
              "Empty purge client data block for token: %@");
}

void HVXPeerIDManager::removePurgeClientDataBlockForToken(const std::optional<std::string>& token) {
  assertMainQueue();
  removeForToken(purgeClientDataBlocks_, token, "Empty token for removing purge client data block");
}

}  // namespace hvx::encryption
