// DirChain: open descriptors for a chain of directories, a root and the
// directories below it one name at a time, so that an entry of the deepest
// one is reached by one path step (openat, fstatat) however deep it lies.
// The walk keeps the directories on its way from the root; a reader going
// through files in path order keeps the ancestors of the current file's
// directory, and consecutive files share most of them.
//
// Bounded: at most max_held() descriptors are open at once. Beyond that
// the shallowest held directory below the root is closed; when it is
// needed again it is opened anew, first as ".." of the directory below it
// when that is held and turns out to be the very directory (same device
// and inode) the chain entered, else by its names from the nearest held
// ancestor, else by its path. So a chain deeper than the bound still works
// and costs a step per level in the common ways through it (down, and
// back up one level at a time), never a failure that the descriptor limit
// alone would cause. A descriptor refused for want of descriptors (EMFILE,
// ENFILE) makes the chain give up held ones and try again.
//
// Names are followed where they are symbolic links, as open(2) follows
// them; only directories are opened (O_DIRECTORY), so no device or pipe is
// ever opened here. Nothing is logged; failures come back as -1 with errno.
// One chain is owned by one thread; chains on different threads share
// nothing.
#ifndef FILES_DIR_CHAIN_H_
#define FILES_DIR_CHAIN_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "files/path.h"

namespace files {

// A directory's identity on disk.
struct DirId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DirId& other) const {
    return device == other.device && inode == other.inode;
  }
};

class DirChain {
 public:
  // `max_held` 0 picks a bound from the process's descriptor limit (a
  // quarter of it, between 8 and 256).
  explicit DirChain(size_t max_held = 0);
  DirChain(const DirChain&) = delete;
  DirChain& operator=(const DirChain&) = delete;
  ~DirChain();

  // Makes the directory `root` (opened by its path) the whole chain and
  // returns its descriptor. On failure returns -1 with errno and the chain
  // is empty. `known`, when given, is the identity the root must have: any
  // other directory opened by that path (swapped in meanwhile) is refused
  // with ESTALE, as Enter refuses one.
  int Reset(const FsPath& root, const DirId* known = nullptr);

  bool is_empty() const { return entries_.empty(); }
  // Directories below the root. REQUIRES: !is_empty().
  size_t depth() const { return entries_.size() - 1; }
  // The identity of the directory at `depth` (0: the root), as fstat of
  // its descriptor showed when it was entered.
  const DirId& id(size_t depth) const { return entries_[depth].id; }
  // Whether only the running user or root could change the entries of the
  // directory at `depth` (files::OnlyTrustedChangeEntries), by its status
  // when it was last opened.
  bool only_trusted_change(size_t depth) const { return entries_[depth].only_trusted_change; }
  size_t max_held() const { return max_held_; }

  // Keeps the root and the first `depth` directories below it, closing the
  // rest, and returns the descriptor of the deepest kept one, opening it
  // again if it was given up. Returns -1 with errno when it cannot be had;
  // the chain is then cut to `depth` all the same. REQUIRES: depth <=
  // this->depth().
  int CutTo(size_t depth);

  // Opens the directory `name` in the deepest directory and makes it the
  // deepest. Returns its descriptor, or -1 with errno (the chain is left as
  // it was). `known`, when given, is the identity the caller's decision was
  // made on (its listing's status): a directory opened with any other
  // identity is closed again and refused with ESTALE. REQUIRES:
  // !is_empty(); `name` is one component.
  int Enter(std::string_view name, const DirId* known = nullptr);

  // Gives the identity that the directory at `depth` below the root must
  // have; see Reach.
  using IdAtDepth = DirId (*)(const void* context, size_t depth);

  // Makes the chain the root followed by the components of `relative_dir`
  // ("a/b/c"; empty for the root itself), keeping the directories it shares
  // with the chain as it is. Returns the descriptor of the deepest, or -1
  // with errno. REQUIRES: !is_empty().
  // With `ids`, every directory that Reach opens is checked against
  // ids(ids_context, its depth), as Enter checks `known`.
  int Reach(std::string_view relative_dir, IdAtDepth ids = nullptr,
            const void* ids_context = nullptr);

  // The descriptor of the deepest directory, opened again if it was given
  // up; -1 with errno on failure.
  int Deepest() { return CutTo(depth()); }

  // Closes the shallowest held descriptor other than the root's and the
  // deepest's, for a caller that was refused a descriptor for want of
  // them (EMFILE, ENFILE) and may try again; false when there is none to
  // give up. The deepest's descriptor, as Deepest() handed it out, stays
  // valid.
  bool GiveUpHeld();

  // Closes the descriptor of the directory at `depth` (1 to depth()) as
  // the bound would, whatever the order the bound would take: tests make
  // the holes that only failed reopens leave.
  void GiveUpForTesting(size_t depth);

 private:
  struct Entry {
    std::string name;  // The root's path text for the root.
    int fd = -1;       // -1 while given up.
    DirId id;
    bool only_trusted_change = false;
    // Where this entry's name ends in names_ (0 for the root).
    size_t names_end = 0;
  };

  // openat(dir_fd, name) of a directory, giving up held descriptors while
  // the process has none to spare; `keep` (the entry whose descriptor
  // `dir_fd` is, when it is one) is not given up.
  int OpenDir(int dir_fd, const char* name, size_t keep);
  // Closes the shallowest held descriptor below the root, other than the
  // one at `keep`; false when none is held.
  bool GiveUpOne(size_t keep);
  // Opens entry `index` again; its fd, or -1 with errno.
  int Reopen(size_t index);
  // Closes held descriptors from the shallowest while more than the bound
  // are held, never the one at `keep`.
  void KeepBound(size_t keep);
  // Counts the descriptor just opened for entry `index`.
  void Held(size_t index);

  const size_t max_held_;
  size_t held_ = 0;
  // No entry in [1, first_held_) holds a descriptor.
  size_t first_held_ = 1;
  std::vector<Entry> entries_;
  // The names below the root joined by "/", so that Reach finds what it
  // shares with the chain in one comparison, not one per level.
  std::string names_;
};

}  // namespace files

#endif  // FILES_DIR_CHAIN_H_
