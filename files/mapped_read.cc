// How it works: windows of kMapWindowBytes are mapped in turn, each handed
// on in runs of kReadChunkBytes and unmapped after; or, from a mapping made
// by another, windows of it are guarded in turn.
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
#include "files/mapped_read.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace files {
namespace {

constexpr size_t kMapWindowBytes = 4 << 20;
// The page tables are filled in the mmap call, measured no slower than
// faulting the pages in or advising the kernel, and the consumer then meets
// no fault but one for a file cut short.
constexpr int kMapFlags = MAP_POPULATE;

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
    const size_t page_offset =
        static_cast<size_t>(address - start) / guard_page_bytes * guard_page_bytes;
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

}  // namespace

bool ReadMapped(int fd, uint64_t end, ReadSink* sink, uint64_t* handed_on) {
  if (current_window.start.load(std::memory_order_relaxed) != nullptr || !GuardInPlace()) {
    return true;
  }
  while (*handed_on < end) {
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(kMapWindowBytes, end - *handed_on));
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

bool ReadInPlace(const char* mapping, uint64_t end, ReadSink* sink, uint64_t* handed_on) {
  if (current_window.start.load(std::memory_order_relaxed) != nullptr || !GuardInPlace()) {
    return true;
  }
  while (*handed_on < end) {
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(kMapWindowBytes, end - *handed_on));
    if (!HandOnGuarded(mapping + *handed_on, length, sink, handed_on)) return false;
  }
  return true;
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

}  // namespace files
