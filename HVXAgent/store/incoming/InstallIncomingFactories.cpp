/*
 * Registers two factories with Instances, one for each interface the receive path uses, whose
 * lambdas build the concrete tracker and decryptor with no arguments, so callers can depend on the
 * interfaces alone.
 */
#include "HVXAgent/store/incoming/InstallIncomingFactories.h"

#include "HVXAgent/store/incoming/IncomingMessageDecryptor.h"
#include "HVXAgent/store/incoming/IncomingMessageGUIDTracker.h"
#include "platform/instances/Instances.h"

namespace hvx::store {

void installIncomingMessageFactories() {
  Instances::setFactory<IncomingMessageGUIDs>(
      []() -> std::shared_ptr<IncomingMessageGUIDs> { return std::make_shared<IncomingMessageGUIDTracker>(); });
  Instances::setFactory<IncomingMessageDecryption>(
      []() -> std::shared_ptr<IncomingMessageDecryption> { return std::make_shared<IncomingMessageDecryptor>(); });
}

}  // namespace hvx::store
