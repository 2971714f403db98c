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
  std::optional<std::string> cbuuid() const override { return readEndpoint(cbuuid_); }
  void setCbuuid(std::optional<std::string> cbuuid) override { writeEndpoint(cbuuid_, peerKey(std::move(cbuuid))); }
  std::optional<std::string> deviceUniqueID() const override { return readEndpoint(deviceUniqueID_); }
  void setDeviceUniqueID(std::optional<std::string> id) override { writeEndpoint(deviceUniqueID_, std::move(id)); }
  std::weak_ptr<HVXLinkDelegate> delegate() const override { return readEndpoint(delegate_); }
  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override { writeEndpoint(delegate_, std::move(delegate)); }
  std::weak_ptr<HVXLinkDelegate> alternateDelegate() const override { return readEndpoint(alternateDelegate_); }
  void setAlternateDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override {
    writeEndpoint(alternateDelegate_, std::move(delegate));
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
  static PeerKey peerKey(std::optional<std::string> cbuuid) {
    if constexpr (std::is_same_v<PeerKey, std::string>) {
      return std::move(cbuuid).value_or("");
    } else {
      return cbuuid;
    }
  }
  template <typename Field>
  Field readEndpoint(const Field& field) const {
    std::lock_guard lock(endpointsMutex_);
    return field;
  }
  template <typename Field>
  void writeEndpoint(Field& field, Field value) {
    std::lock_guard lock(endpointsMutex_);
    field = std::move(value);
  }

  [[no_unique_address]] mutable Mutex endpointsMutex_;
};
