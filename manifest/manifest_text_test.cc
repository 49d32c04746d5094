#include "manifest/manifest_text.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_emitter.h"
#include "base/values.h"
#include "files/scoped_temp_dir.h"
#include "hashing/tree_hash.h"
#include "manifest/manifest.h"

namespace payload {
namespace {

// The document as the value tree and the writer make it.
std::string ByValueTree(const std::vector<std::pair<std::string, std::string>>& records) {
  auto files = std::make_unique<base::ValueList>();
  for (const auto& [path, root] : records) AppendFileRecord(files.get(), files::FsPath(path), root);
  std::string text;
  EXPECT_TRUE(base::EmitJson(*ManifestDocument(std::move(files)), &text));
  return text;
}

// Records made as text, one at a time, give the bytes of the value tree,
// for every kind of name the escaping treats apart.
// Every record AppendRecordText makes has the shape of one, whatever its
// path holds; no text of another shape has, a root's raw bytes among them.
TEST(ManifestTextTest, OnlyWhatARecordCanBeHasItsShape) {
  const std::string root(32, '\x5a');
  for (const std::string& path :
       {std::string("a"), std::string("dir/f.txt"), std::string("quote\"back\\slash"),
        std::string("tab\tline\nend"), std::string("\x01\x1f\x7f"), std::string("jos\xc3\xa9"),
        std::string("ill\xff\xfe"
                    "formed"),
        std::string("\xe2\x80\xae"
                    "bidi")}) {
    std::string record;
    AppendRecordText(path, root, &record);
    EXPECT_TRUE(IsRecordText(record)) << record;
  }
  std::string good;
  AppendRecordText("a/b", root, &good);
  const std::string digest(32, '\0');
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"a root's raw bytes", digest},
      {"nothing", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"more after it", good + ","},
      {"a root one character short",
       "{\"path\":\"a\",\"root_hash\":\"" + std::string(42, 'A') + "\"}"},
      {"a root of another alphabet",
       "{\"path\":\"a\",\"root_hash\":\"" + std::string(42, 'A') + "+\"}"},
      {"a raw quote in the path",
       "{\"path\":\"a\"b\",\"root_hash\":\"" + std::string(43, 'A') + "\"}"},
      {"a raw line feed in the path",
       "{\"path\":\"a\nb\",\"root_hash\":\"" + std::string(43, 'A') + "\"}"},
      {"an escape JSON lacks",
       "{\"path\":\"a\\qb\",\"root_hash\":\"" + std::string(43, 'A') + "\"}"},
      {"a short \\u escape",
       "{\"path\":\"a\\u12\",\"root_hash\":\"" + std::string(43, 'A') + "\"}"},
      {"another key", "{\"name\":\"a\",\"root_hash\":\"" + std::string(43, 'A') + "\"}"},
  };
  for (const Case& c : cases) EXPECT_FALSE(IsRecordText(c.text)) << c.what;
  // The positive control of the cases' own form.
  EXPECT_TRUE(IsRecordText("{\"path\":\"a\",\"root_hash\":\"" + std::string(43, 'A') + "\"}"));
}

TEST(ManifestTextTest, GivesTheBytesOfTheValueTree) {
  const std::string zeros(kDigestLength, '\0');
  const std::string ones(kDigestLength, '\xff');
  const std::string mixed = "\x01\xfe" + std::string(30, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> records;
    std::vector<bool> text;  // Whether each path is well-formed text.
  };
  const std::vector<Case> kCases = {
      {"no file", {}, {}},
      {"plain names", {{"a.txt", zeros}, {"sub/dir/b.bin", ones}}, {true, true}},
      {"escaped characters",
       {{"q\"b\\s", mixed}, {"tab\tnl\ncr\r\x01\x1f\x7f", zeros}, {"<lt>&", ones}},
       {true, true, true}},
      {"separators and other scripts",
       {{"\xe2\x80\xa8\xe2\x80\xa9", zeros}, {"caf\xc3\xa9/\xe6\x97\xa5", ones}},
       {true, true}},
      {"names that are not text",
       {{"x\xff", zeros}, {"bad\xc3(", ones}, {"\xef\xbf\xbe", mixed}, {"\xed\xa0\x80", zeros}},
       {false, false, false, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ManifestText text;
    for (size_t i = 0; i < c.records.size(); ++i) {
      std::string record;
      EXPECT_EQ(AppendRecordText(c.records[i].first, c.records[i].second, &record), c.text[i])
          << c.records[i].first;
      text.AddRecord(record);
    }
    EXPECT_EQ(text.Finish(), ByValueTree(c.records));
  }
}

// A text that grows far past its first block keeps every byte, in order.
TEST(ManifestTextTest, GrowsWithoutLosingRecords) {
  std::vector<std::pair<std::string, std::string>> records;
  ManifestText text;
  for (int i = 0; i < 50000; ++i) {
    records.emplace_back("dir/file" + std::to_string(i), std::string(kDigestLength, char(i)));
    std::string record;
    AppendRecordText(records.back().first, records.back().second, &record);
    text.AddRecord(record);
  }
  EXPECT_EQ(text.Finish(), ByValueTree(records));
}

// A text written ahead as it grows (several times the step at which it is
// written ahead) gives the file the text gives written whole, through the
// draft, which shows under no name before.
TEST(ManifestTextTest, WrittenAheadItGivesTheSameFile) {
  files::ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const files::FsPath ahead(dir.path() + "/ahead.json");
  const files::FsPath whole(dir.path() + "/whole.json");
  ManifestText written_ahead;
  ManifestText written_whole;
  written_ahead.WriteAheadTo(ahead);
  ASSERT_TRUE(written_ahead.draft()->is_open());
  for (int i = 0; i < 60000; ++i) {
    std::string record;
    AppendRecordText("dir/file" + std::to_string(i), std::string(kDigestLength, char(i)), &record);
    written_ahead.AddRecord(record);
    written_whole.AddRecord(record);
  }
  EXPECT_GT(written_ahead.draft()->bytes(), 3u << 20);
  EXPECT_TRUE(files::ListNames(dir.path()).empty());
  ASSERT_TRUE(WriteManifest(&written_ahead, ahead));
  ASSERT_TRUE(WriteManifest(&written_whole, whole));
  EXPECT_TRUE(written_ahead.draft()->completed());
  EXPECT_FALSE(written_whole.draft()->completed());
  const std::string bytes = files::ReadTestFile(whole.text());
  EXPECT_EQ(bytes, written_whole.Finish());
  EXPECT_EQ(files::ReadTestFile(ahead.text()), bytes);
}

}  // namespace
}  // namespace payload
