// Each entry's status is read with fstatat relative to the open directory
// stream rather than through its full path: the same file, one path step for
// the kernel instead of one per component, and no path-length limit for the
// status itself. A subdirectory whose full path is too long to open is then
// still seen as a directory and ends up in unlisted_dirs() rather than being
// returned as a file that no one can open.
//
// The walk is a loop over an explicit stack, so the depth of a tree costs
// memory for its pending paths but never stack frames.
#include "files/dir_walker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <utility>

namespace files {

DirWalker::DirWalker(const FsPath& root, bool recursive, int32_t type_mask)
    : current_dir_(root), recursive_(recursive), type_mask_(type_mask) {
  pending_dirs_.push_back(PendingDir{root, 0, DirId{0, 0}});
}

FsPath DirWalker::NextPath() {
  ++entry_index_;
  while (entry_index_ >= entries_.size()) {
    if (pending_dirs_.empty()) return FsPath();
    const PendingDir next = std::move(pending_dirs_.back());
    pending_dirs_.pop_back();
    current_dir_ = next.path.WithoutTrailingSeparators();
    ListDirectory(next);
  }
  return current_dir_.Join(entries_[entry_index_].name_);
}

const struct stat& DirWalker::last_status() const { return entries_[entry_index_].status_; }

bool DirWalker::IsSkippedName(const char* name) const {
  if (strcmp(name, kCurrentDirText) == 0) return true;
  return strcmp(name, kParentDirText) == 0 && (type_mask_ & kWantDotDot) == 0;
}

bool DirWalker::TypeWanted(bool is_dir) const {
  return (type_mask_ & (is_dir ? kWantDirectories : kWantFiles)) != 0;
}

bool DirWalker::IsOnTheWayHere(const struct stat& status) const {
  for (const DirId& id : ancestry_) {
    if (id.device == status.st_dev && id.inode == status.st_ino) return true;
  }
  return false;
}

void DirWalker::ListDirectory(const PendingDir& dir) {
  DIR* stream = opendir(current_dir_.text().c_str());
  if (stream == nullptr) {
    unlisted_dirs_.push_back(current_dir_);
    return;
  }
  const int dir_fd = dirfd(stream);
  DirId id = dir.id;
  if (dir.depth == 0) {
    struct stat status;
    if (fstat(dir_fd, &status) == 0) id = DirId{status.st_dev, status.st_ino};
  }
  ancestry_.resize(dir.depth);
  ancestry_.push_back(id);

  entries_.clear();
  entry_index_ = 0;
  const int stat_flags = (type_mask_ & kStatLinksThemselves) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  for (;;) {
    errno = 0;
    const dirent* found = readdir(stream);
    if (found == nullptr) {
      if (errno != 0) unlisted_dirs_.push_back(current_dir_);
      break;
    }
    if (IsSkippedName(found->d_name)) continue;
    WalkEntry entry;
    if (fstatat(dir_fd, found->d_name, &entry.status_, stat_flags) != 0) {
      memset(&entry.status_, 0, sizeof entry.status_);
    }
    const bool is_dir = S_ISDIR(entry.status_.st_mode);
    entry.name_ = FsPath(static_cast<const char*>(found->d_name));
    if (recursive_ && is_dir && strcmp(found->d_name, kParentDirText) != 0 &&
        !IsOnTheWayHere(entry.status_)) {
      pending_dirs_.push_back(PendingDir{current_dir_.Join(entry.name_), dir.depth + 1,
                                         DirId{entry.status_.st_dev, entry.status_.st_ino}});
    }
    if (TypeWanted(is_dir)) entries_.push_back(std::move(entry));
  }
  closedir(stream);
}

}  // namespace files
