// Reading: one loop, ReadOpenFile, serves every reader of a whole file, and
// ReadRange every reader of a part, so the refusals and the result rules
// live in one place. Opening is its own step (OpenForReading): a bare
// reference first (O_PATH, which runs no driver's open, so no device acts
// and no pipe's writer is woken), its type from fstat of that reference,
// and only then the open for reading through /proc/thread-self/fd of the
// reference, which can only ever be that regular file.
//
// Per small file the read is one pread of one byte more than its size:
// coming up short, it shows the end, so neither a second read nor a closing
// status is needed (open, fstat, reopen, close of the reference, one read,
// close). A larger file is read with pread(2) into one buffer, or with
// windows of a mapping handed on in place; its size at open tells when the
// last byte has come, and a closing fstat, which also tells whether the
// file changed, confirms it in place of the read that would report the
// end; a file of size 0 (as generated files often claim) or of a changed
// size is read until read(2) reports the end. A mapping spares the copy out
// of the page cache: hashing a cached file from 4 MiB windows measured 8 to
// 15% faster on one thread than from copies in 64 KiB (4 to 10% against
// 1 MiB), and about even with eight threads each on its own file
// (bench/read_paths_bench.cc). A file whose blocks do not cover its size is
// asked for its holes (SEEK_DATA, SEEK_HOLE), which go to the sink as runs
// of zeros unread; holes and mapped bytes cannot show a file cut short, so
// after them the size at the end is checked against what was handed on.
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
#include "files/pseudo_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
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

// A buffer of at least kReadChunkBytes + 1 bytes: the caller's, or one
// made for this call.
class Scratch {
 public:
  explicit Scratch(std::vector<char>* given) {
    if (given == nullptr) {
      own_.reset(new char[kScratchBytes]);
      data_ = own_.get();
      return;
    }
    if (given->size() < kScratchBytes) given->resize(kScratchBytes);
    data_ = given->data();
  }
  char* get() const { return data_; }

 private:
  // One byte more than a chunk, so that a whole small file and the end
  // after it come in one read.
  static constexpr size_t kScratchBytes = kReadChunkBytes + 1;
  std::unique_ptr<char[]> own_;
  char* data_;
};

// Reads the regular file `fd` from offset *handed_on until its end, a
// failure, more than `max_bytes` bytes in all, or, when `expected` is not
// 0, exactly `expected` bytes in all.
ReadStop ReadDescriptor(int fd, size_t max_bytes, uint64_t expected, ReadSink* sink,
                        uint64_t* handed_on, char* buffer) {
  // Only bytes that read(2) stored are ever handed on.
  size_t total = static_cast<size_t>(*handed_on);
  for (;;) {
    const ssize_t count = pread(fd, buffer, kReadChunkBytes, static_cast<off_t>(total));
    if (count < 0) {
      if (errno == EINTR) continue;
      return ReadStop::kFailed;
    }
    if (count == 0) return ReadStop::kEndOfFile;
    const size_t got = static_cast<size_t>(count);
    const size_t remaining = max_bytes - total;
    const size_t kept = std::min(got, remaining);
    if (kept > 0) sink->Bytes(buffer, kept);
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
bool HandOnGuarded(const char* data, size_t length, ReadSink* sink, uint64_t* handed_on) {
  MappedWindow& window = current_window;
  window.lost_bytes.store(false, std::memory_order_relaxed);
  window.length.store(length, std::memory_order_relaxed);
  window.start.store(data, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  bool whole = true;
  for (size_t at = 0; at < length && whole; at += kReadChunkBytes) {
    const size_t size = std::min(kReadChunkBytes, length - at);
    sink->Bytes(data + at, size);
    *handed_on += size;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    whole = !window.lost_bytes.load(std::memory_order_relaxed);
  }
  window.start.store(nullptr, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!whole) errno = EIO;
  return whole;
}

// Hands on the bytes of the regular file `fd` from offset *handed_on (a
// multiple of the page size) up to `end` straight from windows of a mapping
// of it. Returns false when the file was cut short under a window: the
// read has failed. A window that cannot be mapped ends it early with true,
// and the caller reads on from *handed_on; so does a guard not in place,
// and a read that a consumer starts while this thread hands on a window
// already (the thread has one window).
bool ReadMapped(int fd, uint64_t end, ReadSink* sink, uint64_t* handed_on) {
  if (current_window.start.load(std::memory_order_relaxed) != nullptr || !GuardInPlace()) {
    return true;
  }
  while (*handed_on < end) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kMapWindowBytes, end - *handed_on));
    void* window = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | kMapFlags, fd,
                        static_cast<off_t>(*handed_on));
    if (window == MAP_FAILED) return true;
    const bool whole = HandOnGuarded(static_cast<const char*>(window), length, sink, handed_on);
    const int saved = errno;
    munmap(window, length);
    errno = saved;
    if (!whole) return false;
  }
  return true;
}

// Hands on the bytes of `fd` from *handed_on up to `end`, from a mapping
// where `source` allows and the run is long enough, else by pread. Returns
// false with errno: a read failed, the file was cut short under a mapping
// (EIO), or the file ended before `end` (ENODATA).
bool ReadData(int fd, uint64_t end, ChunkSource source, ReadSink* sink, uint64_t* handed_on,
              uint64_t* mapped_end, char* buffer) {
  if (source == ChunkSource::kMappingAllowed && end - *handed_on >= kMapThresholdBytes &&
      *handed_on % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) == 0) {
    const bool whole = ReadMapped(fd, end, sink, handed_on);
    *mapped_end = std::max(*mapped_end, *handed_on);
    if (!whole) return false;
  }
  while (*handed_on < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunkBytes, end - *handed_on));
    const ssize_t count = pread(fd, buffer, want, static_cast<off_t>(*handed_on));
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 0) {
      errno = ENODATA;
      return false;
    }
    sink->Bytes(buffer, static_cast<size_t>(count));
    *handed_on += static_cast<uint64_t>(count);
  }
  return true;
}

// Whether the status shows fewer bytes stored than the size: only then are
// holes worth asking for.
bool MayHaveHoles(const struct stat& status) {
  return status.st_size > 0 && static_cast<uint64_t>(status.st_blocks) * 512 <
                                   static_cast<uint64_t>(status.st_size);
}

// What ReadSpan handed on without reading it from the file itself.
struct Unverified {
  uint64_t mapped_end = 0;  // The end of the last bytes handed on from a mapping.
  uint64_t zeros_end = 0;   // The end of the last hole handed on.
};

// Hands on [*handed_on, end) of the file `fd` whose status at open is
// `status`: holes as Zeros when it may have some and the file system tells
// them, the rest through ReadData. Returns false as ReadData does.
bool ReadSpan(int fd, const struct stat& status, uint64_t end, ChunkSource source,
              ReadSink* sink, uint64_t* handed_on, Unverified* unverified, char* buffer) {
  if (!MayHaveHoles(status)) {
    return ReadData(fd, end, source, sink, handed_on, &unverified->mapped_end, buffer);
  }
  while (*handed_on < end) {
    const uint64_t at = *handed_on;
    const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    uint64_t data_start = at;
    if (data < 0) {
      // ENXIO: no data from here to the end of the file, a hole up to the
      // size at open; past that the reads tell where the file ends. Any
      // other error (holes not supported) reads the rest as data.
      const uint64_t size = static_cast<uint64_t>(status.st_size);
      if (errno != ENXIO || at >= size) {
        return ReadData(fd, end, source, sink, handed_on, &unverified->mapped_end, buffer);
      }
      data_start = std::min(end, size);
    } else {
      data_start = std::min<uint64_t>(std::max<uint64_t>(static_cast<uint64_t>(data), at), end);
    }
    if (data_start > at) {
      sink->Zeros(data_start - at);
      *handed_on = data_start;
      unverified->zeros_end = data_start;
      continue;
    }
    const off_t hole = lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
    uint64_t data_end = end;
    if (hole >= 0 && static_cast<uint64_t>(hole) > at) {
      data_end = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    }
    if (!ReadData(fd, data_end, source, sink, handed_on, &unverified->mapped_end, buffer)) {
      return false;
    }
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
  const int saved = errno;
  close(fd_);
  errno = saved;
  fd_ = -1;
}

namespace {

// The calling thread's own /proc/thread-self/fd, held as a bare reference,
// so that a reopen looks up one name instead of four (with many threads,
// the lookup of /proc/thread-self itself is what they queue on). Kept per
// thread. The copy a forked child inherits names its parent's thread: a
// handler run in the child, on the one thread it has, forgets it.
thread_local int own_descriptor_dir = -1;

void ForgetOwnDescriptorDir() {
  if (own_descriptor_dir >= 0) close(own_descriptor_dir);
  own_descriptor_dir = -1;
}

int OwnDescriptorDir() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &ForgetOwnDescriptorDir); });
  if (own_descriptor_dir < 0) {
    own_descriptor_dir =
        OpenRetrying("/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  }
  return own_descriptor_dir;
}

// Opens for reading the file that the bare reference `reference` holds,
// through its entry in /proc; -1 with errno ENOENT where there is no /proc.
int ReopenReference(int reference) {
  char name[24];
  snprintf(name, sizeof name, "%d", reference);
  const int dir = OwnDescriptorDir();
  if (dir >= 0) {
    int fd;
    do {
      fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  char own_entry[48];
  snprintf(own_entry, sizeof own_entry, "/proc/thread-self/fd/%d", reference);
  return OpenRetrying(own_entry, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
}

}  // namespace

bool OpenForReading(int dir_fd, const char* name, int pseudo, dev_t dir_device, OpenFile* out) {
  out->Close();
  int reference;
  do {
    reference = openat(dir_fd, name, O_PATH | O_CLOEXEC);
  } while (reference < 0 && errno == EINTR);
  if (reference < 0) return false;
  const ScopedFd hold(reference);
  struct stat status;
  if (fstat(reference, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
    return false;
  }
  if (pseudo == kPseudoFilesRefused &&
      (dir_device == kUnknownDevice || status.st_dev != dir_device) &&
      IsOnKernelPseudoFileSystem(reference)) {
    errno = ENODEV;
    return false;
  }
  // The reference's own entry in /proc opens the very file it holds, which
  // is known to be a regular file: nothing swapped in can be opened.
  // thread-self, not self: a thread with a descriptor table of its own
  // (unshare) finds its descriptors there only.
  int fd = ReopenReference(reference);
  if (fd < 0 && errno == ENOENT) {
    // No /proc: open the name again and insist on the same file.
    do {
      fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    struct stat again;
    if (fd >= 0 && (fstat(fd, &again) != 0 || again.st_dev != status.st_dev ||
                    again.st_ino != status.st_ino)) {
      close(fd);
      errno = ESTALE;
      return false;
    }
  }
  if (fd < 0) return false;
  out->fd_ = fd;
  out->status_ = status;
  return true;
}

bool ReadRange(const OpenFile& file, uint64_t offset, uint64_t length, ChunkSource source,
               ReadSink* sink, uint64_t* covered, std::vector<char>* scratch) {
  const Scratch buffer(scratch);
  uint64_t handed_on = offset;
  Unverified unverified;
  const uint64_t end = offset + length;
  bool whole = ReadSpan(file.fd(), file.status(), end, source, sink, &handed_on, &unverified,
                        buffer.get());
  if (whole && (unverified.zeros_end > 0 || unverified.mapped_end > 0)) {
    // Holes and mapped bytes do not show a file cut short: its size does.
    struct stat now;
    if (fstat(file.fd(), &now) != 0 || static_cast<uint64_t>(now.st_size) < end) {
      whole = false;
      errno = EIO;
    }
  }
  if (covered != nullptr) *covered = handed_on - offset;
  return whole;
}

bool ReadOpenFile(const OpenFile& file, size_t max_bytes, ChunkSource source, ReadSink* sink,
                  ReadReport* report, std::vector<char>* scratch) {
  if (report != nullptr) *report = ReadReport();
  const Scratch buffer(scratch);
  const int fd = file.fd();
  const struct stat& at_open = file.status();
  uint64_t handed_on = 0;
  const uint64_t expected = at_open.st_size > 0 ? static_cast<uint64_t>(at_open.st_size) : 0;
  ReadStop stop = ReadStop::kExpectedSize;
  Unverified unverified;
  if (expected < kReadChunkBytes) {
    // One read, one byte larger than the size: a file still of that size
    // comes whole and, by coming up short, shows its end.
    ssize_t count;
    do {
      count = pread(fd, buffer.get(), static_cast<size_t>(expected) + 1, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
      stop = ReadStop::kFailed;
    } else {
      const size_t got = static_cast<size_t>(count);
      const size_t kept = std::min(got, max_bytes);
      if (kept > 0) sink->Bytes(buffer.get(), kept);
      handed_on = kept;
      if (got > max_bytes) {
        stop = ReadStop::kFailed;
      } else if (got == expected) {
        if (report != nullptr) report->bytes_read = handed_on;
        return true;
      } else {
        // Grown or shrunk meanwhile: read on to the end the reads show.
        stop = got == 0 ? ReadStop::kEndOfFile
                        : ReadDescriptor(fd, max_bytes, 0, sink, &handed_on, buffer.get());
      }
    }
  } else if (expected <= max_bytes) {
    if (!ReadSpan(fd, at_open, expected, source, sink, &handed_on, &unverified, buffer.get())) {
      // A file that ended early was read to the end its reads showed.
      stop = errno == ENODATA ? ReadStop::kEndOfFile : ReadStop::kFailed;
    }
  } else {
    stop = ReadDescriptor(fd, max_bytes, expected, sink, &handed_on, buffer.get());
  }
  struct stat at_end;
  bool end_known = false;
  if (stop == ReadStop::kExpectedSize) {
    // The closing status stands in for the read that would report the end:
    // a file still of its size at open has been read whole. One that grew
    // (or whose status is lost) is read on to its end, as if unsized.
    end_known = fstat(fd, &at_end) == 0 && at_end.st_size == at_open.st_size;
    if (!end_known) stop = ReadDescriptor(fd, max_bytes, 0, sink, &handed_on, buffer.get());
  }
  // A file cut short inside the last page of a window raises no fault: the
  // bytes past its new end read as zeros; nor does one cut short over a
  // hole already handed on. A file now shorter than what was handed on
  // from a mapping or as holes was cut short under the read, so the read
  // fails as it does on a fault.
  const uint64_t unread_end = std::max(unverified.mapped_end, unverified.zeros_end);
  if (unread_end > 0 && stop != ReadStop::kFailed && !end_known) {
    end_known = fstat(fd, &at_end) == 0;
    if (end_known && static_cast<uint64_t>(at_end.st_size) < unread_end) {
      stop = ReadStop::kFailed;
      errno = EIO;
    }
  }
  if (report != nullptr) {
    const int saved = errno;
    report->bytes_read = handed_on;
    if (!end_known) end_known = fstat(fd, &at_end) == 0;
    // A status that cannot be read again cannot vouch for the bytes either.
    report->changed_while_read = !end_known || ChangedBetween(at_open, at_end);
    errno = saved;
  }
  return stop == ReadStop::kEndOfFile || stop == ReadStop::kExpectedSize;
}

namespace {

// Hands a file's contents to a ChunkConsumer, holes as zero bytes.
class ConsumerSink : public ReadSink {
 public:
  explicit ConsumerSink(const ChunkConsumer& consume) : consume_(consume) {}
  void Bytes(const char* data, size_t size) override { consume_(data, size); }
  void Zeros(uint64_t length) override {
    static constexpr char kZeros[kReadChunkBytes] = {};
    while (length > 0) {
      const size_t size = static_cast<size_t>(std::min<uint64_t>(length, kReadChunkBytes));
      consume_(kZeros, size);
      length -= size;
    }
  }

 private:
  const ChunkConsumer& consume_;
};

}  // namespace

bool ReadFileChunks(const FsPath& path, size_t max_bytes, ChunkSource source,
                    const ChunkConsumer& consume, ReadReport* report) {
  if (report != nullptr) *report = ReadReport();
  if (path.HasParentReference()) return false;
  OpenFile file;
  if (!OpenForReading(AT_FDCWD, path.text().c_str(), kPseudoFilesAllowed, kUnknownDevice,
                      &file)) {
    return false;
  }
  ConsumerSink sink(consume);
  return ReadOpenFile(file, max_bytes, source, &sink, report, nullptr);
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
