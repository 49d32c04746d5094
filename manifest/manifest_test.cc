#include "manifest/manifest.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "files/scoped_temp_dir.h"
#include "logging/stderr_capture_for_testing.h"

namespace payload {
namespace {

// SHA-256 of "abc", the root of a file holding those three bytes, and its
// text.
const std::string kAbcRoot(
    "\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23"
    "\xb0\x03\x61\xa3\x96\x17\x7a\x9c\xb4\x10\xff\x61\xf2\x00\x15\xad",
    32);
constexpr char kAbcText[] = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";

// The message of a single log line: what follows the prefix's ")] ".
std::string MessageOf(const std::string& line) {
  size_t start = line.find(")] ");
  if (start == std::string::npos || line.empty() || line.back() != '\n')
    return "no log line: " + line;
  return line.substr(start + 3, line.size() - start - 4);
}

class ManifestTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Abs(const std::string& name) const { return dir_.path() + "/" + name; }

  files::ScopedTempDir dir_;
};

// The whole text a run writes for the records it appended, in the order it
// appended them.
TEST_F(ManifestTest, WritesTheDocument) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> records;  // path, root
    std::string files;  // the expected text of the "files" array
  };
  const Case kCases[] = {
      {"no file", {}, "[]"},
      {"one file",
       {{"a.txt", kAbcRoot}},
       "[{\"path\":\"a.txt\",\"root_hash\":\"" + std::string(kAbcText) + "\"}]"},
      {"records keep the order they were appended in, with their full paths",
       {{"sub/dir/b.bin", kAbcRoot}, {"a.txt", std::string(32, '\0')}},
       "[{\"path\":\"sub/dir/b.bin\",\"root_hash\":\"" + std::string(kAbcText) +
           "\"},{\"path\":\"a.txt\",\"root_hash\":\"" + std::string(43, 'A') + "\"}]"},
      {"a path is escaped as JSON text, \"/\" is not",
       {{"a<b/\"c\"\\\t\xC3\xA9", kAbcRoot}},
       "[{\"path\":\"a\\u003Cb/\\\"c\\\"\\\\\\t\xC3\xA9\",\"root_hash\":\"" +
           std::string(kAbcText) + "\"}]"},
      {"bytes that are not UTF-8 are written as U+FFFD",
       {{"bad\xFF", kAbcRoot}},
       "[{\"path\":\"bad\xEF\xBF\xBD\",\"root_hash\":\"" + std::string(kAbcText) + "\"}]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto files = std::make_unique<base::ValueList>();
    for (const auto& [path, root] : c.records) {
      AppendFileRecord(files.get(), files::FsPath(path), root);
    }
    logging::StderrCaptureForTesting capture;
    EXPECT_TRUE(WritePayload(&files, files::FsPath(Abs(std::string(kManifestFileName)))));
    EXPECT_EQ(capture.Stop(), "");
    EXPECT_EQ(files, nullptr);
    EXPECT_EQ(files::ReadTestFile(Abs(std::string(kManifestFileName))),
              "{\"block_size\":4096,\"files\":" + c.files +
                  ",\"format\":\"treehash\",\"hash_block_size\":4096}");
  }
}

// A manifest that is not written in full is reported in one line and is
// never reported as written.
TEST(ManifestWriteTest, FailedWritesAreLoggedAndFalse) {
  struct Case {
    const char* name;
    const char* path;  // below the test's directory
    // Writes; true when the write reported success.
    std::function<bool(const files::FsPath& path)> write;
    const char* result_and_length;
  };
  const Case kCases[] = {
      {"no directory to write into", "missing/payload.json",
       [](const files::FsPath& path) {
         auto files = std::make_unique<base::ValueList>();
         const bool written = WritePayload(&files, path);
         EXPECT_EQ(files, nullptr);
         return written;
       },
       "-1 expected:73"},
      {"a directory in the way", "payload.json",
       [](const files::FsPath& path) {
         EXPECT_EQ(mkdir(path.text().c_str(), 0755), 0);
         auto files = std::make_unique<base::ValueList>();
         AppendFileRecord(files.get(), files::FsPath("a.txt"), kAbcRoot);
         return WritePayload(&files, path);
       },
       "-1 expected:147"},
      // 2^31 bytes of address space that are never touched: the write must
      // be refused before it would read them.
      {"a text beyond what the write can take", "payload.json",
       [](const files::FsPath& path) {
         const size_t length = size_t{1} << 31;
         void* block =
             mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
         if (block == MAP_FAILED) {
           ADD_FAILURE() << "cannot reserve 2 GiB of address space";
           return true;
         }
         const bool written =
             WriteManifestText(std::string_view(static_cast<const char*>(block), length), path);
         munmap(block, length);
         struct stat status;
         EXPECT_NE(stat(path.text().c_str(), &status), 0) << "a manifest was written";
         return written;
       },
       "-1 expected:2147483648"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    files::ScopedTempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/" + c.path;
    logging::StderrCaptureForTesting capture;
    EXPECT_FALSE(c.write(files::FsPath(path)));
    EXPECT_EQ(MessageOf(capture.Stop()),
              "Error writing " + path + " ; write result:" + c.result_and_length);
  }
}

}  // namespace
}  // namespace payload
