#pragma once

#include <string_view>

namespace hvx::accounts {

// Intervals of the registry, in seconds.
inline constexpr double kAccountCheckInterval = 604800.0;   // the repeating account check: 7 days
inline constexpr double kStartupCheckDelay = 15.0;          // the first check after creation
inline constexpr double kAfterMigrationCheckDelay = 10.0;   // the check after the data migration
inline constexpr double kFirstUnlockCheckDelay = 10.0;      // the check after the first unlock
inline constexpr double kDelayedSaveDelay = 5.0;            // quiet time before a save

// A test rig may shorten the quiet time before a save: "AccountSaveDelayScale" of "com.vexlo.hvx",
// a trusted override read at each save, multiplies it when it is a number above 0 and at most 1.
inline constexpr const char* kSaveDelayScaleDomain = "com.vexlo.hvx";
inline constexpr const char* kSaveDelayScaleKey = "AccountSaveDelayScale";

inline constexpr const char* kStateDumpTitle = "HVX-List";
inline constexpr const char* kPreExitFlushName = "HVXDAccountController.pendingSave";
inline constexpr std::string_view kDelayedSaveOperation = "_storeAccounts";

// The operating system's wait for a pending data migration, looked up by name (absent here).
inline constexpr std::string_view kDataMigrationLibrary = "DataMigration";
inline constexpr std::string_view kDataMigrationWaitSymbol = "DMWaitUntilMigrationFinished";

// Notifications the registry observes.
inline constexpr std::string_view kManagedPreferencesChangedNotification = "QLManagedPreferencesChangedNotification";
inline constexpr std::string_view kServicesRemovedNotification = "_kHVXDServiceControllerServicesRemovedNotification";
inline constexpr std::string_view kServicesChangedNotification = "_kHVXDServiceControllerServicesChangedNotification";
inline constexpr std::string_view kRemovedServicesKey = "RemovedServices";

}  // namespace hvx::accounts
