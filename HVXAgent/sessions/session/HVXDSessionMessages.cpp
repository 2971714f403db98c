// The builders of the session commands: which keys each command carries. A required key
// without a value is left out with a warning and the command still goes; an optional key is
// added only with a value; the always-added ones are computed.
#include <cerrno>
#include <cstring>
#include <span>

#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "platform/crypto/SecureRandom.h"

namespace hvx::sessions {

namespace {

// Builds the dictionaries that the session's commands carry. The short commands start from
// commonMessage and add their own keys, while the invitation and the accept set version and blob
// first and then copy in the rest of the common keys. Absent values travel as empty optionals, so
// the two add helpers decide whether a key appears. Legacy invitations and accepts also draw key
// material, which changes the session and can end it; that is why those two builders return an
// optional and the others do not.
void sessionMessagesAddRequired(hvx::ValueDictionary& message, std::string_view key,
                                const std::optional<hvx::Value>& value) {
  if (!value) {
    hvx::logWarning(kSessionLog, "Warning, missing %@ to add to %s", key, "message");
    return;
  }
  message.set(std::string(key), *value);
}

// Absence is normal for these keys, so nothing is logged. Only a missing optional counts as
// absent: a present but empty value is still written.
void sessionMessagesAddOptional(hvx::ValueDictionary& message, std::string_view key,
                                const std::optional<hvx::Value>& value) {
  if (value) message.set(std::string(key), *value);
}

// Keeps absent and empty apart: no data stays absent, while zero-length data becomes a real value.
// The accept for the default paired device depends on this to send an empty blob.
std::optional<hvx::Value> sessionMessagesData(const std::optional<hvx::Data>& data) {
  if (!data) return std::nullopt;
  return hvx::Value(*data);
}

}  // namespace

// An empty session or participant ID is turned into a missing value, so its key is left out with a
// warning and the peer is not sent an empty string.
hvx::ValueDictionary HVXDSession::commonMessage() const {
  hvx::ValueDictionary message;
  sessionMessagesAddRequired(message, HVXDSessionMessageVersion, hvx::Value(HVXSessionProtocolVersionNumber()));
  sessionMessagesAddRequired(message, HVXDSessionMessageSessionID,
                             uniqueID_.empty() ? std::nullopt : std::optional<hvx::Value>(hvx::Value(uniqueID_)));
  sessionMessagesAddRequired(message, HVXDSessionMessageParticipantID,
                             participantID_.empty() ? std::nullopt
                                                    : std::optional<hvx::Value>(hvx::Value(participantID_)));
  return message;
}

// Draws a new key, SSRC and starting sequence number, stores them in the session and puts them in
// the message. On false the session has already been ended, so the caller must drop the message
// and send nothing.
bool HVXDSession::addLegacyKeyMaterial(hvx::ValueDictionary& message) {
  uint32_t words[2] = {0, 0};
  // Both draws must succeed before the SSRC, the sequence fields or the message are touched. If
  // the first fails, the second is not tried.
  if (!hvx::crypto::secureRandomFill(keyMaterial_) ||
      !hvx::crypto::secureRandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(words), sizeof words))) {
    // Saved at once, because the logging and the calls after it may overwrite errno.
    const int error = errno;
    hvx::logWarning(kSessionLog, "CRNRandomCopyBytes failed %d (%s), bailing...", error, std::strerror(error));
    // When only the second draw fails, the buffer already holds a full new key, so it is zeroed
    // before the session ends.
    std::fill(keyMaterial_.begin(), keyMaterial_.end(), 0);
    _endSessionWithReason(kEndReasonEncryptionFailed);
    return false;
  }
  SSRCSend_ = words[0];
  // Only the low 16 bits are kept, so the start lies between 0 and 65535: a drawn 0x0001ABCD gives
  // 0xABCD.
  seqSendStart_ = static_cast<uint16_t>(words[1] & 0xFFFFu);
  seqSend_ = seqSendStart_;
  message.set(std::string(HVXDSessionMessageKeyMaterial), hvx::Value(hvx::Data(keyMaterial_.begin(), keyMaterial_.end())));
  sessionMessagesAddRequired(message, HVXDSessionMessageSelfSSRC, hvx::Value(SSRCSend_));
  sessionMessagesAddRequired(message, HVXDSessionMessageSelfSeqStart, hvx::Value(seqSendStart_));
  return true;
}

// Returns nothing only when the legacy key material could not be drawn; by then the session has
// been ended, and the caller has only its own state to tidy.
std::optional<hvx::ValueDictionary> HVXDSession::invitationMessage(
    const std::optional<hvx::ValueDictionary>& inviteOptions, const std::optional<hvx::Data>& context,
    bool declineOnError, const std::optional<hvx::Data>& connectionData) {
  hvx::ValueDictionary message;
  sessionMessagesAddRequired(message, HVXDSessionMessageVersion, hvx::Value(HVXSessionProtocolVersionNumber()));
  sessionMessagesAddRequired(message, HVXDSessionMessageBlob, sessionMessagesData(connectionData));
  // The version is already in the message, so it is skipped here; what remains is the session ID
  // and the participant ID, as far as they are set.
  for (const auto& [key, value] : commonMessage()) {
    if (key != HVXDSessionMessageVersion) message.set(key, value);
  }
  sessionMessagesAddRequired(message, HVXDSessionMessageTransportType, hvx::Value(transportType_));
  sessionMessagesAddRequired(message, HVXDSessionMessageDeclineOnNetworkError, hvx::Value(declineOnError));
  if (inviteOptions) message.set(std::string(HVXDSessionMessageInviteOptions), hvx::Value(*inviteOptions));
  sessionMessagesAddOptional(message, HVXDSessionMessageContext, sessionMessagesData(context));
  sessionMessagesAddOptional(message, HVXDSessionMessageTrexaSessionToken, trexaSessionToken_);
  message.set(std::string(HVXDSessionMessageNeedsToWaitForPreConnectionData), hvx::Value(enableSKE_));
  message.set(std::string(HVXDSessionMessageDisableEncryption), hvx::Value(disableEncryption_));
  message.set(std::string(HVXDSessionMessageSingleChannelDirectMode), hvx::Value(enableSingleChannelDirectMode_));
  message.set(std::string(HVXDSessionMessageUseStunMessageIntegrity), hvx::Value(true));
  message.set(std::string(HVXDSessionMessageUseSecureTXControlMessage), hvx::Value(true));
  // A hint of 0 or 1 is left out, so a receiver must read a missing key as no hint; 2 is the first
  // value sent.
  if (connectionCountHint_ > 1)
    message.set(std::string(HVXDSessionMessageConnectionCountHint), hvx::Value(connectionCountHint_));
  // The branches exclude each other: a legacy invitation carries key material and neither of these
  // two flags.
  if (!isLegacy_) {
    message.set(std::string(HVXDSessionMessageUseCloudPairedControlChannel), hvx::Value(true));
    message.set(std::string(HVXDSessionMessageUsePhoneVelithLocalMessage), hvx::Value(true));
  } else if (!addLegacyKeyMaterial(message)) {
    return std::nullopt;
  }
  return message;
}

// The form picks both the blob and the closing keys. Legacy ends with key material, the other
// forms with capability flags, and only Legacy can return nothing.
std::optional<hvx::ValueDictionary> HVXDSession::acceptMessage(AcceptForm form,
                                                               const std::optional<hvx::Data>& context,
                                                               const std::optional<hvx::Data>& connectionData) {
  hvx::ValueDictionary message;
  sessionMessagesAddRequired(message, HVXDSessionMessageVersion, hvx::Value(HVXSessionProtocolVersionNumber()));
  std::optional<hvx::Data> blob = connectionData;
  // The paired device form sends a present, zero-length blob, so no warning is logged. This form
  // and Remote both ignore the caller's connectionData.
  if (form == AcceptForm::DefaultPairedDevice) blob = hvx::Data{};
  if (form == AcceptForm::Remote) blob = localBlob_;
  sessionMessagesAddRequired(message, HVXDSessionMessageBlob, sessionMessagesData(blob));
  for (const auto& [key, value] : commonMessage()) {
    if (key != HVXDSessionMessageVersion) message.set(key, value);
  }
  sessionMessagesAddOptional(message, HVXDSessionMessageContext, sessionMessagesData(context));
  // Returns before the flags below, so a legacy accept never carries them.
  if (form == AcceptForm::Legacy) {
    if (!addLegacyKeyMaterial(message)) return std::nullopt;
    return message;
  }
  message.set(std::string(HVXDSessionMessageUseCloudPairedControlChannel), hvx::Value(true));
  message.set(std::string(HVXDSessionMessageUseStunMessageIntegrity), hvx::Value(true));
  message.set(std::string(HVXDSessionMessageUseSecureTXControlMessage), hvx::Value(true));
  if (form == AcceptForm::Remote)
    message.set(std::string(HVXDSessionMessageUsePhoneVelithLocalMessage), hvx::Value(true));
  return message;
}

hvx::ValueDictionary HVXDSession::declineMessage(const std::optional<hvx::Data>& context) const {
  hvx::ValueDictionary message = commonMessage();
  sessionMessagesAddOptional(message, HVXDSessionMessageContext, sessionMessagesData(context));
  return message;
}

// A reason of 0 means there is none to tell, and its key is left out. Other reasons are stored as
// signed 32-bit numbers.
hvx::ValueDictionary HVXDSession::cancelMessage(uint32_t remoteEndReason, const std::optional<hvx::Data>& context) const {
  hvx::ValueDictionary message = commonMessage();
  if (remoteEndReason != 0)
    message.set(std::string(HVXDSessionMessageRemoteEndReason), hvx::Value(static_cast<int32_t>(remoteEndReason)));
  sessionMessagesAddOptional(message, HVXDSessionMessageContext, sessionMessagesData(context));
  return message;
}

hvx::ValueDictionary HVXDSession::sessionMessage(const std::optional<hvx::Data>& info) const {
  hvx::ValueDictionary message = commonMessage();
  sessionMessagesAddOptional(message, HVXDSessionMessageInfo, sessionMessagesData(info));
  return message;
}

// Has the same keys as a decline, so the dictionary alone does not tell the two apart; the command
// it is sent with has to.
hvx::ValueDictionary HVXDSession::endMessage(const std::optional<hvx::Data>& context) const {
  hvx::ValueDictionary message = commonMessage();
  sessionMessagesAddOptional(message, HVXDSessionMessageContext, sessionMessagesData(context));
  return message;
}

// The subcommand is written even when it is 0, since a number always counts as a value here.
hvx::ValueDictionary HVXDSession::reinitiateMessage(int64_t subcommand) const {
  hvx::ValueDictionary message = commonMessage();
  sessionMessagesAddRequired(message, HVXDSessionMessageReinitiateSubcommand, hvx::Value(subcommand));
  return message;
}

}  // namespace hvx::sessions
