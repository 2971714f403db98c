#pragma once

#include "platform/instances/SharedInstance.h"

// The encryption controller: seals and opens message payloads for the accounts' peers. Created
// on first use during the daemon's deferred start-up; nothing else of it is asked for yet.
class HVXEncryptionController : public hvx::SharedInstance<HVXEncryptionController> {
 public:
  virtual ~HVXEncryptionController() = default;
};
