#include "platform/serverbag/HVXServerBag.h"

#include <cmath>

#include "platform/files/PropertyListFile.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/paths/RootDirectory.h"
#include "platform/serverbag/ServerBags.h"

namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("ServerBag");

void postToCentre(const std::shared_ptr<HVXServerBag>& bag) {
  platform::NotificationCenter::defaultCenter()._mainThreadPostNotificationNameObject(
      std::string(HVXServerBagFinishedLoadingNotification), platform::NotificationObject::of(bag));
}

}  // namespace

std::shared_ptr<HVXServerBag> HVXServerBag::sharedInstanceForBagType(int64_t bagType) {
  std::shared_ptr<platform::ServerBags> bags = platform::ServerBags::shared();
  return bags ? bags->bagForType(bagType) : nullptr;
}

std::filesystem::path HVXServerBag::pathForBagType(int64_t bagType) {
  return platform::RootDirectory::conf() / (bagType == 0 ? "server-bag.plist" : "server-bag-messaging.plist");
}

// An empty poster selects postToCentre, so announce() has a function to call either way.
HVXServerBag::HVXServerBag(int64_t bagType, std::filesystem::path file, Poster poster)
    : bagType_(bagType), file_(std::move(file)), poster_(poster ? std::move(poster) : Poster(postToCentre)) {}

std::string HVXServerBag::bagURL() const { return "file://" + file_.string(); }

// Copies the pointer under the lock; the caller then reads its snapshot unlocked, and a reload
// cannot change or free it. Two separate reads may therefore answer from different loads.
std::shared_ptr<const hvx::ValueDictionary> HVXServerBag::values() const {
  std::lock_guard lock(valuesMutex_);
  return values_;
}

std::optional<hvx::Value> HVXServerBag::objectForKey(std::string_view key) const {
  std::shared_ptr<const hvx::ValueDictionary> bag = values();
  if (!bag) return std::nullopt;
  const hvx::Value* value = bag->find(key);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<bool> HVXServerBag::boolForKey(std::string_view key) const {
  std::optional<hvx::Value> value = objectForKey(key);
  return value ? value->boolValue() : std::nullopt;
}

std::optional<int64_t> HVXServerBag::int64ForKey(std::string_view key) const {
  std::optional<hvx::Value> value = objectForKey(key);
  return value ? value->as<int64_t>() : std::nullopt;
}

std::optional<uint64_t> HVXServerBag::uint64ForKey(std::string_view key) const {
  std::optional<hvx::Value> value = objectForKey(key);
  return value ? value->as<uint64_t>() : std::nullopt;
}

std::optional<double> HVXServerBag::doubleForKey(std::string_view key) const {
  std::optional<hvx::Value> value = objectForKey(key);
  if (!value) return std::nullopt;
  if (value->kind() == hvx::Value::Kind::Double) return value->doubleValue();
  // A whole 30 reads as 30.0. The unsigned attempt comes second, for integers above the int64_t
  // maximum; beyond 2^53 the conversion to double may round.
  if (std::optional<int64_t> whole = value->as<int64_t>()) return static_cast<double>(*whole);
  if (std::optional<uint64_t> whole = value->as<uint64_t>()) return static_cast<double>(*whole);
  return std::nullopt;
}

std::optional<std::string> HVXServerBag::stringForKey(std::string_view key) const {
  std::optional<hvx::Value> value = objectForKey(key);
  return value ? value->as<std::string>() : std::nullopt;
}

std::optional<hvx::Value::Array> HVXServerBag::arrayForKey(std::string_view key) const {
  std::optional<hvx::Value> value = objectForKey(key);
  return value ? value->as<hvx::Value::Array>() : std::nullopt;
}

std::optional<hvx::ValueDictionary> HVXServerBag::dictionaryForKey(std::string_view key) const {
  std::optional<hvx::Value> value = objectForKey(key);
  return value ? value->as<hvx::ValueDictionary>() : std::nullopt;
}

std::optional<double> HVXServerBag::numberForKeyWithin(std::string_view key, double lowest, double highest) const {
  std::optional<double> number = doubleForKey(key);
  if (!number) return std::nullopt;
  if (!std::isfinite(*number) || *number < lowest || *number > highest) {
    QLWarn("Server bag %d: %@ = %f lies outside %f..%f, using the default", bagType_, std::string(key), *number, lowest,
           highest);
    return std::nullopt;
  }
  return number;
}

std::optional<std::string> HVXServerBag::urlWithKey(std::string_view key) const {
  std::optional<std::string> text = stringForKey(key);
  if (!text) return std::nullopt;
  const bool web = text->starts_with("http://") || text->starts_with("https://");
  // A scheme with nothing after it names no server.
  if (!web || text->size() <= std::string_view(text->starts_with("https") ? "https://" : "http://").size()) {
    return std::nullopt;
  }
  return text;
}

std::string HVXServerBag::vpsEnvironmentName() const {
  std::optional<std::string> name = stringForKey("vps-environment-name");
  // An empty name counts as absent.
  return name && !name->empty() ? *name : "production";
}

bool HVXServerBag::isInDebilitatedMode() const { return boolForKey("debilitated-mode").value_or(false); }

bool HVXServerBag::isServerAvailable() const { return values() != nullptr; }

HVXServerBag::LoadOutcome HVXServerBag::loadValues() {
  std::lock_guard serialised(loadMutex_);
  platform::PropertyListFile::Result read = platform::PropertyListFile::read(file_);
  LoadOutcome outcome = LoadOutcome::loaded;
  std::shared_ptr<const hvx::ValueDictionary> next;
  switch (read.status) {
    case platform::PropertyListFile::Status::loaded:
      next = std::make_shared<const hvx::ValueDictionary>(std::move(read.dictionary));
      break;
    // A missing file is a normal load, not a failure: deleting the file and reloading replaces
    // earlier file values with the built-in ones.
    case platform::PropertyListFile::Status::missing:
      next = std::make_shared<const hvx::ValueDictionary>(builtInBag(bagType_));
      break;
    case platform::PropertyListFile::Status::refused:
      // loadMutex_ is still held, so no other load can install values between this check and the
      // swap below.
      if (isServerAvailable()) {
        QLWarn(kLog, "Server bag %@ refused (%@), keeping the values in use", file_.string(), read.reason);
        return LoadOutcome::kept;
      }
      QLWarn(kLog, "Server bag %@ refused (%@), using the built-in bag", file_.string(), read.reason);
      outcome = LoadOutcome::fellBack;
      next = std::make_shared<const hvx::ValueDictionary>(builtInBag(bagType_));
      break;
  }
  {
    std::lock_guard lock(valuesMutex_);
    values_ = std::move(next);
  }
  const bool builtIn = read.status != platform::PropertyListFile::Status::loaded;
  QLLog(kLog, "Loaded server bag %d from %@", bagType_, builtIn ? std::string("the built-in bag") : file_.string());
  return outcome;
}

// shared_from_this needs the bag to be owned by a shared_ptr; otherwise it throws
// std::bad_weak_ptr.
void HVXServerBag::announce() { poster_(shared_from_this()); }

// A normal load is announced and gives true, a fallback is announced but gives false, and kept
// values give false in silence.
bool HVXServerBag::forceBagLoad() {
  const LoadOutcome outcome = loadValues();
  // The announcement is made outside every lock: an observer may read or reload the bag.
  if (outcome != LoadOutcome::kept) announce();
  return outcome == LoadOutcome::loaded;
}

// The built-in fallback counts as loaded too, so a refused first file is not tried again here.
void HVXServerBag::startBagLoad() {
  if (!isServerAvailable()) forceBagLoad();
}
