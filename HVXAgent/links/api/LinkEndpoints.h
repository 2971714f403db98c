#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "HVXAgent/links/api/HVXLinkDelegate.h"

// The lock of a link whose peer key, device unique ID and delegates are read and set on one
// thread only: it costs nothing.
struct LinkEndpointsUnlocked {
  void lock() {}
  void unlock() {}
};

// What every link keeps of the peer it reaches and of the delegates it tells, with the accessors
// of HVXLink. `Interface` is HVXLink or one of the interfaces derived from it. `Mutex` is
// std::mutex for a link whose endpoints another thread reads or sets (such a link reads them
// through the accessors too), LinkEndpointsUnlocked otherwise. `PeerKey` is std::string for a
// link that always has a peer key: setting none stores the empty key.
template <typename Interface, typename Mutex = LinkEndpointsUnlocked, typename PeerKey = std::optional<std::string>>
class LinkEndpoints : public Interface {
 public:
  std::optional<std::string> cbuuid() const override {
    std::lock_guard lock(endpointsMutex_);
    return cbuuid_;
  }
  void setCbuuid(std::optional<std::string> cbuuid) override {
    std::lock_guard lock(endpointsMutex_);
    if constexpr (std::is_same_v<PeerKey, std::string>) {
      cbuuid_ = std::move(cbuuid).value_or("");
    } else {
      cbuuid_ = std::move(cbuuid);
    }
  }
  std::optional<std::string> deviceUniqueID() const override {
    std::lock_guard lock(endpointsMutex_);
    return deviceUniqueID_;
  }
  void setDeviceUniqueID(std::optional<std::string> deviceUniqueID) override {
    std::lock_guard lock(endpointsMutex_);
    deviceUniqueID_ = std::move(deviceUniqueID);
  }
  std::weak_ptr<HVXLinkDelegate> delegate() const override {
    std::lock_guard lock(endpointsMutex_);
    return delegate_;
  }
  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override {
    std::lock_guard lock(endpointsMutex_);
    delegate_ = std::move(delegate);
  }
  std::weak_ptr<HVXLinkDelegate> alternateDelegate() const override {
    std::lock_guard lock(endpointsMutex_);
    return alternateDelegate_;
  }
  void setAlternateDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override {
    std::lock_guard lock(endpointsMutex_);
    alternateDelegate_ = std::move(delegate);
  }

 protected:
  LinkEndpoints() = default;
  LinkEndpoints(std::optional<std::string> deviceUniqueID, PeerKey cbuuid)
      : cbuuid_(std::move(cbuuid)), deviceUniqueID_(std::move(deviceUniqueID)) {}

  PeerKey cbuuid_{};
  std::optional<std::string> deviceUniqueID_;
  std::weak_ptr<HVXLinkDelegate> delegate_;
  std::weak_ptr<HVXLinkDelegate> alternateDelegate_;

 private:
  [[no_unique_address]] mutable Mutex endpointsMutex_;
};
