/*
 * Checks the value tree through its public interface: which reader answers for which kind, what a
 * move leaves behind, how dictionaries order and nest their keys, and who owns a node once it is
 * handed over. The tests build small trees, then read them back through shared helpers that turn a
 * dictionary into its key sequence or fetch one child. Starting values in the out-variables differ
 * from the stored payloads, so a read that wrote nothing, or wrote when it should not, shows up.
 * Rules whose breach stops the process are tested last, as death tests in a child process.
 */
#include "base/values.h"

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Copies the keys in iteration order, so one comparison with an expected vector checks order,
// count and absence of duplicates together.
std::vector<std::string> KeysOf(const ValueDict& dict) {
  std::vector<std::string> keys;
  for (const DictEntry& entry : dict) keys.push_back(entry.key);
  return keys;
}

// The dictionary stored under `key`, or null.
const ValueDict* DictAt(const ValueDict& dict, std::string_view key) {
  const DictEntry* entry = dict.FindEntry(key);
  const ValueDict* child = nullptr;
  // The null test must come first, because the second operand dereferences the entry. ReadDict
  // returns false for a child of another kind, so a missing key and a non-dictionary look the same
  // to the caller.
  if (entry == nullptr || !entry->child->ReadDict(&child)) return nullptr;
  return child;
}

int32_t IntAt(const ValueDict& dict, std::string_view key) {
  const DictEntry* entry = dict.FindEntry(key);
  int32_t number = -1;
  // A missing key or a child of another kind records a failure without ending the test, and the
  // caller then gets -1. Tests therefore store numbers other than -1.
  EXPECT_TRUE(entry != nullptr && entry->child->ReadInt(&number)) << key;
  return number;
}

TEST(ValueTest, KindNumbersAreFixed) {
  EXPECT_EQ(0, static_cast<int32_t>(Value().kind()));
  EXPECT_EQ(1, static_cast<int32_t>(Value(true).kind()));
  EXPECT_EQ(2, static_cast<int32_t>(Value(int32_t{3}).kind()));
  EXPECT_EQ(3, static_cast<int32_t>(Value(2.5).kind()));
  // A literal needs the const char* constructor. Through the bool constructor this would give kind
  // 1 instead of 4.
  EXPECT_EQ(4, static_cast<int32_t>(Value("text").kind()));
  EXPECT_EQ(5, static_cast<int32_t>(Value(std::vector<uint8_t>{1}).kind()));
  EXPECT_EQ(6, static_cast<int32_t>(ValueDict().kind()));
  EXPECT_EQ(7, static_cast<int32_t>(ValueList().kind()));
}

// Each reader on each kind: only the matching kind (and an integer for
// ReadDouble) answers, and a reader that answers false leaves *out alone.
TEST(ValueTest, ReadersAnswerOnlyForTheirKind) {
  std::vector<Value> values;
  values.emplace_back();
  values.emplace_back(true);
  values.emplace_back(int32_t{7});
  values.emplace_back(0.5);
  values.emplace_back("bytes");
  values.emplace_back(std::vector<uint8_t>{9, 8});
  // The temporary binds to Value&&, so the element is a plain Value that takes over the dictionary
  // kind and payload. Nothing is lost, because ValueDict adds no data members.
  values.push_back(ValueDict());
  values.push_back(ValueList());

  for (const Value& value : values) {
    const ValueKind kind = value.kind();
    SCOPED_TRACE(static_cast<int32_t>(kind));
    // Each starting value differs from the payload stored above for that kind: 42 against 7, 42.0
    // against 0.5, false against true. The checks below can thus tell an untouched variable from a
    // written one.
    bool flag = false;
    int32_t number = 42;
    double real = 42.0;
    std::string text = "untouched";
    std::vector<uint8_t> blob = {42};
    const ValueDict* dict = nullptr;
    const ValueList* list = nullptr;

    EXPECT_EQ(kind == ValueKind::kBoolean, value.ReadBool(&flag));
    EXPECT_EQ(kind == ValueKind::kInteger, value.ReadInt(&number));
    EXPECT_EQ(kind == ValueKind::kInteger || kind == ValueKind::kDouble, value.ReadDouble(&real));
    EXPECT_EQ(kind == ValueKind::kString, value.ReadText(&text));
    EXPECT_EQ(kind == ValueKind::kBlob, value.ReadBlob(&blob));
    EXPECT_EQ(kind == ValueKind::kDictionary, value.ReadDict(&dict));
    EXPECT_EQ(kind == ValueKind::kList, value.ReadList(&list));
    EXPECT_EQ(kind == ValueKind::kDictionary, value.is_dict());

    // Null out-pointers are allowed and give the same answers.
    EXPECT_EQ(kind == ValueKind::kBoolean, value.ReadBool(nullptr));
    EXPECT_EQ(kind == ValueKind::kString, value.ReadText(nullptr));

    EXPECT_EQ(kind == ValueKind::kBoolean, flag);
    EXPECT_EQ(kind == ValueKind::kInteger ? 7 : 42, number);
    // The integer element reads as 7.0 through conversion and the double element as 0.5. The other
    // six kinds leave 42.0 in place.
    EXPECT_EQ(kind == ValueKind::kInteger ? 7.0 : kind == ValueKind::kDouble ? 0.5 : 42.0, real);
    EXPECT_EQ(kind == ValueKind::kString ? "bytes" : "untouched", text);
    EXPECT_EQ(kind == ValueKind::kBlob ? std::vector<uint8_t>({9, 8}) : std::vector<uint8_t>({42}),
              blob);
    // Compares addresses, not contents: the reader must hand back this very node rather than a
    // copy. The cast gives both sides the same pointer type.
    EXPECT_EQ(kind == ValueKind::kDictionary ? &value : nullptr, static_cast<const Value*>(dict));
    EXPECT_EQ(kind == ValueKind::kList ? &value : nullptr, static_cast<const Value*>(list));
  }
}

TEST(ValueTest, StringKeepsEveryByte) {
  // The explicit length 4 is needed because the second byte is zero. Without it the string would
  // end after "a" and the test would cover one byte only.
  const std::string bytes("a\0\xff\xc3", 4);
  std::string text;
  ASSERT_TRUE(Value(std::string_view(bytes)).ReadText(&text));
  EXPECT_EQ(bytes, text);
}

// A move carries kind and payload; the source keeps its kind, containers
// are left empty and numbers keep their value.
TEST(ValueTest, MoveLeavesContainersEmptyAndNumbersKept) {
  Value text("abc");
  Value moved_text(std::move(text));
  // Starts non-empty, so that reading "" from the moved-from string proves the reader did store
  // something.
  std::string read = "x";
  EXPECT_EQ(ValueKind::kString, text.kind());
  EXPECT_TRUE(text.ReadText(&read));
  EXPECT_EQ("", read);
  EXPECT_TRUE(moved_text.ReadText(&read));
  EXPECT_EQ("abc", read);

  Value blob(std::vector<uint8_t>{1, 2, 3});
  Value moved_blob = std::move(blob);
  std::vector<uint8_t> bytes = {7};
  EXPECT_TRUE(blob.ReadBlob(&bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(moved_blob.ReadBlob(&bytes));
  EXPECT_EQ(std::vector<uint8_t>({1, 2, 3}), bytes);

  ValueDict dict;
  dict.PutInt("k", 1);
  ValueDict moved_dict(std::move(dict));
  EXPECT_TRUE(dict.is_dict());
  EXPECT_TRUE(dict.empty());
  EXPECT_EQ(1, IntAt(moved_dict, "k"));

  ValueList list;
  list.Add(std::make_unique<Value>(true));
  ValueList moved_list(std::move(list));
  EXPECT_EQ(ValueKind::kList, list.kind());
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(1u, moved_list.size());

  Value number(int32_t{-5});
  Value moved_number(std::move(number));
  int32_t n = 0;
  EXPECT_TRUE(number.ReadInt(&n));
  EXPECT_EQ(-5, n);

  Value real(0.25);
  // The target starts as a string so that the assignment has to change its kind as well as its
  // payload. The ReadText check at the end shows that the old kind is gone.
  Value target("overwritten");
  target = std::move(real);
  double d = 0;
  EXPECT_TRUE(real.ReadDouble(&d));
  EXPECT_EQ(0.25, d);
  EXPECT_TRUE(target.ReadDouble(&d));
  EXPECT_EQ(0.25, d);
  EXPECT_FALSE(target.ReadText(nullptr));
}

// Assigning a node's own descendant to it must take the descendant out
// before the old subtree is destroyed.
TEST(ValueTest, MoveAssignFromOwnSubtree) {
  ValueDict outer;
  outer.Put("inner.leaf", std::make_unique<Value>("kept"));
  const ValueDict* inner = DictAt(outer, "inner");
  ASSERT_NE(nullptr, inner);
  Value& inner_value = const_cast<ValueDict&>(*inner);
  // The cast selects the assignment of the base class, since the source is a Value&. The source
  // node belongs to the entries being replaced, so afterwards both inner and inner_value refer to
  // a destroyed object and only outer may be read.
  static_cast<Value&>(outer) = std::move(inner_value);
  ASSERT_TRUE(outer.is_dict());
  EXPECT_EQ(std::vector<std::string>({"leaf"}), KeysOf(outer));
}

// Keys are ordered as unsigned bytes, a prefix first, whatever the order
// of insertion.
TEST(ValueDictTest, KeysIterateInByteOrder) {
  struct Case {
    std::vector<std::string> inserted;
    std::vector<std::string> expected;
  };
  // The rows with bytes from 0x80 up tell unsigned from signed comparison: as signed chars, 0xc3
  // and 0x80 would be negative and sort before "z" and "\x7f". In the row with capitals, "B"
  // (0x42) and "Z" (0x5a) come before "a" (0x61).
  const Case kCases[] = {
      {{"hash_block_size", "format", "files", "block_size"},
       {"block_size", "files", "format", "hash_block_size"}},
      {{"files", "block_size", "hash_block_size", "format"},
       {"block_size", "files", "format", "hash_block_size"}},
      {{"ab", "a"}, {"a", "ab"}},
      {{"a", "B", "Z"}, {"B", "Z", "a"}},
      {{"\xc3\xa9", "~", "z", ""}, {"", "z", "~", "\xc3\xa9"}},
      {{"\x7f", "\x80", "\xff", std::string("\0", 1)},
       {std::string("\0", 1), "\x7f", "\x80", "\xff"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.inserted));
    ValueDict dict;
    int32_t number = 0;
    // Each key gets its insertion index as its value. After sorting, looking up inserted[i] must
    // still give i, which shows that key and child moved together.
    for (const std::string& key : c.inserted) dict.PutLiteral(key, Value(number++));
    EXPECT_EQ(c.expected, KeysOf(dict));
    for (size_t i = 0; i < c.inserted.size(); ++i) {
      const DictEntry* entry = dict.FindEntry(c.inserted[i]);
      ASSERT_NE(nullptr, entry);
      EXPECT_EQ(c.inserted[i], entry->key);
      EXPECT_EQ(static_cast<int32_t>(i), IntAt(dict, c.inserted[i]));
    }
  }
}

TEST(ValueDictTest, FindEntryMissesAbsentKeys) {
  ValueDict dict;
  EXPECT_EQ(nullptr, dict.FindEntry(""));
  dict.PutLiteral("b", Value());
  dict.PutLiteral("d", Value());
  // The absent keys fall before, between and after the stored "b" and "d". "bb" shares a prefix
  // with "b" and lands between the two, and "B" differs only in case.
  for (const char* absent : {"", "a", "c", "e", "bb", "B"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(nullptr, dict.FindEntry(absent));
  }
}

// Put splits at "."; every part but the last names a dictionary.
TEST(ValueDictTest, PutSplitsPathsIntoNestedDictionaries) {
  struct Case {
    const char* path;
    std::vector<std::string> keys;  // the chain down to the stored child
  };
  // A path with n dots gives n + 1 keys: "a..b" has two dots and gives "a", "" and "b", while the
  // empty path still gives one empty key.
  const Case kCases[] = {
      {"a", {"a"}},      {"a.b.c", {"a", "b", "c"}}, {"a..b", {"a", "", "b"}},
      {".x", {"", "x"}}, {"x.", {"x", ""}},          {"", {""}},
      {".", {"", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ValueDict root;
    Value* stored = root.PutInt(c.path, 99);
    const ValueDict* current = &root;
    // Stops one key short of the end, because the last key names the stored integer and not a
    // dictionary. For "a.b.c" it descends through "a" and "b", and the checks after the loop look
    // up "c".
    for (size_t i = 0; i + 1 < c.keys.size(); ++i) {
      ASSERT_EQ(1u, current->size());
      current = DictAt(*current, c.keys[i]);
      ASSERT_NE(nullptr, current) << c.keys[i];
    }
    ASSERT_EQ(1u, current->size());
    const DictEntry* leaf = current->FindEntry(c.keys.back());
    ASSERT_NE(nullptr, leaf);
    // The pointer returned by PutInt must be the child found by walking down, not the root or a
    // dictionary on the way.
    EXPECT_EQ(stored, leaf->child.get());
    EXPECT_EQ(99, IntAt(*current, c.keys.back()));
  }
}

TEST(ValueDictTest, PutThroughAnExistingDictionaryKeepsItsEntries) {
  ValueDict root;
  root.PutInt("a.x", 1);
  const ValueDict* a = DictAt(root, "a");
  root.PutInt("a.b", 2);
  EXPECT_EQ(a, DictAt(root, "a"));  // the same node, not a new one
  EXPECT_EQ(std::vector<std::string>({"b", "x"}), KeysOf(*a));
  EXPECT_EQ(1, IntAt(*a, "x"));
  EXPECT_EQ(2, IntAt(*a, "b"));
}

TEST(ValueDictTest, PutThroughALeafReplacesItWithADictionary) {
  ValueDict root;
  root.PutInt("a", 5);
  root.PutInt("z", 6);
  // The walk meets the integer 5 under "a" and has to put a dictionary there. The neighbour "z"
  // shows that the entry is reused and no second "a" appears.
  root.PutInt("a.b", 7);
  EXPECT_EQ(std::vector<std::string>({"a", "z"}), KeysOf(root));
  const ValueDict* a = DictAt(root, "a");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(std::vector<std::string>({"b"}), KeysOf(*a));
  EXPECT_EQ(7, IntAt(*a, "b"));
}

TEST(ValueDictTest, PutOverAnExistingKeyReplacesInPlace) {
  ValueDict root;
  root.PutInt("a", 1);
  root.PutInt("b", 2);
  root.PutInt("c", 3);
  root.PutText("b", "new");
  EXPECT_EQ(std::vector<std::string>({"a", "b", "c"}), KeysOf(root));
  std::string text;
  EXPECT_TRUE(root.FindEntry("b")->child->ReadText(&text));
  EXPECT_EQ("new", text);
}

TEST(ValueDictTest, PutLiteralDoesNotSplit) {
  ValueDict root;
  Value* stored = root.PutLiteral("a.b", Value(true));
  EXPECT_EQ(std::vector<std::string>({"a.b"}), KeysOf(root));
  EXPECT_EQ(stored, root.FindEntry("a.b")->child.get());
  EXPECT_TRUE(stored->ReadBool(nullptr));
}

// The object handed to Put is the one stored; other insertions move only
// pointers, so the caller's pointer to it stays valid.
TEST(ValueDictTest, PutStoresTheHandedObjectAndItStaysPut) {
  ValueDict root;
  auto list = std::make_unique<ValueList>();
  // The raw pointer has to be taken before the move, which leaves the unique_ptr null.
  ValueList* kept = list.get();
  EXPECT_EQ(kept, root.Put("files", std::move(list)));
  // "a", "b" and "block_size" sort before "files" and push its entry along the array, while "z",
  // "format" and "g" go after it.
  for (const char* key : {"a", "b", "z", "format", "block_size", "g"}) {
    root.PutInt(key, 1);
  }
  // Filling the list after Put works because the dictionary owns this same object. With
  // ValueList::Add the handed object would already be gone.
  kept->Add(std::make_unique<Value>(int32_t{4}));
  const DictEntry* files = root.FindEntry("files");
  ASSERT_NE(nullptr, files);
  EXPECT_EQ(static_cast<Value*>(kept), files->child.get());
  const ValueList* read = nullptr;
  ASSERT_TRUE(files->child->ReadList(&read));
  EXPECT_EQ(1u, read->size());
}

TEST(ValueListTest, AddMovesTheRecordInAndDestroysTheHandedObject) {
  ValueList list;
  for (int32_t i = 0; i < 3; ++i) {
    auto record = std::make_unique<ValueDict>();
    record->PutText("path", "file" + std::to_string(i));
    record->PutInt("size", i);
    list.Add(std::move(record));
  }
  list.Add(std::make_unique<Value>("last"));
  ASSERT_EQ(4u, list.size());
  int32_t i = 0;
  for (const Value& element : list) {
    SCOPED_TRACE(i);
    // The fourth element is the string added after the three records, so it is read as text and
    // the loop ends before the dictionary checks.
    if (i == 3) {
      std::string text;
      EXPECT_TRUE(element.ReadText(&text));
      EXPECT_EQ("last", text);
      break;
    }
    const ValueDict* record = nullptr;
    ASSERT_TRUE(element.ReadDict(&record));
    EXPECT_EQ(std::vector<std::string>({"path", "size"}), KeysOf(*record));
    std::string path;
    EXPECT_TRUE(record->FindEntry("path")->child->ReadText(&path));
    EXPECT_EQ("file" + std::to_string(i), path);
    EXPECT_EQ(i, IntAt(*record, "size"));
    ++i;
  }
}

// A whole tree destroyed at once: the sanitizer build reports any leak or
// double free.
TEST(ValueListTest, NestedTreeIsOwnedThroughout) {
  ValueDict root;
  auto files = std::make_unique<ValueList>();
  for (int32_t i = 0; i < 100; ++i) {
    auto record = std::make_unique<ValueDict>();
    record->PutText("path", std::string(100, 'p'));
    // Makes two nested dictionaries, "deep" and "er", with an empty list under "still", so each
    // record owns several levels of allocations when the growing list moves it.
    record->Put("deep.er.still", std::make_unique<ValueList>());
    files->Add(std::move(record));
  }
  root.Put("files", std::move(files));
  root.PutInt("files", 3);  // destroys the whole list
  EXPECT_EQ(3, IntAt(root, "files"));
}

using ValueDictDeathTest = testing::Test;

TEST(ValueDictDeathTest, StoringIntoANonDictionaryIsFatal) {
  ValueDict dict;
  // Assigning through the base leaves an object of type ValueDict whose kind is kInteger, a state
  // in which the dictionary methods must refuse to store.
  static_cast<Value&>(dict) = Value(int32_t{1});
  // EXPECT_EXIT runs the statement in a child process, which must die by SIGTRAP with matching
  // text on stderr. The dict here is unaffected, so it serves all three checks.
  EXPECT_EXIT(dict.PutInt("a", 1), testing::KilledBySignal(SIGTRAP),
              "Check failed: is_dict\\(\\)\\. ");
  EXPECT_EXIT(dict.PutLiteral("a", Value()), testing::KilledBySignal(SIGTRAP),
              "Check failed: is_dict\\(\\)\\. ");
  EXPECT_EXIT(dict.Put("a.b", std::make_unique<Value>()), testing::KilledBySignal(SIGTRAP),
              "Check failed: is_dict\\(\\)\\. ");
}

TEST(ValueDictDeathTest, NullChildIsFatal) {
  ValueDict dict;
  ValueList list;
  // The dictionary and the list are both of the right kind, so the null child is the only
  // precondition broken here.
  EXPECT_EXIT(dict.Put("a", nullptr), testing::KilledBySignal(SIGTRAP),
              "Check failed: child != nullptr");
  EXPECT_EXIT(list.Add(nullptr), testing::KilledBySignal(SIGTRAP),
              "Check failed: child != nullptr");
}

}  // namespace
}  // namespace base
