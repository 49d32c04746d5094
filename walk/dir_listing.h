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
class DirListing;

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

// A directory's listed entries, sorted, as compactly as the walk can use
// them: the names in one arena, each followed by a NUL for the calls that
// take one, and per entry 16 bytes (where its name is, its type, whether
// it is a directory or a link, and an index into the identities of the
// directories or the sizes that were read). A very wide directory is held
// whole while it is sorted and merged, so every byte kept per entry counts
// there: a name of a few bytes costs about 25 bytes, against the 64 of a
// ListedEntry and its string.
class DirListing {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view name(size_t i) const {
    return std::string_view(names_.data() + entries_[i].name_at, entries_[i].name_length);
  }
  // The name with its NUL after it.
  const char* c_name(size_t i) const { return names_.data() + entries_[i].name_at; }
  bool is_dir(size_t i) const { return (entries_[i].flags & kIsDir) != 0; }
  bool is_link(size_t i) const { return (entries_[i].flags & kIsLink) != 0; }
  // As ListedEntry::type.
  mode_t type(size_t i) const { return static_cast<mode_t>(entries_[i].type) << kTypeShift; }
  // As ListedEntry::id: for a directory, its identity; otherwise none.
  files::DirId id(size_t i) const;
  // As ListedEntry::size: for a regular file whose status was read, its
  // size then; otherwise 0.
  uint64_t file_size(size_t i) const;
  // The entry in the form of a ListedEntry.
  ListedEntry entry(size_t i) const;

  void clear();

  // Adds `entry` after the others, as it is (no sort): for a listing made
  // elsewhere and handed over. False, nothing added, for a name longer
  // than any listing gives (65535 bytes).
  bool Append(const ListedEntry& entry);

  // Drops the entries `drop(i)` holds for, keeping the others' order.
  template <typename Drop>
  void EraseIf(Drop drop) {
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!drop(i)) entries_[kept++] = entries_[i];
    }
    entries_.resize(kept);
  }

 private:
  friend bool ListSorted(int, bool, const ExcludeRules*, std::string_view, std::vector<char>*,
                         DirListing*);
  static constexpr uint8_t kIsDir = 1;
  static constexpr uint8_t kIsLink = 2;
  // The file-type bits (S_IFMT) fit in one byte shifted down by this.
  static constexpr int kTypeShift = 12;
  struct Entry {
    uint64_t name_at = 0;
    // With kIsDir an index into ids_; otherwise 1 + an index into sizes_,
    // or 0 for no size.
    uint32_t extra = 0;
    uint16_t name_length = 0;  // getdents64 gives no longer name.
    uint8_t type = 0;
    uint8_t flags = 0;
  };
  static_assert(sizeof(Entry) == 16);
  // Appends `name` and its NUL; the entry's fields are set later.
  void Add(std::string_view name);
  // Sorts the entries and drops a name given twice.
  void Sort();

  std::vector<char> names_;
  std::vector<Entry> entries_;
  std::vector<files::DirId> ids_;
  std::vector<uint64_t> sizes_;
};

// Whether the entry named `a` comes before the one named `b` of the same
// directory in a walk's output (see above); a name `..._is_dir` goes on
// with "/".
bool NameSortsBefore(std::string_view a, bool a_is_dir, std::string_view b, bool b_is_dir);

// Whether `a` comes before `b` in a walk's output (see above).
bool SortsBefore(const ListedEntry& a, const ListedEntry& b);

// Whether the path `a` below the root comes before `b` in a walk's output.
// In a full path every directory is followed by "/" already, so this is
// the order of the names with none taken for a directory: the bytes'.
inline bool PathSortsBefore(std::string_view a, std::string_view b) {
  return NameSortsBefore(a, false, b, false);
}

// Sorts `entries` by SortsBefore and keeps one of each name: a listing
// that gives a name twice (a directory changed while it was read, a file
// system that repeats itself) must not make the walk read or report the
// entry twice.
void SortListing(std::vector<ListedEntry>* entries);

// Lists the directory open at `dir_fd` into *listing (emptied first), sorted, without "."
// and "..", a name the listing gave twice (renamed meanwhile) once.
// `buffer` holds the kernel's records between calls. With `sizes`, the
// status of every regular file is read too, for its size (a progress
// display wants the total before the files are opened). With `excludes`,
// the entries it leaves out of the directory at `dir_path` (below the
// root) are dropped as they are read, before anything is asked of them.
// Returns false when the listing broke off with an error; the entries read
// before it are there all the same.
bool ListSorted(int dir_fd, bool sizes, const ExcludeRules* excludes, std::string_view dir_path,
                std::vector<char>* buffer, DirListing* listing);

// The same listing as ListedEntry values, made from a DirListing in one
// allocation of the exact size.
bool ListSorted(int dir_fd, bool sizes, const ExcludeRules* excludes, std::string_view dir_path,
                std::vector<char>* buffer, std::vector<ListedEntry>* entries);

}  // namespace walk

#endif  // WALK_DIR_LISTING_H_
