/*
 * Resynchronises the carrier preference domain; a failure is only logged, so callers are not told
 * of it.
 */
#include "platform/device/QLCarrierSettings.h"

#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"

void QLResetCachedCarrierSettings() {
  if (!QLSyncronizeDomainPreferences(kQLCarrierSettingsDomain)) {
    QLWarn("Carrier settings %@ cannot be read", std::string(kQLCarrierSettingsDomain));
  }
}
