/*
 * Converts a payload to and from its dictionary form using one shared set of keys. Writing leaves
 * out absent byte fields and a false response flag. Reading fills in the same defaults for missing
 * entries, so the two directions must be changed together.
 */
#include "platform/messaging/HVXProtobuf.h"

namespace {

constexpr std::string_view kDataKey = "data";
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kIsResponseKey = "isResponse";
constexpr std::string_view kUncompressedDataKey = "uncompressedData";

}  // namespace

HVXProtobuf HVXProtobuf::initWithDictionary(const hvx::ValueDictionary& dictionary) {
  const hvx::Value value(dictionary);
  HVXProtobuf protobuf;
  protobuf.data_ = value.get<hvx::Data>(kDataKey);
  protobuf.type_ = value.get<int64_t>(kTypeKey).value_or(0);
  protobuf.isResponse_ = value.get<bool>(kIsResponseKey).value_or(false);
  protobuf.uncompressedData_ = value.get<hvx::Data>(kUncompressedDataKey);
  return protobuf;
}

hvx::ValueDictionary HVXProtobuf::dictionaryRepresentation() const {
  hvx::ValueDictionary out;
  if (data_) out.set(std::string(kDataKey), *data_);
  // Written even when 0, unlike the other entries, so the dictionary form always has at least this
  // key.
  out.set(std::string(kTypeKey), type_);
  if (isResponse_) out.set(std::string(kIsResponseKey), true);
  if (uncompressedData_) out.set(std::string(kUncompressedDataKey), *uncompressedData_);
  return out;
}
