#pragma once

#include <optional>
#include <string>
#include <string_view>

// Registration service types. A type is a string: the three product types have short names of
// their own ("Qalmo", "Pellux", "Calling"); every generic ("ferrix") type is the lower-cased
// identifier of its service, under "com.vexlo.private.ferrix.". A type's name is the type
// itself, so a record stores its type under that name and reads it back unchanged. The
// mapping is written down in docs/formats.md. All functions are pure and run on any thread.

inline constexpr std::string_view HVXRegistrationServiceTypeQalmo = "Qalmo";
inline constexpr std::string_view HVXRegistrationServiceTypePellux = "Pellux";
inline constexpr std::string_view HVXRegistrationServiceTypeCalling = "Calling";
inline constexpr std::string_view HVXRegistrationServiceTypeMultiplex1 = "com.vexlo.private.ferrix.multiplex1";
inline constexpr std::string_view HVXRegistrationServiceTypeCloudMessaging = "com.vexlo.private.ferrix.nimbropairing";
inline constexpr std::string_view HVXRegistrationServiceTypeScreenSharing = "com.vexlo.private.ferrix.screensharing";

// The name under which a type is stored: the canonical type itself. Accepts whatever
// HVXRegistrationServiceTypeForString accepts; none for a string that names no type.
std::optional<std::string> StringForHVXRegistrationServiceType(std::string_view serviceType);

// The type a stored name, a type, or a service identifier stands for, ignoring ASCII case:
// "Qalmo" or "com.vexlo.torvik" give HVXRegistrationServiceTypeQalmo, "Pellux" or
// "com.vexlo.qvt" HVXRegistrationServiceTypePellux, "Calling" or "com.vexlo.private.kq"
// HVXRegistrationServiceTypeCalling; an identifier under "com.vexlo.private.ferrix." made of
// letters, digits, ".", "-" and "_" gives itself in lower case. Anything else: none.
std::optional<std::string> HVXRegistrationServiceTypeForString(std::string_view text);

// The identifier of the service a type belongs to: "com.vexlo.torvik", "com.vexlo.qvt" and
// "com.vexlo.private.kq" for the three product types, the identifier itself for a generic
// type; none for a string that names no type.
std::optional<std::string> HVXRegistrationServiceIdentifierFromServiceType(std::string_view serviceType);

// Family tests. Each accepts whatever HVXRegistrationServiceTypeForString accepts (a type, its
// name or its service identifier) and is false for a string that names no type.
bool HVXIsQalmoRegistrationServiceType(std::string_view serviceType);
bool HVXIsPelluxRegistrationServiceType(std::string_view serviceType);
bool HVXIsCallingRegistrationServiceType(std::string_view serviceType);
bool HVXIsFerrixRegistrationServiceType(std::string_view serviceType);         // every generic type
bool HVXIsScreenSharingRegistrationServiceType(std::string_view serviceType);  // the two screen-sharing services
