#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/MessageStoreRoot.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/runtime/Queue.h"

namespace hvx::bench {

// A client's 1 KiB urgent message to one peer, as the send path stores it.
inline HVXSendParameters kibOutgoingMessage(const std::string& guid) {
  HVXSendParameters parameters;
  parameters.setData(hvx::Data(1024, 7));
  parameters.setDestinations(std::vector<std::string>{"mailto:peer@example.com"});
  parameters.setAccountUUID(std::string("account"));
  parameters.setIdentifier(guid);
  parameters.setPriority(300);
  return parameters;
}

// Stores one message from a serial queue of its own, as the router does from the urgent
// priority queue, and waits until the store has it on disk (its completion, then the store's
// durability notice).
inline bool storeDurablyAndWait(HVXDMessageStore& store, const HVXSendParameters& parameters) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool stored = false;
  static const platform::Queue queue = platform::Queue::serial("com.vexlo.halvix.bench.store");
  queue.async([&] {
    store.storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
        parameters, *parameters.identifier(), true, true, queue, [&](const std::string&, bool wasStored, bool) {
          auto finish = [&, wasStored] {
            std::lock_guard<std::mutex> lock(mutex);
            stored = wasStored;
            finished = true;
            done.notify_all();
          };
          if (!wasStored) return finish();
          store.performWhenStoredMessagesDurable(queue, finish);
        });
  });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return finished; });
  return stored;
}

// One durable raw insert per call of a copy of the row the class D store wrote for such a
// message (every column but the integer primary key; the GUID new), on a file of its own with
// the store's pragmas (synchronous FULL: the commit's fdatasync is in the call).
class RawOutgoingInsert {
 public:
  explicit RawOutgoingInsert(const char* prefix, const char* parent = "/tmp")
      : root_(prefix, kHVXDataProtectionClassD, parent) {
    if (!storeDurablyAndWait(root_.store(), kibOutgoingMessage("template"))) return;
    db_ = root_.openRaw();
    if (!db_) return;
    readTemplate("template");
    std::string names, marks;
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (columns_[c].name == "guid") guidColumn_ = c;
      names += (c ? ", " : "") + columns_[c].name;
      marks += c ? ", ?" : "?";
    }
    if (guidColumn_ >= columns_.size()) return;
    const std::string sql = "INSERT INTO outgoing_message (" + names + ") VALUES (" + marks + ")";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_, nullptr) != SQLITE_OK) insert_ = nullptr;
  }
  ~RawOutgoingInsert() {
    for (Column& column : columns_) sqlite3_value_free(column.value);
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  RawOutgoingInsert(const RawOutgoingInsert&) = delete;
  RawOutgoingInsert& operator=(const RawOutgoingInsert&) = delete;

  bool ready() const { return insert_ != nullptr; }
  sqlite3* db() const { return db_; }

  // One row under each of `guids`, in one transaction committed on disk; false when SQLite refused.
  bool insertGrouped(const std::vector<std::string>& guids) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    for (const std::string& guid : guids) {
      if (!insert(guid)) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
    }
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // One row under `guid`, committed on disk (or in the transaction open); false when SQLite refused.
  bool insert(const std::string& guid) {
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (c == guidColumn_) {
        sqlite3_bind_text(insert_, static_cast<int>(c + 1), guid.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_value(insert_, static_cast<int>(c + 1), columns_[c].value);
      }
    }
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return done;
  }

 private:
  struct Column {
    std::string name;
    sqlite3_value* value = nullptr;
  };

  void readTemplate(const std::string& guid) {
    std::vector<std::string> keys;
    sqlite3_stmt* info = nullptr;
    sqlite3_prepare_v2(db_, "PRAGMA table_info(outgoing_message)", -1, &info, nullptr);
    while (sqlite3_step(info) == SQLITE_ROW) {
      if (sqlite3_column_int(info, 5) != 0) keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
    }
    sqlite3_finalize(info);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db_, "SELECT * FROM outgoing_message WHERE guid = ?", -1, &select, nullptr);
    sqlite3_bind_text(select, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(select) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(select); ++c) {
        const std::string name = sqlite3_column_name(select, c);
        if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
        columns_.push_back({name, sqlite3_value_dup(sqlite3_column_value(select, c))});
      }
    }
    sqlite3_finalize(select);
  }

  MessageStoreRoot root_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::vector<Column> columns_;
  size_t guidColumn_ = static_cast<size_t>(-1);
};

}  // namespace hvx::bench
