#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/value/Data.h"

namespace platform {

// The carrier that signs an identification: for the subscriber's number and the device's push
// token it gives the signature the directory server later checks.
class CarrierSigner {
 public:
  struct Answer {
    std::optional<hvx::Data> signature;  // none: the carrier gave none
    std::string failure;                  // why, for the log (never holds the signature)
  };
  using Completion = hvx::UniqueFunction<void(Answer answer)>;

  virtual ~CarrierSigner() = default;

  // Asks for the signature; `completion` runs once, on the main queue, on every path (a
  // destroyed signer answers the ones still out with a failure). Main queue.
  virtual void sign(const std::string& phoneNumber, const hvx::Data& pushToken, Completion completion) = 0;
};

// The carrier endpoint of the directory server (hvx-directoryd's POST /carrier/sms): a binary
// property list {"phone-number", "push-token"} sent through libcurl, answered by {"status" 0,
// "phone-number", "signature"}. Only https, or http to a loopback address, is sent; without a URL
// every request fails. Main queue.
std::shared_ptr<CarrierSigner> makeCarrierEndpointSigner(std::optional<std::string> url);

}  // namespace platform
