/*
 * Describes the three message tables as constant column lists and wraps each list, with its table
 * name, in a record class. Each record class is made on the first call of its function and shared
 * by reference from then on.
 */
#include "HVXAgent/store/database/HVXMessageRecordClasses.h"

#include <array>

namespace {

constexpr int kInteger = kTBLOPropertyKindInteger;
constexpr int kText = kTBLOPropertyKindText;
constexpr int kData = kTBLOPropertyKindData;
constexpr uint32_t kNotNull = kTBLOPropertyFlagNotNull;
constexpr uint32_t kNotNullUnique = kTBLOPropertyFlagNotNull | kTBLOPropertyFlagUnique;
// Given only to integer columns. The integers without it (the dates and the command) may be null,
// so "not set" stays distinct from 0.
constexpr uint32_t kZero = kTBLOPropertyFlagNotNullDefaultZero;

// The order must match HVXOutgoingMessageColumn, because code addresses columns by position: entry
// 9, counted from 0, is encrypt_payload and so is kHVXOutgoingEncryptPayload. A column added here
// needs its enumerator at the same place.
constexpr std::array<TBLOPropertyDescriptor, kHVXOutgoingColumnCount> kOutgoingColumns = {{
    {"guid", kText, kNotNull},
    {"alternate_guid", kText, 0},
    {"account_guid", kText, 0},
    {"from_identifier", kText, 0},
    {"message_data", kData, 0},
    {"data", kData, 0},
    {"protobuf_data", kData, 0},
    {"destinations", kData, 0},
    {"data_to_encrypt", kData, 0},
    {"encrypt_payload", kInteger, kZero},
    {"compress_payload", kInteger, kZero},
    {"use_top_level_dict", kInteger, kZero},
    {"wants_response", kInteger, kZero},
    {"expiration_date", kInteger, 0},
    {"command", kInteger, 0},
    {"wants_delivery_status", kInteger, kZero},
    {"delivery_status_context", kData, 0},
    {"message_uuid", kData, 0},
    {"priority", kInteger, kZero},
    {"date", kInteger, 0},
    {"is_sent", kInteger, kZero},
    {"identifier", kText, 0},
    {"forced_local", kInteger, kZero},
    {"peer_response_identifier", kText, 0},
    {"expects_peer_response", kInteger, kZero},
    {"wants_app_ack", kInteger, kZero},
    {"non_waking", kInteger, kZero},
    {"fire_and_forget", kInteger, kZero},
    {"stored_size", kInteger, kZero},
    {"cadenz_identifiers", kData, 0},
    {"bypass_cadenz", kInteger, kZero},
    {"queue_one_identifier", kText, 0},
    {"enforce_remote_timeout", kInteger, kZero},
    {"main_account_guid", kText, 0},
    {"pending_delete", kInteger, kZero},
    {"local_destination_device_uuid", kText, 0},
    {"enqueued_date", kInteger, 0},
    {"message_type", kInteger, kZero},
    {"skip_self", kInteger, kZero},
}};

// Same order as HVXIncomingMessageColumn. Of the three tables, only this one marks guid as unique,
// so a second row with a stored guid conflicts.
constexpr std::array<TBLOPropertyDescriptor, kHVXIncomingColumnCount> kIncomingColumns = {{
    {"guid", kText, kNotNullUnique},
    {"topic", kText, 0},
    {"from_id", kText, 0},
    {"message_data", kData, 0},
    {"date", kInteger, 0},
    {"is_local", kInteger, kZero},
}};

// The class stands beside the guid because these rows live in the class D database, where a guid
// alone would not tell which database holds the message.
constexpr std::array<TBLOPropertyDescriptor, 3> kToDeleteColumns = {{
    {"data_protection_class", kInteger, kNotNull},
    {"guid", kText, kNotNull},
    {"alternate_guid", kText, 0},
}};

}  // namespace

// A static local is initialised once even when several threads make the first call, so the
// reference stays valid for later use.
const TBLORecordClass& HVXOutgoingMessageRecordClass() {
  static const TBLORecordClass recordClass{"outgoing_message", kOutgoingColumns};
  return recordClass;
}

const TBLORecordClass& HVXIncomingMessageRecordClass() {
  static const TBLORecordClass recordClass{"incoming_message", kIncomingColumns};
  return recordClass;
}

const TBLORecordClass& HVXOutgoingMessageToDeleteRecordClass() {
  static const TBLORecordClass recordClass{"outgoing_messages_to_delete", kToDeleteColumns};
  return recordClass;
}
