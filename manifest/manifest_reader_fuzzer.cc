// Feeds arbitrary bytes to the manifest reader. Beyond not crashing,
// hanging or growing without bound, every outcome must keep the reader's
// promises: records ordered by path, each path well-formed UTF-8, no
// repeated path without U+FFFD; or
// no records and a located, printable message. The two passes that read
// the same bytes from a file must agree with it: the same error for a text
// refused, and, for one in order, the same records in the same order. A
// broken promise traps.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/display_text.h"
#include "manifest/manifest_reader.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Well-formed UTF-8 by the table of the Unicode Standard, written here
// apart from the code under test.
bool IsWellFormedUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b0 = static_cast<uint8_t>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const uint8_t b = static_cast<uint8_t>(text[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// Printable as a message shows text: nothing in it that the display rule
// would still have to escape.
bool IsPrintable(std::string_view text) { return base::PathWithBytesShown(text) == text; }

// The verdict of the passes from a file on `text`, held against
// ReadManifest's: `accepted`, with `records` or `error`.
void RequireSameFromAFile(std::string_view text, bool accepted,
                          const std::vector<payload::ManifestRecord>& records,
                          const payload::ManifestError& error) {
  const int fd = memfd_create("manifest", MFD_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return;
  }
  payload::ManifestError judged_error;
  const payload::ManifestJudgement judgement = payload::JudgeManifest(fd, &judged_error);
  switch (judgement.verdict) {
    case payload::ManifestJudgement::kRefused:
      Require(!accepted);
      Require(payload::FormatManifestError(judged_error) == payload::FormatManifestError(error));
      break;
    case payload::ManifestJudgement::kNotInOrder:
      // Only the sort can say; a path twice is its to find.
      Require(accepted || error.problem.find("is also recorded") != std::string::npos);
      break;
    case payload::ManifestJudgement::kInOrder: {
      Require(accepted && judgement.records == records.size());
      payload::ManifestRecordStream stream(fd, judgement);
      payload::ManifestRecord record;
      size_t i = 0;
      while (stream.Next(&record)) {
        Require(i < records.size() && record.path == records[i].path &&
                record.root == records[i].root && record.index == records[i].index);
        ++i;
      }
      Require(!stream.changed() && i == records.size());
      break;
    }
    case payload::ManifestJudgement::kUnreadable:
      Require(false);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<payload::ManifestRecord> records;
  payload::ManifestError error;
  const bool accepted = payload::ReadManifest(text, &records, &error);
  RequireSameFromAFile(text, accepted, records, error);
  if (!accepted) {
    Require(records.empty());
    Require(error.line >= 1 && error.column >= 1);
    Require(error.column <= size + 1);
    Require(!error.problem.empty() && IsPrintable(error.problem));
    Require(IsPrintable(error.member));
    return 0;
  }
  std::vector<bool> index_seen(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    const payload::ManifestRecord& record = records[i];
    Require(IsWellFormedUtf8(record.path));
    Require(record.index < records.size() && !index_seen[record.index]);
    index_seen[record.index] = true;
    Require(record.offset < size);
    if (i == 0) continue;
    const payload::ManifestRecord& before = records[i - 1];
    Require(before.path <= record.path);
    if (before.path == record.path) {
      Require(record.path.find("\xEF\xBF\xBD") != std::string::npos);
      Require(before.index < record.index);
    }
  }
  return 0;
}
