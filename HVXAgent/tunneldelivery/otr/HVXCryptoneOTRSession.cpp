/*
 * Passes protecting and exposing of messages straight to the wrapped library session, which fills
 * the caller's buffer and whose status code is returned unchanged.
 */
#include "HVXAgent/tunneldelivery/otr/HVXCryptoneOTRSession.h"

#include <cstdio>
#include <utility>

namespace hvx::tunneldelivery {

HVXCryptoneOTRSession::HVXCryptoneOTRSession(std::shared_ptr<CRNOTRSession> session, std::string token)
    : session_(std::move(session)), token_(std::move(token)) {}

int32_t HVXCryptoneOTRSession::signAndProtect(std::span<const uint8_t> message, std::vector<uint8_t>& out) {
  return CRNOTRSSignAndProtectMessage(session_, message, out);
}

int32_t HVXCryptoneOTRSession::verifyAndExpose(std::span<const uint8_t> message, std::vector<uint8_t>& out) {
  return CRNOTRSVerifyAndExposeMessage(session_, message, out);
}

std::string HVXCryptoneOTRSession::description() const {
  // A 64-bit address usually prints in at most 18 characters, so 32 bytes hold it with its
  // terminator.
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(session_.get()));
  return "<HVXOTRSession " + std::string(address) + " " + token_ + (isReadyForMessages() ? " ready>" : " not ready>");
}

}  // namespace hvx::tunneldelivery
