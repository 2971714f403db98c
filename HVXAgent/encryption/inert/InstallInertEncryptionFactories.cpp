/*
 * Registers, for five interfaces, a factory that builds the matching inert object.
 */
#include "HVXAgent/encryption/inert/InstallInertEncryptionFactories.h"

#include <memory>

#include "HVXAgent/encryption/inert/InertEncryptionController.h"
#include "HVXAgent/encryption/inert/InertEncryptionHelpers.h"
#include "HVXAgent/encryption/inert/InertIDStatusQueryController.h"
#include "HVXAgent/encryption/inert/InertPublicKeyStorage.h"
#include "HVXAgent/encryption/inert/InertStatusQueryQueue.h"

namespace hvx::encryption {

void installInertFactories() {
  // The lambdas capture nothing, so they stay valid however long they are kept. Each run of one
  // builds a new object, so a single shared object depends on Instances and not on the lambda.
  Instances::setFactory<::HVXEncryptionController>([] { return std::make_shared<InertEncryptionController>(); });
  Instances::setFactory<::HVXEncryptionHelpers>([] { return std::make_shared<InertEncryptionHelpers>(); });
  Instances::setFactory<::HVXIDStatusQueryController>([] { return std::make_shared<InertIDStatusQueryController>(); });
  Instances::setFactory<::HVXPublicKeyStorage>([] { return std::make_shared<InertPublicKeyStorage>(); });
  Instances::setFactory<::HVXStatusQueryQueue>([] { return std::make_shared<InertStatusQueryQueue>(); });
}

}  // namespace hvx::encryption
