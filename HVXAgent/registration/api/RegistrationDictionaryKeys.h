/*
 * Gives the key strings used in stored registration dictionaries one shared spelling. Being inline
 * constexpr views, the constants need no start-up code and share one definition among the sources
 * that include them. The text of a key is part of the stored format: a record written under one
 * spelling is not found under another, so renaming a constant is harmless while changing its
 * string is not. The log redaction in RegistrationLogRedaction.cpp repeats several of these
 * strings as its own literals, so both places must change together.
 */
#pragma once

#include <string_view>

// The keys of a registration record's dictionary form and of the registration blob.
namespace hvx::registration::keys {

inline constexpr std::string_view kPushToken = "push-token";
inline constexpr std::string_view kRegistrationDate = "registration-date";
inline constexpr std::string_view kNextRegistrationDate = "next-registration-date";
// The constant and its text differ: the stored key is "invitation-version", and that text must
// stay for existing records to be read.
inline constexpr std::string_view kApplicationVersion = "invitation-version";
inline constexpr std::string_view kHVXVersion = "hvx-version";
inline constexpr std::string_view kIdentityVersion = "identity-version";
inline constexpr std::string_view kCDMA = "cdma";
inline constexpr std::string_view kKeyPairSignature = "identity-rsa-pair-signature";
inline constexpr std::string_view kEnvironment = "environment";
inline constexpr std::string_view kMainID = "main-id";
inline constexpr std::string_view kProfileID = "profile-id";
inline constexpr std::string_view kDeviceName = "device-name";
inline constexpr std::string_view kRegionID = "region-id";
inline constexpr std::string_view kRegionBasePhoneNumber = "region-base-phone-number";
inline constexpr std::string_view kRegionServerContext = "region-server-context";
// Spelled "dependant" in the stored keys, while the server request is spelled "dependent";
// correcting the spelling here would hide values already stored.
inline constexpr std::string_view kDependantRegistrations = "dependant-registrations";
inline constexpr std::string_view kSelfHandle = "self-handle";
inline constexpr std::string_view kDependantRegistrationsTTL = "dependant-registrations-ttl";
inline constexpr std::string_view kDependantRegistrationResponseCode = "dependant-registrations-response-code";
inline constexpr std::string_view kDependantRegistrationAuthRetries = "dependant-registrations-auth-retries";
inline constexpr std::string_view kURIs = "uris";
inline constexpr std::string_view kHVXUserID = "hvx-user-id";
inline constexpr std::string_view kRegistrationCert = "hvx-registration-cert";
inline constexpr std::string_view kLegacyAuthenticationCert = "hvx-authentication-cert";
inline constexpr std::string_view kLegacyAuthToken = "auth-token";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kService = "service";
inline constexpr std::string_view kServiceIdentifier = "service-identifier";
inline constexpr std::string_view kLegacyBindings = "bindings";
inline constexpr std::string_view kLegacyCert = "cert";
// The log redaction matches this key before it looks inside, so the whole nested dictionary is
// truncated whatever names it holds.
inline constexpr std::string_view kMigratedV0Dictionary = "migrated-v0-dictionary";

// The blob.
inline constexpr std::string_view kBlobVersion = "version";
inline constexpr std::string_view kBlobData = "data";
inline constexpr std::string_view kBlobAuthCerts = "auth-certs";
inline constexpr std::string_view kBlobSMSSignatures = "sms-signatures";
inline constexpr std::string_view kSMSSignature = "phone-number-registration";
// Needs its own entry in the redaction list, because names are compared whole there and
// "phone-number-registration" does not cover longer names.
inline constexpr std::string_view kSMSSignatureMainID = "phone-number-registration-main-id";

// The version-0 dictionary.
inline constexpr std::string_view kV0PhoneNumber = "phone-number";
inline constexpr std::string_view kV0UserID = "user-id";

}  // namespace hvx::registration::keys
