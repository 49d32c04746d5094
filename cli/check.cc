// The order of a check: the manifest is read and judged whole before the
// tree is walked, so a manifest that cannot be checked against costs
// nothing more and leaves only its one message; then the tree is hashed
// exactly as a run hashes it, and the two sides are compared.
#include "cli/check.h"

#include <errno.h>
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
#include "logging/log_line.h"
#include "cli/check_diff.h"
#include "engine/hash_tree.h"
#include "base/display_text.h"
#include "manifest/manifest_reader.h"
#include "cli/root.h"
#include "cli/signals.h"
#include "walk/exclude.h"
#include "walk/path_scope.h"

namespace payload {
namespace {

// A run hands its manifest to a write that takes a signed 32-bit length,
// so no manifest of this tool is longer; a longer file is refused unread.
constexpr size_t kMaxManifestBytes = std::numeric_limits<int32_t>::max();

// How messages name a manifest read from standard input.
constexpr std::string_view kStandardInputName = "standard input";

// Reads the manifest's text, or logs why it cannot and returns false.
bool ReadManifestText(const files::FsPath& manifest_path, std::string* text) {
  const std::string shown = base::PathWithBytesShown(manifest_path.text());
  struct stat status;
  const bool known = stat(manifest_path.text().c_str(), &status) == 0;
  if (!known && errno == ENOENT) {
    LOG(ERROR) << "Cannot check: there is no manifest " << shown;
    return false;
  }
  // The size seen here only spares reading a file that is plainly too
  // long; the read's own limit is what holds.
  bool too_long =
      known && S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > kMaxManifestBytes;
  // A pipe or a device is refused unopened, as in the walk: opening a
  // device can act on it.
  const bool may_open = !known || files::MayOpenWalkedEntry(status.st_mode);
  if (!too_long && may_open) {
    if (files::ReadFileUpTo(manifest_path, text, kMaxManifestBytes)) return true;
    too_long = text->size() == kMaxManifestBytes;
    text->clear();
  }
  if (too_long) {
    LOG(ERROR) << "Cannot check: " << shown << " holds more than " << kMaxManifestBytes
               << " bytes, more than any manifest of this tool";
  } else {
    LOG(ERROR) << "Cannot check: could not read the manifest " << shown;
  }
  return false;
}

// Reads the manifest from standard input, as far as the limit, or logs why
// it cannot and returns false. Standard input is what the caller handed
// over: a pipe, a file or a terminal is read as it comes.
bool ReadManifestFromStandardInput(std::string* text) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      const int failure = errno;
      LOG(ERROR) << "Cannot check: could not read the manifest from standard input: "
                 << strerror(failure);
      return false;
    }
    if (text->size() + static_cast<size_t>(count) > kMaxManifestBytes) {
      LOG(ERROR) << "Cannot check: standard input holds more than " << kMaxManifestBytes
                 << " bytes, more than any manifest of this tool";
      return false;
    }
    text->append(buffer, static_cast<size_t>(count));
  }
}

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

// Whether `recorded` (in path order) holds a record at or below `text`.
bool RecordsCover(const std::vector<ManifestRecord>& recorded, const std::string& text) {
  const auto by_path = [](const ManifestRecord& record, const std::string& path) {
    return record.path < path;
  };
  const auto at = std::lower_bound(recorded.begin(), recorded.end(), text, by_path);
  if (at != recorded.end() && at->path == text) return true;
  const std::string below = text + "/";
  const auto under = std::lower_bound(at, recorded.end(), below, by_path);
  return under != recorded.end() && under->path.compare(0, below.size(), below) == 0;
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
// of `recorded`; logs the first that is neither. Only the names are looked
// at (lstat, as the walk would meet the last one); nothing is opened.
bool EveryPartIsKnown(const std::vector<std::string>& parts,
                      const std::vector<ManifestRecord>& recorded, const files::FsPath& root) {
  for (const std::string& part : parts) {
    if (RecordsCover(recorded, TextAsManifestHoldsIt(part))) continue;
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

// The manifest's records, read from `manifest_path` (empty: standard
// input) and judged whole; false when it cannot be read or is not a
// manifest of this tool, which is logged.
bool ReadRecords(const files::FsPath& manifest_path, std::vector<ManifestRecord>* recorded) {
  const bool from_input = manifest_path.is_empty();
  std::string text;
  if (from_input ? !ReadManifestFromStandardInput(&text)
                 : !ReadManifestText(manifest_path, &text)) {
    return false;
  }
  ManifestError error;
  if (ReadManifest(text, recorded, &error)) return true;
  LOG(ERROR) << "Cannot check: "
             << (from_input ? std::string(kStandardInputName)
                            : base::PathWithBytesShown(manifest_path.text()))
             << " is not a manifest of this tool: " << FormatManifestError(error);
  return false;
}

// Only the records of the parts of `scope` take part: the others are
// neither checked nor counted.
void KeepRecordsOf(const walk::PathScope& scope, std::vector<ManifestRecord>* recorded) {
  const walk::PathScope recorded_scope = RecordedScope(scope);
  std::erase_if(*recorded, [&recorded_scope](const ManifestRecord& record) {
    return !recorded_scope.Covers(record.path);
  });
}

// What the walk of the tree found, for the comparison with the records.
struct TreeSide {
  // The roots are compared as bytes: the manifest's texts were decoded,
  // and each text stands for exactly one root.
  std::vector<FoundFile> found;
  // Whatever the walk saw and could not hash counts in the verdict too.
  std::vector<UnreadableEntry> unreadable;
};

// Hashes the tree below `root` as a run does, into *tree; false when the
// root itself could not be listed. With -x the records below a directory
// on another file system stay: a run with -x on the same mounts never
// wrote them, so they are missing only when what was recorded there is now
// hidden (another file system mounted over a recorded directory), which is
// a difference.
bool HashTreeSide(const files::FsPath& root, const HashTreeOptions& walk_options,
                  TreeSide* tree) {
  return HashTree(
      root, walk_options,
      [tree](const files::FsPath& relative_path, const std::string& tree_root) {
        FoundFile file;
        if (!base::ReadsBackUnchanged(relative_path.text(), &file.path)) {
          file.name = relative_path.text();
        }
        std::copy_n(tree_root.begin(), std::min(tree_root.size(), file.root.size()),
                    file.root.begin());
        tree->found.push_back(std::move(file));
      },
      [tree](const files::FsPath& relative_path, bool directory) {
        UnreadableEntry entry;
        entry.is_directory = directory;
        if (!base::ReadsBackUnchanged(relative_path.text(), &entry.path)) {
          entry.name = relative_path.text();
        }
        tree->unreadable.push_back(std::move(entry));
      });
}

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
  std::vector<ManifestRecord> recorded;
  if (!ReadRecords(request.manifest_path, &recorded)) return kCheckFailed;
  std::unique_ptr<walk::PathScope> scope;
  if (!request.parts.empty()) {
    // Every part as named, before one is folded into another.
    if (!NoPartIsExcluded(request.parts, options.excludes) ||
        !EveryPartIsKnown(request.parts, recorded, root)) {
      return kCheckFailed;
    }
    scope = std::make_unique<walk::PathScope>(request.parts);
    KeepRecordsOf(*scope, &recorded);
  }
  HashTreeOptions walk_options = options;
  walk_options.scope = scope.get();
  TreeSide tree;
  if (!HashTreeSide(root, walk_options, &tree)) {
    // Nothing below the root was seen: no verdict can be given.
    LOG(ERROR) << "Cannot check: could not list the directory "
               << base::PathWithBytesShown(root.text());
    return kCheckFailed;
  }

  // What the excludes leave out is not looked for in the manifest.
  LeaveOutExcluded(options.excludes, &recorded);
  std::vector<Difference> differences;
  CheckCounts counts;
  // A manifest read from standard input lies outside the tree: nothing is
  // left out as its own.
  CompareWithTree(recorded, std::move(tree.found), std::move(tree.unreadable), &differences,
                  &counts, from_input ? std::string() : OwnRecordText(request.manifest_path, root));
  const std::string report = FormatCheckReport(differences, counts, request.format);
  FILE* const stream = request.report_stream;
  if (stream != nullptr &&
      (fwrite(report.data(), 1, report.size(), stream) != report.size() || fflush(stream) != 0)) {
    LOG(ERROR) << "Cannot check: the report could not be written in full";
    return kCheckFailed;
  }
  return differences.empty() ? kCheckMatches : kCheckDiffers;
}

}  // namespace payload
