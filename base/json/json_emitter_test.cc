/*
 * Checks the exact bytes of the JSON text and the success flag for hand-built value trees. The
 * EmitJson tests go through one helper, which hands back the text and, when asked, the flag. The
 * flag is checked apart from the text because a failed emission still leaves text behind. A last
 * test drives JsonEmitter directly, since appending to a string that already holds something can't
 * be seen through EmitJson, which clears its output first.
 */
#include "base/json/json_emitter.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/values.h"

namespace base {
namespace {

std::string Emitted(const Value& value, bool* ok = nullptr) {
  // Starts non-empty so that an EmitJson that appended instead of replacing would break the
  // expected texts.
  std::string out = "left over from before";
  const bool result = EmitJson(value, &out);
  if (ok != nullptr) *ok = result;
  return out;
}

TEST(EmitJsonTest, CompactObjectsAndArrays) {
  ValueDict dict;
  dict.PutInt("a", 1);
  auto list = std::make_unique<ValueList>();
  list->Add(std::make_unique<Value>(true));
  list->Add(std::make_unique<Value>());
  dict.Put("b", std::move(list));
  // Set to the opposite of the expected result, so a flag that was never stored would fail the
  // check below.
  bool ok = false;
  EXPECT_EQ("{\"a\":1,\"b\":[true,null]}", Emitted(dict, &ok));
  EXPECT_TRUE(ok);

  EXPECT_EQ("{}", Emitted(ValueDict()));
  EXPECT_EQ("[]", Emitted(ValueList()));

  ValueList nested;
  // The lowest int32_t has no positive counterpart in its type, so formatting by negating first
  // would overflow here.
  nested.Add(std::make_unique<Value>(std::numeric_limits<int32_t>::min()));
  nested.Add(std::make_unique<ValueList>());
  nested.Add(std::make_unique<ValueDict>());
  nested.Add(std::make_unique<Value>(false));
  nested.Add(std::make_unique<Value>("s"));
  EXPECT_EQ("[-2147483648,[],{},false,\"s\"]", Emitted(nested));
}

// The manifest's shape: keys in byte order whatever the order of setting,
// a record list, no line feed at the end.
TEST(EmitJsonTest, ManifestShape) {
  ValueDict manifest;
  manifest.PutText("format", "treehash");
  auto files = std::make_unique<ValueList>();
  auto record = std::make_unique<ValueDict>();
  record->PutText("root_hash", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  record->PutText("path", "a.txt");
  files->Add(std::move(record));
  manifest.Put("files", std::move(files));
  manifest.PutInt("hash_block_size", 4096);
  manifest.PutInt("block_size", 4096);
  bool ok = false;
  const std::string text = Emitted(manifest, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(
      "{\"block_size\":4096,\"files\":[{\"path\":\"a.txt\",\"root_hash\":"
      "\"ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0\"}],\"format\":"
      "\"treehash\",\"hash_block_size\":4096}",
      text);
  EXPECT_EQ(147u, text.size());
}

// Text with no point or exponent gets ".0", so a whole double stays distinct from an integer:
// 100000.0 keeps its ".0", while "1e+06" already has an exponent and is left alone.
// 12345678901234567890.0 shows shortest round-trip digits: 17 significant ones, then zeros to fill
// the places. The table also holds the largest finite double and the smallest subnormal, 5e-324.
TEST(EmitJsonTest, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case kCases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-0.25, "-0.25"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {100000.0, "100000.0"},
      {1000000.0, "1e+06"},
      {12000000.0, "1.2e+07"},
      {123456789.0, "123456789.0"},
      {12345678901234567890.0, "12345678901234567000.0"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1234.5, "-1234.5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    bool ok = false;
    EXPECT_EQ(c.text, Emitted(Value(c.value), &ok));
    EXPECT_TRUE(ok);
  }
}

// Infinity and NaN have no JSON number: null is written and the emission
// fails, so the text is never taken for a faithful one.
TEST(EmitJsonTest, NonFiniteDoublesFail) {
  const double kValues[] = {
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
  };
  for (double value : kValues) {
    SCOPED_TRACE(value);
    ValueList list;
    list.Add(std::make_unique<Value>(value));
    // An ordinary element after the non-finite one shows that the list is still finished and that
    // a later success doesn't reset the failure.
    list.Add(std::make_unique<Value>(int32_t{2}));
    bool ok = true;
    EXPECT_EQ("[null,2]", Emitted(list, &ok));
    EXPECT_FALSE(ok);
  }
}

TEST(EmitJsonTest, Strings) {
  struct Case {
    // A std::string rather than a char pointer, because the case with a NUL byte needs an explicit
    // length.
    std::string value;
    std::string text;
  };
  const Case kCases[] = {
      {"a<b", "\"a\\u003Cb\""},
      {"\t", "\"\\t\""},
      {"\x01\x1F", "\"\\u0001\\u001F\""},
      {"\x7F", "\"\x7F\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"/", "\"/\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    bool ok = false;
    EXPECT_EQ(c.text, Emitted(Value(std::string_view(c.value)), &ok));
    EXPECT_TRUE(ok);
  }
}

// Replacing ill-formed bytes keeps the text valid JSON, so it is no failure
// of the emission, in values and keys alike.
TEST(EmitJsonTest, IllFormedTextIsReplacedWithoutFailing) {
  ValueDict dict;
  // EF BF BD is U+FFFD, the replacement character. The key's lone lead byte C3 becomes one of
  // them; the encoded surrogate ED A0 80 becomes three, one for each byte.
  dict.PutText("p\xC3", "\xED\xA0\x80");
  bool ok = false;
  EXPECT_EQ("{\"p\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}", Emitted(dict, &ok));
  EXPECT_TRUE(ok);
}

// A blob writes nothing and fails the emission, which still goes on.
TEST(EmitJsonTest, BlobFailsButEmissionGoesOn) {
  ValueDict dict;
  // The dictionary writes key and colon before it visits the child, so a blob leaves "x": with
  // nothing before the next comma.
  dict.Put("x", std::make_unique<Value>(std::vector<uint8_t>{1, 2}));
  dict.PutInt("y", 3);
  bool ok = true;
  EXPECT_EQ("{\"x\":,\"y\":3}", Emitted(dict, &ok));
  EXPECT_FALSE(ok);

  // The failure travels up through lists and dictionaries.
  ValueDict outer;
  auto list = std::make_unique<ValueList>();
  // An empty blob fails like a filled one, because the emitter decides by kind and not by content.
  list->Add(std::make_unique<Value>(std::vector<uint8_t>{}));
  list->Add(std::make_unique<Value>("after"));
  // The dot separates path steps: the list ends up under "b" in a dictionary stored under "a",
  // which puts the blob three levels below the root.
  outer.Put("a.b", std::move(list));
  outer.PutInt("c", 1);
  EXPECT_EQ("{\"a\":{\"b\":[,\"after\"]},\"c\":1}", Emitted(outer, &ok));
  EXPECT_FALSE(ok);
}

TEST(JsonEmitterTest, AppendsWithoutClearing) {
  std::string out = "prefix ";
  JsonEmitter emitter(&out);
  EXPECT_TRUE(emitter.EmitNode(Value(int32_t{5})));
  // A second call on the same emitter continues right after the first, with no separator: commas
  // come only from the list and dictionary loops.
  EXPECT_TRUE(emitter.EmitNode(Value("t")));
  EXPECT_EQ("prefix 5\"t\"", out);
}

}  // namespace
}  // namespace base
