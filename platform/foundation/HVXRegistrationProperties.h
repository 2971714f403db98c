#pragma once

#include <string_view>

// Keys of a device's client data: what a device registers about itself with the directory
// server ("client-data" of its registration) and what peers learn of it from a peer lookup.
// Values: docs/formats.md.

// Capability properties, each a boolean or an integer (non-zero: the device has it).
inline constexpr std::string_view HVXRegistrationPropertyShowPeerErrors = "show-peer-errors";
inline constexpr std::string_view HVXRegistrationPropertySupportsInlineAttachments = "supports-inline-attachments";
inline constexpr std::string_view HVXRegistrationPropertySupportsKeepReceipts = "supports-keep-receipts";
inline constexpr std::string_view HVXRegistrationPropertySupportsLocationSharing = "supports-location-sharing";
inline constexpr std::string_view HVXRegistrationPropertySupportsMediaV2 = "supports-media-v2";
inline constexpr std::string_view HVXRegistrationPropertySupportsStickersV1 = "supports-stickers-v1";
inline constexpr std::string_view HVXRegistrationPropertySupportsChatAppsV1 = "supports-chat-apps-v1";
inline constexpr std::string_view HVXRegistrationPropertySupportsBubbleEditingV1 = "supports-bubble-editing-v1";
inline constexpr std::string_view HVXRegistrationPropertySupportsAcknowledgementsV1 = "supports-acknowledgements-v1";
inline constexpr std::string_view HVXRegistrationPropertySupportsFullScreenMomentsV1 = "supports-fullscreen-moments-v1";
inline constexpr std::string_view HVXRegistrationPropertySupportsInvisibleInkV1 = "supports-invisible-ink-v1";
inline constexpr std::string_view HVXRegistrationPropertySupportsImpactEffectsV1 = "supports-impact-effects-v1";
inline constexpr std::string_view HVXRegistrationPropertyOptionallyReceiveTypingIndicator =
    "optionally-receive-typing-indicators";
inline constexpr std::string_view HVXRegistrationPropertyIsC2KEquipment = "is-c2k-equipment";

// The client-data key beside the public key: the version of the message-protection identity.
inline constexpr std::string_view HVXRegistrationPropertyPublicMessageIdentityVersion = "public-message-identity-version";

// The client-data key under which a device's public message-protection key travels (bytes).
// Any thread.
constexpr std::string_view HVXIdentityClientInfoNameString() { return "public-message-identity-key"; }
