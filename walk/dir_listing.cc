// The records are read with getdents64 straight into a buffer of our own:
// a directory stream would want a duplicate of the descriptor, with three
// more calls to set it up and one to close it.
#include "walk/dir_listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "walk/exclude.h"

namespace walk {
namespace {

// The least that ListSorted grows the caller's buffer to; a larger buffer is kept and filled in
// full.
constexpr size_t kListingBufferBytes = 32768;

// Gives the type in the form of `st_mode & S_IFMT`, so both sources can be compared alike.
// DT_UNKNOWN ends in the default, and its 0 makes Examine ask for the status.
mode_t TypeOfRecord(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

// What the order and the walk need of an entry.
struct Examined {
  // These defaults are what an entry keeps when its status cannot be read: still listed, but of
  // unknown type and no directory.
  mode_t type = 0;
  bool is_dir = false;
  bool is_link = false;
  files::DirId id;
  uint64_t size = 0;
};

// Fills in what the order and the walk need of the entry `name` whose
// listed type is `listed` (0 when the listing did not say).
void Examine(int dir_fd, const char* name, mode_t listed, bool sizes, Examined* entry) {
  struct stat status;
  if (listed == 0) {
    // Not following links here lets an unlisted symbolic link show itself as one, so that it is
    // still followed below.
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    listed = status.st_mode & S_IFMT;
    if (S_ISREG(status.st_mode)) entry->size = static_cast<uint64_t>(status.st_size);
  }
  // Must be taken before the link is followed, since `type` then becomes the target's.
  entry->is_link = listed == S_IFLNK;
  if (listed != S_IFDIR && listed != S_IFLNK) {
    entry->type = listed;
    // A size of 0 means "not read yet" here, so a file whose type was unknown is not asked twice
    // unless it is empty.
    if (sizes && listed == S_IFREG && entry->size == 0 && fstatat(dir_fd, name, &status, 0) == 0) {
      entry->size = static_cast<uint64_t>(status.st_size);
    }
    return;
  }
  // Directories and links arrive here. Following gives a link its target's type, and the target's
  // size if that is a regular file, even without `sizes`.
  if (fstatat(dir_fd, name, &status, 0) != 0) {
    entry->type = 0;  // A dangling link: it reads as a file that cannot be read.
    return;
  }
  entry->type = status.st_mode & S_IFMT;
  entry->is_dir = S_ISDIR(status.st_mode);
  if (S_ISREG(status.st_mode)) entry->size = static_cast<uint64_t>(status.st_size);
  // For a link this is the target's identity, the same one that the directory shows under its own
  // name.
  if (entry->is_dir) entry->id = files::DirId{status.st_dev, status.st_ino};
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool NameSortsBefore(std::string_view a, bool a_is_dir, std::string_view b, bool b_is_dir) {
  const size_t common = std::min(a.size(), b.size());
  // memcmp compares unsigned bytes, so "\xff" sorts after all ASCII names.
  const int order = memcmp(a.data(), b.data(), common);
  if (order != 0) return order < 0;
  if (a.size() == b.size()) return false;
  // One name is a prefix of the other: the shorter one goes on with "/"
  // when it is a directory, and ends otherwise.
  if (a.size() < b.size()) {
    const unsigned char next = static_cast<unsigned char>(b[common]);
    // With the directory "a" against "a-b", '-' (0x2d) is below '/' (0x2f), so "a-b" goes first;
    // against "a0", '0' (0x30) is above it and "a" goes first. A file "a" precedes both.
    return !a_is_dir || '/' < next;
  }
  const unsigned char next = static_cast<unsigned char>(a[common]);
  // The mirrored case: "a.b" precedes "a" only if "a" is a directory, as '.' (0x2e) is below '/'.
  return b_is_dir && next < '/';
}

bool SortsBefore(const ListedEntry& a, const ListedEntry& b) {
  return NameSortsBefore(a.name, a.is_dir, b.name, b.is_dir);
}

// The check comes first because `extra` of any other entry refers to sizes_, not ids_.
files::DirId DirListing::id(size_t i) const {
  return is_dir(i) ? ids_[entries_[i].extra] : files::DirId();
}

uint64_t DirListing::file_size(size_t i) const {
  const Entry& entry = entries_[i];
  // The first size stored has `extra` 1 and is read from sizes_[0]; 0 is left to mean that none
  // was stored.
  return (entry.flags & kIsDir) == 0 && entry.extra != 0 ? sizes_[entry.extra - 1] : 0;
}

ListedEntry DirListing::entry(size_t i) const {
  ListedEntry out;
  out.name = name(i);
  out.is_dir = is_dir(i);
  out.is_link = is_link(i);
  out.type = type(i);
  out.id = id(i);
  out.size = file_size(i);
  return out;
}

// The four vectors are emptied together, since entries hold offsets and indexes into the other
// three.
void DirListing::clear() {
  names_.clear();
  entries_.clear();
  ids_.clear();
  sizes_.clear();
}

bool DirListing::Append(const ListedEntry& entry) {
  // The length is stored in 16 bits, so a longer name is turned away before anything changes.
  if (entry.name.size() > UINT16_MAX) return false;
  Add(entry.name);
  Entry& added = entries_.back();
  // S_IFREG, 0x8000, is stored as 8 and S_IFDIR, 0x4000, as 4; type() shifts them back.
  added.type = static_cast<uint8_t>((entry.type & S_IFMT) >> kTypeShift);
  added.flags = static_cast<uint8_t>((entry.is_dir ? kIsDir : 0) | (entry.is_link ? kIsLink : 0));
  if (entry.is_dir) {
    added.extra = static_cast<uint32_t>(ids_.size());
    ids_.push_back(entry.id);
  } else if (entry.size != 0) {
    sizes_.push_back(entry.size);
    // Taken after the push, unlike the index into ids_, which makes it one more than the position.
    added.extra = static_cast<uint32_t>(sizes_.size());
  }
  return true;
}

void DirListing::Add(std::string_view name) {
  Entry entry;
  // An offset rather than a pointer, because names_ may move as it grows.
  entry.name_at = names_.size();
  entry.name_length = static_cast<uint16_t>(name.size());
  names_.insert(names_.end(), name.begin(), name.end());
  names_.push_back('\0');
  entries_.push_back(entry);
}

// Only the 16-byte entries move; names, identities and sizes stay in place, so the offsets and
// indexes remain right.
void DirListing::Sort() {
  const auto before = [this](const Entry& a, const Entry& b) {
    return NameSortsBefore(std::string_view(names_.data() + a.name_at, a.name_length),
                           (a.flags & kIsDir) != 0,
                           std::string_view(names_.data() + b.name_at, b.name_length),
                           (b.flags & kIsDir) != 0);
  };
  std::sort(entries_.begin(), entries_.end(), before);
  const auto same_name = [this](const Entry& a, const Entry& b) {
    return std::string_view(names_.data() + a.name_at, a.name_length) ==
           std::string_view(names_.data() + b.name_at, b.name_length);
  };
  // std::unique compares neighbours only, hence the sort before it. The bytes of a dropped name
  // stay in names_ until clear().
  entries_.erase(std::unique(entries_.begin(), entries_.end(), same_name), entries_.end());
}

// Works in two passes: all records are read first, then the entries that need it are examined.
// Reading starts at the descriptor's current position and moves it, so a descriptor already read
// to its end lists nothing more. The caller keeps ownership of `dir_fd`.
bool ListSorted(int dir_fd, bool sizes, const ExcludeRules* excludes, std::string_view dir_path,
                std::vector<char>* buffer, DirListing* listing) {
  if (excludes != nullptr && excludes->is_empty()) excludes = nullptr;
  listing->clear();
  // The size matters, not the capacity, as it is what getdents64 is told it may fill.
  if (buffer->size() < kListingBufferBytes) buffer->resize(kListingBufferBytes);
  bool complete = true;
  for (;;) {
    const ssize_t got = getdents64(dir_fd, buffer->data(), buffer->size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // What was read so far is still examined and sorted; only the return value tells of the
      // error.
      complete = false;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer->data() + at);
      // Records vary in length. Stepping on before the `continue`s below keeps a skipped record
      // from being read again forever.
      at += record->d_reclen;
      if (IsDotOrDotDot(record->d_name)) continue;
      if (excludes != nullptr && excludes->ExcludesEntry(dir_path, record->d_name)) continue;
      listing->Add(record->d_name);
      // The listed type waits in the entry's own field until it is examined.
      listing->entries_.back().type = static_cast<uint8_t>(TypeOfRecord(record->d_type) >>
                                                           DirListing::kTypeShift);
    }
  }
  for (size_t i = 0; i < listing->entries_.size(); ++i) {
    // The reference stays valid through the loop body, which grows ids_ and sizes_ but not
    // entries_.
    DirListing::Entry& entry = listing->entries_[i];
    const mode_t listed = static_cast<mode_t>(entry.type) << DirListing::kTypeShift;
    // Directories, links and unknown types go on to Examine, as do regular files when `sizes` is
    // set.
    if ((listed == S_IFREG && !sizes) || listed == S_IFIFO || listed == S_IFSOCK ||
        listed == S_IFCHR || listed == S_IFBLK) {
      continue;  // The type as listed is all there is to know.
    }
    Examined examined;
    Examine(dir_fd, listing->c_name(i), listed, sizes, &examined);
    // Replaces the listed type: a link to a directory now holds S_IFDIR, a dangling one 0.
    entry.type = static_cast<uint8_t>(examined.type >> DirListing::kTypeShift);
    entry.flags = static_cast<uint8_t>((examined.is_dir ? DirListing::kIsDir : 0) |
                                       (examined.is_link ? DirListing::kIsLink : 0));
    if (examined.is_dir) {
      entry.extra = static_cast<uint32_t>(listing->ids_.size());
      listing->ids_.push_back(examined.id);
    } else if (examined.size != 0) {
      listing->sizes_.push_back(examined.size);
      entry.extra = static_cast<uint32_t>(listing->sizes_.size());
    }
  }
  // Sorting has to wait for the examination, because a link to a directory is ordered as if its
  // name ended in "/", which the listed type alone does not tell.
  listing->Sort();
  return complete;
}

bool ListSorted(int dir_fd, bool sizes, const ExcludeRules* excludes, std::string_view dir_path,
                std::vector<char>* buffer, std::vector<ListedEntry>* entries) {
  DirListing listing;
  const bool complete = ListSorted(dir_fd, sizes, excludes, dir_path, buffer, &listing);
  // Earlier contents are replaced even when the listing broke off.
  entries->clear();
  entries->reserve(listing.size());
  for (size_t i = 0; i < listing.size(); ++i) entries->push_back(listing.entry(i));
  return complete;
}

// Does for ListedEntry values what DirListing::Sort does for the compact form, with the same order
// and the same test for equal names.
void SortListing(std::vector<ListedEntry>* entries) {
  std::sort(entries->begin(), entries->end(), SortsBefore);
  entries->erase(
      std::unique(entries->begin(), entries->end(),
                  [](const ListedEntry& a, const ListedEntry& b) { return a.name == b.name; }),
      entries->end());
}

}  // namespace walk
