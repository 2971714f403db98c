// The account's lookups on a snapshot of its other devices. Pure functions of their arguments.
#include <string_view>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/AsciiCase.h"

namespace {

constexpr hvx::LogHandle kDeviceLookupLog = OSLogHandleForHVXCategory("HVXDAccount");

// Matches on the exact bytes of the entry's push token. An entry with no token, or with one that
// is not stored as data, counts as no match rather than as an error, so malformed entries are
// passed over.
bool hasPushToken(const hvx::Value& entry, const hvx::Data& token) {
  const hvx::Value* value = entry.find(HVXDevicePropertyPushToken);
  const hvx::Data* bytes = value ? value->dataValue() : nullptr;
  return bytes && *bytes == token;
}

// Calls `visit` for each identity of the entry whose URI equals `uri` ignoring case; stops when
// it answers false. False when the walk was stopped.
template <typename Visit>
bool forEachMatchingIdentity(const hvx::Value& entry, std::string_view uri, Visit visit) {
  const hvx::Value* identities = entry.find(HVXDevicePropertyIdentities);
  const hvx::Value::Array* list = identities ? identities->arrayValue() : nullptr;
  // An entry without an identity array has nothing to visit, and the walk counts as completed, so
  // callers go on to the next entry.
  if (!list) return true;
  for (const hvx::Value& identity : *list) {
    const hvx::Value* identityURI = identity.find(HVXDevicePropertyIdentitiesURI);
    const std::string* text = identityURI ? identityURI->stringValue() : nullptr;
    // The order of the tests matters: `visit` runs only once the URI has matched, so its side
    // effects never come from another identity.
    if (text && hvx::asciiEqualIgnoringCase(*text, uri) && !visit()) return false;
  }
  return true;
}

}  // namespace

// True only when one entry holds both the token and the URI. A token found in one entry and the
// URI in another do not add up to a match.
bool HVXDAccount::dependentRegistrationHasDependentRegistrationWithURIToken(
    const std::optional<hvx::Value::Array>& list, const std::optional<std::string>& uri,
    const std::optional<hvx::Data>& token) {
  if (!uri || !token) {
    QLLog(kDeviceLookupLog, "%@ Asked to look up existince of device with uri %@ and token %@ - failing", "HVXDAccount",
          uri.value_or("(null)"), token ? hvx::truncatedLoggingStringForBytes(*token) : std::string("(null)"));
    return false;
  }
  hvx::logDebug(kDeviceLookupLog,
                "%@ Asked to look up existence of device with uri %@ and token %@ in our dependent registrations %@",
                "HVXDAccount", *uri, hvx::truncatedLoggingStringForBytes(*token),
                static_cast<int64_t>(list ? list->size() : 0));
  if (!list) return false;
  for (const hvx::Value& entry : *list) {
    if (!hasPushToken(entry, *token)) continue;
    bool found = false;
    forEachMatchingIdentity(entry, *uri, [&] {
      found = true;
      // One match settles the answer, so the identity walk ends here; the result travels in
      // `found`.
      return false;
    });
    if (found) return true;
  }
  return false;
}

// The outputs are written only on a match, so callers must set them beforehand to tell "not found"
// apart. A default paired device ends the search; an ordinary match does not, and a later match
// overwrites it. With a matching ordinary entry followed by the matching default one, both outputs
// end as the default device's constant.
void HVXDAccount::dependentRegistrationFindDeviceUniqueIDBtIDForURIToken(const std::optional<hvx::Value::Array>& list,
                                                                         std::optional<std::string>& deviceUniqueID,
                                                                         std::optional<std::string>& btID,
                                                                         const std::optional<std::string>& uri,
                                                                         const std::optional<hvx::Data>& token) {
  if (!list || !uri || !token) return;
  for (const hvx::Value& entry : *list) {
    if (!hasPushToken(entry, *token)) continue;
    const bool completed = forEachMatchingIdentity(entry, *uri, [&] {
      if (entry.get<bool>(HVXDevicePropertyDefaultPairedDevice).value_or(false)) {
        deviceUniqueID = std::string(HVXDeviceDefaultPairedDeviceUniqueID);
        btID = std::string(HVXDeviceDefaultPairedDeviceUniqueID);
        return false;
      }
      const hvx::Value* privateData = entry.find(HVXDevicePropertyPrivateDeviceData);
      // Both outputs are replaced together, even by none, so they never mix values from two
      // entries.
      deviceUniqueID = privateData ? privateData->get<std::string>(HVXPrivateDeviceDataUniqueID) : std::nullopt;
      btID = entry.get<std::string>(HVXDevicePropertyBTUUID);
      return true;
    });
    if (!completed) return;
  }
}
