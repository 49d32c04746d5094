#include "cli/exclude_options.h"

#include <errno.h>
#include <string.h>

#include "base/display_text.h"
#include "files/file_ops.h"
#include "files/path.h"

namespace payload {
namespace {

// A file the user named may well be "../excludes": the reads of files
// refuse a path with a ".." component, so it is resolved first when it
// can be.
files::FsPath Readable(const std::string& name) {
  files::FsPath path(name);
  if (!path.HasParentReference()) return path;
  const files::FsPath resolved = files::ResolvePath(path);
  return resolved.is_empty() ? path : resolved;
}

bool ReadExcludeFile(const std::string& name, std::string* text, std::string* error) {
  errno = 0;
  if (files::ReadFileUpTo(Readable(name), text, kMaxExcludeFileBytes)) return true;
  // A path left with a ".." component is refused without a call: it did
  // not resolve, so it names nothing.
  const int failure = errno != 0 ? errno : ENOENT;
  *error = "cannot read the exclude file " + base::PathWithBytesShown(name) + ": ";
  if (failure == EFBIG) {
    *error += "longer than " + std::to_string(kMaxExcludeFileBytes) + " bytes";
  } else if (failure == ENXIO) {
    *error += "not a regular file";
  } else {
    *error += strerror(failure);
  }
  return false;
}

}  // namespace

bool LoadExcludes(const Options& options, walk::ExcludeRules* rules, std::string* error) {
  for (const std::string& pattern : options.excludes) {
    if (!rules->Add(pattern, error)) {
      *error += ": --exclude=" + base::PathWithBytesShown(pattern);
      return false;
    }
  }
  for (const std::string& name : options.exclude_files) {
    std::string text;
    if (!ReadExcludeFile(name, &text, error)) return false;
    if (!walk::AddExcludeLines(text, rules, error)) {
      *error = "in the exclude file " + base::PathWithBytesShown(name) + ", " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace payload
