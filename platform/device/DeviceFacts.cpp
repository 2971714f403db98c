/*
 * Builds snapshots of the device's facts from built-in defaults and the entries of a property
 * list. Two tables tie each flag and text to its file key and its default, so the defaults, the
 * file reading and the key lookup work from the same rows. Reading a file starts from a full set
 * of defaults and overwrites one fact at a time, so an unusable entry costs only that fact. The
 * device type, the link qualities and the emergency numbers have no table and are handled singly.
 */
#include "platform/device/DeviceFacts.h"

#include <unistd.h>

#include <climits>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace platform {
namespace {

// A row's position matters as well as its content: keyOf indexes the table by the enum value,
// while the loops go by the row's own flag.
struct FlagEntry {
  DeviceFlag flag;
  std::string_view key;
  bool builtIn;
};

// In enum order; the built-in column describes a Linux host without SIM or telephony.
constexpr FlagEntry kFlags[] = {
    {DeviceFlag::registrationSupported, "registrationSupported", true},
    {DeviceFlag::supportsSMSIdentification, "supportsSMSIdentification", false},
    {DeviceFlag::supportsVexloIDIdentification, "supportsVexloIDIdentification", true},
    {DeviceFlag::supportsSMS, "supportsSMS", false},
    {DeviceFlag::supportsMMS, "supportsMMS", false},
    {DeviceFlag::supportsVexloPay, "supportsVexloPay", false},
    {DeviceFlag::supportsHandoff, "supportsHandoff", true},
    {DeviceFlag::supportsTethering, "supportsTethering", false},
    {DeviceFlag::supportsRegistrationControl, "supportsRegistrationControl", false},
    {DeviceFlag::isTelephonyDevice, "isTelephonyDevice", false},
    {DeviceFlag::isC2KEquipment, "isC2KEquipment", false},
    {DeviceFlag::SIMInserted, "SIMInserted", false},
    {DeviceFlag::isInMultiUserMode, "isInMultiUserMode", false},
    {DeviceFlag::isInternalInstall, "isInternalInstall", false},
    {DeviceFlag::wantsForcedCelluarQueries, "wantsForcedCelluarQueries", false},
    {DeviceFlag::pelluxSupported, "pelluxSupported", true},
    {DeviceFlag::pelluxBlocked, "pelluxBlocked", false},
    {DeviceFlag::callingSupported, "callingSupported", true},
    {DeviceFlag::callingBlocked, "callingBlocked", false},
    {DeviceFlag::qalmoSupported, "qalmoSupported", true},
    {DeviceFlag::qalmoBlocked, "qalmoBlocked", false},
    {DeviceFlag::halvixSupported, "halvixSupported", true},
    {DeviceFlag::requiresSIMInserted, "requiresSIMInserted", false},
    {DeviceFlag::inValidSIMState, "inValidSIMState", false},
    {DeviceFlag::isSIMLocked, "isSIMLocked", false},
    {DeviceFlag::showSIMUnlock, "showSIMUnlock", false},
    {DeviceFlag::isAirplaneModeEnabled, "isAirplaneModeEnabled", false},
    {DeviceFlag::isWiFiUsable, "isWiFiUsable", true},
    {DeviceFlag::isWiFiEnabled, "isWiFiEnabled", true},
    {DeviceFlag::registrationStateCanRegister, "registrationStateCanRegister", true},
    {DeviceFlag::pelluxNonWiFiEntitled, "pelluxNonWiFiEntitled", false},
    {DeviceFlag::allowAnyNetwork, "allowAnyNetwork", false},
};
// This checks the count, not the order, so a new row has to be put at its enum position by hand;
// keyOf(DeviceFlag::SIMInserted), for one, reads row 11. The count comes from allowAnyNetwork
// being the last flag, so appending a flag after it means changing kFlagCount as well.
static_assert(std::size(kFlags) == DeviceFacts::kFlagCount);

struct TextEntry {
  DeviceText text;
  std::string_view key;
  const char* builtIn;  // null: absent by default (the device name is the host's)
  bool required;        // always present: an empty text in the file keeps the default
};

// Rows follow the order of DeviceText, for keyOf's sake, as in the flag table.
constexpr TextEntry kTexts[] = {
    {DeviceText::deviceName, "deviceName", nullptr, true},
    {DeviceText::model, "model", "Linux", true},
    {DeviceText::productName, "productName", "Linux", true},
    {DeviceText::productVersion, "productVersion", "1.0", true},
    {DeviceText::productBuildVersion, "productBuildVersion", "1A100", true},
    {DeviceText::telephoneNumber, "telephoneNumber", nullptr, false},
    {DeviceText::deviceColor, "deviceColor", nullptr, false},
    {DeviceText::enclosureColor, "enclosureColor", nullptr, false},
    {DeviceText::radioTechnology, "radioTechnology", nullptr, false},
};
// The count is taken from radioTechnology, which therefore has to stay the last text.
static_assert(std::size(kTexts) == DeviceFacts::kTextCount);

constexpr int64_t kBuiltInDeviceType = 3;
constexpr int64_t kBuiltInWiFiLinkQuality = 2;
constexpr int64_t kBuiltInCellularLinkQuality = 0;
constexpr std::string_view kBuiltInEmergencyNumbers[] = {"112", "911", "999", "000", "110", "118", "119", "08"};

// An emergency number is a short run of digits.
bool isEmergencyNumberEntry(const std::string& text) {
  // The length runs from 1 to 15. "112" passes, while "+112" fails at its first character and "11
  // 2" at the space.
  if (text.empty() || text.size() > 15) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string hostName() {
  // The buffer is zeroed and its last byte is held back from gethostname, so the name stays
  // terminated even when the call cuts it short without adding a null.
  char name[HOST_NAME_MAX + 1] = {};
  // A failed call and an empty name share one fallback, so the required device name is never
  // empty.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Linux";
  return name;
}

}  // namespace

DeviceFacts DeviceFacts::builtIn() {
  DeviceFacts facts;
  for (const FlagEntry& entry : kFlags) facts.flags_[static_cast<size_t>(entry.flag)] = entry.builtIn;
  for (const TextEntry& entry : kTexts) {
    // A null default cannot be assigned to a string, so such a slot stays absent.
    if (entry.builtIn) facts.texts_[static_cast<size_t>(entry.text)] = entry.builtIn;
  }
  // Set after the loop because the host name is known only at run time and its table row holds
  // null.
  facts.texts_[static_cast<size_t>(DeviceText::deviceName)] = hostName();
  facts.deviceType_ = kBuiltInDeviceType;
  facts.wiFiLinkQuality_ = kBuiltInWiFiLinkQuality;
  facts.cellularLinkQuality_ = kBuiltInCellularLinkQuality;
  facts.emergencyNumbers_.assign(std::begin(kBuiltInEmergencyNumbers), std::end(kBuiltInEmergencyNumbers));
  return facts;
}

DeviceFacts DeviceFacts::fromFile(const hvx::ValueDictionary& file, std::vector<std::string>* problems) {
  // Starting from the defaults lets the steps below simply skip a missing or unusable entry.
  DeviceFacts facts = builtIn();
  // Reports only; the caller's branch has already left the fact alone. Without a problems list the
  // entry is dropped silently.
  auto wrongKind = [&](std::string_view key, const hvx::Value& value, const char* wanted) {
    if (problems) {
      problems->push_back(std::string(key) + " is " + hvx::Value::kindName(value.kind()) + ", not " + wanted);
    }
  };
  // Walking the table instead of the file is what makes unknown keys harmless: they are never
  // looked up. The loop has to finish before the Wi-Fi rule below, because isWiFiUsable comes
  // before isWiFiEnabled. A file that only sets isWiFiEnabled to false still ends with
  // isWiFiUsable false, although its default is true.
  for (const FlagEntry& entry : kFlags) {
    const hvx::Value* value = file.find(entry.key);
    if (!value) continue;
    if (std::optional<bool> flag = value->boolValue()) {
      facts.flags_[static_cast<size_t>(entry.flag)] = *flag;
    } else {
      wrongKind(entry.key, *value, "a boolean");
    }
  }
  // One picture of Wi-Fi: switched off, it cannot be usable.
  if (!facts.flag(DeviceFlag::isWiFiEnabled)) facts.flags_[static_cast<size_t>(DeviceFlag::isWiFiUsable)] = false;
  for (const TextEntry& entry : kTexts) {
    const hvx::Value* value = file.find(entry.key);
    if (!value) continue;
    if (const std::string* text = value->stringValue()) {
      // An empty text leaves an optional fact absent; a required one keeps its default.
      std::optional<std::string>& slot = facts.texts_[static_cast<size_t>(entry.text)];
      if (!text->empty()) {
        slot = *text;
      } else if (!entry.required) {
        // No optional row has a default at present, so the slot is already absent here; the reset
        // keeps the rule should a row gain one.
        slot.reset();
      }
    } else {
      wrongKind(entry.key, *value, "a string");
    }
  }
  if (const hvx::Value* value = file.find(kDeviceTypeKey)) {
    // No range applies here: any integer is taken, zero and negative ones included.
    if (std::optional<int64_t> type = value->int64Value()) {
      facts.deviceType_ = *type;
    } else {
      wrongKind(kDeviceTypeKey, *value, "an integer");
    }
  }
  // A link quality is never negative: 0 already means the link cannot be used.
  for (auto [key, slot] : {std::pair{kWiFiLinkQualityKey, &facts.wiFiLinkQuality_},
                           std::pair{kCellularLinkQualityKey, &facts.cellularLinkQuality_}}) {
    const hvx::Value* value = file.find(key);
    if (!value) continue;
    // Kept as an optional so the report can tell two cases apart: -1 is named by its number, a
    // string by its kind. Either way the default stays.
    std::optional<int64_t> quality = value->int64Value();
    if (quality && *quality >= 0) {
      *slot = *quality;
    } else if (problems) {
      problems->push_back(std::string(key) + " is " +
                          (quality ? std::to_string(*quality) : std::string(hvx::Value::kindName(value->kind()))) +
                          ", not an integer of 0 or more");
    }
  }
  // The whole list or nothing: a list with one unusable entry keeps the built-in numbers.
  if (const hvx::Value* value = file.find(kEmergencyNumbersKey)) {
    const hvx::Value::Array* list = value->arrayValue();
    std::vector<std::string> numbers;
    // Testing this first in the loop condition keeps a null list from being dereferenced and stops
    // the loop at the first bad entry.
    bool usable = list != nullptr;
    for (size_t i = 0; usable && i < list->size(); ++i) {
      const std::string* number = (*list)[i].stringValue();
      usable = number && isEmergencyNumberEntry(*number);
      if (usable) numbers.push_back(*number);
    }
    if (usable) {
      // An empty array counts as usable and leaves no numbers at all, whereas "112" followed by
      // "9-1-1" fails at the second entry and changes nothing.
      facts.emergencyNumbers_ = std::move(numbers);
    } else if (problems) {
      problems->push_back(std::string(kEmergencyNumbersKey) + " is not an array of digit strings");
    }
  }
  return facts;
}

// The views point into string literals, so they stay valid for the whole run.
std::string_view DeviceFacts::keyOf(DeviceFlag which) { return kFlags[static_cast<size_t>(which)].key; }
std::string_view DeviceFacts::keyOf(DeviceText which) { return kTexts[static_cast<size_t>(which)].key; }

}  // namespace platform
