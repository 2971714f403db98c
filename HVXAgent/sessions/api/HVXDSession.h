#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// A real-time session, as the relay allocator and the client request handlers reach it. Main
// queue.
class HVXDSession {
 public:
  virtual ~HVXDSession() = default;

  // The unique ID of the account the session runs on.
  virtual std::string accountID() const = 0;
  // The client that owns the session: its events go to it and it is cleaned up with it.
  virtual void setClientID(const std::optional<std::string>& clientID) = 0;
  // The process of that client (pid and start time): only it may take the session's client
  // data channel.
  virtual void setClientProcess(pid_t pid, uint64_t startTime) = 0;

  // Connects the session's global link through the relay allocation of `sessionInfo`
  // (docs/formats.md, "Relay allocation").
  virtual void connectToTXServerWithSessionInfo(const hvx::ValueDictionary& sessionInfo) = 0;
  // Sends the client's data (none allowed) to the session's peers as a session MESSAGE.
  virtual void sendSessionMessage(const std::optional<hvx::Data>& data) = 0;
  // The initiator's invitation, with the client's options or data.
  virtual void sendInvitationWithOptionsDeclineOnError(const std::optional<hvx::ValueDictionary>& options,
                                                       bool declineOnError) = 0;
  virtual void sendInvitationWithDataDeclineOnError(const std::optional<hvx::Data>& data, bool declineOnError) = 0;
  // The receiver's answers: ACCEPT, or DECLINE and the end.
  virtual void acceptInvitation() = 0;
  virtual void acceptInvitationWithData(const std::optional<hvx::Data>& data) = 0;
  virtual void declineInvitation() = 0;
  virtual void declineInvitationWithData(const std::optional<hvx::Data>& data) = 0;
  // CANCEL to every destination, then the end (reason 5); the override is the reason the peers
  // are told (0: none).
  virtual void cancelInvitation() = 0;
  virtual void cancelInvitationWithData(const std::optional<hvx::Data>& data) = 0;
  virtual void cancelInvitationWithRemoteEndedReasonOverride(uint32_t remoteEndReason) = 0;

  // A legacy session's audio and muting (neither is offered: the clients are told NO).
  virtual void setAudioEnabled(bool enabled) = 0;
  virtual void setMuted(bool muted) = 0;
  // A legacy session's client socket, which the session takes over; any other session closes it.
  virtual void startListeningOnClientSocketIsRawSocket(int socketDescriptor, bool isRawSocket) = 0;

  // The relay session the peer accepted.
  virtual void setAcceptedRelaySession(const std::string& relaySessionID) = 0;
  // Ends the session with the initiator's (11) or the receiver's (12) reason.
  virtual void endSession() = 0;
  // Sends END with the client's data (none allowed) and ends the session.
  virtual void endSessionWithData(const std::optional<hvx::Data>& data) = 0;
  // The client's preferences: link protocol, interface flags, client UUID (docs/formats.md,
  // "Session preferences").
  virtual void setPreferences(const hvx::ValueDictionary& preferences) = 0;
  // The invitation's time-out in seconds; the invitation timer is armed again with it.
  virtual void setInviteTimeout(int64_t seconds) = 0;
};
