#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/messaging/HVXSendParameters.h"

class HVXDAccountSendMessageContext;

// The outgoing router's pure decisions over one send request: the command number, the local
// marking, the local destination device, the message type and the forcing traffic classes
// (docs/formats.md, "Outgoing router"). Any thread.
namespace hvx::store::router {

// Message types stored with an outgoing message.
inline constexpr int64_t kMessageTypeServer = 1;
inline constexpr int64_t kMessageTypeProxy = 2;
inline constexpr int64_t kMessageTypeLocalConnection = 4;
inline constexpr int64_t kMessageTypeLocalDelivery = 5;
inline constexpr int64_t kMessageTypeCloudConnection = 6;

// Client message commands.
inline constexpr int64_t kCommandDomovaPayload = 250;
inline constexpr int64_t kCommandData = 242;
inline constexpr int64_t kCommandProtobuf = 243;
inline constexpr int64_t kCommandDictionary = 227;

// A placeholder destination URI standing for the local paired device.
inline constexpr std::string_view kLocalDestinationURIPlaceholder = HVXLocalPairedDevicePlaceholderURI;

// The traffic classes whose messages are sent at once.
const std::vector<std::string_view>& immediateTrafficClasses();
bool hasSpecialTrafficClass(const std::optional<std::set<std::string>>& allowedTrafficClasses);

// Ad-hoc service type 2 or 5: a service of the paired device.
bool isLocalAdHocServiceType(uint32_t adHocServiceType);
// "URGENT" for 300, "Default" for 200, "Sync" otherwise.
std::string_view priorityName(int64_t priority);
// The sub-service when non-empty, else the service identifier; empty when neither.
std::string serviceNameOfContext(const HVXDAccountSendMessageContext& context);

// 250 for a domova payload whatever was given; the given command; else 243 with a protobuf, 242
// with data, 227 otherwise.
int64_t commandForParameters(const HVXSendParameters& parameters);

// Whether a message of a local ad-hoc service is sent over the local link only.
bool shouldMarkLocalDelivery(int64_t priority, bool nonWaking);

// The device a local ad-hoc message is for, read from its first destination: the paired device
// for the default-paired-device constant or the placeholder URI (a token destination's URI
// counts), else the destination without its ID prefix. None without destinations or without a
// paired device where one is needed.
std::optional<std::string> localDestinationFromDestinations(const std::vector<std::string>& destinations,
                                                            const std::optional<std::string>& pairedDeviceUniqueID);

// The message type of the table in docs/formats.md.
int64_t messageTypeFor(const HVXDAccountSendMessageContext& context, bool clientAllowsCloudDelivery);

// The context's service lets the paired device proxy it and it is a local ad-hoc service.
bool shouldReplaceLocalDestination(const HVXDAccountSendMessageContext& context);

}  // namespace hvx::store::router
