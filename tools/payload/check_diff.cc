// Both sides are walked once, in step, in byte order of the path text (a
// merge of two sorted lists). Texts that occur more than once on a side
// (only possible for paths holding U+FFFD, see ReadManifest) are paired in
// their order on each side, which for the manifest is the order in which
// a run wrote them and for the tree the order in which a run would write
// them: the byte order of the file names.
#include "tools/payload/check_diff.h"

#include <algorithm>
#include <utility>

#include "base/display_text.h"

namespace payload {

void CompareWithTree(const std::vector<ManifestRecord>& recorded, std::vector<FoundFile> found,
                     std::vector<Difference>* differences, CheckCounts* counts) {
  differences->clear();
  *counts = CheckCounts();
  // The walk's order is that of the file names, which is nearly always
  // that of the texts as well.
  const auto by_path = [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; };
  if (!std::is_sorted(found.begin(), found.end(), by_path)) {
    std::stable_sort(found.begin(), found.end(), by_path);
  }
  size_t r = 0;
  size_t f = 0;
  while (r < recorded.size() || f < found.size()) {
    if (r < recorded.size() && recorded[r].path == kManifestFileName) {
      ++r;
      continue;
    }
    if (f < found.size() && found[f].path == kManifestFileName) {
      ++f;
      continue;
    }
    const bool take_recorded =
        f == found.size() || (r < recorded.size() && recorded[r].path < found[f].path);
    const bool take_found =
        r == recorded.size() || (f < found.size() && found[f].path < recorded[r].path);
    if (take_recorded) {
      ++counts->recorded;
      ++counts->missing;
      differences->push_back({DifferenceKind::kMissing, recorded[r++].path});
    } else if (take_found) {
      ++counts->added;
      differences->push_back({DifferenceKind::kAdded, std::move(found[f++].path)});
    } else {
      ++counts->recorded;
      if (recorded[r].root != found[f].root) {
        ++counts->changed;
        differences->push_back({DifferenceKind::kChanged, recorded[r].path});
      }
      ++r;
      ++f;
    }
  }
}

std::string FormatCheckReport(const std::vector<Difference>& differences,
                              const CheckCounts& counts) {
  std::string report;
  for (const Difference& difference : differences) {
    switch (difference.kind) {
      case DifferenceKind::kChanged:
        report += "changed ";
        break;
      case DifferenceKind::kMissing:
        report += "missing ";
        break;
      case DifferenceKind::kAdded:
        report += "added ";
        break;
    }
    report += base::PathWithBytesShown(difference.path);
    report += '\n';
  }
  report += "files checked: " + std::to_string(counts.recorded) +
            ", changed: " + std::to_string(counts.changed) +
            ", missing: " + std::to_string(counts.missing) +
            ", added: " + std::to_string(counts.added) + "\n";
  return report;
}

}  // namespace payload
