// Value: one node of a single-owner tree of typed values. Inner nodes are
// dictionaries (ValueDict, entries kept sorted by key) and lists (ValueList,
// elements in insertion order); leaves are null, booleans, 32-bit integers,
// doubles, byte strings and blobs. The tree is built, read and destroyed by
// one thread. There is no virtual behaviour, no shared ownership, no copying
// and no equality: nodes are created, handed to their parent, read, and
// destroyed with the tree.
//
// Moves carry the kind and the payload to the destination. The source keeps
// its kind: a string, blob, dictionary or list source is left empty, a
// boolean, integer or double source keeps its number.
#ifndef BASE_VALUES_H_
#define BASE_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {

// The numbers are fixed; they equal the index of the matching alternative
// of Value::payload_.
enum class ValueKind : int32_t {
  kNull = 0,
  kBoolean = 1,
  kInteger = 2,
  kDouble = 3,
  kString = 4,
  kBlob = 5,
  kDictionary = 6,
  kList = 7,
};

class Value;
class ValueDict;
class ValueList;

// One dictionary entry. The child is a separate allocation, so shifting
// entries moves only keys and pointers and a reference to a child stays
// valid until that entry's child is replaced or the dictionary destroyed.
struct DictEntry {
  std::string key;  // any bytes, possibly empty
  std::unique_ptr<Value> child;
};

class Value {
 public:
  Value();  // kNull
  explicit Value(bool flag);
  explicit Value(int32_t number);
  explicit Value(double number);
  explicit Value(std::string_view bytes);
  // Without this a string literal would pick the bool constructor.
  explicit Value(const char* bytes) : Value(std::string_view(bytes)) {}
  explicit Value(std::vector<uint8_t> blob);

  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  ValueKind kind() const { return kind_; }
  bool is_dict() const { return kind_ == ValueKind::kDictionary; }
  bool is_list() const { return kind_ == ValueKind::kList; }

  // Readers: each returns true when the kind matches and then stores the
  // payload through `out` unless `out` is null. On false `*out` is left
  // alone. None of them changes the value.
  bool ReadBool(bool* out) const;
  bool ReadInt(int32_t* out) const;
  // Also true for an integer, which is stored converted to double.
  bool ReadDouble(double* out) const;
  // Replaces `*out` with a copy of the bytes.
  bool ReadText(std::string* out) const;
  // Like ReadText without the copy; the view lives as long as this value
  // stays unchanged.
  bool ReadTextView(std::string_view* out) const;
  bool ReadBlob(std::vector<uint8_t>* out) const;
  // Stores this same node seen as a dictionary or a list.
  bool ReadDict(const ValueDict** out) const;
  bool ReadList(const ValueList** out) const;

 protected:
  // An empty dictionary or list, for the derived classes.
  explicit Value(ValueKind container_kind);

  std::vector<DictEntry>& dict_entries();
  const std::vector<DictEntry>& dict_entries() const;
  std::vector<Value>& list_elements();
  const std::vector<Value>& list_elements() const;

 private:
  // Leaves a moved-from string, blob, dictionary or list empty.
  void EmptyContainer();

  ValueKind kind_;
  // Exactly one alternative is live: the one whose index is kind_.
  std::variant<std::monostate, bool, int32_t, double, std::string, std::vector<uint8_t>,
               std::vector<DictEntry>, std::vector<Value>>
      payload_;
};

// A Value of kind kDictionary. It adds no data, so any Value of that kind
// (a list element, say) can be seen as a ValueDict. Entries lie in one
// array in ascending key order, keys compared as unsigned bytes (a prefix
// first), no key twice.
class ValueDict : public Value {
 public:
  using const_iterator = std::vector<DictEntry>::const_iterator;

  ValueDict() : Value(ValueKind::kDictionary) {}

  // Stores `child` under `path`, split at each "." into nested
  // dictionaries: every part but the last names a dictionary, created (and
  // replacing a child of another kind) where missing. Empty parts are keys
  // too. An existing entry under the final key has its child destroyed and
  // replaced in place. The stored child is the very object handed over.
  // Returns it. REQUIRES: child is not null; this is a dictionary.
  Value* Put(std::string_view path, std::unique_ptr<Value> child);
  Value* PutInt(std::string_view path, int32_t value);
  Value* PutText(std::string_view path, std::string_view bytes);
  // Takes `key` as it is, with no splitting, and moves `value` into a new
  // child stored under it. Returns the new child.
  Value* PutLiteral(std::string_view key, Value&& value);

  // The entry whose key equals `key`, or null.
  const DictEntry* FindEntry(std::string_view key) const;

  size_t size() const { return dict_entries().size(); }
  bool empty() const { return dict_entries().empty(); }
  const_iterator begin() const { return dict_entries().begin(); }
  const_iterator end() const { return dict_entries().end(); }

 private:
  // One step of Put's walk: the dictionary under `key`, made (replacing a
  // child of another kind) when there is none.
  ValueDict* DictUnderKey(std::string_view key);
  // Put's last step: store under one literal key of this dictionary.
  Value* StoreUnderKey(std::string_view key, std::unique_ptr<Value> child);
};

// A Value of kind kList, elements stored inline in one array. Appending may
// move every element, so references to elements do not survive an Add.
class ValueList : public Value {
 public:
  using const_iterator = std::vector<Value>::const_iterator;

  ValueList() : Value(ValueKind::kList) {}

  // Moves the kind and payload of `*child` into a new last element, then
  // destroys the emptied `*child` before returning: a raw pointer kept to
  // it designates nothing afterwards. Fill a record before adding it.
  // REQUIRES: child is not null; this is a list.
  void Add(std::unique_ptr<Value> child);

  size_t size() const { return list_elements().size(); }
  bool empty() const { return list_elements().empty(); }
  const_iterator begin() const { return list_elements().begin(); }
  const_iterator end() const { return list_elements().end(); }
};

}  // namespace base

#endif  // BASE_VALUES_H_
