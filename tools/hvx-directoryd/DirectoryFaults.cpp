#include "tools/hvx-directoryd/DirectoryFaults.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace hvx::directoryd {
namespace {

constexpr double kMaxDelaySeconds = 60;
constexpr int64_t kMaxCount = 1000000;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::optional<DirectoryFault> DirectoryFault::fromDictionary(const hvx::ValueDictionary& entry, std::string* error) {
  const hvx::Value all(entry);
  DirectoryFault fault;
  std::optional<std::string> key = all.get<std::string>("key");
  if (!key || key->empty()) {
    *error = "a fault needs \"key\", the request key";
    return std::nullopt;
  }
  fault.key = *key;
  auto optionalString = [&](const char* name, std::optional<std::string>* out) {
    if (!entry.contains(name)) return true;
    *out = all.get<std::string>(name);
    if (!*out || (*out)->empty()) *error = std::string("\"") + name + "\" must be a non-empty string";
    return static_cast<bool>(*out && !(*out)->empty());
  };
  if (!optionalString("user", &fault.user) || !optionalString("token", &fault.token)) return std::nullopt;
  if (entry.contains("code")) {
    fault.code = all.get<int64_t>("code");
    if (!fault.code) {
      *error = "\"code\" must be an integer";
      return std::nullopt;
    }
  }
  if (entry.contains("alert")) {
    fault.alert = all.get<hvx::ValueDictionary>("alert");
    if (!fault.alert) {
      *error = "\"alert\" must be a dictionary";
      return std::nullopt;
    }
  }
  fault.emptyBody = all.get<bool>("empty-body").value_or(false);
  fault.hold = all.get<bool>("hold").value_or(false);
  fault.reset = all.get<bool>("reset").value_or(false);
  if (entry.contains("count")) {
    fault.count = all.get<int64_t>("count");
    if (!fault.count || *fault.count < 1 || *fault.count > kMaxCount) {
      *error = "\"count\" must be an integer from 1 to 1000000";
      return std::nullopt;
    }
  }
  if (entry.contains("delay")) {
    std::optional<double> delay = all.get<double>("delay");
    if (!delay || !std::isfinite(*delay) || *delay < 0 || *delay > kMaxDelaySeconds) {
      *error = "\"delay\" must be seconds from 0 to 60";
      return std::nullopt;
    }
    fault.delaySeconds = *delay;
  }
  return fault;
}

hvx::ValueDictionary DirectoryFault::dictionary() const {
  hvx::ValueDictionary out{{"key", key}};
  if (user) out.set("user", *user);
  if (token) out.set("token", *token);
  if (code) out.set("code", *code);
  if (alert) out.set("alert", *alert);
  if (emptyBody) out.set("empty-body", true);
  if (delaySeconds > 0) out.set("delay", delaySeconds);
  if (hold) out.set("hold", true);
  if (reset) out.set("reset", true);
  if (count) out.set("count", *count);
  return out;
}

bool DirectoryFaults::set(DirectoryFault fault) {
  // Two unset optionals compare equal, so a fault without a user replaces another without one, but
  // not a fault for a named user.
  auto same = std::find_if(faults_.begin(), faults_.end(), [&](const DirectoryFault& f) {
    return f.key == fault.key && f.user == fault.user && f.token == fault.token;
  });
  // Erasing before the size check lets a full list accept a replacement: 256 entries drop to 255
  // and return to 256. The replacement also moves to the end and so becomes the newest.
  if (same != faults_.end()) faults_.erase(same);
  if (faults_.size() >= kMaxFaults) return false;
  faults_.push_back(std::move(fault));
  return true;
}

std::optional<DirectoryFault> DirectoryFaults::take(const std::string& key, const std::vector<std::string>& users,
                                                    const std::vector<std::string>& tokens) {
  for (auto fault = faults_.rbegin(); fault != faults_.rend(); ++fault) {
    if (fault->key != key) continue;
    if (fault->user && !contains(users, *fault->user)) continue;
    if (fault->token && !contains(tokens, *fault->token)) continue;
    DirectoryFault taken = *fault;
    if (fault->count && --*fault->count == 0) faults_.erase(std::next(fault).base());
    return taken;
  }
  return std::nullopt;
}

hvx::Value::Array DirectoryFaults::list() const {
  hvx::Value::Array out;
  for (const DirectoryFault& fault : faults_) out.emplace_back(fault.dictionary());
  return out;
}

}  // namespace hvx::directoryd
