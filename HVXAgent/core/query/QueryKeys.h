#pragma once

#include <string_view>

// The keys of the ID-status query endpoint's requests and replies (docs/formats.md, "ID-status
// query endpoint").
namespace hvx::core::query_keys {

inline constexpr std::string_view kServiceCacheRequest = "service-cache-request";
inline constexpr std::string_view kCachedIDStatusQuery = "cached-id-status-query";
inline constexpr std::string_view kIDStatusQuery = "id-status-query";
inline constexpr std::string_view kSetIDStatus = "set-id-status";

inline constexpr std::string_view kTransactionID = "transactionID";
inline constexpr std::string_view kService = "service";
inline constexpr std::string_view kDestinations = "destinations";
inline constexpr std::string_view kIsLumadeck = "is-lumadeck";
inline constexpr std::string_view kDestination = "destination";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kCache = "cache";

// The from-URI under which "set-id-status" stores a status.
inline constexpr std::string_view kSetStatusFromURI = "email:myself";
// The server-bag value (bag type 0) that keeps the home-screen application's queries local.
inline constexpr std::string_view kDisableLumadeckQueriesBagKey = "vc-disable-lumadeck-queries";

}  // namespace hvx::core::query_keys
