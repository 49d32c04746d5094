// The walk comes first and is complete before any file is read: the set of
// paths is sorted by their bytes, so the walk's own order never reaches a
// manifest, and a manifest left by an earlier run is read like any other
// file before the new one replaces it. Each path keeps the file type the
// walk's status showed, so that a pipe, a socket or a device is refused
// without being opened, with the same message as any unreadable file.
//
// Each file is hashed while it is read, chunk by chunk, so neither its
// contents nor its leaf digests are ever held whole: memory stays bounded
// whatever the file's size. On one thread one FileReader serves every
// file, in order. On more, the engine (hash_engine.h) hands the files, and
// the pieces of large ones, to workers with a FileReader each, and gives
// back what each file yielded in path order; the records and every message
// are then made here, on the calling thread, exactly as on one thread.
#include "hashing/hash_tree.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json/string_escape.h"
#include "files/dir_walker.h"
#include "logging/log_line.h"
#include "base/display_text.h"
#include "hashing/file_reader.h"
#include "hashing/hash_engine.h"
#include "hashing/progress_sink.h"
#include "hashing/recorded_path.h"

namespace payload {
namespace {

// What the walk found: the files in byte order of their paths, and the
// directories it could not list, in the walk's order.
struct Walked {
  std::vector<WalkedFile> files;
  std::vector<files::FsPath> unlisted_dirs;
  uint64_t total_bytes = 0;
};

// Reads the statuses of a directory's entries on up to `jobs` threads,
// when it holds enough of them to pay for starting the threads; the walk
// is otherwise one thread's, and so is every decision it takes.
files::DirWalker::ParallelRunner StatusRunner(unsigned jobs) {
  return [jobs](size_t count, const std::function<void(size_t, size_t)>& body) {
    constexpr size_t kMinEntriesPerThread = 256;
    const size_t threads = std::min<size_t>(jobs, count / kMinEntriesPerThread);
    if (threads <= 1) {
      body(0, count);
      return;
    }
    const size_t per_thread = (count + threads - 1) / threads;
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (size_t part = 1; part < threads; ++part) {
      helpers.emplace_back(body, part * per_thread, std::min(count, (part + 1) * per_thread));
    }
    body(0, std::min(count, per_thread));
    for (std::thread& helper : helpers) helper.join();
  };
}

Walked WalkSorted(const files::FsPath& root, unsigned jobs, ProgressSink* progress) {
  files::DirWalker walker(root, /*recursive=*/true, files::DirWalker::kWantFiles);
  if (jobs > 1) walker.set_status_runner(StatusRunner(jobs));
  Walked result;
  std::vector<WalkedFile>& walked = result.files;
  for (files::FsPath path = walker.NextPath(); !path.is_empty(); path = walker.NextPath()) {
    const struct stat& status = walker.last_status();
    WalkedFile file;
    file.path = std::move(path);
    file.mode = status.st_mode & S_IFMT;
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
      file.size = static_cast<uint64_t>(status.st_size);
      file.allocated = static_cast<uint64_t>(status.st_blocks) * 512;
    }
    file.device = status.st_dev;
    file.inode = status.st_ino;
    file.modified = status.st_mtim;
    file.changed = status.st_ctim;
    walked.push_back(std::move(file));
    if (progress != nullptr) progress->EntriesFound(walked.size());
  }
  // A directory that could not be listed is reported like a file that
  // could not be read, since its files are missing from the manifest.
  for (const files::FsPath& dir : walker.unlisted_dirs()) {
    LOG(ERROR) << "Could not read " << base::PathForReadError(dir.text());
  }
  // Links that fan out would multiply the paths without end; a directory
  // met again too often is told once per path it was refused at.
  for (const files::FsPath& dir : walker.overentered_dirs()) {
    LOG(ERROR) << "Not walked, directory already entered "
               << files::DirWalker::kMaxEntriesPerDir
               << " times: " << base::PathWithBytesShown(dir.text());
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

}  // namespace

bool HashTree(const files::FsPath& root, const HashTreeOptions& options,
              const RecordFn& on_record, const UnreadableFn& on_unreadable) {
  ProgressSink* const progress = options.progress;
  const Walked found = WalkSorted(root, options.jobs, progress);
  const std::vector<WalkedFile>& walked = found.files;
  bool root_listed = true;
  for (const files::FsPath& dir : found.unlisted_dirs) {
    if (dir == root) root_listed = false;
    if (on_unreadable) on_unreadable(RecordedPath(root, dir), /*directory=*/true);
  }
  if (progress != nullptr) progress->Begin(walked.size(), found.total_bytes);

  // What was found of each file is told here, on the calling thread, in
  // path order, whichever thread read it.
  auto report = [&](const WalkedFile& file, const UnitResult& read) {
    const bool hashed = read.status == UnitResult::Status::kHashed;
    const files::FsPath relative = RecordedPath(root, file.path);
    if (!hashed) {
      LOG(ERROR) << "Could not read " << base::PathForReadError(file.path.text());
      if (on_unreadable) on_unreadable(relative, /*directory=*/false);
    } else {
      if (read.changed_while_read) {
        LOG(WARNING) << "File changed while it was read; recorded as read: "
                     << base::PathWithBytesShown(file.path.text());
      }
      if (!base::ReadsBackUnchanged(relative.text(), nullptr)) {
        LOG(WARNING) << "Path recorded with U+FFFD in place of bytes that are not UTF-8 "
                        "text or are noncharacters: "
                     << base::PathWithBytesShown(file.path.text());
      }
      on_record(relative, read.root);
    }
    if (progress != nullptr) progress->FileDone(hashed);
  };
  std::function<void(uint64_t)> bytes_read;
  if (progress != nullptr) bytes_read = [progress](uint64_t bytes) { progress->BytesRead(bytes); };

  FileReader reader(root, files::ChunkSource::kMappingAllowed);
  if (options.jobs <= 1) {
    for (const WalkedFile& file : walked) report(file, reader.ReadWhole(file, bytes_read));
  } else {
    std::vector<PlannedFile> planned;
    planned.reserve(walked.size());
    for (const WalkedFile& file : walked) planned.push_back({file.size, file.allocated});
    HashFiles(
        planned, options.jobs,
        [&] {
          return std::make_unique<WalkedFileUnitHasher>(walked, root,
                                                        files::ChunkSource::kCopiesOnly);
        },
        bytes_read,
        [&](size_t index, UnitResult&& outcome) {
          const WalkedFile& file = walked[index];
          // Its pieces found it changed since the walk: one pass decides,
          // as on one thread.
          if (outcome.status == UnitResult::Status::kChanged) {
            outcome = reader.ReadWhole(file, bytes_read);
          }
          report(file, outcome);
        });
  }
  if (progress != nullptr) progress->End();
  return root_listed;
}

}  // namespace payload
