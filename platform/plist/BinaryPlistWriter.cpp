#include "platform/plist/BinaryPlistWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/ByteReader.h"
#include "platform/plist/Utf16.h"

namespace hvx {
namespace {

constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// The objects of a typical message's list (a call, its reply or an event).
constexpr size_t kExpectedObjects = 32;

// What a subtree costs the reader: its container height and its expanded size.
struct Measure {
  // 0 for anything but a container, 1 for an empty container.
  size_t height = 0;
  uint64_t values = 0;
  uint64_t bytes = 0;
};

// One object to write. Strings (values and keys) carry their text; containers their
// references, a block of refs_ (keys first, then values, for a dictionary).
struct PlannedObject {
  const Value* value = nullptr;  // null for a dictionary key
  // A view of text owned by the caller's value, not a copy.
  std::string_view text;         // strings and keys
  bool utf16 = false;
  uint64_t firstRef = 0;
  uint64_t refCount = 0;
};

using PlannedIndex = std::pair<uint64_t, Measure>;

// The objects already planned, by key (a string's text, a container's storage): searched in a
// short list while few (a message's list has a few dozen), hashed once there are more.
template <typename Key>
class PlannedLookup {
 public:
  const PlannedIndex* find(const Key& key) const {
    if (!hashed_.empty()) {
      auto found = hashed_.find(key);
      return found == hashed_.end() ? nullptr : &found->second;
    }
    for (const auto& [known, planned] : few_) {
      if (known == key) return &planned;
    }
    return nullptr;
  }

  void add(const Key& key, const PlannedIndex& planned) {
    if (hashed_.empty() && few_.size() < kFew) {
      if (few_.empty()) few_.reserve(kFew);
      few_.emplace_back(key, planned);
      return;
    }
    if (hashed_.empty()) {
      hashed_.reserve(2 * kFew);
      for (const auto& [known, earlier] : few_) hashed_.emplace(known, earlier);
      few_.clear();
    }
    hashed_.emplace(key, planned);
  }

 private:
  static constexpr size_t kFew = 32;
  std::vector<std::pair<Key, PlannedIndex>> few_;
  std::unordered_map<Key, PlannedIndex> hashed_;
};

// Smallest of the widths 1, 2, 4 and 8 that holds n: 255 takes 1 byte and 256 takes 2.
unsigned widthFor(uint64_t n) {
  if (n <= 0xff) return 1;
  if (n <= 0xffff) return 2;
  if (n <= 0xffffffff) return 4;
  return 8;
}

class Encoder {
 public:
  explicit Encoder(const PlistLimits& limits) : limits_(limits) {
    // Room for a message-sized list without regrowing while it is planned.
    objects_.reserve(kExpectedObjects);
    refs_.reserve(kExpectedObjects);
  }

  // The final expansion check matters for a lone string, since planString doesn't test the limits
  // itself.
  PlistEncodeResult run(const Value& top) {
    PlistEncodeResult result;
    uint64_t topIndex = 0;
    Measure measure;
    if (!plan(top, 0, topIndex, measure) || !checkExpansion(measure)) {
      result.error = std::move(error_);
      return result;
    }
    result.bytes = write();
    return result;
  }

 private:
  bool fail(std::string reason) {
    error_ = "binary property list: " + std::move(reason);
    return false;
  }

  bool checkExpansion(const Measure& measure) {
    if (measure.values > limits_.maxExpandedValues) {
      return fail("more than " + std::to_string(limits_.maxExpandedValues) + " values once shared storage is expanded");
    }
    if (measure.bytes > limits_.maxExpandedBytes) {
      return fail("more than " + std::to_string(limits_.maxExpandedBytes) + " string and data bytes");
    }
    return true;
  }

  // Plans a string object (a value or a key), sharing one object per distinct text.
  bool planString(const Value* value, std::string_view text, uint64_t& index, Measure& measure) {
    if (const PlannedIndex* found = strings_.find(text)) {
      index = found->first;
      measure = found->second;
      return true;
    }
    PlannedObject object;
    object.value = value;
    object.text = text;
    uint64_t units = 0;
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        object.utf16 = true;
        break;
      }
    }
    if (object.utf16 && !Utf16::unitsForUtf8(text, units)) return fail("a string is not valid UTF-8");
    measure = {0, 1, object.utf16 ? 2 * units : text.size()};
    index = objects_.size();
    objects_.push_back(object);
    strings_.add(text, PlannedIndex(index, measure));
    return true;
  }

  // Plans `value` and what it holds, depth-first; `depth` open containers lie above it.
  // Recursion is bounded by kMaxDepth, checked before each container is entered.
  bool plan(const Value& value, size_t depth, uint64_t& index, Measure& measure) {
    if (value.kind() == Value::Kind::String) return planString(&value, *value.stringValue(), index, measure);
    const void* storage = value.storageIdentity();
    if (storage) {
      if (const PlannedIndex* found = shared_.find(storage)) {
        index = found->first;
        measure = found->second;
        if (depth + measure.height > PlistLimits::kMaxDepth) return tooDeep();
        return true;
      }
    }
    index = objects_.size();
    PlannedObject object;
    object.value = &value;
    measure = {0, 1, 0};
    if (const Data* bytes = value.dataValue()) measure.bytes = bytes->size();
    const Value::Array* items = value.arrayValue();
    const ValueDictionary* entries = value.dictionaryValue();
    if (items || entries) {
      if (depth + 1 > PlistLimits::kMaxDepth) return tooDeep();
      object.firstRef = refs_.size();
      object.refCount = items ? items->size() : 2 * entries->size();
      refs_.resize(refs_.size() + object.refCount);
    }
    objects_.push_back(object);
    auto add = [&](const Measure& child) {
      measure.height = std::max(measure.height, child.height + 1);
      measure.values += child.values;
      measure.bytes += child.bytes;
    };
    if (items) {
      measure.height = 1;
      for (size_t i = 0; i < items->size(); ++i) {
        uint64_t childIndex = 0;
        Measure child;
        if (!plan((*items)[i], depth + 1, childIndex, child)) return false;
        refs_[object.firstRef + i] = childIndex;
        add(child);
      }
    } else if (entries) {
      measure.height = 1;
      const size_t count = entries->size();
      for (size_t i = 0; i < count; ++i) {
        const ValueDictionary::Entry& entry = entries->entryAt(i);
        uint64_t keyIndex = 0;
        uint64_t valueIndex = 0;
        Measure key;
        Measure child;
        if (!planString(nullptr, entry.first, keyIndex, key) || !plan(entry.second, depth + 1, valueIndex, child)) {
          return false;
        }
        refs_[object.firstRef + i] = keyIndex;
        refs_[object.firstRef + count + i] = valueIndex;
        add(key);
        add(child);
      }
    }
    // Fail early on values far past the limit rather than planning all of them.
    if (!checkExpansion(measure)) return false;
    if (storage) shared_.add(storage, PlannedIndex(index, measure));
    return true;
  }

  bool tooDeep() { return fail("containers nested deeper than " + std::to_string(PlistLimits::kMaxDepth)); }

  // A marker with its count in the low nibble, or 0xF and an integer object from 15 on.
  void appendHeader(Data& out, uint8_t type, uint64_t count) {
    // 15 already needs the long form, because the nibble 0xF announces a separate count. A string
    // of 300 ASCII characters starts 5F 11 01 2C.
    if (count < 15) {
      out.push_back(static_cast<uint8_t>((type << 4) | count));
      return;
    }
    out.push_back(static_cast<uint8_t>((type << 4) | 0x0f));
    const unsigned width = widthFor(count);
    out.push_back(static_cast<uint8_t>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
    appendBigEndian(out, count, width);
  }

  void appendInteger(Data& out, const Value& value) {
    // Negative numbers take the full 8 bytes even when small, because the reader takes narrower
    // integers as unsigned.
    if (std::optional<int64_t> signedNumber = value.int64Value(); signedNumber && *signedNumber < 0) {
      out.push_back(0x13);
      appendBigEndian(out, static_cast<uint64_t>(*signedNumber), 8);
      return;
    }
    const uint64_t n = *value.uint64Value();
    // In 8 bytes such a number would read back as negative, so it gets 16 with a zero upper half.
    if (n > kInt64Max) {
      out.push_back(0x14);
      appendBigEndian(out, 0, 8);
      appendBigEndian(out, n, 8);
      return;
    }
    const unsigned width = widthFor(n);
    out.push_back(static_cast<uint8_t>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
    appendBigEndian(out, n, width);
  }

  // Serves doubles and dates, which differ only in the marker passed in.
  void appendReal(Data& out, uint8_t marker, double real) {
    uint64_t bits = 0;
    std::memcpy(&bits, &real, sizeof bits);
    out.push_back(marker);
    appendBigEndian(out, bits, 8);
  }

  void appendObject(Data& out, const PlannedObject& object, unsigned refSize) {
    if (!object.value || object.value->kind() == Value::Kind::String) {
      if (object.utf16) {
        Data units;
        Utf16::appendBigEndian(object.text, units);
        // The header counts UTF-16 units, not bytes, hence the division.
        appendHeader(out, 0x6, units.size() / 2);
        out.insert(out.end(), units.begin(), units.end());
      } else {
        appendHeader(out, 0x5, object.text.size());
        out.insert(out.end(), object.text.begin(), object.text.end());
      }
      return;
    }
    const Value& value = *object.value;
    switch (value.kind()) {
      case Value::Kind::Null: out.push_back(0x00); break;
      case Value::Kind::Bool: out.push_back(*value.boolValue() ? 0x09 : 0x08); break;
      case Value::Kind::Integer: appendInteger(out, value); break;
      case Value::Kind::Double: appendReal(out, 0x23, *value.doubleValue()); break;
      case Value::Kind::Date: appendReal(out, 0x33, value.dateValue()->secondsSince2001); break;
      case Value::Kind::Data: {
        const Data& bytes = *value.dataValue();
        appendHeader(out, 0x4, bytes.size());
        out.insert(out.end(), bytes.begin(), bytes.end());
        break;
      }
      case Value::Kind::Uid: {
        const uint64_t n = value.uidValue()->value;
        const unsigned width = widthFor(n);
        // The low nibble is the width less one: 300 becomes 81 01 2C.
        out.push_back(static_cast<uint8_t>(0x80 | (width - 1)));
        appendBigEndian(out, n, width);
        break;
      }
      case Value::Kind::Array:
      case Value::Kind::Dictionary: {
        const bool isArray = value.kind() == Value::Kind::Array;
        // A dictionary announces its entries, which is half the number of references that follow.
        appendHeader(out, isArray ? 0xA : 0xD, isArray ? object.refCount : object.refCount / 2);
        for (uint64_t i = 0; i < object.refCount; ++i) appendBigEndian(out, refs_[object.firstRef + i], refSize);
        break;
      }
      case Value::Kind::String: break;  // handled above
    }
  }

  // The bytes write() gives, or a little more: the whole list is then written into one buffer.
  size_t sizeBound(unsigned refSize) const {
    size_t bound = 8 + 32 + refs_.size() * refSize;
    for (const PlannedObject& object : objects_) {
      bound += 17 + 8;  // its marker and count, or the largest scalar (a 128-bit integer); its offset
      if (!object.value || object.value->kind() == Value::Kind::String) {
        // UTF-16 never takes more than twice the bytes of the UTF-8 text.
        bound += object.utf16 ? 2 * object.text.size() : object.text.size();
      } else if (const Data* bytes = object.value->dataValue()) {
        bound += bytes->size();
      }
    }
    return bound;
  }

  Data write() {
    const unsigned refSize = widthFor(objects_.size() - 1);
    Data out;
    out.reserve(sizeBound(refSize));
    out.insert(out.end(), {'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const PlannedObject& object : objects_) {
      offsets.push_back(out.size());
      appendObject(out, object, refSize);
    }
    const uint64_t offsetTableStart = out.size();
    const unsigned offsetSize = widthFor(offsets.back());
    for (uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
    out.insert(out.end(), 6, 0);  // unused bytes and the sort version
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(static_cast<uint8_t>(refSize));
    appendBigEndian(out, objects_.size(), 8);
    appendBigEndian(out, 0, 8);  // the top object is planned first
    appendBigEndian(out, offsetTableStart, 8);
    return out;
  }

  const PlistLimits& limits_;
  std::string error_;
  std::vector<PlannedObject> objects_;
  std::vector<uint64_t> refs_;
  PlannedLookup<std::string_view> strings_;
  PlannedLookup<const void*> shared_;
};

}  // namespace

PlistEncodeResult BinaryPlistWriter::encode(const Value& value, const PlistLimits& limits) {
  return Encoder(limits).run(value);
}

}  // namespace hvx
