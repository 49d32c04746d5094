// The order of a check: the manifest is read and judged whole before the
// tree is walked, so a manifest that cannot be checked against costs
// nothing more and leaves only its one message; then the tree is hashed
// exactly as a run hashes it, and the two sides are compared.
#include "tools/payload/check.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/json/string_escape.h"
#include "files/file_ops.h"
#include "files/safe_open.h"
#include "logging/log_line.h"
#include "tools/payload/check_diff.h"
#include "hashing/hash_tree.h"
#include "base/display_text.h"
#include "manifest/manifest_reader.h"
#include "tools/payload/root.h"
#include "tools/payload/signals.h"

namespace payload {
namespace {

// A run hands its manifest to a write that takes a signed 32-bit length,
// so no manifest of this tool is longer; a longer file is refused unread.
constexpr size_t kMaxManifestBytes = std::numeric_limits<int32_t>::max();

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

}  // namespace

int CheckTree(const files::FsPath& manifest_path, const files::FsPath& root,
              const HashTreeOptions& options, FILE* report_stream) {
  ExitWhenOutOfMemoryDuringCheck();
  std::vector<ManifestRecord> recorded;
  // The directories a run with -x did not enter either, as a manifest
  // would hold their paths.
  std::vector<std::string> not_entered;
  {
    std::string text;
    if (!ReadManifestText(manifest_path, &text)) return kCheckFailed;
    ManifestError error;
    if (!ReadManifest(text, &recorded, &error)) {
      LOG(ERROR) << "Cannot check: " << base::PathWithBytesShown(manifest_path.text())
                 << " is not a manifest of this tool: " << FormatManifestError(error);
      return kCheckFailed;
    }
  }

  // The roots are compared as bytes: the manifest's texts were decoded, and
  // each text stands for exactly one root.
  std::vector<FoundFile> found;
  // Whatever the walk saw and could not hash counts in the verdict too.
  std::vector<UnreadableEntry> unreadable;
  HashTreeOptions walk_options = options;
  if (options.one_file_system) {
    walk_options.on_not_entered = [&not_entered](const files::FsPath& relative_path) {
      not_entered.push_back(TextAsManifestHoldsIt(relative_path.text()));
    };
  }
  const bool listed = HashTree(
      root, walk_options,
      [&found](const files::FsPath& relative_path, const std::string& tree_root) {
        FoundFile file;
        if (!base::ReadsBackUnchanged(relative_path.text(), &file.path)) {
          file.name = relative_path.text();
        }
        std::copy_n(tree_root.begin(), std::min(tree_root.size(), file.root.size()),
                    file.root.begin());
        found.push_back(std::move(file));
      },
      [&unreadable](const files::FsPath& relative_path, bool directory) {
        UnreadableEntry entry;
        entry.is_directory = directory;
        if (!base::ReadsBackUnchanged(relative_path.text(), &entry.path)) {
          entry.name = relative_path.text();
        }
        unreadable.push_back(std::move(entry));
      });
  if (!listed) {
    // Nothing below the root was seen: no verdict can be given.
    LOG(ERROR) << "Cannot check: could not list the directory "
               << base::PathWithBytesShown(root.text());
    return kCheckFailed;
  }

  // What the walk left out on purpose is not looked for in the manifest.
  LeaveOutUnwalked(options.excludes, std::move(not_entered), &recorded);
  std::vector<Difference> differences;
  CheckCounts counts;
  CompareWithTree(recorded, std::move(found), std::move(unreadable), &differences, &counts,
                  OwnRecordText(manifest_path, root));
  const std::string report = FormatCheckReport(differences, counts);
  if (report_stream != nullptr &&
      (fwrite(report.data(), 1, report.size(), report_stream) != report.size() ||
       fflush(report_stream) != 0)) {
    LOG(ERROR) << "Cannot check: the report could not be written in full";
    return kCheckFailed;
  }
  return differences.empty() ? kCheckMatches : kCheckDiffers;
}

}  // namespace payload
