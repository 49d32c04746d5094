// Lists one directory on its open descriptor and sorts its entries so that
// a depth-first walk yields full paths in byte order: each name is ordered
// as if a directory's name ended in "/", which is where its entries' paths
// continue. So "a b", "a-b", "a.b" come before the directory "a" and "a0"
// after it, exactly as "a b" < "a-b" < "a.b" < "a/x" < "a0" in a manifest.
// A subtree is then one contiguous run of the walk's output and can be
// walked apart from the rest and joined in order.
//
// Only what the order and the walk's decisions need is asked of the file
// system: the type the listing gives, and the status (following links) of
// directories, symbolic links and entries of unknown type. A regular file
// is not examined here; whoever opens it takes its one status then.
#ifndef WALK_DIR_LISTING_H_
#define WALK_DIR_LISTING_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/dir_chain.h"

namespace walk {

class ExcludeRules;

struct ListedEntry {
  std::string name;
  // After following links; a dangling link or an entry whose status could
  // not be read is no directory.
  bool is_dir = false;
  // The entry itself is a symbolic link.
  bool is_link = false;
  // The type bits as known (S_IFREG, S_IFIFO, ...; from the listing or the
  // status), 0 when unknown.
  mode_t type = 0;
  // For a directory: its identity as its status showed it.
  files::DirId id;
  // For a regular file whose status was read: its size then.
  uint64_t size = 0;
};

// Whether `a` comes before `b` in a walk's output (see above).
bool SortsBefore(const ListedEntry& a, const ListedEntry& b);

// Sorts `entries` by SortsBefore and keeps one of each name: a listing
// that gives a name twice (a directory changed while it was read, a file
// system that repeats itself) must not make the walk read or report the
// entry twice.
void SortListing(std::vector<ListedEntry>* entries);

// Lists the directory open at `dir_fd` into *entries (emptied first), sorted, without "."
// and "..", a name the listing gave twice (renamed meanwhile) once.
// `buffer` holds the kernel's records between calls. With `sizes`, the
// status of every regular file is read too, for its size (a progress
// display wants the total before the files are opened). With `excludes`,
// the entries it leaves out of the directory at `dir_path` (below the
// root) are dropped as they are read, before anything is asked of them.
// Returns false when the listing broke off with an error; the entries read
// before it are there all the same.
bool ListSorted(int dir_fd, bool sizes, const ExcludeRules* excludes, std::string_view dir_path,
                std::vector<char>* buffer, std::vector<ListedEntry>* entries);

}  // namespace walk

#endif  // WALK_DIR_LISTING_H_
