#pragma once

#include <cstddef>
#include <string_view>

// The keys of a local request to the credentials agent and of its reply (docs/formats.md,
// "Local credential requests"). Local clients and the agent both read them from here.

// ---- request ----
inline constexpr std::string_view kHVXRemoteCredentialLocalCommand = "command";
inline constexpr std::string_view kHVXRemoteCredentialLocalProfileID = "profileID";
inline constexpr std::string_view kHVXRemoteCredentialLocalUserName = "username";
inline constexpr std::string_view kHVXRemoteCredentialLocalService = "service";
inline constexpr std::string_view kHVXRemoteCredentialLocalBadPassword = "badPassword";
inline constexpr std::string_view kHVXRemoteCredentialLocalShowForgotPassword = "showForgotPassword";
inline constexpr std::string_view kHVXRemoteCredentialLocalShouldRememberPassword = "shouldRememberPassword";
inline constexpr std::string_view kHVXRemoteCredentialLocalIDs = "IDs";
inline constexpr std::string_view kHVXRemoteCredentialLocalLightQuery = "lightQuery";
inline constexpr std::string_view kHVXRemoteCredentialLocalAllowQuery = "allowQuery";
// The account-sync payload, archived: the binary property list of the message dictionary.
inline constexpr std::string_view kHVXRemoteCredentialLocalMessage = "message";
inline constexpr std::string_view kHVXRemoteCredentialLocalServiceTypes = "serviceTypes";

// ---- reply ----
inline constexpr std::string_view kHVXRemoteCredentialReplyRequestID = "requestID";
inline constexpr std::string_view kHVXRemoteCredentialReplyServiceIdentifier = "serviceIdentifier";
inline constexpr std::string_view kHVXRemoteCredentialReplyOutServiceID = "outServiceID";
inline constexpr std::string_view kHVXRemoteCredentialReplyOutSelfID = "outSelfID";
inline constexpr std::string_view kHVXRemoteCredentialReplyPasswordOrToken = "passwordOrToken";
inline constexpr std::string_view kHVXRemoteCredentialReplyWasCancelled = "wasCancelled";
inline constexpr std::string_view kHVXRemoteCredentialReplyWasSavedInKeychain = "wasSavedInKeychain";
inline constexpr std::string_view kHVXRemoteCredentialReplyForgotPasswordClicked = "forgotPasswordClicked";
inline constexpr std::string_view kHVXRemoteCredentialReplyQalmoAccountInfo = "qalmo-account-info";
inline constexpr std::string_view kHVXRemoteCredentialReplySuccess = "success";
inline constexpr std::string_view kHVXRemoteCredentialReplyIDStatusUpdates = "idStatusUpdates";
inline constexpr std::string_view kHVXRemoteCredentialReplyFromURI = "fromURI";
inline constexpr std::string_view kHVXRemoteCredentialReplyAccountMap = "accountMap";
// "profileID" and "username" are the request's keys.

// The largest archived account-sync payload a local request may carry.
inline constexpr size_t kHVXRemoteCredentialMaxArchivedMessage = size_t{1} << 20;
