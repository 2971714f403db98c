#include "HVXAgent/lifecycle/sync/InstallAccountSync.h"

#include <memory>
#include <utility>

#include "platform/instances/Instances.h"

namespace hvx::lifecycle {

void installAccountSyncFactory(HVXAccountSync::NewAccount newAccount) {
  Instances::setFactory<::HVXAccountSync>([newAccount = std::move(newAccount)]() -> std::shared_ptr<::HVXAccountSync> {
    return HVXAccountSync::create({.newAccount = newAccount, .credential = nullptr});
  });
}

}  // namespace hvx::lifecycle
