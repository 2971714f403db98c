/*
 * Gives code that fills these dictionaries and code that reads them one spelling for each key, so
 * a mistyped name fails to compile instead of silently missing an entry. The quoted text is what
 * ends up in a dictionary, so changing it breaks lookups in data written with the old text, while
 * renaming a constant affects source code only.
 */
#pragma once

#include <string_view>

// Keys of the call properties that the invitation session API hands the sending operations and
// of the nested conference and response dictionaries (property-list data under
// HVXVQPropertyConferenceData and HVXVQPropertyResponseData). Values: docs/formats.md,
// "Invitation messages".
inline constexpr std::string_view HVXVQProtocolVersion = "protocol-version";
inline constexpr std::string_view HVXVQPropertyConferenceData = "conference-data";
inline constexpr std::string_view HVXVQPropertyPeerMayRequireCTBreak = "peer-may-require-ct-break";
inline constexpr std::string_view HVXVQPropertyTargetAddress = "target-address";
inline constexpr std::string_view HVXVQPropertyCN = "cn";
inline constexpr std::string_view HVXVQPropertyResponseData = "response-data";
inline constexpr std::string_view HVXVQPropertyAudioOnly = "audio-only";
inline constexpr std::string_view HVXVQPropertyOngoingConferenceID = "ongoing-conference-id";
inline constexpr std::string_view HVXVQPropertyCallIsReinitiate = "call-is-reinitiate";
inline constexpr std::string_view HVXVQPropertyHasReinitiateCapability = "has-reinitiate-capability";
inline constexpr std::string_view HVXVQPropertyResponse = "response";
inline constexpr std::string_view HVXVQPropertySessionID = "session-id";
inline constexpr std::string_view HVXVQPropertyICEData = "ice-data";
inline constexpr std::string_view HVXVQPropertyNATType = "nat-type";
inline constexpr std::string_view HVXVQPropertyNATIP = "nat-ip";
inline constexpr std::string_view HVXVQPropertySKEData = "ske-data";
inline constexpr std::string_view HVXVQPropertyInviteesList = "invitees";
// The "peer-" keys are distinct from "ice-data", "nat-type" and "nat-ip", so one dictionary can
// hold both sets without one overwriting the other.
inline constexpr std::string_view HVXVQPropertyPeerICEData = "peer-ice-data";
inline constexpr std::string_view HVXVQPropertyPeerNATType = "peer-nat-type";
inline constexpr std::string_view HVXVQPropertyPeerNATIP = "peer-nat-ip";
