// A scratch directory on tmpfs in which a tree, given as a list of entries,
// is made in the list's order or in the reverse order. tmpfs lists a
// directory newest entry first, so the two give the same tree listed in
// opposite orders: what a walk decides must not change between them. The
// tree can be removed and made again at the same path, so that the paths
// the tool shows are the same for both. Beside the tree, a directory the
// user "nobody" may write in and a copy of a binary that it may run.
// Test-only code.
#ifndef TESTS_TMPFS_TREE_H_
#define TESTS_TMPFS_TREE_H_

#include <string>
#include <string_view>
#include <vector>

namespace tmpfs_tree {

struct Entry {
  enum Kind {
    kFile,        // a regular file holding `data`
    kDir,         // an (empty) directory
    kLink,        // a symbolic link to `data`
    kFifo,        // a named pipe
    kLockedFile,  // a file holding `data`, without any permission
    kLockedDir,   // a directory without any permission (made last, so that
                  // entries below it can be listed before)
  } kind;
  std::string path;  // relative to the tree
  std::string data;
};

enum class Order { kAsListed, kReversed };

// The names of each directory of a tree in the order the file system
// lists them, directories visited by name (links not followed; a directory
// that cannot be listed has no names).
struct Listing {
  std::string dir;  // relative; "." for the tree itself
  std::vector<std::string> names;
};

class TmpfsTree {
 public:
  // Makes base/ under /dev/shm, open to every user for reading and
  // searching, with base/out/ handed to "nobody" when this runs as root.
  // path() is empty when that failed or /dev/shm is not tmpfs.
  TmpfsTree();
  TmpfsTree(const TmpfsTree&) = delete;
  TmpfsTree& operator=(const TmpfsTree&) = delete;
  ~TmpfsTree();

  // The tree's absolute path: base/tree.
  const std::string& path() const { return tree_; }
  // A directory beside the tree that the tool, as whichever user it runs,
  // may write its manifests in.
  const std::string& out() const { return out_; }

  // Removes what the tree holds and makes `entries` in `order`, parents
  // first as needed, then takes the permissions from the locked ones.
  // False on any failure.
  bool Make(const std::vector<Entry>& entries, Order order) const;
  // Every directory's listing, the tree first, subdirectories in name
  // order.
  std::vector<Listing> Listings() const;
  // Copies `binary` into base/bin/ (mode 0755) and returns the copy's path;
  // empty on failure.
  std::string CopyBinary(const std::string& binary) const;

 private:
  std::string base_;
  std::string tree_;
  std::string out_;
};

}  // namespace tmpfs_tree

#endif  // TESTS_TMPFS_TREE_H_
