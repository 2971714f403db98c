#pragma once

#include <cstdint>
#include <string_view>

// The keys of the account-sync message the two devices of a pair exchange (docs/formats.md,
// "Account sync with the paired device"). Both sides must use the same strings.
inline constexpr std::string_view HVXAccountSyncKeyCommand = "Command";
inline constexpr std::string_view HVXAccountSyncKeyService = "Service";
inline constexpr std::string_view HVXAccountSyncKeyAccountInfo = "AccountInfo";

// The values of HVXAccountSyncKeyCommand: the accounts of one service, and the preferred
// messaging account.
inline constexpr uint32_t HVXAccountSyncCommandAccounts = 1;
inline constexpr uint32_t HVXAccountSyncCommandPreferredAccount = 2;
