#pragma once

#include <optional>
#include <string>

// Store a password or an account token of a user with the password manager and return once it
// has answered, under the registration service type of `service` (what the account's
// registration reads; the service as given when it has none). The user name is stored in
// lower case; an empty user name stores nothing. The
// wait is the password manager's blocking form, bounded by its wait (the helpers run on the
// main queue, which the manager's completion must never need). The outcome is logged
// ("Successfully updated ... : YES" or "NO"); a failed store does not stop the caller.
void HVXStoreAccountPassword(const std::optional<std::string>& password, const std::optional<std::string>& userName,
                             const std::optional<std::string>& profileID, const std::optional<std::string>& service);
void HVXStoreAccountAuthToken(const std::optional<std::string>& authToken, const std::optional<std::string>& userName,
                              const std::optional<std::string>& profileID, const std::optional<std::string>& selfHandle,
                              const std::optional<std::string>& service);
