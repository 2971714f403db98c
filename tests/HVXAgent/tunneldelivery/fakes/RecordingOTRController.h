// An OTR session controller that keeps what it is asked to do: the resumes, the tokens whose
// negotiation a paired device suspended, the negotiation data handed in, and the protection
// classes the paired device's identity was asked for. It hands out the sessions and the paired
// identity the test gives it. The paired-identity reads may come from any thread; everything
// else runs on the main queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRSession.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietOTRController.h"

namespace hvx::tunneldelivery::testing {

class RecordingOTRController final : public QuietOTRController {
 public:
  // ---- what it hands out ----
  std::map<std::string, std::shared_ptr<HVXOTRSession>> sessions;  // by token
  std::shared_ptr<CRNPublicIdentity> pairedIdentity;

  // ---- what it was asked, oldest first ----
  int resumes = 0;
  std::vector<std::string> suspended;  // the tokens
  // The token ("(none)" without one) and the data of each negotiation message.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> negotiations;
  std::vector<uint32_t> pairedClassesAsked() const {
    std::lock_guard<std::mutex> guard(askedMutex_);
    return pairedClassesAsked_;
  }

  void resumeSessionNegotiation() override { ++resumes; }
  void suspendSessionNegotiationAskedByPairedDevice(const std::string& token, bool) override {
    suspended.push_back(token);
  }
  void processNegotiationDataDeviceUniqueIDTokenNegotiationCount(const std::vector<uint8_t>& data, const std::string&,
                                                                const std::optional<std::string>& token,
                                                                uint32_t) override {
    negotiations.emplace_back(token.value_or("(none)"), data);
  }
  std::shared_ptr<HVXOTRSession> copySessionForToken(const std::string& token) override {
    auto found = sessions.find(token);
    return found == sessions.end() ? nullptr : found->second;
  }
  std::shared_ptr<CRNPublicIdentity> copyPairedDevicePublicIdentityWithDataProtectionClass(uint32_t dpClass) override {
    std::lock_guard<std::mutex> guard(askedMutex_);
    pairedClassesAsked_.push_back(dpClass);
    return pairedIdentity;
  }

 private:
  mutable std::mutex askedMutex_;
  std::vector<uint32_t> pairedClassesAsked_;
};

}  // namespace hvx::tunneldelivery::testing
