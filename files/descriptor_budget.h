// How many descriptors a walk may hold, and how its threads share them.
//
// The limit (RLIMIT_NOFILE) is not what a walk gets: a caller may hand the
// process descriptors of its own (a shell, a build system, a test
// harness), and the run itself holds some before the walk starts (the
// manifest's draft and its directory). What counts is how many descriptor
// numbers below the limit are free when the walk starts. Each thread that
// reads needs the directories its chain holds (files/dir_chain.h) and,
// while it opens a file, three more (files/safe_open.h); threads that
// share one table of descriptors share the free ones, so the threads and
// their chains are fitted to them, and a walk that could not open a file
// even on one thread is not started at all.
#ifndef FILES_DESCRIPTOR_BUDGET_H_
#define FILES_DESCRIPTOR_BUDGET_H_

#include <cstddef>

namespace files {

// While a file is opened: the bare reference, the thread's descriptor
// directory in /proc, the file.
inline constexpr size_t kDescriptorsPerOpen = 3;
// The fewest directories a chain works with: the root and the deepest.
inline constexpr size_t kFewestHeldDirectories = 2;
// Left for what the process opens besides its readers during a walk (the
// system log's connection, made at its first line).
inline constexpr size_t kDescriptorsSpared = 2;
// The most directories one chain holds, however many are free.
inline constexpr size_t kMostHeldDirectories = 256;
// What one reading thread needs at the least.
inline constexpr size_t kDescriptorsPerThread = kFewestHeldDirectories + kDescriptorsPerOpen;
// Below this many free descriptors no walk is started.
inline constexpr size_t kFewestFreeDescriptors = kDescriptorsSpared + kDescriptorsPerThread;
// Counted as free when there is no limit (or it cannot be read).
inline constexpr size_t kUnlimitedDescriptors = static_cast<size_t>(-1);

// The process's descriptors as they stand.
struct DescriptorRoom {
  size_t limit = kUnlimitedDescriptors;  // RLIMIT_NOFILE's soft limit.
  size_t free = kUnlimitedDescriptors;   // Numbers below it not in use.
};
// Counts them, from the process's descriptor directory in /proc, or where
// there is none by asking for each number below a limit small enough to
// matter. Thread-safe; needs one descriptor for a moment, and counts none
// free when it cannot have it.
DescriptorRoom CountDescriptors();

// How reading threads share `free` descriptors.
struct DescriptorShare {
  // Threads that may read at once (each with a chain); at least 1.
  unsigned threads = 1;
  // The directories one chain may hold when all threads share one table.
  size_t shared_bound = kMostHeldDirectories;
  // The directories one chain may hold on a thread that has a table of its
  // own, which starts as a copy of the shared one.
  size_t own_bound = kMostHeldDirectories;
};
// The share of `free` descriptors among up to `threads_wanted` threads;
// false when they are too few for one (fewer than kFewestFreeDescriptors).
bool ShareDescriptors(size_t free, unsigned threads_wanted, DescriptorShare* out);

}  // namespace files

#endif  // FILES_DESCRIPTOR_BUDGET_H_
