#pragma once

// Commits that wait for the disk apart from the commit itself. The message databases commit with
// `synchronous = FULL`; inside a relaxed section a commit is only written to the write-ahead log
// (the kernel holds it, so it survives the daemon's death, not yet a power cut) and
// HVXDatabaseSyncWriteAheadLog later makes it durable together with every commit before it: one
// fdatasync for all of them.

#include <cstdint>
#include <functional>

// Runs `block` on the calling thread inside the class's database section with the connection at
// `synchronous = NORMAL`, then sets it back to FULL. Without an open database it just runs
// `block` (whose own set-up then opens it at FULL).
void HVXDatabasePerformWithRelaxedCommits(const std::function<void()>& block, uint32_t dataProtectionClass);

// Makes every commit of the class made before the call durable: fdatasync of the class's
// `-wal` file, and of its directory the first time this log file is seen (a new log's name must
// survive too). True when done or when there is no log (a closed database was checkpointed
// and synced by SQLite); false, with a warning, when the disk refused.
bool HVXDatabaseSyncWriteAheadLog(uint32_t dataProtectionClass);
