// Reading the cache: a URI's push tokens, its devices' session tokens and dates, its earliest
// expiry and its devices' capability properties.
#include <algorithm>
#include <string>
#include <vector>

#include "HVXAgent/encryption/peers/HVXBagUtilities.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/peers/PeerLookupLog.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/log/QLLog.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/TokenURIs.h"

namespace hvx::encryption {
namespace {

// Answers questions about cached peers without changing the cache itself. An entry keeps its
// devices in parallel arrays, so a lookup finds the position of a push token and reads the session
// token, dates or client data at that same position. Most reads treat a URI as a unit: one expired
// device hides them all, which pushes the caller towards a new query. The bulk session-token
// lookup can also start a refresh query when a listed device's refresh date has passed. The public
// methods assert the main queue and then use the internal helpers.
constexpr uint64_t kIDStatusValid = 1;

// Takes a pointer so that the result of a token lookup, which is null for an uncached or expired
// URI, can be passed straight in. Of duplicate tokens the first one counts.
std::optional<size_t> positionOf(const std::vector<Data>* tokens, const Data& token) {
  if (!tokens) return std::nullopt;
  auto found = std::find(tokens->begin(), tokens->end(), token);
  if (found == tokens->end()) return std::nullopt;
  return static_cast<size_t>(found - tokens->begin());
}

// A capability property's number: YES and NO count as 1 and 0, reals by their whole part.
std::optional<int64_t> integerValueOf(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool: return *value.boolValue() ? 1 : 0;
    case Value::Kind::Integer:
      if (std::optional<int64_t> whole = value.int64Value()) return whole;
      return 1;  // above int64: certainly not 0
    case Value::Kind::Double: {
      const double real = *value.doubleValue();
      // Only zero or non-zero matters to the caller, so the real is compared and not converted,
      // which avoids overflow on huge values. 0.9 and -0.5 give 0, -3.7 gives 1, and NaN fails
      // both comparisons and gives 0.
      return real >= 1 || real <= -1 ? 1 : 0;
    }
    // Other kinds, such as strings, have no number, and the property check then answers false.
    default: return std::nullopt;
  }
}

}  // namespace

// With expiries 90 and 110 at time 100 this answers false, while
// _uriHasOneSessionTokenValidInPeerMap answers true. An entry without any dates passes here and
// fails there.
bool HVXPeerIDManager::_uriHasAllSessionTokensValidInPeerMap(const std::string& uri, const PeerMap* peerMap) {
  if (!peerMap) return true;
  auto found = peerMap->find(normalisedPeerURI(uri));
  if (found == peerMap->end()) return true;
  const double now = platform::Clock::now();
  for (const Date& expiry : found->second.expireDates) {
    // An expiry equal to the present moment already counts as passed; the other lookups draw the
    // line at the same point.
    if (expiry.secondsSince2001 <= now) return false;
  }
  return true;
}

bool HVXPeerIDManager::_uriHasOneSessionTokenValidInPeerMap(const std::string& uri, const PeerMap* peerMap) {
  if (!peerMap) return false;
  auto found = peerMap->find(normalisedPeerURI(uri));
  if (found == peerMap->end()) return false;
  const double now = platform::Clock::now();
  for (const Date& expiry : found->second.expireDates) {
    if (expiry.secondsSince2001 > now) return true;
  }
  return false;
}

const std::vector<Data>* HVXPeerIDManager::_peerTokensForURIFromURIServiceIgnoreExpiration(
    const std::string& uri, const std::string& fromURI, const std::string& service, bool ignoreExpiration) const {
  const PeerMap* peerMap = _existingPeerMapFromURIService(fromURI, service);
  if (!peerMap) return nullptr;
  auto found = peerMap->find(normalisedPeerURI(uri));
  if (found == peerMap->end()) return nullptr;
  if (!ignoreExpiration) {
    const double now = platform::Clock::now();
    // A single expired device withholds the whole list, so the caller asks for the URI again and
    // does not work with a partial set of devices.
    for (const Date& expiry : found->second.expireDates) {
      if (expiry.secondsSince2001 <= now) {
        QLLog(kPeerLookupLog, "** At least one session token expired for: %@, need to get new ones", loggableURI(uri));
        return nullptr;
      }
    }
  }
  // The pointer leads into the cache itself, so it must not be kept across anything that replaces
  // or forgets the entry or clears its peer map.
  return &found->second.pushTokens;
}

std::vector<Data> HVXPeerIDManager::peerTokensWithoutSelf(const std::string& uri, const std::string& fromURI,
                                                          const std::string& service, bool fullyRemoveSelf) {
  const std::string normalised = normalisedPeerURI(uri);
  std::vector<Data> tokens;
  if (const std::vector<Data>* cached = _peerTokensForURIFromURIService(normalised, fromURI, service)) {
    tokens.reserve(cached->size());
    for (const Data& token : *cached) {
      if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
    }
  }
  const std::optional<Data> myToken = pushHandler_ ? pushHandler_->pushToken() : std::nullopt;
  if (myToken && (fullyRemoveSelf || asciiEqualIgnoringCase(normalised, fromURI))) {
    tokens.erase(std::remove(tokens.begin(), tokens.end(), *myToken), tokens.end());
  }
  QLLogDebug(kPeerLookupLog, "Found tokens %@ for URI: %@   fromURI: %@   my token: %@  service: %@ result: %@", tokens,
        loggableURI(uri), loggableURI(fromURI), myToken, service, tokens);
  return tokens;
}

std::vector<Data> HVXPeerIDManager::peerTokensForURIFromURIServiceFullyRemoveSelf(const std::string& uri,
                                                                                  const std::string& fromURI,
                                                                                  const std::string& service,
                                                                                  bool fullyRemoveSelf) {
  assertMainQueue();
  return peerTokensWithoutSelf(uri, fromURI, service, fullyRemoveSelf);
}

PeerSessionTokensByURI
HVXPeerIDManager::sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
    const std::vector<std::string>& URIs, const std::string& fromURI, const std::string& service,
    const Value& identity, bool includeSelfDevice, bool fullyRemoveSelfDevice) {
  assertMainQueue();
  return sessionTokensForURIs(URIs, fromURI, service, identity, includeSelfDevice, fullyRemoveSelfDevice);
}

PeerSessionTokensByURI HVXPeerIDManager::sessionTokensForURIs(const std::vector<std::string>& URIs,
                                                              const std::string& fromURI, const std::string& service,
                                                              const Value& identity, bool includeSelfDevice,
                                                              bool fullyRemoveSelfDevice) {
  PeerSessionTokensByURI result;
  // Collects the stripped form of every destination, cached or not, for the one refresh query that
  // may follow the loop.
  std::vector<std::string> queriedURIs;
  queriedURIs.reserve(URIs.size());
  bool refreshDue = false;
  // In self-token mode a sender holding a disaster-mode token gets that token, without dates, for
  // every device, so no device can be listed. (The mode is read only for such a sender.)
  const bool disasterToken = _disasterModeTokenForURI(fromURI).has_value() && shouldUseSelfTokens();
  // May be null when nothing was stored for this pair; each URI then gets an empty result.
  const PeerMap* peerMap = _existingPeerMapFromURIService(fromURI, service);
  // One moment for the whole call, so that the validity of a URI and of its devices agree: a
  // URI passes only with every expiry ahead, and then each of its devices is listed.
  const double now = platform::Clock::now();
  for (const std::string& destination : URIs) {
    std::optional<Data> onlyToken;
    // A destination may carry a push token along with its URI. The token is split off into
    // onlyToken and the bare URI is used for the lookup, the result key and the refresh query.
    std::string uri = _stripPotentialTokenURIWithToken(destination, &onlyToken);
    // Creates the result entry before any check, so a URI that is uncached or expired still
    // appears, with empty lists. Destinations that strip to the same URI add to the same entry.
    PeerSessionTokens& devices = result[uri];
    queriedURIs.push_back(uri);
    if (disasterToken || !peerMap) continue;
    auto found = peerMap->find(normalisedPeerURI(uri));
    if (found == peerMap->end()) continue;
    const PeerURIEntry& entry = found->second;
    if (std::any_of(entry.expireDates.begin(), entry.expireDates.end(),
                    [now](const Date& expiry) { return expiry.secondsSince2001 <= now; })) {
      QLLog(kPeerLookupLog, "** At least one session token expired for: %@, need to get new ones", loggableURI(uri));
      continue;
    }
    std::vector<Data> withoutSelf;
    if (!includeSelfDevice) withoutSelf = peerTokensWithoutSelf(uri, fromURI, service, fullyRemoveSelfDevice);
    // With the own device included, the cached list is used as it stands, duplicates and all;
    // otherwise the filtered list, which must outlive this reference.
    const std::vector<Data>& tokens = includeSelfDevice ? entry.pushTokens : withoutSelf;
    devices.sessionTokens.reserve(tokens.size());
    devices.pushTokens.reserve(tokens.size());
    devices.expireDates.reserve(tokens.size());
    devices.refreshDates.reserve(tokens.size());
    for (const Data& pushToken : tokens) {
      // A destination that named one device gets only that device, and nothing if its token is not
      // among the URI's tokens.
      if (onlyToken && pushToken != *onlyToken) continue;
      // A device is named by the first position of its push token.
      std::optional<size_t> position = positionOf(&entry.pushTokens, pushToken);
      // Only the session-token array is checked for length; the two date arrays are read at the
      // same position, so an entry's arrays must be kept equally long.
      if (!position || *position >= entry.sessionTokens.size()) continue;
      const Date refresh = entry.refreshDates[*position];
      // A passed refresh date does not withhold the token. With refresh 100, expiry 200 and time
      // 150, the device is listed and a refresh becomes due.
      if (refresh.secondsSince2001 <= now) refreshDue = true;
      // The four lists grow together, so one index describes one device in all of them; the
      // single-token lookup relies on this.
      devices.sessionTokens.push_back(entry.sessionTokens[*position]);
      devices.pushTokens.push_back(pushToken);
      devices.expireDates.push_back(entry.expireDates[*position]);
      devices.refreshDates.push_back(refresh);
    }
  }
  // The query starts after the loop, so one request covers all the destinations and no reference
  // into the cache is in use while it starts. A caller that passes a null identity gets a pure
  // read.
  if (!identity.isNull() && refreshDue) {
    // Marked as a refresh and not as sending, with no completion: the caller does not wait for it
    // and receives the tokens gathered above.
    startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(queriedURIs, identity, fromURI,
                                                                                    service, false, true, nullptr);
  }
  return result;
}

std::optional<Data>
HVXPeerIDManager::sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
    const std::string& uri, const Data& pushToken, const std::string& fromURI, const std::string& service,
    Date* expirationDate, Date* refreshDate, const Value& identity, bool includeSelfDevice) {
  assertMainQueue();
  // Goes through the bulk lookup, so this call can start a refresh query too. With the own device
  // excluded, its token is dropped only if the URI is the sender's own, because full removal is
  // off.
  PeerSessionTokensByURI tokens = sessionTokensForURIs({uri}, fromURI, service, identity, includeSelfDevice, false);
  auto found = tokens.find(uri);
  if (found == tokens.end()) return std::nullopt;
  const PeerSessionTokens& devices = found->second;
  std::optional<size_t> position = positionOf(&devices.pushTokens, pushToken);
  if (!position) return std::nullopt;
  // Both date pointers are optional, and they are written only once the device is found; on the
  // earlier returns the caller's values stay as they were.
  if (expirationDate) *expirationDate = devices.expireDates[*position];
  if (refreshDate) *refreshDate = devices.refreshDates[*position];
  return devices.sessionTokens[*position];
}

std::optional<Data> HVXPeerIDManager::_sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentity(
    const std::string& uri, const Data& pushToken, const std::string& fromURI, const std::string& service,
    Date* expirationDate, Date* refreshDate, const Value&) {
  assertMainQueue();
  // The stored token is looked up first, so the mode setting is read only for a sender that has
  // one. The two date outputs are left untouched on this path.
  if (std::optional<Data> disasterToken = _disasterModeTokenForURI(fromURI); disasterToken && shouldUseSelfTokens()) {
    QLLog(kPeerLookupLog, "Returning the disaster mode token of URI: %@", loggableURI(fromURI));
    return disasterToken;
  }
  const PeerURIEntry* entry = existingEntry(uri, fromURI, service);
  // The token list is null when any device of the URI has expired, so a device whose own token is
  // still valid is then not found either.
  std::optional<size_t> position = positionOf(_peerTokensForURIFromURIService(uri, fromURI, service), pushToken);
  if (entry && position && *position < entry->sessionTokens.size()) {
    const Date expiry = entry->expireDates[*position];
    const Date refresh = entry->refreshDates[*position];
    std::optional<Data> sessionToken;
    // The clock is read again here, so an expiry reached since the list was fetched yields no
    // token, although both dates are still reported.
    if (!_datePassed(expiry)) sessionToken = entry->sessionTokens[*position];
    if (expirationDate) *expirationDate = expiry;
    if (refreshDate) *refreshDate = refresh;
    return sessionToken;
  }
  QLLog(kPeerLookupLog, "** No session token found for peer token: %@", pushToken);
  return std::nullopt;
}

std::optional<Date> HVXPeerIDManager::_earliestExpirationDateForURIFromURIService(const std::string& uri,
                                                                                  const std::string& fromURI,
                                                                                  const std::string& service) const {
  if (uri.empty() || fromURI.empty() || service.empty()) return std::nullopt;
  // The entry is read without an expiry check, so the result can lie in the past.
  const PeerURIEntry* entry = existingEntry(uri, fromURI, service);
  if (!entry) return std::nullopt;
  std::optional<Date> earliest;
  for (const Date& expiry : entry->expireDates) {
    // Expiries 300, 120 and 200 give 120, the moment from which the URI as a whole stops being
    // usable. An entry with no dates gives none.
    if (!earliest || expiry.secondsSince2001 < earliest->secondsSince2001) earliest = expiry;
  }
  return earliest;
}

double HVXPeerIDManager::timeToCacheURIFromURIServiceForStatus(const std::string& uri, const std::string& fromURI,
                                                               const std::string& service, uint64_t status) {
  assertMainQueue();
  // Any other status has no cached expiry to go by, so its time comes from the bag's settings for
  // that status and service.
  if (status != kIDStatusValid) return HVXBagUtilities::timeToCacheResultsForIDStatusForService(status, service);
  std::optional<Date> earliest = _earliestExpirationDateForURIFromURIService(uri, fromURI, service);
  // Seconds left until the first device expires: expiry 1000 at time 940 gives 60. An uncached URI
  // gives 0, and an expiry already passed gives a negative number.
  return earliest ? earliest->secondsSince2001 - platform::Clock::now() : 0;
}

bool HVXPeerIDManager::hasPropertyForURIPushTokenFromURIService(const std::optional<std::string>& property,
                                                                const std::string& uri, const Data& pushToken,
                                                                const std::string& fromURI,
                                                                const std::string& service) {
  assertMainQueue();
  if (!property) return false;
  const PeerURIEntry* entry = existingEntry(uri, fromURI, service);
  // Expired URIs give no position here, so their properties read as false even though the entry
  // still exists.
  std::optional<size_t> position = positionOf(_peerTokensForURIFromURIService(uri, fromURI, service), pushToken);
  std::optional<int64_t> number;
  // Client data has its own length check, so a device without a record at its position is treated
  // as having no value.
  if (entry && position && *position < entry->clientData.size()) {
    const Value* value = entry->clientData[*position].find(*property);
    if (value) number = integerValueOf(*value);
    QLLog(kPeerLookupLog, "Found %@ value: %@  for peer token: %@", *property, number, pushToken);
  } else {
    QLLog(kPeerLookupLog, "** No %@ value found for peer token: %@", *property, pushToken);
  }
  // A property that is missing, not numeric or zero answers false; a negative number answers true.
  return number && *number != 0;
}

bool HVXPeerIDManager::shouldShowPeerErrorsForPushTokenFromURIService(const std::string& uri, const Data& pushToken,
                                                                      const std::string& fromURI,
                                                                      const std::string& service) {
  // The main-queue check and the expiry rule come from the property lookup, so an unknown or
  // expired device answers false.
  return hasPropertyForURIPushTokenFromURIService(std::string(HVXRegistrationPropertyShowPeerErrors), uri, pushToken,
                                                  fromURI, service);
}

}  // namespace hvx::encryption
