#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/crypto/CryptoError.h"

namespace hvx::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The value of a primitive, or the reason it has none. A failed result never holds a value
// and a successful one always does.
template <typename T>
class CryptoResult {
 public:
  CryptoResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  CryptoResult(CryptoError error) : error_(error == CryptoError::none ? CryptoError::backendFailure : error) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  CryptoError error() const { return error_; }

  // REQUIRES: ok().
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  CryptoError error_ = CryptoError::none;
};

}  // namespace hvx::crypto
