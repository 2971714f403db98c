/*
 * Orders stored push messages by a numeric sort key. The sort takes each record's key through
 * storedRemoteMessageOrderValue, pairs it with the record, sorts the pairs and refills the
 * caller's vector from them. Null pointers are set aside before any record is read and are
 * appended at the end.
 */
#include "HVXAgent/store/replay/StoredRemoteMessageOrder.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace hvx::store {

namespace {

constexpr std::string_view kOrderKey = "e";

}  // namespace

std::optional<double> storedRemoteMessageOrderValue(const hvx::ValueDictionary& message) {
  const hvx::Value* value = message.find(kOrderKey);
  if (!value) return std::nullopt;
  switch (value->kind()) {
    case hvx::Value::Kind::Integer:
      // Doubles hold integers exactly only up to 2^53, so 9007199254740993 becomes
      // 9007199254740992; two such neighbours tie and keep their stored order.
      if (std::optional<int64_t> signedValue = value->int64Value()) return static_cast<double>(*signedValue);
      if (std::optional<uint64_t> unsignedValue = value->uint64Value()) return static_cast<double>(*unsignedValue);
      return std::nullopt;
    case hvx::Value::Kind::Double: {
      const double number = *value->doubleValue();
      // NaN has no place in an order; infinities do, but no sender means one.
      if (!std::isfinite(number)) return std::nullopt;
      return number;
    }
    default:
      return std::nullopt;
  }
}

void sortStoredRemoteMessages(std::vector<std::shared_ptr<HVXDIncomingMessage>>& records) {
  // Each record's key is read once: the record's message is copied under its lock.
  std::vector<std::pair<std::optional<double>, std::shared_ptr<HVXDIncomingMessage>>> keyed;
  keyed.reserve(records.size());
  std::vector<std::shared_ptr<HVXDIncomingMessage>> nulls;
  for (std::shared_ptr<HVXDIncomingMessage>& record : records) {
    if (!record) {
      nulls.push_back(nullptr);
      continue;
    }
    // std::move is only a cast here; the pointer leaves `record` when the pair is built, after
    // message() has been read.
    keyed.emplace_back(storedRemoteMessageOrderValue(record->message()), std::move(record));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& left, const auto& right) {
    // Keys 3, none, 1, 3 come out as 1, 3, 3, none, with the two 3s in their original order.
    if (left.first && right.first) return *left.first < *right.first;
    return left.first.has_value() && !right.first.has_value();
  });
  records.clear();
  for (auto& entry : keyed) records.push_back(std::move(entry.second));
  records.insert(records.end(), nulls.begin(), nulls.end());
}

}  // namespace hvx::store
