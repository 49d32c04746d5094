/*
 * Holds ReadManifest to both sides of its contract. A well-formed manifest text comes back as
 * records sorted by path; a refused one comes back as a ManifestError with a line, a column, a
 * member and a problem. The tests paste their texts together from small helpers that quote and
 * check nothing, so a table of named cases can hold broken input as easily as good. One test goes
 * through the writing code as well, which ties the two directions together. Several tests compute
 * the expected column from a marker's place in the text, so a case can be reworded without
 * counting bytes again.
 */
#include "manifest/manifest_reader.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/scoped_temp_dir.h"
#include "manifest/manifest.h"

namespace payload {
namespace {

// The root-hash texts of SHA-256("abc") and SHA-256(""), each the root of
// a file of a single block, and those roots in hexadecimal.
constexpr char kHashA[] = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";
constexpr char kHashB[] = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";
constexpr char kRootA[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kRootB[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each byte becomes two digits, the high half first: 0xBA gives 11 and 10, so "ba", which is how
// kRootA begins. The casts matter where char is signed: a byte above 0x7F would otherwise shift as
// a negative number and index before the start of kDigits.
std::string Hex(const TreeRoot& root) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : root) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

// A manifest text around `files`, the text of the "files" array.
std::string Manifest(const std::string& files, const std::string& block_size = "4096",
                     const std::string& format = "\"treehash\"",
                     const std::string& hash_block_size = "4096") {
  // The arguments go in as raw JSON, so a string value has to bring its own quotes, as the default
  // format does. That is what lets a case pass null, 4096.0 or a quoted "4096" where the integer
  // belongs.
  return "{\"block_size\":" + block_size + ",\"files\":" + files + ",\"format\":" + format +
         ",\"hash_block_size\":" + hash_block_size + "}";
}

// Neither argument is escaped. A caller who wants an escape in the text writes the backslash
// itself, and a raw line feed or an ill-formed byte reaches the reader unchanged, which some cases
// rely on.
std::string Record(const std::string& path, const std::string& hash) {
  return "{\"path\":\"" + path + "\",\"root_hash\":\"" + hash + "\"}";
}

struct Expected {
  std::string path;
  std::string root;  // in hexadecimal
  // The record's place in the text's "files" array, counted from 0, not its place in the sorted
  // result. In the ordering case "B" is the last of five in the text and comes back first, with
  // index 4.
  size_t index;
};

struct GoodCase {
  const char* name;
  std::string text;
  // In the order ReadManifest has to return them, since the test compares position by position.
  std::vector<Expected> records;
};

TEST(ReadManifestTest, AcceptsTheShapeThisToolWrites) {
  const std::string a = Record("a.txt", kHashA);
  const GoodCase cases[] = {
      {"no files", Manifest("[]"), {}},
      {"one file", Manifest("[" + a + "]"), {{"a.txt", kRootA, 0}}},
      {"members in any order, with white space",
       "\n{ \"format\" : \"treehash\",\r\n\t\"hash_block_size\":4096, \"files\": [ "
       "{ \"root_hash\": \"" +
           std::string(kHashA) +
           "\" , \"path\" : \"a.txt\" } ],"
           "\"block_size\":4096 }\n",
       {{"a.txt", kRootA, 0}}},
      {"escapes are decoded",
       Manifest("[" + Record("a\\u003Cb\\\"\\\\\\/\\t\\u00e9\\ud83d\\ude00", kHashA) + "]"),
       {{"a<b\"\\/\t\xC3\xA9\xF0\x9F\x98\x80", kRootA, 0}}},
      {"records come back ordered by path bytes",
       Manifest("[" + Record("b", kHashA) + "," + Record("a/b", kHashB) + "," +
                Record("a.txt", kHashA) + "," + Record("\xC3\xA9", kHashB) + "," +
                Record("B", kHashA) + "]"),
       {{"B", kRootA, 4},
        {"a.txt", kRootA, 2},
        {"a/b", kRootB, 1},
        {"b", kRootA, 0},
        {"\xC3\xA9", kRootB, 3}}},
      {"a path with U+FFFD may repeat and keeps the text's order",
       Manifest("[" + Record("x\xEF\xBF\xBD", kHashB) + "," + Record("w", kHashA) + "," +
                Record("x\\ufffd", kHashA) + "]"),
       {{"w", kRootA, 1}, {"x\xEF\xBF\xBD", kRootB, 0}, {"x\xEF\xBF\xBD", kRootA, 2}}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestRecord> records;
    ManifestError error;
    ASSERT_TRUE(ReadManifest(c.text, &records, &error)) << FormatManifestError(error);
    // An assertion, not an expectation: the loop below indexes c.records by the reader's count, so
    // a surplus record would read past the end of the expected ones.
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].path, c.records[i].path) << i;
      EXPECT_EQ(Hex(records[i].root), c.records[i].root) << i;
      EXPECT_EQ(records[i].index, c.records[i].index) << i;
    }
  }
}

// What the run's writer writes, this reader reads back: every record, with
// its path as the text holds it and its root.
TEST(ReadManifestTest, ReadsWhatTheWriterWrites) {
  files::ScopedTempDir dir;
  // With an empty directory path the file name below would start at "/", so the test stops before
  // it writes anything there.
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/" + std::string(kManifestFileName);
  // A fixed seed, and mt19937 yields the same sequence on every platform, so a failing root can be
  // reproduced.
  std::mt19937 generator(20251221);
  // Out of order on purpose, and chosen for what JSON text must treat specially: quotes, a
  // backslash, a tab, control characters, characters of two and four UTF-8 bytes, and a byte that
  // is not UTF-8 at all. The explicit length 5 counts "nul" and the two control bytes after it.
  const std::vector<std::string> paths = {"sub/dir/b.bin",         "a.txt",
                                          "a<b/\"c\"\\\t\xC3\xA9", "bad\xFF",
                                          "\xF0\x9F\x98\x80",      std::string("nul\x01\x1F", 5)};
  std::vector<std::pair<std::string, std::string>> expected;  // as read back
  auto files = std::make_unique<base::ValueList>();
  for (const std::string& file : paths) {
    std::string root(kDigestLength, '\0');
    // The cast keeps the low eight bits of each draw, so a root may hold any byte value, zero
    // included.
    for (char& c : root) c = static_cast<char>(generator());
    AppendFileRecord(files.get(), files::FsPath(file), root);
    // The byte 0xFF is not valid UTF-8, so the text cannot hold it; U+FFFD, the bytes EF BF BD,
    // stands in its place. That replacement is what must be read back, and the other paths must
    // survive exactly.
    const std::string held = file == "bad\xFF" ? "bad\xEF\xBF\xBD" : file;
    expected.emplace_back(held, root);
  }
  // std::string compares its characters as unsigned bytes, the same order the reader returns, so
  // the path starting with 0xF0 goes last. The paths are all different, so the roots in the pairs
  // never decide the order.
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(WritePayload(&files, files::FsPath(path)));

  std::vector<ManifestRecord> records;
  ManifestError error;
  ASSERT_TRUE(ReadManifest(files::ReadTestFile(path), &records, &error))
      << FormatManifestError(error);
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(expected[i].first));
    EXPECT_EQ(records[i].path, expected[i].first);
    // Built from the iterators, so zero bytes inside a root are compared too and do not end the
    // string.
    EXPECT_EQ(std::string(records[i].root.begin(), records[i].root.end()), expected[i].second);
  }
}

// One text to refuse and where and why it must be refused. The position is given by a marker and
// not a number, so it follows the text when the text changes.
struct BadCase {
  const char* name;
  std::string text;
  // The fault is at the last byte of the first occurrence of `at` in the
  // text; empty: one past the end of the text.
  std::string at;
  // The place within the document, such as files[0].path; empty when the fault belongs to the
  // document object itself or to no member.
  std::string member;
  std::string problem;  // a part of the problem text
};

TEST(ReadManifestTest, RefusesAnythingElseAndSaysWhereAndWhy) {
  const std::string a = Record("a.txt", kHashA);
  // The source of the truncated cases. Its first 60 bytes end three characters into the root hash,
  // since 57 bytes come before the hash, so the string is left open and the fault lies at column
  // 61. Cut just after the record's closing brace, the array still waits for more, which is why
  // that case names files[1].
  const std::string good = Manifest("[" + a + "]");
  // Where a fault lies depends on its kind: a wrong number or string at its last byte, an array or
  // object at its opening bracket, an unknown or repeated member at the end of its key, a missing
  // member at the closing brace that proves it missing. A marker often begins earlier than the
  // fault because only its first occurrence counts. In the duplicate case `"path":"b"` also
  // appears in files[0], so the marker starts with the whole record of "a" to land on the third
  // record.
  const BadCase cases[] = {
      // Not JSON at all.
      {"empty text", "", "", "", "must be a JSON object, not an empty text"},
      {"not JSON", "payload", "p", "", "must be a JSON object, not text that is not JSON"},
      {"truncated in a string", good.substr(0, 60), "", "files[0].root_hash",
       "missing closing quote"},
      {"truncated between records", good.substr(0, good.find("}]") + 1), "", "files[1]",
       "unexpected end of input"},
      {"truncated after the document's last member", good.substr(0, good.size() - 1), "", "",
       "unexpected end of input"},
      {"text after the document", good + " x", " x", "", "expected end of input"},
      {"ill-formed UTF-8 in a path", Manifest("[" + Record("a\xFF", kHashA) + "]"), "a\xFF",
       "files[0].path", "ill-formed UTF-8"},
      {"an encoded surrogate in a path", Manifest("[" + Record("\xED\xA0\x80", kHashA) + "]"),
       "\xED\xA0", "files[0].path", "ill-formed UTF-8"},
      {"a lone surrogate escape", Manifest("[" + Record("\\ud800", kHashA) + "]"), "\\ud800\"",
       "files[0].path", "surrogate"},
      {"a raw line feed in a path", Manifest("[" + Record("a\nb", kHashA) + "]"), "a\n",
       "files[0].path", "control character U+000A"},
      // Wrong shape at each level.
      {"an array for the document", "[]", "[", "", "must be a JSON object, not an array"},
      {"a number for the document", "4096", "4096", "", "not the integer 4096"},
      {"unknown member", "{\"block_size\":4096,\"extra\":1}", "\"extra\"", "",
       "unknown member \"extra\""},
      {"member twice", "{\"format\":\"treehash\",\"format\":\"treehash\"}",
       "\"treehash\",\"format\"", "", "member \"format\" appears twice"},
      {"missing member", "{\"block_size\":4096,\"files\":[],\"hash_block_size\":4096}", "4096}", "",
       "missing member \"format\""},
      {"files not an array", Manifest("{}"), "\"files\":{", "files",
       "must be an array of file records, not an object"},
      {"a record not an object", Manifest("[" + a + ",\"a\"]"), ",\"a\"", "files[1]",
       "must be a file record (an object), not the string \"a\""},
      {"a record an array", Manifest("[[]]"), "[[", "files[0]", "not an array"},
      {"a path not a string", Manifest("[{\"path\":7}]"), "7", "files[0].path",
       "must be a string, not the integer 7"},
      {"a path an object", Manifest("[{\"path\":{}}]"), "\"path\":{", "files[0].path",
       "must be a string, not an object"},
      {"unknown record member", Manifest("[{\"path\":\"a\",\"size\":1}]"), "\"size\"", "files[0]",
       "unknown member \"size\""},
      {"record member twice", Manifest("[" + a + ",{\"path\":\"a\",\"path\":\"b\"}]"),
       "\"a\",\"path\"", "files[1]", "member \"path\" appears twice"},
      {"record missing root_hash", Manifest("[{\"path\":\"a\"}]"), "\"a\"}", "files[0]",
       "missing member \"root_hash\""},
      {"record missing path", Manifest("[{\"root_hash\":\"" + std::string(kHashA) + "\"}]"), "\"}",
       "files[0]", "missing member \"path\""},
      // Wrong constants.
      {"block_size 8192", Manifest("[]", "8192"), "8192", "block_size",
       "must be the integer 4096, not the integer 8192"},
      {"block_size a string", Manifest("[]", "\"4096\""), "\"4096\"", "block_size",
       "not the string \"4096\""},
      {"block_size a fraction", Manifest("[]", "4096.0"), "4096.0", "block_size",
       "not a number with a fraction or an exponent"},
      {"block_size negative", Manifest("[]", "-4096"), "-4096", "block_size",
       "not a negative integer"},
      {"hash_block_size 2048", Manifest("[]", "4096", "\"treehash\"", "2048"), "2048",
       "hash_block_size", "must be the integer 4096, not the integer 2048"},
      {"format other than treehash", Manifest("[]", "4096", "\"sha256\""), "\"sha256\"", "format",
       "must be the string \"treehash\", not the string \"sha256\""},
      {"format null", Manifest("[]", "4096", "null"), "null", "format", "not null"},
      // Bad root hashes.
      {"root_hash too short", Manifest("[" + Record("a", "abc") + "]"), "\"abc\"",
       "files[0].root_hash",
       "must be 43 characters of URL-safe base64 (a 32-byte root), not the string \"abc\""},
      {"root_hash padded", Manifest("[" + Record("a", std::string(kHashA) + "=") + "]"), "=\"",
       "files[0].root_hash", "must be 43 characters"},
      {"root_hash in the standard alphabet",
       Manifest("[" + Record("a", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0") + "]"), "Fa0\"",
       "files[0].root_hash", "must be 43 characters of URL-safe base64"},
      {"root_hash false", Manifest("[{\"path\":\"a\",\"root_hash\":false}]"), "false",
       "files[0].root_hash", "must be a string, not true or false"},
      // The same path twice.
      {"duplicate path",
       Manifest("[" + Record("b", kHashA) + "," + Record("a", kHashA) + "," + Record("b", kHashB) +
                "]"),
       Record("a", kHashA) + ",{\"path\":\"b\"", "files[2].path",
       "the path \"b\" is also recorded at files[0]"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so nothing left by an earlier case can satisfy the checks below.
    std::vector<ManifestRecord> records;
    ManifestError error;
    ASSERT_FALSE(ReadManifest(c.text, &records, &error));
    // Nothing read before the fault may be handed out: some cases have a complete first record and
    // fail only in the second or third.
    EXPECT_TRUE(records.empty());
    // Columns count from 1, so one past the end of a text of n bytes is n + 1; for the empty text
    // that is column 1.
    size_t column = c.text.size() + 1;
    if (!c.at.empty()) {
      const size_t found = c.text.find(c.at);
      // Without this, a mistyped marker would give npos and the column would wrap round to a
      // meaningless number.
      ASSERT_NE(found, std::string::npos) << "the case's marker is not in its text";
      // The 0-based start plus the length is the 1-based column of the marker's last byte. For
      // block_size 8192 the marker starts at offset 14 and is 4 long, which gives column 18.
      column = found + c.at.size();
    }
    // This holds even for the case with a raw line feed in a path: the line feed is itself the
    // fault, and it still belongs to the line it ends.
    EXPECT_EQ(error.line, 1u);
    EXPECT_EQ(error.column, column);
    EXPECT_EQ(error.member, c.member);
    EXPECT_NE(error.problem.find(c.problem), std::string::npos) << error.problem;
    for (char ch : error.problem) {
      // A message may quote bytes from the text, so it must be printable ASCII throughout. Bytes
      // above 0x7F fail either way: where char is signed they are negative, and elsewhere they
      // exceed 0x7E.
      EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << "unprintable byte in: " << error.problem;
    }
  }
}

// A file of another kind is said to be no JSON at all, at its first byte
// that is not white space; a text that starts as JSON and breaks off is a
// damaged manifest and keeps the parser's account of where and what.
TEST(ReadManifestTest, TextThatIsNotJsonIsToldFromADamagedManifest) {
  const std::string good = Manifest("[" + Record("a.txt", kHashA) + "]");
  // The part of the message that the cases of this kind share; each puts its own position in
  // front.
  const char kNotJson[] = "the manifest must be a JSON object, not text that is not JSON";
  const struct {
    const char* name;
    std::string text;
    std::string message;  // FormatManifestError of the error
  } cases[] = {
      // Lists of checksums: the first digest starts with a letter, with a
      // digit (which reads as a number), with what reads as a number with
      // an exponent, and with a number cut short.
      {"a checksum list", std::string(kRootB) + "  a.txt\n" + kRootA + "  b.txt\n",
       std::string("line 1, column 1: ") + kNotJson},
      {"a checksum list, digit first", "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b  a.txt\n",
       std::string("line 1, column 1: ") + kNotJson},
      {"a checksum list, an exponent first", "1e5f" + std::string(60, '0') + "  a.txt\n",
       std::string("line 1, column 1: ") + kNotJson},
      {"a checksum list, a broken exponent first", "12ef" + std::string(60, '0') + "  a.txt\n",
       std::string("line 1, column 1: ") + kNotJson},
      {"after blank lines", "\n\n  " + std::string(kRootB) + "  a.txt\n",
       std::string("line 3, column 3: ") + kNotJson},
      {"a word that starts like JSON", "true story", std::string("line 1, column 1: ") + kNotJson},
      {"a string and more", "\"a\" b", std::string("line 1, column 1: ") + kNotJson},
      {"binary bytes", std::string("\x1f\x8b\x08\x00\xff\x00\x00", 7),
       std::string("line 1, column 1: ") + kNotJson},
      {"a byte order mark and text", "\xEF\xBB\xBFpayload", std::string("line 1, column 1: ") + kNotJson},
      {"empty", "", "line 1, column 1: the manifest must be a JSON object, not an empty text"},
      {"blanks only", " \n\t\r\n",
       "line 3, column 1: the manifest must be a JSON object, not an empty text"},
      // JSON that is not a manifest says what it is.
      {"a number alone", " 4096\n", "line 1, column 5: the manifest must be a JSON object, not the integer 4096"},
      {"an array", "[1, 2", "line 1, column 1: the manifest must be a JSON object, not an array"},
      // Damaged: begun as a manifest.
      {"truncated", good.substr(0, good.size() - 1),
       "line 1, column " + std::to_string(good.size()) +
           ": syntax error while parsing object - unexpected end of input; expected '}'"},
      {"cut after its first brace", "{", "line 1, column 2: syntax error while parsing object key - "
                                         "unexpected end of input; expected string literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestRecord> records;
    ManifestError error;
    ASSERT_FALSE(ReadManifest(c.text, &records, &error));
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(FormatManifestError(error), c.message);
  }
}

TEST(ReadManifestTest, LocatesProblemsOnLaterLines) {
  const std::string text = "{\n  \"block_size\": 4096,\n  \"format\": \"md5\"\n}\n";
  std::vector<ManifestRecord> records;
  ManifestError error;
  ASSERT_FALSE(ReadManifest(text, &records, &error));
  EXPECT_EQ(error.line, 3u);
  // Counted from the start of its own line: two spaces, 8 bytes for "format" with its quotes, a
  // colon, a space and 5 for "md5" make 17.
  EXPECT_EQ(error.column, std::string("  \"format\": \"md5\"").size());
  EXPECT_EQ(FormatManifestError(error),
            "line 3, column 17, format: must be the string \"treehash\", not the string "
            "\"md5\"");
}

TEST(ReadManifestTest, UntrustedBytesInMessagesAreShownAndCutShort) {
  // The doubled backslash puts a JSON escape in the text, so the control byte 0x1B exists only
  // once the key is decoded. The 500 letters after it make the key far longer than a message
  // should carry.
  const std::string key = "\\u001b[2J" + std::string(500, 'k');
  std::vector<ManifestRecord> records;
  ManifestError error;
  ASSERT_FALSE(ReadManifest("{\"" + key + "\":1}", &records, &error));
  EXPECT_EQ(error.problem.find('\x1B'), std::string::npos);
  // The control byte has to appear as the four visible characters \x1b, right after the quote that
  // opens the key.
  EXPECT_NE(error.problem.find("\"\\x1b[2J"), std::string::npos) << error.problem;
  EXPECT_LT(error.problem.size(), 100u);
  // The cut is marked by three dots inside the closing quote, so a shortened key cannot be
  // mistaken for a whole one.
  EXPECT_EQ(error.problem.substr(error.problem.size() - 4), "...\"");
}

// A number token is read up to 40 characters, which is more than any this
// tool writes; the 41st makes it too long and is where it is refused,
// before the library holds any more of it.
TEST(ReadManifestTest, ANumberIsRefusedAtTheByteThatMakesItTooLong) {
  // The lengths sit on both sides of the limit: "4096." and 35 zeros make 40 characters, and one
  // zero more makes 41. The others reach 41 as plain digits, within an exponent and with a minus
  // sign, so sign, point and exponent all count towards the length.
  const struct {
    const char* name;
    std::string number;
    bool in_record;  // as a record's path, else as the block size
    const char* problem;
  } cases[] = {
      {"40 characters, read whole", "4096." + std::string(35, '0'), false,
       "not a number with a fraction or an exponent"},
      {"41 characters", "4096." + std::string(36, '0'), false,
       "a number of more than 40 characters, longer than any this tool writes"},
      {"41 digits", "1" + std::string(40, '0'), false, "a number of more than 40 characters"},
      {"41 characters in an exponent", "1e+" + std::string(38, '9'), false,
       "a number of more than 40 characters"},
      {"41 characters where a path belongs", "-" + std::string(40, '1'), true,
       "a number of more than 40 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        c.in_record ? Manifest("[{\"path\":" + c.number + "}]") : Manifest("[]", c.number);
    std::vector<ManifestRecord> records;
    ManifestError error;
    ASSERT_FALSE(ReadManifest(text, &records, &error));
    EXPECT_NE(error.problem.find(c.problem), std::string::npos) << error.problem;
    EXPECT_EQ(error.member, c.in_record ? "files[0].path" : "block_size");
    // The 40-character number is read whole and refused for its fraction, so the column of a 41st
    // character applies only to the longer ones. As a block size the number starts at offset 14,
    // which puts that character at column 55.
    if (c.number.size() > 40) {
      // The column of the 41st character.
      EXPECT_EQ(error.column, text.find(c.number) + 41);
    }
  }
}

// Nesting and size cost one pass and stop at the first byte that is not of
// the shape: a million levels deep is refused where the second level opens.
TEST(ReadManifestTest, DeepNestingIsRefusedWhereItStarts) {
  // Deep enough that a reader calling itself once per level would be likely to run out of stack.
  constexpr size_t kDepth = 1000000;
  // For "in files" the first bracket, at column 10, is the array that belongs there; the second,
  // at column 11, stands where a record should and is refused as files[0].
  const struct {
    const char* name;
    std::string text;
    std::string at;
    const char* member;
  } cases[] = {
      {"arrays", std::string(kDepth, '['), "[", ""},
      {"in files", "{\"files\":" + std::string(kDepth, '['), "[[", "files[0]"},
      {"in a member", "{\"block_size\":" + std::string(kDepth, '['), "[", "block_size"},
      {"objects in a record",
       "{\"files\":[{\"path\":" +
           [] {
             std::string s;
             // The repeated piece is 8 bytes long, so kDepth / 8 copies, 125000 of them, again
             // make a million bytes. The lambda can use kDepth without capturing it because it is
             // a constant expression.
             for (size_t i = 0; i < kDepth / 8; ++i) s += "{\"path\":";
             return s;
           }(),
       "\"path\":{", "files[0].path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestRecord> records;
    ManifestError error;
    ASSERT_FALSE(ReadManifest(c.text, &records, &error));
    EXPECT_EQ(error.column, c.text.find(c.at) + c.at.size());
    EXPECT_EQ(error.member, c.member);
  }
}

}  // namespace
}  // namespace payload
