// JudgeManifest and ManifestRecordStream: the check's two passes over a
// manifest file that hold no record. Each is held against ReadManifest,
// which reads the whole text into memory: the same verdict and the same
// error for every text, and the same records in the same order wherever
// the text is in order.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/manifest_reader.h"

namespace payload {
namespace {

constexpr char kHashA[] = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";
constexpr char kHashB[] = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";

std::string Manifest(const std::string& files) {
  return "{\"block_size\":4096,\"files\":" + files + ",\"format\":\"treehash\",\"hash_block_size\":4096}";
}

std::string Record(const std::string& path, const std::string& hash = kHashA) {
  return "{\"path\":\"" + path + "\",\"root_hash\":\"" + hash + "\"}";
}

// A manifest of the records of `paths`, in that order.
std::string ManifestOf(const std::vector<std::string>& paths) {
  std::string files = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) files += ",";
    files += Record(paths[i], i % 2 == 0 ? kHashA : kHashB);
  }
  return Manifest(files + "]");
}

// An unnamed file holding `text`, read from its first byte.
class TextFile {
 public:
  explicit TextFile(const std::string& text) : fd_(memfd_create("manifest", MFD_CLOEXEC)) {
    if (fd_ >= 0 && write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TextFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool SameRecord(const ManifestRecord& a, const ManifestRecord& b) {
  return a.path == b.path && a.root == b.root && a.index == b.index && a.offset == b.offset;
}

// Holds the two passes against ReadManifest on `text`; returns the
// verdict.
ManifestJudgement::Verdict ExpectAsInMemory(const std::string& text) {
  std::vector<ManifestRecord> in_memory;
  ManifestError memory_error;
  const bool accepted = ReadManifest(text, &in_memory, &memory_error);
  TextFile file(text);
  EXPECT_GE(file.fd(), 0);
  ManifestError error;
  std::vector<std::string> visited;
  const ManifestJudgement judgement = JudgeManifest(
      file.fd(), &error, [&visited](const ManifestRecord& record) { visited.push_back(record.path); });
  switch (judgement.verdict) {
    case ManifestJudgement::kInOrder: {
      EXPECT_TRUE(accepted) << FormatManifestError(memory_error);
      EXPECT_EQ(judgement.records, in_memory.size());
      EXPECT_EQ(visited.size(), in_memory.size());
      ManifestRecordStream stream(file.fd(), judgement);
      ManifestRecord record;
      size_t i = 0;
      while (stream.Next(&record)) {
        EXPECT_LT(i, in_memory.size());
        if (i < in_memory.size()) {
          EXPECT_TRUE(SameRecord(record, in_memory[i])) << i << ": " << record.path;
          EXPECT_EQ(visited[i], in_memory[i].path);
        }
        ++i;
      }
      EXPECT_FALSE(stream.changed());
      EXPECT_EQ(i, in_memory.size());
      break;
    }
    case ManifestJudgement::kNotInOrder:
      // Accepted as to its shape; only the sort can tell the rest.
      EXPECT_EQ(judgement.records, visited.size());
      EXPECT_TRUE(accepted || memory_error.problem.find("is also recorded") != std::string::npos)
          << FormatManifestError(memory_error);
      break;
    case ManifestJudgement::kRefused:
      EXPECT_FALSE(accepted);
      EXPECT_EQ(FormatManifestError(error), FormatManifestError(memory_error));
      break;
    case ManifestJudgement::kUnreadable:
      ADD_FAILURE() << "unreadable: " << judgement.read_error;
      break;
  }
  return judgement.verdict;
}

// The order proof on a table of manifests: the walk's order is the byte
// order of full paths, so "a" < "a b" < "a.txt" < "a/b" < "a0"; a path
// repeats only where U+FFFD stands for names the manifest cannot hold.
TEST(JudgeManifestTest, ProvesTheWalksOrderOrLeavesItToTheSort) {
  using V = ManifestJudgement::Verdict;
  const std::string fffd = "x\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    V verdict;
  };
  const std::vector<Case> kCases = {
      {"no records", Manifest("[]"), V::kInOrder},
      {"one record", ManifestOf({"a.txt"}), V::kInOrder},
      {"in order", ManifestOf({"a", "b/c", "b/d", "c"}), V::kInOrder},
      {"a prefix family in order", ManifestOf({"a", "a b", "a.txt", "a/b", "a0"}), V::kInOrder},
      {"a directory's files before a longer name", ManifestOf({"a.txt", "a/b"}), V::kInOrder},
      {"a directory's files after a longer name", ManifestOf({"a/b", "a.txt"}), V::kNotInOrder},
      {"a prefix after its extension", ManifestOf({"a b", "a"}), V::kNotInOrder},
      {"out of order", ManifestOf({"b", "a"}), V::kNotInOrder},
      {"out of order at the end", ManifestOf({"a", "b", "c", "b0"}), V::kNotInOrder},
      {"a path twice, next to each other", ManifestOf({"a", "b", "b", "c"}), V::kRefused},
      {"a path three times", ManifestOf({"b", "b", "b"}), V::kRefused},
      {"a path twice, out of order", ManifestOf({"b", "a", "b"}), V::kNotInOrder},
      {"a path twice after a record out of order", ManifestOf({"c", "a", "a"}), V::kNotInOrder},
      {"a path twice, then a syntax error", ManifestOf({"a", "a"}) + "x", V::kRefused},
      {"out of order, then a syntax error", ManifestOf({"b", "a"}) + "x", V::kRefused},
      {"U+FFFD may repeat", ManifestOf({fffd, fffd, fffd + "y"}), V::kInOrder},
      {"records below excluded parts", ManifestOf({"build/a.o", "build/b.o", "src/a.c"}),
       V::kInOrder},
      {"bytes above 0x7F order as unsigned", ManifestOf({"B", "a", "\xC3\xA9", "\xE6\x97\xA5"}),
       V::kInOrder},
      {"escapes decoded before the order",
       ManifestOf({"\\u0041", "B", "\\\"q", "caf\\u00e9", "\\ud83d\\ude00"}), V::kNotInOrder},
      {"escapes in order", ManifestOf({"\\\"q", "\\u0041", "B", "caf\\u00e9", "\\ud83d\\ude00"}),
       V::kInOrder},
      {"spaces, line breaks and members in another order",
       "{ \"hash_block_size\" : 4096 ,\n\"format\":\"treehash\",\r\n\t\"files\" : [ {\"root_hash\":\"" +
           std::string(kHashB) + "\" , \"path\":\"a\\/b\"} ,\n {\"path\":\"c\",\"root_hash\":\"" +
           kHashA + "\"}\n] , \"block_size\":4096 }\n",
       V::kInOrder},
      {"not a manifest", "payload", V::kRefused},
      {"empty text", "", V::kRefused},
      {"truncated", ManifestOf({"a", "b"}).substr(0, 70), V::kRefused},
      {"a bad root hash", Manifest("[" + Record("a", "abc") + "]"), V::kRefused},
      {"a number too long", "{\"block_size\":" + std::string(100, '1') + "}", V::kRefused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpectAsInMemory(c.text), c.verdict);
  }
}

// Texts larger than a chunk, with a fault near the end on a later line:
// read a chunk at a time, the verdict and the place named are the same.
TEST(JudgeManifestTest, ManyChunksGiveTheSameVerdictAndPlace) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) paths.push_back("dir/file" + std::to_string(100000 + i));
  std::string good = ManifestOf(paths);
  for (size_t at = good.find("},{"); at != std::string::npos; at = good.find("},{", at + 3)) {
    if (at % 7 == 0) good.insert(at + 2, 1, '\n');
  }
  EXPECT_EQ(ExpectAsInMemory(good), ManifestJudgement::kInOrder);
  std::string bad = good;
  bad.insert(bad.size() - 300, "\n?");
  EXPECT_EQ(ExpectAsInMemory(bad), ManifestJudgement::kRefused);
  std::vector<std::string> repeated = paths;
  repeated.insert(repeated.begin() + 4000, repeated[4000]);
  EXPECT_EQ(ExpectAsInMemory(ManifestOf(repeated)), ManifestJudgement::kRefused);
}

// Random damage to a manifest (bytes changed, dropped, repeated, records
// swapped): whatever the text, the two passes agree with ReadManifest.
TEST(JudgeManifestTest, DamagedTextsGetTheSameVerdictsAsInMemory) {
  const std::string base = ManifestOf({"a", "a b", "a.txt", "a/b", "caf\\u00e9", "z"});
  std::mt19937 random(27);
  const std::string alphabet = "{}[],:\"\\ab/.4096\n ";
  int in_order = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.erase(at, 1 + random() % 4);
          break;
        case 2:
          text.insert(at, text.substr(at, 1 + random() % 60));
          break;
        default: {
          const size_t next = text.find("},{", at);
          const size_t start = text.rfind("{\"path", at);
          if (next != std::string::npos && start != std::string::npos && start < next) {
            const std::string first = text.substr(start, next + 1 - start);
            const size_t end = text.find('}', next + 2);
            if (end == std::string::npos) break;
            const std::string second = text.substr(next + 2, end + 1 - (next + 2));
            text = text.substr(0, start) + second + "," + first + text.substr(end + 1);
          }
        }
      }
      if (text.empty()) text.assign(1, '{');
    }
    SCOPED_TRACE(text);
    if (ExpectAsInMemory(text) == ManifestJudgement::kInOrder) ++in_order;
    if (HasFailure()) break;
  }
  // Some damage leaves a manifest (a path's letter changed): both ways ran.
  EXPECT_GT(in_order, 0);
}

// A file rewritten between the two passes is not taken for the one judged:
// the stream ends, changed, at the first record that does not fit.
TEST(ManifestRecordStreamTest, AFileChangedSinceItWasJudgedEndsTheStream) {
  const std::string judged = ManifestOf({"a", "b", "c"});
  struct Case {
    const char* name;
    std::string now;
    size_t records;  // given before the stream ends
  };
  const std::vector<Case> kCases = {
      {"unchanged", judged, 3},
      {"out of order now", ManifestOf({"a", "c", "b"}), 2},
      {"a path twice now", ManifestOf({"a", "a", "c"}), 1},
      {"fewer records", ManifestOf({"a", "b"}), 2},
      {"more records", ManifestOf({"a", "b", "c", "d"}), 3},
      {"cut short in the first record", judged.substr(0, 80), 0},
      {"not a manifest now", "payload", 0},
      {"a bad root hash now", Manifest("[" + Record("a") + "," + Record("b", "xyz") + "]"), 1},
      // Judged in the compact form a run writes, read again in it.
      {"the same records, spaced out now", "{ " + judged.substr(1), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TextFile file(judged);
    ManifestError error;
    const ManifestJudgement judgement = JudgeManifest(file.fd(), &error);
    ASSERT_EQ(judgement.verdict, ManifestJudgement::kInOrder);
    ASSERT_EQ(ftruncate(file.fd(), 0), 0);
    ASSERT_EQ(pwrite(file.fd(), c.now.data(), c.now.size(), 0), static_cast<ssize_t>(c.now.size()));
    ManifestRecordStream stream(file.fd(), judgement);
    ManifestRecord record;
    size_t given = 0;
    while (stream.Next(&record)) ++given;
    EXPECT_EQ(given, c.records);
    EXPECT_EQ(stream.changed(), c.now != judged);
  }
}

// The compact form a run writes is judged by a scan that gives way to the
// JSON library at the first byte out of that form: on a table of texts in
// it, just out of it, and with strings the library refuses, the verdicts,
// errors and records are those of ReadManifest, and only the texts in the
// form are read by the scan. A record across the scan's buffer and one
// longer than it are among them.
TEST(JudgeManifestTest, TheCompactFormIsScannedAndAnyOtherReadByTheLibrary) {
  using V = ManifestJudgement::Verdict;
  std::vector<std::string> many;
  for (int i = 0; i < 30000; ++i) many.push_back("dir/file" + std::to_string(100000 + i));
  const std::string compact = ManifestOf({"a", "b/c", "d"});
  struct Case {
    const char* name;
    std::string text;
    V verdict;
    bool scanned;
  };
  const std::vector<Case> kCases = {
      {"no records", Manifest("[]"), V::kInOrder, true},
      {"in order", compact, V::kInOrder, true},
      {"white space after it", compact + " \n\t\r\n", V::kInOrder, true},
      {"escapes and UTF-8",
       ManifestOf({"\\\"q", "\\u0041", "B", "a\\\\b\\/c\\b\\f\\n\\r\\t", "caf\\u00e9",
                   "caf\xC3\xA9s", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\\ud83d\\ude00x"}),
       V::kInOrder, true},
      {"more than the scan's buffer", ManifestOf(many), V::kInOrder, true},
      {"a path longer than the scan's buffer", ManifestOf({"a", std::string(3 << 20, 'p')}),
       V::kInOrder, false},
      {"a space inside", "{ " + compact.substr(1), V::kInOrder, false},
      {"a space before the tail", compact.substr(0, compact.find("]")) + " " +
                                      compact.substr(compact.find("]")),
       V::kInOrder, false},
      {"members in another order",
       "{\"block_size\":4096,\"files\":[{\"root_hash\":\"" + std::string(kHashA) +
           "\",\"path\":\"a\"}],\"format\":\"treehash\",\"hash_block_size\":4096}",
       V::kInOrder, false},
      {"out of order at the last record", ManifestOf({"a", "b", "c", "b0"}), V::kNotInOrder,
       false},
      {"a path twice", ManifestOf({"a", "b", "b"}), V::kRefused, false},
      {"U+FFFD twice", ManifestOf({"x\xEF\xBF\xBD", "x\xEF\xBF\xBD"}), V::kInOrder, true},
      {"a lone high surrogate", ManifestOf({"a", "\\ud800"}), V::kRefused, false},
      {"a lone low surrogate", ManifestOf({"a", "\\udc00"}), V::kRefused, false},
      {"a bad escape", ManifestOf({"a", "\\x41"}), V::kRefused, false},
      {"an overlong UTF-8 sequence", ManifestOf({"a", "\xC0\xAF"}), V::kRefused, false},
      {"a surrogate in UTF-8", ManifestOf({"a", "\xED\xA0\x80"}), V::kRefused, false},
      {"beyond U+10FFFF", ManifestOf({"a", "\xF4\x90\x80\x80"}), V::kRefused, false},
      {"a sequence cut short", ManifestOf({"a", "b\xC3"}), V::kRefused, false},
      {"a stray continuation byte", ManifestOf({"a", "b\x80"}), V::kRefused, false},
      {"a control character", ManifestOf({"a", "b\x01"}), V::kRefused, false},
      {"a bad root hash", Manifest("[" + Record("a", "abc") + "]"), V::kRefused, false},
      {"a root hash with an escape",
       Manifest("[" + Record("a", "\\u0075" + std::string(kHashA).substr(1)) + "]"), V::kInOrder,
       false},
      {"another block size", "{\"block_size\":4097" + compact.substr(18), V::kRefused, false},
      {"something after it", compact + "x", V::kRefused, false},
      {"cut short", compact.substr(0, compact.size() - 1), V::kRefused, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpectAsInMemory(c.text), c.verdict);
    TextFile file(c.text);
    ManifestError error;
    const ManifestJudgement judgement = JudgeManifest(file.fd(), &error);
    EXPECT_EQ(judgement.compact, c.scanned);
    if (judgement.verdict != V::kInOrder) continue;
    // The second pass gives each record's bytes as they lie, in the
    // compact form only: joined, they are the list, across refills of the
    // scan's buffer too.
    ManifestRecordStream stream(file.fd(), judgement);
    std::string joined;
    size_t records = 0;
    ManifestRecord record;
    while (stream.Next(&record)) {
      if (records++ > 0 && c.scanned) joined += ',';
      joined += stream.text();
      if (c.scanned) {
        EXPECT_EQ(stream.text().substr(0, 9), "{\"path\":\"");
        EXPECT_EQ(stream.text().back(), '}');
      }
    }
    EXPECT_FALSE(stream.changed());
    EXPECT_EQ(records, judgement.records);
    if (c.scanned) {
      const size_t list = c.text.find('[') + 1;
      EXPECT_EQ(joined, c.text.substr(list, c.text.rfind(']') - list));
    } else {
      EXPECT_EQ(joined, "");
    }
  }
}

// A record is taken unread only when its bytes are the text offered, in
// the compact form only; one that is not is left for Next, and one taken
// out of order (a file rewritten since it was judged) ends the stream as
// changed, as Next would.
TEST(ManifestRecordStreamTest, TakesARecordUnreadOnlyWhenItsBytesAreTheText) {
  using V = ManifestJudgement::Verdict;
  const std::string compact = ManifestOf({"a", "b", "c", "d"});
  TextFile file(compact);
  ManifestError error;
  const ManifestJudgement judgement = JudgeManifest(file.fd(), &error);
  ASSERT_EQ(judgement.verdict, V::kInOrder);
  ASSERT_TRUE(judgement.compact);
  ManifestRecordStream stream(file.fd(), judgement);
  EXPECT_TRUE(stream.TakeIfNext(Record("a", kHashA), "a"));
  EXPECT_EQ(stream.text(), Record("a", kHashA));
  EXPECT_FALSE(stream.TakeIfNext(Record("b", kHashA), "b"));  // b's root is kHashB
  EXPECT_FALSE(stream.TakeIfNext(Record("c", kHashA), "c"));  // not next
  ManifestRecord record;
  ASSERT_TRUE(stream.Next(&record));
  EXPECT_EQ(record.path, "b");
  EXPECT_EQ(stream.text(), Record("b", kHashB));
  EXPECT_TRUE(stream.TakeIfNext(Record("c", kHashA), "c"));
  EXPECT_TRUE(stream.TakeIfNext(Record("d", kHashB), "d"));
  EXPECT_FALSE(stream.TakeIfNext(Record("e", kHashA), "e"));  // the end
  EXPECT_FALSE(stream.Next(&record));
  EXPECT_FALSE(stream.changed());

  // Not the compact form: nothing is taken unread, and Next gives it all.
  const std::string spaced = "{ " + compact.substr(1);
  TextFile other(spaced);
  const ManifestJudgement other_judgement = JudgeManifest(other.fd(), &error);
  ASSERT_FALSE(other_judgement.compact);
  ManifestRecordStream other_stream(other.fd(), other_judgement);
  EXPECT_FALSE(other_stream.TakeIfNext(Record("a", kHashA), "a"));
  ASSERT_TRUE(other_stream.Next(&record));
  EXPECT_EQ(record.path, "a");

  // Rewritten out of order since it was judged.
  TextFile rewritten(compact);
  const ManifestJudgement before = JudgeManifest(rewritten.fd(), &error);
  const std::string reordered = ManifestOf({"b", "a", "c", "d"});
  ASSERT_EQ(reordered.size(), compact.size());
  ASSERT_EQ(pwrite(rewritten.fd(), reordered.data(), reordered.size(), 0),
            static_cast<ssize_t>(reordered.size()));
  ManifestRecordStream changed(rewritten.fd(), before);
  EXPECT_TRUE(changed.TakeIfNext(Record("b", kHashA), "b"));
  EXPECT_FALSE(changed.TakeIfNext(Record("a", kHashB), "a"));
  EXPECT_TRUE(changed.changed());
  EXPECT_FALSE(changed.Next(&record));
}

// A file that cannot be read is told apart from a text refused.
TEST(JudgeManifestTest, AnUnreadableFileIsNotARefusedText) {
  const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ManifestError error;
  const ManifestJudgement judgement = JudgeManifest(fd, &error);
  close(fd);
  EXPECT_EQ(judgement.verdict, ManifestJudgement::kUnreadable);
  EXPECT_EQ(judgement.read_error, EISDIR);
}

}  // namespace
}  // namespace payload
