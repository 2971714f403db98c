#pragma once

#include <cstdint>
#include <optional>

#include "platform/value/Data.h"
#include "platform/value/Value.h"

// A protocol-buffer payload as the send path and the paired-device channel carry it: the
// encoded bytes, the message type number, whether it answers a request, and, while `data` holds
// a gzip form, the bytes before compression. A value: copying copies. The dictionary form
// (docs/formats.md, "Send parameters") is how a client sends it and the message store keeps it.
class HVXProtobuf {
 public:
  HVXProtobuf() = default;
  HVXProtobuf(std::optional<hvx::Data> data, int64_t type, bool isResponse)
      : data_(std::move(data)), type_(type), isResponse_(isResponse) {}
  static HVXProtobuf initWithProtobufDataTypeIsResponse(std::optional<hvx::Data> data, int64_t type, bool isResponse) {
    return HVXProtobuf(std::move(data), type, isResponse);
  }
  // From its dictionary form; a value of the wrong kind counts as absent (type 0, not a response).
  static HVXProtobuf initWithDictionary(const hvx::ValueDictionary& dictionary);
  // Holds only what is set.
  hvx::ValueDictionary dictionaryRepresentation() const;

  const std::optional<hvx::Data>& data() const { return data_; }
  void setData(std::optional<hvx::Data> data) { data_ = std::move(data); }
  int64_t type() const { return type_; }
  void setType(int64_t type) { type_ = type; }
  bool isResponse() const { return isResponse_; }
  void setIsResponse(bool isResponse) { isResponse_ = isResponse; }
  const std::optional<hvx::Data>& uncompressedData() const { return uncompressedData_; }
  void setUncompressedData(std::optional<hvx::Data> data) { uncompressedData_ = std::move(data); }

  friend bool operator==(const HVXProtobuf&, const HVXProtobuf&) = default;

 private:
  std::optional<hvx::Data> data_;
  int64_t type_ = 0;
  bool isResponse_ = false;
  std::optional<hvx::Data> uncompressedData_;
};
