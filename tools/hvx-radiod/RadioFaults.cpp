#include "tools/hvx-radiod/RadioFaults.h"

#include <algorithm>

#include "platform/runtime/Random.h"
#include "tools/common/AdminProtocol.h"

namespace hvx::radiod {
namespace {

bool readCount(const hvx::ValueDictionary& body, const char* key, int64_t low, int64_t high, int64_t& out,
               std::string* error) {
  return hvx::tools::AdminProtocol::readInteger(body, key, low, high, "an integer", out, error);
}

bool readRate(const hvx::ValueDictionary& body, const char* key, double& out, std::string* error) {
  const hvx::Value* value = body.find(key);
  if (!value) return true;
  std::optional<double> number = value->doubleValue();
  if (!number) {
    // Accepts a whole number too, so that 1 works as well as 1.0.
    std::optional<int64_t> whole = value->int64Value();
    if (whole) number = static_cast<double>(*whole);
  }
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  if (!number || !(*number >= 0 && *number <= 1)) {
    *error = std::string("\"") + key + "\" must be a probability from 0 to 1";
    return false;
  }
  out = *number;
  return true;
}

// A rate of 0 draws nothing, so a direction without rates does not advance the seeded random
// sequence.
bool draw(double rate) { return rate > 0 && platform::Random::unit() < rate; }

}  // namespace

std::optional<RadioFaults> RadioFaults::fromDictionary(const hvx::ValueDictionary& body, std::string* error) {
  constexpr int64_t kMaxCount = int64_t{1} << 50;
  RadioFaults faults;
  // readCount writes an int64_t, so the mask is read into one and narrowed afterwards. Its range
  // of 1 to 255 fits a byte, and excludes 0, with which XOR would change nothing.
  int64_t mask = 1;
  // The chain stops at the first bad key, so `error` names that one.
  if (!readCount(body, "drop", 0, kMaxCount, faults.drop, error) ||
      !readRate(body, "dropRate", faults.dropRate, error) ||
      !readCount(body, "corrupt", 0, kMaxCount, faults.corrupt, error) ||
      !readRate(body, "corruptRate", faults.corruptRate, error) ||
      !readCount(body, "corruptBytes", 0, kMaxCount, faults.corruptBytes, error) ||
      !readCount(body, "corruptMask", 1, 255, mask, error) ||
      !readCount(body, "slow", 0, 1000000000, faults.slow, error) ||
      !readCount(body, "refuseConnects", 0, kMaxCount, faults.refuseConnects, error)) {
    return std::nullopt;
  }
  faults.corruptMask = static_cast<uint8_t>(mask);
  return faults;
}

hvx::ValueDictionary RadioFaults::dictionary() const {
  hvx::ValueDictionary out;
  if (drop) out.set("drop", drop);
  if (dropRate > 0) out.set("dropRate", dropRate);
  if (corrupt) out.set("corrupt", corrupt);
  if (corruptRate > 0) out.set("corruptRate", corruptRate);
  if (corruptBytes) out.set("corruptBytes", corruptBytes);
  if (corrupt || corruptRate > 0 || corruptBytes) out.set("corruptMask", static_cast<int64_t>(corruptMask));
  if (slow) out.set("slow", slow);
  if (refuseConnects) out.set("refuseConnects", refuseConnects);
  return out;
}

// A mask without any corruption counts as empty, because dictionary does not list it.
bool RadioFaults::empty() const { return dictionary().empty(); }

bool RadioFaults::takeDrop() {
  // With drop 2 and dropRate 0.5, the first two datagrams are dropped without a draw and later
  // ones by chance.
  if (drop > 0) {
    --drop;
    return true;
  }
  return draw(dropRate);
}

bool RadioFaults::takeCorruption(hvx::Data& datagram) {
  bool corrupting = false;
  if (corrupt > 0) {
    --corrupt;
    corrupting = true;
  } else {
    corrupting = draw(corruptRate);
  }
  // An empty datagram has no byte to pick, so it stays as it is, though it has used up its count
  // or draw.
  if (!corrupting || datagram.empty()) return false;
  datagram[platform::Random::below(datagram.size())] ^= corruptMask;
  return true;
}

void RadioFaults::corruptPipeBytes(uint8_t* bytes, size_t length) {
  // With corruptBytes 5, a read of 3 bytes changes all 3 and leaves 2, so the next read of 10 has
  // only its first 2 changed. The lower bound of 0 keeps a negative count from becoming a huge
  // size_t.
  const size_t covered = std::min<size_t>(length, static_cast<size_t>(std::max<int64_t>(corruptBytes, 0)));
  for (size_t i = 0; i < covered; ++i) bytes[i] ^= corruptMask;
  corruptBytes -= static_cast<int64_t>(covered);
}

bool RadioFaults::takeRefusal() {
  if (refuseConnects <= 0) return false;
  --refuseConnects;
  return true;
}

}  // namespace hvx::radiod
