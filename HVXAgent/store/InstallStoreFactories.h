#pragma once

namespace hvx::store {

// Installs the message store map and the migrator as the program's factories (halvixd's entry).
// The record stores' table (HVXDatabaseStoreTable) is installed beside them by the caller.
void installStoreFactories();

}  // namespace hvx::store
