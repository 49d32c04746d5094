/*
 * Compares two stat results field by field, the timestamps through SameTime, and stops at the
 * first difference.
 */
#include "files/file_status.h"

namespace files {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameUnchangedFile(const struct stat& before, const struct stat& after) {
  // Both modes must be regular, so two identical pipe statuses still give false.
  return S_ISREG(before.st_mode) && S_ISREG(after.st_mode) && before.st_dev == after.st_dev &&
         before.st_ino == after.st_ino && before.st_size == after.st_size &&
         SameTime(before.st_mtim, after.st_mtim) && SameTime(before.st_ctim, after.st_ctim);
}

}  // namespace files
