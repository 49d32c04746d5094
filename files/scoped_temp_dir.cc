// Removal walks the tree with descriptors (openat, unlinkat), so that trees
// deeper than the path-length limit, which the walker tests build on
// purpose, go away too. Directories are opened for writing and searching
// first in case a test left them locked.
#include "files/scoped_temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace files {
namespace {

// Removes everything inside the directory open as `dir_fd`, then closes it.
void EmptyDirectory(int dir_fd) {
  // On success the stream takes over dir_fd, and closedir at the end closes it; on failure it is
  // still this function's to close.
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return;
  }
  // Names are collected before anything is removed, because removing entries while readdir is
  // still running can make it skip some.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat status;
    // Without following links, a link to a directory counts as a plain entry: the link itself is
    // unlinked and its target stays untouched.
    if (fstatat(dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
      fchmodat(dirfd(dir), name.c_str(), 0700, 0);
      const int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) EmptyDirectory(child);
      unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dirfd(dir), name.c_str(), 0);
    }
  }
  closedir(dir);
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) previous_dir_ = cwd;
  char pattern[] = "/tmp/files_test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  char resolved[PATH_MAX];
  // mkdtemp creates the directory with mode 0700, hence the chmod. path_ is set only after all
  // three calls succeed, so a failure leaves it empty and the destructor does nothing.
  if (realpath(pattern, resolved) == nullptr || chmod(resolved, 0755) != 0 ||
      chdir(resolved) != 0) {
    rmdir(pattern);
    return;
  }
  path_ = resolved;
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  if (!previous_dir_.empty() && chdir(previous_dir_.c_str()) != 0) {
    std::perror("ScopedTempDir: cannot leave the temporary directory");
  }
  const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) EmptyDirectory(fd);
  rmdir(path_.c_str());
}

bool WriteTestFile(const std::string& path, const std::string& contents) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // because buffered bytes may reach the file only then.
  return std::fclose(file) == 0 && written;
}

bool ReadTestFile(const std::string& path, std::string* contents) {
  contents->clear();
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[4096];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents->append(buffer, count);
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before fclose.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return !failed;
}

std::string ReadTestFile(const std::string& path) {
  std::string contents;
  return ReadTestFile(path, &contents) ? contents : "<unreadable>";
}

std::vector<std::string> ListNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  // 131 * i alone would repeat every 256 bytes, and i / 251 shifts each later run: byte 0 is 0,
  // byte 256 is (33536 + 1) & 0xff = 1.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

}  // namespace files
