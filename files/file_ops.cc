// Reading: one loop, ReadFileChunks, serves every reader, so the refusals
// and the result rules live in one place. It works on a raw descriptor with
// pread(2) straight into one buffer per call, or, for a large file whose
// reader allows it, with windows of a mapping handed on in place; per file
// that is open, fstat, the reads (or per window mmap and munmap, and one
// sigaction to see that the guard is still the SIGBUS action), one more
// fstat and close. The size seen at open tells when the last byte has come,
// and the closing fstat, which also tells whether the file changed,
// confirms it in place of the read that would report the end; a file of
// size 0 (as generated files often claim) or of a changed size is read
// until read(2) reports the end. A mapping spares the copy out of the page
// cache: hashing a cached file from 4 MiB windows measured 8 to 15% faster
// on one thread than from copies in 64 KiB (4 to 10% against 1 MiB), and
// about even with eight threads each on its own file
// (bench/read_paths_bench.cc). The open carries O_CLOEXEC, so no fcntl is
// needed, and O_NONBLOCK, so that opening a named pipe without a writer
// returns at once; the type check comes after the open, on the descriptor
// itself, so that an entry swapped for a pipe or a device after the walk
// saw it is caught too. O_NONBLOCK has no effect on reads of regular files
// and is left set.
//
// A mapped file cut short faults (SIGBUS) where a consumer touches a byte
// it lost. The guard is one SIGBUS handler for the process, installed once
// and never removed, whose only state besides a page size set before it is
// per thread: the window that thread is handing on. A fault inside the
// faulting thread's own window is absorbed in place: the rest of the window
// is mapped over with zero pages, the touch resumes on them, and the reader
// fails the read once the consumer returns. There is no jump, so no frame
// is abandoned, whatever the consumer holds (locks, memory, objects with
// destructors). Any other SIGBUS, including a fault in a window another
// thread is reading, ends the process with the default action, as it would
// without the guard.
#include "files/file_ops.h"

#include "files/open_retrying.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace files {
namespace {

constexpr mode_t kDirectoryMode = 0700;
// Files of at least this size are read from a mapping, in windows of
// kMapWindowBytes; for smaller ones the calls per file weigh more than the
// copy they spare.
constexpr uint64_t kMapThresholdBytes = 1 << 20;
constexpr size_t kMapWindowBytes = 4 << 20;
// The page tables are filled in the mmap call, measured no slower than
// faulting the pages in or advising the kernel, and the consumer then meets
// no fault but one for a file cut short.
constexpr int kMapFlags = MAP_POPULATE;

// Closes a descriptor on scope exit, keeping errno as it was.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) {
      const int saved = errno;
      close(fd_);
      errno = saved;
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool IsDirectoryOnDisk(const FsPath& path) {
  struct stat status;
  return stat(path.text().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool ChangedBetween(const struct stat& before, const struct stat& after) {
  return before.st_size != after.st_size || !SameTime(before.st_mtim, after.st_mtim) ||
         !SameTime(before.st_ctim, after.st_ctim);
}

// Why ReadDescriptor stopped.
enum class ReadStop {
  kEndOfFile,     // read(2) reported the end: every byte has been handed on.
  kExpectedSize,  // The size given has been handed on; the end is not yet seen.
  kFailed,        // A read failed or the limit was passed.
};

// Reads the regular file `fd` from offset *handed_on until its end, a
// failure, more than `max_bytes` bytes in all, or, when `expected` is not
// 0, exactly `expected` bytes in all.
ReadStop ReadDescriptor(int fd, size_t max_bytes, uint64_t expected,
                        const ChunkConsumer& consume, uint64_t* handed_on) {
  // Not zero-filled: only bytes that read(2) stored are ever handed on.
  const std::unique_ptr<char[]> buffer(new char[kReadChunkBytes]);
  size_t total = static_cast<size_t>(*handed_on);
  for (;;) {
    const ssize_t count = pread(fd, buffer.get(), kReadChunkBytes, static_cast<off_t>(total));
    if (count < 0) {
      if (errno == EINTR) continue;
      return ReadStop::kFailed;
    }
    if (count == 0) return ReadStop::kEndOfFile;
    const size_t got = static_cast<size_t>(count);
    const size_t remaining = max_bytes - total;
    const size_t kept = std::min(got, remaining);
    if (kept > 0) consume(buffer.get(), kept);
    total += kept;
    *handed_on = total;
    if (remaining < got) return ReadStop::kFailed;
    if (expected != 0 && total == expected) return ReadStop::kExpectedSize;
  }
}

// The mapped window the calling thread is handing on, which tells the
// guard a fault of this thread's read from any other SIGBUS. Only its own
// thread writes it, and the guard, running on that same thread, is its only
// other reader: so lock-free atomics in relaxed order and signal fences
// suffice, and no thread can see another's window. Static TLS, so that the
// guard's access is a plain load, never an allocation.
struct MappedWindow {
  std::atomic<const char*> start;  // Null while no window is handed on.
  std::atomic<size_t> length;
  std::atomic<bool> lost_bytes;    // The guard absorbed a fault in it.
  std::atomic<uint64_t> absorbed;  // Faults absorbed on this thread, ever.
};
__attribute__((tls_model("initial-exec"))) constinit thread_local MappedWindow current_window;

// Set once, before the guard is installed, and only read after.
constinit size_t guard_page_bytes = 0;
constinit bool guard_installed = false;
constinit std::once_flag guard_once;

// The SIGBUS guard. A fault at an address inside the window that the
// faulting thread is handing on means the file lost the bytes there: the
// rest of the window, from the page that faulted, becomes zero pages and
// the touch that faulted resumes on them, with the window marked for the
// reader to fail the read. Nothing is jumped over, so whatever the
// consumer holds stays in its hands. Anything else (a fault elsewhere, in
// another thread's window, of another kind, or a SIGBUS sent) gets the
// default action back: a fault then recurs on return and a sent signal,
// raised anew, is delivered when the handler ends; either ends the process.
void OnBusError(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  MappedWindow& window = current_window;
  const char* start = window.start.load(std::memory_order_relaxed);
  const size_t length = window.length.load(std::memory_order_relaxed);
  const char* address = static_cast<const char*>(info->si_addr);
  if (info->si_code == BUS_ADRERR && start != nullptr && address >= start &&
      address < start + length) {
    const size_t page_offset = static_cast<size_t>(address - start) / guard_page_bytes *
                               guard_page_bytes;
    char* from = const_cast<char*>(start) + page_offset;
    // The system call itself, not mmap(3), which a sanitizer may wrap in
    // code unfit for a signal handler.
    const long placed = syscall(SYS_mmap, from, length - page_offset, PROT_READ,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (placed == reinterpret_cast<long>(from)) {
      window.lost_bytes.store(true, std::memory_order_relaxed);
      window.absorbed.store(window.absorbed.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
      errno = saved;
      return;
    }
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (info->si_code <= 0) raise(signal);
  errno = saved;
}

// Whether OnBusError is the SIGBUS action now, installing it first if it
// never was.
bool GuardInPlace() {
  if (!InstallMappedReadGuard()) return false;
  struct sigaction now;
  return sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
         now.sa_sigaction == OnBusError;
}

// Hands on the `length` bytes mapped at `data` in chunks of at most
// kReadChunkBytes, adding each to *handed_on, with the window guarded.
// Returns false, with errno EIO, when the file lost bytes of the window:
// the chunk in which that showed has been handed on, the lost bytes as
// zeros, and none after it.
bool HandOnGuarded(const char* data, size_t length, const ChunkConsumer& consume,
                   uint64_t* handed_on) {
  MappedWindow& window = current_window;
  window.lost_bytes.store(false, std::memory_order_relaxed);
  window.length.store(length, std::memory_order_relaxed);
  window.start.store(data, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  bool whole = true;
  for (size_t at = 0; at < length && whole; at += kReadChunkBytes) {
    const size_t size = std::min(kReadChunkBytes, length - at);
    consume(data + at, size);
    *handed_on += size;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    whole = !window.lost_bytes.load(std::memory_order_relaxed);
  }
  window.start.store(nullptr, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!whole) errno = EIO;
  return whole;
}

// Hands on the bytes of the regular file `fd` from offset 0 up to `size`
// straight from windows of a mapping of it. Returns false when the file was
// cut short under a window: the read has failed. A window that cannot be
// mapped ends it early with true, and the caller reads on from *handed_on;
// so does a guard not in place, and a read that a consumer starts while
// this thread hands on a window already (the thread has one window).
bool ReadMapped(int fd, uint64_t size, const ChunkConsumer& consume, uint64_t* handed_on) {
  if (current_window.start.load(std::memory_order_relaxed) != nullptr || !GuardInPlace()) {
    return true;
  }
  while (*handed_on < size) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kMapWindowBytes, size - *handed_on));
    void* window = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | kMapFlags, fd,
                        static_cast<off_t>(*handed_on));
    if (window == MAP_FAILED) return true;
    const bool whole = HandOnGuarded(static_cast<const char*>(window), length, consume, handed_on);
    const int saved = errno;
    munmap(window, length);
    errno = saved;
    if (!whole) return false;
  }
  return true;
}

}  // namespace

bool QueryWorkingDir(FsPath* out) {
  char buffer[PATH_MAX] = {};
  if (getcwd(buffer, sizeof buffer) == nullptr) return false;
  *out = FsPath(static_cast<const char*>(buffer));
  return true;
}

FsPath ResolvePath(const FsPath& path) {
  char buffer[PATH_MAX];
  if (realpath(path.text().c_str(), buffer) == nullptr) return FsPath();
  return FsPath(static_cast<const char*>(buffer));
}

bool MakeDirectories(const FsPath& path) {
  // The path and its ancestors, the topmost last.
  std::vector<FsPath> candidates = {path};
  for (FsPath parent = path.ParentDir(); parent != candidates.back();
       parent = parent.ParentDir()) {
    candidates.push_back(parent);
  }
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (IsDirectoryOnDisk(*it)) continue;
    if (mkdir(it->text().c_str(), kDirectoryMode) == 0) continue;
    if (IsDirectoryOnDisk(*it)) continue;  // Made by someone else meanwhile.
    return false;
  }
  return true;
}

FILE* OpenStdioStream(const FsPath& path, const char* mode) {
  FILE* stream;
  do {
    stream = fopen(path.text().c_str(), mode);
  } while (stream == nullptr && errno == EINTR);
  if (stream == nullptr) return nullptr;
  const int fd = fileno(stream);
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
    while (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0 && errno == EINTR) {
    }
  }
  return stream;
}

bool MayOpenWalkedEntry(mode_t walked_mode) {
  return (walked_mode & S_IFMT) == 0 || S_ISREG(walked_mode);
}

// Called at the first read that may map, from whichever thread, this is
// still safe with other threads running: call_once makes every other first
// caller wait until the page size is written and the action set, so no
// thread maps before the guard is in place; sigaction sets the action for
// every thread at once; and to a thread that is not handing on a window of
// its own the guard acts as the default action did.
bool InstallMappedReadGuard() {
  std::call_once(guard_once, [] {
    guard_page_bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    guard_installed = sigaction(SIGBUS, &action, nullptr) == 0;
  });
  return guard_installed;
}

uint64_t AbsorbedBusFaultsForTesting() {
  return current_window.absorbed.load(std::memory_order_relaxed);
}

bool ReadFileChunks(const FsPath& path, size_t max_bytes, ChunkSource source,
                    const ChunkConsumer& consume, ReadReport* report) {
  if (report != nullptr) *report = ReadReport();
  if (path.HasParentReference()) return false;
  const ScopedFd fd(OpenRetrying(path.text().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  struct stat at_open;
  if (fstat(fd.get(), &at_open) != 0 || !S_ISREG(at_open.st_mode)) return false;
  uint64_t handed_on = 0;
  const uint64_t expected = at_open.st_size > 0 ? static_cast<uint64_t>(at_open.st_size) : 0;
  ReadStop stop = ReadStop::kExpectedSize;
  // The bytes handed on straight from a mapping.
  uint64_t mapped = 0;
  if (source == ChunkSource::kMappingAllowed && expected >= kMapThresholdBytes &&
      expected <= max_bytes) {
    if (!ReadMapped(fd.get(), expected, consume, &handed_on)) stop = ReadStop::kFailed;
    mapped = handed_on;
  }
  if (stop != ReadStop::kFailed && (expected == 0 || handed_on < expected)) {
    stop = ReadDescriptor(fd.get(), max_bytes, expected, consume, &handed_on);
  }
  struct stat at_end;
  bool end_known = false;
  if (stop == ReadStop::kExpectedSize) {
    // The closing status stands in for the read that would report the end:
    // a file still of its size at open has been read whole. One that grew
    // (or whose status is lost) is read on to its end, as if unsized.
    end_known = fstat(fd.get(), &at_end) == 0 && at_end.st_size == at_open.st_size;
    if (!end_known) stop = ReadDescriptor(fd.get(), max_bytes, 0, consume, &handed_on);
  }
  // A file cut short inside the last page of a window raises no fault: the
  // bytes past its new end read as zeros. A file now shorter than what was
  // handed on from its mapping was cut short under it, so the read fails
  // as it does on a fault.
  if (mapped > 0 && stop != ReadStop::kFailed && !end_known) {
    end_known = fstat(fd.get(), &at_end) == 0;
    if (end_known && static_cast<uint64_t>(at_end.st_size) < mapped) {
      stop = ReadStop::kFailed;
      errno = EIO;
    }
  }
  if (report != nullptr) {
    const int saved = errno;
    report->bytes_read = handed_on;
    if (!end_known) end_known = fstat(fd.get(), &at_end) == 0;
    // A status that cannot be read again cannot vouch for the bytes either.
    report->changed_while_read = !end_known || ChangedBetween(at_open, at_end);
    errno = saved;
  }
  return stop == ReadStop::kEndOfFile || stop == ReadStop::kExpectedSize;
}

bool ReadFileUpTo(const FsPath& path, std::string* out, size_t max_bytes) {
  if (out == nullptr) {
    return ReadFileChunks(path, max_bytes, ChunkSource::kCopiesOnly, [](const char*, size_t) {},
                          nullptr);
  }
  out->clear();
  return ReadFileChunks(
      path, max_bytes, ChunkSource::kCopiesOnly,
      [out](const char* data, size_t size) { out->append(data, size); }, nullptr);
}

bool ReadWholeFile(const FsPath& path, std::string* out) {
  return ReadFileUpTo(path, out, SIZE_MAX);
}

}  // namespace files
