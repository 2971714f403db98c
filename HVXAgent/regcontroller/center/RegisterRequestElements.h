#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class PXDeviceSupport;

// The pieces of the register request that depend only on the device and a record's service:
// the capabilities element, the client data, the private device data and the sub-services. No
// state; any thread unless a comment says otherwise. The key strings: docs/formats.md.
namespace hvx::regcontroller {

// The capabilities element of a service entry: {"type", "version", "flags"}.
hvx::ValueDictionary DeviceCapabilitiesFromParameters(std::string_view capabilityType, int64_t protocolVersion,
                                                      uint64_t flags);

// The protocol version a service type registers with: the invitation protocol for the Pellux and
// calling types, the messaging protocol for the messaging type, the generic one otherwise.
int64_t RegisterProtocolVersionForServiceType(std::string_view serviceType);

// What the client data is made of, read once per request.
struct ClientDataInputs {
  std::optional<std::vector<uint8_t>> publicData;  // the key manager's public message-protection data
  bool isC2KEquipment = false;
  int64_t deviceType = 0;
};

// A record's client data; none when there is no public data and the service is not the
// messaging one.
std::optional<hvx::ValueDictionary> RegisterClientData(std::string_view serviceType, const ClientDataInputs& inputs);

// The request's private device data, every value a string; `now` is seconds since 2001.
hvx::ValueDictionary RegisterPrivateDeviceData(const PXDeviceSupport& device,
                                               const std::optional<std::string>& deviceIdentifier, double now);

// The record's ad hoc service names without the four temporary ones (letter case ignored).
hvx::Value::Array RegisterSubServices(const std::optional<std::vector<std::string>>& adHocServiceNames);

}  // namespace hvx::regcontroller
