// Storing query answers: the peer maps, one URI's devices and the disaster-mode tokens.
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/peers/PeerLookupLog.h"
#include "HVXAgent/encryption/peers/PeerResponseDevice.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedValueDescription.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::encryption {
namespace {

// A peer map holding more URIs than this is emptied before the next answer is stored.
constexpr size_t kMaxPeerURIsPerMap = 600;
// Reached only by new senders: a token for a sender already held replaces the old one and pushes
// nobody out.
constexpr size_t kMaxDisasterModeSenders = 5;
// The messaging service: its devices are kept only with a public key.
constexpr std::string_view kMessagingService = "com.vexlo.torvik";

std::string showErrorsFlag(const ValueDictionary* clientData) {
  const Value* flag = clientData ? clientData->find(HVXRegistrationPropertyShowPeerErrors) : nullptr;
  return flag ? flag->description() : std::string("(null)");
}

}  // namespace

// Creates an empty map on first use, so it is meant for storing; lookups go through the const
// variant below, which adds nothing. Null means that the sender or the service is empty.
HVXPeerIDManager::PeerMap* HVXPeerIDManager::_peerMapFromURIService(const std::string& fromURI,
                                                                     const std::string& service) {
  if (fromURI.empty() || service.empty()) return nullptr;
  return &peerMaps_[peerMapKey(service, fromURI)];
}

const HVXPeerIDManager::PeerMap* HVXPeerIDManager::_existingPeerMapFromURIService(const std::string& fromURI,
                                                                                   const std::string& service) const {
  auto found = peerMaps_.find(peerMapKey(service, fromURI));
  return found == peerMaps_.end() ? nullptr : &found->second;
}

const PeerURIEntry* HVXPeerIDManager::existingEntry(const std::string& uri, const std::string& fromURI,
                                                    const std::string& service) const {
  const PeerMap* peerMap = _existingPeerMapFromURIService(fromURI, service);
  if (!peerMap) return nullptr;
  // Entries are stored under the normalised URI, so each lookup has to normalise in the same way
  // or it misses them.
  auto found = peerMap->find(normalisedPeerURI(uri));
  return found == peerMap->end() ? nullptr : &found->second;
}

const PeerURIEntry* HVXPeerIDManager::entryForTesting(const std::string& uri, const std::string& fromURI,
                                                      const std::string& service) const {
  return existingEntry(uri, fromURI, service);
}

// Forgets the entries one by one and leaves the map itself in place.
// _setIdentityInfoForURIFromURIService depends on that, as it goes on using its pointer to the map
// after this call.
void HVXPeerIDManager::_purgeMapFromURIService(const std::string& fromURI, const std::string& service) {
  // In self-token mode the entries are kept, and the map may then grow beyond its limit.
  if (shouldUseSelfTokens()) return;
  PeerMap* peerMap = _peerMapFromURIService(fromURI, service);
  if (!peerMap) return;
  QLLog(kPeerLookupLog, "Purging peer ID map now, all subsequent queries will hit the server");
  // The keys are copied first, because forgetting an entry may change the map, which must not
  // happen while it is being walked.
  std::vector<std::string> uris;
  uris.reserve(peerMap->size());
  for (const auto& [uri, entry] : *peerMap) uris.push_back(uri);
  // The mode was checked just now: forget without asking again for each URI.
  QLLog(kPeerLookupLog, "Forgetting session tokens for URIs: %@  from URI: %@   service: %@", loggableURIs(uris),
        loggableURI(fromURI), service);
  for (const std::string& uri : uris) forgetEntry(uri, fromURI, service);
}

void HVXPeerIDManager::_setDisasterModeTokenForURI(const Data& token, const std::string& fromURI) {
  if (fromURI.empty()) return;
  // Looked up before the size is checked, so that renewing a token in a full table does not cost
  // another sender its place.
  auto held = disasterModeTokens_.find(fromURI);
  if (held != disasterModeTokens_.end()) {
    held->second = token;
    return;
  }
  // No age or use is kept: the first sender in the table's order makes room.
  if (disasterModeTokens_.size() >= kMaxDisasterModeSenders) disasterModeTokens_.erase(disasterModeTokens_.begin());
  disasterModeTokens_.emplace(fromURI, token);
}

std::optional<Data> HVXPeerIDManager::_disasterModeTokenForURI(const std::string& fromURI) const {
  if (fromURI.empty()) return std::nullopt;
  auto held = disasterModeTokens_.find(fromURI);
  return held == disasterModeTokens_.end() ? std::nullopt : std::optional<Data>(held->second);
}

// Reads one URI's devices from the answer and replaces its stored entry. True means at least one
// device was kept; on false this URI's entry is not replaced, and handleQueryCompletion records an
// error and forgets the old tokens.
bool HVXPeerIDManager::_setIdentityInfoForURIFromURIService(const Value& identities, const std::string& uri,
                                                           const std::string& fromURI, const std::string& service) {
  assertMainQueue();
  const ValueDictionary* answers = identities.dictionaryValue();
  if (!answers || uri.empty()) return false;
  // The answer is searched with the URI exactly as it was queried; only the key it is stored under
  // is normalised.
  const Value* record = answers->find(uri);
  const ValueDictionary* recordFields = record ? record->dictionaryValue() : nullptr;
  if (!recordFields) return false;
  const Value* devicesField = recordFields->find("identities");
  const Value::Array* devices = devicesField ? devicesField->arrayValue() : nullptr;
  // An absent record, a field of the wrong type and an empty device list all end the same way,
  // before any map is created or purged.
  if (!devices || devices->empty()) return false;

  PeerMap* peerMap = _peerMapFromURIService(fromURI, service);
  if (!peerMap) return false;
  // Checked before storing, so 600 held URIs still take one more, and the answer after that finds
  // 601 and empties the map first.
  if (peerMap->size() > kMaxPeerURIsPerMap) _purgeMapFromURIService(fromURI, service);

  const bool messagingService = asciiEqualIgnoringCase(service, kMessagingService);
  const int64_t refreshOverride = trustedDomainIntForKey("com.vexlo.hvx", "HVXIDRefreshExpiry");
  // Its lists run in parallel: index i in each belongs to the same device.
  PeerURIEntry entry;
  for (const Value& deviceRecord : *devices) {
    PeerResponseDevice device = PeerResponseDevice::read(deviceRecord);
    if (QLWillLog(kPeerLookupLog) || QLShouldLog()) {  // the description is not made for nothing
      QLLog(kPeerLookupLog, "Peer token: %@  URI: %@  client data: %@  key: %@  show errors: %@", device.pushToken,
            loggableURI(uri), device.clientData ? truncatedLoggingDescription(Value(*device.clientData)) : "(null)",
            device.publicKey, showErrorsFlag(device.clientData));
    }
    if (!device.publicKey) {
      QLLog(kPeerLookupLog, "   No known public key found for token: %@", device.pushToken);
      // For other services a device without a public key is only logged and goes on to the checks
      // below.
      if (messagingService) {
        QLWarn(kPeerLookupLog, "   No known Qalmo public key found for token, skipping this identity: %@",
               device.pushToken);
        continue;
      }
    }
    if (!device.pushToken) {
      QLLog(kPeerLookupLog, "   No known push token found, ignoring");
      continue;
    }
    PeerTokenSeconds refreshSeconds = device.refreshSeconds;
    // A positive override counts as usable and so also rescues a device whose refresh time is
    // missing or unusable. The expiry is not overridden and must still be good.
    if (refreshOverride > 0) {
      refreshSeconds = {PeerTokenSeconds::State::usable, static_cast<double>(refreshOverride)};
      if (refreshSeconds.seconds > kMaxPeerTokenSeconds) refreshSeconds.seconds = kMaxPeerTokenSeconds;
    }
    // Both dates are worked out before the time states are checked, so that the log line can show
    // them; for a skipped device they go no further.
    const Date expiry = timeToCacheKnownResults(device.expireSeconds.seconds);
    const Date refresh = timeToCacheKnownResults(refreshSeconds.seconds);
    QLLog(kPeerLookupLog, "   TTL for Service: %@, Uri: %@, refresh: %@, expires: %@,", service, loggableURI(uri),
          Value(refresh), Value(expiry));
    // Missing data skips the device without a warning, unlike times that are present but unusable.
    if (!device.sessionToken || device.expireSeconds.state == PeerTokenSeconds::State::missing ||
        refreshSeconds.state == PeerTokenSeconds::State::missing) {
      continue;
    }
    if (device.expireSeconds.state == PeerTokenSeconds::State::unusable ||
        refreshSeconds.state == PeerTokenSeconds::State::unusable) {
      QLWarn(kPeerLookupLog, "   Unusable token times for token: %@, skipping this identity", device.pushToken);
      continue;
    }
    // Only when the sender looked up its own URI. With several devices kept, each replaces the one
    // before, so the last one's token remains. This has to come before the session token is moved
    // away below.
    if (fromURI == uri) _setDisasterModeTokenForURI(*device.sessionToken, fromURI);
    // All five lists grow together, after the last check that can skip a device; adding to one of
    // them earlier would shift the indices against each other.
    entry.sessionTokens.push_back(std::move(*device.sessionToken));
    entry.pushTokens.push_back(std::move(*device.pushToken));
    entry.clientData.push_back(keptPeerClientData(device.clientData));
    entry.refreshDates.push_back(refresh);
    entry.expireDates.push_back(expiry);
  }
  if (entry.deviceCount() == 0) return false;

  // The callbacks below may call back into the manager (even clear it), so they are given this
  // copy rather than the stored entry.
  const std::vector<Data> pushTokens = entry.pushTokens;
  const std::vector<ValueDictionary> clientData = entry.clientData;
  // Replaces the entry as a whole rather than merging: if three devices were held and the answer
  // keeps one, one remains.
  peerMap->insert_or_assign(normalisedPeerURI(uri), std::move(entry));

  // The blocks are copied out first, so that a callback which adds or removes a block does not
  // disturb the loop.
  std::vector<ClientDataUpdateBlock> blocks;
  blocks.reserve(clientDataUpdateBlocks_.size());
  for (const auto& [token, block] : clientDataUpdateBlocks_) blocks.push_back(block);
  for (const ClientDataUpdateBlock& block : blocks) {
    // Each block is called once per device: two blocks and three devices make six calls, with the
    // URI as it was queried, not normalised.
    for (size_t i = 0; i < pushTokens.size(); ++i) block(service, pushTokens[i], uri, fromURI, clientData[i]);
  }
  return true;
}

}  // namespace hvx::encryption
