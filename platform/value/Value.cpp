#include "platform/value/Value.h"

namespace hvx {
namespace {

bool isContainer(Value::Kind kind) {
  return kind == Value::Kind::Array || kind == Value::Kind::Dictionary;
}

// True when no other Value shares the storage, so it may be changed in place. The count is
// read without ordering; the probe copy is an acquire-release step on the same count, which
// orders what follows after every other owner's last use of the storage.
bool soleOwner(const std::shared_ptr<void>& storage) {
  if (storage.use_count() != 1) return false;
  const std::shared_ptr<void> probe = storage;
  return true;
}

}  // namespace

Value::Value(const char* text) : Value(std::string(text ? text : "")) {}

Value::Value(std::string_view text) : Value(std::string(text)) {}

Value::Value(std::string text) : kind_(Kind::String), heap_(std::make_shared<std::string>(std::move(text))) {}

Value::Value(hvx::Data bytes) : kind_(Kind::Data), heap_(std::make_shared<hvx::Data>(std::move(bytes))) {}

Value::Value(Array items) : kind_(Kind::Array), heap_(std::make_shared<Array>(std::move(items))) {}

Value::Value(ValueDictionary entries)
    : kind_(Kind::Dictionary), heap_(std::make_shared<ValueDictionary>(std::move(entries))) {}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_), unsignedOnly_(other.unsignedOnly_), bits_(other.bits_), heap_(std::move(other.heap_)) {
  other.kind_ = Kind::Null;
  other.unsignedOnly_ = false;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    swap(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value taken(std::move(other));
    swap(taken);
  }  // what this held dies with `taken`, through the iterative release
  return *this;
}

Value::~Value() {
  if (heap_ && isContainer(kind_)) releaseChildren();
}

void Value::swap(Value& other) noexcept {
  std::swap(kind_, other.kind_);
  std::swap(unsignedOnly_, other.unsignedOnly_);
  std::swap(bits_, other.bits_);
  heap_.swap(other.heap_);
}

// Nested containers are moved out into a work list before this container's storage goes, so
// that freeing a deep value takes a loop rather than one stack frame per level. Only the last
// owner of a storage takes its children; while another Value shares it nothing is freed.
void Value::releaseChildren() noexcept {
  auto takeNested = [](Value& holder, std::vector<Value>& pending) {
    if (!holder.heap_ || !isContainer(holder.kind_) || !soleOwner(holder.heap_)) return;
    if (holder.kind_ == Kind::Array) {
      for (Value& child : *static_cast<Array*>(holder.heap_.get())) {
        if (child.heap_ && isContainer(child.kind_)) pending.push_back(std::move(child));
      }
    } else {
      for (ValueDictionary::Entry& entry : static_cast<ValueDictionary*>(holder.heap_.get())->entries_) {
        if (entry.second.heap_ && isContainer(entry.second.kind_)) pending.push_back(std::move(entry.second));
      }
    }
  };
  std::vector<Value> pending;
  takeNested(*this, pending);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    takeNested(next, pending);
  }
}

const char* Value::kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Integer: return "integer";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Data: return "data";
    case Kind::Date: return "date";
    case Kind::Array: return "array";
    case Kind::Dictionary: return "dictionary";
    case Kind::Uid: return "uid";
  }
  return "unknown";
}

std::optional<bool> Value::boolValue() const {
  if (kind_ != Kind::Bool) return std::nullopt;
  return bits_.flag;
}

std::optional<int64_t> Value::int64Value() const { return as<int64_t>(); }

std::optional<uint64_t> Value::uint64Value() const { return as<uint64_t>(); }

std::optional<double> Value::doubleValue() const {
  if (kind_ != Kind::Double) return std::nullopt;
  return bits_.real;
}

std::optional<hvx::Date> Value::dateValue() const {
  if (kind_ != Kind::Date) return std::nullopt;
  return hvx::Date{bits_.real};
}

std::optional<hvx::Uid> Value::uidValue() const {
  if (kind_ != Kind::Uid) return std::nullopt;
  return hvx::Uid{bits_.unsignedInteger};
}

const std::string* Value::stringValue() const {
  return kind_ == Kind::String ? static_cast<const std::string*>(heap_.get()) : nullptr;
}

const hvx::Data* Value::dataValue() const {
  return kind_ == Kind::Data ? static_cast<const hvx::Data*>(heap_.get()) : nullptr;
}

const Value::Array* Value::arrayValue() const {
  return kind_ == Kind::Array ? static_cast<const Array*>(heap_.get()) : nullptr;
}

const ValueDictionary* Value::dictionaryValue() const {
  return kind_ == Kind::Dictionary ? static_cast<const ValueDictionary*>(heap_.get()) : nullptr;
}

Value::Array* Value::mutableArray() {
  if (kind_ != Kind::Array) return nullptr;
  if (!soleOwner(heap_)) heap_ = std::make_shared<Array>(*static_cast<const Array*>(heap_.get()));
  return static_cast<Array*>(heap_.get());
}

ValueDictionary* Value::mutableDictionary() {
  if (kind_ != Kind::Dictionary) return nullptr;
  if (!soleOwner(heap_)) heap_ = std::make_shared<ValueDictionary>(*static_cast<const ValueDictionary*>(heap_.get()));
  return static_cast<ValueDictionary*>(heap_.get());
}

const Value* Value::find(std::string_view key) const {
  const ValueDictionary* entries = dictionaryValue();
  return entries ? entries->find(key) : nullptr;
}

std::optional<Value::Kind> Value::kindAt(std::string_view key) const {
  const Value* found = find(key);
  if (!found) return std::nullopt;
  return found->kind();
}

}  // namespace hvx
