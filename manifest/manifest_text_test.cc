#include "manifest/manifest_text.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_emitter.h"
#include "base/json/string_escape.h"
#include "base/values.h"
#include "files/child_process_test_util.h"
#include "files/file_write.h"
#include "files/scoped_temp_dir.h"
#include "hashing/tree_hash.h"
#include "logging/stderr_capture_for_testing.h"
#include "manifest/manifest.h"
#include "manifest/manifest_reader.h"
#include "manifest/root_text.h"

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

// What a draft bound for a descriptor gives for `records`, made as text
// one at a time.
std::string ThroughADraft(const std::vector<std::string>& records) {
  const int fd = memfd_create("manifest", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  ManifestDraft draft(fd, "memory");
  for (const std::string& record : records) draft.AddRecord(record);
  EXPECT_TRUE(draft.Finish());
  std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  close(fd);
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

// A record's text reads back as the path and root a manifest holding it
// gives: what AppendRecordText made of any path, and texts with escapes it
// never writes, each as the manifest's reader decodes them; what is not of
// a record's shape is refused.
TEST(ManifestTextTest, ARecordsTextReadsBackAsTheManifestHoldsIt) {
  std::string root(32, '\0');
  for (size_t i = 0; i < root.size(); ++i) root[i] = static_cast<char>(i * 37 + 5);
  TreeRoot expected_root;
  std::copy(root.begin(), root.end(), expected_root.begin());
  for (const std::string& path :
       {std::string("a"), std::string("dir/f.txt"), std::string("quote\"back\\slash/"),
        std::string("tab\tline\nend\b\f\r"), std::string("\x01\x1f\x7f<"),
        std::string("jos\xc3\xa9"), std::string("ill\xff\xfe" "formed"),
        std::string("\xe2\x80\xa8\xe2\x80\xa9"), std::string("\xef\xbf\xbe"),
        std::string("\xf0\x9f\x98\x80"), std::string("\xed\xa0\x80")}) {
    SCOPED_TRACE(testing::PrintToString(path));
    std::string text;
    AppendRecordText(path, root, &text);
    std::string read_path;
    TreeRoot read_root{};
    ASSERT_TRUE(ReadRecordText(text, &read_path, &read_root));
    EXPECT_EQ(read_path, base::ReplaceIllFormedText(path));
    EXPECT_EQ(read_root, expected_root);
  }
  const std::string root_text = EncodeRootText(root);
  auto record = [&root_text](const std::string& held) {
    return "{\"path\":\"" + held + "\",\"root_hash\":\"" + root_text + "\"}";
  };
  struct Case {
    const char* held;      // between the path's quotes
    const char* expected;  // the path it stands for
    bool reader_takes;     // the manifest's reader takes it too
  };
  const Case cases[] = {
      {"\\u0041\\u00e9\\u00E9", "A\xc3\xa9\xc3\xa9", true},
      {"\\/a\\/", "/a/", true},
      {"\\ud83d\\ude00!", "\xf0\x9f\x98\x80!", true},
      {"\\u2028", "\xe2\x80\xa8", true},
      {"plain\\\\", "plain\\", true},
      {"\\ud800x", "\xef\xbf\xbdx", false},  // a lone surrogate
      {"\\ude00", "\xef\xbf\xbd", false},
      {"\\ud83d\\u0041", "\xef\xbf\xbd" "A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    std::string read_path;
    TreeRoot read_root{};
    ASSERT_TRUE(ReadRecordText(record(c.held), &read_path, &read_root));
    EXPECT_EQ(read_path, c.expected);
    EXPECT_EQ(read_root, expected_root);
    if (!c.reader_takes) continue;
    std::vector<ManifestRecord> records;
    ManifestError error;
    ASSERT_TRUE(ReadManifest("{\"block_size\":4096,\"files\":[" + record(c.held) +
                                 "],\"format\":\"treehash\",\"hash_block_size\":4096}",
                             &records, &error))
        << FormatManifestError(error);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, c.expected);
  }
  std::string read_path;
  TreeRoot read_root{};
  for (const std::string& refused :
       {std::string(), std::string(32, '\0'), record("a").substr(1), record("a\\q"),
        record("a\\u12"), record("a\"b"),
        "{\"path\":\"a\",\"root_hash\":\"" + std::string(42, 'A') + "+\"}"}) {
    EXPECT_FALSE(ReadRecordText(refused, &read_path, &read_root)) << refused;
  }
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
    std::vector<std::string> texts;
    for (size_t i = 0; i < c.records.size(); ++i) {
      std::string record;
      EXPECT_EQ(AppendRecordText(c.records[i].first, c.records[i].second, &record), c.text[i])
          << c.records[i].first;
      texts.push_back(record);
    }
    EXPECT_EQ(ThroughADraft(texts), ByValueTree(c.records));
  }
}

// A text that grows far past what is held before it is written out keeps
// every byte, in order.
TEST(ManifestTextTest, GrowsWithoutLosingRecords) {
  std::vector<std::pair<std::string, std::string>> records;
  std::vector<std::string> texts;
  for (int i = 0; i < 50000; ++i) {
    records.emplace_back("dir/file" + std::to_string(i), std::string(kDigestLength, char(i)));
    std::string record;
    AppendRecordText(records.back().first, records.back().second, &record);
    texts.push_back(record);
  }
  EXPECT_EQ(ThroughADraft(texts), ByValueTree(records));
}

// The records of a tree of `count` files, as text, with the whole
// document the value tree makes of them.
struct Records {
  std::vector<std::string> texts;
  std::string document;
};

Records MakeRecords(int count) {
  Records out;
  std::vector<std::pair<std::string, std::string>> values;
  for (int i = 0; i < count; ++i) {
    values.emplace_back("dir/file" + std::to_string(i), std::string(kDigestLength, char(i)));
    std::string record;
    AppendRecordText(values.back().first, values.back().second, &record);
    out.texts.push_back(std::move(record));
  }
  out.document = ByValueTree(values);
  return out;
}

void AddAll(const Records& records, ManifestDraft* draft) {
  for (const std::string& record : records.texts) draft->AddRecord(record);
}

constexpr unsigned kPromptSeconds = 20;
// More than the text a draft holds before it writes ahead, so that every
// case writes part of it before the end.
constexpr int kManyRecords = 40000;

// The ways a draft can be made and put in place. The draft holds the whole
// text (no copy of it is kept): each way gives the bytes of the value
// tree, keeps the mode of the manifest it replaces, and leaves nothing
// beside it; where the directory was swapped for another meanwhile, the
// manifest goes to the directory that now has the name, and the old one
// keeps its old manifest and nothing else.
TEST(ManifestDraftTest, EveryWayGivesTheSameFileAndLeavesNothingElse) {
  struct Case {
    const char* name;
    bool named;
    bool link_fails;
    bool swap_directory;
  };
  constexpr Case kCases[] = {
      {"unnamed draft", false, false, false},
      {"named draft (no unnamed files)", true, false, false},
      {"unnamed draft that cannot be linked", false, true, false},
      {"unnamed draft, directory swapped", false, false, true},
      {"named draft, directory swapped", true, false, true},
  };
  for (const int count : {0, 3, kManyRecords}) {
    const Records records = MakeRecords(count);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(count) + " records");
      files::ScopedTempDir top;
      ASSERT_FALSE(top.path().empty());
      const std::string dir = top.path() + "/out";
      const std::string path = dir + "/payload.json";
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_TRUE(files::WriteTestFile(path, "old"));
      ASSERT_EQ(chmod(path.c_str(), 0604), 0);
      files::UseNamedTemporaryFilesForTesting(c.named);
      {
        ManifestDraft draft{files::FsPath(path)};
        AddAll(records, &draft);
        files::UseNamedTemporaryFilesForTesting(false);
        const std::string moved = top.path() + "/moved";
        if (c.swap_directory) {
          ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
          ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
          ASSERT_TRUE(files::WriteTestFile(path, "new dir"));
          ASSERT_EQ(chmod(path.c_str(), 0604), 0);
        }
        files::FailLinkingUnnamedFilesForTesting(c.link_fails);
        EXPECT_TRUE(draft.Finish());
        files::FailLinkingUnnamedFilesForTesting(false);
        EXPECT_EQ(draft.size(), records.document.size());
        if (c.swap_directory) {
          EXPECT_EQ(files::ListNames(moved), std::vector<std::string>{"payload.json"});
          EXPECT_EQ(files::ReadTestFile(moved + "/payload.json"), "old");
        }
      }
      EXPECT_EQ(files::ReadTestFile(path), records.document);
      struct stat status;
      ASSERT_EQ(stat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0604u);
      EXPECT_EQ(files::ListNames(dir), std::vector<std::string>{"payload.json"});
    }
  }
}

// Ends the process by SIGTERM as the tool's own handler does: the pending
// temporary files are removed first.
void RemoveAndEnd(int signal_number) {
  files::RemovePendingTemporaryFile();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void EndBySignal() { raise(SIGTERM); }

// A draft that fails, at each stage, with no whole text anywhere to fall
// back on: the write fails with the message that names the text's whole
// length (or, for a signal, the process ends), the old manifest stays as
// it was, and nothing is left beside it.
TEST(ManifestDraftTest, ADraftThatFailsKeepsTheOldManifestAndLeavesNothing) {
  enum class Stage {
    kCannotBeMade,      // the directory may not be written
    kFailsPartWay,      // a file-size limit cuts it short
    kSignalWhileWritten,
    kSignalBeforeRename,  // between the link (or the named file) and the rename
  };
  struct Case {
    const char* name;
    Stage stage;
    bool named;
    bool link_fails;
  };
  constexpr Case kCases[] = {
      {"cannot be made", Stage::kCannotBeMade, false, false},
      {"cannot be made, nor named", Stage::kCannotBeMade, true, false},
      {"fails part-way", Stage::kFailsPartWay, false, false},
      {"named, fails part-way", Stage::kFailsPartWay, true, false},
      {"named, signal while it is written", Stage::kSignalWhileWritten, true, false},
      {"unnamed, signal while it is written", Stage::kSignalWhileWritten, false, false},
      {"signal between the link and the rename", Stage::kSignalBeforeRename, false, false},
      {"named, signal before the rename", Stage::kSignalBeforeRename, true, false},
      {"copied to a named file, signal before the rename", Stage::kSignalBeforeRename, false,
       true},
  };
  const Records records = MakeRecords(kManyRecords);
  const std::string expected_line =
      " ; write result:-1 expected:" + std::to_string(records.document.size()) + "\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    files::ScopedTempDir top;
    ASSERT_FALSE(top.path().empty());
    const std::string dir = top.path() + "/out";
    const std::string path = dir + "/payload.json";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(files::WriteTestFile(path, "old"));
    const bool drop = c.stage == Stage::kCannotBeMade;
    const files::ChildResult result = files::RunInChild(
        drop ? files::ChildPrivileges::kDropToNobody : files::ChildPrivileges::kKeep,
        kPromptSeconds, [&]() -> std::string {
          signal(SIGXFSZ, SIG_IGN);
          signal(SIGTERM, &RemoveAndEnd);
          files::UseNamedTemporaryFilesForTesting(c.named);
          files::FailLinkingUnnamedFilesForTesting(c.link_fails);
          if (c.stage == Stage::kFailsPartWay) {
            const struct rlimit limit = {1 << 20, 1 << 20};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
          }
          if (c.stage == Stage::kSignalBeforeRename) files::CallBeforeInstallForTesting(&EndBySignal);
          logging::StderrCaptureForTesting capture;
          ManifestDraft draft{files::FsPath(path)};
          AddAll(records, &draft);
          if (c.stage == Stage::kSignalWhileWritten) {
            if (c.named && files::ListNames(dir).size() != 2) return "no named draft to remove";
            raise(SIGTERM);
          }
          if (draft.Finish()) return "the write went through";
          if (c.stage == Stage::kSignalBeforeRename) return "no signal came";
          const std::string log = capture.Stop();
          if (log.find("Error writing " + path + expected_line) == std::string::npos) {
            return "log: " + log;
          }
          return "";
        });
    if (result.outcome == files::ChildOutcome::kSkipped) {
      GTEST_LOG_(INFO) << "skipped: " << result.message;
      continue;
    }
    const bool by_signal = c.stage == Stage::kSignalWhileWritten ||
                           c.stage == Stage::kSignalBeforeRename;
    if (by_signal) {
      EXPECT_EQ(result.outcome, files::ChildOutcome::kFailed);
      EXPECT_NE(result.message.find("signal"), std::string::npos) << result.message;
    } else {
      EXPECT_EQ(result.outcome, files::ChildOutcome::kPassed) << result.message;
    }
    EXPECT_EQ(files::ReadTestFile(path), "old");
    EXPECT_EQ(files::ListNames(dir), std::vector<std::string>{"payload.json"});
  }
}

// Bound for a descriptor (-m -), the text is spilled and copied out at the
// end: the descriptor gets the bytes of the value tree, and nothing at all
// when the spill fails part-way, with the message that says how far the
// write got (nothing) and why.
TEST(ManifestDraftTest, ToADescriptorItGivesTheWholeTextOrNothing) {
  files::ScopedTempDir top;
  ASSERT_FALSE(top.path().empty());
  const std::string out = top.path() + "/out";
  for (const int count : {0, 5, kManyRecords}) {
    SCOPED_TRACE(count);
    const Records records = MakeRecords(count);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ManifestDraft draft(fd, "standard output");
    AddAll(records, &draft);
    EXPECT_EQ(files::ReadTestFile(out), "");
    EXPECT_TRUE(draft.Finish());
    close(fd);
    EXPECT_EQ(files::ReadTestFile(out), records.document);
  }
  const Records records = MakeRecords(kManyRecords);
  const files::ChildResult result =
      files::RunInChild(files::ChildPrivileges::kKeep, kPromptSeconds, [&]() -> std::string {
        signal(SIGXFSZ, SIG_IGN);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return "cannot open the output";
        // The spill is cut at a megabyte; the output alone could take it all
        // (it is below the limit when the test ends).
        const struct rlimit limit = {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
        logging::StderrCaptureForTesting capture;
        ManifestDraft draft(fd, "standard output");
        AddAll(records, &draft);
        if (draft.Finish()) return "the write went through";
        const std::string log = capture.Stop();
        const std::string line = "Error writing standard output ; write result:0 expected:" +
                                 std::to_string(records.document.size()) + ": File too large\n";
        if (log.find(line) == std::string::npos) return "log: " + log;
        return "";
      });
  EXPECT_EQ(result.outcome, files::ChildOutcome::kPassed) << result.message;
  EXPECT_EQ(files::ReadTestFile(out), "");
}

}  // namespace
}  // namespace payload
