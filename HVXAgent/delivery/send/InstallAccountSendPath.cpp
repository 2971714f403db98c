/*
 * Registers factories through which the accounts' send side and message decryption are supplied by
 * this namespace's classes.
 */
#include <memory>

#include "HVXAgent/delivery/send/AccountMessageDecryptor.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "platform/instances/Instances.h"

namespace hvx::delivery {

void installAccountSendPath() {
  // The spelled-out return type converts the concrete pointer to the interface's.
  hvx::Instances::setFactory<hvx::accounts::AccountSendSide>(
      []() -> std::shared_ptr<hvx::accounts::AccountSendSide> { return AccountSendPath::create(); });
  hvx::Instances::setFactory<hvx::accounts::AccountMessageDecryption>(
      []() -> std::shared_ptr<hvx::accounts::AccountMessageDecryption> { return AccountMessageDecryptor::create(); });
}

}  // namespace hvx::delivery
