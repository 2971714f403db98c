#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/instances/SharedInstance.h"
#include "platform/sqlite/SqliteConnection.h"

// The message-hash store of the in-house `HVXHashPersistence` library: the hashes of protected
// messages this device has already taken in, so that a message delivered twice is opened once.
// One SQLite file, `state/message-hashes.db` (docs/formats.md, "Message hash store"); each hash
// keeps the date it was added or last seen, and hashes not seen for 30 days are dropped.
//
// A hash also remembers the stored copy whose opening recorded it (its owner): opening that same
// copy again, after a restart or for a client that came later, is not a duplicate. The same file
// keeps the message identifiers handed to clients per service, so that a message the sender sent
// twice reaches the clients once.
//
// Any thread: one mutex serialises every call. A store whose file cannot be opened logs why
// once and then holds nothing (contains answers false, adds are lost), so messages still flow.
class HVXMessageHashStore : public hvx::SharedInstance<HVXMessageHashStore>,
                            public std::enable_shared_from_this<HVXMessageHashStore> {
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
  // Adds the hash with the current date and no owner (an existing one takes both). Success:
  // true; false for an empty hash or a database error (logged).
  bool addMessageHash(const std::vector<uint8_t>& hash);
  // Gives a held hash the current date, so that it ages from now; nothing for an unknown hash.
  void updateCreationDateForHash(const std::vector<uint8_t>& hash);

  // What one look-up of a hash found.
  enum class HashCheck {
    fresh,      // unknown: now held, owned by the copy given
    reopened,   // recorded earlier by the same stored copy: its date refreshed
    duplicate,  // recorded for another copy or for none: its date refreshed
  };
  // Looks `hash` up and records it in one step. `owner` is the storage GUID of the stored copy
  // being opened, none (or empty) when the message has no stored copy; a hash recorded without an
  // owner is a duplicate for everyone. An empty hash or a store that holds nothing answers fresh
  // (and holds nothing).
  HashCheck checkAndAddMessageHashForOwner(const std::vector<uint8_t>& hash, const std::optional<std::string>& owner);

  // Names the stored copy that the next opening of `protectedMessage` (the very bytes handed to
  // the decryption) is for, while the returned claim lives. Claims on the same bytes are taken in
  // the order they were made. Any thread.
  class StoredCopyClaim;
  std::shared_ptr<StoredCopyClaim> claimOpeningForStoredCopy(const std::vector<uint8_t>& protectedMessage,
                                                             const std::string& storageGuid);
  // The storage GUID of the oldest live claim on `protectedMessage`, which it uses up; none when
  // nobody claimed these bytes.
  std::optional<std::string> takeStoredCopyClaim(const std::vector<uint8_t>& protectedMessage);
  // The storage GUID of the oldest live claim on `protectedMessage`, left in place (a message
  // whose opening leads to more bytes, as an attachment's descriptor to its download, claims
  // those for the same copy); none when nobody claimed these bytes.
  std::optional<std::string> storedCopyClaimedFor(const std::vector<uint8_t>& protectedMessage);

  // The message identifiers handed to clients, per service: at most kDeliveredPerService of each
  // service (the most recent), each for 30 days.
  static constexpr int64_t kDeliveredPerService = 1000;
  // Notes that the message `guid` of `service` is handed to clients from the stored copy
  // `storageGuid` (empty: none). True when it was handed on before from another copy (or from
  // none): a repeat, which leaves the first note as it was. False for a first delivery (noted
  // now), for a new offer of the same stored copy, for an empty GUID and when the store holds
  // nothing.
  bool noteDeliveryIsRepeat(const std::string& service, const std::string& guid, const std::string& storageGuid);

  // Drops the hashes whose date is older than `date` (seconds since 2001). Returns how many.
  int64_t removeHashesOlderThan(double date);
  // The number of hashes held; none on a database error.
  std::optional<int64_t> count();

 private:
  HVXMessageHashStore(platform::SqliteConnection db, std::string path);
  bool prepare();
  bool migrate();
  void pruneIfDue(double now);
  void forgetClaim(const std::vector<uint8_t>& protectedMessage, uint64_t id);

  std::mutex mutex_;
  platform::SqliteConnection db_;  // before the statements: closed after every one is finalised
  const std::string path_;
  platform::SqliteStatement contains_;
  platform::SqliteStatement upsert_;
  platform::SqliteStatement touch_;
  platform::SqliteStatement prune_;
  platform::SqliteStatement count_;
  platform::SqliteStatement owned_;
  platform::SqliteStatement delivered_;
  platform::SqliteStatement noteDelivered_;
  platform::SqliteStatement trimDelivered_;
  platform::SqliteStatement pruneDelivered_;
  platform::SqliteStatement begin_;  // a delivery's note and trim commit together, once per message
  platform::SqliteStatement commit_;
  double lastPrune_ = 0;

  // The claims only need some order of the bytes they name: length first, then contents (which
  // also spares the optimiser's false alarm over the standard order's mismatched lengths).
  struct ByLengthThenBytes {
    bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
      if (a.size() != b.size()) return a.size() < b.size();
      return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
    }
  };
  // The live claims, by the bytes they name: (claim number, storage GUID), oldest first.
  std::mutex claimsMutex_;
  std::map<std::vector<uint8_t>, std::deque<std::pair<uint64_t, std::string>>, ByLengthThenBytes> claims_;
  uint64_t nextClaim_ = 1;
};

// Gives its claim up when it goes (used or not).
class HVXMessageHashStore::StoredCopyClaim {
 public:
  StoredCopyClaim(std::weak_ptr<HVXMessageHashStore> store, std::vector<uint8_t> bytes, uint64_t id)
      : store_(std::move(store)), bytes_(std::move(bytes)), id_(id) {}
  ~StoredCopyClaim() {
    if (std::shared_ptr<HVXMessageHashStore> store = store_.lock()) store->forgetClaim(bytes_, id_);
  }
  StoredCopyClaim(const StoredCopyClaim&) = delete;
  StoredCopyClaim& operator=(const StoredCopyClaim&) = delete;

 private:
  std::weak_ptr<HVXMessageHashStore> store_;
  std::vector<uint8_t> bytes_;
  uint64_t id_;
};
