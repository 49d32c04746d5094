/*
 * Checks the comparisons on made-up statuses: a table of small changes is applied to copies of one
 * base status, and the verdict is compared with the expected one. Separate tests cover a pipe
 * compared with itself and SameTime alone.
 */
#include "files/file_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace files {
namespace {

struct stat RegularFile() {
  struct stat status = {};
  status.st_mode = S_IFREG | 0644;
  status.st_dev = 7;
  status.st_ino = 1234;
  status.st_size = 4096;
  // The nanoseconds differ (500, 600, 700), so comparing one file's st_mtim with the other's
  // st_ctim would fail the identical case.
  status.st_mtim = {1000, 500};
  status.st_ctim = {1000, 600};
  status.st_atim = {1000, 700};
  return status;
}

// Each case changes one field of the second status; only the access time,
// the permissions and the link count may differ for the file to be the
// same, unchanged.
TEST(SameUnchangedFileTest, EveryFieldThatShowsAnotherOrChangedFileCounts) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(struct stat*);
    bool same;
  };
  const Case kCases[] = {
      {"identical", [](struct stat*) {}, true},
      {"read since", [](struct stat* s) { s->st_atim.tv_sec += 5; }, true},
      {"more links", [](struct stat* s) { s->st_nlink += 1; }, true},
      {"another device", [](struct stat* s) { s->st_dev += 1; }, false},
      {"another inode", [](struct stat* s) { s->st_ino += 1; }, false},
      {"grown", [](struct stat* s) { s->st_size += 1; }, false},
      {"shrunk", [](struct stat* s) { s->st_size -= 1; }, false},
      {"written, same second", [](struct stat* s) { s->st_mtim.tv_nsec += 1; }, false},
      {"written, same nanosecond", [](struct stat* s) { s->st_mtim.tv_sec += 1; }, false},
      {"status changed", [](struct stat* s) { s->st_ctim.tv_nsec += 1; }, false},
      {"status changed, same nanosecond", [](struct stat* s) { s->st_ctim.tv_sec += 1; }, false},
      {"now a directory", [](struct stat* s) { s->st_mode = S_IFDIR | 0755; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const struct stat before = RegularFile();
    struct stat after = before;
    c.change(&after);
    EXPECT_EQ(SameUnchangedFile(before, after), c.same);
    // Swapped too: checking the mode of `after` alone would wrongly accept the directory in this
    // order.
    EXPECT_EQ(SameUnchangedFile(after, before), c.same);
  }
}

TEST(SameUnchangedFileTest, NothingButARegularFileIsEverTheSame) {
  struct stat pipe = RegularFile();
  pipe.st_mode = S_IFIFO | 0600;
  // Both arguments are one object, so the mode test alone can make this false.
  EXPECT_FALSE(SameUnchangedFile(pipe, pipe));
}

TEST(SameTimeTest, ComparesSecondsAndNanoseconds) {
  EXPECT_TRUE(SameTime({5, 6}, {5, 6}));
  EXPECT_FALSE(SameTime({5, 6}, {5, 7}));
  // Equal nanoseconds must not hide a different second.
  EXPECT_FALSE(SameTime({5, 6}, {6, 6}));
}

}  // namespace
}  // namespace files
