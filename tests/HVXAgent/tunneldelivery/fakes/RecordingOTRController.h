// An OTR session controller that keeps what it is asked to do: the resumes, the tokens whose
// negotiation a paired device suspended, the negotiation data handed in, the negotiations
// started (with their error handlers), the session callbacks registered, and the protection
// classes the paired device's identity was asked for. The sessions named in `ready` are ready
// (a session set ready joins them), those in `messagable` messagable; it hands out the sessions
// and the paired identity the test gives it. The paired-identity reads may come from any
// thread; everything else runs on the queue of the code under test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRSession.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietOTRController.h"

namespace hvx::tunneldelivery::testing {

class RecordingOTRController final : public QuietOTRController {
 public:
  struct Start {
    std::string token;
    bool reset = false;
    std::function<void(int32_t)> errorHandler;
  };

  // ---- what it hands out ----
  std::map<std::string, std::shared_ptr<HVXOTRSession>> sessions;  // by token
  std::shared_ptr<CRNPublicIdentity> pairedIdentity;
  std::set<std::string> ready;       // the tokens whose session is ready
  std::set<std::string> messagable;  // the tokens with a messagable session

  // ---- what it was asked, oldest first ----
  int resumes = 0;
  std::vector<std::string> suspended;  // the tokens
  // The token ("(none)" without one) and the data of each negotiation message.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> negotiations;
  std::vector<Start> starts;
  std::map<std::pair<int32_t, HVXOTRSessionBlockKey>, HVXOTRSessionBlock> blocks;  // by type and key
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
  void startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(const std::string&, const std::string& token,
                                                                   bool reset,
                                                                   std::function<void(int32_t)> handler) override {
    starts.push_back({token, reset, std::move(handler)});
  }
  void addOTRSessionBlockSessionBlockKey(int32_t type, HVXOTRSessionBlock block, const HVXOTRSessionBlockKey& key) override {
    blocks[{type, key}] = std::move(block);
  }
  bool isSessionReady(const std::string& token) override { return ready.count(token) != 0; }
  void setSessionReady(const std::string& token) override { ready.insert(token); }
  bool hasMessagableOTRSessionForToken(const std::string& token) override { return messagable.count(token) != 0; }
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
