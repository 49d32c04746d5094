// The payload is a std::variant whose alternatives are listed in ValueKind
// order, so kind_ always equals payload_.index(); kind_ is kept as its own
// field because it is what every reader asks for, and because a moved-from
// value must keep its kind while its container is emptied.
//
// Dictionaries are sorted arrays rather than node-based maps: lookups are
// binary searches and an insertion shifts the later entries, which moves
// only keys and owning pointers since every child has its own allocation.
// std::string_view compares through char_traits<char>, which orders bytes
// as unsigned char with a prefix first: exactly the key order we promise.
#include "base/values.h"

#include <algorithm>
#include <utility>

#include "logging/checks.h"

namespace base {

namespace {

// Works on the entries of a const and of a mutable dictionary alike.
template <typename Entries>
auto LowerBound(Entries& entries, std::string_view key) {
  return std::lower_bound(
      entries.begin(), entries.end(), key,
      [](const DictEntry& entry, std::string_view k) { return std::string_view(entry.key) < k; });
}

}  // namespace

static_assert(sizeof(ValueDict) == sizeof(Value) && sizeof(ValueList) == sizeof(Value),
              "ValueDict and ValueList must add no data to Value");

Value::Value() : kind_(ValueKind::kNull), payload_() {}
Value::Value(bool flag) : kind_(ValueKind::kBoolean), payload_(std::in_place_type<bool>, flag) {}
Value::Value(int32_t number)
    : kind_(ValueKind::kInteger), payload_(std::in_place_type<int32_t>, number) {}
Value::Value(double number)
    : kind_(ValueKind::kDouble), payload_(std::in_place_type<double>, number) {}
Value::Value(std::string_view bytes)
    : kind_(ValueKind::kString), payload_(std::in_place_type<std::string>, bytes) {}
Value::Value(std::vector<uint8_t> blob)
    : kind_(ValueKind::kBlob),
      payload_(std::in_place_type<std::vector<uint8_t>>, std::move(blob)) {}

Value::Value(ValueKind container_kind) : kind_(container_kind) {
  if (container_kind == ValueKind::kDictionary) {
    payload_.emplace<std::vector<DictEntry>>();
  } else {
    ENSURE(container_kind == ValueKind::kList);
    payload_.emplace<std::vector<Value>>();
  }
}

Value::Value(Value&& other) noexcept : kind_(other.kind_), payload_(std::move(other.payload_)) {
  other.EmptyContainer();
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Take the payload out first: `other` may live inside our own subtree,
    // which the assignment below destroys.
    Value taken(std::move(other));
    kind_ = taken.kind_;
    payload_ = std::move(taken.payload_);
  }
  return *this;
}

Value::~Value() = default;

void Value::EmptyContainer() {
  // Strings, blobs, dictionaries and lists have clear(); numbers have not.
  std::visit(
      [](auto& held) {
        if constexpr (requires { held.clear(); }) held.clear();
      },
      payload_);
}

bool Value::ReadBool(bool* out) const {
  const bool* held = std::get_if<bool>(&payload_);
  if (held == nullptr) return false;
  if (out != nullptr) *out = *held;
  return true;
}

bool Value::ReadInt(int32_t* out) const {
  const int32_t* held = std::get_if<int32_t>(&payload_);
  if (held == nullptr) return false;
  if (out != nullptr) *out = *held;
  return true;
}

bool Value::ReadDouble(double* out) const {
  if (const double* held = std::get_if<double>(&payload_)) {
    if (out != nullptr) *out = *held;
    return true;
  }
  if (const int32_t* held = std::get_if<int32_t>(&payload_)) {
    if (out != nullptr) *out = static_cast<double>(*held);
    return true;
  }
  return false;
}

bool Value::ReadText(std::string* out) const {
  const std::string* held = std::get_if<std::string>(&payload_);
  if (held == nullptr) return false;
  if (out != nullptr) *out = *held;
  return true;
}

bool Value::ReadTextView(std::string_view* out) const {
  const std::string* held = std::get_if<std::string>(&payload_);
  if (held == nullptr) return false;
  if (out != nullptr) *out = *held;
  return true;
}

bool Value::ReadBlob(std::vector<uint8_t>* out) const {
  const auto* held = std::get_if<std::vector<uint8_t>>(&payload_);
  if (held == nullptr) return false;
  if (out != nullptr) *out = *held;
  return true;
}

bool Value::ReadDict(const ValueDict** out) const {
  if (!is_dict()) return false;
  if (out != nullptr) *out = static_cast<const ValueDict*>(this);
  return true;
}

bool Value::ReadList(const ValueList** out) const {
  if (!is_list()) return false;
  if (out != nullptr) *out = static_cast<const ValueList*>(this);
  return true;
}

std::vector<DictEntry>& Value::dict_entries() {
  ENSURE(is_dict());
  return *std::get_if<std::vector<DictEntry>>(&payload_);
}

const std::vector<DictEntry>& Value::dict_entries() const {
  ENSURE(is_dict());
  return *std::get_if<std::vector<DictEntry>>(&payload_);
}

std::vector<Value>& Value::list_elements() {
  ENSURE(is_list());
  return *std::get_if<std::vector<Value>>(&payload_);
}

const std::vector<Value>& Value::list_elements() const {
  ENSURE(is_list());
  return *std::get_if<std::vector<Value>>(&payload_);
}

Value* ValueDict::Put(std::string_view path, std::unique_ptr<Value> child) {
  ENSURE(child != nullptr);
  ValueDict* current = this;
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
    current = current->DictUnderKey(path.substr(0, dot));
    path.remove_prefix(dot + 1);
  }
  return current->StoreUnderKey(path, std::move(child));
}

ValueDict* ValueDict::DictUnderKey(std::string_view key) {
  ENSURE(is_dict());
  const DictEntry* entry = FindEntry(key);
  Value* child = entry != nullptr && entry->child->is_dict() ? entry->child.get()
                                                             : PutLiteral(key, ValueDict());
  return static_cast<ValueDict*>(child);
}

Value* ValueDict::PutInt(std::string_view path, int32_t value) {
  return Put(path, std::make_unique<Value>(value));
}

Value* ValueDict::PutText(std::string_view path, std::string_view bytes) {
  return Put(path, std::make_unique<Value>(bytes));
}

Value* ValueDict::PutLiteral(std::string_view key, Value&& value) {
  return StoreUnderKey(key, std::make_unique<Value>(std::move(value)));
}

Value* ValueDict::StoreUnderKey(std::string_view key, std::unique_ptr<Value> child) {
  ENSURE(is_dict());
  std::vector<DictEntry>& entries = dict_entries();
  auto at = LowerBound(entries, key);
  if (at != entries.end() && at->key == key) {
    // The old child is destroyed only after the new one is in place.
    at->child.swap(child);
    return at->child.get();
  }
  at = entries.insert(at, DictEntry{std::string(key), std::move(child)});
  return at->child.get();
}

const DictEntry* ValueDict::FindEntry(std::string_view key) const {
  const std::vector<DictEntry>& entries = dict_entries();
  auto at = LowerBound(entries, key);
  if (at == entries.end() || at->key != key) return nullptr;
  return &*at;
}

void ValueList::Add(std::unique_ptr<Value> child) {
  ENSURE(child != nullptr);
  list_elements().push_back(std::move(*child));
  child.reset();
}

}  // namespace base
