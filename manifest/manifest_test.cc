#include "manifest/manifest.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace payload {
namespace {

// SHA-256 of "abc", the root of a file holding those three bytes.
const std::string kAbcRoot(
    "\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23"
    "\xb0\x03\x61\xa3\x96\x17\x7a\x9c\xb4\x10\xff\x61\xf2\x00\x15\xad",
    32);

// Collects what is written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    char name[] = "/tmp/manifest_test_stderr_XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    dup2(file_, 2);
  }
  ~StderrCapture() { Stop(); }
  std::string Stop() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      char buffer[4096];
      ssize_t count;
      lseek(file_, 0, SEEK_SET);
      while ((count = read(file_, buffer, sizeof buffer)) > 0) text_.append(buffer, count);
      close(file_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

// The message of a single log line: what follows the prefix's ")] ".
std::string MessageOf(const std::string& line) {
  size_t start = line.find(")] ");
  if (start == std::string::npos || line.empty() || line.back() != '\n') return "no log line: " + line;
  return line.substr(start + 3, line.size() - start - 4);
}

class ManifestTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/manifest_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    unlink((dir_ + "/payload.json").c_str());
    rmdir(dir_.c_str());
  }
  std::string ReadBack(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "(missing)";
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, count);
    close(fd);
    return text;
  }

  std::string dir_;
};

struct RootTextCase {
  std::string root;
  std::string text;
};

TEST(RootHashTextTest, KnownRoots) {
  const RootTextCase cases[] = {
      {kAbcRoot, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
      {std::string(32, '\0'), std::string(43, 'A')},
      {std::string(32, '\xff'), std::string(42, '_') + "8"},
      // 0xFB 0xEF 0xBE is "++++" in the standard alphabet.
      {[] {
         std::string root;
         for (int i = 0; i < 10; ++i) root += "\xfb\xef\xbe";
         return root + "\xfb\xef";
       }(),
       std::string(42, '-') + "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RootHashText(c.root), c.text);
  }
}

TEST(RootHashTextTest, AlwaysFortyThreeSafeCharacters) {
  std::mt19937 generator(7);
  for (int i = 0; i < 200; ++i) {
    std::string root(32, '\0');
    for (char& c : root) c = static_cast<char>(generator());
    std::string text = RootHashText(root);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
  }
}

TEST(AppendFileRecordTest, RecordHoldsPathAndRootText) {
  base::ValueList files;
  AppendFileRecord(&files, files::FsPath("sub/dir/b.bin"), kAbcRoot);
  AppendFileRecord(&files, files::FsPath("a.txt"), std::string(32, '\0'));
  ASSERT_EQ(files.size(), 2u);
  const base::ValueDict* record = nullptr;
  ASSERT_TRUE(files.begin()->ReadDict(&record));
  ASSERT_EQ(record->size(), 2u);
  std::string text;
  ASSERT_NE(record->FindEntry("path"), nullptr);
  EXPECT_TRUE(record->FindEntry("path")->child->ReadText(&text));
  EXPECT_EQ(text, "sub/dir/b.bin");
  ASSERT_NE(record->FindEntry("root_hash"), nullptr);
  EXPECT_TRUE(record->FindEntry("root_hash")->child->ReadText(&text));
  EXPECT_EQ(text, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST_F(ManifestTest, WritesTheDocument) {
  struct Case {
    bool with_file;
    const char* text;
  };
  const Case cases[] = {
      {false, "{\"block_size\":4096,\"files\":[],\"format\":\"treehash\",\"hash_block_size\":4096}"},
      {true,
       "{\"block_size\":4096,\"files\":[{\"path\":\"a.txt\",\"root_hash\":"
       "\"ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0\"}],\"format\":\"treehash\","
       "\"hash_block_size\":4096}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto files = std::make_unique<base::ValueList>();
    if (c.with_file) AppendFileRecord(files.get(), files::FsPath("a.txt"), kAbcRoot);
    StderrCapture capture;
    EXPECT_TRUE(WritePayload(&files, files::FsPath(dir_ + "/payload.json")));
    EXPECT_EQ(capture.Stop(), "");
    EXPECT_EQ(files, nullptr);
    EXPECT_EQ(ReadBack(dir_ + "/payload.json"), c.text);
  }
}

TEST_F(ManifestTest, FailedWriteIsLoggedAndFalse) {
  auto files = std::make_unique<base::ValueList>();
  const std::string path = dir_ + "/missing/payload.json";
  StderrCapture capture;
  EXPECT_FALSE(WritePayload(&files, files::FsPath(path)));
  EXPECT_EQ(MessageOf(capture.Stop()),
            "Error writing " + path + " ; write result:-1 expected:73");
  EXPECT_EQ(files, nullptr);
}

TEST_F(ManifestTest, TextBeyondTheWritableSizeIsNeverWritten) {
  // 2^31 bytes of address space that are never touched: the write must be
  // refused before it would read them.
  const size_t length = size_t{1} << 31;
  void* block = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  if (block == MAP_FAILED) GTEST_SKIP() << "cannot reserve 2 GiB of address space";
  const std::string path = dir_ + "/payload.json";
  StderrCapture capture;
  bool written = WriteManifestText(std::string_view(static_cast<const char*>(block), length),
                                   files::FsPath(path));
  std::string log = capture.Stop();
  munmap(block, length);
  EXPECT_FALSE(written);
  EXPECT_EQ(MessageOf(log),
            "Error writing " + path + " ; write result:-1 expected:2147483648");
  struct stat status;
  EXPECT_NE(stat(path.c_str(), &status), 0) << "a manifest was written";
}

}  // namespace
}  // namespace payload
