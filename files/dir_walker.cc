// Each directory is opened relative to its parent's descriptor, held in
// chain_, and each entry's status is read with fstatat relative to it: one
// path step for the kernel instead of one per component. Paths of
// PATH_MAX bytes or more are still not walked, so that every path handed
// out can also be opened by its text. Only where the chain had to give
// up descriptors (trees deeper than its bound) does a directory come back
// by a path, and then by the shortest one it can.
//
// The listing goes through a duplicate of the held descriptor, since a
// directory stream owns its descriptor and closes it; the held one stays
// for the subdirectories found, which are listed after it.
//
// The walk is a loop over an explicit stack, so the depth of a tree costs
// memory for its pending paths but never stack frames.
#include "files/dir_walker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "files/pseudo_fs.h"

namespace files {

DirWalker::DirWalker(const FsPath& root, bool recursive, int32_t type_mask)
    : current_dir_(root), recursive_(recursive), type_mask_(type_mask) {
  pending_dirs_.push_back(PendingDir{root, 0, std::string(), DirId{0, 0}});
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
  for (size_t depth = 0; depth <= chain_.depth(); ++depth) {
    const DirId& id = chain_.id(depth);
    if (id.device == status.st_dev && id.inode == status.st_ino) return true;
  }
  return false;
}

int DirWalker::OpenListed(const PendingDir& dir) {
  // The paths handed out must still name their files: a directory whose
  // path is too long to be opened by it stays unlisted, as it always was.
  if (current_dir_.text().size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd;
  if (dir.depth == 0) {
    fd = chain_.Reset(current_dir_);
  } else {
    fd = chain_.CutTo(dir.depth - 1) < 0 ? -1 : chain_.Enter(dir.name, &dir.id);
  }
  if (fd < 0) return -1;
  const bool new_device =
      dir.depth == 0 || chain_.id(dir.depth).device != chain_.id(dir.depth - 1).device;
  if (new_device && IsOnKernelPseudoFileSystem(fd)) return -1;
  return fd;
}

void DirWalker::ListDirectory(const PendingDir& dir) {
  const int dir_fd = OpenListed(dir);
  if (dir_fd < 0) {
    unlisted_dirs_.push_back(current_dir_);
    return;
  }
  if (dir.depth == 0) entered_[{chain_.id(0).device, chain_.id(0).inode}] = 1;

  entries_.clear();
  entry_index_ = 0;
  // First the names, then their statuses, then what follows from each
  // status in listing order: the statuses may be read in parallel, the
  // decisions never are.
  std::vector<WalkEntry> listed;
  if (!ListNames(dir_fd, &listed)) unlisted_dirs_.push_back(current_dir_);
  ReadStatuses(dir_fd, &listed);

  for (WalkEntry& entry : listed) {
    const bool is_dir = S_ISDIR(entry.status_.st_mode);
    const std::string& name = entry.name_.text();
    if (recursive_ && is_dir && name != kParentDirText && !IsOnTheWayHere(entry.status_)) {
      FsPath path = current_dir_.Join(entry.name_);
      size_t& entries = entered_[{entry.status_.st_dev, entry.status_.st_ino}];
      if (entries >= kMaxEntriesPerDir) {
        overentered_dirs_.push_back(std::move(path));
      } else {
        ++entries;
        pending_dirs_.push_back(PendingDir{std::move(path), dir.depth + 1, name,
                                           DirId{entry.status_.st_dev, entry.status_.st_ino}});
      }
    }
    if (TypeWanted(is_dir)) entries_.push_back(std::move(entry));
  }
}

bool DirWalker::ListNames(int dir_fd, std::vector<WalkEntry>* listed) {
  // The kernel's records, read straight into a buffer of our own: a
  // directory stream would want a duplicate of the held descriptor, with
  // three more calls to set it up and one to close it, per directory.
  if (records_.empty()) records_.resize(kListingBufferBytes);
  char* const records = records_.data();
  for (;;) {
    const ssize_t got = getdents64(dir_fd, records, records_.size());
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;  // The entries read before the error are kept.
    }
    for (ssize_t at = 0; at < got;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(records + at);
      at += record->d_reclen;
      if (IsSkippedName(record->d_name)) continue;
      listed->emplace_back();
      listed->back().name_ = FsPath(static_cast<const char*>(record->d_name));
    }
  }
}

void DirWalker::ReadStatuses(int dir_fd, std::vector<WalkEntry>* listed) const {
  const int stat_flags = (type_mask_ & kStatLinksThemselves) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  const auto read = [dir_fd, stat_flags, listed](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      WalkEntry& entry = (*listed)[i];
      if (fstatat(dir_fd, entry.name_.text().c_str(), &entry.status_, stat_flags) != 0) {
        memset(&entry.status_, 0, sizeof entry.status_);
      }
    }
  };
  if (status_runner_) {
    status_runner_(listed->size(), read);
  } else {
    read(0, listed->size());
  }
}

}  // namespace files
