// The tree is removed with nftw, depth first and without following links,
// after the permissions taken by Make are given back, so that a run that
// is not root can remove what it locked.
#include "tests/tmpfs_tree.h"

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "files/child_process_test_util.h"
#include "files/scoped_temp_dir.h"

namespace tmpfs_tree {
namespace {

// remove() unlinks a file and calls rmdir on a directory, which succeeds only once the directory
// is empty; FTW_DEPTH supplies that order by passing a directory after its contents.
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;  // go on whatever failed
}

void RemoveTree(const std::string& path) {
  // 32 bounds the descriptors nftw keeps open at once, not the depth it can reach. FTW_PHYS makes
  // it hand over a link itself, so a link's target outside the tree stays.
  nftw(path.c_str(), RemoveOne, 32, FTW_DEPTH | FTW_PHYS);
}

// Gives the directories below `path` (not through links) their permissions
// back, so that nftw can enter them.
void Unlock(const std::string& path) {
  // Uses lstat so that a link to a directory is not followed and its target's mode stays as it is.
  // Files are skipped because removing one needs permissions on its directory, not on the file.
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  // Must come before the listing: without root, a directory of mode 0 can be neither read nor
  // searched.
  chmod(path.c_str(), 0755);
  for (const std::string& name : files::ListNames(path)) Unlock(path + "/" + name);
}

bool MakeParents(const std::string& tree, const std::string& relative) {
  // For "a/b/c" this makes tree/a, then tree/a/b; the last component is left to the caller. EEXIST
  // is accepted because entries share parents.
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string dir = tree + "/" + relative.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool MakeOne(const std::string& tree, const Entry& entry) {
  const std::string path = tree + "/" + entry.path;
  if (!MakeParents(tree, entry.path)) return false;
  switch (entry.kind) {
    case Entry::kFile:
    // Locked kinds are made with ordinary permissions here, so that entries below them can still
    // be made; Make locks them at the end.
    case Entry::kLockedFile:
      return files::WriteTestFile(path, entry.data);
    case Entry::kDir:
    case Entry::kLockedDir:
      // The directory may already exist as the parent of an earlier entry, as when "d/f" is made
      // before "d" in reversed order.
      return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
    case Entry::kLink:
      return symlink(entry.data.c_str(), path.c_str()) == 0;
    case Entry::kFifo:
      return mkfifo(path.c_str(), 0644) == 0;
  }
  return false;
}

// The names of `path` in the order readdir gives them.
std::vector<std::string> NamesAsListed(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  return names;
}

void AddListings(const std::string& tree, const std::string& relative,
                 std::vector<Listing>* listings) {
  const std::string path = relative == "." ? tree : tree + "/" + relative;
  listings->push_back({relative, NamesAsListed(path)});
  // A copy, not a reference: sorting must leave the recorded order alone, and the recursion's
  // push_back may move the listings in memory.
  std::vector<std::string> names = listings->back().names;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat status;
    const std::string child = relative == "." ? name : relative + "/" + name;
    if (lstat((tree + "/" + child).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      AddListings(tree, child, listings);
    }
  }
}

}  // namespace

TmpfsTree::TmpfsTree() {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) return;
  char pattern[] = "/dev/shm/walk_test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  const std::string base = pattern;
  const std::string tree = base + "/tree";
  const std::string out = base + "/out";
  // mkdtemp creates the directory with mode 0700, so without this chmod another user could not
  // reach anything below it.
  bool ready = chmod(base.c_str(), 0755) == 0 && mkdir(tree.c_str(), 0755) == 0 &&
               mkdir(out.c_str(), 0755) == 0 && mkdir((base + "/bin").c_str(), 0755) == 0;
  uid_t uid;
  gid_t gid;
  if (ready && geteuid() == 0 && files::LookUpNobody(&uid, &gid)) {
    ready = chown(out.c_str(), uid, gid) == 0;
  }
  if (!ready) {
    // base_ is still empty here, so the destructor would not remove this directory.
    RemoveTree(base);
    return;
  }
  base_ = base;
  tree_ = tree;
  out_ = out;
}

TmpfsTree::~TmpfsTree() {
  if (base_.empty()) return;
  // Only the tree can hold locked directories, since Make takes permissions nowhere else.
  Unlock(tree_);
  RemoveTree(base_);
}

bool TmpfsTree::Make(const std::vector<Entry>& entries, Order order) const {
  // An earlier Make may have left locked directories, which would stop the removal; anything left
  // over makes the mkdir below fail.
  Unlock(tree_);
  RemoveTree(tree_);
  if (mkdir(tree_.c_str(), 0755) != 0) return false;
  std::vector<const Entry*> made;
  for (const Entry& entry : entries) made.push_back(&entry);
  if (order == Order::kReversed) std::reverse(made.begin(), made.end());
  for (const Entry* entry : made) {
    if (!MakeOne(tree_, *entry)) return false;
  }
  // Deepest first, so that a locked directory inside a locked one is
  // still reached.
  std::vector<std::string> locked;
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::kLockedFile || entry.kind == Entry::kLockedDir) {
      locked.push_back(tree_ + "/" + entry.path);
    }
  }
  // Sorting through reverse iterators gives descending order. A path sorts after its own prefix,
  // so "a/b" comes before "a" and is locked while "a" can still be searched.
  std::sort(locked.rbegin(), locked.rend());
  for (const std::string& path : locked) {
    if (chmod(path.c_str(), 0) != 0) return false;
  }
  return true;
}

std::vector<Listing> TmpfsTree::Listings() const {
  std::vector<Listing> listings;
  AddListings(tree_, ".", &listings);
  return listings;
}

std::string TmpfsTree::CopyBinary(const std::string& binary) const {
  std::string contents;
  if (!files::ReadTestFile(binary, &contents)) return "";
  // "/x/tool" gives "tool"; without a slash, npos + 1 wraps to 0 and the whole name is kept.
  const std::string copy = base_ + "/bin/" + binary.substr(binary.rfind('/') + 1);
  if (!files::WriteTestFile(copy, contents) || chmod(copy.c_str(), 0755) != 0) return "";
  return copy;
}

}  // namespace tmpfs_tree
