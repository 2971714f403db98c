#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <unistd.h>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// A real-time session, as the relay allocator and the client request handlers reach it. Main
// queue. The defaults do nothing.
class HVXDSession {
 public:
  virtual ~HVXDSession() = default;

  // The unique ID of the account the session runs on.
  virtual std::string accountID() const { return std::string(); }
  // The client that owns the session: its events go to it and it is cleaned up with it.
  virtual void setClientID(const std::optional<std::string>& clientID) { (void)clientID; }
  // The process of that client (pid and start time): only it may take the session's client
  // data channel.
  virtual void setClientProcess(pid_t pid, uint64_t startTime) {
    (void)pid;
    (void)startTime;
  }

  // Connects the session's global link through the relay allocation of `sessionInfo`
  // (docs/formats.md, "Relay allocation").
  virtual void connectToTXServerWithSessionInfo(const hvx::ValueDictionary& sessionInfo) { (void)sessionInfo; }
  // Sends the client's data (none allowed) to the session's peers as a session MESSAGE.
  virtual void sendSessionMessage(const std::optional<hvx::Data>& data) { (void)data; }
  // The initiator's invitation, with the client's options or data.
  virtual void sendInvitationWithOptionsDeclineOnError(const std::optional<hvx::ValueDictionary>& options,
                                                       bool declineOnError) {
    (void)options, (void)declineOnError;
  }
  virtual void sendInvitationWithDataDeclineOnError(const std::optional<hvx::Data>& data, bool declineOnError) {
    (void)data, (void)declineOnError;
  }
  // The receiver's answers: ACCEPT, or DECLINE and the end.
  virtual void acceptInvitation() {}
  virtual void acceptInvitationWithData(const std::optional<hvx::Data>& data) { (void)data; }
  virtual void declineInvitation() {}
  virtual void declineInvitationWithData(const std::optional<hvx::Data>& data) { (void)data; }
  // CANCEL to every destination, then the end (reason 5); the override is the reason the peers
  // are told (0: none).
  virtual void cancelInvitation() {}
  virtual void cancelInvitationWithData(const std::optional<hvx::Data>& data) { (void)data; }
  virtual void cancelInvitationWithRemoteEndedReasonOverride(uint32_t remoteEndReason) { (void)remoteEndReason; }

  // A legacy session's audio and muting (neither is offered: the clients are told NO).
  virtual void setAudioEnabled(bool enabled) { (void)enabled; }
  virtual void setMuted(bool muted) { (void)muted; }
  // A legacy session's client socket, which the session takes over; any other session closes it.
  virtual void startListeningOnClientSocketIsRawSocket(int socketDescriptor, bool isRawSocket) {
    (void)isRawSocket;
    if (socketDescriptor >= 1) ::close(socketDescriptor);
  }

  // The relay session the peer accepted.
  virtual void setAcceptedRelaySession(const std::string& relaySessionID) { (void)relaySessionID; }
  // Ends the session with the initiator's (11) or the receiver's (12) reason.
  virtual void endSession() {}
  // Sends END with the client's data (none allowed) and ends the session.
  virtual void endSessionWithData(const std::optional<hvx::Data>& data) { (void)data; }
  // The client's preferences: link protocol, interface flags, client UUID (docs/formats.md,
  // "Session preferences").
  virtual void setPreferences(const hvx::ValueDictionary& preferences) { (void)preferences; }
  // The invitation's time-out in seconds; the invitation timer is armed again with it.
  virtual void setInviteTimeout(int64_t seconds) { (void)seconds; }
};
