/*
 * Turns a compiled-in table of service descriptions into property dictionaries, either for one
 * identifier or for the whole set in table order. Both entry points build their results through
 * definitionOf, so a service looks the same however it was asked for. The table is constant and
 * each call builds new dictionaries from it. An optional field marks absence with an empty string
 * or zero, and its key is then left out of the dictionary.
 */
#include "platform/services/BuiltInServiceDictionaries.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/foundation/HVXPortNames.h"
#include "platform/foundation/HVXServiceProperties.h"

namespace hvx {
namespace {

// One row of the table, holding views and a flag list rather than owned strings. The arrays behind
// the flag lists live as long as kBuiltInServices because its rows are initialised in place.
// Copying a row does not copy the flags themselves, so a copy must not outlive the table.
struct BuiltInService {
  std::string_view identifier;  // also the push topic and the service name
  std::string_view displayName;
  std::string_view legacyIdentifier;  // empty: none
  // Zero means that the key is left out, so a row cannot state an explicit type of 0.
  uint64_t adHocServiceType;
  std::initializer_list<std::string_view> flags;  // properties set to true
  std::string_view dataProtectionClass;           // empty: none (class C)
  // The default lets a row end after dataProtectionClass; only the credentials row goes on to name
  // a port.
  std::string_view launchService = {};            // empty: none
};

// Every service the daemon names itself. Keep docs/formats.md in step with this table.
const BuiltInService kBuiltInServices[] = {
    {"com.vexlo.torvik", "Qalmo", "Qalmo", 0,
     {HVXServicePropertyWantsPhoneNumberAccount, HVXServicePropertyNimbroService,
      HVXServicePropertyAutoConfigureVettedAddresses, HVXServicePropertySyncAccounts,
      HVXServicePropertyAllowLocalDelivery, HVXServicePropertyAllowFluxarDelivery,
      HVXServicePropertyAllowCloudDelivery},
     ""},
    {"com.vexlo.qvt", "Pellux", "Pellux", 0,
     {HVXServicePropertyWantsPhoneNumberAccount, HVXServicePropertyNimbroService,
      HVXServicePropertyAutoConfigureVettedAddresses, HVXServicePropertySyncAccounts,
      HVXServicePropertyAllowFluxarDelivery},
     ""},
    {"com.vexlo.private.kq", "Calling", "", 0,
     {HVXServicePropertyNimbroService, HVXServicePropertyAutoConfigureVettedAddresses,
      HVXServicePropertyAllowFluxarDelivery},
     ""},
    {"com.vexlo.private.ferrix.multiplex1", "Multiplex", "", 0,
     {HVXServicePropertyNimbroService, HVXServicePropertyAutoConfigureKSID, HVXServicePropertyAllowFluxarDelivery},
     ""},
    {"com.vexlo.private.ferrix.nimbropairing", "Nimbro Pairing", "", 0,
     {HVXServicePropertyNimbroService, HVXServicePropertyAutoConfigureKSID, HVXServicePropertyAllowCloudDelivery},
     ""},
    {"com.vexlo.private.ferrix.screensharing", "Screen Sharing", "", 0,
     {HVXServicePropertyNimbroService, HVXServicePropertyAutoConfigureKSID},
     ""},
    {"com.vexlo.private.ferrix.tamrix", "Tamrix", "", 0,
     {HVXServicePropertyNimbroService, HVXServicePropertyAutoConfigureKSID},
     ""},
    {"com.vexlo.private.ferrix.stridemates.nimbro", "Stridemates", "", 0,
     {HVXServicePropertyNimbroService, HVXServicePropertyAutoConfigureKSID},
     ""},
    {"com.vexlo.private.ferrix.stridemates.qalmo", "Stridemates Messages", "", 0, {}, ""},
    {"com.vexlo.private.ferrix.sms", "Text Relay", "", 0, {HVXServicePropertyAllowFluxarDelivery}, ""},
    {"com.vexlo.private.ferrix.trafora", "Trafora", "", 0,
     {HVXServicePropertyAllowFluxarDelivery, HVXServicePropertyHoldMessagesUntilClassCUnlock},
     ""},
    {"com.vexlo.private.ferrix.glimmerkey", "Glimmerkey", "", 2, {HVXServicePropertyAllowFluxarDelivery}, ""},
    {"com.vexlo.private.ferrix.accountssync", "Account Sync", "", 2, {HVXServicePropertyAllowFluxarDelivery}, ""},
    {"com.vexlo.private.ferrix.health.sync.classc", "Health Sync", "", 2,
     {HVXServicePropertyAllowFluxarDelivery},
     "C"},
    {"com.vexlo.private.ferrix.velith", "Velith", "", 2, {HVXServicePropertyAllowFluxarDelivery}, ""},
    // The credentials agents of two paired devices: a Local account while paired, carried only
    // to the paired device; the daemon's client wake starts the agent on its port.
    {"com.vexlo.private.ferrix.hvxcredentials", "Remote Credentials", "", 0,
     {HVXServicePropertyAllowLocalDelivery, HVXServicePropertyAllowFluxarDelivery},
     "",
     kHVXRemoteCredentialDaemonAuthGrantPortName},
};

// Sets the four identity entries first, then the optional ones, then the flags. For example, the
// Health Sync row sets seven entries: identifier, push topic, service name, display name, ad hoc
// type 2, protection class "C" and one flag. Its empty legacy identifier and launch service add
// nothing.
ValueDictionary definitionOf(const BuiltInService& service) {
  ValueDictionary definition;
  definition.set(std::string(HVXServicePropertyIdentifier), Value(service.identifier));
  definition.set(std::string(HVXServicePropertyPushTopic), Value(service.identifier));
  definition.set(std::string(HVXServicePropertyServiceName), Value(service.identifier));
  definition.set(std::string(HVXServicePropertyDisplayName), Value(service.displayName));
  if (!service.legacyIdentifier.empty()) {
    definition.set(std::string(HVXServicePropertyLegacyIdentifier), Value(service.legacyIdentifier));
  }
  if (service.adHocServiceType != 0) {
    definition.set(std::string(HVXServicePropertyAdHocServiceType), Value(service.adHocServiceType));
  }
  if (!service.dataProtectionClass.empty()) {
    definition.set(std::string(HVXServicePropertyDataProtectionClass), Value(service.dataProtectionClass));
  }
  if (!service.launchService.empty()) {
    definition.set(std::string(HVXServicePropertyLaunchMachServiceNotification), Value(service.launchService));
  }
  // A flag the row does not list stays absent rather than being set to false, so a reader has to
  // treat a missing key as off.
  for (std::string_view flag : service.flags) definition.set(std::string(flag), Value(true));
  return definition;
}

}  // namespace

// Scans the rows in order and compares whole identifiers byte for byte, so another letter case or
// a mere prefix finds nothing. If two rows shared an identifier, this would give the first while
// builtInServiceDictionaries would return both.
std::optional<ValueDictionary> builtInServiceDictionary(std::string_view identifier) {
  for (const BuiltInService& service : kBuiltInServices) {
    if (service.identifier == identifier) return definitionOf(service);
  }
  return std::nullopt;
}

std::vector<ValueDictionary> builtInServiceDictionaries() {
  std::vector<ValueDictionary> definitions;
  for (const BuiltInService& service : kBuiltInServices) definitions.push_back(definitionOf(service));
  return definitions;
}

}  // namespace hvx
