#pragma once

#include <memory>
#include <string>

#include "platform/instances/SharedInstance.h"

class HVXLinkDelegate;

// A class that sharedInstance() serves: every call is = 0.
class HVXLinkManager : public hvx::SharedInstance<HVXLinkManager> {
 public:
  virtual ~HVXLinkManager() {}
  virtual void start() = 0;
  virtual bool isConnected(const std::string& deviceID) const { return false; }
  virtual void stop() {}
  virtual void flush(int direction) { (void)direction; }
  virtual void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) { delegate_ = delegate; }
  virtual std::string name() const;
  // virtual int commentedOut() { return 1; }
  static int count() { return 0; }
  int linkCount() const { return 0; }

 private:
  std::weak_ptr<HVXLinkDelegate> delegate_;
};

// A listener: empty bodies for optional events are fine, answers are not.
class HVXLinkDelegate {
 public:
  virtual ~HVXLinkDelegate() = default;
  virtual void linkDidConnect(const std::string& deviceID) { (void)deviceID; }
  virtual void linkDidDisconnect(const std::string&) {}
  virtual bool linkShouldReconnect(const std::string&) { return true; }
  virtual void linkDidFail(const std::string& deviceID) { failures.push_back(deviceID); }
  // A nested class is a class of its own.
  struct Options {
    virtual int retries() const { return 3; }
  };
  std::vector<std::string> failures;
};

// A value type whose overrides answer a base of another library: not an api call.
class HVXLinkReport : public PlatformReport {
 public:
  std::string kind() const override { return "link"; }
  bool linkDidConnect(const std::string&) override { return true; }
};

// An api class deriving from another: its override of an api call is held to the same rule.
class HVXUDPLinkManager : public HVXLinkManager {
 public:
  void start() override {}
  bool isConnected(const std::string&) const override { return true; }
  std::string kind() const override { return "udp"; }
};
