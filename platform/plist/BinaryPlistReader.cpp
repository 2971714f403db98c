/*
 * Decodes a bplist00 byte range into a Value in two passes over one table of parsed objects. Once
 * the trailer and the offset table are checked, an explicit stack walks what the top object
 * reaches, parsing each header on first sight and counting uses. A second, recursive pass then
 * builds the values. It repeats none of the range, cycle or depth checks, so it may run only after
 * the first pass succeeds. A step that finds a fault stores a reason in one shared string and
 * returns false, which ends the run.
 */
#include "platform/plist/BinaryPlistReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/ByteReader.h"
#include "platform/plist/Utf16.h"

namespace hvx {
namespace {

constexpr uint64_t kHeaderSize = 8;
constexpr uint64_t kTrailerSize = 32;
constexpr char kMagic[] = "bplist00";

enum class ObjectType : uint8_t {
  Null,
  False,
  True,
  Integer,
  Real,
  Date,
  Data,
  AsciiString,
  Utf16String,
  Uid,
  Array,
  Dictionary,
};

// One object of the file, as its header says, with what decoding needs to remember.
struct ObjectInfo {
  ObjectType type = ObjectType::Null;
  uint8_t width = 0;     // bytes of an integer, real, date or uid
  uint64_t count = 0;    // bytes, UTF-16 units, elements or entries
  uint64_t payload = 0;  // offset of the bytes after the header
  uint64_t index = 0;    // object number
  uint32_t uses = 0;     // times the structure reaches it
  bool onPath = false;   // an open container of the walk, to find cycles
  bool built = false;
  Value value;  // kept when the object is used more than once
};

bool isContainer(ObjectType type) { return type == ObjectType::Array || type == ObjectType::Dictionary; }

bool isString(ObjectType type) { return type == ObjectType::AsciiString || type == ObjectType::Utf16String; }

std::string number(uint64_t n) { return std::to_string(n); }

class Decoder {
 public:
  Decoder(std::span<const uint8_t> bytes, const PlistLimits& limits) : reader_(bytes), limits_(limits) {}

  // The && chain fixes the order, since each step relies on what the ones before it proved. The
  // slot of the top object is looked up only after checkStructure has parsed it; before that its
  // entry is 0 and the subtraction would wrap.
  PlistDecodeResult run() {
    PlistDecodeResult result;
    Value top;
    if (readTrailer() && checkOffsetTable() && checkStructure() && build(slotOf_[topObject_] - 1, top)) {
      result.value = std::move(top);
    } else {
      result.error = std::move(error_);
    }
    return result;
  }

 private:
  // Returns false so that a caller can record the reason and leave in one statement.
  bool fail(std::string reason) {
    error_ = "binary property list: " + std::move(reason);
    return false;
  }

  bool readTrailer() {
    const uint64_t size = reader_.size();
    // With at least 40 bytes present, the subtraction below can't wrap, and the header and trailer
    // reads stay inside the input, which is why their results aren't tested.
    if (size < kHeaderSize + kTrailerSize) return fail("only " + number(size) + " bytes, too short");
    const uint8_t* magic = reader_.bytesAt(0, kHeaderSize);
    if (std::memcmp(magic, kMagic, kHeaderSize) != 0) return fail("no bplist00 header");
    const uint64_t trailer = size - kTrailerSize;
    uint8_t offsetSize = 0;
    uint8_t refSize = 0;
    // The first 6 trailer bytes are skipped. Two one-byte sizes follow, then three 8-byte
    // big-endian numbers, which fill the 32 bytes exactly.
    reader_.readByte(trailer + 6, offsetSize);
    reader_.readByte(trailer + 7, refSize);
    reader_.readBigEndian(trailer + 8, 8, objectCount_);
    reader_.readBigEndian(trailer + 16, 8, topObject_);
    reader_.readBigEndian(trailer + 24, 8, offsetTableStart_);
    offsetSize_ = offsetSize;
    refSize_ = refSize;
    if (offsetSize < 1 || offsetSize > 8) return fail("offset size " + number(offsetSize) + " in the trailer");
    if (refSize < 1 || refSize > 8) return fail("reference size " + number(refSize) + " in the trailer");
    if (objectCount_ == 0) return fail("no objects");
    if (topObject_ >= objectCount_) return fail("top object " + number(topObject_) + " of " + number(objectCount_));
    // A table starting right at offset 8 would leave no room for even one object, hence <= rather
    // than <.
    if (offsetTableStart_ <= kHeaderSize || offsetTableStart_ > trailer) {
      return fail("offset table at " + number(offsetTableStart_) + " outside the file");
    }
    // Dividing avoids the overflow that a huge count times the offset size could cause. It also
    // proves that index * offsetSize_ stays inside the table for each valid index, which
    // objectOffset depends on.
    if (objectCount_ > (trailer - offsetTableStart_) / offsetSize_) {
      return fail(number(objectCount_) + " objects do not fit the offset table");
    }
    // Slots are stored as uint32_t with 1 added, so the count has to stay below UINT32_MAX.
    if (objectCount_ >= UINT32_MAX) return fail(number(objectCount_) + " objects, too many");
    return true;
  }

  bool objectOffset(uint64_t index, uint64_t& offset) const {
    return reader_.readBigEndian(offsetTableStart_ + index * offsetSize_, offsetSize_, offset);
  }

  // Every offset must point at the object area: after the header, before the offset table.
  bool checkOffsetTable() {
    for (uint64_t i = 0; i < objectCount_; ++i) {
      uint64_t offset = 0;
      objectOffset(i, offset);
      if (offset < kHeaderSize || offset >= offsetTableStart_) {
        return fail("object " + number(i) + " at offset " + number(offset) + " outside the object area");
      }
    }
    // One slot per object number (4 bytes each, so at most 4 times the file's size).
    slotOf_.assign(objectCount_, 0);
    // Only objects that are reached get an entry, so a file that declares a great many doesn't
    // cause a large allocation up front. Past 4096 the vector grows as needed.
    objects_.reserve(static_cast<size_t>(std::min<uint64_t>(objectCount_, 4096)));
    return true;
  }

  // Reads the header of object `index` once and remembers it; `slot` is its place in objects_.
  bool parseObject(uint64_t index, uint32_t& slot) {
    if (slotOf_[index] != 0) {
      slot = slotOf_[index] - 1;
      return true;
    }
    uint64_t offset = 0;
    objectOffset(index, offset);
    ObjectInfo info;
    info.index = index;
    uint8_t marker = 0;
    reader_.readByte(offset, marker);
    const uint8_t high = marker >> 4;
    const uint8_t low = marker & 0x0f;
    uint64_t at = offset + 1;
    uint64_t unit = 0;  // bytes per counted element; 0 for fixed-width objects
    const auto badMarker = [&] {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", marker);
      return fail("unknown marker " + std::string(hex) + " of object " + number(index) + " at offset " +
                  number(offset));
    };
    switch (high) {
      case 0x0:
        if (low == 0x0) {
          info.type = ObjectType::Null;
        } else if (low == 0x8) {
          info.type = ObjectType::False;
        } else if (low == 0x9) {
          info.type = ObjectType::True;
        } else {
          return badMarker();
        }
        break;
      case 0x1:
        // The low nibble is the power of two of the width: 0x12 means 1 << 2 = 4 bytes, and 0x14
        // means 16, the widest accepted.
        if (low > 4) return badMarker();
        info.type = ObjectType::Integer;
        info.width = static_cast<uint8_t>(1u << low);
        break;
      case 0x2:
        if (low != 2 && low != 3) return badMarker();
        info.type = ObjectType::Real;
        info.width = static_cast<uint8_t>(1u << low);
        break;
      case 0x3:
        if (low != 3) return badMarker();
        info.type = ObjectType::Date;
        info.width = 8;
        break;
      case 0x4:
        info.type = ObjectType::Data;
        unit = 1;
        break;
      case 0x5:
        info.type = ObjectType::AsciiString;
        unit = 1;
        break;
      case 0x6:
        info.type = ObjectType::Utf16String;
        unit = 2;
        break;
      case 0x8:
        info.type = ObjectType::Uid;
        info.width = static_cast<uint8_t>(low + 1);
        if (info.width > 8) return fail("uid of " + number(info.width) + " bytes in object " + number(index));
        break;
      case 0xA:
      case 0xC:  // a set reads as an array
        info.type = ObjectType::Array;
        unit = refSize_;
        break;
      case 0xD:
        info.type = ObjectType::Dictionary;
        // An entry takes two references, one for its key and one for its value.
        unit = 2u * refSize_;
        break;
      default:
        return badMarker();
    }
    if (unit != 0) {
      info.count = low;
      if (low == 0xF && !readLongCount(index, at, info.count)) return false;
      // Testing `at` first keeps the subtraction from wrapping, and dividing by the unit keeps a
      // huge count from overflowing. With 10 bytes left and 2-byte units, a count of 5 passes and
      // 6 fails. Later reads of the payload rely on this check.
      if (at > offsetTableStart_ || info.count > (offsetTableStart_ - at) / unit) {
        return fail("object " + number(index) + " at offset " + number(offset) + " claims " + number(info.count) +
                    " elements, more than the bytes before the offset table");
      }
    } else if (info.width != 0 && (at > offsetTableStart_ || info.width > offsetTableStart_ - at)) {
      return fail("object " + number(index) + " at offset " + number(offset) + " runs into the offset table");
    }
    info.payload = at;
    // Growing the vector can move its elements, so a reference into objects_ must not be held
    // across a call to this method. The slot number stays valid.
    objects_.push_back(std::move(info));
    slot = static_cast<uint32_t>(objects_.size() - 1);
    slotOf_[index] = slot + 1;
    return true;
  }

  // A count of 15 or more follows the marker as an integer object of 1, 2, 4 or 8 bytes.
  bool readLongCount(uint64_t index, uint64_t& at, uint64_t& count) {
    // On success `at` ends up past the count, at the payload. For the bytes 5F 10 14 it enters at
    // the 10, reads a width of 1 and a count of 20, and moves on by 2.
    uint8_t marker = 0;
    if (!reader_.readByte(at, marker) || at >= offsetTableStart_) {
      return fail("count of object " + number(index) + " runs into the offset table");
    }
    if ((marker >> 4) != 0x1 || (marker & 0x0f) > 3) return fail("bad count marker in object " + number(index));
    const unsigned width = 1u << (marker & 0x0f);
    // `at` is known to lie before the table here, so subtracting 1 more for the marker can't go
    // below zero.
    if (width > offsetTableStart_ - at - 1 || !reader_.readBigEndian(at + 1, width, count)) {
      return fail("count of object " + number(index) + " runs into the offset table");
    }
    at += 1 + width;
    return true;
  }

  // Reference number `i` of a container; checks it names an object of the file.
  bool readRef(const ObjectInfo& container, uint64_t i, uint64_t& ref) {
    // The result needs no test, because parseObject has already shown that the whole reference
    // block ends before the offset table.
    reader_.readBigEndian(container.payload + i * refSize_, refSize_, ref);
    if (ref >= objectCount_) {
      return fail("object " + number(container.index) + " refers to object " + number(ref) + " of " +
                  number(objectCount_));
    }
    return true;
  }

  // Size that counts towards maxExpandedBytes. Doubling can't overflow, since the count was
  // checked against the bytes present in the file.
  uint64_t payloadBytes(const ObjectInfo& info) const {
    if (info.type == ObjectType::Data || info.type == ObjectType::AsciiString) return info.count;
    if (info.type == ObjectType::Utf16String) return 2 * info.count;
    return 0;
  }

  // Counts one use of object `index` reached at `depth` open containers; opens it when it is
  // a container.
  bool reach(uint64_t index, size_t depth, bool mustBeKey) {
    uint32_t slot = 0;
    if (!parseObject(index, slot)) return false;
    ObjectInfo& info = objects_[slot];
    if (mustBeKey && !isString(info.type)) return fail("dictionary key object " + number(index) + " is not a string");
    // Counts visits, not distinct objects, because a shared container is walked again on each
    // visit. Ten arrays, each naming the next one twice and the last one empty, cost 1 + 2 + ... +
    // 512 = 1023 visits, so a small file can expand enormously. This limit also bounds the running
    // time of the walk.
    if (++expandedValues_ > limits_.maxExpandedValues) {
      return fail("more than " + number(limits_.maxExpandedValues) + " values once shared references are expanded");
    }
    expandedBytes_ += payloadBytes(info);
    if (expandedBytes_ > limits_.maxExpandedBytes) {
      return fail("more than " + number(limits_.maxExpandedBytes) +
                  " string and data bytes once shared references are expanded");
    }
    // Stops at the maximum instead of wrapping to 0; the builder only asks whether the number
    // exceeds 1.
    if (info.uses < UINT32_MAX) ++info.uses;
    if (!isContainer(info.type)) return true;
    // The flag is set only while the object is an open ancestor, so meeting it again means it
    // contains itself. Two siblings naming the same array are fine, as the first visit has closed
    // by then.
    if (info.onPath) return fail("reference cycle through object " + number(index));
    // `depth` counts the containers already open above this one, so a path may hold exactly
    // kMaxDepth of them. This bounds the recursion of build().
    if (depth + 1 > PlistLimits::kMaxDepth) {
      return fail("containers nested deeper than " + number(PlistLimits::kMaxDepth));
    }
    info.onPath = true;
    const uint64_t refs = info.type == ObjectType::Dictionary ? 2 * info.count : info.count;
    open_.push_back({slot, 0, refs});
    return true;
  }

  // Walks everything the top object reaches, without recursion, before anything is built.
  bool checkStructure() {
    if (!reach(topObject_, 0, false)) return false;
    while (!open_.empty()) {
      OpenContainer& top = open_.back();
      // All references are done. Clearing the flag lets another branch reach the same container
      // later without being taken for a cycle.
      if (top.next == top.refs) {
        objects_[top.slot].onPath = false;
        open_.pop_back();
        continue;
      }
      // Both values are taken before reach(), which may push onto open_ and so invalidate `top`.
      const uint64_t i = top.next++;
      const uint32_t slot = top.slot;
      // Keys come first in the reference block: with 3 entries, references 0 to 2 are keys and 3
      // to 5 are values.
      const bool isKey = objects_[slot].type == ObjectType::Dictionary && i < objects_[slot].count;
      uint64_t ref = 0;
      if (!readRef(objects_[slot], i, ref) || !reach(ref, open_.size(), isKey)) return false;
    }
    return true;
  }

  bool decodeString(const ObjectInfo& info, std::string& out) {
    if (info.type == ObjectType::AsciiString) {
      const uint8_t* bytes = reader_.bytesAt(info.payload, info.count);
      for (uint64_t i = 0; i < info.count; ++i) {
        if (bytes[i] >= 0x80) return fail("ASCII string object " + number(info.index) + " holds a byte above 0x7f");
      }
      out.assign(reinterpret_cast<const char*>(bytes), info.count);
      return true;
    }
    out.clear();
    out.reserve(info.count);
    const uint8_t* bytes = reader_.bytesAt(info.payload, 2 * info.count);
    if (info.count != 0 && !Utf16::appendUtf8FromBigEndian(bytes, info.count, out)) {
      return fail("UTF-16 string object " + number(info.index) + " has an unpaired surrogate");
    }
    return true;
  }

  bool decodeScalar(const ObjectInfo& info, Value& out) {
    uint64_t bits = 0;
    switch (info.type) {
      case ObjectType::Null: out = Value(); return true;
      case ObjectType::False: out = Value(false); return true;
      case ObjectType::True: out = Value(true); return true;
      case ObjectType::Integer:
        // Integers narrower than 8 bytes are unsigned, so 10 FF reads as 255, not -1. Only the
        // 8-byte and 16-byte forms can be negative.
        if (info.width < 8) {
          reader_.readBigEndian(info.payload, info.width, bits);
          out = Value(bits);
        } else if (info.width == 8) {
          reader_.readBigEndian(info.payload, 8, bits);
          out = Value(static_cast<int64_t>(bits));
        } else {
          uint64_t high = 0;
          reader_.readBigEndian(info.payload, 8, high);
          reader_.readBigEndian(info.payload + 8, 8, bits);
          // A 16-byte integer is accepted when it fits 64 bits. A zero upper half gives an
          // unsigned number up to 2^64-1. An upper half of all ones is a sign extension and needs
          // bit 63 of the lower half set as well, as in -2, whose lower half is FFFFFFFFFFFFFFFE.
          if (high == 0) {
            out = Value(bits);
          } else if (high == UINT64_MAX && (bits >> 63) != 0) {
            out = Value(static_cast<int64_t>(bits));
          } else {
            return fail("integer object " + number(info.index) + " is outside -2^63..2^64-1");
          }
        }
        return true;
      case ObjectType::Real:
      case ObjectType::Date: {
        reader_.readBigEndian(info.payload, info.width, bits);
        double real = 0;
        if (info.width == 4) {
          // readBigEndian has already put the bits in a host integer, so copying them over a float
          // of the same size gives the number without a further byte swap. A date takes the 8-byte
          // branch, its width being fixed at 8.
          const uint32_t narrow = static_cast<uint32_t>(bits);
          float single = 0;
          std::memcpy(&single, &narrow, sizeof single);
          real = single;
        } else {
          std::memcpy(&real, &bits, sizeof real);
        }
        out = info.type == ObjectType::Date ? Value(Date{real}) : Value(real);
        return true;
      }
      case ObjectType::Data: {
        const uint8_t* bytes = reader_.bytesAt(info.payload, info.count);
        out = Value(bytes ? hvx::Data(bytes, bytes + info.count) : hvx::Data());
        return true;
      }
      case ObjectType::AsciiString:
      case ObjectType::Utf16String: {
        std::string text;
        if (!decodeString(info, text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case ObjectType::Uid:
        reader_.readBigEndian(info.payload, info.width, bits);
        out = Value(Uid{bits});
        return true;
      case ObjectType::Array:
      // build() handles containers itself and doesn't pass them here.
      case ObjectType::Dictionary: break;
    }
    return false;
  }

  // Turns a reference into a place in objects_. It holds only for containers that checkStructure
  // has walked, where each reference is in range and has a nonzero entry in slotOf_.
  uint32_t slotOfRef(const ObjectInfo& container, uint64_t i) {
    uint64_t ref = 0;
    reader_.readBigEndian(container.payload + i * refSize_, refSize_, ref);
    return slotOf_[ref] - 1;  // checked and parsed by checkStructure
  }

  // Builds the value of a checked object. Recursion is bounded by the checked depth.
  bool build(uint32_t slot, Value& out) {
    // This reference survives the recursion below, because nothing is added to objects_ once the
    // structure check is over.
    const ObjectInfo& info = objects_[slot];
    if (info.built) {
      out = info.value;
      return true;
    }
    if (info.type == ObjectType::Array) {
      Value::Array items;
      items.reserve(info.count);
      for (uint64_t i = 0; i < info.count; ++i) {
        Value item;
        if (!build(slotOfRef(info, i), item)) return false;
        items.push_back(std::move(item));
      }
      out = Value(std::move(items));
    } else if (info.type == ObjectType::Dictionary) {
      ValueDictionary entries;
      entries.reserve(info.count);
      for (uint64_t i = 0; i < info.count; ++i) {
        std::string key;
        Value item;
        // The key of entry i is reference i and its value is reference count + i. Keys are decoded
        // directly into text and don't pass through build().
        if (!decodeString(objects_[slotOfRef(info, i)], key) || !build(slotOfRef(info, info.count + i), item)) {
          return false;
        }
        // Two different key objects can hold the same text, so the comparison is on the decoded
        // key. The message quotes at most 64 bytes of it.
        if (entries.contains(key)) {
          return fail("dictionary object " + number(info.index) + " has the key \"" + key.substr(0, 64) + "\" twice");
        }
        entries.insert(std::move(key), std::move(item));
      }
      out = Value(std::move(entries));
    } else if (!decodeScalar(info, out)) {
      return false;
    }
    // Only objects used more than once are kept, which spares the rest a second copy. Uses as a
    // key count too, so a string that is once a key and once a value is also kept.
    if (info.uses > 1) {
      objects_[slot].value = out;
      objects_[slot].built = true;
    }
    return true;
  }

  // One level of the walk: the container, the number of its next reference, and how many it has,
  // which is twice the entry count for a dictionary. It holds a slot instead of a pointer because
  // objects_ grows during the walk.
  struct OpenContainer {
    uint32_t slot;
    uint64_t next;
    uint64_t refs;
  };

  ByteReader reader_;
  // Held by reference, so the limits must outlive the decoder.
  const PlistLimits& limits_;
  std::string error_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t objectCount_ = 0;
  uint64_t topObject_ = 0;
  uint64_t offsetTableStart_ = 0;
  // Running totals over all visits of the walk; they aren't reduced when a container closes.
  uint64_t expandedValues_ = 0;
  uint64_t expandedBytes_ = 0;
  std::vector<uint32_t> slotOf_;  // object number -> place in objects_ + 1; 0 when not reached
  std::vector<ObjectInfo> objects_;
  std::vector<OpenContainer> open_;
};

}  // namespace

PlistDecodeResult BinaryPlistReader::decode(std::span<const uint8_t> bytes, const PlistLimits& limits) {
  return Decoder(bytes, limits).run();
}

}  // namespace hvx
