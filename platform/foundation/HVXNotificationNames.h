/*
 * Holds notification names as compile-time string constants, so a poster and an observer that use
 * the same constant agree on the text. There is no logic or state here; inline gives each constant
 * one definition across the files that include it. The system-wide names are dotted strings that
 * differ from their constants, while the others repeat the constant's own name.
 */
#pragma once

#include <string_view>

// Names of the foundation's notifications. Values: docs/formats.md.

// System-wide notify names (state files in run/).
inline constexpr std::string_view kHVXDaemonLaunchedDistNotification = "com.vexlo.halvixd.launched";
// Seen across processes as text, so programs built with different values would not hear one
// another.
inline constexpr std::string_view HVXRegistrationKeychainChangedNotification =
    "com.vexlo.hvx.registration-keychain-changed";

// In-process notifications: each name is its constant's name.
inline constexpr std::string_view HVXServerBagFinishedLoadingNotification = "HVXServerBagFinishedLoadingNotification";
inline constexpr std::string_view QLLocalObjectDidDisconnectNotification = "QLLocalObjectDidDisconnectNotification";
inline constexpr std::string_view QLRemoteObjectDidDisconnectNotification = "QLRemoteObjectDidDisconnectNotification";
inline constexpr std::string_view QLPreferredAccountForServiceChangedNotificationInternal =
    "QLPreferredAccountForServiceChangedNotificationInternal";
inline constexpr std::string_view QLMobileNetworkManagerAirplaneModeChangedNotification =
    "QLMobileNetworkManagerAirplaneModeChangedNotification";
inline constexpr std::string_view PXCTRegistrationStatusChangedNotification =
    "PXCTRegistrationStatusChangedNotification";

// Device-support changes.
inline constexpr std::string_view PelluxDeviceCapabilityChangedNotification =
    "PelluxDeviceCapabilityChangedNotification";
// Renaming a device constant means changing its string as well, or the two stop matching.
inline constexpr std::string_view PelluxDeviceRegistrationCapabilityChangedNotification =
    "PelluxDeviceRegistrationCapabilityChangedNotification";
inline constexpr std::string_view PelluxDeviceRestictionsChangedNotification =
    "PelluxDeviceRestictionsChangedNotification";
inline constexpr std::string_view PelluxDeviceRegistrationStateChangedNotification =
    "PelluxDeviceRegistrationStateChangedNotification";
// Insertion and removal have separate names, so code interested in both must observe both.
inline constexpr std::string_view PelluxDeviceSIMInsertedNotification = "PelluxDeviceSIMInsertedNotification";
inline constexpr std::string_view PelluxDeviceSIMRemovedNotification = "PelluxDeviceSIMRemovedNotification";
inline constexpr std::string_view PelluxDeviceTechnologyChangedNotification =
    "PelluxDeviceTechnologyChangedNotification";
