/*
 * Turns the parameters of a send into the bytes that go out and judges their size.
 * shapeSendPayload first settles the source (raw data, an encoded message or a protocol buffer),
 * then tries gzip on one of them and records the outcome in the parameters. Its total is measured
 * after compression, so checkSendSize, given that total, judges what travels and not the original.
 */
#include "HVXAgent/delivery/send/SendPayloadShaping.h"

#include <string>

#include "platform/foundation/HVXMessageKeys.h"
#include "platform/gzip/Gzip.h"
#include "platform/log/StructuredLog.h"
#include "platform/messaging/QJCoding.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kMessagingLog = OSLogHandleForHVXCategory("AccountSend");

uint32_t length32(const hvx::Data& bytes) { return static_cast<uint32_t>(bytes.size()); }

}  // namespace

GzipDecision gzipWhenStrictlyShorter(const hvx::Data& bytes) {
  GzipDecision decision;
  decision.output = hvx::gzip::compress(bytes);
  // The first operand guards the dereference when compression gave no output. Equal length is not
  // enough: 500 bytes that gzip to 500 stay as they are, while 499 would be used.
  decision.use = decision.output && length32(*decision.output) < length32(bytes);
  return decision;
}

ShapedPayload shapeSendPayload(HVXSendParameters& parameters) {
  ShapedPayload shaped;
  shaped.data = parameters.data();
  if (std::optional<hvx::ValueDictionary> protobuf = parameters.protobuf()) {
    shaped.protobuf = HVXProtobuf::initWithDictionary(*protobuf);
  }
  if (std::optional<hvx::ValueDictionary> message = parameters.message()) {
    if (const hvx::Value* url = message->find(HVXMessageResourceTransferURLKey)) {
      std::optional<hvx::ValueDictionary> metadata = hvx::Value(*message).get<hvx::ValueDictionary>(HVXMessageResourceTransferMetadataKey);
      hvx::logDefault(kMessagingLog, "Sending Resource at path %@ with metadata %@", *url,
                      metadata ? hvx::Value(*metadata) : hvx::Value());
      parameters.setResourcePath(url->as<std::string>());
      parameters.setResourceMetadata(metadata);
      // The raw data taken from the parameters above must not go along with a resource. A protocol
      // buffer is kept and can still be compressed below.
      shaped.data.reset();
    } else {
      shaped.data = QJEncodeDictionary(*message);
    }
  }

  // Data comes first: when both forms are present, only the data is tried with gzip, and the
  // compressed flag speaks for it alone.
  if (shaped.data) {
    const uint32_t original = length32(*shaped.data);
    GzipDecision gzip;
    if (parameters.compressPayload()) gzip = gzipWhenStrictlyShorter(*shaped.data);
    // Copied here because the branch below moves gzip.output away.
    shaped.gzipOutput = gzip.output;
    if (gzip.use) {
      hvx::logDebug(kMessagingLog, "Compressed message data from: %u  to: %u", original, length32(*gzip.output));
      shaped.data = std::move(gzip.output);
      parameters.setCompressed(true);
    } else {
      hvx::logDebug(kMessagingLog, "Use uncompressed message data (original: %u compressed: %u)", original,
                    gzip.output ? length32(*gzip.output) : 0u);
      parameters.setCompressed(false);
    }
  } else if (shaped.protobuf) {
    // A protocol buffer without data counts as zero bytes, and no output can be shorter than that,
    // so it goes uncompressed.
    const hvx::Data original = shaped.protobuf->data().value_or(hvx::Data());
    GzipDecision gzip;
    if (parameters.compressPayload()) gzip = gzipWhenStrictlyShorter(original);
    shaped.gzipOutput = gzip.output;
    if (gzip.use) {
      hvx::logDebug(kMessagingLog, "Compressed protobuf data from: %u  to: %u", length32(original),
                    length32(*gzip.output));
      shaped.protobuf->setUncompressedData(original);
      shaped.protobuf->setData(std::move(gzip.output));
      parameters.setCompressed(true);
    } else {
      hvx::logDebug(kMessagingLog, "Use uncompressed protobuf data (original: %u compressed: %u)", length32(original),
                    gzip.output ? length32(*gzip.output) : 0u);
      parameters.setCompressed(false);
    }
  }

  shaped.totalSize = (shaped.data ? shaped.data->size() : 0) +
                     (shaped.protobuf && shaped.protobuf->data() ? shaped.protobuf->data()->size() : 0);
  return shaped;
}

SendSizeVerdict checkSendSize(uint64_t totalSize, int64_t priority, bool bypassSizeCheck) {
  if (bypassSizeCheck) return SendSizeVerdict::fits;
  // The general limit is tested first: 6000000 bytes at priority 300 give tooBig, while 2000000
  // give tooBigForUrgent at 300 and fit at 200.
  if (totalSize > kMaxSendPayloadLength) return SendSizeVerdict::tooBig;
  if (totalSize > kMaxUrgentSendPayloadLength && priority == 300) return SendSizeVerdict::tooBigForUrgent;
  return SendSizeVerdict::fits;
}

}  // namespace hvx::delivery
