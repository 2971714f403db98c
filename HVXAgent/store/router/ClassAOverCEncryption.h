#pragma once

#include <cstdint>
#include <string>

#include "platform/messaging/HVXSendParameters.h"

// The second key layer of a class A service's traffic to the paired device: the payload
// (protobuf data, else data, else the encoded message dictionary) is replaced by its ciphertext
// for the device under the paired device's class A key. On the priority queue of the message.
namespace hvx::store::router {

// True with the payload replaced; false, nothing changed, when the encryption failed (its
// error in `error`, may be null).
bool encryptPayloadClassAOverC(HVXSendParameters& parameters, const std::string& deviceUniqueID,
                               const std::string& serviceName, int64_t* error);

}  // namespace hvx::store::router
