#pragma once

#include <memory>
#include <utility>

#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "platform/instances/Instances.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::store_test {

// Who the factories are installed for: a test (until resetForTesting), or a child program of
// the store's process tests, where they are the program's own.
enum class MessageStoreFactoriesFor { test, program };

// The message databases as halvixd installs them: the store table and the store map over
// `monitor`, without hand-off unless `supportsHandoff` (which classes A and C need).
inline void installMessageStoreFactories(const std::shared_ptr<QLSystemMonitor>& monitor,
                                         MessageStoreFactoriesFor installedFor, bool supportsHandoff = false) {
  hvx::Instances::Factory<hvx::store::HVXDatabaseStoreTable> table = [monitor] {
    return std::make_shared<hvx::store::HVXDatabaseStoreTable>([monitor] { return monitor; });
  };
  hvx::Instances::Factory<::HVXDMessageStoreMap> map = [monitor,
                                                       supportsHandoff]() -> std::shared_ptr<::HVXDMessageStoreMap> {
    return hvx::store::HVXDMessageStoreMap::create(
        {.monitor = [monitor] { return monitor; }, .supportsHandoff = [supportsHandoff] { return supportsHandoff; }});
  };
  if (installedFor == MessageStoreFactoriesFor::test) {
    hvx::Instances::installFactoryForTesting<hvx::store::HVXDatabaseStoreTable>(std::move(table));
    hvx::Instances::installFactoryForTesting<::HVXDMessageStoreMap>(std::move(map));
  } else {
    hvx::Instances::setFactory<hvx::store::HVXDatabaseStoreTable>(std::move(table));
    hvx::Instances::setFactory<::HVXDMessageStoreMap>(std::move(map));
  }
}

}  // namespace hvx::store_test
