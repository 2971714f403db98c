#pragma once

// The conversions between an outgoing message and its outgoing_message row: the send parameters
// of a new message into the row's values, and a row's values back into an HVXDOutgoingMessage.
// Stored dictionaries and arrays are the QJ codings; times whole seconds since 2001 (a stored
// value below 1 is no date). Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/store/api/HVXDOutgoingMessage.h"
#include "HVXAgent/store/records/HVXOutgoingMessageRecord.h"
#include "platform/messaging/HVXSendParameters.h"

namespace hvx::store {

// The byte forms of the parameters' coded values, made on the caller's queue.
struct EncodedOutgoingValues {
  std::optional<HVXBytes> message;
  std::optional<HVXBytes> protobuf;
  std::optional<HVXBytes> destinations;  // none also when the destinations could not be encoded
  std::optional<HVXBytes> deliveryStatusContext;
  std::optional<HVXBytes> cadenzIdentifiers;
  bool destinationsUnencodable = false;
};
EncodedOutgoingValues encodeOutgoingValues(const HVXSendParameters& parameters);
// The message dictionary a row keeps: the parameters' own, or, for a file sent by its path, the
// resource form the send path reads a file from ({HVXMessageResourceTransferURL, and
// HVXMessageResourceTransferMetadata when given}), so that a resend after a restart sends the
// file again.
std::optional<hvx::ValueDictionary> storedMessageDictionary(const HVXSendParameters& parameters);

// A time as stored: whole seconds, truncated toward zero; 0 for none or a value that is not finite.
int64_t storedSeconds(const std::optional<hvx::Date>& date);
// A stored time back: a date when at least 1, else none.
std::optional<hvx::Date> dateFromStoredSeconds(int64_t seconds);

// The row of a new message. `date` and `enqueuedDate` are the two readings of the current time.
HVXOutgoingMessageRecordValues outgoingRowValues(const HVXSendParameters& parameters,
                                                 const EncodedOutgoingValues& encoded, const std::string& guid,
                                                 bool isSent, int64_t date, int64_t enqueuedDate);

// The message a row holds; the four payloads only with `includePayloads`. A blob that does not
// decode (or an array holding anything but strings) gives that property no value.
HVXDOutgoingMessage::Ref outgoingMessageFromRow(const HVXOutgoingMessageRecordValues& row, bool includePayloads);

}  // namespace hvx::store
