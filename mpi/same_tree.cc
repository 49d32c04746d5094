/*
 * Compares what the ranks see in their working directories and gives them all one verdict. Each
 * rank reduces its directory to a RootView of fixed size; rank 0 gathers the views and stops at
 * the first that holds an error or differs from its own, and a broadcast carries the result back.
 * A rank that failed still sends its view, with the error in it, because the gather and the
 * broadcast need every rank.
 */
#include "mpi/same_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <mpi.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secure_hash.h"
#include "mpi/mounts_below.h"
#include "walk/dir_listing.h"

namespace payload {
namespace mpi {
namespace {

using View = RootView;

void DigestOf(const std::string& text, unsigned char* digest) {
  const std::unique_ptr<crypto::SecureHash> hash =
      crypto::SecureHash::Create(crypto::SecureHash::kSha256);
  hash->AddBytes(text.data(), text.size());
  hash->FinishInto(digest, 32);
}

View ViewOfRoot() {
  View view;
  gethostname(view.host, sizeof view.host - 1);
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    // Saved before close, which can set errno itself.
    view.error = errno;
    if (fd >= 0) close(fd);
    return view;
  }
  view.device = status.st_dev;
  view.inode = status.st_ino;
  std::string mounts;
  if (OwnMountsBelowWorkingDir(&mounts)) {
    DigestOf(mounts, view.mounts);
  } else {
    view.mounts_error = errno ? errno : EIO;
  }
  std::vector<char> buffer;
  std::vector<walk::ListedEntry> entries;
  // Cleared so that an old errno is not taken for this failure; a failure that sets none becomes
  // EIO, since an error of 0 means the root was listed.
  errno = 0;
  if (!walk::ListSorted(fd, /*sizes=*/false, nullptr, "", &buffer, &entries))
    view.error = errno ? errno : EIO;
  close(fd);
  const std::unique_ptr<crypto::SecureHash> hash =
      crypto::SecureHash::Create(crypto::SecureHash::kSha256);
  // The entries come sorted, so the order the file system keeps them in does not reach the digest.
  // Each name ends in its NUL and each type takes four bytes, so two different listings never feed
  // the hash the same bytes.
  for (const walk::ListedEntry& entry : entries) {
    hash->AddBytes(entry.name.data(), entry.name.size() + 1);  // With its NUL.
    const uint32_t type = entry.is_dir ? 1u : 0u;
    hash->AddBytes(&type, sizeof type);
  }
  hash->FinishInto(view.listing, sizeof view.listing);
  return view;
}

}  // namespace

bool SameDirectory(const RootView& theirs, const RootView& mine) {
  const std::string_view their_host(theirs.host, strnlen(theirs.host, sizeof theirs.host));
  const std::string_view my_host(mine.host, strnlen(mine.host, sizeof mine.host));
  // Inode 128 on devices 0x803 and 0x2a matches between two hosts, but not on one.
  return theirs.inode == mine.inode && memcmp(theirs.listing, mine.listing, 32) == 0 &&
         (their_host != my_host || theirs.device == mine.device);
}

bool EveryRankSeesTheTree(const std::string& shown_root, int entry_error, std::string* error) {
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  View mine = ViewOfRoot();
  // A rank that could not enter the root has viewed some other directory, so this error overrides
  // what that view says.
  if (entry_error != 0) mine.error = entry_error;
  std::vector<View> views(rank == 0 ? ranks : 0);
  MPI_Gather(&mine, sizeof mine, MPI_BYTE, views.data(), sizeof mine, MPI_BYTE, 0, MPI_COMM_WORLD);
  int same = 1;
  if (rank == 0) {
    // Rank 0 too: a root it cannot list is compared with nothing.
    for (int r = 0; r < ranks && same; ++r) {
      const View& theirs = views[r];
      std::string host(theirs.host, strnlen(theirs.host, sizeof theirs.host));
      const std::string who = "rank " + std::to_string(r) + " on host " + host;
      // Errors are looked at before the digests they leave unset: two ranks that both failed to
      // read their mounts would hold equal, all-zero digests.
      if (theirs.error != 0) {
        *error = who + " cannot enter or list " + shown_root + ": " + strerror(theirs.error);
        same = 0;
      } else if (!SameDirectory(theirs, mine)) {
        *error =
            who + " sees another directory at " + shown_root + " than rank 0 on host " + mine.host;
        same = 0;
      } else if (theirs.mounts_error != 0) {
        *error = who + " cannot read its mounts: " + strerror(theirs.mounts_error);
        same = 0;
      } else if (memcmp(theirs.mounts, mine.mounts, 32) != 0) {
        *error = who + " sees other mounts at or below " + shown_root + " than rank 0 on host " +
                 mine.host;
        same = 0;
      }
    }
  }
  MPI_Bcast(&same, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return same != 0;
}

}  // namespace mpi
}  // namespace payload
