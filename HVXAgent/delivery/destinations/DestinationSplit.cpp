/*
 * Sorts destinations into local entries and a remote list, and drops those that fit neither. The
 * default-paired constant and "device:" names are first turned into token destinations through a
 * device record; then a token destination is matched to a device and put through the local
 * delivery gates. The ownDevice flag links the two steps: a destination that names the default
 * paired device by constant, unique ID or placeholder is dropped, not sent remotely, when it
 * cannot go local. The self-token filter is separate and has to run before the split, which does
 * not resolve "self-token:" text.
 */
#include "HVXAgent/delivery/destinations/DestinationSplit.h"

#include <string_view>

#include "HVXAgent/delivery/destinations/DestinationForms.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/log/Logging.h"
#include "platform/messaging/HVXCallerID.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/TokenURIs.h"
#include "platform/strings/VZIDs.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("HVXDAccount");

// The pointer is borrowed from the record, so it must not outlive it. Null stands for a missing
// key as well as for a value that is not a string.
const std::string* stringAt(const hvx::ValueDictionary& record, std::string_view key) {
  const hvx::Value* value = record.find(key);
  return value ? value->stringValue() : nullptr;
}

// The ID sits one level down, inside the private device data. A missing level or a value of
// another kind gives none, so a partial record simply fails to match.
std::optional<std::string> privateUniqueID(const hvx::ValueDictionary& record) {
  const hvx::Value* privateData = record.find(HVXDevicePropertyPrivateDeviceData);
  const hvx::Value* uniqueID = privateData ? privateData->find(HVXPrivateDeviceDataUniqueID) : nullptr;
  const std::string* text = uniqueID ? uniqueID->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> identifierOverride(const hvx::ValueDictionary& record) {
  const std::string* text = stringAt(record, HVXDevicePropertyIdentifierOverride);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// An empty unique ID names no device, whatever a record holds.
bool recordMatchesUniqueID(const hvx::ValueDictionary& record, const std::string& uniqueID) {
  if (uniqueID.empty()) return false;
  // Either ID is enough for a match, and letter case is ignored. A record with override "AB" and
  // private ID "CD" answers to both "ab" and "cd".
  const std::optional<std::string> override = identifierOverride(record);
  const std::optional<std::string> privateID = privateUniqueID(record);
  return (override && asciiEqualIgnoringCase(*override, uniqueID)) ||
         (privateID && asciiEqualIgnoringCase(*privateID, uniqueID));
}

// The result is a string literal, so it can be passed to the "%s" log formats without any lifetime
// concern.
const char* formMarker(const DestinationSplitFacts& facts) { return facts.classForm ? "(Class)" : "(Instance)"; }

hvx::ValueDictionary localEntry(const std::string& btID, const std::string& deviceID,
                                const std::optional<std::string>& sessionID) {
  hvx::ValueDictionary entry;
  entry.set("bt-id", hvx::Value(btID));
  entry.set("device-id", hvx::Value(deviceID));
  // Without a session the key is left out, not stored empty, so a reader can test for its
  // presence.
  if (sessionID) entry.set("session-id", hvx::Value(*sessionID));
  return entry;
}

// Steps for a "device:" destination: the record it names, and whether that is the default
// paired device.
std::optional<hvx::ValueDictionary> recordForUniqueID(const std::string& uniqueID, const DestinationSplitFacts& facts,
                                                      bool& ownDevice) {
  const char* marker = formMarker(facts);
  // The default paired record is tried before the dependent registrations. If the same device is
  // in both, this order is what marks it as the own device and keeps it out of the remote list.
  if (facts.defaultPairedRecord) {
    hvx::logDebug(kLog, "%s Default paired device uniqueID override %@   uniqueID %@", marker,
                  identifierOverride(*facts.defaultPairedRecord).value_or("(null)"),
                  privateUniqueID(*facts.defaultPairedRecord).value_or("(null)"));
    if (recordMatchesUniqueID(*facts.defaultPairedRecord, uniqueID)) {
      ownDevice = true;
      return facts.defaultPairedRecord;
    }
  }
  ownDevice = false;
  if (!facts.dependentRegistrations) return std::nullopt;
  for (const hvx::Value& entry : *facts.dependentRegistrations) {
    const hvx::ValueDictionary* record = entry.dictionaryValue();
    // An entry that is not a dictionary is passed over, so one odd entry does not end the search.
    // The first match wins.
    if (!record) continue;
    hvx::logDebug(kLog, "%s Device uniqueID override %@   uniqueID %@", marker,
                  identifierOverride(*record).value_or("(null)"), privateUniqueID(*record).value_or("(null)"));
    if (recordMatchesUniqueID(*record, uniqueID)) {
      hvx::logDebug(kLog, "%s Found matching device %@", marker, uniqueID);
      return *record;
    }
  }
  return std::nullopt;
}

// Local means an entry was stored and Malformed means the destination is given up; both finish it.
// NotLocal hands it back to the caller, which sends it remotely or drops it depending on
// ownDevice.
enum class TokenOutcome { Local, NotLocal, Malformed };

// Finds the device ID and bt ID behind a token destination, then decides whether it may go local.
// It writes to result only for Local, and it only ever raises ownDevice, so a true set by the
// caller stays true.
TokenOutcome splitTokenDestination(const std::string& destination, const DestinationSplitFacts& facts,
                                   bool& ownDevice, DestinationSplitResult& result) {
  std::optional<TokenDestinationParts> parts = parseTokenDestination(destination);
  hvx::logDebug(kLog, "Splitting out local destinations - token %@ and uri %@",
                parts ? hvx::truncatedLoggingStringForBytes(parts->token) : std::string("(null)"),
                parts ? QLTruncatedLoggingStringForString(parts->uri) : std::string("(null)"));
  if (!parts) {
    QLWarn(kLog, "Malformed destination %@", QLTruncatedLoggingStringForString(destination));
    return TokenOutcome::Malformed;
  }
  std::optional<std::string> deviceID;
  std::optional<std::string> btID;
  // The placeholder needs no lookup. Both IDs become the default paired constant, which later
  // satisfies isDefaultPaired, so neither nearlo permission nor a session is needed.
  if (isLocalPlaceholderURI(parts->uri)) {
    deviceID = std::string(HVXDeviceDefaultPairedDeviceUniqueID);
    btID = std::string(HVXDeviceDefaultPairedDeviceUniqueID);
    ownDevice = true;
  } else {
    hvx::logDebug(kLog, "Finding device matching URI %@ and token %@", QLTruncatedLoggingStringForString(parts->uri),
                  hvx::truncatedLoggingStringForBytes(parts->token));
    HVXDAccount::dependentRegistrationFindDeviceUniqueIDBtIDForURIToken(facts.dependentRegistrations, deviceID, btID,
                                                                        parts->uri, parts->token);
    hvx::logDebug(kLog, "Found deviceID %@ and btID %@ after first try", deviceID.value_or("(null)"),
                  btID.value_or("(null)"));
    // The second lookup goes through the registrations of another account on the service, and only
    // when the first gave no device ID. A missing bt ID alone does not trigger it.
    if (!deviceID) {
      hvx::logDebug(kLog, "Did not find deviceID using account %@", facts.accountDescription);
      // The second lookup gets its own bt ID variable, so a bt ID left by the first is replaced
      // only when the second really finds one.
      std::optional<std::string> secondBtID;
      HVXDAccount::dependentRegistrationFindDeviceUniqueIDBtIDForURIToken(
          facts.vexloIDPrimaryDependentRegistrations, deviceID, secondBtID, parts->uri, parts->token);
      if (secondBtID) btID = secondBtID;
      if (facts.classForm) {
        hvx::logDebug(kLog, "Found deviceID %@", deviceID.value_or("(null)"));
      } else {
        hvx::logDebug(kLog, "Found deviceID %@ using primary %@", deviceID.value_or("(null)"),
                      facts.accountDescription);
      }
    }
  }
  hvx::logDebug(kLog, "Splitting out local destinations - found device id %@", deviceID.value_or("(null)"));

  // Both IDs are required because a local entry carries both; the dereferences below rely on this
  // test.
  const bool reachable = facts.allowLocalDelivery && deviceID && btID;
  if (reachable && !facts.localDeliveryDisabled) {
    const bool isDefaultPaired = *deviceID == HVXDeviceDefaultPairedDeviceUniqueID;
    const bool hasSession = !facts.classForm && facts.sessionID.has_value();
    // A reachable device still needs one of three reasons to go local: it is the default paired
    // device, the service allows nearlo delivery, or the send has a session. The class form never
    // counts a session, so for it only the first two apply.
    if (isDefaultPaired || facts.allowNearloDelivery || hasSession) {
      // The key is the token destination, not the text the caller passed in. Two inputs that
      // resolve to the same token destination therefore share one entry, while the remote list
      // keeps duplicates.
      result.local[destination] = localEntry(*btID, *deviceID, facts.classForm ? std::nullopt : facts.sessionID);
      return TokenOutcome::Local;
    }
    QLLog(kLog,
          "Not considering %@ for local. DeviceID is %@  (btID: %@)  and we're not already scanning/advertising. "
          "Service allows nearlo? %@",
          QLTruncatedLoggingStringForString(destination), *deviceID, *btID, facts.allowNearloDelivery ? "YES" : "NO");
  }
  if (facts.localDeliveryDisabled) QLLog(kLog, "  Local HVX is disabled... not sending locally");
  return TokenOutcome::NotLocal;
}

}  // namespace

// Collects the record's identity URIs, lets HVXCopyCallerID choose one with the service's phone
// number preference, and joins it with the push token. Identities without a string URI are
// skipped.
std::optional<std::string> tokenDestinationForDeviceRecord(const hvx::ValueDictionary& record,
                                                           const std::string& serviceIdentifier) {
  std::vector<std::string> uris;
  const hvx::Value* identities = record.find(HVXDevicePropertyIdentities);
  if (const hvx::Value::Array* list = identities ? identities->arrayValue() : nullptr) {
    for (const hvx::Value& identity : *list) {
      const hvx::Value* uri = identity.find(HVXDevicePropertyIdentitiesURI);
      if (const std::string* text = uri ? uri->stringValue() : nullptr) uris.push_back(_stripVZIDPrefix(*text));
    }
  }
  const std::optional<std::string> callerID = HVXCopyCallerID(
      std::nullopt, uris, std::nullopt, false, HVXPrefersPhoneNumbersForServiceIdentifier(serviceIdentifier));
  const hvx::Value* token = record.find(HVXDevicePropertyPushToken);
  const hvx::Data* bytes = token ? token->dataValue() : nullptr;
  // Both halves are needed: without a chosen URI or token bytes there is no token destination, and
  // splitDestinations then drops the device.
  if (!callerID || !bytes) return std::nullopt;
  return HVXCopyIDForTokenWithURI(*bytes, _bestGuessURI(*callerID));
}

DestinationSplitResult splitDestinations(const std::vector<std::string>& destinations,
                                         const DestinationSplitFacts& facts) {
  const char* marker = formMarker(facts);
  DestinationSplitResult result;
  hvx::logDebug(kLog, "%@ splitting destinations %@", facts.accountDescription,
                static_cast<int64_t>(destinations.size()));
  for (const std::string& original : destinations) {
    hvx::logDebug(kLog, "Splitting out local destinations - looking up device for dest %@",
                  QLTruncatedLoggingStringForString(original));
    // Optional because resolving a device can fail. None here means that a record was found but
    // could not be turned into a token destination, which is different from finding no record.
    std::optional<std::string> destination = original;
    bool ownDevice = false;

    if (isDefaultPairedDeviceDestination(original)) {
      // With no record there is nothing to resolve, so the constant itself becomes the key, the
      // placeholder fills both IDs, and the token step is skipped. No session ID is added to this
      // entry.
      if (!facts.defaultPairedRecord) {
        const std::string placeholder(HVXDeviceDefaultPairedDeviceUniqueID);
        result.local[std::string(HVXDefaultPairedDevice)] = localEntry(placeholder, placeholder, std::nullopt);
        continue;
      }
      destination = tokenDestinationForDeviceRecord(*facts.defaultPairedRecord, facts.serviceIdentifier);
      ownDevice = true;
      QLLog(kLog, "Resolved destination %@ from default paired device constant device %@.",
            QLTruncatedLoggingStringForString(destination.value_or("(null)")),
            privateUniqueID(*facts.defaultPairedRecord).value_or("(null)"));
    } else if (std::optional<std::string> uniqueID = deviceDestinationUniqueID(original)) {
      hvx::logDebug(kLog, "%s Destination device uniqueID: %@", marker, *uniqueID);
      // When no record matches, destination keeps its original "device:" text. It then fails the
      // token prefix test and goes to the remote list unchanged.
      if (std::optional<hvx::ValueDictionary> record = recordForUniqueID(*uniqueID, facts, ownDevice)) {
        destination = tokenDestinationForDeviceRecord(*record, facts.serviceIdentifier);
        QLLog(kLog, "%s Resolved destination %@ from default paired device constant device %@.", marker,
              QLTruncatedLoggingStringForString(destination.value_or("(null)")), *uniqueID);
      } else {
        QLLog(kLog, "%s Didn't find matching device for uniqueID %@", marker, *uniqueID);
        ownDevice = false;
      }
    }

    // Covers token destinations given by the caller as well as those just made from a record.
    // Other forms, such as a plain URI, go straight on to the remote step.
    if (destination && hasTokenDestinationPrefix(*destination)) {
      const TokenOutcome outcome = splitTokenDestination(*destination, facts, ownDevice, result);
      if (outcome != TokenOutcome::NotLocal) continue;
    }

    hvx::logDebug(kLog, "Splitting out local destinations - no local device for URI %@, adding to remote",
                  QLTruncatedLoggingStringForString(destination.value_or("(null)")));
    // Two cases end here: a record that gave no token destination, and a default paired device
    // that failed the local gates. For example, the placeholder URI with local delivery disabled
    // comes back NotLocal with ownDevice true and is dropped.
    if (!destination || ownDevice) {
      QLWarn(kLog, "%s Dest became nil while trying to split destinations.", marker);
      continue;
    }
    result.remote.push_back(*destination);
  }
  QLLog(kLog, "%s Split out local destinations (%@) remote destinations (%@)", marker,
        static_cast<int64_t>(result.local.size()), static_cast<int64_t>(result.remote.size()));
  return result;
}

// Picks a URI for the token and joins the two. A URI in the text must belong to a dependent
// registration with that token; if it does not, the destination is dropped, with no fallback to
// the account's own URIs.
std::optional<std::string> resolveSelfTokenDestination(const std::string& destination, const SelfTokenFacts& facts) {
  std::optional<SelfTokenDestination> parsed = parseSelfTokenDestination(destination);
  if (!parsed) return destination;
  std::optional<std::string> uri;
  if (parsed->uri) {
    if (HVXDAccount::dependentRegistrationHasDependentRegistrationWithURIToken(facts.dependentRegistrations,
                                                                              parsed->uri, parsed->token)) {
      uri = parsed->uri;
    } else {
      QLLog(kLog, "Couldn't resolve %@ to a valid dependent registration.",
            QLTruncatedLoggingStringForString(destination));
    }
  } else if (facts.primaryRegistrationKSHandle) {
    uri = facts.primaryRegistrationKSHandle;
  } else if (!facts.primaryRegistrationURIs.empty()) {
    uri = facts.primaryRegistrationURIs.front();
  }
  std::optional<std::string> resolved;
  // An empty token is how parseSelfTokenDestination reports bad hex, so this test is what rejects
  // it.
  if (!parsed->token.empty() && uri && !uri->empty()) resolved = HVXCopyIDForTokenWithURI(parsed->token, *uri);
  if (!resolved) QLWarn(kLog, "Could not construct a destination for %@", QLTruncatedLoggingStringForString(destination));
  return resolved;
}

}  // namespace hvx::delivery
