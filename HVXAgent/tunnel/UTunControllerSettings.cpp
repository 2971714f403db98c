/*
 * Turns the values of a preference domain into one settings struct and formats that struct as a
 * log line. Reading starts from the previous settings, overwrites what the install type allows and
 * returns a new value, so no state is shared between calls. Malformed values count as missing
 * ones.
 */
#include "HVXAgent/tunnel/UTunControllerSettings.h"

#include <algorithm>

namespace hvx::tunnel {
namespace {

bool boolOf(const hvx::ValueDictionary& domain, std::string_view key, bool fallback) {
  const hvx::Value* value = domain.find(key);
  if (!value) return fallback;
  return value->boolValue().value_or(fallback);
}

const char* yesNo(bool flag) { return flag ? "YES" : "NO"; }

}  // namespace

UTunControllerSettings readUTunControllerSettings(const hvx::ValueDictionary& domain,
                                                  const UTunControllerSettings& previous, bool internalInstall) {
  UTunControllerSettings settings = previous;
  settings.logPackets = boolOf(domain, "utunLogPackets", false);
  settings.vifUseChannel = !boolOf(domain, "DisableCordrelChannelForUtun", false);
  if (!internalInstall) {
    // Both values are forced, not kept from the previous settings, so an earlier read cannot leave
    // encryption off here.
    settings.encryptionEnabled = true;
    settings.controlChannelEncryptionDisabled = false;
    return settings;
  }
  const bool encrypt = boolOf(domain, "utunEncrypt", true);
  // The older-style pair of keys has an order: utunEncrypt only supplies the default. With
  // utunEncrypt NO alone encryption is off; with DisableUTunDataChannelEncryption also present as
  // NO it is on.
  settings.encryptionEnabled = !boolOf(domain, "DisableUTunDataChannelEncryption", !encrypt);
  settings.controlChannelEncryptionDisabled = boolOf(domain, "DisableUTunControlChannelEncryption", false);
  settings.vifShouldReadMultiple = boolOf(domain, "utunReadMultiple", false);
  uint64_t maxPackets = 0;
  if (const hvx::Value* value = domain.find("utunReadMultipleMaxPackets")) {
    if (std::optional<uint64_t> number = value->uint64Value()) maxPackets = *number;
  }
  // Zero, missing and non-numeric values give 16, while 100 gives 64. The minimum is taken in 64
  // bits before the cast, so a huge number cannot wrap to a small one.
  settings.vifMaxPendingPackets =
      maxPackets == 0 ? kUTunDefaultMaxPendingPackets
                      : static_cast<uint32_t>(std::min<uint64_t>(maxPackets, kUTunMaxPendingPacketsLimit));
  // Only the presence of both keys counts; their values are not looked at.
  settings.hasFixedDestination = domain.contains("FixedInterface") && domain.contains("FixedInterfaceDestination");
  return settings;
}

std::string utunSettingsSummaryLine(const UTunControllerSettings& settings, bool internalInstall) {
  return std::string("UTun settings: internalInstall ") + yesNo(internalInstall) + " logPackets " +
         yesNo(settings.logPackets) + " encryptionEnabled " + yesNo(settings.encryptionEnabled) +
         " controlChannelEncryptionDisabled " + yesNo(settings.controlChannelEncryptionDisabled) + " readMultiple " +
         yesNo(settings.vifShouldReadMultiple) + " maxPendingPackets " +
         std::to_string(settings.vifMaxPendingPackets) + " useChannel " + yesNo(settings.vifUseChannel) +
         " fixedDestination " + yesNo(settings.hasFixedDestination);
}

}  // namespace hvx::tunnel
