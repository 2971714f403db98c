#pragma once

// The rows of incoming_message and their handles: storing a row, reading back the newest rows for
// replay, deleting by GUID and reading a row through a handle. Every function takes the
// data-protection class last; while the class's database cannot be reached nothing is stored and
// the reads give none or 0 (a delete is then dropped, not postponed).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/store/records/HVXOutgoingMessageRecord.h"
#include "platform/tabulo/TBLORecord.h"
#include "platform/tabulo/TBLOSpinLock.h"

// A handle naming one incoming_message row, as HVXOutgoingMessageRecord names an outgoing one.
struct HVXIncomingMessageRecord {
  HVXIncomingMessageRecord() = default;
  explicit HVXIncomingMessageRecord(int64_t id) : recordID(id) {}
  ~HVXIncomingMessageRecord();
  HVXIncomingMessageRecord(const HVXIncomingMessageRecord&) = delete;
  HVXIncomingMessageRecord& operator=(const HVXIncomingMessageRecord&) = delete;

  mutable TBLOSpinLock lock;
  int64_t recordID = -1;
};
using HVXIncomingMessageRecordRef = std::shared_ptr<HVXIncomingMessageRecord>;

bool HVXIncomingMessageRecordEqual(const HVXIncomingMessageRecordRef& a, const HVXIncomingMessageRecordRef& b);
size_t HVXIncomingMessageRecordHash(const HVXIncomingMessageRecordRef& handle);
std::string HVXIncomingMessageRecordCopyDescription(const HVXIncomingMessageRecordRef& handle);

// The six columns of one row.
struct HVXIncomingMessageRecordValues {
  std::optional<std::string> guid;
  std::optional<std::string> topic;
  std::optional<std::string> fromID;  // the store writes "" when there is no sender
  std::optional<HVXBytes> messageData;
  int64_t date = 0;
  bool isLocal = false;

  friend bool operator==(const HVXIncomingMessageRecordValues&, const HVXIncomingMessageRecordValues&) = default;
};

struct HVXIncomingMessageRecordBulk {
  int64_t recordID = 0;
  HVXIncomingMessageRecordValues values;
};

namespace hvx {

// Adds the row; a new handle, or null when nothing was stored.
HVXIncomingMessageRecordRef _HVXIncomingMessageRecordCreate(const HVXIncomingMessageRecordValues& values,
                                                            uint32_t dataProtectionClass);

}  // namespace hvx

bool HVXIncomingMessageRecordAddMessageRecord(const TBLORecordRef& record, uint32_t dataProtectionClass);
HVXIncomingMessageRecordRef HVXIncomingMessageRecordCreateWithRecordID(int64_t recordID, uint32_t dataProtectionClass);
HVXIncomingMessageRecordRef HVXIncomingMessageRecordCreateWithRecordIDUnlocked(int64_t recordID,
                                                                               uint32_t dataProtectionClass);
// The `limit` newest rows that arrived over the local link (`local`) or not, oldest first.
std::vector<HVXIncomingMessageRecordRef> HVXIncomingMessageRecordCopyMessagesUpToLimit(int64_t limit, bool local,
                                                                                      uint32_t dataProtectionClass);
// Every row with the GUID; nothing for none or an empty GUID.
void HVXIncomingMessageRecordDeleteMessageForGUID(const std::optional<std::string>& guid, uint32_t dataProtectionClass);
// Every row with the GUID whose topic is `topic`; nothing for an empty GUID or topic.
void HVXIncomingMessageRecordDeleteMessageForGUIDOnTopic(const std::string& guid, const std::string& topic,
                                                         uint32_t dataProtectionClass);
int64_t HVXIncomingMessageRecordGetRecordID(const HVXIncomingMessageRecordRef& handle);

std::optional<std::string> HVXIncomingMessageRecordCopyGUID(const HVXIncomingMessageRecordRef& handle,
                                                            uint32_t dataProtectionClass);
std::optional<std::string> HVXIncomingMessageRecordCopyGUIDUnlocked(const HVXIncomingMessageRecordRef& handle,
                                                                    uint32_t dataProtectionClass);
std::optional<std::string> HVXIncomingMessageRecordCopyTopic(const HVXIncomingMessageRecordRef& handle,
                                                             uint32_t dataProtectionClass);
std::optional<std::string> HVXIncomingMessageRecordCopyFromID(const HVXIncomingMessageRecordRef& handle,
                                                              uint32_t dataProtectionClass);
int64_t HVXIncomingMessageRecordGetDate(const HVXIncomingMessageRecordRef& handle, uint32_t dataProtectionClass);
std::optional<HVXIncomingMessageRecordBulk> HVXIncomingMessageRecordBulkCopy(const HVXIncomingMessageRecordRef& handle,
                                                                            uint32_t dataProtectionClass);
