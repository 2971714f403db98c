/*
 * Answers the proximity link manager's interface without a radio behind it. Apart from the two
 * peer-tracking calls, which have empty bodies, the operations that return nothing go through one
 * private helper that reports them by name as not yet available. The two queries return constants.
 * The class has no fields, so no call changes the outcome of another and start and stop calls need
 * not be paired.
 */
#pragma once

#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::links {

// Stands in for the proximity link manager: it connects, scans and advertises nothing, and its
// radio is in state Unknown.
class InertRZLinkManager : public ::HVXRZLinkManager {
 public:
  // The peer identifier is neither kept nor passed to the report. No callback tells the caller
  // that the connection will not come, so one that waits for it needs its own time limit.
  void connectToPeer(const std::string&) override { inert("connectToPeer"); }
  void disconnectFromPeer(const std::string&) override { inert("disconnectFromPeer"); }
  void removeLink(const std::shared_ptr<HVXBTLELink>&) override { inert("removeLink"); }
  void setAlwaysConnectedForCBUUID(const std::string&) override { inert("setAlwaysConnectedForCBUUID"); }
  // The weak reference is gone when the call returns, so it makes no difference whether the
  // delegate is set before or after the other operations.
  void setDelegate(std::weak_ptr<HVXRZLinkManagerDelegate>) override { inert("setDelegate"); }
  void addConnectivityDelegate(std::weak_ptr<HVXRZLinkManagerConnectivityDelegate>) override {
    inert("addConnectivityDelegate");
  }
  // Accepts a delegate whether or not it was ever added, since addConnectivityDelegate keeps none.
  void removeConnectivityDelegate(const std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>&) override {
    inert("removeConnectivityDelegate");
  }
  // Remains false after a start call too: startScanningForType followed by this query does not
  // give true.
  bool isScanningOrAdvertising() const override { return false; }
  // The value never changes, so work held back until the radio reports another state stays held
  // back.
  int64_t state() const override { return 0; }
  // Type, data and options are all ignored, so an absent payload and a filled one have the same
  // result, and the report does not say which type was asked for.
  void startAdvertisingOfTypeWithDataWithOptions(int64_t, const std::optional<hvx::Data>&,
                                                 const std::optional<hvx::ValueDictionary>&) override {
    inert("startAdvertisingOfType");
  }
  void stopAdvertisingOfType(int64_t) override { inert("stopAdvertisingOfType"); }
  // The four variants that start a scan report the same operation text, so the report alone does
  // not tell which of them was called.
  void startScanningForTypeWithDataMaskPeers(int64_t, const std::optional<hvx::Data>&,
                                             const std::optional<hvx::Data>&,
                                             const std::optional<hvx::Value::Array>&) override {
    inert("startScanningForType");
  }
  void startScanningForTypeWithDataMask(int64_t, const std::optional<hvx::Data>&,
                                        const std::optional<hvx::Data>&) override {
    inert("startScanningForType");
  }
  void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(int64_t, const std::optional<hvx::Data>&,
                                                                  const std::optional<hvx::Data>&,
                                                                  const std::optional<hvx::Value::Array>&, bool,
                                                                  bool) override {
    inert("startScanningForType");
  }
  void startScanningForTypeWithDataMaskBoostedScanDuplicates(int64_t, const std::optional<hvx::Data>&,
                                                             const std::optional<hvx::Data>&, bool, bool) override {
    inert("startScanningForType");
  }
  void stopScanningForType(int64_t) override { inert("stopScanningForType"); }
  // Tracking calls are not even reported, so unlike the scan calls they leave no trace of having
  // been made.
  void velithStartTrackingPeerForType(const std::optional<std::string>&, int64_t) override {}
  void velithStopTrackingPeerForType(const std::optional<std::string>&, int64_t) override {}
  // The message context is not stored, so this call does not prolong its life.
  void clientInstanceCreatedWithMessageContext(const std::shared_ptr<QLMessageContext>&) override {
    inert("clientInstanceCreatedWithMessageContext");
  }
  void clientInstancesRemoved() override { inert("clientInstancesRemoved"); }
  void sendReset() override { inert("sendReset"); }

 private:
  // Reports under the interface's name, not this class's, which is the name to look for. Being
  // private, it is out of reach of a subclass, which has to do its own reporting in the methods it
  // overrides.
  static void inert(const char* operation) { logNotYetAvailable("HVXRZLinkManager", operation); }
};

}  // namespace hvx::links
