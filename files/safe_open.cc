// The reopen goes through the reading thread's own entry for the reference
// in /proc/thread-self/fd, which opens the very file the reference holds.
// The directory of those entries is opened once per thread and kept, as a
// bare reference, so that a reopen looks up one name instead of four (with
// many threads, the lookup of /proc/thread-self itself is what they queue
// on); it is closed when its thread ends, and forgotten in a forked child,
// where the inherited copy names the parent's thread. Where /proc is
// missing, the first thread to find out says so for the process.
#include "files/safe_open.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>

#include "files/open_retrying.h"
#include "files/pseudo_fs.h"
#include "files/scoped_fd.h"

namespace files {
namespace {

constexpr const char* kDescriptorDir = "/proc/thread-self/fd";

// Where the descriptor directories are; only tests change it.
std::atomic<const char*> descriptor_dir_path{kDescriptorDir};
// Set once an open of the descriptor directory found no /proc.
std::atomic<bool> descriptor_dirs_missing{false};
// What tests run between the reference and the reopen.
std::atomic<void (*)()> before_reopen{nullptr};

// The calling thread's descriptor directory, held while the thread lives.
// Trivially destructible, so that no thread has to register a destructor
// for it: glibc allocates for each such registration and aborts the
// process when that fails, as it may under a memory limit with many
// threads. The descriptor is closed at thread exit by a key's destructor
// instead, whose registration allocates nothing.
class OwnDescriptorDir {
 public:
  constexpr OwnDescriptorDir() = default;

  // Its descriptor, opened at the first call; -1 with errno ENOENT where
  // there is no /proc or it cannot be held for the thread, or with the
  // errno of a failed open.
  int Get();
  void Forget();

 private:
  int fd_ = -1;
};

constinit thread_local OwnDescriptorDir own_descriptor_dir;
constinit thread_local OpenPathsForTesting paths_taken;

pthread_key_t closing_key;
bool closing_key_made = false;

// The key holds the descriptor plus one (never null while it is held), so
// that its destructor runs for every thread that holds one.
void CloseAtThreadExit(void*) { own_descriptor_dir.Forget(); }

void ForgetInForkedChild() { own_descriptor_dir.Forget(); }

void OwnDescriptorDir::Forget() {
  if (fd_ < 0) return;
  CloseKeepingErrno(fd_);
  fd_ = -1;
  if (closing_key_made) pthread_setspecific(closing_key, nullptr);
}

int OwnDescriptorDir::Get() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    pthread_atfork(nullptr, nullptr, &ForgetInForkedChild);
    closing_key_made = pthread_key_create(&closing_key, &CloseAtThreadExit) == 0;
  });
  if (fd_ >= 0) return fd_;
  if (descriptor_dirs_missing.load(std::memory_order_relaxed)) {
    errno = ENOENT;
    return -1;
  }
  ++paths_taken.descriptor_dir_opens;
  fd_ = OpenRetrying(descriptor_dir_path.load(std::memory_order_relaxed),
                     O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  // Only a missing /proc is for good; a want of descriptors may pass.
  if (fd_ < 0 && errno == ENOENT) descriptor_dirs_missing.store(true, std::memory_order_relaxed);
  if (fd_ < 0) return -1;
  if (!closing_key_made ||
      pthread_setspecific(closing_key, reinterpret_cast<void*>(static_cast<intptr_t>(fd_) + 1)) !=
          0) {
    // It could not be closed at thread exit: not held, and this open goes
    // the way it goes without /proc, by name with its identity checked.
    CloseKeepingErrno(fd_);
    fd_ = -1;
    errno = ENOENT;
    return -1;
  }
  return fd_;
}

// Opens for reading the file that the bare reference `reference` holds,
// through its entry in /proc; -1 with errno ENOENT where there is no /proc.
int ReopenReference(int reference) {
  const int dir = own_descriptor_dir.Get();
  if (dir < 0) return -1;
  char name[24];
  *std::to_chars(name, name + sizeof name - 1, reference).ptr = '\0';
  const int fd = OpenAtRetrying(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) ++paths_taken.reopened_by_reference;
  return fd;
}

// Opens `name` again for reading, insisting on the file `status` shows
// (ESTALE otherwise). Non-blocking, in case a pipe was swapped in.
int ReopenByName(int dir_fd, const char* name, const struct stat& status) {
  const int fd = OpenAtRetrying(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat again;
  if (fstat(fd, &again) != 0 || again.st_dev != status.st_dev || again.st_ino != status.st_ino) {
    CloseKeepingErrno(fd);
    errno = ESTALE;
    return -1;
  }
  ++paths_taken.reopened_by_name;
  return fd;
}

// Why the file open at `fd`, of `status`, is not to be read: EISDIR,
// ENXIO (a pipe, a socket, a device) or ENODEV (a pseudo file system that
// `pseudo` refuses); 0 when it may be read.
int RefusalOf(int fd, const struct stat& status, PseudoFiles pseudo, dev_t dir_device) {
  if (!S_ISREG(status.st_mode)) return S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
  if (pseudo == PseudoFiles::kRefused &&
      (dir_device == kUnknownDevice || status.st_dev != dir_device) &&
      IsOnKernelPseudoFileSystem(fd)) {
    return ENODEV;
  }
  return 0;
}

// Opens `name` for reading straight away, in a directory where only the
// trusted could have swapped it; see OpenForReading. -1 with errno ELOOP
// for a link, EWOULDBLOCK for a file under a lease: the caller goes the
// way of the reference then.
int OpenAtOnce(int dir_fd, const char* name, PseudoFiles pseudo, dev_t dir_device,
               struct stat* status) {
  // Non-blocking so that a pipe put there does not stop the run; a file
  // under a lease says so instead of waiting for its holder.
  const int fd =
      OpenAtRetrying(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  int error = fstat(fd, status) != 0 ? errno : RefusalOf(fd, *status, pseudo, dir_device);
  // O_NONBLOCK off: reads are then exactly as the other way makes them.
  if (error == 0 && fcntl(fd, F_SETFL, 0) != 0) error = errno;
  if (error != 0) {
    CloseKeepingErrno(fd);
    errno = error;
    return -1;
  }
  ++paths_taken.opened_at_once;
  return fd;
}

}  // namespace

bool OnlyTrustedChangeEntries(const struct stat& dir_status) {
  static const uid_t running = geteuid();
  return (dir_status.st_uid == running || dir_status.st_uid == 0) &&
         (dir_status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool MayOpenWalkedEntry(mode_t walked_mode) {
  return (walked_mode & S_IFMT) == 0 || S_ISREG(walked_mode);
}

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), status_(other.status_) {
  other.fd_ = -1;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    status_ = other.status_;
    other.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() { Close(); }

void OpenFile::Close() {
  if (fd_ < 0) return;
  CloseKeepingErrno(fd_);
  fd_ = -1;
}

bool OpenForReading(int dir_fd, const char* name, PseudoFiles pseudo, dev_t dir_device,
                    OpenFile* out, EntrySwaps swaps) {
  out->Close();
  if (swaps == EntrySwaps::kOnlyByTrusted) {
    const int fd = OpenAtOnce(dir_fd, name, pseudo, dir_device, &out->status_);
    if (fd >= 0) {
      out->fd_ = fd;
      return true;
    }
    if (errno != ELOOP && errno != EWOULDBLOCK) return false;
  }
  const ScopedFd reference(OpenAtRetrying(dir_fd, name, O_PATH | O_CLOEXEC));
  if (reference.get() < 0) return false;
  struct stat status;
  if (fstat(reference.get(), &status) != 0) return false;
  const int refusal = RefusalOf(reference.get(), status, pseudo, dir_device);
  if (refusal != 0) {
    errno = refusal;
    return false;
  }
  // The reference's own entry in /proc opens the very file it holds, which
  // is known to be a regular file: nothing swapped in can be opened.
  // thread-self, not self: a thread with a descriptor table of its own
  // (unshare) finds its descriptors there only.
  if (void (*const hook)() = before_reopen.load(std::memory_order_relaxed)) hook();
  int fd = ReopenReference(reference.get());
  if (fd < 0 && errno == ENOENT) fd = ReopenByName(dir_fd, name, status);
  if (fd < 0) return false;
  out->fd_ = fd;
  out->status_ = status;
  return true;
}

OpenPathsForTesting OpenPathsTakenForTesting() { return paths_taken; }

void UseDescriptorDirForTesting(const char* path) {
  descriptor_dir_path.store(path != nullptr ? path : kDescriptorDir, std::memory_order_relaxed);
  descriptor_dirs_missing.store(false, std::memory_order_relaxed);
  own_descriptor_dir.Forget();
}

void RunBeforeReopenForTesting(void (*hook)()) {
  before_reopen.store(hook, std::memory_order_relaxed);
}

}  // namespace files
