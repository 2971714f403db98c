#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"
#include "platform/sqlite/SqliteConnection.h"

// The message-hash store of the in-house `HVXHashPersistence` library: the hashes of protected
// messages this device has already taken in, so that a message delivered twice is opened once.
// One SQLite file, `state/message-hashes.db` (docs/formats.md, "Message hash store"); each hash
// keeps the date it was added or last seen, and hashes not seen for 30 days are dropped.
//
// Any thread: one mutex serialises every call. A store whose file cannot be opened logs why
// once and then holds nothing (contains answers false, adds are lost), so messages still flow.
class HVXMessageHashStore : public hvx::SharedInstance<HVXMessageHashStore> {
 public:
  static constexpr double kMaximumAgeSeconds = 30 * 24 * 3600.0;
  // Ageing runs at open and then at most once per this many seconds, on an add.
  static constexpr double kPruneIntervalSeconds = 3600.0;

  // The store in `file` (created 0600 with its directory 0700 when missing). Any thread.
  static std::shared_ptr<HVXMessageHashStore> open(const std::filesystem::path& file);
  // The store of the process's root: state/message-hashes.db. The factory halvixd installs.
  static std::shared_ptr<HVXMessageHashStore> openForCurrentRoot();

  ~HVXMessageHashStore();
  HVXMessageHashStore(const HVXMessageHashStore&) = delete;
  HVXMessageHashStore& operator=(const HVXMessageHashStore&) = delete;

  // True when the hash was added and has not aged out. An empty hash is never held.
  bool containsMessageHash(const std::vector<uint8_t>& hash);
  // Adds the hash with the current date (an existing one takes the current date). Success:
  // true; false for an empty hash or a database error (logged).
  bool addMessageHash(const std::vector<uint8_t>& hash);
  // Gives a held hash the current date, so that it ages from now; nothing for an unknown hash.
  void updateCreationDateForHash(const std::vector<uint8_t>& hash);

  // Drops the hashes whose date is older than `date` (seconds since 2001). Returns how many.
  int64_t removeHashesOlderThan(double date);
  // The number of hashes held; none on a database error.
  std::optional<int64_t> count();

 private:
  HVXMessageHashStore(platform::SqliteConnection db, std::string path);
  bool prepare();
  void pruneIfDue(double now);

  std::mutex mutex_;
  platform::SqliteConnection db_;  // empty when the file cannot be used; closed after the statements
  const std::string path_;
  platform::SqliteStatement contains_;
  platform::SqliteStatement upsert_;
  platform::SqliteStatement touch_;
  platform::SqliteStatement prune_;
  platform::SqliteStatement count_;
  double lastPrune_ = 0;
};
