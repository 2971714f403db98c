#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXOTRSession.h"
#include "platform/crypto/CRNOTRSession.h"

namespace hvx::tunneldelivery {

// An OTR session of the message-protection library as the daemon hands it out. The controller
// keeps the library session it wraps (to serialise it and process handshake packets). Any thread.
class HVXCryptoneOTRSession final : public ::HVXOTRSession {
 public:
  explicit HVXCryptoneOTRSession(std::shared_ptr<CRNOTRSession> session, std::string token);

  int32_t signAndProtect(std::span<const uint8_t> message, std::vector<uint8_t>& out) override;
  int32_t verifyAndExpose(std::span<const uint8_t> message, std::vector<uint8_t>& out) override;
  std::string description() const override;

  const std::shared_ptr<CRNOTRSession>& librarySession() const { return session_; }
  bool isReadyForMessages() const { return CRNOTRSGetIsReadyForMessages(session_); }

 private:
  const std::shared_ptr<CRNOTRSession> session_;
  const std::string token_;
};

}  // namespace hvx::tunneldelivery
