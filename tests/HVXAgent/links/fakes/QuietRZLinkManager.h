// A proximity link manager that does nothing, with its radio powered on (state 3): the base of
// the fakes of tests that only need one to be installed, or that record one or two calls and
// override just those.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXRZLinkManager.h"

namespace hvx::links::testing {

// Its answers are constants and its calls don't lead to one another, so a subclass that overrides
// one call changes nothing about the rest.
class QuietRZLinkManager : public ::HVXRZLinkManager {
 public:
  void connectToPeer(const std::string&) override {}
  void disconnectFromPeer(const std::string&) override {}
  void removeLink(const std::shared_ptr<HVXBTLELink>&) override {}
  void setAlwaysConnectedForCBUUID(const std::string&) override {}
  // The delegate is dropped, as are the connectivity delegates below. A fake that has to report
  // something must override this and keep the weak pointer itself.
  void setDelegate(std::weak_ptr<HVXRZLinkManagerDelegate>) override {}
  void addConnectivityDelegate(std::weak_ptr<HVXRZLinkManagerConnectivityDelegate>) override {}
  void removeConnectivityDelegate(const std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>&) override {}
  // Stays false even after a start call, because no call here changes any state.
  bool isScanningOrAdvertising() const override { return false; }
  // Constant from the start, so code that checks for a powered radio goes ahead at once; no state
  // change is ever announced by this class.
  int64_t state() const override { return 3; }
  void startAdvertisingOfTypeWithDataWithOptions(int64_t, const std::optional<hvx::Data>&,
                                                 const std::optional<hvx::ValueDictionary>&) override {}
  void stopAdvertisingOfType(int64_t) override {}
  // The four ways to start a scan are separate calls, and none forwards to another. A fake that
  // records scans has to override each variant that the code under test may use, or it will miss
  // some.
  void startScanningForTypeWithDataMaskPeers(int64_t, const std::optional<hvx::Data>&,
                                             const std::optional<hvx::Data>&,
                                             const std::optional<hvx::Value::Array>&) override {}
  void startScanningForTypeWithDataMask(int64_t, const std::optional<hvx::Data>&,
                                        const std::optional<hvx::Data>&) override {}
  void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(int64_t, const std::optional<hvx::Data>&,
                                                                  const std::optional<hvx::Data>&,
                                                                  const std::optional<hvx::Value::Array>&, bool,
                                                                  bool) override {}
  void startScanningForTypeWithDataMaskBoostedScanDuplicates(int64_t, const std::optional<hvx::Data>&,
                                                             const std::optional<hvx::Data>&, bool, bool) override {}
  void stopScanningForType(int64_t) override {}
  void velithStartTrackingPeerForType(const std::optional<std::string>&, int64_t) override {}
  void velithStopTrackingPeerForType(const std::optional<std::string>&, int64_t) override {}
  void clientInstanceCreatedWithMessageContext(const std::shared_ptr<QLMessageContext>&) override {}
  void clientInstancesRemoved() override {}
  // Nothing is kept, so there is nothing to reset.
  void sendReset() override {}
};

}  // namespace hvx::links::testing
