// A real-time session that does nothing: no account, every request dropped, a legacy client
// socket closed. Tests and fuzz targets of what reaches sessions derive from it and override only
// what their case looks at.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/sessions/api/HVXDSession.h"

namespace hvx::sessions::testing {

class QuietSession : public ::HVXDSession {
 public:
  std::string accountID() const override { return std::string(); }
  void setClientID(const std::optional<std::string>&) override {}
  void setClientProcess(pid_t, uint64_t) override {}
  void connectToTXServerWithSessionInfo(const hvx::ValueDictionary&) override {}
  void sendSessionMessage(const std::optional<hvx::Data>&) override {}
  void sendInvitationWithOptionsDeclineOnError(const std::optional<hvx::ValueDictionary>&, bool) override {}
  void sendInvitationWithDataDeclineOnError(const std::optional<hvx::Data>&, bool) override {}
  void acceptInvitation() override {}
  void acceptInvitationWithData(const std::optional<hvx::Data>&) override {}
  void declineInvitation() override {}
  void declineInvitationWithData(const std::optional<hvx::Data>&) override {}
  void cancelInvitation() override {}
  void cancelInvitationWithData(const std::optional<hvx::Data>&) override {}
  void cancelInvitationWithRemoteEndedReasonOverride(uint32_t) override {}
  void setAudioEnabled(bool) override {}
  void setMuted(bool) override {}
  void startListeningOnClientSocketIsRawSocket(int socketDescriptor, bool) override {
    if (socketDescriptor >= 1) ::close(socketDescriptor);
  }
  void setAcceptedRelaySession(const std::string&) override {}
  void endSession() override {}
  void endSessionWithData(const std::optional<hvx::Data>&) override {}
  void setPreferences(const hvx::ValueDictionary&) override {}
  void setInviteTimeout(int64_t) override {}
};

}  // namespace hvx::sessions::testing
