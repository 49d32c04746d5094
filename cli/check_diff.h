// The comparison at the heart of a check: the records of a manifest
// against the files found in the tree now, matched on the path text as the
// manifest holds it, and the report of what differs. Pure: it reads and
// writes nothing.
//
// A line names the entry as the user can find it: a file that was found
// or seen by its name on disk (a name that is not well-formed UTF-8 is
// held in the manifest with U+FFFD, which would not tell which file it
// is), a missing record by the text the manifest holds, the only name it
// has.
//
// The report has one line per difference, in byte order of the names the
// lines show, each a fixed word, a space and that name as
// base::PathWithBytesShown shows it (printable UTF-8 as it is, anything
// else as \x and two hex digits):
//   changed <path>   recorded and found, with another root hash
//   missing <path>   recorded, but not found
//   added <path>     found, but not recorded
//   unreadable <path>  seen by the walk but not hashed: a file that could
//                    not be read, a pipe, a socket, a device, a refused
//                    name, or a directory that could not be listed
// and then one summary line, always in this form:
//   files checked: <recorded>, changed: <c>, missing: <m>, added: <a>,
//   unreadable: <u>
// (on one line) where <recorded> counts the manifest's records. With -z
// (ReportFormat::kNullTerminated) each line, the summary too, ends in a NUL
// instead, and a name is its bytes as they are, shown as nothing else, for
// a reader that splits at NUL (as with find -print0). Whatever
// the walk saw counts in the verdict: an unreadable entry is a difference
// whether it is recorded or not, and a recorded one is reported as
// unreadable only, not also as missing. The records below a directory that
// could not be listed are neither found nor missing: the directory's one
// line stands for them. The manifest's own record ("payload.json" at the
// top, or wherever in the tree -m put it) is left out on all sides: a run
// lists the manifest it replaces, so it can never match.
#ifndef CLI_CHECK_DIFF_H_
#define CLI_CHECK_DIFF_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "manifest/manifest_reader.h"

namespace walk {
class ExcludeRules;
}  // namespace walk

namespace payload {

// A file of the tree as a manifest written now would record it.
struct FoundFile {
  std::string path;  // the text the manifest would hold
  TreeRoot root{};
  // The name on disk when it differs from `path`; empty when they are the
  // same, as for every well-formed name, so that a check keeps one copy.
  std::string name = {};
};

// An entry of the tree that the walk saw but could not hash.
struct UnreadableEntry {
  std::string path;           // the text the manifest would hold
  bool is_directory = false;  // a directory that could not be listed
  std::string name = {};      // as in FoundFile
};

enum class DifferenceKind { kChanged, kMissing, kAdded, kUnreadable };

struct Difference {
  DifferenceKind kind;
  // The name the line shows: on disk for kChanged, kAdded and
  // kUnreadable, the manifest's text for kMissing.
  std::string path;
};

struct CheckCounts {
  size_t recorded = 0;
  size_t changed = 0;
  size_t missing = 0;
  size_t added = 0;
  size_t unreadable = 0;
};

// Compares `recorded` (ordered by path, as ReadManifest gives it) with
// `found` and `unreadable` (each in any order; sorted here). Records and
// files that share a path text are paired in their order. Fills
// `differences` (cleared first) in byte order of their names and
// `counts`. The entry of
// the manifest itself, `own_record` (empty when the manifest lies outside
// the tree), is left out on every side.
void CompareWithTree(const std::vector<ManifestRecord>& recorded, std::vector<FoundFile> found,
                     std::vector<UnreadableEntry> unreadable, std::vector<Difference>* differences,
                     CheckCounts* counts, std::string_view own_record = kManifestFileName);

// The records of a manifest one at a time, in the order ReadManifest
// gives them (by path; equal paths in the manifest's order).
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // The next record into *record; false when there is none more.
  virtual bool Next(ManifestRecord* record) = 0;
  // The bytes of the record Next gave last as the manifest holds them,
  // valid until Next is called again, where the source has them
  // (ManifestRecordStream::text); empty where it has not.
  virtual std::string_view text() const { return std::string_view(); }
  // Takes the next record, unread, when its bytes are `text`, a record's
  // text that holds `path` as it is (PlainRecordPath, manifest_text.h),
  // and it would be given next; false, with nothing taken, when it is not
  // or the source cannot tell.
  virtual bool TakeIfNext(std::string_view text, std::string_view path) {
    (void)text;
    (void)path;
    return false;
  }
};

// Records held in a vector, given in its order; the vector must outlive
// the source.
class VectorRecordSource : public RecordSource {
 public:
  explicit VectorRecordSource(const std::vector<ManifestRecord>& records) : records_(records) {}
  bool Next(ManifestRecord* record) override {
    if (next_ >= records_.size()) return false;
    *record = records_[next_++];
    return true;
  }

 private:
  const std::vector<ManifestRecord>& records_;
  size_t next_ = 0;
};

// The same, the records taken from `recorded` one at a time, so that
// none but the one compared need be held.
void CompareWithTree(RecordSource* recorded, std::vector<FoundFile> found,
                     std::vector<UnreadableEntry> unreadable, std::vector<Difference>* differences,
                     CheckCounts* counts, std::string_view own_record = kManifestFileName);

// CompareWithTree, with the directories `unlisted_elsewhere` (paths as a
// manifest holds them) taken as could not be listed besides those of
// `unreadable`: their records are neither found nor missing.
void CompareSides(RecordSource* recorded, std::vector<FoundFile> found,
                  std::vector<UnreadableEntry> unreadable,
                  const std::vector<std::string>& unlisted_elsewhere,
                  std::vector<Difference>* differences, CheckCounts* counts,
                  std::string_view own_record);

// Leaves out of `recorded` (keeping its order) the records that `excludes`
// leaves out (null: none), matched on the record's text, so that they are
// neither compared, counted nor reported: the walk did not go there on
// purpose. Records below a directory the walk did not enter for -x are not
// among them: a run with -x never writes such records, so one that is
// there was recorded where another file system now hides it, and is
// missing.
void LeaveOutExcluded(const walk::ExcludeRules* excludes, std::vector<ManifestRecord>* recorded);

enum class ReportFormat {
  kLines,           // names shown, each line ending in a line feed
  kNullTerminated,  // names as their bytes, each record ending in a NUL
};

// One line of the report, ending as `format` says, appended to *out: a
// difference, or the summary that ends the report.
void AppendDifferenceLine(const Difference& difference, ReportFormat format, std::string* out);
void AppendSummaryLine(const CheckCounts& counts, ReportFormat format, std::string* out);

// The report text: the difference lines and the summary line, each ending
// as `format` says.
std::string FormatCheckReport(const std::vector<Difference>& differences, const CheckCounts& counts,
                              ReportFormat format = ReportFormat::kLines);

}  // namespace payload

#endif  // CLI_CHECK_DIFF_H_
