// The walk comes first and is complete before any file is read: the set of
// paths is sorted by their bytes, so the walk's own order never reaches a
// manifest, and a manifest left by an earlier run is read like any other
// file before the new one replaces it. Each path keeps the file type the
// walk's status showed, so that a pipe, a socket or a device is refused
// without being opened, with the same message as any unreadable file.
//
// Each file is hashed while it is read, chunk by chunk, so neither its
// contents nor its leaf digests are ever held whole: memory stays bounded
// whatever the file's size. One hasher and one reading loop serve every
// file; per file the cost is the reading loop's few system calls.
#include "hashing/hash_tree.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/string_escape.h"
#include "files/dir_walker.h"
#include "files/file_ops.h"
#include "logging/log_line.h"
#include "base/display_text.h"
#include "hashing/progress_sink.h"
#include "hashing/tree_hasher.h"

namespace payload {
namespace {

// A path the walk yielded, with the file type its status showed (0 when
// the status could not be read), so that reading can refuse a pipe or a
// device without opening it.
struct WalkedFile {
  files::FsPath path;
  mode_t mode;
  uint64_t size;  // As the walk's status showed it; 0 when unknown.
};

// What the walk found: the files in byte order of their paths, and the
// directories it could not list, in the walk's order.
struct Walked {
  std::vector<WalkedFile> files;
  std::vector<files::FsPath> unlisted_dirs;
  uint64_t total_bytes = 0;
};

Walked WalkSorted(const files::FsPath& root, ProgressSink* progress) {
  files::DirWalker walker(root, /*recursive=*/true, files::DirWalker::kWantFiles);
  Walked result;
  std::vector<WalkedFile>& walked = result.files;
  for (files::FsPath path = walker.NextPath(); !path.is_empty(); path = walker.NextPath()) {
    const struct stat& status = walker.last_status();
    const uint64_t size =
        S_ISREG(status.st_mode) && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
    walked.push_back({std::move(path), status.st_mode & S_IFMT, size});
    if (progress != nullptr) progress->EntriesFound(walked.size());
  }
  // A directory that could not be listed is reported like a file that
  // could not be read, since its files are missing from the manifest.
  for (const files::FsPath& dir : walker.unlisted_dirs()) {
    LOG(ERROR) << "Could not read " << base::PathForReadError(dir.text());
  }
  result.unlisted_dirs = walker.unlisted_dirs();
  std::sort(walked.begin(), walked.end(),
            [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
  walked.erase(std::unique(walked.begin(), walked.end(),
                           [](const WalkedFile& a, const WalkedFile& b) {
                             return a.path == b.path;
                           }),
               walked.end());
  for (const WalkedFile& file : walked) result.total_bytes += file.size;
  return result;
}

// The part of `walked` after "<root>/" when that alone is its path below
// the root; empty for any other shape. The walk joins each name to the
// root's text with one separator and names hold no separator, so a tail
// without empty components and without a leading "." (which a join of
// components would drop) is exactly the components below the root.
std::string_view SimpleTail(const files::FsPath& root, const files::FsPath& walked) {
  const std::string& root_text = root.text();
  const std::string& text = walked.text();
  if (root_text.empty() || root_text.back() == files::kPathSeparator ||
      text.size() <= root_text.size() + 1 || text.compare(0, root_text.size(), root_text) != 0 ||
      text[root_text.size()] != files::kPathSeparator) {
    return std::string_view();
  }
  std::string_view tail = std::string_view(text).substr(root_text.size() + 1);
  bool leading_dot = tail[0] == '.' && (tail.size() == 1 || tail[1] == files::kPathSeparator);
  if (leading_dot || tail.front() == files::kPathSeparator ||
      tail.back() == files::kPathSeparator || tail.find("//") != std::string_view::npos) {
    return std::string_view();
  }
  return tail;
}

// Whether `root` is the working directory followed by "/.", as a run and a
// check make it. Files below it can then be opened by their path relative
// to the working directory: the same files, without the kernel looking up
// every component of the working directory again for each one.
bool IsWorkingDirRoot(const files::FsPath& root) {
  files::FsPath working_dir;
  return files::QueryWorkingDir(&working_dir) && working_dir.IsRooted() &&
         root.text() == working_dir.Join(files::kCurrentDirText).text();
}

// RecordedPath, also telling whether it is the simple tail of `walked`.
files::FsPath RecordedPathOf(const files::FsPath& root, const files::FsPath& walked,
                             bool* simple_tail) {
  // Splitting both paths into components costs far more per file than
  // taking the tail, so it is kept for the shapes the tail does not cover.
  std::string_view tail = SimpleTail(root, walked);
  *simple_tail = !tail.empty();
  if (*simple_tail) return files::FsPath(tail);
  files::FsPath relative;
  if (!root.AppendRelativeTail(walked, &relative)) return walked;
  return relative.WithSeparatorsAs(files::kPathSeparator);
}

}  // namespace

files::FsPath RecordedPath(const files::FsPath& root, const files::FsPath& walked) {
  bool simple_tail;
  return RecordedPathOf(root, walked, &simple_tail);
}

bool HashTree(const files::FsPath& root, const HashTreeOptions& options,
              const RecordFn& on_record, const UnreadableFn& on_unreadable) {
  ProgressSink* const progress = options.progress;
  const Walked found = WalkSorted(root, progress);
  const std::vector<WalkedFile>& walked = found.files;
  bool root_listed = true;
  for (const files::FsPath& dir : found.unlisted_dirs) {
    if (dir == root) root_listed = false;
    if (on_unreadable) on_unreadable(RecordedPath(root, dir));
  }
  const bool open_below_working_dir = IsWorkingDirRoot(root);
  if (progress != nullptr) progress->Begin(walked.size(), found.total_bytes);

  // A hasher that saw a failed read holds part of a file, so it is
  // replaced, not reused. The consumer touches the mapped bytes on this
  // thread only, where the read guards them (see files::ChunkSource).
  auto hasher = std::make_unique<TreeHasher>();
  const files::ChunkConsumer consume = [&hasher, progress](const char* data, size_t size) {
    hasher->Update(data, size);
    if (progress != nullptr) progress->BytesRead(size);
  };
  for (const WalkedFile& file : walked) {
    const files::FsPath& path = file.path;
    bool simple_tail;
    const files::FsPath relative = RecordedPathOf(root, path, &simple_tail);
    // A parent reference anywhere in the full path refuses the file, also
    // when it is opened by its shorter relative path.
    const bool by_relative_path = open_below_working_dir && simple_tail;
    files::ReadReport report;
    bool read = files::MayOpenWalkedEntry(file.mode) &&
                !(by_relative_path && path.HasParentReference()) &&
                files::ReadFileChunks(by_relative_path ? relative : path,
                                      std::numeric_limits<size_t>::max(),
                                      files::ChunkSource::kMappingAllowed, consume, &report);
    if (!read) {
      LOG(ERROR) << "Could not read " << base::PathForReadError(path.text());
      hasher = std::make_unique<TreeHasher>();
      if (on_unreadable) on_unreadable(relative);
    } else {
      const std::string tree_root = hasher->Finish();
      if (report.changed_while_read) {
        LOG(WARNING) << "File changed while it was read; recorded as read: "
                     << base::PathWithBytesShown(path.text());
      }
      if (!base::ReadsBackUnchanged(relative.text(), nullptr)) {
        LOG(WARNING) << "Path recorded with U+FFFD in place of bytes that are not UTF-8 "
                        "text or are noncharacters: "
                     << base::PathWithBytesShown(path.text());
      }
      on_record(relative, tree_root);
    }
    if (progress != nullptr) progress->FileDone(read);
  }
  if (progress != nullptr) progress->End();
  return root_listed;
}

}  // namespace payload
