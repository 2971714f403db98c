#include "HVXAgent/entry/TrexaAllocationTargetAdapter.h"

#include <utility>

#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"

namespace hvx::entry {

namespace {

class TrexaAllocationSession final : public HVXTrexaAllocationTarget::Session {
 public:
  explicit TrexaAllocationSession(std::shared_ptr<HVXDSession> session) : session_(std::move(session)) {}
  void connectToTXServerWithSessionInfo(const hvx::ValueDictionary& sessionInfo) override {
    session_->connectToTXServerWithSessionInfo(sessionInfo);
  }
  void setAcceptedRelaySession(const std::string& relaySessionID) override {
    session_->setAcceptedRelaySession(relaySessionID);
  }

 private:
  const std::shared_ptr<HVXDSession> session_;
};

}  // namespace

std::shared_ptr<HVXTrexaAllocationTarget::Session> TrexaAllocationTargetAdapter::sessionWithUniqueID(
    const std::string& uniqueID) {
  std::shared_ptr<HVXDSessionController> sessions = HVXDSessionController::sharedInstance();
  std::shared_ptr<HVXDSession> session = sessions ? sessions->sessionWithUniqueID(uniqueID) : nullptr;
  if (!session) return nullptr;
  return std::make_shared<TrexaAllocationSession>(std::move(session));
}

void TrexaAllocationTargetAdapter::connectGlobalLinkForDefaultPairedDevice(const HVXGlobalLinkSessionInfo& sessionInfo) {
  if (std::shared_ptr<HVXUTunController> tunnel = HVXUTunController::sharedInstance()) {
    tunnel->connectGlobalLinkForDefaultPairedDevice(sessionInfo);
  }
}

}  // namespace hvx::entry
