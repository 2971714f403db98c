#include "HVXAgent/registration/RegistrationNotifyPoster.h"

#include <memory>
#include <mutex>
#include <utility>

namespace hvx::registration {
namespace {

std::mutex& posterMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<NotifyPoster>& installedPoster() {
  static std::shared_ptr<NotifyPoster> poster;
  return poster;
}

}  // namespace

void setNotifyPoster(NotifyPoster poster) {
  std::lock_guard<std::mutex> guard(posterMutex());
  installedPoster() = poster ? std::make_shared<NotifyPoster>(std::move(poster)) : nullptr;
}

void postNotifyName(std::string_view name) {
  std::shared_ptr<NotifyPoster> poster;
  {
    std::lock_guard<std::mutex> guard(posterMutex());
    poster = installedPoster();
  }
  // Called outside the mutex so that a poster may post again or replace itself.
  if (poster) (*poster)(name);
}

}  // namespace hvx::registration
