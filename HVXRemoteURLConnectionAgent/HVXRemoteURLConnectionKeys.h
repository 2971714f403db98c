#pragma once

#include <cstdint>
#include <string_view>

// The keys and values of the URL agents' messages between paired devices (docs/formats.md,
// "The URL agents' messages between paired devices"). Each value is the constant's name.

inline constexpr std::string_view HVXRemoteURLConnectionKeyCommand = "HVXRemoteURLConnectionKeyCommand";
inline constexpr std::string_view HVXRemoteURLConnectionKeyUniqueID = "HVXRemoteURLConnectionKeyUniqueID";
inline constexpr std::string_view HVXRemoteURLConnectionKeyRequest = "HVXRemoteURLConnectionKeyRequest";
inline constexpr std::string_view HVXRemoteURLConnectionKeyTryForceCellular = "HVXRemoteURLConnectionKeyTryForceCellular";
inline constexpr std::string_view HVXRemoteURLConnectionKeyRequireHVXHost = "HVXRemoteURLConnectionKeyRequireHVXHost";
inline constexpr std::string_view HVXRemoteURLConnectionKeyVersion = "HVXRemoteURLConnectionKeyVersion";
inline constexpr std::string_view HVXRemoteURLConnectionShouldUsePipelining = "HVXRemoteURLConnectionShouldUsePipelining";
inline constexpr std::string_view HVXRemoteURLConnectionConcurrentConnections =
    "HVXRemoteURLConnectionConcurrentConnections";
inline constexpr std::string_view HVXRemoteURLConnectionDisableKeepAlive = "HVXRemoteURLConnectionDisableKeepAlive";
inline constexpr std::string_view HVXRemoteURLConnectionKeepAliveWifi = "HVXRemoteURLConnectionKeepAliveWifi";
inline constexpr std::string_view HVXRemoteURLConnectionKeepAliveCell = "HVXRemoteURLConnectionKeepAliveCell";
inline constexpr std::string_view HVXRemoteURLConnectionKeyDataUsageBundleIdentifier =
    "HVXRemoteURLConnectionKeyDataUsageBundleIdentifier";
inline constexpr std::string_view HVXRemoteURLConnectionKeyHeaders = "HVXRemoteURLConnectionKeyHeaders";
inline constexpr std::string_view HVXRemoteURLConnectionKeyURL = "HVXRemoteURLConnectionKeyURL";
inline constexpr std::string_view HVXRemoteURLConnectionKeyHTTPVersion = "HVXRemoteURLConnectionKeyHTTPVersion";
inline constexpr std::string_view HVXRemoteURLConnectionKeyResponseStatusCode =
    "HVXRemoteURLConnectionKeyResponseStatusCode";
inline constexpr std::string_view HVXRemoteURLConnectionKeyResultData = "HVXRemoteURLConnectionKeyResultData";
inline constexpr std::string_view HVXRemoteURLConnectionKeyResponseError = "HVXRemoteURLConnectionKeyResponseError";

// The commands.
inline constexpr uint64_t kHVXRemoteURLConnectionCommandLoadRequest = 1;
inline constexpr uint64_t kHVXRemoteURLConnectionCommandLoadResponse = 2;
inline constexpr uint64_t kHVXRemoteURLConnectionCommandCancel = 3;

// The errors a loader sent to the paired device completes with: not sent (1), no response
// within kHVXRemoteURLConnectionResponseTimeoutSeconds of the send (2).
inline constexpr std::string_view HVXRemoteURLConnectionErrorDomain = "HVXRemoteURLConnectionErrorDomain";
inline constexpr int64_t kHVXRemoteURLConnectionErrorNotSent = 1;
inline constexpr int64_t kHVXRemoteURLConnectionErrorTimedOut = 2;
inline constexpr double kHVXRemoteURLConnectionResponseTimeoutSeconds = 20;

// The priority of every message; the HTTP version strings of a load response.
inline constexpr int64_t kHVXRemoteURLConnectionMessagePriority = 300;
inline constexpr std::string_view kHVXRemoteURLHTTPVersion1_1 = "HTTP/1.1";
