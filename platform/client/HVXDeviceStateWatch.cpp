#include "platform/client/HVXDeviceStateWatch.h"

#include <set>

#include "platform/foundation/HVXDeviceProperties.h"

namespace hvx::client {

HVXDeviceStateWatch::HVXDeviceStateWatch(std::shared_ptr<platform::SystemNotify> notify, platform::Queue queue,
                                         std::function<void()> changed)
    : notify_(std::move(notify)),
      queue_(std::move(queue)),
      changed_(std::make_shared<std::function<void()>>(std::move(changed))) {}

HVXDeviceStateWatch::~HVXDeviceStateWatch() {
  if (!notify_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, token] : checks_) notify_->cancel(token);
  for (const auto& [name, token] : watched_) notify_->cancel(token);
}

std::string HVXDeviceStateWatch::nameForDevice(const std::string& uniqueID) {
  return std::string(HVXDeviceStateTokenPrefix) + "-" + uniqueID;
}

bool HVXDeviceStateWatch::isNearby(const std::string& uniqueID) {
  if (!notify_ || uniqueID.empty()) return false;
  const std::string name = nameForDevice(uniqueID);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = checks_.find(name);
  if (found == checks_.end()) {
    if (checks_.size() >= kMostNames) {
      notify_->cancel(checks_.begin()->second);
      checks_.erase(checks_.begin());
    }
    const platform::SystemNotify::Token token = notify_->registerCheck(name);
    if (token == platform::SystemNotify::kInvalidToken) return false;
    found = checks_.emplace(name, token).first;
  }
  return (notify_->getState(found->second).value_or(0) & kHVXDeviceStatePropertiesIsNearby) != 0;
}

void HVXDeviceStateWatch::watch(const std::vector<std::string>& uniqueIDs) {
  if (!notify_ || !queue_) return;
  std::set<std::string> wanted;
  for (const std::string& uniqueID : uniqueIDs) {
    if (!uniqueID.empty() && wanted.size() < kMostNames) wanted.insert(nameForDevice(uniqueID));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    notify_->cancel(it->second);
    it = watched_.erase(it);
  }
  std::weak_ptr<std::function<void()>> changed = changed_;
  for (const std::string& name : wanted) {
    if (watched_.count(name)) continue;
    const platform::SystemNotify::Token token = notify_->registerDispatch(name, queue_, [changed](auto) {
      if (std::shared_ptr<std::function<void()>> call = changed.lock(); call && *call) (*call)();
    });
    if (token != platform::SystemNotify::kInvalidToken) watched_.emplace(name, token);
  }
}

}  // namespace hvx::client
