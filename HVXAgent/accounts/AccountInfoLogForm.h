#pragma once

#include <string>
#include <utility>

#include "platform/value/Value.h"

namespace hvx::accounts {

// The log form of an accountInfo dictionary (or any value holding one): the handles, IDs and
// the legacy token under the names docs/formats.md lists for account info print truncated, a
// list or dictionary under such a name with every string inside truncated; everything else as
// Value::description prints it. Any thread.
std::string accountInfoLogDescription(const hvx::Value& value);

// A log argument printing accountInfoLogDescription: pass it to QLLog and friends under %@.
class LoggedAccountInfo {
 public:
  explicit LoggedAccountInfo(hvx::Value value) : value_(std::move(value)) {}
  std::string description() const { return accountInfoLogDescription(value_); }

 private:
  hvx::Value value_;
};

}  // namespace hvx::accounts
