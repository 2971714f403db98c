#pragma once

#include <string_view>

// Keys of the per-service account preferences ("com.vexlo.hvx.service.<identifier>") and of the
// account-info dictionary stored there for each account. Values: docs/formats.md.

// Service domain: unique ID -> account info, and the list of enabled unique IDs.
inline constexpr std::string_view kHVXServiceDefaultsAccounts = "Accounts";
inline constexpr std::string_view kHVXServiceDefaultsEnabledAccounts = "EnabledAccounts";

// Account info.
inline constexpr std::string_view kHVXServiceDefaultsAccountTypeKey = "AccountType";
inline constexpr std::string_view kHVXServiceDefaultsUniqueIDKey = "UniqueID";
inline constexpr std::string_view kHVXServiceDefaultsServiceNameKey = "ServiceName";
inline constexpr std::string_view kHVXServiceDefaultsPushTopicKey = "PushTopic";
inline constexpr std::string_view kHVXServiceDefaultsLoginAsKey = "LoginAs";
inline constexpr std::string_view kHVXServiceDefaultsDisplayNameKey = "DisplayName";
inline constexpr std::string_view kHVXServiceDefaultsUserDisabled = "UserDisabled";
inline constexpr std::string_view kHVXServiceDefaultsHasEverRegistered = "HasEverRegistered";
inline constexpr std::string_view kHVXServiceDefaultsAuthorizationIDKey = "AuthorizationID";
inline constexpr std::string_view kHVXServiceDefaultsPrimaryAccountKey = "PrimaryAccount";
inline constexpr std::string_view kHVXServiceDefaultsPrimaryServiceNameKey = "PrimaryServiceName";
inline constexpr std::string_view kHVXServiceDefaultsSelfHandleKey = "SelfHandle";
inline constexpr std::string_view kHVXServiceDefaultsServerHostKey = "ServerHost";
inline constexpr std::string_view kHVXServiceDefaultsServerPortKey = "ServerPort";
inline constexpr std::string_view kHVXServiceDefaultsVettedAliasesKey = "VettedAliases";

// Aliases: a list of dictionaries, each an alias with its validation state.
inline constexpr std::string_view kHVXServiceDefaultsAliasesKey = "Aliases";
inline constexpr std::string_view kHVXServiceDefaultsAliasKey = "Alias";
inline constexpr std::string_view kHVXServiceDefaultsAliasStatusKey = "AliasStatus";
inline constexpr std::string_view kHVXServiceDefaultsAliasValidationErrorCodeKey = "AliasValidationErrorCode";
inline constexpr std::string_view kHVXServiceDefaultsAliasValidationAlertInfoKey = "AliasValidationAlertInfo";

// Profile: a dictionary of the account's profile.
inline constexpr std::string_view kHVXServiceDefaultsProfileKey = "Profile";
inline constexpr std::string_view kHVXServiceDefaultsProfileBaseNumberKey = "BaseNumber";
inline constexpr std::string_view kHVXServiceDefaultsProfileRegionIDKey = "RegionID";
inline constexpr std::string_view kHVXServiceDefaultsProfileServerContextKey = "ServerContext";
inline constexpr std::string_view kHVXServiceDefaultsProfileValdationStatusKey = "ValidationStatus";
inline constexpr std::string_view kHVXServiceDefaultsProfileValdationErrorCodeKey = "ValidationErrorCode";

// Registration info: a dictionary of the account registration status and its error.
inline constexpr std::string_view kHVXServiceDefaultsRegistrationInfoKey = "RegistrationInfo";
inline constexpr std::string_view kHVXServiceDefaultsRegistrationInfoStatusKey = "Status";
inline constexpr std::string_view kHVXServiceDefaultsRegistrationInfoErrorCodeKey = "ErrorCode";
inline constexpr std::string_view kHVXServiceDefaultsRegistrationInfoInternalErrorCodeKey = "InternalErrorCode";
inline constexpr std::string_view kHVXServiceDefaultsRegistrationInfoAlertInfoKey = "AlertInfo";

// Placeholder handles. The sentinel alias is a lower-case ID without a prefix, so the ID
// normalisation of VZIDs.h leaves it as it is; the self-alias is a URI that stands for the
// sender's own handle in destination and from-URI lists.
inline constexpr std::string_view kHVXServiceDefaultsSentinelAlias = "__hvx_sentinel_alias__";
inline constexpr std::string_view kHVXServiceDefaultsSentinelSelfAlias = "mailto:__hvx_sentinel_self_alias__";
