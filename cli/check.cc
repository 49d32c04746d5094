// The order of a check: the manifest is judged whole before the tree is
// walked, so a manifest that cannot be checked against costs nothing more
// and leaves only its one message; then the tree is hashed exactly as a
// run hashes it, and the two sides are compared. The manifest is never
// held: the judgement keeps only the last path, proving the records are
// in path order, and the comparison reads them again one at a time. Only
// a manifest whose records are not in order (written by hand or by
// another program) is read whole and sorted, at a cost in memory of its
// size. A manifest from standard input is first held in a spill file, so
// that it can be read twice. Each difference is written as soon as its
// place in the report is known (tree_comparison.h), the summary last.
#include "cli/check.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json/string_escape.h"
#include "files/file_ops.h"
#include "files/safe_open.h"
#include "files/scoped_fd.h"
#include "files/spill_file.h"
#include "logging/log_line.h"
#include "cli/check_diff.h"
#include "engine/hash_tree.h"
#include "base/display_text.h"
#include "manifest/manifest_reader.h"
#include "manifest/manifest_text.h"
#include "cli/root.h"
#include "cli/signals.h"
#include "cli/tree_comparison.h"
#include "walk/exclude.h"
#include "walk/path_scope.h"

namespace payload {
namespace {

// A run hands its manifest to a write that takes a signed 32-bit length,
// so no manifest of this tool is longer; a longer file is refused unread.
constexpr size_t kMaxManifestBytes = std::numeric_limits<int32_t>::max();

// How messages name a manifest read from standard input.
constexpr std::string_view kStandardInputName = "standard input";

// Opens the manifest at `manifest_path` to be read twice, or logs why it
// cannot and returns -1. What cannot be read again from its start (a file
// that is not regular, swapped in since it was looked at) is read once
// into a spill file, which is then read instead.
int OpenManifestFile(const files::FsPath& manifest_path) {
  const std::string shown = base::PathWithBytesShown(manifest_path.text());
  struct stat status;
  const bool known = stat(manifest_path.text().c_str(), &status) == 0;
  if (!known && errno == ENOENT) {
    LOG(ERROR) << "Cannot check: there is no manifest " << shown;
    return -1;
  }
  // The size seen here only spares reading a file that is plainly too
  // long; the reading's own count is what holds.
  bool too_long =
      known && S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > kMaxManifestBytes;
  // A pipe or a device is refused unopened, as in the walk: opening a
  // device can act on it.
  const bool may_open = !known || files::MayOpenWalkedEntry(status.st_mode);
  if (!too_long && may_open && !manifest_path.HasParentReference()) {
    int fd;
    do {
      fd = open(manifest_path.text().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    struct stat opened;
    if (fd >= 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
      if (static_cast<uint64_t>(opened.st_size) <= kMaxManifestBytes) return fd;
      too_long = true;
    } else if (fd >= 0) {
      int spill = -1;
      uint64_t size = 0;
      const files::SpillOutcome outcome = files::SpillFrom(fd, kMaxManifestBytes, &spill, &size);
      if (outcome == files::SpillOutcome::kDone) {
        close(fd);
        return spill;
      }
      too_long = outcome == files::SpillOutcome::kTooLong;
    }
    if (fd >= 0) close(fd);
  }
  if (too_long) {
    LOG(ERROR) << "Cannot check: " << shown << " holds more than " << kMaxManifestBytes
               << " bytes, more than any manifest of this tool";
  } else {
    LOG(ERROR) << "Cannot check: could not read the manifest " << shown;
  }
  return -1;
}

// Reads the manifest from standard input, as far as the limit, into a
// spill file, which can be read twice; its descriptor, or -1 after a log
// line that says why not. Standard input is what the caller handed over:
// a pipe, a file or a terminal is read as it comes.
int SpillStandardInput() {
  int spill = -1;
  uint64_t size = 0;
  const files::SpillOutcome outcome =
      files::SpillFrom(STDIN_FILENO, kMaxManifestBytes, &spill, &size);
  const int failure = errno;
  switch (outcome) {
    case files::SpillOutcome::kDone:
      return spill;
    case files::SpillOutcome::kTooLong:
      LOG(ERROR) << "Cannot check: standard input holds more than " << kMaxManifestBytes
                 << " bytes, more than any manifest of this tool";
      break;
    case files::SpillOutcome::kReadFailed:
      LOG(ERROR) << "Cannot check: could not read the manifest from standard input: "
                 << strerror(failure);
      break;
    case files::SpillOutcome::kSpillFailed:
      LOG(ERROR) << "Cannot check: could not hold the manifest from standard input: "
                 << strerror(failure);
      break;
  }
  return -1;
}

// The whole text of the manifest open at `fd` into *text, for the check of
// a manifest whose records are not in order; false with errno.
bool ReadWholeText(int fd, uint64_t bytes, std::string* text) {
  text->resize(static_cast<size_t>(bytes));
  size_t at = 0;
  while (at < text->size()) {
    const ssize_t got = pread(fd, text->data() + at, text->size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // Shorter than it was a moment ago.
      return false;
    }
    at += static_cast<size_t>(got);
  }
  return true;
}

// Whether the record at `path` lies at or below the part whose text is
// `part`.
bool CoversRecord(const std::string& part, const std::string& path) {
  return path == part ||
         (path.size() > part.size() && path.compare(0, part.size(), part) == 0 &&
          path[part.size()] == '/');
}

// The records a check compares, one at a time, in path order: from the
// manifest's file as it is read (`stream`), or from the records sorted
// in memory (`sorted`); only those of the parts checked and not excluded.
class CheckedRecords : public RecordSource {
 public:
  CheckedRecords(ManifestRecordStream* stream, const std::vector<ManifestRecord>* sorted,
                 const walk::PathScope* scope, const walk::ExcludeRules* excludes)
      : stream_(stream), sorted_(sorted), scope_(scope), excludes_(excludes) {}

  bool Next(ManifestRecord* record) override {
    for (;;) {
      if (stream_ != nullptr) {
        if (!stream_->Next(record)) return false;
      } else {
        if (next_ >= sorted_->size()) return false;
        *record = (*sorted_)[next_++];
      }
      if (Takes(record->path)) return true;
    }
  }
  std::string_view text() const override {
    return stream_ != nullptr ? stream_->text() : std::string_view();
  }
  bool TakeIfNext(std::string_view text, std::string_view path) override {
    // A record Next would pass over is never taken.
    return stream_ != nullptr && Takes(path) && stream_->TakeIfNext(text, path);
  }

 private:
  // Only the records of the parts take part: the others are neither
  // checked nor counted. What the excludes leave out is not looked for.
  bool Takes(std::string_view path) const {
    return (scope_ == nullptr || scope_->Covers(path)) &&
           (excludes_ == nullptr || excludes_->is_empty() || !excludes_->ExcludesPathOrAbove(path));
  }

  ManifestRecordStream* const stream_;
  const std::vector<ManifestRecord>* const sorted_;
  const walk::PathScope* const scope_;
  const walk::ExcludeRules* const excludes_;
  size_t next_ = 0;
};

// The path text a manifest written now would hold for `relative_path`.
std::string TextAsManifestHoldsIt(const std::string& relative_path) {
  std::string held;
  base::ReadsBackUnchanged(relative_path, &held);
  return held;
}

// The path text under which a run of the tree at `root` lists the manifest
// at `manifest_path`: its path below the root, compared with links
// resolved, as a manifest would hold it; empty when it lies outside the
// tree. When either cannot be resolved, a relative `manifest_path` is taken
// as it is, relative to the root (the working directory).
std::string OwnRecordText(const files::FsPath& manifest_path, const files::FsPath& root) {
  const files::FsPath real_root = files::ResolvePath(root);
  const files::FsPath real_dir = files::ResolvePath(manifest_path.ParentDir());
  if (real_root.is_empty() || real_dir.is_empty()) {
    return manifest_path.IsRooted() ? std::string() : TextAsManifestHoldsIt(manifest_path.text());
  }
  files::FsPath below(files::kCurrentDirText);
  if (real_dir != real_root && !real_root.AppendRelativeTail(real_dir, &below)) {
    return std::string();
  }
  return TextAsManifestHoldsIt(below.Join(manifest_path.LeafName()).text());
}

// The parts of `scope` as a manifest would hold their texts, to select
// its records by: a name that is not UTF-8 is recorded with U+FFFD.
walk::PathScope RecordedScope(const walk::PathScope& scope) {
  std::vector<std::string> texts;
  for (const std::string& part : scope.parts()) texts.push_back(TextAsManifestHoldsIt(part));
  return walk::PathScope(std::move(texts));
}

// Whether no part of `parts` is one that `excludes` leaves out, it or a
// directory on its way: nothing of such a part would be walked or looked
// for in the manifest, and a check of it would pass whatever changed.
// Logs the first that is.
bool NoPartIsExcluded(const std::vector<std::string>& parts, const walk::ExcludeRules* excludes) {
  if (excludes == nullptr) return true;
  for (const std::string& part : parts) {
    if (!excludes->ExcludesPathOrAbove(part)) continue;
    LOG(ERROR) << "Cannot check: " << base::PathWithBytesShown(part)
               << " is left out by an exclude pattern";
    return false;
  }
  return true;
}

// Whether each of `parts` is in the tree below `root` or covers a record
// of the manifest (`covered`, one flag a part); logs the first that is
// neither. Only the names are looked at (lstat, as the walk would meet the
// last one); nothing is opened.
bool EveryPartIsKnown(const std::vector<std::string>& parts, const std::vector<bool>& covered,
                      const files::FsPath& root) {
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (covered[i]) continue;
    struct stat status;
    if (lstat(root.Join(part).text().c_str(), &status) == 0 ||
        (errno != ENOENT && errno != ENOTDIR)) {
      continue;
    }
    LOG(ERROR) << "Cannot check: " << base::PathWithBytesShown(part)
               << " is neither in the tree nor in the manifest";
    return false;
  }
  return true;
}

// The manifest a check reads twice: the file `manifest_path` names, or
// (empty) standard input held in a spill file; -1 when it cannot be had,
// which is logged.
int OpenManifest(const files::FsPath& manifest_path) {
  return manifest_path.is_empty() ? SpillStandardInput() : OpenManifestFile(manifest_path);
}

// Judges the manifest open at `fd` (called `shown` in messages) whole,
// before the walk, holding no record: into *judgement, with *covered
// telling which of `part_texts` covers a record. A manifest not in path
// order is read whole and sorted into *sorted. False when it cannot be
// read or is not a manifest of this tool, which is logged.
bool JudgeRecords(int fd, bool from_input, const std::string& shown,
                  const std::vector<std::string>& part_texts, ManifestJudgement* judgement,
                  std::vector<ManifestRecord>* sorted, std::vector<bool>* covered) {
  covered->assign(part_texts.size(), false);
  ManifestVisitor see_parts;
  if (!part_texts.empty()) {
    see_parts = [&part_texts, covered](const ManifestRecord& record) {
      for (size_t i = 0; i < part_texts.size(); ++i) {
        if (!(*covered)[i] && CoversRecord(part_texts[i], record.path)) (*covered)[i] = true;
      }
    };
  }
  ManifestError error;
  *judgement = JudgeManifest(fd, &error, see_parts);
  if (judgement->verdict == ManifestJudgement::kUnreadable) {
    if (from_input) {
      LOG(ERROR) << "Cannot check: could not read the manifest from standard input: "
                 << strerror(judgement->read_error);
    } else {
      LOG(ERROR) << "Cannot check: could not read the manifest " << shown;
    }
    return false;
  }
  if (judgement->verdict == ManifestJudgement::kRefused) {
    LOG(ERROR) << "Cannot check: " << shown
               << " is not a manifest of this tool: " << FormatManifestError(error);
    return false;
  }
  if (judgement->bytes > kMaxManifestBytes) {
    LOG(ERROR) << "Cannot check: " << shown << " holds more than " << kMaxManifestBytes
               << " bytes, more than any manifest of this tool";
    return false;
  }
  if (judgement->verdict != ManifestJudgement::kNotInOrder) return true;
  std::string text;
  if (!ReadWholeText(fd, judgement->bytes, &text)) {
    LOG(ERROR) << "Cannot check: could not read the manifest " << shown;
    return false;
  }
  // Accepted as to its shape already; the sort finds a path twice.
  if (ReadManifest(text, sorted, &error)) return true;
  LOG(ERROR) << "Cannot check: " << shown
             << " is not a manifest of this tool: " << FormatManifestError(error);
  return false;
}

// Hashes the tree below `root` as a run does, each file and each entry
// that could not be hashed handed to `comparison` as the merge gives them;
// false when the root itself could not be listed. With -x the records
// below a directory on another file system stay: a run with -x on the same
// mounts never wrote them, so they are missing only when what was recorded
// there is now hidden (another file system mounted over a recorded
// directory), which is a difference.
//
// `by_text`: each file comes as the text of its record, made where it was
// hashed (in another process, behind a lane) as a run makes it and checked
// there as a run checks it, so that the merge compares it with the
// manifest's text and mostly has nothing to decode; otherwise as its path
// and root.
bool HashTreeSide(const files::FsPath& root, const HashTreeOptions& walk_options, bool by_text,
                  TreeComparison* comparison) {
  HashTreeOptions options = walk_options;
  if (by_text) {
    options.encoder = &AppendRecordText;
    options.record_text_check = &IsRecordText;
    options.on_record_text = [comparison](std::string_view text, std::string_view disk_path) {
      comparison->FoundText(text, disk_path);
    };
  }
  return HashTree(
      root, options,
      [comparison](const files::FsPath& relative_path, const std::string& tree_root) {
        // The roots are compared as bytes: the manifest's texts were
        // decoded, and each text stands for exactly one root.
        FoundFile file;
        if (!base::ReadsBackUnchanged(relative_path.text(), &file.path)) {
          file.name = relative_path.text();
        }
        std::copy_n(tree_root.begin(), std::min(tree_root.size(), file.root.size()),
                    file.root.begin());
        comparison->Found(std::move(file));
      },
      [comparison](const files::FsPath& relative_path, bool directory) {
        // The root that could not be listed: HashTree fails, and no
        // verdict, not even its line, is given.
        if (relative_path.is_empty()) return;
        // Whatever the walk saw and could not hash counts in the verdict.
        UnreadableEntry entry;
        entry.is_directory = directory;
        if (!base::ReadsBackUnchanged(relative_path.text(), &entry.path)) {
          entry.name = relative_path.text();
        }
        comparison->Unreadable(std::move(entry));
      });
}

// Writes the report to `stream` (null: nowhere, for -q) a line at a
// time, as stdio buffers it (by the line on a terminal); once a write
// fails, nothing more is written. While a status line is drawn on the
// terminal (`hold`), the lines are held until the summary instead, so
// that the report comes whole after the status line is gone and after
// every log line, as the user reads it.
class ReportWriter {
 public:
  ReportWriter(FILE* stream, ReportFormat format, bool hold)
      : stream_(stream), format_(format), hold_(hold) {}

  void Line(const Difference& line) {
    ++lines_;
    if (stream_ == nullptr) return;
    AppendDifferenceLine(line, format_, &buffer_);
    if (!hold_) Write();
  }
  // Writes what is buffered; false when the report could not be written
  // in full.
  bool Flush() {
    Write();
    if (stream_ != nullptr && !failed_ && fflush(stream_) != 0) failed_ = true;
    return !failed_;
  }
  // Ends the report without its summary: the lines held are dropped,
  // those written so far stay.
  void Abandon() {
    buffer_.clear();
    Flush();
  }
  // The summary, then everything out.
  bool Summary(const CheckCounts& counts) {
    if (stream_ != nullptr) AppendSummaryLine(counts, format_, &buffer_);
    return Flush();
  }
  size_t lines() const { return lines_; }

 private:
  void Write() {
    if (stream_ != nullptr && !failed_ && !buffer_.empty() &&
        fwrite(buffer_.data(), 1, buffer_.size(), stream_) != buffer_.size()) {
      failed_ = true;
    }
    buffer_.clear();
  }

  FILE* const stream_;
  const ReportFormat format_;
  const bool hold_;
  std::string buffer_;
  size_t lines_ = 0;
  bool failed_ = false;
};

}  // namespace

CheckRequest CheckRequestFor(const Options& options, files::FsPath manifest_path,
                             std::vector<std::string> parts) {
  return CheckRequest{
      .manifest_path = std::move(manifest_path),
      .parts = std::move(parts),
      .report_stream = options.quiet ? nullptr : stdout,
      .format = options.null_terminated ? ReportFormat::kNullTerminated : ReportFormat::kLines};
}

int CheckTree(const CheckRequest& request, const files::FsPath& root,
              const HashTreeOptions& options) {
  ExitWhenOutOfMemoryDuringCheck();
  const bool from_input = request.manifest_path.is_empty();
  const std::string shown_manifest = from_input
                                         ? std::string(kStandardInputName)
                                         : base::PathWithBytesShown(request.manifest_path.text());
  const int manifest_fd = OpenManifest(request.manifest_path);
  if (manifest_fd < 0) return kCheckFailed;
  const files::ScopedFd manifest(manifest_fd);
  std::vector<std::string> part_texts;
  for (const std::string& part : request.parts) part_texts.push_back(TextAsManifestHoldsIt(part));
  ManifestJudgement judgement;
  std::vector<ManifestRecord> sorted;  // Only for a manifest not in order.
  std::vector<bool> covered;
  if (!JudgeRecords(manifest.get(), from_input, shown_manifest, part_texts, &judgement, &sorted,
                    &covered)) {
    return kCheckFailed;
  }
  std::unique_ptr<walk::PathScope> scope;
  std::unique_ptr<walk::PathScope> recorded_scope;
  if (!request.parts.empty()) {
    // Every part as named, before one is folded into another.
    if (!NoPartIsExcluded(request.parts, options.excludes) ||
        !EveryPartIsKnown(request.parts, covered, root)) {
      return kCheckFailed;
    }
    scope = std::make_unique<walk::PathScope>(request.parts);
    recorded_scope = std::make_unique<walk::PathScope>(RecordedScope(*scope));
  }
  HashTreeOptions walk_options = options;
  walk_options.scope = scope.get();

  // The records are read again, in order, beside the walk's as the merge
  // gives them, and compared there: neither side is ever held whole.
  std::unique_ptr<ManifestRecordStream> records_read;
  if (judgement.verdict == ManifestJudgement::kInOrder) {
    records_read = std::make_unique<ManifestRecordStream>(manifest.get(), judgement);
  }
  CheckedRecords recorded(records_read.get(), &sorted, recorded_scope.get(), options.excludes);
  // Each line is written as soon as its place in the report is known, so
  // that the differences are never held: the summary comes last.
  ReportWriter writer(request.report_stream, request.format, options.progress != nullptr);
  // A manifest read from standard input lies outside the tree: nothing is
  // left out as its own.
  TreeComparison comparison(
      &recorded, from_input ? std::string() : OwnRecordText(request.manifest_path, root),
      [&writer](const Difference& line) { writer.Line(line); });
  // Behind lanes the records are made as text in the other processes,
  // which spares this one, where everything is merged, the work of each.
  if (!HashTreeSide(root, walk_options, options.remote != nullptr, &comparison)) {
    // Nothing below the root was seen: no verdict can be given.
    LOG(ERROR) << "Cannot check: could not list the directory "
               << base::PathWithBytesShown(root.text());
    return kCheckFailed;
  }
  std::vector<Difference> differences;  // Stays empty: each went to the writer.
  CheckCounts counts;
  comparison.Finish(&differences, &counts);
  if (records_read != nullptr && records_read->changed()) {
    // What was compared is not what was judged: no verdict can be given,
    // and the lines written so far are not followed by a summary.
    writer.Abandon();
    LOG(ERROR) << "Cannot check: " << shown_manifest << " changed while it was read";
    return kCheckFailed;
  }
  if (!writer.Summary(counts)) {
    LOG(ERROR) << "Cannot check: the report could not be written in full";
    return kCheckFailed;
  }
  return writer.lines() == 0 ? kCheckMatches : kCheckDiffers;
}

}  // namespace payload
