// A link that takes every packet, answers success and keeps nothing: no peer keys, no delegate,
// state not ready, no stats. The base of the fakes of tests and benchmarks that record or script
// one or two calls and override just those.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"

namespace hvx::links::testing {

class QuietLink : public ::HVXLink {
 public:
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer*, const std::optional<std::string>&,
                                                           const std::optional<std::string>&) override {
    return HVXLinkSendResultSuccess;
  }
  std::optional<std::string> generateLinkReportIsCurrentLink(double, bool) override { return std::nullopt; }
  hvx::ValueDictionary copyLinkStatsDict() override { return {}; }
  std::optional<std::string> cbuuid() const override { return std::nullopt; }
  void setCbuuid(std::optional<std::string>) override {}
  std::optional<std::string> deviceUniqueID() const override { return std::nullopt; }
  void setDeviceUniqueID(std::optional<std::string>) override {}
  std::string linkTypeString() const override { return "quiet"; }
  std::string_view linkKey() const override { return kHVXLinkNoneKey; }
  uint64_t clientLinkType() const override { return 0; }
  HVXLinkState state() const override { return HVXLinkStateNotReady; }
  uint64_t headerOverhead() const override { return 0; }
  std::weak_ptr<HVXLinkDelegate> delegate() const override { return {}; }
  void setDelegate(std::weak_ptr<HVXLinkDelegate>) override {}
  std::weak_ptr<HVXLinkDelegate> alternateDelegate() const override { return {}; }
  void setAlternateDelegate(std::weak_ptr<HVXLinkDelegate>) override {}
};

}  // namespace hvx::links::testing
