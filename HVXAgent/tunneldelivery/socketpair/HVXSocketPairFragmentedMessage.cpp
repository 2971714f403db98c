/*
 * Cuts the encoding of a long message into numbered pieces and joins a complete set back into the
 * message. Each piece travels as a message of its own, carrying the shared ID, its index, the
 * total count and a slice of the bytes. On receipt readField collects those values and
 * isWellFormed checks a single piece; the joiner then checks the pieces against each other, orders
 * them by index and decodes the joined bytes with messageWithData.
 */
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairFragmentedMessage.h"

#include <algorithm>

#include "HVXAgent/tunneldelivery/socketpair/SocketPairFields.h"

using hvx::tunneldelivery::SocketPairFieldWriter;

// The presence flags start true because the values are given here rather than read. data_ belongs
// to the base class, so it is assigned in the body and not in the initializer list.
HVXSocketPairFragmentedMessage::HVXSocketPairFragmentedMessage(uint32_t fragmentedMessageID, uint32_t fragmentIndex,
                                                               uint32_t totalFragmentCount, hvx::Data data)
    : HVXSocketPairMessage(kCommand),
      fragmentedMessageID_(fragmentedMessageID),
      fragmentIndex_(fragmentIndex),
      totalFragmentCount_(totalFragmentCount),
      hasID_(true),
      hasIndex_(true) {
  data_ = std::move(data);
}

std::vector<std::shared_ptr<HVXSocketPairFragmentedMessage>>
HVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessageWithFragmentedMessageIDFragmentSize(
    std::span<const uint8_t> bytes, uint32_t fragmentedMessageID, uint32_t fragmentSize) {
  std::vector<std::shared_ptr<HVXSocketPairFragmentedMessage>> fragments;
  // A zero size must be turned away before the division below.
  if (fragmentSize == 0 || bytes.empty()) return fragments;
  // Rounds up: 2500 bytes at 1000 a piece give (2500 + 999) / 1000 = 3 pieces.
  const uint64_t count = (bytes.size() + fragmentSize - 1) / fragmentSize;
  // Also makes the casts of index and count to 32 bits below lossless.
  if (count > kHVXSocketPairMaxFragmentCount) return fragments;
  fragments.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const size_t start = static_cast<size_t>(i * fragmentSize);
    // The last piece takes what is left: with 2500 bytes and i = 2, start is 2000 and the length
    // is min(1000, 500) = 500.
    const size_t length = std::min<size_t>(fragmentSize, bytes.size() - start);
    auto piece = bytes.subspan(start, length);
    fragments.push_back(std::make_shared<HVXSocketPairFragmentedMessage>(
        fragmentedMessageID, static_cast<uint32_t>(i), static_cast<uint32_t>(count), hvx::Data(piece.begin(), piece.end())));
  }
  return fragments;
}

std::shared_ptr<HVXSocketPairMessage> HVXSocketPairFragmentedMessage::createOriginalMessageFromFragmentedMessages(
    const std::vector<std::shared_ptr<HVXSocketPairFragmentedMessage>>& fragments) {
  if (fragments.empty() || !fragments.front()) return nullptr;
  const uint32_t id = fragments.front()->fragmentedMessageID();
  const uint32_t count = fragments.front()->totalFragmentCount();
  // With as many pieces as the count, and each index in range and unused in the loop below, no
  // slot can stay empty. It also ties the size of byIndex to the pieces really held, not to a
  // number a peer announced.
  if (count != fragments.size()) return nullptr;
  std::vector<const HVXSocketPairFragmentedMessage*> byIndex(count, nullptr);
  size_t total = 0;
  for (const auto& fragment : fragments) {
    // The order of the tests matters: null comes before any access, and the index range before the
    // lookup in byIndex.
    if (!fragment || fragment->fragmentedMessageID() != id || fragment->totalFragmentCount() != count ||
        fragment->fragmentIndex() >= count || byIndex[fragment->fragmentIndex()]) {
      return nullptr;
    }
    byIndex[fragment->fragmentIndex()] = fragment.get();
    total += fragment->data().size();
  }
  // Refuses an oversized set before the buffer is reserved; the limit is one 8-byte header plus
  // the largest body.
  if (total > HVXSocketPairMessage::headerDataSize() + kHVXSocketPairMaxBodyLength) return nullptr;
  hvx::Data joined;
  joined.reserve(total);
  for (const auto* fragment : byIndex) joined.insert(joined.end(), fragment->data().begin(), fragment->data().end());
  return HVXSocketPairMessage::messageWithData(joined);
}

void HVXSocketPairFragmentedMessage::writeBody(SocketPairFieldWriter& writer) const {
  writer.u32(kHVXSocketPairFieldFragmentedMessageID, fragmentedMessageID_);
  writer.u32(kHVXSocketPairFieldFragmentIndex, fragmentIndex_);
  writer.u32(kHVXSocketPairFieldTotalFragmentCount, totalFragmentCount_);
  writeData(writer);
}

bool HVXSocketPairFragmentedMessage::readField(uint8_t type, std::span<const uint8_t> value) {
  using namespace hvx::tunneldelivery;
  // Declared ahead of the switch because the cases have no braces, and a jump past an initialized
  // variable would not compile.
  std::optional<uint32_t> v;
  switch (type) {
    case kHVXSocketPairFieldFragmentedMessageID:
      v = socketPairFieldU32(value);
      if (!v) return false;
      fragmentedMessageID_ = *v;
      // 0 is both the default and a possible received value, so a flag records that the field was
      // present.
      hasID_ = true;
      return true;
    case kHVXSocketPairFieldFragmentIndex:
      v = socketPairFieldU32(value);
      if (!v) return false;
      fragmentIndex_ = *v;
      hasIndex_ = true;
      return true;
    case kHVXSocketPairFieldTotalFragmentCount:
      v = socketPairFieldU32(value);
      if (!v) return false;
      // Needs no presence flag: a missing count stays 0, which isWellFormed refuses.
      totalFragmentCount_ = *v;
      return true;
    default:
      return HVXSocketPairMessage::readField(type, value);
  }
}

// The decoder asks this once, after the last field, since fields may come in any order. Indexes
// start at 0, so with a count of 3 index 2 passes and index 3 is refused.
bool HVXSocketPairFragmentedMessage::isWellFormed() const {
  return hasID_ && hasIndex_ && totalFragmentCount_ > 0 && totalFragmentCount_ <= kHVXSocketPairMaxFragmentCount &&
         fragmentIndex_ < totalFragmentCount_;
}
