/*
 * Registers a factory that builds the account sync from an account maker and a credential; the
 * factory keeps both and copies them into each creation, so it can run again.
 */
#include "HVXAgent/lifecycle/sync/InstallAccountSync.h"

#include <memory>
#include <utility>

#include "platform/instances/Instances.h"

namespace hvx::lifecycle {

void installAccountSyncFactory(HVXAccountSync::NewAccount newAccount, std::shared_ptr<::HVXRemoteCredential> credential) {
  Instances::setFactory<::HVXAccountSync>([newAccount = std::move(newAccount),
                                           credential = std::move(credential)]() -> std::shared_ptr<::HVXAccountSync> {
    return HVXAccountSync::create({.newAccount = newAccount, .credential = credential});
  });
}

}  // namespace hvx::lifecycle
