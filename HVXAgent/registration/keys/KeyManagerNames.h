#pragma once

// Names the key manager stores and posts under. Values: docs/formats.md, "Registration keys".
namespace hvx::registration::keys {

// Credential-store item names (accounts under HVXKeychainServiceName, no identifier).
inline constexpr const char* kRegisteredIdentityItem = "message-protection-key";
inline constexpr const char* kUnregisteredIdentityItem = "unregistered-message-protection-key";
inline constexpr const char* kRegisteredPublicDataItem = "message-protection-public-data-registered";
inline constexpr const char* kClassAIdentityItem = "message-protection-class-a-key";
inline constexpr const char* kClassCIdentityItem = "message-protection-class-c-key";
inline constexpr const char* kClassDIdentityItem = "message-protection-class-d-key";
inline constexpr const char* kRegistrationKeyPairItem = "registration-key-pair";

// Application preferences of the daemon's domain.
inline constexpr const char* kRegeneratedIdentityKey = "RegeneratedIdentity";
inline constexpr const char* kRegenerationDateKey = "RegenerationDate";
inline constexpr const char* kForceRefreshIdentityKey = "ForceRefreshIdentityWithServer";
inline constexpr const char* kForcedRegenerationBuildDoneKey = "ForcedIdentityRegenerationBuildDone";
inline constexpr const char* kRegenerateRegistrationIdentityKey = "RegenerateRegistrationIdentity";
// The SHA-256 of kCheckedKeyPairDigestPrefix and the stored registration key pair's bytes that
// passed the full check (data).
inline constexpr const char* kCheckedKeyPairDigestKey = "RegistrationKeyPairCheckedDigest";
inline constexpr const char* kCheckedKeyPairDigestPrefix = "checked registration key pair";

// Timer names.
inline constexpr const char* kPurgeTimerName = "com.vexlo.halvix.key-manager";
inline constexpr const char* kRegenerateIdentityTimerName = "com.vexlo.halvixd.regenerateIdentity";
inline constexpr const char* kOldIdentityCleanupTimerName = "com.vexlo.halvixd.oldIdentityCleanup";

// The two build-version prefixes of internal builds that rotate the identity once.
inline constexpr const char* kForcedRegenerationBuildPrefixes[] = {"HVXKR1", "HVXKR2"};

}  // namespace hvx::registration::keys

// Notifications the key manager posts on the main thread, with no object (the others are in
// the api header).
inline constexpr const char* HVXVexloRegistrationKeyManagerSavedGeneratedClassKeys =
    "__kHVXVexloRegistrationKeyManagerSavedGeneratedClassKeys";
