// DirWalker: hands out the paths found below a root directory, one per call,
// depth-first. Each directory is read to its end and its stream closed
// before the first of its entries is returned, so at most one directory
// stream is open at a time (besides the descriptors held, see below);
// memory holds the kept entries of one directory plus the directories still
// to be listed. Nothing is sorted and nothing is logged: a directory
// that cannot be listed is passed over and remembered in unlisted_dirs() for
// the caller to report, and an entry whose status cannot be read counts as a
// file with a zeroed status.
//
// Order: all kept entries of one directory come out together, in the order
// the listing gave them; the root is listed first, and when a directory's
// entries are used up the subdirectory found last is listed next, so the
// subdirectories of each directory are visited in reverse listing order.
//
// Every returned path is the listed directory joined with the entry's name
// (FsPath::Join), so it begins with the root's text with trailing separators
// trimmed; for the root "." it is the name alone, without "./".
//
// Loops: a directory (reached through a symbolic link or a bind mount) that
// is the very directory being listed or one of those above it on the way
// from the root is not descended into, so a link such as "sub/up -> .." is
// walked once. Other links to directories are followed, but one directory
// (device and inode) is entered at most kMaxEntriesPerDir times in a walk:
// links that fan out (each level linking twice to the next) would
// otherwise double the paths with every level. A path refused for that is
// kept in overentered_dirs(), not walked and not returned.
//
// Descriptors: the walk holds a descriptor for each directory on its way
// from the root (a DirChain, bounded; deeper trees fall back to paths), and
// opens, lists and examines each directory relative to its parent's, so a
// directory 2000 levels down costs what one at the top does. The full path
// text is still built for every entry returned.
//
// Kernel pseudo file systems (files/pseudo_fs.h) are not walked: a
// directory on one, the root included, is kept in unlisted_dirs() without
// being listed. Its file system is asked only where the device changes
// from the parent's, so a tree on one file system costs no extra call.
#ifndef FILES_DIR_WALKER_H_
#define FILES_DIR_WALKER_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "files/dir_chain.h"
#include "files/path.h"

namespace files {

class DirWalker {
 public:
  enum : int32_t {
    // Return entries that are not directories: regular files, symbolic links
    // whose target is no directory, entries whose status cannot be read,
    // devices, pipes and sockets.
    kWantFiles = 1,
    // Return entries that are directories.
    kWantDirectories = 2,
    // Keep the entry ".." instead of skipping it ("." is always skipped).
    // It is never descended into.
    kWantDotDot = 4,
    // Examine entries with lstat instead of stat: a symbolic link is seen as
    // itself, so it is never a directory and never descended into.
    kStatLinksThemselves = 16,
  };

  // Does no file-system work. `root` is listed first; `recursive` turns on
  // the descent into subdirectories.
  DirWalker(const FsPath& root, bool recursive, int32_t type_mask);

  // Runs body(begin, end) over parts of [0, count) that together cover it,
  // possibly on other threads at once, and returns when all are done.
  using ParallelRunner =
      std::function<void(size_t count, const std::function<void(size_t begin, size_t end)>& body)>;

  // Has the statuses of a directory's entries read through `runner`: the
  // entries are listed first, then examined by parts, in parallel where
  // the runner does so. Nothing else changes, the order of the paths and
  // every decision taken on a status included: those are still taken one
  // entry after the other, in listing order. Before the first NextPath.
  void set_status_runner(ParallelRunner runner) { status_runner_ = std::move(runner); }
  DirWalker(const DirWalker&) = delete;
  DirWalker& operator=(const DirWalker&) = delete;

  // The next path found, or the empty path when the walk is over; every
  // later call returns the empty path too. One pass only.
  FsPath NextPath();

  // The status, as stat or lstat gave it, of the entry whose path NextPath
  // returned last; all zero when it could not be read. REQUIRES: the last
  // NextPath returned a non-empty path.
  const struct stat& last_status() const;

  // The directories met that could not be listed: the root or a
  // subdirectory that could not be opened or lies on a kernel pseudo file
  // system (its subtree is not walked), or one whose listing broke off
  // with an error (the entries read before it are returned). Each path as it would begin the paths of its entries.
  // Complete once NextPath has returned the empty path.
  const std::vector<FsPath>& unlisted_dirs() const { return unlisted_dirs_; }

  // How often one directory may be entered in a walk; see above.
  static constexpr size_t kMaxEntriesPerDir = 16;

  // Directories met again after kMaxEntriesPerDir entries, each by the path
  // it was reached by (which begins the paths its entries would have had),
  // in the walk's order. Complete once NextPath has returned the empty
  // path.
  const std::vector<FsPath>& overentered_dirs() const { return overentered_dirs_; }

 private:
  struct WalkEntry {
    struct stat status_;  // All bytes zero when the status could not be read.
    FsPath name_;         // As the listing gave it, without a directory part.
  };

  // Appends the names listed in the directory `dir_fd` (but "." and, unless
  // wanted, ".."), in listing order; false when the listing broke off with
  // an error, the names read before it appended.
  bool ListNames(int dir_fd, std::vector<WalkEntry>* listed);
  // Reads the status of every entry of `listed`, relative to `dir_fd`.
  void ReadStatuses(int dir_fd, std::vector<WalkEntry>* listed) const;

  struct PendingDir {
    FsPath path;
    // Depth below the root (the root is 0), name in its parent (empty for
    // the root) and identity as the parent's listing saw it.
    size_t depth;
    std::string name;
    DirId id;
  };

  bool IsSkippedName(const char* name) const;
  bool TypeWanted(bool is_dir) const;
  bool IsOnTheWayHere(const struct stat& status) const;
  // Opens `dir` as the deepest directory of chain_; its descriptor, or -1
  // when it cannot be opened or is on a pseudo file system.
  int OpenListed(const PendingDir& dir);
  // Lists `dir`, which has just become current_dir_, into entries_ and
  // pushes its subdirectories. When it cannot be opened, entries_ and
  // entry_index_ are left as they were.
  void ListDirectory(const PendingDir& dir);

  // The kept entries of current_dir_, in listing order.
  std::vector<WalkEntry> entries_;
  // Index in entries_ of the entry returned last.
  size_t entry_index_ = 0;
  FsPath current_dir_;
  const bool recursive_;
  const int32_t type_mask_;
  // Last in, first out: the directories still to be listed.
  std::vector<PendingDir> pending_dirs_;
  // The directories from the root down to current_dir_, the root first.
  // Because the walk is depth-first, the first `depth` entries are still
  // the ancestors of any pending directory of that depth when it comes up,
  // so cutting it to its parent and entering it keeps this right without
  // any record per pending directory. Its identities are the cycle check.
  DirChain chain_;
  // How often each directory was entered (pushed to be listed).
  std::map<std::pair<dev_t, ino_t>, size_t> entered_;
  std::vector<FsPath> unlisted_dirs_;
  std::vector<FsPath> overentered_dirs_;
  ParallelRunner status_runner_;  // Empty: statuses read on this thread.
  // The kernel's directory records, kListingBufferBytes once first used.
  static constexpr size_t kListingBufferBytes = 32768;
  std::vector<char> records_;
};

}  // namespace files

#endif  // FILES_DIR_WALKER_H_
