#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/Data.h"

class CRNFullIdentity;
class CRNPublicIdentity;

namespace hvx::encryption {

// The two identities of a public/private step: the peer's public one and this device's full
// one. Either may be null.
struct SchemeIdentities {
  std::shared_ptr<CRNPublicIdentity> peer;
  std::shared_ptr<CRNFullIdentity> own;
};

// Picks them, in this order: with a (non-empty) token the public-key store's identity of the
// token; else for the default paired device the OTR controller's paired identity of the
// service's data-protection class (0 without a service); else for another device ID the
// personal identity of that device (when it is missing while encrypting, the account registry
// is asked, on the main queue, to issue the dependent ID queries). This device's identity is
// the class identity for the default paired device and the registered one otherwise.
SchemeIdentities chooseSchemeIdentities(const std::optional<hvx::Data>& token, const std::optional<std::string>& uri,
                                        const std::optional<std::string>& fromURI,
                                        const std::optional<std::string>& service,
                                        const std::optional<std::string>& deviceID, int64_t priority,
                                        bool encrypting);

// The data-protection class of the service whose push topic equals `service` ignoring case;
// 0 (class C) without one.
uint32_t dataProtectionClassOfService(const std::optional<std::string>& service);

}  // namespace hvx::encryption
