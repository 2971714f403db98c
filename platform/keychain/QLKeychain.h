#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The foundation library's credential-store functions, over SharedCredentialStore. Each answers
// true on success; `status` (may be null) receives the KeychainStatus number: 0 success, -25300
// not found, -25308 protection class unavailable in the lock state, -34019 store upgrading,
// -26276 could not read or write (never "not found"), -50 bad parameter. An absent access group
// is the default group when writing and any group when reading or removing. Protection classes
// are the numbers 0 (class C, the default), 1 (class A) and 2 (class D). Any thread; each call is
// finished on disk when it returns.

// Reads the item into `data` (may be null); `data` is untouched on failure.
bool QLGetKeychainData(std::vector<uint8_t>* data, const std::string& service, const std::string& account,
                       const std::optional<std::string>& accessGroup, int32_t* status = nullptr);

// Adds or replaces the item in the default class (C). `flags` is reserved and must be 0.
bool QLSetKeychainData(const std::vector<uint8_t>& data, const std::string& service, const std::string& account,
                       const std::optional<std::string>& accessGroup, int flags = 0, int32_t* status = nullptr);

// Adds or replaces the item in the class numbered `protectionClass`; another number is -50.
bool QLSetKeychainDataWithProtection(const std::vector<uint8_t>& data, const std::string& service,
                                     const std::string& account, const std::optional<std::string>& accessGroup,
                                     int flags, int64_t protectionClass, int32_t* status = nullptr);

// Removes the item of the service and account in every access group; true also when none existed.
bool QLRemoveKeychainData(const std::string& service, const std::string& account, int32_t* status = nullptr);

// Removes every item of the service; true also when none existed.
bool QLDeleteItemsForService(const std::string& service, int32_t* status = nullptr);

// The access group that holds the auth tokens, apart from the generic items.
inline constexpr const char* kQLKeychainAuthTokenAccessGroup = "com.vexlo.hvx.auth-token";

// The token stored under the service and account; none when absent or unreadable (`status` tells
// which).
std::optional<std::string> QLGetKeychainAuthToken(const std::string& service, const std::string& account,
                                                  int32_t* status = nullptr);

// Stores the token (class C) under the service and account, replacing an earlier one.
bool QLSetKeychainAuthToken(const std::string& token, const std::string& service, const std::string& account,
                            int32_t* status = nullptr);

// Removes the token of the service and account; true also when none was stored.
bool QLRemoveKeychainAuthToken(const std::string& service, const std::string& account, int32_t* status = nullptr);

// The number of items the store holds, of every service; none when it cannot tell (`status`).
std::optional<int64_t> QLKeychainItemCount(int32_t* status = nullptr);
// The same, per service (the services that hold any).
std::optional<std::map<std::string, int64_t>> QLKeychainItemCountsByService(int32_t* status = nullptr);
