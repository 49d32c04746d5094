// Entries are held in a vector indexed by depth, the root first. The held
// descriptors need not be contiguous: the bound gives up the shallowest
// ones below the root first, because a walk or a reader in path order
// comes back to a shallow directory last, and then usually one level at a
// time, where ".." of the directory below brings it back in one step.
// Every directory opened again is checked against the identity it had
// when the chain entered it, so a directory renamed or swapped meanwhile
// is never taken for the one entered (ESTALE).
#include "files/dir_chain.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "files/open_retrying.h"
#include "files/safe_open.h"
#include "files/scoped_fd.h"

namespace files {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
constexpr size_t kMinHeld = 8;
constexpr size_t kMaxHeld = 256;

size_t BoundFromLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxHeld;
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 4), kMinHeld, kMaxHeld);
}

// fstat of a directory just opened: its identity, and who may change its
// entries (OnlyTrustedChangeEntries). False with errno when it fails.
bool Examine(int fd, DirId* id, bool* only_trusted_change) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  *id = DirId{status.st_dev, status.st_ino};
  *only_trusted_change = OnlyTrustedChangeEntries(status);
  return true;
}

}  // namespace

DirChain::DirChain(size_t max_held) : max_held_(max_held != 0 ? max_held : BoundFromLimit()) {}

DirChain::~DirChain() {
  for (const Entry& entry : entries_) {
    if (entry.fd >= 0) CloseKeepingErrno(entry.fd);
  }
}

int DirChain::OpenDir(int dir_fd, const char* name, size_t keep) {
  for (;;) {
    const int fd = OpenAtRetrying(dir_fd, name, kDirFlags);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    const int saved = errno;
    if (!GiveUpOne(keep)) {
      errno = saved;
      return -1;
    }
  }
}

bool DirChain::GiveUpOne(size_t keep) {
  // From the first that may be held: in a deep chain the shallow ones are
  // all given up, and looking at each of them again at every step down
  // would cost the square of the depth.
  for (size_t i = first_held_; i < entries_.size(); ++i) {
    if (entries_[i].fd < 0) {
      if (i == first_held_) ++first_held_;
      continue;
    }
    if (i == keep) continue;
    CloseKeepingErrno(entries_[i].fd);
    entries_[i].fd = -1;
    --held_;
    if (i == first_held_) ++first_held_;
    return true;
  }
  return false;
}

bool DirChain::GiveUpHeld() { return !entries_.empty() && GiveUpOne(entries_.size() - 1); }

void DirChain::GiveUpForTesting(size_t depth) {
  Entry& entry = entries_[depth];
  if (depth == 0 || entry.fd < 0) return;
  CloseKeepingErrno(entry.fd);
  entry.fd = -1;
  --held_;
}

void DirChain::Held(size_t index) {
  ++held_;
  if (index >= 1 && index < first_held_) first_held_ = index;
}

void DirChain::KeepBound(size_t keep) {
  while (held_ > max_held_ && GiveUpOne(keep)) {
  }
}

int DirChain::Reset(const FsPath& root, const DirId* known) {
  CutTo(0);
  if (!entries_.empty() && entries_[0].fd >= 0) CloseKeepingErrno(entries_[0].fd);
  entries_.clear();
  names_.clear();
  held_ = 0;
  first_held_ = 1;
  Entry entry;
  entry.name = root.text();
  entry.fd = OpenDir(AT_FDCWD, entry.name.c_str(), 0);
  if (entry.fd < 0) return -1;
  if (!Examine(entry.fd, &entry.id, &entry.only_trusted_change)) {
    CloseKeepingErrno(entry.fd);
    return -1;
  }
  if (known != nullptr && !(entry.id == *known)) {
    CloseKeepingErrno(entry.fd);
    errno = ESTALE;
    return -1;
  }
  entries_.push_back(std::move(entry));
  held_ = 1;
  return entries_[0].fd;
}

int DirChain::Reopen(size_t index) {
  Entry& entry = entries_[index];
  int fd = -1;
  // Taken into the entry only from the directory that proves to be it.
  DirId id;
  bool only_trusted_change = false;
  // One step up from the directory below, when that is held and its
  // parent is the directory entered (not so when a link led down).
  if (index + 1 < entries_.size() && entries_[index + 1].fd >= 0) {
    fd = OpenDir(entries_[index + 1].fd, "..", index + 1);
    if (fd >= 0 && !(Examine(fd, &id, &only_trusted_change) && id == entry.id)) {
      CloseKeepingErrno(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    // By names from the nearest held ancestor, or by the whole path.
    size_t ancestor = index;
    while (ancestor > 0 && entries_[ancestor - 1].fd < 0) --ancestor;
    int base = AT_FDCWD;
    // The entry whose descriptor `base` is: the open below must not give
    // it up to make room, or it would go on relative to a descriptor
    // closed, or by then reused for another file. The root's is never
    // given up.
    size_t base_index = 0;
    std::string relative;
    if (ancestor == 0) {
      relative = entries_[0].name;
      ancestor = 1;
    } else {
      base_index = ancestor - 1;
      base = entries_[base_index].fd;
    }
    for (size_t i = ancestor; i <= index; ++i) {
      if (!relative.empty() && relative.back() != kPathSeparator) relative += kPathSeparator;
      relative += entries_[i].name;
    }
    if (relative.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    fd = OpenDir(base, relative.c_str(), base_index);
    if (fd < 0) return -1;
    if (!Examine(fd, &id, &only_trusted_change) || !(id == entry.id)) {
      CloseKeepingErrno(fd);
      errno = ESTALE;
      return -1;
    }
  }
  entry.fd = fd;
  entry.only_trusted_change = only_trusted_change;
  Held(index);
  KeepBound(index);
  return fd;
}

int DirChain::CutTo(size_t depth) {
  // The directory below the one kept may be its way back: use it first.
  if (depth + 1 < entries_.size() && entries_[depth].fd < 0) Reopen(depth);
  while (entries_.size() > depth + 1) {
    if (entries_.back().fd >= 0) {
      CloseKeepingErrno(entries_.back().fd);
      --held_;
    }
    entries_.pop_back();
  }
  names_.resize(entries_.size() > 1 ? entries_.back().names_end : 0);
  if (entries_.empty()) {
    errno = EBADF;
    return -1;
  }
  if (entries_.back().fd >= 0) return entries_.back().fd;
  return Reopen(entries_.size() - 1);
}

int DirChain::Enter(std::string_view name, const DirId* known) {
  const int parent = Deepest();
  if (parent < 0) return -1;
  Entry entry;
  entry.name = std::string(name);
  entry.fd = OpenDir(parent, entry.name.c_str(), entries_.size() - 1);
  if (entry.fd < 0) return -1;
  // What was opened must be what the caller decided on: a directory
  // swapped for another (a link to /proc, a directory outside the tree)
  // between its status and this open is never entered.
  if (!Examine(entry.fd, &entry.id, &entry.only_trusted_change) ||
      (known != nullptr && !(entry.id == *known))) {
    CloseKeepingErrno(entry.fd);
    errno = ESTALE;
    return -1;
  }
  if (entries_.size() > 1) names_ += kPathSeparator;
  names_ += entry.name;
  entry.names_end = names_.size();
  entries_.push_back(std::move(entry));
  Held(entries_.size() - 1);
  KeepBound(entries_.size() - 1);
  return entries_.back().fd;
}

int DirChain::Reach(std::string_view relative_dir, IdAtDepth ids, const void* ids_context) {
  // The longest run of whole components that names_ and `relative_dir`
  // begin with, found by one comparison of the texts.
  const size_t limit = std::min(names_.size(), relative_dir.size());
  size_t same = 0;
  // By blocks first: the texts of a deep chain are kilobytes long, and
  // every step down compares them.
  constexpr size_t kBlock = 64;
  while (same + kBlock <= limit &&
         memcmp(names_.data() + same, relative_dir.data() + same, kBlock) == 0) {
    same += kBlock;
  }
  while (same < limit && names_[same] == relative_dir[same]) ++same;
  // The deepest entry whose names end at `same` or before, on a boundary
  // in both texts.
  size_t shared = 0;
  {
    size_t low = 1, high = entries_.size();  // Entries [low, high) to search.
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (entries_[mid].names_end <= same) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    shared = low - 1;
  }
  while (shared > 0) {
    const size_t end = entries_[shared].names_end;
    const bool boundary = end == relative_dir.size() || relative_dir[end] == kPathSeparator;
    if (boundary) break;
    --shared;
  }
  size_t at = shared == 0 ? 0 : entries_[shared].names_end + 1;
  int fd = CutTo(shared);
  if (fd < 0) return -1;
  while (at < relative_dir.size()) {
    size_t end = relative_dir.find(kPathSeparator, at);
    if (end == std::string_view::npos) end = relative_dir.size();
    if (end > at) {
      DirId known;
      if (ids != nullptr) known = ids(ids_context, entries_.size());
      fd = Enter(relative_dir.substr(at, end - at), ids != nullptr ? &known : nullptr);
      if (fd < 0) return -1;
    }
    at = end + 1;
  }
  return fd;
}

}  // namespace files
