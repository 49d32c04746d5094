// ScopedTempDir: a fresh directory for one test, entered on construction and
// removed with everything in it on destruction, plus the few helpers that
// tests use to lay out and inspect real files in it. Test-only code.
#ifndef FILES_SCOPED_TEMP_DIR_H_
#define FILES_SCOPED_TEMP_DIR_H_

#include <string>
#include <vector>

namespace files {

class ScopedTempDir {
 public:
  // Creates a directory under /tmp, open to every user for reading and
  // searching (so that tests can drop privileges and still reach it), and
  // makes it the working directory. path() is empty when that failed.
  ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  // Returns to the previous working directory and removes the tree.
  ~ScopedTempDir();

  // The absolute path, free of symbolic links.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_dir_;
};

// Writes `contents` to `path`, replacing it. False on any failure.
bool WriteTestFile(const std::string& path, const std::string& contents);

// Sets *contents to what `path` holds and returns true; false when it
// cannot be read, with *contents holding what was read before the failure.
bool ReadTestFile(const std::string& path, std::string* contents);

// The contents of `path`, or "<unreadable>" when it cannot be read.
std::string ReadTestFile(const std::string& path);

// The names in directory `path` other than "." and "..", sorted byte-wise;
// empty when it cannot be listed.
std::vector<std::string> ListNames(const std::string& path);

// Bytes that differ from one position to the next, so that a misplaced or
// repeated chunk shows.
std::string PatternBytes(size_t size);

}  // namespace files

#endif  // FILES_SCOPED_TEMP_DIR_H_
