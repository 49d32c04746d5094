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

constexpr size_t kListingBufferBytes = 32768;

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

// Fills in what the order and the walk need of an entry whose listed type
// is `listed` (0 when the listing did not say).
void Examine(int dir_fd, mode_t listed, bool sizes, ListedEntry* entry) {
  struct stat status;
  const char* name = entry->name.c_str();
  if (listed == 0) {
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    listed = status.st_mode & S_IFMT;
    if (S_ISREG(status.st_mode)) entry->size = static_cast<uint64_t>(status.st_size);
  }
  entry->is_link = listed == S_IFLNK;
  if (listed != S_IFDIR && listed != S_IFLNK) {
    entry->type = listed;
    if (sizes && listed == S_IFREG && entry->size == 0 && fstatat(dir_fd, name, &status, 0) == 0) {
      entry->size = static_cast<uint64_t>(status.st_size);
    }
    return;
  }
  if (fstatat(dir_fd, name, &status, 0) != 0) {
    entry->type = 0;  // A dangling link: it reads as a file that cannot be read.
    return;
  }
  entry->type = status.st_mode & S_IFMT;
  entry->is_dir = S_ISDIR(status.st_mode);
  if (S_ISREG(status.st_mode)) entry->size = static_cast<uint64_t>(status.st_size);
  if (entry->is_dir) entry->id = files::DirId{status.st_dev, status.st_ino};
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool SortsBefore(const ListedEntry& a, const ListedEntry& b) {
  const size_t common = std::min(a.name.size(), b.name.size());
  const int order = memcmp(a.name.data(), b.name.data(), common);
  if (order != 0) return order < 0;
  if (a.name.size() == b.name.size()) return false;
  // One name is a prefix of the other: the shorter one goes on with "/"
  // when it is a directory, and ends otherwise.
  if (a.name.size() < b.name.size()) {
    const unsigned char next = static_cast<unsigned char>(b.name[common]);
    return !a.is_dir || '/' < next;
  }
  const unsigned char next = static_cast<unsigned char>(a.name[common]);
  return b.is_dir && next < '/';
}

bool ListSorted(int dir_fd, bool sizes, const ExcludeRules* excludes, std::string_view dir_path,
                std::vector<char>* buffer, std::vector<ListedEntry>* entries) {
  if (excludes != nullptr && excludes->is_empty()) excludes = nullptr;
  entries->clear();
  if (buffer->size() < kListingBufferBytes) buffer->resize(kListingBufferBytes);
  std::vector<mode_t> listed_types;
  bool complete = true;
  for (;;) {
    const ssize_t got = getdents64(dir_fd, buffer->data(), buffer->size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      complete = false;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer->data() + at);
      at += record->d_reclen;
      if (IsDotOrDotDot(record->d_name)) continue;
      if (excludes != nullptr && excludes->ExcludesEntry(dir_path, record->d_name)) continue;
      entries->emplace_back();
      entries->back().name = record->d_name;
      listed_types.push_back(TypeOfRecord(record->d_type));
    }
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const mode_t listed = listed_types[i];
    ListedEntry& entry = (*entries)[i];
    if ((listed == S_IFREG && !sizes) || listed == S_IFIFO || listed == S_IFSOCK ||
        listed == S_IFCHR || listed == S_IFBLK) {
      entry.type = listed;
    } else {
      Examine(dir_fd, listed, sizes, &entry);
    }
  }
  SortListing(entries);
  return complete;
}

void SortListing(std::vector<ListedEntry>* entries) {
  std::sort(entries->begin(), entries->end(), SortsBefore);
  entries->erase(
      std::unique(entries->begin(), entries->end(),
                  [](const ListedEntry& a, const ListedEntry& b) { return a.name == b.name; }),
      entries->end());
}

}  // namespace walk
