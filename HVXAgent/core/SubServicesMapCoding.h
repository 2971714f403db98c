#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/value/Value.h"

// The stored form of the paired devices' sub-services ("SubServicesMap" of the domain
// "com.vexlo.hvx.subservices"): {device unique ID: {super-service push topic: [names]}}.
// Readers are strict and keep what is well formed: an entry of the wrong kind (a device entry
// that is not a dictionary, a topic whose value is not a list, a name that is not a string) is
// dropped and counted. Pure functions; any thread.
namespace hvx {

using SubServicesByTopic = std::map<std::string, std::vector<std::string>>;
using DeviceSubServicesMap = std::map<std::string, SubServicesByTopic>;

Value valueOfSubServicesByTopic(const SubServicesByTopic& byTopic);
Value valueOfDeviceSubServicesMap(const DeviceSubServicesMap& map);

// `dropped` (when given) grows by the number of entries left out.
SubServicesByTopic readSubServicesByTopic(const Value& value, size_t* dropped = nullptr);
DeviceSubServicesMap readDeviceSubServicesMap(const Value& value, size_t* dropped = nullptr);

}  // namespace hvx
